#pragma once

// The installation's claim: one launcher runs an installation at a time.

// Called just before the launcher executes itself anew, so that the new image
// keeps holding the installation.
void keepClaimAcrossReexec();

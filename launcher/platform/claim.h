#pragma once

#include <sys/types.h>

// The installation's claim: one launcher runs an installation at a time. The
// claim is a lock on ROOT/lib/zarvo.lock held by an open file description of
// the launcher: it lasts as long as the launcher and its re-executed images,
// and ends with the process, however it ends. The file holds the holder's pid.

// Called just before the launcher executes itself anew, so that the new image
// keeps holding the installation: the lock's descriptor survives the execution
// and the new image finds its number in its environment.
void keepClaimAcrossReexec();

enum class ClaimState { free, held, unknown };

// Who holds the installation at the root, without disturbing a launcher that
// takes it meanwhile. A held claim comes with the holder's pid (0 when the
// file does not name one yet); unknown when the lock file cannot be read.
struct ClaimHolder {
    ClaimState state;
    pid_t pid;
};
ClaimHolder installationHolder(const char* root);

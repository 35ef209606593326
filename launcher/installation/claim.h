#pragma once

// launcher/installation/: the installation on disk as one launcher holds it:
// the claim (this header) and the database servers that a killed launcher
// left (orphans.h), at the paths of base/layout.h. May call console, base,
// settings and the front's interface; nothing above.

#include <sys/types.h>

// The installation's claim: one launcher runs an installation at a time. The
// claim is a lock on the root directory, which cannot be removed while the
// installation is in it, and a lock on ROOT/lib/zarvo.lock, which holds the
// holder's pid; both are held by open file descriptions of the launcher: they
// last as long as the launcher and its re-executed images, and end with the
// process, however it ends. Removing or replacing the lock file does not end
// the claim.

// Called just before the launcher executes itself anew, so that the new image
// keeps holding the installation: the locks' descriptors survive the execution
// and the new image finds their numbers in its environment.
void keepClaimAcrossReexec();

enum class ClaimState { free, held, unknown };

// Who holds the installation at the root, without disturbing a launcher that
// takes it meanwhile: held while the root's lock or the lock file's is. A held
// claim comes with the holder's pid (0 when it cannot be told yet); unknown
// when neither says and the lock file cannot be read.
struct ClaimHolder {
    ClaimState state;
    pid_t pid;
};
ClaimHolder installationHolder(const char* root);

// The launcher that holds the root directory's lock, by the kernel's table of
// locks; 0 when none does or it cannot be told. A lock that a user who cannot
// run the installation took is no launcher's.
pid_t rootClaimHolder(const char* root);

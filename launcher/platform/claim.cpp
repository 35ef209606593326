// The installation's claim: one launcher runs an installation at a time.

#include "claim.h"

#include "platform.h"

int claimInstallation(const char* root) {
    (void)root;
    return 0;
}

void keepClaimAcrossReexec() {}

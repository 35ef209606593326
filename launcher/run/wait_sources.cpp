// The sources that every wait of the main flow watches besides its own.

#include "wait_sources.h"

#include "clock.h"

namespace {

const WaitSource* sources[waitSourceLimit];
int sourceCount = 0;
// How many descriptors each source gave at the last collection, so that its
// service gets back exactly its own.
int collected[waitSourceLimit];

} // namespace

void addWaitSource(const WaitSource* source) {
    if (sourceCount < waitSourceLimit) {
        collected[sourceCount] = 0;
        sources[sourceCount++] = source;
    }
}

int collectWaitDescriptors(pollfd* out, int max) {
    int count = 0;
    for (int i = 0; i < sourceCount; ++i) {
        int added = 0;
        if (sources[i]->descriptors != nullptr && count < max) {
            added = sources[i]->descriptors(out + count, max - count);
        }
        collected[i] = added;
        count += added;
    }
    return count;
}

int waitSourcesLimitMs(int limitMs, int64_t nowMs) {
    int limit = limitMs;
    for (int i = 0; i < sourceCount; ++i) {
        if (sources[i]->timeoutMs != nullptr) {
            limit = soonerLimitMs(limit, sources[i]->timeoutMs(nowMs));
        }
    }
    return limit;
}

void serviceWaitSources(const pollfd* watched, int count, int64_t nowMs) {
    int offset = 0;
    for (int i = 0; i < sourceCount; ++i) {
        int own = offset + collected[i] <= count ? collected[i] : 0;
        if (sources[i]->service != nullptr) {
            sources[i]->service(watched + offset, own, nowMs);
        }
        offset += collected[i];
    }
}

#pragma once

// How many sources of relayed output the log keeps apart: a leaf of the log
// (launcher/log/) that the public header (log_file.h), the queue's records
// and the writer's escapers share, so that the number has one home. It
// includes nothing.

inline constexpr int logSourceCount = 8;

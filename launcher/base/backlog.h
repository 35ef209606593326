#pragma once

#include <cstddef>

// A flood's worth of children's output: what may wait for a reader that lags
// behind (a stalled console, a disk behind the log) before any of it is lost.
// The console and the log keep the same amount, so that a flood that the one
// survives whole the other does too. The memory is taken only while the
// reader lags.
inline constexpr size_t floodBacklogBytes = 4 * 1024 * 1024;

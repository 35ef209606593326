#pragma once

#include <cstdint>

// The event system's standard output carries two kinds of record: the restart
// byte and the nine-byte tick record (marker, then the average and the recent
// tick time in milliseconds, each unsigned 32-bit little-endian). Every other
// byte means nothing.
inline constexpr unsigned char restartByte = 0x19;
inline constexpr unsigned char tickMarker = 0x1F;
inline constexpr int tickPayloadSize = 8;

// A tick record whose payload did not fit into one read is completed from the
// next read of the same pipe, so its payload bytes are never taken as markers.
struct StatusScanner {
    unsigned char payload[tickPayloadSize];
    int payloadCount; // bytes of payload collected; only meaningful while inRecord
    bool inRecord;
};

using TickSink = void (*)(void* context, uint32_t average, uint32_t recent);

// Scans one chunk as read from the pipe. Calls onTick for each complete tick
// record, in order. Returns true when the chunk held a restart byte outside a
// payload; the scan stops there and the bytes behind it are not looked at.
bool scanStatusBytes(StatusScanner* scanner, const unsigned char* chunk, int length, TickSink onTick,
                     void* context);

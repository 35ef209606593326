#include "status_channel.h"

namespace {

uint32_t littleEndian32(const unsigned char* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// Takes payload bytes from the chunk; returns how many it consumed.
int collectPayload(StatusScanner* scanner, const unsigned char* chunk, int length, TickSink onTick,
                   void* context) {
    int taken = 0;
    while (scanner->payloadCount < tickPayloadSize && taken < length) {
        scanner->payload[scanner->payloadCount++] = chunk[taken++];
    }
    if (scanner->payloadCount == tickPayloadSize) {
        scanner->inRecord = false;
        onTick(context, littleEndian32(scanner->payload), littleEndian32(scanner->payload + 4));
    }
    return taken;
}

} // namespace

bool scanStatusBytes(StatusScanner* scanner, const unsigned char* chunk, int length, TickSink onTick,
                     void* context) {
    int position = 0;
    while (position < length) {
        if (scanner->inRecord) {
            position += collectPayload(scanner, chunk + position, length - position, onTick, context);
            continue;
        }
        unsigned char byte = chunk[position++];
        if (byte == restartByte) {
            return true;
        }
        if (byte == tickMarker) {
            scanner->inRecord = true;
            scanner->payloadCount = 0;
        }
    }
    return false;
}

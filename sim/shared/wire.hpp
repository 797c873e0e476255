// The request/reply format between the shared-chip server and its clients
// (library-internal). A Unix stream socket; every request is a header and a
// payload, answered by one reply (a header and a payload) before the next
// request is read. A connection either serves one open bus node (OPEN, then
// READ / WRITE / IOCTL / RDWR until it closes), carries one control request
// (POWER_CYCLE, UNPLUG), or receives the interrupt line's events (EDGES: one
// EdgeEvent byte each, no replies).
#pragma once

#include <cstddef>
#include <cstdint>

namespace velorin::sim::wire {

enum class Op : std::uint32_t {
    Open = 1,        // payload: the node's path
    Read = 2,        // arg: byte count
    Write = 3,       // arg: byte count; payload: the bytes (none above the transfer limit)
    Ioctl = 4,       // arg: request, arg2: integer argument; reply value: I2C_FUNCS's result
    Rdwr = 5,        // arg: message count; payload: RdwrMessage each, then the bytes written
    PowerCycle = 6,  // payload: a node's path, or empty for every node
    Edges = 7,       // no reply; one EdgeEvent byte each from then on
    Unplug = 8,      // arg: milliseconds; payload: a node's path, or empty for every node
};

/// What an EDGES connection receives: the motion's samples (free-running
/// edges, one per sample), or the changes of the chip's latched INT pin.
enum class EdgeEvent : std::uint8_t {
    Sample = 1,   // a motion sample
    PinRise = 2,  // the INT pin latched: one rising edge
    PinLow = 3,   // the INT pin was released (RST_INT, a reset)
};

struct Request {
    Op op{};
    std::uint32_t length = 0;  // payload bytes
    std::uint64_t arg = 0;
    std::uint64_t arg2 = 0;
};

struct Reply {
    std::int64_t result = 0;  // the call's return value, -1 on failure
    std::int32_t err = 0;     // errno when result is -1
    std::uint32_t length = 0;  // payload bytes (bytes read)
    std::uint64_t value = 0;
};

struct RdwrMessage {
    std::uint16_t addr = 0;
    std::uint16_t flags = 0;
    std::uint16_t len = 0;
    std::uint16_t reserved = 0;
};

/// Largest payload either side accepts (42 messages of the i2c-dev limit).
inline constexpr std::size_t MAX_PAYLOAD = 42 * 8192 + 42 * sizeof(RdwrMessage) + 4096;
/// i2c-dev's limit per message and per read or write.
inline constexpr std::size_t MAX_TRANSFER = 8192;

// Whole-buffer transfers on a socket, retried on EINTR, never raising
// SIGPIPE; false when the peer is gone or on any other error.
bool sendAll(int fd, const void* data, std::size_t len);
bool recvAll(int fd, void* data, std::size_t len);

}  // namespace velorin::sim::wire

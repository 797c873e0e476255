/*
 * Moves exact byte counts over a stream socket, looping because one send or recv may handle only
 * part of a buffer.
 */
#include "sim/shared/wire.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace velorin::sim::wire {

bool sendAll(int fd, const void* data, std::size_t len) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (len > 0) {
        const ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

bool recvAll(int fd, void* data, std::size_t len) {
    auto* p = static_cast<std::uint8_t*>(data);
    while (len > 0) {
        const ssize_t n = ::recv(fd, p, len, 0);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the peer closed the stream, so a message cut off halfway fails too.
        if (n <= 0) return false;
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace velorin::sim::wire

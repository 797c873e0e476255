// What the device knows about the state of the chip's outputs, and the one
// way a configuration change passes the chip through CONFIG mode.
// Never installed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace velorin {

/// Whether the chip's output registers hold the chip's own samples, as far as
/// this device's own operations go: closed while a configuration change holds
/// the chip in CONFIG mode or lets it settle into the mode it returns to, and
/// while a recovery runs. A reading path takes a ticket before its read and
/// keeps the frame only when the ticket is still good after it: a change that
/// began (and perhaps ended) during the read spoils it.
class OutputGate {
public:
    using Ticket = std::uint64_t;

    /// A ticket when the gate is open now.
    std::optional<Ticket> ticket() const noexcept {
        const Ticket t = generation_.load();
        if (holds_.load() != 0) return std::nullopt;
        return t;
    }
    /// Whether the gate stayed open since the ticket was taken.
    bool stillGood(Ticket t) const noexcept { return holds_.load() == 0 && generation_.load() == t; }
    /// Waits (at most `longest`) for the gate to open; true when it is open.
    bool waitOpen(std::chrono::nanoseconds longest) const;

    void close() noexcept;
    void open() noexcept;

    /// Closes the gate for its lifetime.
    class Hold {
    public:
        explicit Hold(OutputGate& gate) noexcept : gate_(gate) { gate_.close(); }
        ~Hold() { gate_.open(); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        OutputGate& gate_;
    };

private:
    std::atomic<int> holds_{0};
    std::atomic<Ticket> generation_{0};
    mutable std::mutex mutex_;
    mutable std::condition_variable opened_;
};

}  // namespace velorin

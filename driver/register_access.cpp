// The bus's one-shot operations and the register access with the one retry
// policy: each attempt holds the bus's mutex, no pause does, and a transfer
// that fails every attempt ends in the recovery (or a reopen of the bus).
#include "impl.hpp"

namespace velorin {

// Moves bytes between the driver and the chip's registers. The Raw functions make one attempt and
// take no lock, so their caller holds bus.mutex. read8(), write8(), writeLen(), writePage1() and
// readLen() hand such an attempt to retrying(), which locks, counts failures, pauses and finally
// recovers. Page-1 access goes back to page 0 before the lock is given up, because the other reads
// expect page 0.
bool BNO055::Impl::openBus() { return bus.wire->isOpen() || bus.wire->open(); }

// For callers that do not hold bus.mutex yet; code already inside the lock, such as retrying(),
// calls openBus() instead, as a second lock by the same thread would not succeed.
bool BNO055::Impl::openBusLocked() {
    std::lock_guard lock(bus.mutex);
    return openBus();
}

void BNO055::Impl::closeBus() { bus.wire->close(); }

bool BNO055::Impl::busOpen() const noexcept { return bus.wire->isOpen(); }

bool BNO055::Impl::transfer(Xfer kind, std::uint8_t reg, std::uint8_t* data, std::size_t count) {
    return kind == Xfer::Read ? bus.wire->read(reg, data, count) : bus.wire->write(reg, data, count);
}

bool BNO055::Impl::read8Raw(std::uint8_t reg, std::uint8_t& value) { return transfer(Xfer::Read, reg, &value, 1); }

bool BNO055::Impl::write8Raw(std::uint8_t reg, std::uint8_t value) { return transfer(Xfer::Write, reg, &value, 1); }

// Goes to the wire directly because transfer() takes a non-const pointer, which it needs for
// reads.
bool BNO055::Impl::writeLenRaw(std::uint8_t reg, const std::uint8_t* data, std::uint8_t count) {
    return bus.wire->write(reg, data, count);
}

bool BNO055::Impl::readPage1Raw(std::uint8_t first, std::uint8_t* out, std::uint8_t count) {
    const bool ok = openBus() && write8Raw(reg::PAGE_ID, reg::PAGE_1) && transfer(Xfer::Read, first, out, count);
    // Tried even when the read failed, since the page switch may already have taken effect.
    // Success needs both steps, and a failure at any step counts once.
    const bool back = busOpen() && write8Raw(reg::PAGE_ID, reg::PAGE_0);
    if (ok && back) return true;
    ++bus.diagnostics.read_failures;
    return false;
}

// ---------------------------------------------------------------------------
// Retrying access

struct BNO055::Impl::RetryPolicy {
    const char* retry_line;          // logged after every failed attempt; null for none
    std::chrono::nanoseconds pause;  // pause after a failed attempt...
    bool pause_grows;                // ...times the attempt number
    bool reconnect;                  // recovery: reconnect(), else reopen the bus
    LogLevel final_level;
    const char* final_line;          // logged when every attempt failed; null for none
};

// Makes up to retries + 1 attempts: with retries 3, three in the loop, then one after the
// recovery. If all fail, the counter rises by 4. With retries 0 the recovery comes first.
template <typename Attempt>
bool BNO055::Impl::retrying(Xfer kind, int retries, const RetryPolicy& policy, Attempt attempt) {
    auto& counter = kind == Xfer::Read ? bus.diagnostics.read_failures : bus.diagnostics.write_failures;
    for (int n = 1; n <= retries; ++n) {
        {
            std::lock_guard lock(bus.mutex);
            if (openBus() && attempt()) return true;
            ++counter;
        }
        // The bus is free for other threads during the pause.
        if (policy.retry_line != nullptr) log(LogLevel::Warning, policy.retry_line);
        // With pause_grows the waits are one, two, then three times the pause for three retries,
        // the last of them before the recovery.
        sleepFor(policy.pause_grows ? policy.pause * n : policy.pause);
    }
    bool ok;
    {
        // Held over the recovery and the last attempt together, so reconnect() must use the Raw
        // functions: read8() or write8() would lock again.
        std::lock_guard lock(bus.mutex);
        if (policy.reconnect) {
            ok = reconnect() && attempt();
        } else {
            // openBus() is content with a wire that is already open, so without the close nothing
            // would be reopened.
            closeBus();
            ok = openBus() && attempt();
        }
        if (!ok) ++counter;
    }
    if (!ok && policy.final_line != nullptr) log(policy.final_level, policy.final_line);
    return ok;
}

namespace {
constexpr std::chrono::nanoseconds kSinglePause = timing::kSingleRetryPause;
constexpr std::chrono::nanoseconds kBurstStep = timing::kBurstRetryPauseStep;
}  // namespace

bool BNO055::Impl::read8(std::uint8_t reg, std::uint8_t& value, int retries) {
    static constexpr RetryPolicy policy{"I2C/UART read failed, retrying...", kSinglePause, false, true,
                                        LogLevel::Error, "I2C/UART read failed permanently"};
    return retrying(Xfer::Read, retries, policy, [&] { return transfer(Xfer::Read, reg, &value, 1); });
}

bool BNO055::Impl::write8(std::uint8_t reg, std::uint8_t value, int retries) {
    static constexpr RetryPolicy policy{"I2C/UART write failed, retrying...", kSinglePause, false, true,
                                        LogLevel::Error, "I2C/UART write failed permanently"};
    return retrying(Xfer::Write, retries, policy, [&] { return transfer(Xfer::Write, reg, &value, 1); });
}

bool BNO055::Impl::writeLen(std::uint8_t reg, const std::uint8_t* data, std::uint8_t count, int retries) {
    static constexpr RetryPolicy policy{"I2C/UART writeLen failed, retrying...", kSinglePause, false, true,
                                        LogLevel::Error, "I2C/UART writeLen failed permanently"};
    return retrying(Xfer::Write, retries, policy, [&] { return writeLenRaw(reg, data, count); });
}

// A failed attempt goes back to page 0 before the pause, so that no read of
// another thread lands on page 1 meanwhile.
bool BNO055::Impl::writePage1(std::uint8_t first, const std::uint8_t* data, std::uint8_t count, int retries) {
    static constexpr RetryPolicy policy{nullptr, kSinglePause, false, true, LogLevel::Error,
                                        "I2C/UART write failed permanently"};
    return retrying(Xfer::Write, retries, policy, [&] {
        // Going back to page 0 is part of the attempt: if it fails, the whole write is repeated.
        const bool ok = write8Raw(reg::PAGE_ID, reg::PAGE_1) &&
                        (count == 1 ? write8Raw(first, data[0]) : writeLenRaw(first, data, count)) &&
                        write8Raw(reg::PAGE_ID, reg::PAGE_0);
        // Best effort, with the result ignored: the next attempt selects page 1 itself.
        if (!ok && busOpen()) write8Raw(reg::PAGE_ID, reg::PAGE_0);
        return ok;
    });
}

bool BNO055::Impl::readLen(std::uint8_t reg, std::uint8_t* buffer, std::uint8_t count, int retries) {
    // A burst that keeps failing reopens the bus but does not reset the chip; the caller loses one
    // frame.
    static constexpr RetryPolicy policy{nullptr, kBurstStep, true, false, LogLevel::Warning, nullptr};
    if (!retrying(Xfer::Read, retries, policy, [&] { return transfer(Xfer::Read, reg, buffer, count); })) {
        // fetch_add returns the count before this drop, so the first drop of a streak is the one
        // logged.
        if (bus.drop_streak.fetch_add(1, std::memory_order_relaxed) == 0) {
            log(LogLevel::Warning, "I2C/UART readLen drop (frame skipped)");
        }
        return false;
    }
    if (bus.drop_streak.load(std::memory_order_relaxed) != 0) {
        // The exchange lets one thread take the streak when several succeed at once. Five drops in
        // a row give one line at the start and one saying 5 at the end; a single drop gets no
        // closing line.
        const std::uint64_t streak = bus.drop_streak.exchange(0, std::memory_order_relaxed);
        if (streak > 1) {
            log(LogLevel::Warning, "I2C/UART readLen drops ended: " + std::to_string(streak) +
                                       " frames skipped in a row");
        }
    }
    return true;
}

}  // namespace velorin

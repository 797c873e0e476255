/*
 * Keeps the books for each transaction: record updates the counters in any case, stores the entry
 * if logging is enabled and reserves wire time if a clock rate is set. It neither sleeps nor calls
 * the hook. The caller gets the end time from record and the hook and delay from aftermath, to act
 * on after releasing the lock.
 */
#include "sim/chip/traffic_log.hpp"

#include <algorithm>

namespace velorin::sim {

std::uint64_t TrafficLog::i2cBits(bool read, bool with_register, std::size_t data_bytes, bool ok) {
    constexpr std::uint64_t kStart = 1, kStop = 1, kByteWithAck = 9;
    if (!ok) return kStart + kByteWithAck + kStop;
    std::uint64_t bits = kStart + kByteWithAck;  // address and R/W
    if (with_register) {
        bits += kByteWithAck;                                     // register
        if (read) bits += kStart + kByteWithAck;                  // repeated start, address and R
    }
    // A six-byte read with a register takes 10 + 9 + 10 + 54 + 1 = 84 bit times, which is 210
    // microseconds at 400 kHz.
    return bits + kByteWithAck * data_bytes + kStop;
}

void TrafficLog::setLimit(std::size_t entries) {
    limit_ = entries;
    while (log_.size() > limit_) log_.pop_front();
}

void TrafficLog::setEnabled(bool enabled) { enabled_ = enabled; }

void TrafficLog::setWireTime(std::uint32_t clock_hz, Clock::duration stretch_per_byte) {
    wire_clock_hz_ = clock_hz;
    wire_stretch_per_byte_ = stretch_per_byte;
}

void TrafficLog::setTransferDelay(Clock::duration per_transaction, Clock::duration per_byte) {
    delay_per_transaction_ = per_transaction;
    delay_per_byte_ = per_byte;
}

void TrafficLog::setHook(std::function<void(const Transaction&)> hook) { hook_ = std::move(hook); }

Clock::time_point TrafficLog::record(const Transaction& t, std::size_t len, bool with_register, Clock::time_point now) {
    ++counters_.transactions;
    if (!t.ok) ++counters_.failed;
    const bool read = t.kind == Transaction::Kind::Read;
    counters_.i2c_bits += i2cBits(read, with_register, len, t.ok);
    if (enabled_) {
        log_.push_back(t);
        while (log_.size() > limit_) log_.pop_front();
    }
    // Zero means wire time is off, and leaving here also keeps it out of the division below.
    if (wire_clock_hz_ == 0) return {};
    const auto bits = static_cast<double>(i2cBits(read, with_register, len, t.ok));
    auto wire = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(bits / wire_clock_hz_));
    if (t.ok) wire += wire_stretch_per_byte_ * static_cast<long>(len);
    // The wire carries one transaction at a time: if it is busy until 300 us, one arriving at 250
    // us starts at 300 us.
    const auto start = std::max(now, wire_free_);
    wire_free_ = start + wire;
    return wire_free_;
}

void TrafficLog::noteModeSwitch(const ModeSwitch& s) {
    if (enabled_) mode_switches_.push_back(s);
}

TrafficLog::Aftermath TrafficLog::aftermath(std::size_t len) const {
    Aftermath a;
    // A copy, so the caller can run it without the lock even if setHook replaces the original
    // meanwhile.
    if (hook_) a.hook = hook_;
    a.delay = delay_per_transaction_ + delay_per_byte_ * static_cast<long>(len);
    return a;
}

void TrafficLog::clear() {
    log_.clear();
    mode_switches_.clear();
}

std::vector<WrittenByte> TrafficLog::writes() const {
    std::vector<WrittenByte> out;
    for (const auto& t : log_) {
        if (t.kind != Transaction::Kind::Write || !t.ok) continue;
        for (std::size_t i = 0; i < t.bytes.size(); ++i) {
            // The register advances by one for each byte, while the page stays the one selected
            // when the transaction began.
            out.push_back({t.page, static_cast<std::uint8_t>(t.reg + i), t.bytes[i]});
        }
    }
    return out;
}

}  // namespace velorin::sim

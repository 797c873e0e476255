// velorin::Transport over a virtual Chip, for running the driver in-process.
//
// The device owns (and deletes) its Transport, so what the transport saw is
// kept in a TransportRecord shared with the test:
//
//   auto chip = std::make_shared<velorin::sim::Chip>();
//   auto transport = std::make_unique<velorin::sim::SimTransport>(chip);
//   auto record = transport->record();
//   velorin::BNO055 imu(std::move(transport));
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <velorin/bno055.hpp>

#include "sim/chip/chip.hpp"

namespace velorin::sim {

// One logged call. Open and Close leave reg and count at 0; for transfers, count is the number of
// bytes asked for, even when ok is false.
struct TransportCall {
    enum class Kind : std::uint8_t { Open, Close, Write8, WriteLen, Read8, ReadLen };
    Kind kind = Kind::Open;
    std::uint8_t reg = 0;
    std::size_t count = 0;
    bool ok = false;
};

/// What a SimTransport was asked to do. Thread-safe.
class TransportRecord {
public:
    /// Every open fails while set.
    void failOpen(bool fail) {
        // Affects later opens only; a transport already open stays open.
        std::lock_guard lock(mutex_);
        fail_open_ = fail;
    }
    int openCount() const {
        std::lock_guard lock(mutex_);
        return opens_;
    }
    int closeCount() const {
        std::lock_guard lock(mutex_);
        return closes_;
    }
    bool isOpen() const {
        std::lock_guard lock(mutex_);
        return open_;
    }
    bool destroyed() const {
        std::lock_guard lock(mutex_);
        return destroyed_;
    }
    // Returns a copy, so a test can go through it while the driver keeps adding calls.
    std::vector<TransportCall> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // The kinds alone, for comparing a sequence without regard to registers or results.
    std::vector<TransportCall::Kind> order() const {
        std::lock_guard lock(mutex_);
        std::vector<TransportCall::Kind> kinds;
        for (const auto& c : calls_) kinds.push_back(c.kind);
        return kinds;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        // Empties the call list only. The open and close counts, the open state and the failure
        // switch carry on.
        calls_.clear();
    }

private:
    friend class SimTransport;

    // Counts and logs the attempt whether or not it succeeds, so openCount includes failed opens.
    // A failed attempt does not close a transport that was open before.
    bool open() {
        std::lock_guard lock(mutex_);
        ++opens_;
        if (!fail_open_) open_ = true;
        calls_.push_back({TransportCall::Kind::Open, 0, 0, !fail_open_});
        return !fail_open_;
    }
    // Counted and logged as successful even when nothing was open, so closeCount can exceed the
    // number of successful opens.
    void close() {
        std::lock_guard lock(mutex_);
        ++closes_;
        open_ = false;
        calls_.push_back({TransportCall::Kind::Close, 0, 0, true});
    }
    bool ready() const {
        std::lock_guard lock(mutex_);
        return open_;
    }
    void note(TransportCall call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
    }
    // Lets a test see that the device has deleted its transport, which it could not ask the
    // transport itself.
    void noteDestroyed() {
        std::lock_guard lock(mutex_);
        destroyed_ = true;
    }

    mutable std::mutex mutex_;
    bool fail_open_ = false;
    bool open_ = false;
    bool destroyed_ = false;
    int opens_ = 0;
    int closes_ = 0;
    std::vector<TransportCall> calls_;
};

/// Each call is one transaction on the chip; transfers fail while the
/// transport is not open.
class SimTransport final : public velorin::Transport {
public:
    // The default argument is evaluated for each construction, so every transport gets its own
    // record unless one is passed in. Neither pointer may be null, as both are used unchecked.
    explicit SimTransport(std::shared_ptr<Chip> chip,
                          std::shared_ptr<TransportRecord> record = std::make_shared<TransportRecord>())
        : chip_(std::move(chip)), record_(std::move(record)) {}
    ~SimTransport() override { record_->noteDestroyed(); }

    std::shared_ptr<TransportRecord> record() const { return record_; }
    const std::shared_ptr<Chip>& chip() const { return chip_; }

    bool open() override { return record_->open(); }
    void close() override { record_->close(); }
    std::string describe() const override { return "virtual BNO055"; }

    bool write8(std::uint8_t reg, std::uint8_t value) override {
        // While closed, the && stops before the chip is touched, yet the call is still logged with
        // ok false. The record's mutex is not held during the transfer, so a test can query the
        // record meanwhile.
        const bool ok = record_->ready() && written(chip_->transfer(Chip::Transfer::write(reg, &value, 1, false)));
        record_->note({TransportCall::Kind::Write8, reg, 1, ok});
        return ok;
    }
    bool writeLen(std::uint8_t reg, const std::uint8_t* data, std::uint8_t count) override {
        const bool ok = record_->ready() && written(chip_->transfer(Chip::Transfer::write(reg, data, count, false)));
        record_->note({TransportCall::Kind::WriteLen, reg, count, ok});
        return ok;
    }
    bool read8(std::uint8_t reg, std::uint8_t& value) override {
        // Only Ok counts for a read; the tolerance for ReadOnly applies to writes.
        const bool ok = record_->ready() && chip_->transfer(Chip::Transfer::read(reg, &value, 1, true)) == Result::Ok;
        record_->note({TransportCall::Kind::Read8, reg, 1, ok});
        return ok;
    }
    bool readLen(std::uint8_t reg, std::uint8_t* buffer, std::uint8_t count) override {
        // One transaction for the whole block, logged as a single call. The 8-bit count limits it
        // to 255 bytes.
        const bool ok = record_->ready() && chip_->transfer(Chip::Transfer::read(reg, buffer, count, true)) == Result::Ok;
        record_->note({TransportCall::Kind::ReadLen, reg, count, ok});
        return ok;
    }

private:
    // A write to a read-only register is acknowledged too (its bytes ignored).
    static bool written(Result r) { return r == Result::Ok || r == Result::ReadOnly; }

    std::shared_ptr<Chip> chip_;
    // Shared with the test, so the log can still be read after the device has destroyed the
    // transport.
    std::shared_ptr<TransportRecord> record_;
};

}  // namespace velorin::sim

// The chip facade's controls: set-up, the world side, the output clock,
// faults and inspection, each handed to its unit under the chip's lock.
#include "sim/chip/chip.hpp"

#include <algorithm>

namespace velorin::sim {

// Self-test.

Chip& Chip::setSelfTestResults(std::uint8_t passed_bits) {
    std::lock_guard lock(mutex_);
    registers_.setSelfTestResults(passed_bits);
    return *this;
}

Chip& Chip::setSelfTestDuration(Clock::duration duration) {
    std::lock_guard lock(mutex_);
    registers_.setSelfTestDuration(duration);
    return *this;
}

unsigned Chip::selfTestRuns() const {
    std::lock_guard lock(mutex_);
    return registers_.selfTestRuns();
}

// Set-up.

Chip& Chip::setIdentity(std::uint8_t chip_id) {
    std::lock_guard lock(mutex_);
    registers_.setIdentity(chip_id);
    return *this;
}

// Takes effect at the next reset or power-up. A boot already running keeps its end, because that
// instant was computed from the old boot time when the boot began.
Chip& Chip::setBootTime(Clock::duration boot_time) {
    std::lock_guard lock(mutex_);
    faults_.setBootTime(boot_time);
    return *this;
}

// Passing true changes nothing until the next reset. Passing false also ends an endless silence
// already begun, though an ordinary boot silence still runs to its end.
Chip& Chip::setNeverBootAfterReset(bool never) {
    std::lock_guard lock(mutex_);
    faults_.setNeverBootAfterReset(never);
    return *this;
}

Chip& Chip::setStaleOutputsDuringModeSwitch(bool stale) {
    std::lock_guard lock(mutex_);
    registers_.setStaleOutputsDuringModeSwitch(stale);
    return *this;
}

Chip& Chip::setTransferDelay(Clock::duration per_transaction, Clock::duration per_byte) {
    std::lock_guard lock(mutex_);
    traffic_.setTransferDelay(per_transaction, per_byte);
    return *this;
}

Chip& Chip::setLogLimit(std::size_t entries) {
    std::lock_guard lock(mutex_);
    traffic_.setLimit(entries);
    return *this;
}

Chip& Chip::setLogEnabled(bool enabled) {
    std::lock_guard lock(mutex_);
    traffic_.setEnabled(enabled);
    return *this;
}

Chip& Chip::setI2cWireTime(std::uint32_t clock_hz, Clock::duration stretch_per_byte) {
    std::lock_guard lock(mutex_);
    traffic_.setWireTime(clock_hz, stretch_per_byte);
    return *this;
}

Chip& Chip::setTransactionHook(std::function<void(const Transaction&)> hook) {
    std::lock_guard lock(mutex_);
    traffic_.setHook(std::move(hook));
    return *this;
}

// The world side.

Chip& Chip::setRegister(std::uint8_t page, std::uint8_t reg, std::uint8_t value) {
    std::lock_guard lock(mutex_);
    registers_.set(page, reg, value);
    return *this;
}

// The caller must hold mutex_ and keep it while using the pointer. Byte 0 stands for register
// OUTPUT_FIRST, so callers index by register address minus OUTPUT_FIRST. The clock picks the
// destination, which is why the world setters ask here instead of writing to the pages themselves.
std::uint8_t* Chip::worldOutputsLocked() { return clock_.worldOutputs(registers_.pages()); }

// The block must hold at least OUTPUT_BLOCK_LEN bytes, since that many are copied with no length
// to check against. The copy is made under one lock, so a reader that takes the lock never sees
// half of it.
Chip& Chip::setOutputBlock(const std::uint8_t* block) {
    std::lock_guard lock(mutex_);
    std::copy_n(block, regs::OUTPUT_BLOCK_LEN, worldOutputsLocked());
    return *this;
}

// Takes no lock here, because the pointer overload it calls does.
Chip& Chip::setOutputBlock(const OutputBlock& block) { return setOutputBlock(block.data()); }

// The enum's value is the register address of the vector's first byte, which gives the offset into
// the block. Six bytes are written from there, in the order a, b, c, low byte first.
Chip& Chip::setVector(Output output, std::int16_t a, std::int16_t b, std::int16_t c) {
    std::lock_guard lock(mutex_);
    auto* p = worldOutputsLocked() + (static_cast<std::uint8_t>(output) - regs::OUTPUT_FIRST);
    for (const std::int16_t v : {a, b, c}) {
        // Going through unsigned keeps the two's complement bits for the split: -2 becomes 0xFFFE
        // and is stored as 0xFE, then 0xFF.
        const auto u = static_cast<std::uint16_t>(v);
        *p++ = u & 0xFF;
        *p++ = u >> 8;
    }
    return *this;
}

// Writes eight bytes from QUA_DATA_W_LSB with w first, each component low byte first as in
// setVector. The values are raw register counts and are not normalised here.
Chip& Chip::setQuaternion(std::int16_t w, std::int16_t x, std::int16_t y, std::int16_t z) {
    std::lock_guard lock(mutex_);
    auto* p = worldOutputsLocked() + (regs::QUA_DATA_W_LSB - regs::OUTPUT_FIRST);
    for (const std::int16_t v : {w, x, y, z}) {
        const auto u = static_cast<std::uint16_t>(v);
        *p++ = u & 0xFF;
        *p++ = u >> 8;
    }
    return *this;
}

Chip& Chip::setTemperature(std::int8_t celsius) {
    std::lock_guard lock(mutex_);
    // The cast keeps the bit pattern, so -5 is stored as 0xFB.
    worldOutputsLocked()[regs::TEMP - regs::OUTPUT_FIRST] = static_cast<std::uint8_t>(celsius);
    return *this;
}

// Goes to the clock along with the pages, not through worldOutputsLocked as the other world values
// do.
Chip& Chip::setCalibStat(std::uint8_t value) {
    std::lock_guard lock(mutex_);
    clock_.setCalibStat(value, registers_.pages());
    return *this;
}

Chip& Chip::setCalibLevels(std::uint8_t sys, std::uint8_t gyro, std::uint8_t accel, std::uint8_t mag) {
    // Each level is cut to two bits before packing, so 4 wraps to 0 and cannot spill into its
    // neighbour. Levels 3, 2, 1, 0 give 0xC0 | 0x20 | 0x04 | 0x00 = 0xE4.
    return setCalibStat(static_cast<std::uint8_t>((sys & 3) << 6 | (gyro & 3) << 4 | (accel & 3) << 2 | (mag & 3)));
}

// The output clock.

Chip& Chip::setSampleClock(const SampleClock& clock) {
    std::lock_guard lock(mutex_);
    clock_.set(clock, registers_.pages(), Clock::now());
    return *this;
}

bool Chip::sampleClockOn() const {
    std::lock_guard lock(mutex_);
    return clock_.on();
}

Chip& Chip::setSampleSource(std::function<void(Clock::time_point, std::uint8_t, OutputBlock&)> source) {
    std::lock_guard lock(mutex_);
    clock_.setSource(std::move(source));
    return *this;
}

// Not const: the clock is first brought up to the present, with the register pages at hand, so
// that the count includes samples due since it was last advanced.
std::uint64_t Chip::samplesProduced() {
    std::lock_guard lock(mutex_);
    clock_.advance(Clock::now(), registers_.pages());
    return clock_.produced();
}

Clock::duration Chip::samplePeriod() const {
    std::lock_guard lock(mutex_);
    return clock_.period();
}

// Reads the clock as it was last advanced and does not bring it up to now, unlike samplesProduced.
std::optional<Clock::time_point> Chip::productionTime(std::uint64_t index) const {
    std::lock_guard lock(mutex_);
    return clock_.productionTime(index);
}

std::vector<ProducedSample> Chip::shownSamples() const {
    std::lock_guard lock(mutex_);
    return clock_.shown();
}

// Faults.

Chip& Chip::setReadBitFlips(double probability, int bit, std::uint32_t seed) {
    std::lock_guard lock(mutex_);
    faults_.setReadBitFlips(probability, bit, seed);
    return *this;
}

// Replaces the count left from an earlier call and does not add to it, so failNext(0) cancels
// pending failures.
Chip& Chip::failNext(unsigned n) {
    std::lock_guard lock(mutex_);
    faults_.failNext(n);
    return *this;
}

// Leaves the gone window and the boot silence alone, so a chip made present again may still not
// answer.
Chip& Chip::setPresent(bool present) {
    std::lock_guard lock(mutex_);
    faults_.setPresent(present);
    return *this;
}

Chip& Chip::goneFor(Clock::duration d) { return goneFor(d, Clock::duration::zero()); }

Chip& Chip::goneFor(Clock::duration d, Clock::duration after) {
    std::lock_guard lock(mutex_);
    // The window counts from this call and replaces any earlier one. With after = 50 ms and d =
    // 200 ms, the chip is gone from 50 ms up to, but not including, 250 ms.
    faults_.goneFor(Clock::now() + after, d);
    return *this;
}

void Chip::powerCycleLoseConfig() {
    {
        std::lock_guard lock(mutex_);
        // One instant serves the whole power cycle, so the old samples end, the new epoch begins
        // and the boot silence starts at the same time.
        const auto now = Clock::now();
        // Must come before powerOnLocked, so that samples due until now are produced against the
        // registers as they stood before the power loss.
        clock_.advance(now, registers_.pages());
        powerOnLocked();
        clock_.startEpoch(now, registers_.pages());
        ++power_cycles_;
        faults_.startBootAfterPowerUp(now);
    }
    // Called after the inner block has released mutex_, so the pin is reported without this
    // function holding the lock.
    notifyPin();
}

// Inspection.

std::uint8_t Chip::getRegister(std::uint8_t page, std::uint8_t reg) const {
    std::lock_guard lock(mutex_);
    return registers_.get(page, reg);
}

OutputBlock Chip::outputBlock() const {
    std::lock_guard lock(mutex_);
    return registers_.outputs();
}

std::uint8_t Chip::mode() const {
    std::lock_guard lock(mutex_);
    return registers_.mode();
}

std::uint8_t Chip::page() const {
    std::lock_guard lock(mutex_);
    return registers_.page();
}

bool Chip::externalCrystal() const {
    std::lock_guard lock(mutex_);
    return registers_.externalCrystal();
}

// Tells only what setPresent last set. A chip that is gone for a while or booting still counts as
// present; answering covers those too.
bool Chip::present() const {
    std::lock_guard lock(mutex_);
    return faults_.present();
}

bool Chip::answering() const {
    std::lock_guard lock(mutex_);
    // Does not use up a failNext, and stays true while injected failures are pending, since a
    // failed transaction is still an answered one.
    return faults_.answering(Clock::now());
}

unsigned Chip::resetCount() const {
    std::lock_guard lock(mutex_);
    return reset_count_;
}

unsigned Chip::powerCycleCount() const {
    std::lock_guard lock(mutex_);
    return power_cycles_;
}

Clock::duration Chip::bootTime() const {
    std::lock_guard lock(mutex_);
    return faults_.bootTime();
}

std::vector<Transaction> Chip::log() const {
    std::lock_guard lock(mutex_);
    return traffic_.log();
}

void Chip::clearLog() {
    std::lock_guard lock(mutex_);
    traffic_.clear();
}

std::vector<WrittenByte> Chip::writes() const {
    std::lock_guard lock(mutex_);
    return traffic_.writes();
}

std::vector<ModeSwitch> Chip::modeSwitches() const {
    std::lock_guard lock(mutex_);
    return traffic_.modeSwitches();
}

Counters Chip::counters() const {
    std::lock_guard lock(mutex_);
    return traffic_.counters();
}

void Chip::resetCounters() {
    std::lock_guard lock(mutex_);
    traffic_.resetCounters();
}

}  // namespace velorin::sim

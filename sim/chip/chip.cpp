/*
 * Carries each bus transaction through the chip's units under mutex_ and leaves the slow or
 * outward steps, the pin hook, the wire wait and the transaction hook, until the lock is released.
 * transfer() gets a verdict from the fault unit, hands an admitted transaction to the read or
 * write path and records the outcome; the other transaction calls build a Transfer and translate
 * its Result. Helpers ending in Locked need the caller to hold mutex_, which is not recursive.
 * Where both mutexes are needed, pin_hook_mutex_ is taken before mutex_.
 */
#include "sim/chip/chip.hpp"
#include "sim/chip/precise_wait.hpp"

#include <algorithm>
#include <thread>

namespace velorin::sim {

Chip::Chip() {
    {
        std::lock_guard lock(mutex_);
        powerOnLocked();
    }
    // The world side starts as a sensor at rest, level: the outputs of an
    // operating mode are never all zero on the real chip (gravity, the
    // earth's field, a unit quaternion).
    setVector(Output::Accel, 0, 0, 981);
    setVector(Output::Mag, 320, 0, -640);
    setVector(Output::Gravity, 0, 0, 981);
    // 1 << 14 is 16384 counts, which stands for 1.0 in w: no rotation.
    setQuaternion(1 << 14, 0, 0, 0);
}

Clock::duration Chip::modeSwitchTime(std::uint8_t from, std::uint8_t to) {
    return RegisterModel::modeSwitchTime(from, to);
}

std::uint64_t Chip::i2cBits(bool read, bool with_register, std::size_t data_bytes, bool ok) {
    return TrafficLog::i2cBits(read, with_register, data_bytes, ok);
}

void Chip::powerOnLocked() {
    registers_.applyDefaults();
    interrupts_.reset();
}

void Chip::systemResetLocked(Clock::time_point now) {
    // Samples due up to now are produced while the old mode is still in the registers; the
    // defaults below wipe it.
    clock_.advance(now, registers_.pages());
    powerOnLocked();
    clock_.startEpoch(now, registers_.pages());
    ++reset_count_;
    faults_.startBootAfterReset(now);
}

// The transaction primitive.

Result Chip::transfer(const Transfer& x) {
    const bool read = x.kind == Transaction::Kind::Read;
    Transaction t;
    Result r;
    Clock::time_point wire_end;
    {
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        const std::uint8_t reg = x.with_register ? x.reg : registers_.pointer();
        t.time = now;
        t.kind = x.kind;
        t.page = registers_.page();
        t.reg = reg;
        r = faults_.admit(now);
        registers_.finishSelfTest(now);
        // Only the start address is checked here. A burst that starts in range and runs past the
        // last register is handled byte by byte in the read and write paths.
        if (r == Result::Ok && reg >= regs::REGISTER_COUNT) r = Result::InvalidAddress;
        if (r == Result::Ok) {
            r = read ? readLocked(reg, x.read_into, x.len, now, t) : writeLocked(reg, x.write_from, x.len, now, t);
        }
        // A write to a read-only register is acknowledged on the bus, so it is logged as ok
        // although the caller still gets ReadOnly.
        t.ok = r == Result::Ok || (!read && r == Result::ReadOnly);
        // A write counts its register byte also when it sends none.
        wire_end = traffic_.record(t, x.len, read ? x.with_register : true, now);
        // The wire flips the bit after the chip sent the byte: the log keeps
        // what the chip sent.
        if (read && t.ok && x.i2c_wire && faults_.flipReadBit(x.read_into, x.len)) {
            ++traffic_.counters().corrupted_reads;
        }
    }
    // Reads are skipped because the read path does not touch the interrupt line; a write can
    // release or reset it.
    if (!read) notifyPin();
    finish(t, x.len, wire_end);
    return r;
}

Result Chip::readLocked(std::uint8_t reg, std::uint8_t* out, std::size_t len, Clock::time_point now,
                        Transaction& t) {
    // Brings the outputs up to this instant, so the whole burst shows one state.
    clock_.advance(now, registers_.pages());
    for (std::size_t i = 0; i < len; ++i) {
        const std::size_t a = reg + i;
        out[i] = a < regs::REGISTER_COUNT ? registers_.readByte(static_cast<std::uint8_t>(a), now) : 0;
    }
    // Six bytes read from 0x08 leave the pointer at 0x0E, where a read without a register byte
    // goes on.
    registers_.setPointer(static_cast<std::uint8_t>(reg + len));
    registers_.afterRead(reg, len);
    if (traffic_.wantsBytes()) t.bytes.assign(out, out + len);
    Counters& counters = traffic_.counters();
    counters.bytes_read += len;
    if (registers_.readZeroedOutputs(reg, len, now)) ++counters.config_output_reads;
    return Result::Ok;
}

Result Chip::writeLocked(std::uint8_t reg, const std::uint8_t* data, std::size_t len, Clock::time_point now,
                         Transaction& t) {
    // The first register alone decides the result; the loop still offers each byte to the register
    // model.
    const Result r = len > 0 && registers_.readOnly(reg) ? Result::ReadOnly : Result::Ok;
    bool reset = false;
    for (std::size_t i = 0; i < len && !reset; ++i) {
        const std::size_t a = reg + i;
        if (a < regs::REGISTER_COUNT) reset = writeByteLocked(static_cast<std::uint8_t>(a), data[i], now);
    }
    // After a reset the pointer stays as the reset left it.
    if (!reset) registers_.setPointer(static_cast<std::uint8_t>(reg + len));
    if (traffic_.wantsBytes()) t.bytes.assign(data, data + len);
    traffic_.counters().bytes_written += len;
    return r;
}

bool Chip::writeByteLocked(std::uint8_t reg, std::uint8_t value, Clock::time_point now) {
    // The samples due under the old mode reach the registers before it ends.
    if (clock_.on() && registers_.modeChangeBy(reg, value)) clock_.advance(now, registers_.pages());
    RegisterModel::Effects effects;
    registers_.writeByte(reg, value, now, effects);
    if (const auto change = effects.mode_change) {
        const auto settle = RegisterModel::modeSwitchTime(change->from, change->to);
        // The new mode's sample timing counts from the end of the settle time, not from the write.
        clock_.startEpoch(now + settle, registers_.pages());
        traffic_.noteModeSwitch({now, change->from, change->to, settle});
    }
    if (effects.release_int) interrupts_.release(effects.config);
    if (effects.reset) {
        systemResetLocked(now);
        return true;
    }
    return false;
}

void Chip::finish(const Transaction& t, std::size_t len, Clock::time_point wire_end) {
    TrafficLog::Aftermath after;
    {
        std::lock_guard lock(mutex_);
        // Copied under the lock, so the delay and hook used below stay valid if another thread
        // changes the settings meanwhile.
        after = traffic_.aftermath(len);
    }
    // A default time_point means there is no wire time to wait for.
    if (wire_end != Clock::time_point{}) preciseWaitUntil(wire_end);
    if (after.delay > Clock::duration::zero()) std::this_thread::sleep_for(after.delay);
    // A transaction made from inside the hook calls the hook again, so such a hook must limit
    // itself.
    if (after.hook) after.hook(t);
}

bool Chip::i2cWrite(const std::uint8_t* data, std::size_t len) {
    const Result r = transfer(Transfer::i2cWrite(data, len));
    return r == Result::Ok || r == Result::ReadOnly;
}

bool Chip::i2cRead(std::uint8_t reg, std::uint8_t* out, std::size_t len) {
    return transfer(Transfer::read(reg, out, len, true)) == Result::Ok;
}

bool Chip::i2cReadCurrent(std::uint8_t* out, std::size_t len) {
    return transfer(Transfer::i2cReadAtPointer(out, len)) == Result::Ok;
}

// Counts as carried by the I2C wire, so bit flips can reach it, unlike readResult.
bool Chip::read(std::uint8_t reg, std::uint8_t* out, std::size_t len) {
    return transfer(Transfer::read(reg, out, len, true)) == Result::Ok;
}

bool Chip::write(std::uint8_t reg, const std::uint8_t* data, std::size_t len) {
    const Result r = transfer(Transfer::write(reg, data, len, false));
    return r == Result::Ok || r == Result::ReadOnly;
}

Result Chip::readResult(std::uint8_t reg, std::uint8_t* out, std::size_t len) {
    return transfer(Transfer::read(reg, out, len, false));
}

// Keeps ReadOnly apart from Ok, where write() reports both as true.
Result Chip::writeResult(std::uint8_t reg, const std::uint8_t* data, std::size_t len) {
    return transfer(Transfer::write(reg, data, len, false));
}

// Interrupts.

void Chip::sampleInterrupts(const std::array<double, 3>& accel_ms2, const std::array<double, 3>& gyro_dps,
                            double dt_s) {
    {
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        if (!interrupts_.runsIn(registers_.mode()) || faults_.booting(now)) {
            interrupts_.pause();
            return;
        }
        interrupts_.step(registers_.pages(), InterruptSample{accel_ms2, gyro_dps, dt_s}, now);
    }
    notifyPin();
}

// pin_hook_mutex_ is held from taking the change until the hook returns, so hooks see changes in
// the order they were taken. The hook must not write to the chip or feed it samples: both lead
// back here and would lock the same mutex twice.
void Chip::notifyPin() {
    std::lock_guard serial(pin_hook_mutex_);
    InterruptLine::PinHook hook;
    bool level;
    std::uint64_t rises;
    {
        std::lock_guard lock(mutex_);
        if (!interrupts_.takeChange(hook, level, rises)) return;
    }
    if (hook) hook(level, rises);
}

Chip& Chip::injectShake(const std::array<double, 3>& accel_ms2, Clock::duration duration) {
    std::lock_guard lock(mutex_);
    interrupts_.shake(accel_ms2, Clock::now() + duration);
    return *this;
}

Chip& Chip::setInterruptsInFusion(bool run) {
    std::lock_guard lock(mutex_);
    interrupts_.setInFusion(run);
    return *this;
}

Chip& Chip::setInterruptResetInAnyMode(bool any) {
    std::lock_guard lock(mutex_);
    interrupts_.setResetInAnyMode(any);
    return *this;
}

Chip& Chip::setInterruptPinHook(std::function<void(bool, std::uint64_t)> hook) {
    std::lock_guard serial(pin_hook_mutex_);  // a call of the old hook in progress ends first
    std::lock_guard lock(mutex_);
    interrupts_.setPinHook(std::move(hook));
    return *this;
}

// May already show a new level before the hook hears of it, since the hook runs after mutex_ is
// released.
bool Chip::interruptPin() const {
    std::lock_guard lock(mutex_);
    return interrupts_.level();
}

std::uint64_t Chip::interruptRises() const {
    std::lock_guard lock(mutex_);
    return interrupts_.rises();
}

}  // namespace velorin::sim

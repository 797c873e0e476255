// Device object, logging, register access and recovery.
#include "impl.hpp"

#include "bus/i2c_dev.hpp"
#include "bus/transport_bus.hpp"
#include "bus/uart.hpp"
#include "escape.hpp"
#include "stream.hpp"

#include <cerrno>
#include <cstdio>
#include <pthread.h>
#include <ctime>

namespace velorin {

void sleepFor(std::chrono::nanoseconds d) noexcept {
    if (d <= std::chrono::nanoseconds::zero()) return;
    timespec req{};
    req.tv_sec = static_cast<time_t>(d.count() / 1'000'000'000);
    req.tv_nsec = static_cast<long>(d.count() % 1'000'000'000);
    timespec rem{};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &req, &rem) == EINTR) req = rem;
}

namespace {
std::atomic<std::uint64_t> g_fork_generation{0};

void countForkInChild() noexcept { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

std::uint64_t registeredForkGeneration() noexcept {
    [[maybe_unused]] static const int registered = ::pthread_atfork(nullptr, nullptr, countForkInChild);
    return forkGeneration();
}

// A device that cannot be used in this process (see inheritedWithReaders) is
// left as it is, apart from this process's copy of its bus descriptor: its
// reader threads cannot be joined here and its locks may be held for ever.
void dispose(std::unique_ptr<BNO055::Impl> impl) noexcept {
    if (impl && impl->inheritedWithReaders()) {
        impl->abandonInChild();
        [[maybe_unused]] BNO055::Impl* leaked = impl.release();
    }
}
}  // namespace

std::uint64_t forkGeneration() noexcept { return g_fork_generation.load(std::memory_order_relaxed); }

std::chrono::steady_clock::time_point deadlineAfter(std::chrono::nanoseconds timeout) noexcept {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    if (timeout <= std::chrono::nanoseconds::zero()) return now;
    if (timeout >= Clock::time_point::max() - now) return Clock::time_point::max();
    return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

bool CalibrationStatus::isFullyCalibrated() const noexcept {
    return sys == 3 && gyro == 3 && accel == 3 && mag == 3;
}

// ---------------------------------------------------------------------------
// Handle

BNO055::BNO055(const UARTConfig& config) : impl_(std::make_unique<Impl>()) {
    impl_->bus = std::make_unique<bus::UartBus>(*impl_, config);
}

BNO055::BNO055(std::uint8_t address, std::string_view device) : impl_(std::make_unique<Impl>()) {
    impl_->bus = std::make_unique<bus::I2cDevBus>(*impl_, address, std::string(device));
}

BNO055::BNO055(std::unique_ptr<Transport> transport) : impl_(std::make_unique<Impl>()) {
    impl_->bus = std::make_unique<bus::TransportBus>(*impl_, std::move(transport));
}

BNO055::~BNO055() { dispose(std::move(impl_)); }

BNO055::BNO055(BNO055&& other) noexcept = default;

BNO055& BNO055::operator=(BNO055&& other) noexcept {
    if (this != &other) {
        std::unique_ptr<Impl> old = std::move(impl_);
        impl_ = std::move(other.impl_);
        dispose(std::move(old));
    }
    return *this;
}

void BNO055::setLogger(Logger logger) { impl_->logger = std::move(logger); }

ErrorInfo BNO055::lastError() const noexcept {
    const std::uint64_t word = impl_->last_error.load();
    return {static_cast<ErrorCode>(word >> 40), static_cast<int>(static_cast<std::uint32_t>(word)),
            static_cast<std::uint8_t>(word >> 32)};
}

#define VELORIN_STRINGIFY2(x) #x
#define VELORIN_STRINGIFY(x) VELORIN_STRINGIFY2(x)
const char* version() noexcept {
    return VELORIN_STRINGIFY(VELORIN_VERSION_MAJOR) "." VELORIN_STRINGIFY(VELORIN_VERSION_MINOR) "." VELORIN_STRINGIFY(
        VELORIN_VERSION_PATCH);
}
#undef VELORIN_STRINGIFY
#undef VELORIN_STRINGIFY2

const char* errorText(ErrorCode code) noexcept {
    switch (code) {
        case ErrorCode::None: return "no error";
        case ErrorCode::NoBusNode: return "no such bus node";
        case ErrorCode::PermissionDenied: return "permission denied";
        case ErrorCode::NotI2cAdapter: return "not an I2C adapter";
        case ErrorCode::NotSerialPort: return "not a serial port";
        case ErrorCode::NoAcknowledge: return "no acknowledge from the address";
        case ErrorCode::Timeout: return "no reply in time";
        case ErrorCode::BadReply: return "bad reply";
        case ErrorCode::WrongChip: return "not a BNO055";
        case ErrorCode::BusError: return "bus error";
        case ErrorCode::TransportError: return "transport error";
    }
    return "unknown";
}

void BNO055::Impl::fail(ErrorCode code, int sys_errno, std::uint8_t chip_id) noexcept {
    last_error.store(static_cast<std::uint64_t>(code) << 40 | static_cast<std::uint64_t>(chip_id) << 32 |
                     static_cast<std::uint32_t>(sys_errno));
}

Diagnostics BNO055::getDiagnostics() const {
    std::lock_guard lock(impl_->bus_mutex);
    return impl_->diagnostics;
}

BNO055::Impl::Impl() : birth_generation(registeredForkGeneration()) {}

BNO055::Impl::~Impl() {
    stopStream();
    stopReaders();
    std::lock_guard lock(bus_mutex);
    close_bus();
}

bool BNO055::Impl::inheritedWithReaders() const noexcept {
    if (forkGeneration() == birth_generation) return false;
    // In the child only the forking thread runs on, so these are as the fork
    // left them; the stream is read without its lock, which a thread of the
    // parent may have held.
    return async_thread.joinable() || raw_async_thread.joinable() || irq_thread.joinable() || async_joining ||
           raw_async_joining || irq_joining || (stream && stream->hasThreads());
}

void BNO055::Impl::logInheritedUse() const {
    log(LogLevel::Error,
        "This BNO055 was inherited through fork() while its readers ran and cannot be used in this process; "
        "create a new device in the child");
}

void BNO055::Impl::abandonInChild() noexcept { bus->abandon(); }

// ---------------------------------------------------------------------------
// Logging

namespace {
const char* levelText(LogLevel level) noexcept {
    switch (level) {
        case LogLevel::Info: return "[INFO]";
        case LogLevel::Warning: return "[WARNING]";
        case LogLevel::Error: return "[ERROR]";
    }
    return "[INFO]";
}
}  // namespace

// Messages carry paths and names from outside; escaped, none of them can end
// the line or forge another one.
void BNO055::Impl::log(LogLevel level, std::string_view message) const {
    std::string text;
    try {
        text = escapeControls(message);
    } catch (...) {
        return;
    }
    if (logger) {
        logger(level, text);
        return;
    }
    try {
        // One write per line, so that lines of several threads never mix.
        std::string line = "[velorin::BNO055] ";
        line += levelText(level);
        line += ' ';
        line += text;
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    } catch (...) {
    }
}

// ---------------------------------------------------------------------------
// Bus

bool BNO055::Impl::open_i2c() { return bus->isOpen() || bus->open(); }

bool BNO055::Impl::openLocked() {
    std::lock_guard lock(bus_mutex);
    return open_i2c();
}

void BNO055::Impl::close_bus() { bus->close(); }

bool BNO055::Impl::busOpen() const noexcept { return bus->isOpen(); }

bool BNO055::Impl::transfer(Xfer kind, std::uint8_t reg, std::uint8_t* data, std::size_t count) {
    return kind == Xfer::Read ? bus->read(reg, data, count) : bus->write(reg, data, count);
}

bool BNO055::Impl::read8_raw(std::uint8_t reg, std::uint8_t& value) { return transfer(Xfer::Read, reg, &value, 1); }

bool BNO055::Impl::write8_raw(std::uint8_t reg, std::uint8_t value) { return transfer(Xfer::Write, reg, &value, 1); }

bool BNO055::Impl::writeLen_raw(std::uint8_t reg, const std::uint8_t* data, std::uint8_t count) {
    return bus->write(reg, data, count);
}

// ---------------------------------------------------------------------------
// Retrying access

struct BNO055::Impl::RetryPolicy {
    const char* retry_line;            // logged after every failed attempt; null for none
    std::chrono::nanoseconds pause;    // pause after a failed attempt...
    bool pause_grows;                  // ...times the attempt number
    bool reconnect;                    // recovery: reconnect(), else reopen the bus
    LogLevel final_level;
    const char* final_line;
};

bool BNO055::Impl::retrying(Xfer kind, std::uint8_t reg, std::uint8_t* data, std::size_t count, int retries,
                            const RetryPolicy& policy) {
    auto& counter = kind == Xfer::Read ? diagnostics.read_failures : diagnostics.write_failures;
    for (int attempt = 1; attempt <= retries; ++attempt) {
        {
            std::lock_guard lock(bus_mutex);
            if (open_i2c() && transfer(kind, reg, data, count)) return true;
            ++counter;
        }
        if (policy.retry_line != nullptr) log(LogLevel::Warning, policy.retry_line);
        sleepFor(policy.pause_grows ? policy.pause * attempt : policy.pause);
    }
    bool ok;
    {
        std::lock_guard lock(bus_mutex);
        if (policy.reconnect) {
            ok = reconnect() && transfer(kind, reg, data, count);
        } else {
            close_bus();
            ok = open_i2c() && transfer(kind, reg, data, count);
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
    return retrying(Xfer::Read, reg, &value, 1, retries, policy);
}

bool BNO055::Impl::write8(std::uint8_t reg, std::uint8_t value, int retries) {
    static constexpr RetryPolicy policy{"I2C/UART write failed, retrying...", kSinglePause, false, true,
                                        LogLevel::Error, "I2C/UART write failed permanently"};
    return retrying(Xfer::Write, reg, &value, 1, retries, policy);
}

bool BNO055::Impl::writeLen(std::uint8_t reg, const std::uint8_t* data, std::uint8_t count, int retries) {
    static constexpr RetryPolicy policy{"I2C/UART writeLen failed, retrying...", kSinglePause, false, true,
                                        LogLevel::Error, "I2C/UART writeLen failed permanently"};
    return retrying(Xfer::Write, reg, const_cast<std::uint8_t*>(data), count, retries, policy);
}

bool BNO055::Impl::readLen(std::uint8_t reg, std::uint8_t* buffer, std::uint8_t count, int retries) {
    static constexpr RetryPolicy policy{nullptr, kBurstStep, true, false, LogLevel::Warning, nullptr};
    if (!retrying(Xfer::Read, reg, buffer, count, retries, policy)) {
        if (readLen_drop_streak.fetch_add(1, std::memory_order_relaxed) == 0) {
            log(LogLevel::Warning, "I2C/UART readLen drop (frame skipped)");
        }
        return false;
    }
    if (readLen_drop_streak.load(std::memory_order_relaxed) != 0) {
        const std::uint64_t streak = readLen_drop_streak.exchange(0, std::memory_order_relaxed);
        if (streak > 1) {
            log(LogLevel::Warning, "I2C/UART readLen drops ended: " + std::to_string(streak) +
                                       " frames skipped in a row");
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Recovery: reopen the bus, reset the chip and write back the configuration.

bool BNO055::Impl::identityAnswers() {
    std::uint8_t id = 0;
    return read8_raw(reg::CHIP_ID, id) && id == reg::BNO055_ID;
}

bool BNO055::Impl::waitForChip(int polls) {
    for (int i = 0; i < polls; ++i) {
        if (identityAnswers()) return true;
        sleepFor(timing::kIdentityPoll);
    }
    return false;
}

bool BNO055::Impl::reconnect() {
    // The chip is reset: its outputs are no samples until the mode is back.
    OutputGate::Hold closed(outputs);
    ++diagnostics.reconnect_attempts;
    log(LogLevel::Warning, "Attempting to reconnect I2C and reinitialize BNO055...");
    close_bus();
    sleepFor(timing::kReconnectClosed);
    if (!open_i2c()) return false;

    if (!waitForChip(timing::kIdentityPollsBeforeReset)) {
        log(LogLevel::Error, "Reconnection failed: BNO055 not detected or failed to boot");
        return false;
    }
    if (!write8_raw(reg::SYS_TRIGGER, reg::SYS_TRIGGER_RST_SYS)) return false;
    sleepFor(timing::kAfterReset);
    if (!waitForChip(timing::kIdentityPollsAfterReset)) {
        log(LogLevel::Error, "Reconnection failed: BNO055 did not boot after reset");
        return false;
    }
    sleepFor(timing::kAfterBoot);

    struct Step {
        std::uint8_t reg;
        std::uint8_t value;
        std::chrono::nanoseconds settle;
    };
    const Step before_offsets[] = {
        {reg::PWR_MODE, reg::PWR_MODE_NORMAL, timing::kRegisterSettle},
        {reg::PAGE_ID, reg::PAGE_0, {}},
        {reg::SYS_TRIGGER, ext_crystal.load() ? reg::SYS_TRIGGER_CLK_SEL : reg::SYS_TRIGGER_NONE, timing::kRegisterSettle},
        {reg::UNIT_SEL, unit_selection.load(), timing::kRegisterSettle},
        {reg::OPR_MODE, static_cast<std::uint8_t>(OpMode::Config), timing::kReconnectConfig},
        {reg::AXIS_MAP_CONFIG, static_cast<std::uint8_t>(axis_config.load()), timing::kRegisterSettle},
        {reg::AXIS_MAP_SIGN, static_cast<std::uint8_t>(axis_sign.load()), timing::kRegisterSettle},
    };
    for (const Step& step : before_offsets) {
        if (!write8_raw(step.reg, step.value)) return false;
        sleepFor(step.settle);
    }
    if (has_cached_offsets) {
        if (!writeLen_raw(reg::ACC_OFFSET_X_LSB, cached_offsets.data(), static_cast<std::uint8_t>(cached_offsets.size())))
            return false;
        sleepFor(timing::kRegisterSettle);
    }
    if (!restorePage1Locked(true)) return false;
    if (!write8_raw(reg::OPR_MODE, static_cast<std::uint8_t>(mode.load()))) return false;
    sleepFor(timing::kReconnectFinalMode);
    suspended = false;
    log(LogLevel::Info, "BNO055 reconnected successfully and state restored");
    return true;
}

}  // namespace velorin

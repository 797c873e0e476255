// Device object, logging and fork safety.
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

// Splits the duration into whole seconds and the rest: 1.5 s becomes tv_sec 1 and tv_nsec
// 500,000,000. Zero or negative durations return at once, since a negative timespec would be
// rejected.
void sleepFor(std::chrono::nanoseconds d) noexcept {
    if (d <= std::chrono::nanoseconds::zero()) return;
    timespec req{};
    req.tv_sec = static_cast<time_t>(d.count() / 1'000'000'000);
    req.tv_nsec = static_cast<long>(d.count() % 1'000'000'000);
    // clock_nanosleep returns its error instead of setting errno. After a signal, rem holds the
    // time still to sleep, so resuming with it does not start the full wait again; other errors
    // end the loop.
    timespec rem{};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &req, &rem) == EINTR) req = rem;
}

namespace {
// Counts the forks between the process that registered the handler and this one. A device compares
// it with the value at its birth to learn whether it was inherited.
std::atomic<std::uint64_t> g_fork_generation{0};

// Runs in the child straight after fork, where a single thread exists, so relaxed order is enough;
// it takes no lock that a vanished thread might hold.
void countForkInChild() noexcept { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

std::uint64_t registeredForkGeneration() noexcept {
    // The static local registers the handler once, when the first device is built. Registering per
    // device would raise the counter by several for one fork.
    [[maybe_unused]] static const int registered = ::pthread_atfork(nullptr, nullptr, countForkInChild);
    return forkGeneration();
}

// A device that cannot be used in this process (see inheritedWithReaders) is
// left as it is, apart from this process's copy of its bus descriptor: its
// reader threads cannot be joined here and its locks may be held for ever.
void dispose(std::unique_ptr<BNO055::Impl> impl) noexcept {
    // In the ordinary case impl is destroyed when this function returns, which runs ~Impl.
    // Releasing it skips that destructor, which would stop threads that do not exist in the child.
    // Null, left by a move, is accepted.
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
    // Compares with the room left before adding, because now + timeout would overflow for a huge
    // timeout such as nanoseconds::max(); such a wait becomes the latest time point.
    if (timeout >= Clock::time_point::max() - now) return Clock::time_point::max();
    return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

bool CalibrationStatus::isFullyCalibrated() const noexcept {
    return sys == 3 && gyro == 3 && accel == 3 && mag == 3;
}

// ---------------------------------------------------------------------------
// Handle

BNO055::BNO055(const UARTConfig& config) : impl_(std::make_unique<Impl>()) {
    // The bus is given a reference to the record, so the record has to exist first. It lives on
    // the heap, and moving the BNO055 moves the pointer but not the record.
    impl_->bus.wire = std::make_unique<bus::UartBus>(*impl_, config);
    // The lock is keyed by port, with -1 where an I2C device has its address. The Transport
    // constructor sets no key.
    impl_->bringup_lock.setKey(config.port, -1);
}

BNO055::BNO055(std::uint8_t address, std::string_view device) : impl_(std::make_unique<Impl>()) {
    impl_->bus.wire = std::make_unique<bus::I2cDevBus>(*impl_, address, std::string(device));
    impl_->bringup_lock.setKey(device, address);
}

BNO055::BNO055(std::unique_ptr<Transport> transport) : impl_(std::make_unique<Impl>()) {
    impl_->bus.wire = std::make_unique<bus::TransportBus>(*impl_, std::move(transport));
}

BNO055::~BNO055() { dispose(std::move(impl_)); }

BNO055::BNO055(BNO055&& other) noexcept = default;

BNO055& BNO055::operator=(BNO055&& other) noexcept {
    // Without this test a self-assignment would empty impl_ and then dispose of the device's own
    // record. The old record goes last, when this object already holds the new one.
    if (this != &other) {
        std::unique_ptr<Impl> old = std::move(impl_);
        impl_ = std::move(other.impl_);
        dispose(std::move(old));
    }
    return *this;
}

void BNO055::setLogger(Logger logger) { impl_->logger = std::move(logger); }

ErrorInfo BNO055::lastError() const noexcept {
    // A single atomic load yields all three parts, so a failure recorded meanwhile cannot mix its
    // code with another's errno. The narrowing casts cut off the higher parts.
    const std::uint64_t word = impl_->last_error.load();
    return {static_cast<ErrorCode>(word >> 40), static_cast<int>(static_cast<std::uint32_t>(word)),
            static_cast<std::uint8_t>(word >> 32)};
}

#define VELORIN_STRINGIFY2(x) #x
// Two steps are needed because # does not expand its argument: used directly, VELORIN_STRINGIFY2
// would give the macro's name instead of its number.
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
    // Reached for a value that is no enumerator, so the result is never null.
    return "unknown";
}

void BNO055::Impl::fail(ErrorCode code, int sys_errno, std::uint8_t chip_id) noexcept {
    // Code goes above bit 40, chip id in bits 32 to 39, errno below. Code 3, chip 0xA0 and errno 5
    // give 0x03A000000005. Without the uint32_t cast a negative errno would sign-extend over the
    // upper parts.
    last_error.store(static_cast<std::uint64_t>(code) << 40 | static_cast<std::uint64_t>(chip_id) << 32 |
                     static_cast<std::uint32_t>(sys_errno));
}

Diagnostics BNO055::getDiagnostics() const {
    // The copy is made while the mutex is held, so the three counters belong to one moment.
    std::lock_guard lock(impl_->bus.mutex);
    return impl_->bus.diagnostics;
}

BNO055::Impl::Impl() : birth_generation(registeredForkGeneration()) {}

BNO055::Impl::~Impl() {
    // Threads are stopped before bus.mutex is taken; waiting for them while holding it would
    // deadlock with a thread that needs the bus to finish.
    stopStream();
    stopReaders();
    std::lock_guard lock(bus.mutex);
    closeBus();
}

bool BNO055::Impl::inheritedWithReaders() const noexcept {
    // Equal generations mean no fork since birth. An inherited device without threads also gives
    // false further down and is then destroyed normally.
    if (forkGeneration() == birth_generation) return false;
    // In the child only the forking thread runs on, so these are as the fork
    // left them; the stream is read without its lock, which a thread of the
    // parent may have held.
    return readers.anyThread() || (stream.current && stream.current->hasThreads());
}

void BNO055::Impl::logInheritedUse() const {
    log(LogLevel::Error,
        "This BNO055 was inherited through fork() while its readers ran and cannot be used in this process; "
        "create a new device in the child");
}

void BNO055::Impl::abandonInChild() noexcept { bus.wire->abandon(); }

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
        // Escaping allocates; if that fails the message is dropped, so running out of memory while
        // reporting does not raise a second error.
        text = escapeControls(message);
    } catch (...) {
        return;
    }
    // A logger replaces the output to stderr and gets the escaped text without prefix or newline.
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

}  // namespace velorin

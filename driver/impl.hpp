// Private state of a BNO055 and the register access every operation uses.
// Never installed.
#pragma once

#include <velorin/bno055.hpp>

#include "bus/bus.hpp"
#include "chip_features.hpp"
#include "bringup_lock.hpp"
#include "chip_state.hpp"
#include "page1_copy.hpp"
#include "regs.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <functional>
#include <future>
#include <system_error>
#include <thread>

namespace velorin {

class SampleStream;

using namespace std::chrono_literals;

/// Waits the driver observes for the chip, and the retry constants.
namespace timing {
// OPR_MODE switches: any mode -> CONFIG takes 19 ms, CONFIG -> any mode 7 ms.
inline constexpr auto kToConfig = 19ms;
inline constexpr auto kFromConfig = 7ms;
// The chip needs about 650 ms from a system reset to CONFIG mode; the driver
// waits 600 ms, then polls the identity.
inline constexpr auto kAfterReset = 600ms;
inline constexpr auto kAfterBoot = 50ms;
inline constexpr auto kIdentityPoll = 10ms;
inline constexpr auto kRegisterSettle = 10ms;
inline constexpr auto kAmgStep = 5ms;
inline constexpr auto kBeforeSuspend = 25ms;
inline constexpr auto kAfterFinalMode = 20ms;
inline constexpr auto kOffsetsConfigSettle = 25ms;
// Recovery
inline constexpr auto kReconnectClosed = 100ms;
inline constexpr auto kReconnectConfig = 25ms;
inline constexpr auto kReconnectFinalMode = 30ms;
inline constexpr int kIdentityPollsBeforeReset = 100;
inline constexpr int kIdentityPollsAfterReset = 50;
// attach() gives a chip about a second to answer: one still booting after
// power-up (650 ms) is found, a missing one is reported quickly.
inline constexpr int kAttachIdentityPolls = 9;
inline constexpr auto kAttachIdentityPause = 100ms;
// begin() first listens this long for any answer at all: a chip booting after
// power-up (650 ms) answers within it; an address where nothing acknowledges
// is reported then, without the recoveries of the identity wait.
inline constexpr auto kSilenceLimit = 1500ms;
// Register access
inline constexpr int kSingleAttempts = 3;
inline constexpr int kIdentityAttempts = 1;
inline constexpr int kBurstAttempts = 5;
inline constexpr auto kSingleRetryPause = 5ms;
inline constexpr auto kBurstRetryPauseStep = 500us;
// Readers
inline constexpr auto kGpioExportSettle = 100ms;
// How often running readers compare the chip's OPR_MODE with the mode the
// device set (also after every failed burst): a chip that reset by itself
// (brown-out, watchdog) is back in CONFIG, where its outputs read zero.
inline constexpr auto kModeCheckInterval = 1s;
// A chip found in CONFIG mode is looked at again for this long before it is
// taken for one that reset by itself: another program's configuration change
// (an offsets read, a calibration save) holds it there for tens of ms.
inline constexpr auto kForeignConfigWait = 500ms;
// A failed or implausible read makes the health watch look at once, at most
// this often.
inline constexpr auto kSuspiciousCheckInterval = 100ms;
inline constexpr auto kForeignConfigPoll = 25ms;
// The longest a single read waits for a configuration change of another
// thread to end before it reads.
inline constexpr auto kReadWaitsForChange = 2s;
inline constexpr int kGpioPollTimeoutMs = 100;
inline constexpr auto kMockInterruptInterval = 10ms;
}  // namespace timing

/// Period of a polling reader: whole microseconds of 1 / rate_hz, as
/// nanoseconds; zero (cycles back to back) when there is no positive finite
/// period (0, negative, NaN, infinite, above 1 MHz).
std::chrono::nanoseconds readerPeriod(double rate_hz) noexcept;

/// Sleeps for d on the monotonic clock, resuming after signal interruptions.
void sleepFor(std::chrono::nanoseconds d) noexcept;

/// Waits until deadline, or until running is cleared by a stop of a reader,
/// which wakes the wait at once.
void waitWhileRunning(std::chrono::steady_clock::time_point deadline, const std::atomic<bool>& running);

/// now + timeout, saturating: a timeout beyond what the clock can count
/// (nanoseconds::max() included) gives time_point::max(), "for ever".
std::chrono::steady_clock::time_point deadlineAfter(std::chrono::nanoseconds timeout) noexcept;

/// Number of forks between the process's start and now, counted in each child.
std::uint64_t forkGeneration() noexcept;

/// A lock of one device. In a forked child that inherited the device while
/// its readers ran, those reader threads do not exist there and may have held
/// it at the fork: taking it fails at once with std::system_error (after an
/// Error log line) instead of waiting for ever.
template <typename Mutex>
class DeviceMutex {
public:
    explicit DeviceMutex(const BNO055::Impl& owner) noexcept : owner_(owner) {}
    DeviceMutex(const DeviceMutex&) = delete;
    DeviceMutex& operator=(const DeviceMutex&) = delete;
    void lock();
    bool try_lock();
    void unlock() { mutex_.unlock(); }

private:
    const BNO055::Impl& owner_;
    Mutex mutex_;
};

// ---------------------------------------------------------------------------
// The parts of a device's record.

/// The bus to the chip (i2c-dev, UART or the caller's Transport, chosen by
/// the constructor) and what goes with every transfer on it: the lock, the
/// failure counters and the streak of dropped bursts. The retry policy and
/// the recovery are BNO055::Impl's (register_access.cpp, replay.cpp).
struct ChipBus {
    explicit ChipBus(const BNO055::Impl& owner) noexcept : mutex(owner) {}
    // Guards everything below and every transfer.
    mutable DeviceMutex<std::mutex> mutex;
    std::unique_ptr<bus::Bus> wire;
    Diagnostics diagnostics;
    // Multi-register reads failed for good in a row: a chip that is gone
    // fails every read a reader makes, and its drop line is logged once for
    // the streak, with the streak's length when a read succeeds again.
    std::atomic<std::uint64_t> drop_streak{0};
};

/// The configuration the device gave the chip (or found on it at attach()):
/// what a bring-up or a recovery writes back after a reset (replay.cpp). The
/// scalars are atomic; the offsets are guarded by the bus's mutex.
struct ChipConfig {
    std::atomic<OpMode> mode{OpMode::Config};
    // Whether `mode` is known to be the chip's (set by begin, attach, setMode
    // or a recovery), not only the initial value.
    std::atomic<bool> mode_known{false};
    // Set by enterSuspendMode, cleared when the chip is woken: a suspended
    // chip sits in CONFIG on purpose.
    std::atomic<bool> suspended{false};
    std::atomic<AxisMapConfig> axis_config{AxisMapConfig::P1};
    std::atomic<AxisMapSign> axis_sign{AxisMapSign::P1};
    std::atomic<bool> ext_crystal{false};
    std::atomic<std::uint8_t> unit_selection{0};
    // The calibration offsets last read or written.
    bool has_cached_offsets = false;
    OffsetBytes cached_offsets{};
};

/// When the health watch looks at the chip's mode next (chip_state.cpp).
struct HealthWatch {
    // Steady-clock times (ns): the next due check, the last one a
    // suspicious read made.
    std::atomic<std::int64_t> next_check_ns{0};
    std::atomic<std::int64_t> last_suspicious_ns{0};
};

/// One background reader's thread as its start and stop see it. The running
/// flag is the only field its worker shares with the controlling threads;
/// the rest is guarded by Readers::mutex. A stop that joins the worker takes
/// the handle out and sets `joining`; other starts and stops of the reader
/// wait on Readers::joined until the join is over.
struct ReaderThread {
    std::thread thread;
    std::atomic<bool> running{false};
    bool joining = false;
};

/// A polling reader: its thread, callback and rate.
template <typename Callback>
struct PollingReader : ReaderThread {
    explicit PollingReader(double default_rate_hz) noexcept : rate_hz(default_rate_hz) {}
    Callback callback;
    double rate_hz;
};

/// The interrupt-driven reader: its thread, callbacks and line.
struct InterruptReader : ReaderThread {
    BNO055::RawDataCallback callback;
    BNO055::InterruptEventCallback event_callback;  // the event form, when set
    int gpio_pin = -1;
    // GPIO character device of the line (a path under /dev) and the line's
    // offset on it, or empty for the sysfs number in gpio_pin.
    std::string gpio_chip;
    unsigned gpio_line = 0;
};

/// The three background readers. `mutex` serialises the starts and stops of
/// all three (any thread may call them) and is never held while a worker is
/// joined.
struct Readers {
    std::mutex mutex;
    std::condition_variable joined;
    PollingReader<BNO055::AllDataCallback> all_data{50.0};
    PollingReader<BNO055::RawDataCallback> raw{100.0};
    InterruptReader interrupt;
    bool anyThread() const noexcept {
        return all_data.thread.joinable() || raw.thread.joinable() || interrupt.thread.joinable() ||
               all_data.joining || raw.joining || interrupt.joining;
    }
};

/// The sample stream's place in the device: replaced by each start;
/// consumers hold their own reference while they wait on it. `current` is
/// guarded by `mutex`; starts are serialised by `start_mutex` (taken before
/// `mutex`, never by a stop, so a stop may run while a start waits). The
/// stream's own state is the SampleStream's.
struct StreamSlot {
    std::mutex start_mutex;
    mutable std::mutex mutex;
    std::shared_ptr<SampleStream> current;
};

/// Auto-calibration, shared with the async reader: the flags are atomic and
/// the rest is guarded by `mutex` (never held across a bus transfer).
struct AutoCalibration {
    explicit AutoCalibration(const BNO055::Impl& owner) noexcept : mutex(owner) {}
    mutable DeviceMutex<std::mutex> mutex;
    std::string path;
    std::atomic<bool> enabled{false};
    std::atomic<bool> saved{false};
    // Failed auto-saves in a row and when the next may be tried.
    unsigned failures = 0;
    std::chrono::steady_clock::time_point retry_at{};
};

// ---------------------------------------------------------------------------

struct BNO055::Impl final : bus::Events {
    enum class Xfer : std::uint8_t { Read, Write };

    Impl();
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    /// The record behind a device handle (null once moved from). As a member
    /// of BNO055 it may reach the handle's pointer; the library's internal
    /// accessor is built on it.
    static Impl* of(const BNO055& device) noexcept { return device.impl_.get(); }

    Logger logger;  // set before the device is shared
    void log(LogLevel level, std::string_view message) const;

    // The most recent failure's reason: code, chip identity and errno packed
    // into one word, so that any thread may record or read it.
    std::atomic<std::uint64_t> last_error{0};
    void fail(ErrorCode code, int sys_errno = 0, std::uint8_t chip_id = 0) noexcept;
    void clearError() noexcept { last_error.store(0); }
    ErrorCode errorCode() const noexcept { return static_cast<ErrorCode>(last_error.load() >> 40); }

    // The parts.
    ChipBus bus{*this};
    ChipConfig config;
    Page1Copy page1;  // guarded by bus.mutex
    OutputGate outputs;  // open while the chip's outputs hold its own samples
    HealthWatch health;
    Readers readers;
    StreamSlot stream;
    AutoCalibration auto_calibration{*this};
    // Taken by a bring-up and a recovery against other programs on the same
    // chip (bringup_lock.hpp).
    BringupLock bringup_lock;

    // Held across every operation that changes the operating mode (and the
    // steps that pass through CONFIG and return), so that two of them never
    // interleave: one would otherwise take the other's temporary CONFIG for
    // the mode to return to and leave the chip there. Taken before the bus's
    // mutex, never while holding it; recursive because begin loads the
    // calibration file. The async reader's auto-save takes it too.
    mutable DeviceMutex<std::recursive_mutex> mode_mutex{*this};

    // Whether frames read now may be the chip's samples: the gate is open and
    // the device runs the chip in an operating mode, awake.
    bool outputsValid() const noexcept {
        return outputs.ticket().has_value() && config.mode.load() != OpMode::Config && !config.suspended.load();
    }

    // Register access with the one retry policy (register_access.cpp): each
    // attempt takes the bus's mutex, no pause holds it.
    bool read8(std::uint8_t reg, std::uint8_t& value, int retries);
    bool write8(std::uint8_t reg, std::uint8_t value, int retries);
    bool readLen(std::uint8_t reg, std::uint8_t* buffer, std::uint8_t count, int retries);
    bool writeLen(std::uint8_t reg, const std::uint8_t* data, std::uint8_t count, int retries);
    // Page-1 registers [first, first + count) from data, and back to page 0,
    // in one hold of the bus's mutex per attempt (no read of another thread
    // lands on page 1), under the same policy as writeLen.
    bool writePage1(std::uint8_t first, const std::uint8_t* data, std::uint8_t count, int retries);

    // One attempt, no lock, no counting: the caller holds bus.mutex.
    bool read8Raw(std::uint8_t reg, std::uint8_t& value);
    bool write8Raw(std::uint8_t reg, std::uint8_t value);
    bool writeLenRaw(std::uint8_t reg, const std::uint8_t* data, std::uint8_t count);
    bool transfer(Xfer kind, std::uint8_t reg, std::uint8_t* data, std::size_t count);
    // Reads count page-1 registers from first, switching to page 1 and back;
    // false (counted) when a transfer failed.
    bool readPage1Raw(std::uint8_t first, std::uint8_t* out, std::uint8_t count);

    // The bus, under bus.mutex held by the caller: opened if it is closed
    // (true when it is open), closed, asked whether it is open.
    bool openBus();
    void closeBus();
    bool busOpen() const noexcept;
    // Opens the bus, taking bus.mutex.
    bool openBusLocked();

    // What the bus reports: kept as the last error, logged.
    void busFailed(ErrorCode code, int sys_errno) noexcept override { fail(code, sys_errno); }
    void busLog(LogLevel level, std::string_view message) const override { log(level, message); }

    // The recovery (replay.cpp): caller holds bus.mutex; reopens the bus,
    // resets the chip and replays the configuration.
    bool reconnect();
    // The one replay of the configuration onto a chip just reset (in CONFIG
    // mode, page 0), for a bring-up and a recovery (all but the operating
    // mode, which the caller writes last); false when a write failed. A
    // recovery's caller holds bus.mutex; a bring-up's does not.
    enum class Replay : std::uint8_t { BringUp, Recovery };
    bool replay(Replay kind);

    // Bring-up and modes (bringup.cpp).
    bool begin(OpMode requested);
    // warn_units: log at once that the chip's UNIT_SEL is not the default;
    // attachOrBegin says it only of a chip it keeps (begin resets the units).
    bool attach(bool warn_units = true);
    void warnOfForeignUnits();
    bool attachOrBegin(OpMode requested, bool keep_mode);
    void setMode(OpMode requested);
    bool identityAnswers();  // caller holds bus.mutex
    bool waitForChip(int polls);
    bool pollIdentityQuietly(int polls);
    bool anythingAnswers();

    // Calibration (calibration.cpp).
    bool getSensorOffsets(OffsetBytes& offsets);
    bool setSensorOffsets(const OffsetBytes& offsets);
    // With report_failure false, a failed save logs nothing of its own.
    bool saveCalibrationFile(std::string_view path, bool report_failure);
    bool loadCalibrationFile(std::string_view path);
    CalibrationStatus getCalibrationStatus();
    std::string autoCalibrationPath() const;
    // Lets the next auto-save check save at once, as after a first success.
    void rearmAutoSave();
    void autoSaveCheck();

    // Applies a change of the page-1 copy (interrupts.cpp): computed on a
    // copy of the block (which may throw, leaving everything as it was),
    // then kept as this device's `part`, and registers [first, last]
    // written, in a CONFIG round trip when `in_config`.
    void changePage1(const std::function<void(features::Page1Block&)>& change, std::uint8_t first,
                     std::uint8_t last, Page1Copy::Part part, bool in_config = true);

    // The chip's output rate in the mode set (see BNO055::outputRate).
    double chipOutputRate();

    // Reads (reads.cpp).
    std::optional<AllData> readAllData() noexcept;
    std::optional<RawSensorData> readRawSensorData() noexcept;

    // Readers (readers.cpp, interrupt_reader.cpp) and the stream (stream.cpp).
    void stopReaders() noexcept;
    void allDataWorker();
    void rawWorker();
    // Reports through ready whether its edge source could be set up (always
    // true for the mock loop) before it starts waiting.
    void interruptWorker(std::promise<bool>& ready);
    std::shared_ptr<SampleStream> currentStream() const;
    void stopStream() noexcept;

    // The health watch, for every reading path (chip_state.cpp): compares
    // the chip's mode with the one the device set, at once after a failed or
    // implausible read (`suspicious`), else once per kModeCheckInterval per
    // device. A chip found out of its mode is looked at again for
    // kForeignConfigWait (another program may hold it in CONFIG for a
    // moment, or be bringing it up under the bring-up lock); one that stays
    // out of it reset by itself, and the recovery restores the whole
    // configuration. False when the chip was found out of its mode (frames
    // read around then are not its samples). Skipped (true) while the cached
    // mode is CONFIG, the chip is suspended, a configuration change is under
    // way or the bus is closed.
    bool watchHealth(bool suspicious) noexcept;
    bool healthCheckDue(bool suspicious) noexcept;

    // Fork safety: the fork generation the device was created in.
    const std::uint64_t birth_generation;
    // True in a forked child that inherited this device while its readers or
    // its stream ran (or had not been joined): the device cannot be used
    // there.
    bool inheritedWithReaders() const noexcept;
    // Logs why the device cannot be used in this process.
    void logInheritedUse() const;
    // In such a child: forgets the bus (closing this process's copy of its
    // descriptor) and leaves the rest (threads, locks of the parent's
    // threads) untouched.
    void abandonInChild() noexcept;

private:
    struct RetryPolicy;
    // The one retry loop: `attempt` makes one try of the transfer with the
    // bus's mutex held; between tries the mutex is released for the pause.
    template <typename Attempt>
    bool retrying(Xfer kind, int retries, const RetryPolicy& policy, Attempt attempt);
};

/// The one CONFIG-mode round trip of a configuration change: holds mode_mutex
/// and keeps the outputs gate closed for its lifetime; enters CONFIG mode
/// (and waits `extra_settle` more) unless the chip is known to be there
/// (suspended, or in CONFIG mode set by the device), and on leaving returns to the mode in force and lets
/// the chip settle into it. The cached mode is CONFIG while the trip runs.
class ConfigTrip {
public:
    explicit ConfigTrip(BNO055::Impl& device, std::chrono::nanoseconds extra_settle = {});
    ~ConfigTrip();
    ConfigTrip(const ConfigTrip&) = delete;
    ConfigTrip& operator=(const ConfigTrip&) = delete;
    /// Whether the trip switched the chip to CONFIG (and will switch it back).
    bool passed() const noexcept { return passed_; }
    /// The mode the trip returns to.
    OpMode returnMode() const noexcept { return previous_; }

private:
    BNO055::Impl& d_;
    std::lock_guard<DeviceMutex<std::recursive_mutex>> config_;
    OutputGate::Hold closed_;
    OpMode previous_;
    bool passed_;
};

/// Whether `mode` is one of the thirteen operating modes.
constexpr bool validMode(OpMode mode) noexcept { return static_cast<std::uint8_t>(mode) <= 0x0C; }

/// Whether a decoded frame is no sample of the chip in `mode`: a fusion
/// quaternion of all zeros (no rotation), or every output of the mode's
/// sensors exactly zero where the mode runs the accelerometer or the
/// magnetometer (gravity and the earth's field never vanish): what the chip
/// shows in CONFIG mode.
bool implausibleFrame(OpMode mode, const BNO055::AllData& data) noexcept;
bool implausibleFrame(OpMode mode, const BNO055::RawSensorData& data) noexcept;
/// The same for the register bytes of a burst from ACC_DATA_X_LSB; with
/// first, for the bytes [first, len) of the block only (outputs outside
/// them were not read and tell nothing).
bool implausibleBlock(OpMode mode, const std::uint8_t* block, std::size_t len, std::size_t first = 0) noexcept;

template <typename Mutex>
void DeviceMutex<Mutex>::lock() {
    if (owner_.inheritedWithReaders()) {
        owner_.logInheritedUse();
        throw std::system_error(std::make_error_code(std::errc::operation_not_permitted),
                                "BNO055 inherited through fork() while its readers ran; the child must create "
                                "its own device");
    }
    mutex_.lock();
}

template <typename Mutex>
bool DeviceMutex<Mutex>::try_lock() {
    if (owner_.inheritedWithReaders()) return false;
    return mutex_.try_lock();
}

/// Conversions between the offset record and its 22 register bytes.
Offsets offsetsFromBytes(const OffsetBytes& bytes) noexcept;
OffsetBytes offsetsToBytes(const Offsets& offsets) noexcept;

}  // namespace velorin

// Private state of a BNO055 and the register access every operation uses.
// Never installed.
#pragma once

#include <velorin/bno055.hpp>

#include "bus/bus.hpp"
#include "chip_features.hpp"
#include "chip_state.hpp"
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

    // Guards the bus (below) and every transfer on it.
    mutable DeviceMutex<std::mutex> bus_mutex{*this};

    Logger logger;                // set before the device is shared

    // The most recent failure's reason: code, chip identity and errno packed
    // into one word, so that any thread may record or read it.
    std::atomic<std::uint64_t> last_error{0};
    void fail(ErrorCode code, int sys_errno = 0, std::uint8_t chip_id = 0) noexcept;
    void clearError() noexcept { last_error.store(0); }
    ErrorCode errorCode() const noexcept { return static_cast<ErrorCode>(last_error.load() >> 40); }
    Diagnostics diagnostics;      // guarded by bus_mutex

    // Configuration last given to the chip; written back by reconnect(), which
    // may run on a reader's thread. The scalars are atomic; the offset cache
    // is guarded by bus_mutex.
    std::atomic<OpMode> mode{OpMode::Config};
    // Whether `mode` is known to be the chip's (set by begin, attach, setMode
    // or a recovery), not only the initial value.
    std::atomic<bool> mode_known{false};
    std::atomic<AxisMapConfig> axis_config{AxisMapConfig::P1};
    std::atomic<AxisMapSign> axis_sign{AxisMapSign::P1};
    std::atomic<bool> ext_crystal{false};
    std::atomic<std::uint8_t> unit_selection{0};
    bool has_cached_offsets = false;
    OffsetBytes cached_offsets{};
    // Page-1 block (0x08..0x1F) as the device last set it; guarded by
    // bus_mutex. Once interrupts_set, reconnect() and begin() write its
    // interrupt part back.
    features::Page1Block page1 = features::PAGE1_POWER_ON;
    bool interrupts_set = false;
    bool sensor_settings_set = false;  // ACC_CONFIG .. GYR_CONFIG_1 likewise
    // Whether page1 holds what the chip holds. A chip that was not reset by
    // this device (attach(), or one left configured by another program)
    // may carry settings of its own: the first change reads the block
    // first, so that it keeps the rest of the chip's settings and converts
    // thresholds for the range the chip runs.
    bool page1_known = false;
    // Whether page1 holds the chip's own values as attach() read them (a chip
    // another program configured): a recovery, which resets the chip, writes
    // them back whole. begin() starts from a known state and drops them.
    bool page1_carried = false;

    // Held across every operation that changes the operating mode (and the
    // steps that pass through CONFIG and return), so that two of them never
    // interleave: one would otherwise take the other's temporary CONFIG for
    // the mode to return to and leave the chip there. Taken before bus_mutex,
    // never while holding it; recursive because begin loads the calibration
    // file. The async reader's auto-save takes it too.
    mutable DeviceMutex<std::recursive_mutex> mode_mutex{*this};
    // Set by enterSuspendMode, cleared when the chip is woken: a suspended
    // chip sits in CONFIG on purpose.
    std::atomic<bool> suspended{false};
    // Steady-clock time (ns) from which a reading path checks the chip's mode
    // again.
    std::atomic<std::int64_t> next_mode_check_ns{0};
    std::atomic<std::int64_t> last_suspicious_check_ns{0};
    // Open while the chip's outputs hold its own samples as far as this
    // device's operations go (chip_state.hpp).
    OutputGate outputs;
    // Whether frames read now may be the chip's samples: the gate is open and
    // the device runs the chip in an operating mode, awake.
    bool outputsValid() const noexcept {
        return outputs.ticket().has_value() && mode.load() != OpMode::Config && !suspended.load();
    }

    // The bus to the chip (i2c-dev, UART or the caller's Transport), chosen
    // by the constructor; guarded by bus_mutex.
    std::unique_ptr<bus::Bus> bus;

    // Readers: running flags are the only fields a worker shares with the
    // controlling threads; start/stop change the rest while no worker runs.
    // reader_mutex serialises the starts and stops of all three readers (any
    // thread may call them); it guards the thread handles, callbacks, rates,
    // the line number and the *_joining flags, and is never held while a
    // worker is joined. A stop that joins a worker takes its handle out and
    // sets the reader's *_joining flag; other starts and stops of that reader
    // wait on reader_joined until the join is over.
    std::mutex reader_mutex;
    std::condition_variable reader_joined;
    bool async_joining = false;
    bool raw_async_joining = false;
    bool irq_joining = false;
    std::thread async_thread;
    std::atomic<bool> async_running{false};
    AllDataCallback async_callback;
    double async_rate_hz = 50.0;

    std::thread raw_async_thread;
    std::atomic<bool> raw_async_running{false};
    RawDataCallback raw_async_callback;
    double raw_async_rate_hz = 100.0;

    std::thread irq_thread;
    std::atomic<bool> irq_running{false};
    RawDataCallback irq_callback;
    InterruptEventCallback irq_event_callback;  // the event form, when set
    int irq_gpio_pin = -1;
    // GPIO character device of the line (a path under /dev) and the line's
    // offset on it, or empty for the sysfs number in irq_gpio_pin.
    std::string irq_gpio_chip;
    unsigned irq_gpio_line = 0;

    // The sample stream, replaced by each start; consumers hold their own
    // reference while they wait on it. Guarded by stream_mutex. Starts are
    // serialised by stream_start_mutex (taken before stream_mutex, never by
    // a stop, so a stop may run while a start waits).
    std::mutex stream_start_mutex;
    mutable std::mutex stream_mutex;
    std::shared_ptr<SampleStream> stream;
    std::shared_ptr<SampleStream> currentStream() const;
    void stopStream() noexcept;

    // Auto-calibration is shared with the async reader: the flags are atomic
    // and the path is guarded by auto_calibration_mutex (never held across a
    // bus transfer).
    mutable DeviceMutex<std::mutex> auto_calibration_mutex{*this};
    std::string auto_calibration_path;
    std::atomic<bool> auto_calibration_enabled{false};
    std::atomic<bool> auto_calibration_saved{false};
    // Failed auto-saves in a row and when the next may be tried; guarded by
    // auto_calibration_mutex.
    unsigned auto_save_failures = 0;
    std::chrono::steady_clock::time_point auto_save_retry_at{};

    // Retrying register access (takes bus_mutex per attempt).
    bool read8(std::uint8_t reg, std::uint8_t& value, int retries);
    bool write8(std::uint8_t reg, std::uint8_t value, int retries);
    bool readLen(std::uint8_t reg, std::uint8_t* buffer, std::uint8_t count, int retries);
    // Multi-register reads failed for good in a row: a chip that is gone
    // fails every read a reader makes, and its drop line is logged once for
    // the streak, with the streak's length when a read succeeds again.
    std::atomic<std::uint64_t> readLen_drop_streak{0};
    bool writeLen(std::uint8_t reg, const std::uint8_t* data, std::uint8_t count, int retries);

    // One attempt, no lock, no counting: the caller holds bus_mutex.
    bool read8_raw(std::uint8_t reg, std::uint8_t& value);
    bool write8_raw(std::uint8_t reg, std::uint8_t value);
    bool writeLen_raw(std::uint8_t reg, const std::uint8_t* data, std::uint8_t count);

    // The bus, under bus_mutex held by the caller: opened if it is closed
    // (true when it is open), closed, asked whether it is open.
    bool open_i2c();
    void close_bus();
    bool busOpen() const noexcept;
    bool reconnect();
    void log(LogLevel level, std::string_view message) const;

    // Opens the bus under bus_mutex.
    bool openLocked();

    // One transfer on the bus; no lock, no retry.
    bool transfer(Xfer kind, std::uint8_t reg, std::uint8_t* data, std::size_t count);

    // What the bus reports: kept as the last error, logged.
    void busFailed(ErrorCode code, int sys_errno) noexcept override { fail(code, sys_errno); }
    void busLog(LogLevel level, std::string_view message) const override { log(level, message); }

    // Bring-up and modes (used by the public operations and calibration).
    bool begin(OpMode requested);
    // warn_units: log at once that the chip's UNIT_SEL is not the default;
    // attachOrBegin says it only of a chip it keeps (begin resets the units).
    bool attach(bool warn_units = true);
    void warnOfForeignUnits();
    bool attachOrBegin(OpMode requested, bool keep_mode);
    void setMode(OpMode requested);
    bool identityAnswers();  // caller holds bus_mutex
    bool waitForChip(int polls);
    bool pollIdentityQuietly(int polls);
    bool anythingAnswers();

    // Calibration
    bool getSensorOffsets(OffsetBytes& offsets);
    bool setSensorOffsets(const OffsetBytes& offsets);
    // With report_failure false, a failed save logs nothing of its own.
    bool saveCalibrationFile(std::string_view path, bool report_failure);
    bool loadCalibrationFile(std::string_view path);
    CalibrationStatus getCalibrationStatus();
    std::string autoCalibrationPath() const;
    // Lets the next auto-save check save at once, as after a first success.
    void rearmAutoSave();

    // Chip features (interrupts). Caller holds bus_mutex, chip in CONFIG,
    // just reset: writes the kept page-1 parts back (for a recovery also
    // what the chip carried at attach()); false when a write failed.
    bool restorePage1Locked(bool recovery);
    // Caller holds bus_mutex: reads count page-1 registers from first,
    // switching to page 1 and back; false when a transfer failed.
    bool readPage1Locked(std::uint8_t first, std::uint8_t* out, std::uint8_t count);
    // Applies a change of the kept page-1 block: computed on a copy (which
    // may throw, leaving everything as it was), then kept, set_flag (guarded
    // by bus_mutex) set, and registers [first, last] written in CONFIG mode.
    void changePage1(const std::function<void(features::Page1Block&)>& change, std::uint8_t first,
                     std::uint8_t last, bool Impl::*set_flag);

    // The chip's output rate in the mode set (see BNO055::outputRate).
    double chipOutputRate();

    // Reads
    std::optional<AllData> readAllData() noexcept;
    std::optional<RawSensorData> readRawSensorData() noexcept;

    // Readers
    void stopReaders() noexcept;
    void autoSaveCheck();
    void asyncWorker();
    void rawAsyncWorker();
    // Reports through ready whether its edge source could be set up (always
    // true for the mock loop) before it starts waiting.
    void irqWorker(std::promise<bool>& ready);
    // The health watch, for every reading path: compares the chip's mode
    // with the one the device set, at once after a failed or implausible
    // read (`suspicious`), else once per kModeCheckInterval per device. A
    // chip found out of its mode is looked at again for kForeignConfigWait
    // (another program may hold it in CONFIG for a moment); one that stays
    // out of it reset by itself, and the recovery restores the whole
    // configuration. False when the chip was found out of its mode (frames
    // read around then are not its samples). Skipped (true) while the
    // cached mode is CONFIG, the chip is suspended, a configuration change
    // is under way or the bus is closed.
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
    bool retrying(Xfer kind, std::uint8_t reg, std::uint8_t* data, std::size_t count, int retries,
                  const RetryPolicy& policy);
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

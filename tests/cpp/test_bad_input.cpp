// What a careless or hostile caller can hand the C++ interface: bus paths that
// are no bus, serial "ports" that are no terminal, calibration paths and files
// of every wrong kind and size, reader rates that are no rate, GPIO lines that
// do not exist. Each row states the outcome the caller gets, and that the
// device keeps working (or keeps failing cleanly) afterwards with nothing
// leaked.
#include "support/driver_access.hpp"

#include "sim/fronts/gpio.hpp"
#include "sim/fronts/uart.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace velorin::test {
namespace {

using Clock = std::chrono::steady_clock;

long openDescriptors() {
    long n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

long threadCount() {
    long n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// The thread count once it is back at expected, or after 2 s. A joined thread
// may still be listed for a moment: the join returns when the thread has
// cleared its id, a little before it is gone (under qemu-user, where the
// emulator's own exit path follows, for a while longer).
long settledThreadCount(long expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    long n = threadCount();
    while (n != expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        n = threadCount();
    }
    return n;
}

// The thread count once it has held still for 100 ms (or after 2 s): the
// baseline, taken after a thread was joined that may still be listed.
long steadyThreadCount() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    long n = threadCount();
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - since < std::chrono::milliseconds(100) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const long now = threadCount();
        if (now != n) {
            n = now;
            since = std::chrono::steady_clock::now();
        }
    }
    return n;
}

void writeFile(const fs::path& p, std::size_t size, std::uint8_t first = 0x10) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>(first + i));
}

std::vector<std::uint8_t> fileBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

OffsetBytes chipOffsets(const sim::Chip& chip) {
    OffsetBytes b{};
    for (std::size_t i = 0; i < b.size(); ++i)
        b[i] = chip.getRegister(0, static_cast<std::uint8_t>(reg::ACC_OFFSET_X_LSB + i));
    return b;
}

bool offsetWritesIn(const sim::Chip& chip) {
    for (const auto& w : chip.writes())
        if (w.page == 0 && w.reg >= reg::ACC_OFFSET_X_LSB && w.reg <= reg::MAG_RADIUS_MSB) return true;
    return false;
}

/// A scratch directory of the running test, removed afterwards.
class ScratchDir {
public:
    ScratchDir()
        : path_(fs::path(::testing::TempDir()) / ("velorin-bad-" + std::to_string(::getpid()) + "-" +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// --- Bus paths --------------------------------------------------------------

TEST(BadInputBusPath, EveryPathThatIsNoI2cBusFailsBeginWithItsReason) {
    ScratchDir dir;
    const fs::path regular = dir.path() / "not-a-bus";
    writeFile(regular, 64);
    struct Case {
        const char* name;
        std::string path;
        const char* line;  // the Error line, followed by the path where it names one
        bool names_path;
    };
    const Case cases[] = {
        {"missing", "/dev/velorin-no-such-bus", "Failed to open I2C device: ", true},
        {"in a missing directory", "/velorin-no-such-dir/i2c-1", "Failed to open I2C device: ", true},
        {"empty", "", "Failed to open I2C device: ", true},
        {"a directory", dir.path().string(), "Failed to open I2C device: ", true},
        {"a regular file", regular.string(), "Failed to set I2C slave address", false},
        {"not an I2C device", "/dev/null", "Failed to set I2C slave address", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const long fds = openDescriptors();
        LogCapture log;
        BNO055 imu(std::uint8_t{0x28}, c.path);
        imu.setLogger(log.logger());
        EXPECT_FALSE(imu.begin(OpMode::NDOF));
        const std::string line = c.names_path ? c.line + c.path : std::string(c.line);
        EXPECT_TRUE(log.contains(LogLevel::Error, line)) << line;
        // Still usable: every call fails cleanly and tries the bus again.
        EXPECT_FALSE(imu.getAllDataNoexcept().has_value());
        EXPECT_THROW(imu.getAccelerometer(), IMUError);
        EXPECT_GT(imu.getDiagnostics().read_failures, 0u);
        EXPECT_EQ(openDescriptors(), fds) << "a failed open left a descriptor behind";
        EXPECT_EQ(fileBytes(regular).size(), 64u) << "the regular file was changed";
    }
}

TEST(BadInputBusPath, EverySerialPortThatIsNoTerminalFailsBegin) {
    ScratchDir dir;
    const fs::path regular = dir.path() / "not-a-tty";
    writeFile(regular, 8);
    struct Case {
        const char* name;
        std::string port;
        bool logs_open_failure;  // else the port opened and its attributes failed, silently
    };
    const Case cases[] = {
        {"missing", "/dev/velorin-no-such-tty", true},
        {"a directory", dir.path().string(), true},
        {"a regular file", regular.string(), false},
        {"not a terminal", "/dev/null", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const long fds = openDescriptors();
        LogCapture log;
        BNO055::UARTConfig cfg;
        cfg.port = c.port;
        cfg.timeout_sec = 0.02;
        BNO055 imu(cfg);
        imu.setLogger(log.logger());
        EXPECT_FALSE(imu.begin(OpMode::NDOF));
        EXPECT_EQ(log.contains(LogLevel::Error, "Failed to open UART port: " + c.port), c.logs_open_failure);
        EXPECT_FALSE(imu.getRawSensorDataNoexcept().has_value());
        EXPECT_EQ(openDescriptors(), fds) << "a failed open left a descriptor behind";
        EXPECT_EQ(fileBytes(regular).size(), 8u) << "the regular file was written to";
    }
}

// A serial wait that is no duration: each exchange with a silent chip must
// still give up. A reading that never returns fails the row; the server is
// then torn down so that the hung exchange sees a hang-up and the test ends.
TEST(BadInputBusPath, SerialTimeoutsThatAreNoDurationNeverWaitForEver) {
    const double kNaN = std::numeric_limits<double>::quiet_NaN();
    const double kInf = std::numeric_limits<double>::infinity();
    // Positive infinity and huge values ask for an endless wait and are left out.
    const double cases[] = {0.0, -0.0, 1e-9, -1e-9, -1.0, -1e12, kNaN, -kInf};
    for (const double timeout : cases) {
        SCOPED_TRACE(timeout);
        auto chip = makeChip();
        auto server = std::make_unique<sim::UartServer>(chip);
        BNO055::UARTConfig cfg;
        cfg.port = server->slavePath();
        cfg.timeout_sec = timeout;
        BNO055 imu(cfg);
        LogCapture log;
        imu.setLogger(log.logger());
        server->setSilent(true);
        std::atomic<bool> done{false};
        std::thread reader([&] {
            (void)imu.getRawSensorDataNoexcept();
            done.store(true);
        });
        const auto deadline = Clock::now() + 2s;
        while (!done.load() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
        EXPECT_TRUE(done.load()) << "a burst read with timeout_sec " << timeout << " waits for ever on a silent chip";
        if (!done.load()) server.reset();
        reader.join();
    }
}

// --- Calibration files ------------------------------------------------------

class BadInputCalibration : public ::testing::Test {
protected:
    void SetUp() override {
        device().setMode(OpMode::NDOF);
        device().setSensorOffsets(kKnown);
        chip().clearLog();
    }
    BNO055& device() { return bus_.device(); }
    sim::Chip& chip() { return bus_.chip(); }
    LogCapture& log() { return bus_.log(); }

    /// The device still reads, sits in its mode and keeps its offsets.
    void expectStillWorks(const OffsetBytes& offsets) {
        EXPECT_TRUE(device().getAllDataNoexcept().has_value());
        EXPECT_EQ(chip().mode(), static_cast<std::uint8_t>(OpMode::NDOF));
        EXPECT_EQ(bus_.impl().config.mode.load(), OpMode::NDOF);
        EXPECT_EQ(chipOffsets(chip()), offsets);
        std::lock_guard lock(bus_.impl().bus.mutex);
        EXPECT_TRUE(bus_.impl().config.has_cached_offsets);
        EXPECT_EQ(bus_.impl().config.cached_offsets, offsets);
    }

    static constexpr OffsetBytes kKnown = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA,
                                           0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5};
    ScratchDir dir_;
    DeviceOnBus bus_{BusKind::Transport};
};

TEST_F(BadInputCalibration, LoadTakesExactly22BytesOrNothing) {
    const fs::path good = dir_.path() / "good.bin";
    writeFile(good, 22, 0x01);
    const fs::path dangling_target = dir_.path() / "gone.bin";
    const fs::path dangling = dir_.path() / "dangling.bin";
    fs::create_symlink(dangling_target, dangling);
    const fs::path link = dir_.path() / "link.bin";
    fs::create_symlink(good, link);
    const fs::path unreadable = dir_.path() / "unreadable.bin";
    writeFile(unreadable, 22, 0x50);
    fs::permissions(unreadable, fs::perms::none);
    const bool root = ::geteuid() == 0;  // root reads a file of mode 000

    struct Case {
        const char* name;
        std::function<fs::path()> make;  // the path to load
        bool loads;
        const char* line;           // Error line before the path, when it fails
        std::uint8_t first = 0x01;  // first byte of a file that loads
    };
    auto sized = [this](std::size_t n) {
        return [this, n] {
            const fs::path p = dir_.path() / ("size-" + std::to_string(n) + ".bin");
            writeFile(p, n, 0x01);
            return p;
        };
    };
    const char* open_line = "Failed to open calibration file for reading: ";
    const char* size_line = "Invalid calibration file size (expected 22 bytes): ";
    const char* directory_line = "Calibration file is not a regular file (a directory): ";
    const Case cases[] = {
        {"missing", [this] { return dir_.path() / "missing.bin"; }, false, open_line},
        {"in a missing directory", [this] { return dir_.path() / "no-dir" / "cal.bin"; }, false, open_line},
        {"empty path", [] { return fs::path(); }, false, open_line},
        {"a directory", [this] { return dir_.path(); }, false, directory_line},
        {"a dangling symbolic link", [&] { return dangling; }, false, open_line},
        {"a symbolic link to a good file", [&] { return link; }, true, nullptr},
        {"unreadable", [&] { return unreadable; }, root, root ? nullptr : open_line, 0x50},
        {"0 bytes", sized(0), false, size_line},
        {"21 bytes", sized(21), false, size_line},
        {"22 bytes", sized(22), true, nullptr},
        {"23 bytes", sized(23), false, size_line},
        {"4096 bytes", sized(4096), false, size_line},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        device().setSensorOffsets(kKnown);
        chip().clearLog();
        log().clear();
        const fs::path p = c.make();
        EXPECT_EQ(device().loadCalibrationFile(p.string()), c.loads);
        if (c.loads) {
            OffsetBytes expected{};
            for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<std::uint8_t>(c.first + i);
            EXPECT_TRUE(log().contains(LogLevel::Info, "Successfully loaded calibration from: " + p.string()));
            expectStillWorks(expected);
        } else {
            EXPECT_TRUE(log().contains(LogLevel::Error, c.line + p.string())) << c.line << p;
            EXPECT_FALSE(offsetWritesIn(chip())) << "a rejected file reached the chip";
            expectStillWorks(kKnown);
        }
    }
}

TEST_F(BadInputCalibration, SaveFailsCleanlyWhereNoFileCanBeWritten) {
    const fs::path victim = dir_.path() / "victim.bin";
    writeFile(victim, 5, 0x77);
    const fs::path link = dir_.path() / "link.bin";
    fs::create_symlink(victim, link);
    const fs::path sealed = dir_.path() / "sealed";
    fs::create_directories(sealed);
    fs::permissions(sealed, fs::perms::owner_read | fs::perms::owner_exec);
    const bool root = ::geteuid() == 0;  // root writes into a directory of mode 0500

    const std::string cannot_open = "Failed to open calibration file for writing: ";
    const std::string cannot_write = "Failed to write calibration file: ";
    struct Case {
        const char* name;
        fs::path path;
        bool saves;
        std::vector<std::string> lines;  // Error lines (before the path), one of which a failure logs
        std::string after = {};          // what the line says after the path
    };
    const Case cases[] = {
        {"in a missing directory", dir_.path() / "no-dir" / "cal.bin", false, {cannot_open}},
        // The temporary file goes beside "" (the working directory); the rename fails.
        {"empty path", fs::path(), false, {cannot_open, cannot_write}},
        {"where nothing can be created", "/proc/velorin-calibration.bin", false, {cannot_open}},
        {"an existing directory", dir_.path(), false, {cannot_open}, " (a directory)"},
        {"in a read-only directory", sealed / "cal.bin", root, {cannot_open}},
        {"a symbolic link: followed", link, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log().clear();
        EXPECT_EQ(device().saveCalibrationFile(c.path.string()), c.saves);
        if (c.saves) {
            EXPECT_EQ(fileBytes(c.path).size(), 22u);
        } else {
            bool logged = false;
            for (const auto& line : c.lines)
                logged = logged || log().contains(LogLevel::Error, line + c.path.string() + c.after);
            EXPECT_TRUE(logged) << "no Error line naming " << c.path;
        }
        expectStillWorks(kKnown);
    }
    EXPECT_TRUE(fs::is_directory(dir_.path()));
    EXPECT_EQ(fileBytes(victim).size(), 22u) << "the link's target was not written";
    EXPECT_TRUE(fs::is_symlink(link));
    for (const auto& e : fs::directory_iterator(dir_.path()))
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << "left behind: " << e.path();
    for (const auto& e : fs::directory_iterator(dir_.path().parent_path())) {
        const std::string name = e.path().filename().string();
        EXPECT_FALSE(name.rfind(dir_.path().filename().string() + ".tmp-", 0) == 0) << "left behind: " << e.path();
    }
}

// --- Reader rates -----------------------------------------------------------

TEST(BadInputReaderRate, RatesThatAreNoRateRunBackToBackAndStillStop) {
    const double kNaN = std::numeric_limits<double>::quiet_NaN();
    const double kInf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        double rate;
        bool back_to_back;  // else one reading, then a wait longer than the test
    };
    const Case cases[] = {
        {"zero", 0.0, true},
        {"negative zero", -0.0, true},
        {"negative", -50.0, true},
        {"most negative", -std::numeric_limits<double>::max(), true},
        {"NaN", kNaN, true},
        {"positive infinity", kInf, true},
        {"negative infinity", -kInf, true},
        {"above 1 MHz", 1e9, true},
        // The period of the smallest positive rate overflows to infinity: no
        // finite period, so back to back like the rates above.
        {"smallest positive", std::numeric_limits<double>::denorm_min(), true},
        {"once a century", 1.0 / (100.0 * 365 * 24 * 3600), false},
        {"once in a million years (period clamped)", 1.0 / (1e6 * 365 * 24 * 3600), false},
    };
    DeviceOnBus bus(BusKind::Transport);
    BNO055& imu = bus.device();
    imu.setMode(OpMode::NDOF);
    // A sanitizer runtime starts a thread of its own with the first thread
    // created: take the baseline after that.
    std::thread([] {}).join();
    const long threads = steadyThreadCount();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> all{0}, raw{0};
        ASSERT_TRUE(imu.startAsyncReading(c.rate, [&](const BNO055::AllData&) { all.fetch_add(1); }));
        ASSERT_TRUE(imu.startRawAsyncReading(c.rate, [&](const BNO055::RawSensorData&) { raw.fetch_add(1); }));
        std::this_thread::sleep_for(100ms);
        const auto t0 = Clock::now();
        imu.stopAsyncReading();
        imu.stopRawAsyncReading();
        EXPECT_LT(Clock::now() - t0, 1s) << "stop waited for the reader's period";
        if (c.back_to_back) {
            EXPECT_GT(all.load(), 5);
            EXPECT_GT(raw.load(), 5);
        } else {
            EXPECT_EQ(all.load(), 1);
            EXPECT_EQ(raw.load(), 1);
        }
        EXPECT_TRUE(imu.getAllDataNoexcept().has_value());
        EXPECT_EQ(settledThreadCount(threads), threads);
    }
    EXPECT_EQ(bus.chip().mode(), static_cast<std::uint8_t>(OpMode::NDOF));
}

// --- GPIO lines -------------------------------------------------------------

TEST(BadInputGpioPin, LinesThatDoNotExistFailTheStartWithItsErrorLine) {
    if (!sim::preloadActive()) GTEST_SKIP() << "sysfs GPIO shim not preloaded";
    ScopedGpio gpio;
    // A device on a Transport that is not open yet takes the GPIO path.
    DeviceOnBus bus(BusKind::Transport);
    BNO055& imu = bus.device();
    const int pins[] = {-1, -5, std::numeric_limits<int>::min(), 54, 999, std::numeric_limits<int>::max()};
    const long fds = openDescriptors();
    // A sanitizer runtime starts a thread of its own with the first thread
    // created: take the baseline after that.
    std::thread([] {}).join();
    const long threads = steadyThreadCount();
    for (const int pin : pins) {
        SCOPED_TRACE(pin);
        bus.log().clear();
        std::atomic<int> readings{0};
        EXPECT_FALSE(imu.startInterruptDrivenReading(pin, [&](const BNO055::RawSensorData&) { readings.fetch_add(1); }));
        EXPECT_FALSE(bus.impl().readers.interrupt.running.load()) << "the reader runs after a failed start";
        // The line names the line.
        const std::string line = "Failed to open GPIO value sysfs file for interrupt monitoring: GPIO line " +
                                 std::to_string(pin) +
                                 (pin < 0 ? " is no line number (0 or above)"
                                          : " (/sys/class/gpio/gpio" + std::to_string(pin) +
                                                "/value: No such file or directory)");
        EXPECT_TRUE(bus.log().contains(LogLevel::Error, line)) << bus.log().lines().back().second;
        const auto t0 = Clock::now();
        imu.stopInterruptDrivenReading();
        EXPECT_LT(Clock::now() - t0, 500ms);
        EXPECT_EQ(readings.load(), 0);
        EXPECT_FALSE(gpio->isExported(pin));
        EXPECT_EQ(openDescriptors(), fds);
        EXPECT_EQ(settledThreadCount(threads), threads);
    }
    // The same device then reads on a line that exists.
    std::atomic<int> readings{0};
    ASSERT_TRUE(imu.startInterruptDrivenReading(17, [&](const BNO055::RawSensorData&) { readings.fetch_add(1); }));
    for (int i = 0; i < 200 && gpio->openValueFiles(17) == 0; ++i) std::this_thread::sleep_for(5ms);
    for (int i = 0; i < 400 && readings.load() == 0; ++i) {
        gpio->risingEdge(17);
        std::this_thread::sleep_for(5ms);
    }
    imu.stopInterruptDrivenReading();
    EXPECT_GT(readings.load(), 0);
    EXPECT_FALSE(gpio->isExported(17));
}

}  // namespace
}  // namespace velorin::test

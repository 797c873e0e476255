// What the velorin command's files share: its options, the session on a
// chip, output and streaming helpers, and each command's entry point.
//
// Exit codes: 0 success, 1 runtime failure, 2 usage error.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <velorin/bno055.hpp>

#ifdef VELORIN_HAVE_SIM
#include "sim/chip.hpp"
#include "sim/motion.hpp"
#endif

namespace velorin_tool {

using velorin::BNO055;
using velorin::InterruptSource;
using velorin::LogLevel;
using velorin::OpMode;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;
inline constexpr double RAD_TO_DEG = 180.0 / std::numbers::pi;
inline constexpr int SIM_BOOT_MS = 100;           // the virtual chip's boot time after a reset
inline constexpr double SIM_CALIB_SECONDS = 4.0;  // the virtual chip's time to full calibration

// ---------------------------------------------------------------------------
// Errors and signals

struct UsageError : std::runtime_error {
    std::string command;
    UsageError(std::string message, std::string cmd = {}) : std::runtime_error(std::move(message)), command(std::move(cmd)) {}
};

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

extern std::atomic<bool> g_stop;
// SIGHUP, in the sensor node: re-read the configuration.
extern std::atomic<bool> g_reload;
// Whether a command that finds no chip scans the buses for the message (off
// in the sensor node's retries).
extern bool g_detect_hint;

void redirectOutput(const std::string& path);

// Ctrl-C or SIGTERM only set a flag; commands end at these checks.
void checkInterrupted();

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Text from the command line or a file name, made safe for a message: a
// control character in it can neither break the line nor drive the terminal.
std::string shown(std::string_view text);

// ---------------------------------------------------------------------------
// Driver log lines, shown on stderr in a friendly form

class Reporter {
public:
    bool verbose = false;

    BNO055::Logger logger() {
        return [this](LogLevel level, std::string_view text) {
            std::lock_guard lock(mutex_);
            if (level == LogLevel::Error) {
                last_error_ = std::string(text);
                ++errors_;
            }
            if (quiet_ || (level == LogLevel::Info && !verbose)) return;
            const char* tag = level == LogLevel::Error ? "error" : level == LogLevel::Warning ? "warning" : "info";
            const std::string line = shown(text);
            std::fprintf(stderr, "velorin: %s: %s\n", tag, line.c_str());
        };
    }
    void setQuiet(bool quiet) {
        std::lock_guard lock(mutex_);
        quiet_ = quiet;
    }
    std::string lastError() const {
        std::lock_guard lock(mutex_);
        return last_error_;
    }
    unsigned errors() const {
        std::lock_guard lock(mutex_);
        return errors_;
    }

private:
    mutable std::mutex mutex_;
    bool quiet_ = false;
    std::string last_error_;
    unsigned errors_ = 0;
};

// ---------------------------------------------------------------------------
// Options

enum class BusKind { I2c, Uart, Sim };

// Sensor settings given on the command line, each its register field's
// value; the fields not given keep what the chip has.
struct SensorChoices {
    std::optional<std::uint8_t> accel_range, accel_bandwidth, accel_power;
    std::optional<std::uint8_t> gyro_range, gyro_bandwidth, gyro_power;
    std::optional<std::uint8_t> mag_rate, mag_operation, mag_power;
    bool any() const {
        return accel_range || accel_bandwidth || accel_power || gyro_range || gyro_bandwidth || gyro_power ||
               mag_rate || mag_operation || mag_power;
    }
};
enum class Format { Auto, Table, Csv, Json, Text };

// read --mqtt URL and its settings.
struct MqttOptions {
    std::optional<std::string> url;
    std::optional<std::string> topic;  // the device's base topic
    std::optional<std::string> user;
    std::optional<std::string> password_file;
    std::optional<std::string> ca_file, cert_file, key_file;
    int qos = 1;
    int batch = 1;
    long buffer = 10000;  // samples kept while the broker cannot be reached
    int version = 4;      // MQTT protocol: 4 (3.1.1) or 5
    bool given() const { return url.has_value(); }
};

struct Options {
    std::vector<std::string> arguments;  // as given, after the program's name
    std::string command;
    bool help = false;
    bool version = false;
    bool verbose = false;
    std::optional<BusKind> bus;
    std::string i2c_path = "/dev/i2c-1";
    std::uint8_t address = 0x28;
    bool address_given = false;
    std::string uart_port;
    int baud = 115200;
    bool baud_given = false;
    OpMode mode = OpMode::NDOF;
    std::optional<int> axis;
    double rate = 10.0;
    bool rate_given = false;
    std::optional<long> count;
    std::optional<double> duration;
    Format format = Format::Auto;
    std::string format_text;
    bool raw = false;
    std::optional<std::uint32_t> outputs;  // --outputs: StreamOutputs bits for the sample stream
    std::optional<int> gpio;
    std::string gpio_chip;  // with gpio the line offset: the GPIO character device
    std::string gpio_name;  // a line's name (GPIO17), looked up on the character devices
    bool gpio_sysfs = false;  // sysfs:N: the sysfs numbering
    // Interrupt sources for the reader on --gpio; interrupt_option names the
    // first one given.
    std::optional<double> any_motion;
    std::optional<velorin::AccelNoMotionSettings> no_motion;  // or slow-motion
    std::optional<velorin::AccelHighGSettings> high_g;
    std::optional<velorin::GyroAnyMotionSettings> gyro_any_motion;
    std::optional<velorin::GyroHighRateSettings> gyro_high_rate;
    std::string interrupt_option;
    SensorChoices sensors;
    std::optional<std::string> save;
    bool keep = false;  // demo: keep its temporary directory
    std::optional<std::string> load;
    std::optional<double> timeout;
    std::vector<std::string> exec_args;
    std::optional<std::string> output;
    int port = 8055;
    std::string listen = "127.0.0.1";
    bool listen_given = false;
    bool allow_save = false;
    bool force = false;  // offsets --save, view: save also offsets not worth keeping
    std::vector<std::string> regs_args;  // regs: dump | get REG | set REG VALUE
    int page = 0;                        // regs get/set: the register page
    bool page_given = false;
    bool yes = false;  // regs set: write without asking
    bool power_cycle = false;
    bool mode_given = false;
    bool reset = false;
    bool save_to_store = false;  // calibrate --save with no file
    std::optional<std::string> calibration_file;
    bool no_calibration = false;
    std::optional<double> unplug;  // sim --unplug SECONDS
    bool serial = false;           // detect --serial
    // read --config FILE: the sensor node's configuration (see node.cpp).
    std::optional<std::string> config;
    bool format_given = false;
    MqttOptions mqtt;
};

Options parseArguments(int argc, char** argv);
void printHelp(std::FILE* out, const std::string& command);

std::string modeName(OpMode mode);
bool isFusionMode(OpMode mode);

// ---------------------------------------------------------------------------
// The chip a command works on

bool isTerminal(std::FILE* f);

struct Session {
#ifdef VELORIN_HAVE_SIM
    std::shared_ptr<velorin::sim::Chip> chip;
    std::unique_ptr<velorin::sim::Motion> motion;
#endif
    std::unique_ptr<BNO055> imu;  // after the chip: destroyed before it
    std::string description;
    Reporter* reporter = nullptr;
    OpMode mode = OpMode::NDOF;
};

// How a command brings the chip up: attached as it is (its mode and
// calibration survive), or reset to a known state.
// Look: attached and left exactly as it is (no mode change, no calibration
// loaded), for looking at its registers.
enum class Bringup { Attach, Reset, Look };

std::unique_ptr<Session> openSession(const Options& o, Reporter& reporter, Bringup how = Bringup::Attach,
                                     bool default_sim = false);

// Sets the sensor settings given (warning when the mode does not let them
// apply), and the interrupt sources given, each enabled and routed to INT.
void applySensorSettings(Session& s, const Options& o);
void configureInterrupts(Session& s, const Options& o);

// The sensor settings as `info` shows them, in text and in JSON.
std::string sensorSettingsText(const velorin::AccelSettings& a, const velorin::GyroSettings& g,
                               const velorin::MagSettings& m, bool in_force);
std::string sensorSettingsJson(const velorin::AccelSettings& a, const velorin::GyroSettings& g,
                               const velorin::MagSettings& m, bool in_force);
// The help's lines on the sensor settings' options.
std::string sensorSettingsHelp();

// Where `calibrate --save` keeps the offsets of the chip on this bus.
std::string storePath(const Options& o, BusKind bus);

// ---------------------------------------------------------------------------
// Output

bool emit(const std::string& text);
void checkOutput();
void emitChecked(const std::string& text);

// A block of lines redrawn in place on a terminal.
class LiveView {
public:
    ~LiveView() { finish(); }
    bool draw(const std::vector<std::string>& lines);
    void finish();

private:
    bool started_ = false;
    std::size_t lines_ = 0;
};

extern const char* CSV_HEADER_RAW;
extern const char* CSV_HEADER_STREAM;

// Times of a sample: since the stream started, CLOCK_MONOTONIC and wall clock
// (seconds since the epoch), all from the chip's production time.
struct SampleTimes {
    double t;
    double monotonic;
    double wall;
};

std::string csvLine(double t, const BNO055::AllData& d);
std::string csvLine(double t, const BNO055::RawSensorData& d);
std::string csvLine(const velorin::StreamSample& s, const SampleTimes& when);
std::string jsonLine(double t, const BNO055::AllData& d);
std::string jsonLine(double t, const BNO055::RawSensorData& d);
std::string jsonLine(const velorin::StreamSample& s, const SampleTimes& when);
std::vector<std::string> tableLines(const BNO055::AllData& d, double t, long n,
                                    const std::optional<velorin::CalibrationStatus>& calib);
std::vector<std::string> tableLines(const BNO055::RawSensorData& d, double t, long n,
                                    const std::optional<velorin::CalibrationStatus>&);
std::vector<std::string> tableLines(const velorin::StreamSample& s, const SampleTimes& when, long n);
std::string summaryLine(double t, const BNO055::AllData& d);
std::string streamSummary(const velorin::StreamStats& st, long rows);

std::string levelsText(const velorin::CalibrationStatus& c);
std::string diagnosticsText(const velorin::Diagnostics& d);
std::string jsonString(std::string_view text);
std::string calibrationJson(const velorin::CalibrationStatus& c);
std::string diagnosticsJson(const velorin::Diagnostics& d);
std::string identityJson(const velorin::ChipIdentity& id);
std::string statusJson(const velorin::SystemStatus& st);
std::string selfTestJson(const velorin::SelfTestResult& r);
std::string selfTestText(const velorin::SelfTestResult& r);

// ---------------------------------------------------------------------------
// Streaming readings

struct StreamSettings {
    double rate = 10.0;
    std::optional<long> count;
    std::optional<double> duration;
    std::uint32_t outputs = velorin::StreamOutputs::kAll;  // what the sample stream reads
    Format format = Format::Csv;  // Table, Csv, Json, or Text (the demo's summary lines)
    std::optional<int> gpio;
    std::string gpio_chip;
    bool gpio_defaulted = false;  // a bare number taken as the character device's line
};

enum class StreamEnd { Done, Interrupted, OutputClosed };

// Every chip sample once, numbered and timestamped (the sample stream).
StreamEnd streamAll(Session& s, const StreamSettings& st);
// Raw readings from the polling or the interrupt-driven reader.
StreamEnd streamRaw(Session& s, const StreamSettings& st);
Format resolveFormat(Format f);

// ---------------------------------------------------------------------------
// Calibration and offsets

enum class CalibrationEnd { Full, TimedOut, Interrupted };

// Shows the levels as they change (redrawn in place on a terminal) when show
// is set.
CalibrationEnd calibrateUntilFull(Session& s, std::optional<double> timeout, bool tty,
                                  velorin::CalibrationStatus& last, bool show = true);

std::string offsetsText(const velorin::OffsetBytes& b);
std::string offsetsJson(const velorin::OffsetBytes& b);
velorin::OffsetBytes readOffsets(Session& s);
void checkWritable(const std::string& path);
void saveOffsets(Session& s, const std::string& path);
// Why the chip's offsets are not worth saving (bytes, when given, all zero:
// none yet; or the levels not all 3), or nothing when they are.
std::optional<std::string> notWorthSaving(Session& s, const velorin::OffsetBytes* bytes);
void loadOffsets(Session& s, const std::string& path);

// ---------------------------------------------------------------------------
// GPIO lines on the character devices

struct GpioLine {
    std::string chip;  // gpiochipN
    unsigned offset;
};
bool haveGpioCharacterDevice();
// The first line of that name on /dev/gpiochip0.., as libgpiod's tools find it.
std::optional<GpioLine> findGpioLine(const std::string& name);

// ---------------------------------------------------------------------------
// The commands

int runInfo(const Options& o, Reporter& reporter);
int runRead(const Options& o, Reporter& reporter);
int runCalibrate(const Options& o, Reporter& reporter);
int runOffsets(const Options& o, Reporter& reporter);
int runSelfTest(const Options& o, Reporter& reporter);
int runView(const Options& o, Reporter& reporter);
int runSim(const Options& o);
int runDemo(const Options& o, Reporter& reporter);
int runRegs(const Options& o, Reporter& reporter);
int runDetect(const Options& o, Reporter& reporter);
// read with --config or --mqtt: the sensor node (node.cpp).
int runNode(const Options& o, Reporter& reporter, int argc, char** argv);

// Where detect finds a BNO055 now: the I2C nodes and addresses that answer,
// leaving out the one given (empty to keep all). For the messages of
// commands that found none where they were told to look.
std::vector<std::pair<std::string, std::uint8_t>> findChips(const std::string& except_path = {},
                                                            std::uint8_t except_address = 0);
std::string whereDetectFinds(const std::string& except_path, std::uint8_t except_address);

}  // namespace velorin_tool

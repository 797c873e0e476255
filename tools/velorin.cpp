// velorin: bring a BNO055 up, watch its orientation live, calibrate it once
// and keep that calibration; on a board or on the moving virtual sensor.
//
// Exit codes: 0 success, 1 runtime failure, 2 usage error.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <velorin/bno055.hpp>

#include "escape.hpp"

#ifdef VELORIN_HAVE_VIEW
#include "view.hpp"
#endif

#ifdef VELORIN_HAVE_SIM
#include "sim/chip.hpp"
#include "sim/client.hpp"
#include "sim/motion.hpp"
#include "sim/server.hpp"
#include "sim/sim_transport.hpp"
#endif

namespace {

using velorin::BNO055;
using velorin::LogLevel;
using velorin::InterruptSource;
using velorin::OpMode;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Process exit statuses. main returns EXIT_FAILED for a Failure or another std::exception, and
// EXIT_USAGE for a UsageError or for a run with no command at all. A second Ctrl-C also leaves
// with EXIT_FAILED, straight from the signal handler.
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
// About 57.2958. The driver's Euler angles are in radians, and toDegrees applies this factor where
// degrees are shown beside them.
constexpr double RAD_TO_DEG = 180.0 / std::numbers::pi;
constexpr int SIM_BOOT_MS = 100;           // the virtual chip's boot time after a reset
constexpr double SIM_CALIB_SECONDS = 4.0;  // the virtual chip's time to full calibration

// ---------------------------------------------------------------------------
// Errors and signals

struct UsageError : std::runtime_error {
    // The command whose help the hint in main should name: with "read" the user sees "Try 'velorin
    // read --help'", with an empty string "Try 'velorin --help'". The option handlers throw
    // without it, and parseArguments catches that and throws again with the command filled in.
    std::string command;
    UsageError(std::string message, std::string cmd = {}) : std::runtime_error(std::move(message)), command(std::move(cmd)) {}
};

// A problem met while running, as opposed to a wrong command line. main prints its text and
// returns EXIT_FAILED without the hint to read the help, so the message itself has to tell the
// user what to do next.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Set by the first SIGINT or SIGTERM. Long loops poll it and return an "interrupted" result,
// straight-line code tests it through checkInterrupted, and the view's server is handed a
// reference to it, so a normal stop still runs destructors and stops the readers.
std::atomic<bool> g_stop{false};

// exchange stores true and returns the previous value in one step. The first signal gets false and
// merely leaves the flag set; the second gets true and ends the process. It has to be _exit rather
// than exit, because exit runs handlers and flushes streams, which is not allowed inside a signal
// handler.
extern "C" void onSignal(int) {
    // A second Ctrl-C ends at once, even inside a bring-up that cannot be cut short.
    if (g_stop.exchange(true)) _exit(EXIT_FAILED);
}

// Must run before any work starts, so that main calls it first. runSim later replaces the SIGINT
// and SIGTERM handling with its own once its child exists.
void installSignalHandlers() {
    // The value-initialised struct leaves sa_flags at 0, so SA_RESTART is off: a blocking system
    // call cut by Ctrl-C returns with EINTR instead of resuming, and the caller gets a chance to
    // look at g_stop.
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // With SIGPIPE ignored, writing to a pipe whose reader has gone fails with EPIPE instead of
    // killing the process. emit records that errno and checkOutput treats it as a quiet end. An
    // ignored signal is inherited through exec, so runSim restores the default in its child.
    signal(SIGPIPE, SIG_IGN);
}

// The attribute makes the compiler check the arguments against a literal format string, which a
// variadic function would otherwise not get.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats in two passes: the first vsnprintf has no buffer and returns the length, the second
// writes into a string of that size. For "%d" with 123 the first pass returns 3 and the string is
// made 3 characters long. An encoding error (negative result) or an empty result gives an empty
// string.
std::string format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    // The first vsnprintf uses ap up, so the second pass needs its own copy, taken before ap is
    // read. Each of the two lists must be ended with va_end.
    va_copy(again, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    // The size passed is one more than the length because vsnprintf also writes a terminating
    // zero; it lands on the terminator that std::string already keeps after its last character.
    if (n > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, again);
    va_end(again);
    return out;
}

// Text from the command line or a file name, made safe for a message: a
// control character in it can neither break the line nor drive the terminal.
std::string shown(std::string_view text) { return velorin::escapeControls(text); }

// ---------------------------------------------------------------------------
// Driver log lines, shown on stderr in a friendly form

class Reporter {
public:
    // Lets Info lines through. run sets it before a session exists, and the logger callback then
    // reads it from whichever thread logs.
    bool verbose = false;

    // The returned callback holds a plain pointer to this Reporter, so the Reporter must outlive
    // each BNO055 it is given to. run keeps it as a local that lives longer than the command's
    // session. The callback takes the mutex because the driver may log from a reader thread while
    // the command thread asks for lastError.
    BNO055::Logger logger() {
        return [this](LogLevel level, std::string_view text) {
            std::lock_guard lock(mutex_);
            if (level == LogLevel::Error) {
                // Recorded before the quiet test below, so an error is remembered even when
                // nothing is printed. Callers rely on this: they silence the reporter, try
                // something that may fail, then build one message of their own from lastError.
                last_error_ = std::string(text);
                ++errors_;
            }
            if (quiet_ || (level == LogLevel::Info && !verbose)) return;
            const char* tag = level == LogLevel::Error ? "error" : level == LogLevel::Warning ? "warning" : "info";
            const std::string line = shown(text);
            std::fprintf(stderr, "velorin: %s: %s\n", tag, line.c_str());
        };
    }
    // Silences printing around a probe whose failure is expected or is reported by the caller. It
    // is a switch and does not nest, so each call with true needs its matching call with false
    // right after the probe.
    void setQuiet(bool quiet) {
        std::lock_guard lock(mutex_);
        quiet_ = quiet;
    }
    // Returns a copy taken under the lock, since another thread may replace the text at any
    // moment. The text is the latest error of the whole run and is not cleared by a later success.
    std::string lastError() const {
        std::lock_guard lock(mutex_);
        return last_error_;
    }
    // A running count. streamRaw notes it before starting a reader, and consume compares it later
    // to see whether something has gone wrong since, which the text of the last error alone could
    // not show.
    unsigned errors() const {
        std::lock_guard lock(mutex_);
        return errors_;
    }

private:
    // Guards quiet_, last_error_ and errors_. It is also held while a line is printed, so lines
    // from two threads do not mix. It is mutable so that the const getters can lock it.
    mutable std::mutex mutex_;
    bool quiet_ = false;
    std::string last_error_;
    unsigned errors_ = 0;
};

// ---------------------------------------------------------------------------
// Options

enum class BusKind { I2c, Uart, Sim };
// Auto is a request, not an output form: resolveFormat turns it into Table or Csv for read, while
// the commands that print a report treat whatever is not Json as text. parseArguments refuses the
// combinations a command has no output for.
enum class Format { Auto, Table, Csv, Json, Text };

// The parsed command line, filled by the handlers of optionTable and then read by the commands.
// The members ending in _given tell a value the user typed from a default, which matters where a
// default must not count as a wish.
struct Options {
    std::string command;
    bool help = false;
    bool version = false;
    bool verbose = false;
    // Empty means no bus option was given. The default is chosen at the point of use: I2C in
    // general, the virtual sensor for demo.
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
    // Needed because rate has a default: parseArguments refuses a typed --rate together with
    // --gpio, and runView replaces the default of 10 by its own 50 when nothing was typed.
    bool rate_given = false;
    std::optional<long> count;
    std::optional<double> duration;
    Format format = Format::Auto;
    std::string format_text;
    bool raw = false;
    std::optional<int> gpio;
    // Empty selects the sysfs reader, where gpio is a global line number. When set, gpio is the
    // line's offset within this chip, and streamRaw calls the other overload of the interrupt
    // reader.
    std::string gpio_chip;  // with gpio the line offset: the GPIO character device
    std::optional<double> any_motion;
    std::optional<std::string> save;
    bool keep = false;  // demo: keep its temporary directory
    std::optional<std::string> load;
    std::optional<double> timeout;
    // The command line that sim runs, program name first, kept word for word: parseArguments stops
    // interpreting arguments where it begins.
    std::vector<std::string> exec_args;
    std::optional<std::string> output;
    int port = 8055;
    std::string listen = "127.0.0.1";
    bool listen_given = false;
    bool allow_save = false;
    bool power_cycle = false;
    // When false, openSession leaves an attached chip in the mode it is in. When true, the chip is
    // switched to the requested mode even without a reset.
    bool mode_given = false;
    bool reset = false;
    bool save_to_store = false;  // calibrate --save with no file
    std::optional<std::string> calibration_file;
    bool no_calibration = false;
};

struct ModeName {
    const char* name;
    OpMode mode;
};
// One table for both directions: --mode looks a name up without regard to case, and modeName turns
// a mode read from the chip back into the same name. A mode added here is accepted and printed at
// once, but BUS_HELP lists the names separately.
constexpr ModeName MODES[] = {
    {"Config", OpMode::Config},   {"AccOnly", OpMode::AccOnly},   {"MagOnly", OpMode::MagOnly},
    {"GyroOnly", OpMode::GyroOnly}, {"AccMag", OpMode::AccMag},   {"AccGyro", OpMode::AccGyro},
    {"MagGyro", OpMode::MagGyro}, {"AMG", OpMode::AMG},           {"IMUPlus", OpMode::IMUPlus},
    {"Compass", OpMode::Compass}, {"M4G", OpMode::M4G},           {"NDOF_FMC_Off", OpMode::NDOF_FMC_Off},
    {"NDOF", OpMode::NDOF},
};

// The mode may come from a chip register, so a value outside the table is possible; it is shown in
// hex, for example 0x0F as "unknown (0x0F)".
std::string modeName(OpMode mode) {
    for (const auto& m : MODES) {
        if (m.mode == mode) return m.name;
    }
    return format("unknown (0x%02X)", static_cast<unsigned>(mode));
}

// Relies on the enum values of the fusion modes being contiguous from IMUPlus to NDOF. The answer
// decides who sets the pace of a stream: in these modes the chip does and the tool thins out
// samples, in the others --rate is passed to the driver.
bool isFusionMode(OpMode mode) { return mode >= OpMode::IMUPlus && mode <= OpMode::NDOF; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    // The size test has to come first: this form of std::equal reads as many characters from b as
    // a has. The cast to unsigned char is needed because std::tolower is undefined for the
    // negative values a plain char can hold.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The words accepted as a command. A new command also needs a bit in the enum below, a line in
// commandBit, a branch in run and its help text; without the bit, each option given with it would
// be refused.
const char* const COMMANDS[] = {"info", "read", "calibrate", "offsets", "selftest", "view", "sim", "demo", "help"};

bool isCommand(std::string_view s) {
    return std::find(std::begin(COMMANDS), std::end(COMMANDS), s) != std::end(COMMANDS);
}

// Which commands take an option.
enum : unsigned {
    // One bit per command, so an option can name all its commands in one number. --rate, for
    // instance, carries C_READ | C_VIEW, which is 2 | 64 = 66; for info the test 66 & 1 gives 0
    // and the option is refused.
    C_INFO = 1,
    C_READ = 2,
    C_CALIBRATE = 4,
    C_OFFSETS = 8,
    C_SIM = 16,
    C_DEMO = 32,
    C_VIEW = 64,
    C_SELFTEST = 128,
    // The commands that open a sensor themselves. sim is left out because it runs another program
    // against the chip it serves, so bus options such as --address and --uart do not apply to it;
    // --i2c adds C_SIM on its own.
    C_DEVICE = C_INFO | C_READ | C_CALIBRATE | C_OFFSETS | C_DEMO | C_VIEW | C_SELFTEST,
};

unsigned commandBit(std::string_view c) {
    if (c == "info") return C_INFO;
    if (c == "read") return C_READ;
    if (c == "calibrate") return C_CALIBRATE;
    if (c == "offsets") return C_OFFSETS;
    if (c == "sim") return C_SIM;
    if (c == "demo") return C_DEMO;
    if (c == "view") return C_VIEW;
    if (c == "selftest") return C_SELFTEST;
    // No bit matches no option. "help" ends up here too, but parseArguments returns before
    // checking options for it.
    return 0;
}

// Builds the common form of a complaint, for example "--baud needs 9600 or 115200, not '57600'".
// The value is put in as typed; main escapes control characters when it prints the whole message.
std::string need(std::string_view option, std::string_view what, std::string_view value) {
    return std::string(option) + " needs " + std::string(what) + ", not '" + std::string(value) + "'";
}

// Accepts a whole number within lo..hi, both ends included, or throws UsageError. Text after the
// digits is refused, so "20x" does not pass as 20, and errno catches a number too large for a
// long, where strtol returns a clipped value.
long parseInteger(std::string_view option, const std::string& text, long lo, long hi, const char* what) {
    errno = 0;
    char* end = nullptr;
    // The base is chosen by hand because base 0 would read a leading zero as octal: "010" is ten
    // here, not eight. Hex needs at least one character after 0x, so "0x28" is 40, while a bare
    // "0x" is read in base 10, stops at the x and is refused.
    const int base = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? 16 : 10;
    const long v = text.empty() ? 0 : std::strtol(text.c_str(), &end, base);
    // end is still null when the text is empty, so the empty test must stay in front of the one
    // that dereferences it.
    if (text.empty() || errno != 0 || *end != '\0' || v < lo || v > hi) throw UsageError(need(option, what, text));
    return v;
}

// Like parseInteger, but the lower end is excluded: with lo 0 and hi 1000 a rate of 0 is refused
// and 1000 accepted. Callers divide by the rate or wait for the duration, so zero must not come
// through. "inf" and "nan", which strtod accepts, are refused as not finite.
double parseNumber(std::string_view option, const std::string& text, double lo, double hi, const char* what) {
    errno = 0;
    char* end = nullptr;
    const double v = text.empty() ? 0 : std::strtod(text.c_str(), &end);
    if (text.empty() || errno != 0 || *end != '\0' || !std::isfinite(v) || v <= lo || v > hi) {
        throw UsageError(need(option, what, text));
    }
    return v;
}

struct OptionDef {
    // The long form with its dashes. It is compared whole, so abbreviations are not accepted, and
    // it is also the name used in messages when the user typed the alias.
    const char* name;
    // The short form such as "-n", or null when there is none; both lookups in parseArguments test
    // for null before comparing.
    const char* alias;
    bool takes_value;
    // Bits of the commands this option is valid for, tested once the whole command line has been
    // read.
    unsigned commands;
    // Checks the value and stores it in Options, throwing UsageError if it is bad. For an option
    // without a value the string is empty.
    std::function<void(Options&, const std::string&)> apply;
};

// Naming the same kind twice is allowed and the later path wins; two different kinds are a usage
// error, since there would be no telling which one the user meant.
void setBus(Options& o, BusKind kind) {
    if (o.bus && *o.bus != kind) throw UsageError("choose one bus: --i2c, --uart or --sim");
    o.bus = kind;
}

// Built once, on first use, and not changed afterwards. parseArguments keeps pointers to its
// entries while it runs, which is sound because the vector is constant and lives until the program
// ends.
const std::vector<OptionDef>& optionTable() {
    static const std::vector<OptionDef> table = {
        {"--i2c", nullptr, true, C_DEVICE | C_SIM,
         [](Options& o, const std::string& v) {
             if (v.empty()) throw UsageError("--i2c needs a bus node path or number, e.g. /dev/i2c-1 or 1");
             setBus(o, BusKind::I2c);
             // A bare number names the bus as i2cdetect does: 1 is /dev/i2c-1.
             const bool number = v.size() <= 6 && std::all_of(v.begin(), v.end(), [](unsigned char c) {
                                     return std::isdigit(c) != 0;
                                 });
             o.i2c_path = number ? "/dev/i2c-" + std::to_string(std::stol(v)) : v;
         }},
        {"--address", nullptr, true, C_DEVICE,
         [](Options& o, const std::string& v) {
             // 0x00..0x07 and 0x78..0x7F are reserved by the I2C bus itself.
             o.address = static_cast<std::uint8_t>(
                 parseInteger("--address", v, 0x08, 0x77, "a 7-bit I2C address, 0x08..0x77 (0x28 or 0x29)"));
             o.address_given = true;
         }},
        {"--uart", nullptr, true, C_DEVICE,
         [](Options& o, const std::string& v) {
             if (v.empty()) throw UsageError("--uart needs a serial port, e.g. /dev/ttyUSB0");
             setBus(o, BusKind::Uart);
             o.uart_port = v;
         }},
        {"--baud", nullptr, true, C_DEVICE,
         [](Options& o, const std::string& v) {
             // Two checks with one message: parseInteger refuses what is not a number, such as
             // "9600x", and the next line refuses a number that is neither of the two rates, such
             // as 57600.
             const long b = parseInteger("--baud", v, 0, 10'000'000, "9600 or 115200");
             if (b != 9600 && b != 115200) throw UsageError(need("--baud", "9600 or 115200", v));
             o.baud = static_cast<int>(b);
             o.baud_given = true;
         }},
        {"--sim", nullptr, false, C_DEVICE, [](Options& o, const std::string&) { setBus(o, BusKind::Sim); }},
        {"--mode", nullptr, true, C_DEVICE,
         [](Options& o, const std::string& v) {
             for (const auto& m : MODES) {
                 if (equalsIgnoringCase(v, m.name)) {
                     o.mode = m.mode;
                     o.mode_given = true;
                     return;
                 }
             }
             std::string names;
             for (const auto& m : MODES) names += std::string(names.empty() ? "" : ", ") + m.name;
             throw UsageError("unknown mode '" + v + "'; one of: " + names);
         }},
        {"--axis", nullptr, true, C_DEVICE,
         [](Options& o, const std::string& v) {
             // Exactly two characters, the letter in either case and a digit 0 to 7. applyAxis
             // uses the digit as an array index without checking it again, so this test is what
             // keeps the index in range.
             if (v.size() != 2 || (v[0] != 'P' && v[0] != 'p') || v[1] < '0' || v[1] > '7') {
                 throw UsageError(need("--axis", "a placement P0..P7", v));
             }
             o.axis = v[1] - '0';
         }},
        {"--verbose", "-v", false, C_DEVICE, [](Options& o, const std::string&) { o.verbose = true; }},
        {"--reset", nullptr, false, C_INFO | C_READ | C_OFFSETS | C_VIEW,
         [](Options& o, const std::string&) { o.reset = true; }},
        {"--calibration", nullptr, true, C_INFO | C_READ | C_VIEW,
         [](Options& o, const std::string& v) {
             if (v.empty()) throw UsageError("--calibration needs a file name");
             o.calibration_file = v;
         }},
        {"--no-calibration", nullptr, false, C_INFO | C_READ | C_VIEW,
         [](Options& o, const std::string&) { o.no_calibration = true; }},
        {"--rate", nullptr, true, C_READ | C_VIEW,
         [](Options& o, const std::string& v) {
             o.rate = parseNumber("--rate", v, 0.0, 1000.0, "a rate in Hz above 0 and up to 1000");
             o.rate_given = true;
         }},
        {"--count", "-n", true, C_READ,
         [](Options& o, const std::string& v) {
             o.count = parseInteger("--count", v, 1, LONG_MAX, "a whole number of readings, at least 1");
         }},
        {"--duration", nullptr, true, C_READ,
         [](Options& o, const std::string& v) {
             o.duration = parseNumber("--duration", v, 0.0, 1e7, "a number of seconds above 0");
         }},
        {"--format", "-f", true, C_INFO | C_READ | C_CALIBRATE | C_OFFSETS | C_SELFTEST,
         [](Options& o, const std::string& v) {
             o.format_text = v;
             static constexpr std::pair<const char*, Format> names[] = {
                 {"auto", Format::Auto}, {"table", Format::Table}, {"csv", Format::Csv},
                 {"json", Format::Json}, {"text", Format::Text}};
             for (const auto& [name, f] : names) {
                 if (equalsIgnoringCase(v, name)) {
                     o.format = f;
                     return;
                 }
             }
             throw UsageError("unknown format '" + v + "'");
         }},
        {"--output", nullptr, true, C_INFO | C_READ | C_CALIBRATE | C_OFFSETS | C_SELFTEST,
         [](Options& o, const std::string& v) {
             if (v.empty()) throw UsageError("--output needs a file name");
             o.output = v;
         }},
        {"--raw", nullptr, false, C_READ, [](Options& o, const std::string&) { o.raw = true; }},
        {"--gpio", nullptr, true, C_READ,
         [](Options& o, const std::string& v) {
             // A sysfs number, or CHIP:LINE on the GPIO character device.
             if (const auto colon = v.rfind(':'); colon != std::string::npos) {
                 o.gpio_chip = v.substr(0, colon);
                 if (o.gpio_chip.empty()) throw UsageError(need("--gpio", "CHIP:LINE such as gpiochip0:17", v));
                 o.gpio = static_cast<int>(
                     parseInteger("--gpio", v.substr(colon + 1), 0, 100000, "CHIP:LINE such as gpiochip0:17"));
             } else {
                 o.gpio = static_cast<int>(parseInteger("--gpio", v, 0, 100000, "a GPIO line number"));
             }
         }},
        {"--any-motion", nullptr, true, C_READ,
         [](Options& o, const std::string& v) {
             char* end = nullptr;
             const double threshold = std::strtod(v.c_str(), &end);
             // Written as !(threshold > 0.0) instead of threshold <= 0.0 so that NaN is refused
             // too, since every comparison with NaN is false. The driver may still reject a
             // positive value, which runRead turns into a Failure.
             if (v.empty() || *end != '\0' || !(threshold > 0.0)) {
                 throw UsageError("--any-motion needs a positive threshold in m/s², not '" + v + "'");
             }
             o.any_motion = threshold;
         }},
        {"--save", "-o", true, C_CALIBRATE | C_OFFSETS | C_DEMO | C_VIEW,
         [](Options& o, const std::string& v) {
             // `calibrate --save` alone saves to the device's calibration store.
             if (v.empty() && o.command == "calibrate") {
                 o.save_to_store = true;
                 return;
             }
             if (v.empty()) throw UsageError("--save needs a file name");
             o.save = v;
         }},
        {"--keep", nullptr, false, C_DEMO, [](Options& o, const std::string&) { o.keep = true; }},
        {"--load", nullptr, true, C_OFFSETS,
         [](Options& o, const std::string& v) {
             if (v.empty()) throw UsageError("--load needs a file name");
             o.load = v;
         }},
        {"--power-cycle", nullptr, false, C_SIM, [](Options& o, const std::string&) { o.power_cycle = true; }},
        {"--timeout", nullptr, true, C_CALIBRATE,
         [](Options& o, const std::string& v) {
             o.timeout = parseNumber("--timeout", v, 0.0, 1e7, "a number of seconds above 0");
         }},
        {"--port", nullptr, true, C_VIEW,
         [](Options& o, const std::string& v) {
             o.port = static_cast<int>(parseInteger("--port", v, 0, 65535, "a TCP port, 1..65535 (0: any free one)"));
         }},
        {"--listen", nullptr, true, C_VIEW,
         [](Options& o, const std::string& v) {
             if (v.empty()) throw UsageError("--listen needs an address, e.g. 0.0.0.0");
             o.listen = v;
             o.listen_given = true;
         }},
        {"--allow-save", nullptr, false, C_VIEW, [](Options& o, const std::string&) { o.allow_save = true; }},
    };
    return table;
}

// Reads the arguments in one pass, applying each option as it is met, then checks the result as a
// whole. Options may stand before the command, so whether an option fits the command can be
// checked only after the loop. Throws UsageError for a bad command line.
Options parseArguments(int argc, char** argv) {
    Options o;
    // The options used, in order, for the check against the command after the loop.
    std::vector<const OptionDef*> seen;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Once the command is sim, the first word that is not an option starts the program to run,
        // and everything from there on belongs to that program. In "sim ls -l" the -l therefore
        // goes to ls. A "--" does the same and is itself left out.
        if (o.command == "sim" && (arg == "--" || arg.empty() || arg[0] != '-')) {
            for (int k = arg == "--" ? i + 1 : i; k < argc; ++k) o.exec_args.emplace_back(argv[k]);
            break;
        }
        if (arg == "-h" || arg == "--help") {
            o.help = true;
            continue;
        }
        if (arg == "-V" || arg == "--version") {
            o.version = true;
            continue;
        }
        if (arg.empty() || arg[0] != '-') {
            if (!o.command.empty()) {
                // "help read" is turned into "read --help", so that main has a single way to print
                // a command's help. A second ordinary word after any other command is an error.
                if (o.command == "help" && isCommand(arg)) {
                    o.help = true;
                    o.command = arg;
                    continue;
                }
                throw UsageError("unexpected argument '" + arg + "'", o.command);
            }
            if (!isCommand(arg)) throw UsageError("unknown command '" + arg + "'");
            o.command = arg;
            continue;
        }
        std::string name = arg;
        std::optional<std::string> value;
        const auto& table = optionTable();
        // The "--name=value" form, split at the first '=': "--save=a=b.bin" gives the value
        // "a=b.bin". An empty value after '=' still counts as given, so the next argument is not
        // swallowed.
        if (const auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        } else if (arg.size() > 2 && arg[1] != '-') {
            // A short option with its value attached, as getopt takes it: -n20, -fcsv.
            const std::string shortName = arg.substr(0, 2);
            const auto def = std::find_if(table.begin(), table.end(), [&](const OptionDef& d) {
                // Options without a value are left out on purpose: "-v5" does not become -v with a
                // value, but keeps its full text as the name and is reported as an unknown option.
                return d.alias != nullptr && shortName == d.alias && d.takes_value;
            });
            if (def != table.end()) {
                name = shortName;
                value = arg.substr(2);
            }
        }
        const auto it = std::find_if(table.begin(), table.end(), [&](const OptionDef& s) {
            return name == s.name || (s.alias != nullptr && name == s.alias);
        });
        if (it == table.end()) throw UsageError("unknown option '" + name + "'", o.command);
        if (it->takes_value && !value) {
            // `calibrate --save` may stand without a file. A following argument that begins with
            // '-' is taken as the next option, not as a file name; the test i + 1 >= argc must
            // come first, as there may be no following argument. A file whose name begins with '-'
            // can be given as --save=-name.
            const bool store = o.command == "calibrate" && std::string_view(it->name) == "--save" &&
                               (i + 1 >= argc || argv[i + 1][0] == '-');
            if (store) value = "";
            else if (i + 1 >= argc) throw UsageError(std::string(it->name) + " needs a value", o.command);
            else value = argv[++i];
        }
        if (!it->takes_value && value) throw UsageError(std::string(it->name) + " takes no value", o.command);
        try {
            it->apply(o, value.value_or(""));
        } catch (const UsageError& e) {
            // The handlers do not know the command, so the error is thrown again with it, for the
            // help hint in main.
            throw UsageError(e.what(), o.command);
        }
        seen.push_back(&*it);
    }
    // Without a command, or with plain help, there is nothing to check the options against; main
    // prints the general help.
    if (o.command.empty() || o.command == "help") return o;
    const unsigned bit = commandBit(o.command);
    for (const OptionDef* s : seen) {
        if ((s->commands & bit) == 0) {
            throw UsageError(std::string(s->name) + " does not apply to '" + o.command + "'", o.command);
        }
    }
    // Resolved here just for the two checks below; o.bus itself stays empty, so openSession can
    // still choose the virtual sensor for demo.
    const BusKind bus = o.bus.value_or(BusKind::I2c);
    if (o.address_given && bus != BusKind::I2c) throw UsageError("--address applies to an I2C bus only", o.command);
    if (o.baud_given && bus != BusKind::Uart) throw UsageError("--baud applies to --uart only", o.command);
    if (o.command == "read") {
        if (o.format == Format::Text) throw UsageError("read formats: auto, table, csv, json", o.command);
        if (o.gpio && o.rate_given) {
            throw UsageError("--rate does not apply with --gpio: the interrupt line paces the readings", o.command);
        }
        if (o.any_motion && !o.gpio) throw UsageError("--any-motion needs --gpio", o.command);
    }
    // These commands print one report instead of a series of rows, so table and csv mean nothing
    // to them. read has its own check above, which refuses text.
    if ((o.command == "offsets" || o.command == "info" || o.command == "calibrate" || o.command == "selftest") &&
        o.format != Format::Auto &&
        o.format != Format::Text && o.format != Format::Json) {
        throw UsageError(o.command + " formats: text, json", o.command);
    }
    // A warning and not an error: the address is valid on an I2C bus, just not one a BNO055 can be
    // strapped to, and the attempt goes ahead.
    if (o.address_given && o.address != 0x28 && o.address != 0x29) {
        std::fprintf(stderr,
                     "velorin: warning: a BNO055 answers at 0x28 (ADR low) or 0x29 (ADR high), not at 0x%02X\n",
                     o.address);
    }
    if (o.calibration_file && o.no_calibration) {
        throw UsageError("choose one: --calibration FILE or --no-calibration", o.command);
    }
    // Each of the two needs the other: --allow-save without a file has nowhere to save, and --save
    // without it would have no effect. runView relies on this when it reads the file name without
    // testing for it.
    if (o.command == "view" && o.allow_save != o.save.has_value()) {
        throw UsageError(o.allow_save ? "--allow-save needs --save FILE: where the page's button saves the offsets"
                                      : "--save applies to the view with --allow-save only",
                         o.command);
    }
    if (o.command == "sim" && o.power_cycle && !o.exec_args.empty()) {
        throw UsageError("--power-cycle runs no command: it acts on the chip of the running velorin sim", o.command);
    }
    // A request for help or for a power cycle is complete without a command to run, so those two
    // are let through. Beyond this check runSim can count on at least one entry in exec_args
    // unless it power-cycles.
    if (o.command == "sim" && o.exec_args.empty() && !o.help && !o.power_cycle) {
        throw UsageError("sim needs a command to run, e.g. velorin sim -- python3 examples/read_orientation.py",
                         o.command);
    }
    return o;
}

// ---------------------------------------------------------------------------
// Help

constexpr const char* BUS_HELP = R"(Bus (one of):
  --i2c PATH|N      I2C bus node, or its number as i2cdetect takes it (default /dev/i2c-1)
  --address ADDR    I2C address, decimal or 0x hex (default 0x28; 0x29 with ADR high)
  --uart PORT       serial port of a chip strapped for UART (PS1 high)
  --baud RATE       9600 or 115200 (default 115200)
  --sim             the moving virtual sensor, in this process
Chip:
  --mode NAME       operating mode: Config, AccOnly, MagOnly, GyroOnly, AccMag,
                    AccGyro, MagGyro, AMG, IMUPlus, Compass, M4G, NDOF_FMC_Off,
                    NDOF (default NDOF)
  --axis P0..P7     axis placement of the chip on the board (default: as powered up, P1)
  -v, --verbose     show the driver's information lines too
Chip state:
  --reset           reset the chip first (info, read, offsets, view); otherwise
                    they attach to it as it is, keeping its mode and calibration
  --calibration F   offsets to load when the chip has lost its own (after a
                    power-up or reset; info, read, view). Default: the device's
                    store, written by calibrate --save without a file
  --no-calibration  load none
)";

// Goes to the stream the caller chooses: standard output when help was asked for, standard error
// when the command was left out. An empty or unknown command gets the general text. These texts
// repeat defaults that live in Options and in the tables above, so a change there needs one here.
void printHelp(std::FILE* out, const std::string& command) {
    if (command == "selftest") {
        std::fprintf(out, "Usage: velorin selftest [BUS] [--format text|json] [--output FILE]\n\n"
                          "Brings the chip up, runs its built-in self-test (accelerometer, magnetometer,\n"
                          "gyroscope; the MCU's result is the power-on test's) and shows each part's\n"
                          "result and the system status. Exits 1 when a part failed.\n\n"
                          "  -f, --format F    text (default) or json\n"
                          "  --output FILE     write to FILE instead of standard output\n\n%s",
                     BUS_HELP);
    } else if (command == "info") {
        std::fprintf(out, "Usage: velorin info [BUS] [--mode NAME] [--axis Pn] [--format text|json] [--output FILE]\n\n"
                          "Brings the chip up and shows its identity (parts, firmware and bootloader\n"
                          "revisions), system status and error, clock status, power-on self-test,\n"
                          "mode, axis placement, calibration levels, temperature, orientation and\n"
                          "bus diagnostics.\n\n"
                          "  -f, --format F    text (default) or json\n"
                          "  --output FILE     write to FILE instead of standard output\n\n%s",
                     BUS_HELP);
    } else if (command == "read") {
        std::fprintf(out,
                     "Usage: velorin read [BUS] [--rate HZ] [--count N | --duration S] [--format F] [--output FILE]\n"
                     "                    [--raw] [--gpio PIN|CHIP:LINE [--any-motion M/S2]]\n\n"
                     "Streams the chip's output samples until --count rows, --duration seconds or\n"
                     "Ctrl-C. Each sample comes once, with its sequence number (a gap: samples\n"
                     "missed), the time the chip produced it and its calibration levels; frames\n"
                     "corrupted on the wire are caught. On a terminal the view updates in place;\n"
                     "otherwise each row is one line of CSV (with a header) or JSON. The stream's\n"
                     "counters close the run on standard error. --raw and --gpio use the polling\n"
                     "and interrupt-driven readers instead.\n\n"
                     "  --rate HZ         rows per second (default 10): in the fusion modes every\n"
                     "                    n-th sample of the chip's 100 Hz; in the others the\n"
                     "                    output rate to follow\n"
                     "  -n, --count N     stop after N readings\n"
                     "  --duration S      stop after S seconds\n"
                     "  -f, --format F    auto (table on a terminal, else csv), table, csv, json\n"
                     "  --output FILE     write to FILE instead of standard output\n"
                     "  --raw             only the raw sensors (accel, mag, gyro) from the 18-byte burst\n"
                     "  --gpio PIN        raw readings woken by the chip's interrupt line on sysfs GPIO PIN;\n"
                     "                    CHIP:LINE (e.g. gpiochip0:17): on the GPIO character device\n"
                     "  --any-motion M/S2 set the chip's accelerometer any-motion interrupt up (slope\n"
                     "                    threshold in m/s², routed to INT): a reading each time the\n"
                     "                    sensor starts moving\n\n"
                     "Units: accel, linear accel, gravity m/s²; mag µT; gyro rad/s; euler rad\n"
                     "(roll, pitch, heading) and also degrees; quaternion w x y z; temp °C;\n"
                     "seq = the chip's sample number; t = seconds since the stream started;\n"
                     "monotonic = CLOCK_MONOTONIC and wall = seconds since the epoch, both when the\n"
                     "chip produced the sample; calib_* = calibration levels 0..3.\n\n%s",
                     BUS_HELP);
    } else if (command == "calibrate") {
        std::fprintf(out, "Usage: velorin calibrate [BUS] [--save FILE] [--timeout S] [--format text|json] [--output FILE]\n\n"
                          "Shows the four calibration levels (0..3) with a hint for each sensor,\n"
                          "until all four reach 3; then saves the 22 offset bytes to FILE.\n\n"
                          "  -o, --save [FILE] where to save the offsets when fully calibrated\n"
                          "                    (checked for writing before calibration starts); with no\n"
                          "                    FILE, the device's store, which info, read and view load\n"
                          "                    after a power-up\n"
                          "  --timeout S       give up (exit 1) after S seconds\n"
                          "  -f, --format F    text (default; live levels) or json (one object at the end)\n"
                          "  --output FILE     write to FILE instead of standard output\n\n%s",
                     BUS_HELP);
    } else if (command == "offsets") {
        std::fprintf(out, "Usage: velorin offsets [BUS] [--load FILE] [--save FILE] [--format text|json] [--output FILE]\n\n"
                          "Prints the chip's 22 calibration offset bytes and their fields. With\n"
                          "--load, first writes FILE's offsets to the chip; with --save, writes the\n"
                          "chip's offsets to FILE (after any --load).\n\n%s",
                     BUS_HELP);
    } else if (command == "view") {
        std::fprintf(out,
                     "Usage: velorin view [BUS] [--port N] [--listen ADDRESS] [--rate HZ] [--allow-save --save FILE]\n\n"
                     "Serves a live view of the sensor to a browser: the board turned by the\n"
                     "quaternion, heading, roll and pitch, the last 10 s of acceleration,\n"
                     "angular rate, magnetic field and temperature, the calibration levels and\n"
                     "the bus counters. Ctrl-C ends it.\n\n"
                     "  --port N          TCP port (default 8055; 0 picks a free one)\n"
                     "  --listen ADDRESS  address to listen on (default 127.0.0.1, this machine only);\n"
                     "                    another machine can use an SSH tunnel instead:\n"
                     "                    ssh -L 8055:127.0.0.1:8055 pi@robot, then http://localhost:8055/\n"
                     "  --rate HZ         updates per second (default 50)\n"
                     "  --allow-save      show a \"save calibration\" button that saves the offsets\n"
                     "  -o, --save FILE   where that button saves them\n\n%s",
                     BUS_HELP);
    } else if (command == "sim") {
        std::fprintf(out,
                     "Usage: velorin sim [--i2c PATH] -- COMMAND [ARGS...]\n"
                     "       velorin sim [--i2c PATH] --power-cycle\n\n"
                     "Runs COMMAND with the moving virtual sensor answering at 0x28 on the I2C\n"
                     "bus node PATH (default /dev/i2c-1) and a virtual sysfs GPIO tree, through\n"
                     "a preloaded library: a program written for a board runs unchanged.\n"
                     "Every process COMMAND starts sees the same chip, as on a board: its mode,\n"
                     "settings and offsets stay from one process to the next, and processes at\n"
                     "the same time share its bus. The chip lives until COMMAND ends; the exit\n"
                     "status is COMMAND's (127: not found, 126: cannot be run).\n\n"
                     "  --power-cycle   inside COMMAND: cut and restore the chip's power (its\n"
                     "                  settings and offsets are lost, then it boots)\n\n"
                     "Environment passed on: VELORIN_SIM_BOOT_MS (boot time after a reset,\n"
                     "default %d), VELORIN_SIM_CALIB_SECONDS (time to full calibration, default 4).\n\n"
                     "Example: velorin sim -- sh -c 'velorin info && python3 my_script.py'\n",
                     SIM_BOOT_MS);
    } else if (command == "demo") {
        std::fprintf(out, "Usage: velorin demo [BUS] [--save FILE] [--keep]\n\n"
                          "A short tour on the moving virtual sensor (or the bus given): bring-up,\n"
                          "calibration until fully calibrated with the offsets saved (to FILE or a\n"
                          "temporary directory), a few seconds of live readings, restoring the\n"
                          "calibration after a reset, and the diagnostics.\n\n"
                          "  --keep    keep the temporary directory (removed when the demo ends)\n\n%s",
                     BUS_HELP);
    } else {
        std::fprintf(out,
                     "Usage: velorin COMMAND [OPTIONS]\n\n"
                     "Commands:\n"
                     "  info        bring the chip up and show identity, mode, calibration, diagnostics\n"
                     "  read        stream readings (live view, CSV or JSON lines)\n"
                     "  calibrate   live calibration levels; save the offsets once fully calibrated\n"
                     "  offsets     print, save or load the 22 calibration offset bytes\n"
                     "  selftest    run the chip's built-in self-test (exit 1 when a part fails)\n"
                     "  view        a live view of the sensor in a browser\n"
                     "  sim         run a program with the moving virtual sensor on its I2C bus\n"
                     "  demo        a short tour on the moving virtual sensor\n\n"
                     "Run 'velorin COMMAND --help' for a command's options; 'velorin --version' for the version.\n"
                     "Examples:\n"
                     "  velorin info --i2c /dev/i2c-1\n"
                     "  velorin read --sim --count 20 --format json\n"
                     "  velorin calibrate --save calib.bin\n"
                     "  velorin offsets --load calib.bin\n"
                     "  velorin sim -- python3 my_script.py\n");
    }
}

// ---------------------------------------------------------------------------
// Opening the device

bool isTerminal(std::FILE* f) { return isatty(fileno(f)) == 1; }

#ifdef VELORIN_HAVE_SIM
// Reads a non-negative number from the environment. Unset, empty, negative, not finite or with
// trailing text all count as not given, so the caller's default applies. No unit is implied: the
// boot time is read through it in milliseconds and the calibration time in seconds.
std::optional<double> envSeconds(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    char* end = nullptr;
    const double d = std::strtod(v, &end);
    // With no number at all strtod leaves end at the start of the text, whose first character is
    // not the terminator, so that case is refused here as well.
    if (*end != '\0' || !std::isfinite(d) || d < 0) return std::nullopt;
    return d;
}
#endif

// What a command holds while it talks to one sensor. Members are destroyed in reverse order: first
// the driver, then the motion that drives the virtual chip, then the chip. Moving imu above the
// other two would change that.
struct Session {
#ifdef VELORIN_HAVE_SIM
    std::shared_ptr<velorin::sim::Chip> chip;
    std::unique_ptr<velorin::sim::Motion> motion;
#endif
    std::unique_ptr<BNO055> imu;  // after the chip: destroyed before it
    // Names the bus in messages and reports, with control characters of user-supplied paths
    // already escaped.
    std::string description;
    // Not owned. It points at the Reporter that run keeps, and the helpers use it to silence the
    // driver's log around their probes.
    Reporter* reporter = nullptr;
    // The mode the chip was left in by openSession. consumeStream, streamAll and
    // calibrateUntilFull read it instead of asking the chip, so code that changes the mode later
    // has to update it.
    OpMode mode = OpMode::NDOF;
};

// placement must be 0..7, which the --axis handler checks. The chip keeps the axis order and the
// axis signs as two separate settings; both have to come from the same placement, or the readings
// would mix two orientations.
void applyAxis(BNO055& imu, int placement) {
    using velorin::AxisMapConfig;
    using velorin::AxisMapSign;
    static constexpr AxisMapConfig configs[] = {AxisMapConfig::P0, AxisMapConfig::P1, AxisMapConfig::P2,
                                                AxisMapConfig::P3, AxisMapConfig::P4, AxisMapConfig::P5,
                                                AxisMapConfig::P6, AxisMapConfig::P7};
    static constexpr AxisMapSign signs[] = {AxisMapSign::P0, AxisMapSign::P1, AxisMapSign::P2, AxisMapSign::P3,
                                            AxisMapSign::P4, AxisMapSign::P5, AxisMapSign::P6, AxisMapSign::P7};
    imu.setAxisRemap(configs[placement]);
    imu.setAxisSign(signs[placement]);
}

// Ctrl-C or SIGTERM only set a flag; commands end at these checks.
void checkInterrupted() {
    // Meant for the gaps between steps, where stopping is a failure and the exit status is 1. The
    // reading loops test g_stop themselves, because for read Ctrl-C is a normal way to end.
    if (g_stop) throw Failure("interrupted");
}

// The per-device calibration store: where `calibrate --save` keeps the
// offsets of one chip, and `info`, `read` and `view` find them after the chip
// lost them (power-up, reset).
std::string storeDirectory() {
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && xdg[0] == '/') {
        return std::string(xdg) + "/velorin";
    }
    if (::geteuid() == 0) return "/var/lib/velorin";
    const char* home = std::getenv("HOME");
    // Without a usable HOME the path falls back to the current directory.
    return std::string(home != nullptr && *home != '\0' ? home : ".") + "/.local/state/velorin";
}

// Names the chip by how it is reached, as nothing read from the chip goes into it: /dev/i2c-1 at
// 0x28 gives "i2c-1-0x28", /dev/ttyUSB0 gives "uart-ttyUSB0". Two sensors swapped on the same bus
// and address share one file. calibrate writes and openSession reads under this key, so both must
// pass the same bus.
std::string storeKey(const Options& o, BusKind bus) {
    // Replaces whatever is not a letter, digit, '-', '_' or '.' by '_', so the key stays a single
    // plain file name.
    auto clean = [](std::string text) {
        for (char& c : text) {
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') c = '_';
        }
        return text;
    };
    if (bus == BusKind::Uart) return "uart-" + clean(std::filesystem::path(o.uart_port).filename().string());
    const std::string address = format("0x%02x", o.address);
    if (bus == BusKind::Sim) return "sim-" + address;
    return clean(std::filesystem::path(o.i2c_path).filename().string()) + "-" + address;
}

std::string storePath(const Options& o, BusKind bus) { return storeDirectory() + "/" + storeKey(o, bus) + ".bin"; }

// Why the bus or the chip could not be reached, from the driver's reason.
[[noreturn]] void failToReach(const Session& s, const Options& o, BusKind bus, const velorin::ErrorInfo& e) {
    using velorin::ErrorCode;
    // Turns the driver's error code into advice for the user. Codes with a clear cause get their
    // own message; the rest fall through to the checklist for wiring, power and address. It leaves
    // by an exception in every case, which the caller relies on.
    const bool serial = bus == BusKind::Uart;
    const std::string path = shown(serial ? o.uart_port : o.i2c_path);
    switch (e.code) {
        case ErrorCode::NoBusNode:
            if (serial) {
                throw Failure("no serial port " + path +
                              ": check the adapter is plugged in (ls /dev/ttyUSB* /dev/ttyAMA* /dev/serial*)");
            }
            throw Failure("no I2C bus node " + path +
                          ": enable I2C (on a Raspberry Pi: sudo raspi-config, Interface Options, I2C) and "
                          "check which buses exist with ls /dev/i2c-*; or try the virtual sensor with --sim");
        case ErrorCode::PermissionDenied:
            if (serial) {
                throw Failure("permission denied opening " + path +
                              ": add yourself to the dialout group (sudo usermod -aG dialout $USER, then log in "
                              "again) or run with sudo");
            }
            throw Failure("permission denied opening " + path +
                          ": add yourself to the i2c group (sudo usermod -aG i2c $USER, then log in again) or "
                          "run with sudo");
        case ErrorCode::NotI2cAdapter:
            throw Failure(path + " is not an I2C adapter (" + std::strerror(e.sys_errno) +
                          "): name an I2C bus node such as /dev/i2c-1 (ls /dev/i2c-*)");
        case ErrorCode::NotSerialPort:
            throw Failure(path + " is not a serial port (" + std::strerror(e.sys_errno) +
                          "): name the port of the adapter, such as /dev/ttyUSB0 or /dev/serial0");
        case ErrorCode::WrongChip:
            throw Failure(format("a chip answers on %s, but it is not a BNO055 (chip id 0x%02X, not 0xA0)",
                                 s.description.c_str(), e.chip_id));
        default: break;
    }
    // The system's own reason is added just when there is one; a chip that stays silent may leave
    // no errno.
    const std::string why = e.sys_errno != 0 ? std::string(" (") + std::strerror(e.sys_errno) + ")" : std::string();
    if (serial) {
        throw Failure("no BNO055 answers on " + s.description + why +
                      ": check TX/RX are crossed, the chip is strapped for UART (PS1 high, PS0 low) "
                      "and powered");
    }
    // i2cdetect takes the bus number: /dev/i2c-3 is bus 3.
    const std::string node = std::filesystem::path(o.i2c_path).filename().string();
    // For /dev/i2c-3 the file name is "i2c-3" and the text from position 4 is "3", giving
    // "i2cdetect -y 3". For a node with another name the letter N stands as a placeholder in the
    // hint.
    const std::string bus_number = node.rfind("i2c-", 0) == 0 ? node.substr(4) : "N";
    throw Failure("no BNO055 answers on " + s.description + why +
                  ": check wiring and power, and the address (0x28 with ADR low, 0x29 with ADR high; "
                  "i2cdetect -y " + bus_number + " lists what answers)");
}

// All zeros is taken as "this chip holds no calibration", the state after a power-up or reset.
// Both the choice of bring-up in openSession and the loading of the store depend on it.
bool allZero(const velorin::OffsetBytes& b) {
    return std::all_of(b.begin(), b.end(), [](std::uint8_t v) { return v == 0; });
}

// Loads the stored (or named) calibration into a chip that has lost its own
// (all offsets zero, as after a power-up or reset), and says so.
void loadStoredCalibration(Session& s, const Options& o, BusKind bus) {
    // Order of choice: --no-calibration ends it here, a file named by the user comes next, then
    // the store. A store file that does not exist is the normal case before a first calibration
    // and passes in silence, while a named file is tried anyway so that its absence is reported.
    if (o.no_calibration) return;
    const std::string path = o.calibration_file.value_or(storePath(o, bus));
    if (!o.calibration_file && ::access(path.c_str(), F_OK) != 0) return;
    velorin::OffsetBytes current{};
    s.reporter->setQuiet(true);
    // Both parts are needed: if the read fails, nothing is known about the chip's offsets and they
    // are left alone. Offsets that are not all zero belong to a chip that has kept its
    // calibration, and a stored file must not replace them.
    const bool lost = s.imu->getSensorOffsets(current) && allZero(current);
    s.reporter->setQuiet(false);
    if (!lost) return;
    s.reporter->setQuiet(true);
    // The driver is silenced because the outcome is told in one line below, with the driver's last
    // error as the reason. Failure is a warning only: readings work without stored offsets.
    const bool loaded = s.imu->loadCalibrationFile(path);
    s.reporter->setQuiet(false);
    if (loaded) {
        std::fprintf(stderr, "velorin: loaded the calibration from %s\n", shown(path).c_str());
    } else {
        std::fprintf(stderr, "velorin: warning: could not load the calibration from %s: %s\n", shown(path).c_str(),
                     shown(s.reporter->lastError()).c_str());
    }
}

// How a command brings the chip up: attached as it is (its mode and
// calibration survive), or reset to a known state.
enum class Bringup { Attach, Reset };

std::unique_ptr<Session> openSession(const Options& o, Reporter& reporter, Bringup how = Bringup::Attach,
                                     bool default_sim = false) {
    // Opens the bus and leaves the chip ready for the command. It builds the driver, attaches,
    // decides from the chip's mode and offsets whether it can be used as it is or needs a full
    // begin, then loads stored offsets and sets the axis placement. It returns a usable session or
    // throws.
    auto s = std::make_unique<Session>();
    s->reporter = &reporter;
    s->mode = o.mode;
    // default_sim counts only if no bus option was given, so `demo --i2c 1` runs on the board.
    const BusKind bus = o.bus.value_or(default_sim ? BusKind::Sim : BusKind::I2c);
    if (bus == BusKind::Sim) {
#ifdef VELORIN_HAVE_SIM
        // The session shares the chip with the motion and with the transport. The motion is
        // started before the driver exists, so the virtual sensor is already moving when it is
        // first read.
        s->chip = std::make_shared<velorin::sim::Chip>();
        s->chip->setBootTime(std::chrono::milliseconds(
            static_cast<long>(envSeconds("VELORIN_SIM_BOOT_MS").value_or(SIM_BOOT_MS))));
        velorin::sim::MotionSettings settings;
        // The variable is in seconds and may have a fraction: the default 4.0 * 1000.0 gives 4000
        // ms, and 0.5 gives 500 ms.
        settings.calibration_time = std::chrono::milliseconds(
            static_cast<long>(envSeconds("VELORIN_SIM_CALIB_SECONDS").value_or(SIM_CALIB_SECONDS) * 1000.0));
        s->motion = std::make_unique<velorin::sim::Motion>(s->chip, settings);
        s->motion->start();
        s->imu = std::make_unique<BNO055>(std::make_unique<velorin::sim::SimTransport>(s->chip));
        s->description = "virtual BNO055 (moving, in this process)";
#else
        throw Failure("this build has no virtual chip (configure with VELORIN_BUILD_SIM=ON for --sim)");
#endif
    } else if (bus == BusKind::Uart) {
        BNO055::UARTConfig config;
        config.port = o.uart_port;
        config.baudrate = o.baud;
        s->imu = std::make_unique<BNO055>(config);
        s->description = format("%s at %d baud", shown(o.uart_port).c_str(), o.baud);
    } else {
        s->imu = std::make_unique<BNO055>(o.address, o.i2c_path);
        s->description = format("%s, address 0x%02X", shown(o.i2c_path).c_str(), o.address);
    }
    // Installed before the first contact with the chip, so that errors from attach onwards are
    // recorded for lastError.
    s->imu->setLogger(reporter.logger());

    // Attaching first also tells quickly whether a BNO055 answers at all:
    // begin() alone would retry for minutes.
    reporter.setQuiet(true);
    const bool attached = s->imu->attach();
    reporter.setQuiet(false);
    // Comes before the attach result is judged: if the user pressed Ctrl-C meanwhile, the message
    // should be "interrupted" and not advice about wiring.
    checkInterrupted();
    if (!attached) failToReach(*s, o, bus, s->imu->lastError());

    // usable stays false if the mode cannot be read or is above NDOF, the highest mode the tool
    // knows. Such a chip is not attached to but brought up with begin. The exception is swallowed
    // because begin is the answer to it.
    OpMode chip_mode = OpMode::Config;
    bool usable = false;
    try {
        chip_mode = s->imu->getMode();
        usable = static_cast<std::uint8_t>(chip_mode) <= static_cast<std::uint8_t>(OpMode::NDOF);
    } catch (const velorin::IMUError&) {
    }
    // A chip in CONFIG mode with no offsets has just powered up or been
    // reset: nothing on it is worth keeping, so it is brought up from a
    // known state (default units among them).
    if (usable && chip_mode == OpMode::Config) {
        velorin::OffsetBytes offsets{};
        reporter.setQuiet(true);
        const bool read = s->imu->getSensorOffsets(offsets);
        reporter.setQuiet(false);
        // A chip in CONFIG that does hold offsets was probably left so by another program, and its
        // calibration is kept. If the offsets cannot be read, the chip is brought up afresh.
        usable = read && !allZero(offsets);
    }
    // The commands that show readings. They alone load the stored calibration and take a chip out
    // of CONFIG mode; offsets and selftest see it as it is.
    const bool use_store = o.command == "info" || o.command == "read" || o.command == "view";
    if (how == Bringup::Reset || o.reset || !usable) {
        // begin is used for a bring-up by Reset, for --reset and for a chip that is not usable. It
        // is passed the requested mode, or NDOF when none was requested, and s->mode already holds
        // the same value from above.
        if (!s->imu->begin(o.mode)) {
            const auto e = s->imu->lastError();
            if (e.code == velorin::ErrorCode::WrongChip) failToReach(*s, o, bus, e);
            const std::string why = reporter.lastError();
            throw Failure("bring-up failed on " + s->description + (why.empty() ? "" : ": " + shown(why)));
        }
    } else {
        // Readings need an operating mode: a chip kept in CONFIG gets the default.
        OpMode wanted = o.mode_given ? o.mode : chip_mode;
        if (!o.mode_given && chip_mode == OpMode::Config && use_store) wanted = o.mode;
        // The mode is written only if it differs, so attaching to a chip that is already right
        // does not disturb it.
        if (wanted != chip_mode) s->imu->setMode(wanted);
        s->mode = wanted;
    }
    // calibrate and demo pass Bringup::Reset and start from empty offsets, so the store is skipped
    // for them. The --reset option is a different thing: there how is still Attach, and the stored
    // offsets are loaded after the reset.
    if (use_store && how != Bringup::Reset) loadStoredCalibration(*s, o, bus);
    if (o.axis) applyAxis(*s->imu, *o.axis);
    return s;
}

// ---------------------------------------------------------------------------
// Output helpers

// Whole writes to stdout; false once the reader of our output has gone.
int g_output_errno = 0;  // why the last failed write of the output failed

// Each piece is flushed at once, so a reader at the other end of a pipe gets a row as soon as it
// is made and a failed write shows up in this call, not at exit. errno is kept for checkOutput,
// because later calls may overwrite it.
bool emit(const std::string& text) {
    const bool ok = std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
    if (!ok) g_output_errno = errno;
    return ok;
}

// A closed pipe (the reader went away: `velorin ... | head`) ends a command
// quietly; any other failure to write the output (a full disk, a closed
// descriptor) is an error.
void checkOutput() {
    // Returns without a word for a closed pipe and when no write has failed; otherwise throws. A
    // caller that stops on a failed emit should ask here whether that was an error.
    if (g_output_errno != 0 && g_output_errno != EPIPE) {
        throw Failure(std::string("cannot write the output: ") + std::strerror(g_output_errno));
    }
}

// Goes on after a closed pipe. runCalibrate depends on this: if the reader of its output has gone,
// the offsets are still saved.
void emitChecked(const std::string& text) {
    if (!emit(text)) checkOutput();
}


// A vector as a JSON array. The format for one number is repeated three times, "[%.4f,%.4f,%.4f]"
// by default, so fmt must take exactly one floating-point value.
std::string vec(const velorin::Vector3& v, const char* fmt = "%.4f") {
    std::string f = std::string("[") + fmt + "," + fmt + "," + fmt + "]";
    return format(f.c_str(), v.x, v.y, v.z);
}

// The same three numbers as CSV fields, without a comma before or after; the caller places the
// separators.
std::string csvVec(const velorin::Vector3& v, const char* fmt = "%.4f") {
    std::string f = std::string(fmt) + "," + fmt + "," + fmt;
    return format(f.c_str(), v.x, v.y, v.z);
}

// For angles held in a vector: x is roll, y pitch and z heading, and the order is kept. 1.5708 rad
// comes out as about 90.00.
velorin::Vector3 toDegrees(const velorin::Vector3& rad) {
    return {static_cast<float>(rad.x * RAD_TO_DEG), static_cast<float>(rad.y * RAD_TO_DEG),
            static_cast<float>(rad.z * RAD_TO_DEG)};
}

const char* CSV_HEADER_RAW = "t,accel_x,accel_y,accel_z,mag_x,mag_y,mag_z,gyro_x,gyro_y,gyro_z\n";

// One row for a full reading, 27 fields with t first. Their order must match the names in
// CSV_HEADER_STREAM from accel_x to temp, since the stream's csvLine reuses this row and puts its
// own columns around it.
std::string csvLine(double t, const BNO055::AllData& d) {
    const auto deg = toDegrees(d.euler);
    return format("%.3f,", t) + csvVec(d.accel) + "," + csvVec(d.mag) + "," + csvVec(d.gyro) + "," +
           format("%.5f,%.5f,%.5f,%.2f,%.2f,%.2f,", d.euler.x, d.euler.y, d.euler.z, deg.x, deg.y, deg.z) +
           csvVec(d.linear_accel) + "," + csvVec(d.gravity) + "," +
           format("%.5f,%.5f,%.5f,%.5f,%d\n", d.quat.w, d.quat.x, d.quat.y, d.quat.z, d.temp);
}

std::string csvLine(double t, const BNO055::RawSensorData& d) {
    return format("%.3f,", t) + csvVec(d.accel) + "," + csvVec(d.mag) + "," + csvVec(d.gyro) + "\n";
}

// One JSON object and a newline. The stream's jsonLine cuts this text at the "accel" key and takes
// off the last two characters, so "accel" has to stay directly after t and the text has to end in
// a brace and a newline.
std::string jsonLine(double t, const BNO055::AllData& d) {
    const auto deg = toDegrees(d.euler);
    return format("{\"t\":%.3f,\"accel\":", t) + vec(d.accel) + ",\"mag\":" + vec(d.mag) + ",\"gyro\":" +
           vec(d.gyro) +
           format(",\"euler\":{\"roll\":%.5f,\"pitch\":%.5f,\"heading\":%.5f}", d.euler.x, d.euler.y, d.euler.z) +
           format(",\"euler_deg\":{\"roll\":%.2f,\"pitch\":%.2f,\"heading\":%.2f}", deg.x, deg.y, deg.z) +
           ",\"linear_accel\":" + vec(d.linear_accel) + ",\"gravity\":" + vec(d.gravity) +
           format(",\"quat\":{\"w\":%.5f,\"x\":%.5f,\"y\":%.5f,\"z\":%.5f},\"temp\":%d}\n", d.quat.w, d.quat.x,
                  d.quat.y, d.quat.z, d.temp);
}

std::string jsonLine(double t, const BNO055::RawSensorData& d) {
    return format("{\"t\":%.3f,\"accel\":", t) + vec(d.accel) + ",\"mag\":" + vec(d.mag) + ",\"gyro\":" +
           vec(d.gyro) + "}\n";
}

std::string levelsText(const velorin::CalibrationStatus& c) {
    return format("sys %u/3  gyro %u/3  accel %u/3  mag %u/3", c.sys, c.gyro, c.accel, c.mag);
}

// A block of lines redrawn in place on a terminal.
class LiveView {
public:
    // Gives the cursor back whichever way the owner's scope is left, by a return or by an
    // exception.
    ~LiveView() { finish(); }
    // Moves the cursor up over the block drawn last time and writes the new one on top. Each line
    // ends with the code that clears the rest of the row, so a shorter text leaves no old
    // characters behind. A block should keep its number of lines: a shorter one would leave the
    // tail of the old one on screen. Returns false when the output has gone.
    bool draw(const std::vector<std::string>& lines) {
        std::string out;
        if (!started_) out += "\033[?25l";  // hide the cursor
        // Skipped on the first draw, when there is nothing to go back over. After a block of 11
        // lines this sends the code to move up 11 rows.
        if (lines_ > 0) out += format("\033[%zuA", lines_);
        for (const auto& l : lines) out += "\r" + l + "\033[K\n";
        started_ = true;
        lines_ = lines.size();
        return emit(out);
    }
    void finish() {
        // The started_ test makes a second call harmless and keeps escape codes out of the output
        // of runs that drew nothing, such as CSV into a file.
        if (started_) emit("\033[?25h");
        started_ = false;
    }

private:
    bool started_ = false;
    std::size_t lines_ = 0;
};

// Eleven lines on each call; a failed calibration read is shown as "unavailable" in its line and
// does not drop it, so LiveView can redraw in place. The stream's version overwrites the first
// line with its own.
std::vector<std::string> tableLines(const BNO055::AllData& d, double t, long n,
                                    const std::optional<velorin::CalibrationStatus>& calib) {
    const auto deg = toDegrees(d.euler);
    return {
        format("  reading %-6ld t %8.2f s", n, t),
        format("  heading %7.2f°   roll %7.2f°   pitch %7.2f°", deg.z, deg.x, deg.y),
        format("  quaternion   w %+.4f  x %+.4f  y %+.4f  z %+.4f", d.quat.w, d.quat.x, d.quat.y, d.quat.z),
        format("  accel        x %+8.3f  y %+8.3f  z %+8.3f  m/s²", d.accel.x, d.accel.y, d.accel.z),
        format("  linear accel x %+8.3f  y %+8.3f  z %+8.3f  m/s²", d.linear_accel.x, d.linear_accel.y,
               d.linear_accel.z),
        format("  gravity      x %+8.3f  y %+8.3f  z %+8.3f  m/s²", d.gravity.x, d.gravity.y, d.gravity.z),
        format("  mag          x %+8.2f  y %+8.2f  z %+8.2f  µT", d.mag.x, d.mag.y, d.mag.z),
        format("  gyro         x %+8.3f  y %+8.3f  z %+8.3f  rad/s", d.gyro.x, d.gyro.y, d.gyro.z),
        format("  temperature  %d °C", d.temp),
        "  calibration  " + (calib ? levelsText(*calib) : std::string("unavailable")),
        "  (Ctrl-C to stop)",
    };
}

std::vector<std::string> tableLines(const BNO055::RawSensorData& d, double t, long n,
                                    const std::optional<velorin::CalibrationStatus>&) {
    return {
        format("  reading %-6ld t %8.2f s", n, t),
        format("  accel  x %+8.3f  y %+8.3f  z %+8.3f  m/s²", d.accel.x, d.accel.y, d.accel.z),
        format("  mag    x %+8.2f  y %+8.2f  z %+8.2f  µT", d.mag.x, d.mag.y, d.mag.z),
        format("  gyro   x %+8.3f  y %+8.3f  z %+8.3f  rad/s", d.gyro.x, d.gyro.y, d.gyro.z),
        "  (Ctrl-C to stop)",
    };
}

// One short human line, for the demo's live readings when not on a terminal.
std::string summaryLine(double t, const BNO055::AllData& d) {
    const auto deg = toDegrees(d.euler);
    // |g| is the length of the gravity vector, the root of the sum of squares: (0, 0, 9.81) gives
    // 9.81. It does not depend on how the sensor is turned, so a viewer can check it at a glance.
    return format("  t %5.2f s  heading %6.1f°  roll %6.1f°  pitch %6.1f°  |g| %5.2f m/s²  %d °C\n", t, deg.z,
                  deg.x, deg.y,
                  std::sqrt(d.gravity.x * d.gravity.x + d.gravity.y * d.gravity.y + d.gravity.z * d.gravity.z),
                  d.temp);
}

// ---------------------------------------------------------------------------
// Streaming readings

template <typename Sample>
class SampleQueue {
public:
    // Called from the driver's reader callback. It does not wait for the consumer: at capacity the
    // oldest reading goes, so the newest data survives a slow output. The time is taken here, so t
    // tells when the reading arrived and not when it was written.
    void push(const Sample& s) {
        {
            std::lock_guard lock(mutex_);
            if (items_.size() >= kCapacity) {
                items_.pop_front();
                ++dropped_;
            }
            items_.push_back({Clock::now(), s});
        }
        // Notified after the lock is released, so the woken consumer does not run straight into a
        // mutex that is still held.
        ready_.notify_one();
    }
    // Waits until there is a reading or until wait has passed, then empties the queue in order of
    // arrival. An empty result means the time ran out. The condition is tested under the lock, so
    // a reading pushed just before the call is not missed.
    std::vector<std::pair<Clock::time_point, Sample>> takeAll(Clock::duration wait) {
        std::unique_lock lock(mutex_);
        ready_.wait_for(lock, wait, [this] { return !items_.empty(); });
        std::vector<std::pair<Clock::time_point, Sample>> out(items_.begin(), items_.end());
        items_.clear();
        return out;
    }

    // Readings pushed out unwritten because the output fell behind.
    unsigned long dropped() {
        std::lock_guard lock(mutex_);
        return dropped_;
    }

private:
    // At 100 readings a second this covers about ten seconds of stalled output before readings are
    // lost.
    static constexpr std::size_t kCapacity = 1000;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::pair<Clock::time_point, Sample>> items_;
    // Counts the readings discarded by push; guarded by mutex_ like the queue itself.
    unsigned long dropped_ = 0;
};

template <typename Sample>
void warnDropped(SampleQueue<Sample>& queue) {
    // Asked after the reader has been stopped, so the number no longer changes.
    if (const unsigned long n = queue.dropped()) {
        std::fprintf(stderr, "velorin: warning: %lu readings were dropped: the output did not keep up\n", n);
    }
}

// What a stream needs to know, apart from the chip. Auto must be resolved before it gets here: the
// loops have no branch for it. When neither count nor duration is set, the stream runs until it is
// interrupted or the output fails.
struct StreamSettings {
    double rate = 10.0;
    std::optional<long> count;
    std::optional<double> duration;
    Format format = Format::Csv;  // Table, Csv, Json, or Text (the demo's summary lines)
    std::optional<int> gpio;
    std::string gpio_chip;
};

// Why a stream ended. A closed output is a result and not an exception, so the caller can stop the
// reader first and then let checkOutput decide whether it was an error.
enum class StreamEnd { Done, Interrupted, OutputClosed };

template <typename Sample>
StreamEnd consume(Session& s, const StreamSettings& st, SampleQueue<Sample>& queue, const char* csv_header,
                  bool gpio, Clock::time_point t0, unsigned errors_before) {
    // The writing half of streamRaw: it takes readings from the queue and prints them until the
    // count, the deadline, Ctrl-C or a failed write. The reader is started and stopped by the
    // caller, also when this throws.
    std::optional<Clock::time_point> deadline;
    if (st.duration) deadline = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*st.duration));
    if (st.format == Format::Csv && !emit(csv_header)) return StreamEnd::OutputClosed;

    LiveView view;
    long n = 0;
    auto last_draw = Clock::time_point{};
    auto last_calib = Clock::time_point{};
    std::optional<velorin::CalibrationStatus> calib;
    // The newest reading, used for the table: there one reading is shown per redraw, while CSV and
    // JSON print each one.
    std::optional<std::pair<Clock::time_point, Sample>> latest;
    for (;;) {
        if (g_stop) return StreamEnd::Interrupted;
        const auto now = Clock::now();
        if (deadline && now >= *deadline) break;
        // The interrupt reader can fail on its own thread after it was started successfully, and
        // the growing error count is the sign of that. The test applies only while no reading has
        // come; once the line has worked, a later error does not end the run.
        if (gpio && s.reporter->errors() != errors_before && n == 0) {
            throw Failure("the interrupt reader stopped: " + s.reporter->lastError() +
                          " (is sysfs GPIO available, and is the line number right?)");
        }
        auto wait = std::chrono::duration_cast<Clock::duration>(50ms);
        // Waits 50 ms at most, so Ctrl-C is noticed soon even if no reading comes, and less near
        // the end: with 20 ms left the wait is 20 ms and the run does not overshoot its duration.
        if (deadline) wait = std::min(wait, *deadline - now);
        for (const auto& [when, sample] : queue.takeAll(wait)) {
            // Judged by the time of arrival. A reading stamped after the deadline is not counted
            // or printed, and neither are those behind it in the queue, which are later still.
            if (deadline && when > *deadline) break;
            ++n;
            const double t = std::chrono::duration<double>(when - t0).count();
            bool ok = true;
            if (st.format == Format::Csv) ok = emit(csvLine(t, sample));
            else if (st.format == Format::Json) ok = emit(jsonLine(t, sample));
            else if (st.format == Format::Text) {
                // Chosen at compile time, because summaryLine exists for full readings only and
                // would not compile for raw ones.
                if constexpr (std::is_same_v<Sample, BNO055::AllData>) ok = emit(summaryLine(t, sample));
            } else latest = {when, sample};
            if (!ok) return StreamEnd::OutputClosed;
            // Leaves the inner loop alone. The same test further down ends the run, after the
            // table has had its chance to draw.
            if (st.count && n >= *st.count) break;
        }
        // Redraws at most about 15 times a second; drawing each reading would cost much output
        // that the eye cannot follow.
        if (st.format == Format::Table && latest && Clock::now() - last_draw >= 66ms) {
            if constexpr (std::is_same_v<Sample, BNO055::AllData>) {
                // The levels need a bus transfer of their own, so they are refreshed twice a
                // second and not at each redraw. A failed read shows as "unavailable" and does not
                // end the stream.
                if (Clock::now() - last_calib >= 500ms) {
                    last_calib = Clock::now();
                    try {
                        calib = s.imu->getCalibrationStatus();
                    } catch (const velorin::IMUError&) {
                        calib.reset();
                    }
                }
            }
            last_draw = Clock::now();
            if (!view.draw(tableLines(latest->second, std::chrono::duration<double>(latest->first - t0).count(), n,
                                      calib))) {
                return StreamEnd::OutputClosed;
            }
        }
        if (st.count && n >= *st.count) break;
    }
    // The limit on redraws may have skipped the last reading, so it is drawn once more and the
    // table left on screen agrees with the final count.
    if (st.format == Format::Table && latest) {
        view.draw(tableLines(latest->second, std::chrono::duration<double>(latest->first - t0).count(), n, calib));
    }
    return StreamEnd::Done;
}

// ---------------------------------------------------------------------------
// The sample stream: each chip sample once, numbered and timestamped.

const char* CSV_HEADER_STREAM =
    "seq,t,monotonic,wall,accel_x,accel_y,accel_z,mag_x,mag_y,mag_z,gyro_x,gyro_y,gyro_z,"
    "euler_roll,euler_pitch,euler_heading,roll_deg,pitch_deg,heading_deg,"
    "linear_x,linear_y,linear_z,gravity_x,gravity_y,gravity_z,quat_w,quat_x,quat_y,quat_z,temp,"
    "calib_sys,calib_gyro,calib_accel,calib_mag\n";

// Times of a sample: since the stream started, CLOCK_MONOTONIC and wall clock
// (seconds since the epoch), all from the chip's production time.
struct SampleTimes {
    double t;
    double monotonic;
    double wall;
};

// Builds on the row for the plain reading. The newline is taken off, everything up to the first
// comma (the dummy time 0.000) is dropped, and the stream's four columns go in front and the four
// levels behind: 4 + 26 + 4 = 34 fields, as in CSV_HEADER_STREAM.
std::string csvLine(const velorin::StreamSample& s, const SampleTimes& when) {
    const auto& c = s.calibration;
    std::string line = format("%llu,%.6f,%.6f,%.6f,", static_cast<unsigned long long>(s.sequence), when.t,
                              when.monotonic, when.wall);
    std::string rest = csvLine(0.0, s.data);  // "t,..." of the reading; the t is replaced
    rest.pop_back();
    line += rest.substr(rest.find(',') + 1);
    return line + format(",%u,%u,%u,%u\n", c.sys, c.gyro, c.accel, c.mag);
}

// Splices the plain reading's JSON in the same way: the text before the "accel" key is dropped,
// then the newline and the closing brace. The new beginning supplies seq and the times, the new
// end the calibration and its own brace.
std::string jsonLine(const velorin::StreamSample& s, const SampleTimes& when) {
    const auto& c = s.calibration;
    std::string rest = jsonLine(0.0, s.data);  // {"t":...,"accel":...}
    rest = rest.substr(rest.find(",\"accel\""));
    rest.pop_back();  // newline
    rest.pop_back();  // closing brace
    return format("{\"seq\":%llu,\"t\":%.6f,\"monotonic\":%.6f,\"wall\":%.6f",
                  static_cast<unsigned long long>(s.sequence), when.t, when.monotonic, when.wall) +
           rest + format(",\"calibration\":{\"sys\":%u,\"gyro\":%u,\"accel\":%u,\"mag\":%u}}\n", c.sys, c.gyro,
                         c.accel, c.mag);
}

std::vector<std::string> tableLines(const velorin::StreamSample& s, const SampleTimes& when, long n) {
    std::vector<std::string> lines = tableLines(s.data, when.t, n, s.calibration);
    // The first line is replaced, not added, so the number of lines stays the same. "unchecked"
    // stands for a sample whose confirmed flag is not set.
    lines[0] = format("  sample %-8llu t %8.3f s   monotonic %.6f s   %s", static_cast<unsigned long long>(s.sequence),
                      when.t, when.monotonic, s.confirmed ? "confirmed" : "unchecked");
    return lines;
}

// Printed on standard error, which keeps the CSV or JSON on standard output free of it. The period
// is converted from nanoseconds: 10,000,000 is shown as 10.000 ms.
std::string streamSummary(const velorin::StreamStats& st, long rows) {
    return format("velorin: stream: %ld rows, %llu samples delivered, %llu missed, %llu dropped, %llu corrupted "
                  "frames caught, %llu unconfirmed, %llu read failures, %llu resyncs, period %.3f ms\n",
                  rows, static_cast<unsigned long long>(st.delivered), static_cast<unsigned long long>(st.missed),
                  static_cast<unsigned long long>(st.dropped), static_cast<unsigned long long>(st.corrupted),
                  static_cast<unsigned long long>(st.unconfirmed), static_cast<unsigned long long>(st.read_failures),
                  static_cast<unsigned long long>(st.resyncs), static_cast<double>(st.period_ns) / 1e6);
}

// Takes samples from the driver's running stream and prints them. rows is the caller's variable,
// so the count is there for the summary whatever the reason for ending. In table form it counts
// the samples kept, including those not drawn.
StreamEnd consumeStream(Session& s, const StreamSettings& st, long& rows) {
    const auto t0 = Clock::now();
    std::optional<Clock::time_point> deadline;
    if (st.duration)
        deadline = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*st.duration));
    if (st.format == Format::Csv && !emit(CSV_HEADER_STREAM)) return StreamEnd::OutputClosed;
    timespec mono{}, wall{};
    clock_gettime(CLOCK_MONOTONIC, &mono);
    clock_gettime(CLOCK_REALTIME, &wall);
    // The two clocks are compared once, at the start. Each sample's wall time is its monotonic
    // time plus this fixed offset: 1000.0 s against a wall clock of 5000.0 gives 4000.0, and a
    // sample at 1002.5 is stamped 5002.5. Setting the system clock during the run therefore does
    // not make the wall column jump.
    const double wall_offset = (static_cast<double>(wall.tv_sec) + wall.tv_nsec * 1e-9) -
                               (static_cast<double>(mono.tv_sec) + mono.tv_nsec * 1e-9);
    // The same moment as t0, as a number on the scale of the samples' timestamps. This rests on
    // steady_clock running on CLOCK_MONOTONIC, as it does on Linux, so that sample times can be
    // subtracted directly.
    const double t0_mono = std::chrono::duration<double>(t0.time_since_epoch()).count();
    // In the fusion modes the chip sets the rate: a lower --rate keeps every
    // n-th sample (the sequence numbers show which).
    const std::uint64_t every =
        isFusionMode(s.mode) ? std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::llround(100.0 / st.rate))) : 1;
    // The lowest sequence number that will be printed next; empty until the first sample, which is
    // kept whatever its number.
    std::optional<std::uint64_t> next;
    LiveView view;
    auto last_draw = Clock::time_point{};
    // Allocated once and reused for each read. It sets how many samples one call can return.
    std::vector<velorin::StreamSample> batch(256);
    for (;;) {
        if (g_stop) return StreamEnd::Interrupted;
        const auto now = Clock::now();
        if (deadline && now >= *deadline) break;
        auto wait = std::chrono::duration_cast<Clock::duration>(50ms);
        if (deadline) wait = std::min(wait, *deadline - now);
        const std::size_t n = s.imu->readSamples(batch.data(), batch.size(), wait);
        for (std::size_t i = 0; i < n; ++i) {
            const auto& sample = batch[i];
            // Thinning goes by the chip's numbering and not by counting arrivals, so lost samples
            // do not shift the pace. With a step of 10 and 5 printed, 15 is due next; if 15 was
            // lost, 16 is taken and 26 follows.
            if (next && sample.sequence < *next) continue;
            next = sample.sequence + every;
            const double mono_s = static_cast<double>(sample.timestamp_ns) * 1e-9;
            const SampleTimes when{mono_s - t0_mono, mono_s, mono_s + wall_offset};
            // Compares the time the sample was produced, not the time it was read. The break
            // leaves the batch, and the outer loop then ends at its own deadline test.
            if (deadline && when.t > std::chrono::duration<double>(*deadline - t0).count()) break;
            ++rows;
            bool ok = true;
            if (st.format == Format::Csv) ok = emit(csvLine(sample, when));
            else if (st.format == Format::Json) ok = emit(jsonLine(sample, when));
            else if (st.format == Format::Text) ok = emit(summaryLine(when.t, sample.data));
            else if (Clock::now() - last_draw >= 66ms) {
                last_draw = Clock::now();
                ok = view.draw(tableLines(sample, when, rows));
            }
            if (!ok) return StreamEnd::OutputClosed;
            // Returns from inside the batch, so no row beyond the count is printed even if more
            // samples have been read.
            if (st.count && rows >= *st.count) return StreamEnd::Done;
        }
    }
    return StreamEnd::Done;
}

// Runs the driver's sample stream around consumeStream. The stream is stopped on both ways out,
// before the statistics are read and before an exception moves on, so it does not keep running
// behind a command that has ended.
StreamEnd streamAll(Session& s, const StreamSettings& st) {
    velorin::StreamConfig config;
    config.capacity = 4096;
    // Set outside the fusion modes only; in those the chip's own rate holds and consumeStream
    // picks the samples.
    if (!isFusionMode(s.mode)) config.rate_hz = st.rate;
    if (!s.imu->startStream(config)) throw Failure("the sample stream could not be started");
    long rows = 0;
    try {
        const StreamEnd end = consumeStream(s, st, rows);
        s.imu->stopStream();
        std::fputs(streamSummary(s.imu->getStreamStats(), rows).c_str(), stderr);
        return end;
    } catch (...) {
        s.imu->stopStream();
        throw;
    }
}

// Runs one of the three callback readers: polling, sysfs interrupt or character-device interrupt.
// The callback fills a local queue by reference, so the reader has to be stopped before this
// function is left, or it would write to a queue that no longer exists. Both exits below do that.
StreamEnd streamRaw(Session& s, const StreamSettings& st) {
    SampleQueue<BNO055::RawSensorData> queue;
    auto push = [&queue](const BNO055::RawSensorData& d) { queue.push(d); };
    const auto t0 = Clock::now();
    // Noted before the start, so that an error the reader logs in its first moments already counts
    // as new for consume.
    const unsigned errors_before = s.reporter->errors();
    const bool started =
        st.gpio ? (st.gpio_chip.empty()
                       ? s.imu->startInterruptDrivenReading(*st.gpio, push)
                       : s.imu->startInterruptDrivenReading(st.gpio_chip, static_cast<unsigned>(*st.gpio), push))
                : s.imu->startRawAsyncReading(st.rate, push);
    if (!started && st.gpio && !st.gpio_chip.empty()) {
        throw Failure("the interrupt reader could not request line " + std::to_string(*st.gpio) + " of " +
                      st.gpio_chip + " (does the chip exist, and is the line free?)");
    }
    if (!started && st.gpio) {
        throw Failure("the interrupt reader could not be started on GPIO line " + std::to_string(*st.gpio) +
                      " (is sysfs GPIO available, and is the line number right?)");
    }
    if (!started) throw Failure("the reader could not be started");
    // Interrupt-driven and polling readers have their own stop calls, and the one that matches the
    // start must be used.
    auto stopReader = [&] {
        if (st.gpio) s.imu->stopInterruptDrivenReading();
        else s.imu->stopRawAsyncReading();
    };
    try {
        const StreamEnd end = consume(s, st, queue, CSV_HEADER_RAW, st.gpio.has_value(), t0, errors_before);
        stopReader();
        // After the stop, so no further reading can be pushed and the count is final.
        warnDropped(queue);
        return end;
    } catch (...) {
        stopReader();
        throw;
    }
}

Format resolveFormat(Format f) {
    if (f == Format::Auto) return isTerminal(stdout) ? Format::Table : Format::Csv;
    return f;
}

// ---------------------------------------------------------------------------
// Calibration

struct Hint {
    const char* name;
    const char* hint;
};
// The order is part of the contract: calibrationLines pairs entry i with the i-th level of its own
// array, which runs sys, gyro, accel, mag.
constexpr Hint HINTS[] = {
    {"sys", "keep moving it gently until it settles"},
    {"gyro", "leave it still for a few seconds"},
    {"accel", "hold it still in six positions, a few s each"},
    {"mag", "move it slowly through a figure-eight"},
};

// Five lines on each call: the elapsed time and one per sensor. Level 2, for example, gives the
// bar "########....", one group of four for each level reached. At 3 the hint gives way to "done".
std::vector<std::string> calibrationLines(const velorin::CalibrationStatus& c, double elapsed) {
    const std::uint8_t levels[] = {c.sys, c.gyro, c.accel, c.mag};
    std::vector<std::string> lines{format("  calibrating... %.1f s (Ctrl-C to stop)", elapsed)};
    for (int i = 0; i < 4; ++i) {
        std::string bar;
        for (int k = 0; k < 3; ++k) bar += k < levels[i] ? "####" : "....";
        lines.push_back(format("  %-5s [%s] %u/3  %s", HINTS[i].name, bar.c_str(), levels[i],
                               levels[i] == 3 ? "done" : HINTS[i].hint));
    }
    return lines;
}

enum class CalibrationEnd { Full, TimedOut, Interrupted };

// Shows the levels as they change (redrawn in place on a terminal) when show
// is set.
CalibrationEnd calibrateUntilFull(Session& s, std::optional<double> timeout, bool tty,
                                  velorin::CalibrationStatus& last, bool show = true) {
    // Polls the levels every 100 ms until all are full, the timeout passes or Ctrl-C comes. last
    // belongs to the caller and holds the latest levels read, which the callers put into their
    // messages.
    if (!isFusionMode(s.mode)) {
        std::fprintf(stderr, "velorin: warning: %s is not a fusion mode; the system level may never reach 3\n",
                     modeName(s.mode).c_str());
    }
    const auto t0 = Clock::now();
    LiveView view;
    std::optional<velorin::CalibrationStatus> shown;
    int failures = 0;
    for (;;) {
        if (g_stop) return CalibrationEnd::Interrupted;
        const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
        try {
            last = s.imu->getCalibrationStatus();
            failures = 0;
        } catch (const velorin::IMUError& e) {
            // A failed read keeps the former levels and is tried again; any success sets the count
            // back to 0. Ten failures in a row, about a second's worth, end the calibration.
            if (++failures >= 10) throw Failure(std::string("cannot read the calibration status: ") + e.what());
        }
        // Without a terminal a line is written just when a level has changed, and once at the
        // start, so a log stays short. On a terminal the block is redrawn each time, as its
        // elapsed time moves on.
        const bool changed = !shown || shown->sys != last.sys || shown->gyro != last.gyro ||
                             shown->accel != last.accel || shown->mag != last.mag;
        if (show && tty) {
            view.draw(calibrationLines(last, elapsed));
        } else if (show && changed) {
            emit(format("  %5.1f s  calibration  ", elapsed) + levelsText(last) + "\n");
        }
        shown = last;
        // Tested before the timeout, so levels that become full in the last round still count as a
        // success. With show set, they have been displayed by then.
        if (last.isFullyCalibrated()) return CalibrationEnd::Full;
        if (timeout && elapsed >= *timeout) return CalibrationEnd::TimedOut;
        std::this_thread::sleep_for(100ms);
    }
}

// ---------------------------------------------------------------------------
// Offsets

velorin::Offsets fieldsOf(const velorin::OffsetBytes& b) {
    // Two bytes, low one first, form a signed 16-bit number: 0x10 followed by 0xFF is 0xFF10,
    // which is -240. The eleven fields use byte pairs 0 to 20 and so all 22 bytes; their order
    // here must match the order of the members of Offsets.
    auto at = [&b](std::size_t i) { return static_cast<std::int16_t>(b[i] | (b[i + 1] << 8)); };
    return {at(0), at(2), at(4), at(6), at(8), at(10), at(12), at(14), at(16), at(18), at(20)};
}

// The bytes in hex, then the same data as numbers with the size of one count. An accel offset of
// -240 at 0.01 m/s² per count is -2.4 m/s².
std::string offsetsText(const velorin::OffsetBytes& b) {
    const velorin::Offsets o = fieldsOf(b);
    std::string bytes;
    for (const auto v : b) bytes += format("%s%02X", bytes.empty() ? "" : " ", v);
    return "  offset bytes  " + bytes + "\n" +
           format("  accel offset  x %6d  y %6d  z %6d   (0.01 m/s² per count)\n", o.accel_offset_x,
                  o.accel_offset_y, o.accel_offset_z) +
           format("  mag offset    x %6d  y %6d  z %6d   (1/16 µT per count)\n", o.mag_offset_x, o.mag_offset_y,
                  o.mag_offset_z) +
           format("  gyro offset   x %6d  y %6d  z %6d   (1/16 dps per count)\n", o.gyro_offset_x, o.gyro_offset_y,
                  o.gyro_offset_z) +
           format("  accel radius  %d\n  mag radius    %d\n", o.accel_radius, o.mag_radius);
}

// Bytes in decimal, since JSON has no hex numbers. The text ends in a newline because runOffsets
// prints it as a whole; runCalibrate, which nests it in a larger object, takes that newline off.
std::string offsetsJson(const velorin::OffsetBytes& b) {
    const velorin::Offsets o = fieldsOf(b);
    std::string bytes;
    for (const auto v : b) bytes += format("%s%u", bytes.empty() ? "" : ",", v);
    return "{\"bytes\":[" + bytes + "]" +
           format(",\"accel_offset\":[%d,%d,%d],\"mag_offset\":[%d,%d,%d],\"gyro_offset\":[%d,%d,%d]",
                  o.accel_offset_x, o.accel_offset_y, o.accel_offset_z, o.mag_offset_x, o.mag_offset_y,
                  o.mag_offset_z, o.gyro_offset_x, o.gyro_offset_y, o.gyro_offset_z) +
           format(",\"accel_radius\":%d,\"mag_radius\":%d}\n", o.accel_radius, o.mag_radius);
}

// For places that cannot go on without the offsets: a failed read becomes a Failure, so the zeros
// in the fresh array are not mistaken for the chip's values.
velorin::OffsetBytes readOffsets(Session& s) {
    velorin::OffsetBytes b{};
    if (!s.imu->getSensorOffsets(b)) throw Failure("cannot read the calibration offsets from the chip");
    return b;
}

// Why a file could not be written at path, or nothing when it looks writable:
// asked before a long calibration, and after a failed save for its reason.
std::optional<std::string> unwritableReason(const std::string& path) {
    // An existing file must itself be writable; for a new one the directory must be. This asks and
    // changes nothing, so the save itself can still fail, for example on a full disk.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return path + " is a directory";
        if (::access(path.c_str(), W_OK) != 0) return std::string(std::strerror(errno)) + " (" + path + ")";
        return std::nullopt;
    }
    // A file that is not there yet is fine, and the parent is looked at next. ENOTDIR goes the
    // same way, because the check of the parent can then say which name is not a directory.
    if (errno != ENOENT && errno != ENOTDIR) return std::string(std::strerror(errno)) + " (" + path + ")";
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    // A bare name such as "calib.bin" has an empty parent, which stands for the current directory.
    const std::string dir = parent.empty() ? std::string(".") : parent.string();
    if (::stat(dir.c_str(), &st) != 0) {
        return errno == ENOENT ? "no such directory: " + dir : std::string(std::strerror(errno)) + " (" + dir + ")";
    }
    if (!S_ISDIR(st.st_mode)) return dir + " is not a directory";
    // Creating a file needs both write and search permission on the directory; one without the
    // other is not enough.
    if (::access(dir.c_str(), W_OK | X_OK) != 0) {
        return std::string(std::strerror(errno)) + " (cannot create a file in " + dir + ")";
    }
    return std::nullopt;
}

void checkWritable(const std::string& path) {
    if (const auto why = unwritableReason(path)) throw Failure("cannot save the offsets to " + path + ": " + *why);
}

void saveOffsets(Session& s, const std::string& path) {
    s.reporter->setQuiet(true);
    const bool saved = s.imu->saveCalibrationFile(path);
    s.reporter->setQuiet(false);
    if (!saved) {
        // The driver's error is silenced and the path is examined again, as a reason like "is a
        // directory" tells the user more. If the path looks fine, the driver's last error is used.
        const auto reason = unwritableReason(path);
        const std::string why = reason ? *reason : s.reporter->lastError();
        throw Failure("could not save the offsets to " + path + (why.empty() ? std::string() : ": " + why));
    }
}

// A calibration file is exactly the 22 offset bytes; anything else (a JSON
// dump of `offsets --format json`, a random file) is refused before it can
// reach the chip. Read here rather than by the library so that pipes and
// FIFOs (`--load <(...)`) work too.
void loadOffsets(Session& s, const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure("cannot read " + path + ": " + std::strerror(errno));
    // One byte more than a valid file holds. Reading 23 bytes tells a file that is too long from
    // one of exactly 22 without asking for its size, which a pipe does not have.
    char buf[velorin::reg::OFFSETS_LEN + 1];
    in.read(buf, sizeof buf);
    const auto got = static_cast<std::size_t>(in.gcount());
    // A short read sets the stream's fail bit, which is normal here as 22 of 23 bytes is the right
    // result. So only bad(), a real read error, is tested.
    if (in.bad()) throw Failure("cannot read " + path);
    if (got != velorin::reg::OFFSETS_LEN) {
        throw Failure(path + (got > velorin::reg::OFFSETS_LEN ? std::string(" holds more than 22 bytes")
                                                                : format(" holds %zu bytes", got)) +
                      "; a calibration file holds exactly the 22 offset bytes");
    }
    velorin::OffsetBytes bytes{};
    std::memcpy(bytes.data(), buf, bytes.size());
    // Success is judged by the driver's counter of failed writes, taken before and compared after.
    // If it has moved, the offsets did not reach the chip in full and the command ends.
    const unsigned failures = s.imu->getDiagnostics().write_failures;
    s.reporter->setQuiet(true);
    s.imu->setSensorOffsets(bytes);
    s.reporter->setQuiet(false);
    if (s.imu->getDiagnostics().write_failures != failures) {
        throw Failure("could not write the offsets from " + path + " to the chip");
    }
}

// ---------------------------------------------------------------------------
// Commands

std::string diagnosticsText(const velorin::Diagnostics& d) {
    return format("%u write failures, %u read failures, %u reconnect attempts", d.write_failures, d.read_failures,
                  d.reconnect_attempts);
}

std::string jsonString(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') out += std::string("\\") + c;
        else if (u < 0x20 || u == 0x7f) out += format("\\u%04x", u);
        else out += c;
    }
    return out + "\"";
}

std::string calibrationJson(const velorin::CalibrationStatus& c) {
    return format("{\"sys\":%u,\"gyro\":%u,\"accel\":%u,\"mag\":%u}", c.sys, c.gyro, c.accel, c.mag);
}

std::string diagnosticsJson(const velorin::Diagnostics& d) {
    return format("{\"write_failures\":%u,\"read_failures\":%u,\"reconnect_attempts\":%u}", d.write_failures,
                  d.read_failures, d.reconnect_attempts);
}

std::string identityJson(const velorin::ChipIdentity& id) {
    return format("{\"chip_id\":%u,\"accel_id\":%u,\"mag_id\":%u,\"gyro_id\":%u,\"software_revision\":%u,"
                  "\"bootloader_revision\":%u}",
                  id.chip_id, id.accel_id, id.mag_id, id.gyro_id, id.software_revision, id.bootloader_revision);
}

// Gives each code as a number and in words, so that a script can compare the number and a person
// read the text. The clock flag comes from the same reading of the status.
std::string statusJson(const velorin::SystemStatus& st) {
    return format("{\"code\":%u,\"text\":", st.status) + jsonString(velorin::SystemStatus::statusText(st.status)) +
           format(",\"error\":%u,\"error_text\":", st.error) +
           jsonString(velorin::SystemStatus::errorText(st.error)) +
           ",\"clock_busy\":" + (st.clock_busy ? "true" : "false") + "}";
}

// "passed" is the driver's overall verdict, next to the result of each part.
std::string selfTestJson(const velorin::SelfTestResult& r) {
    auto b = [](bool v) { return v ? "true" : "false"; };
    return format("{\"mcu\":%s,\"accel\":%s,\"mag\":%s,\"gyro\":%s,\"passed\":%s}", b(r.mcu()), b(r.accel()),
                  b(r.mag()), b(r.gyro()), b(r.passed()));
}

std::string selfTestText(const velorin::SelfTestResult& r) {
    auto part = [](const char* name, bool ok) { return std::string(name) + (ok ? " passed" : " FAILED"); };
    return part("MCU", r.mcu()) + ", " + part("accelerometer", r.accel()) + ", " + part("magnetometer", r.mag()) +
           ", " + part("gyroscope", r.gyro());
}

// The exit status carries the result: 0 if all parts passed, 1 if one failed, with the report
// printed in both cases. A test that could not be run is a Failure instead, also with status 1 but
// with an error message and no report.
int runSelfTest(const Options& o, Reporter& reporter) {
    auto s = openSession(o, reporter);
    checkInterrupted();
    velorin::SelfTestResult result;
    velorin::SystemStatus status;
    try {
        result = s->imu->runSelfTest();
        status = s->imu->getSystemStatus();
    } catch (const velorin::IMUError& e) {
        throw Failure(std::string("the self-test could not be run: ") + e.what());
    }
    std::string out;
    if (o.format == Format::Json) {
        out = "{\"bus\":" + jsonString(s->description) + ",\"self_test\":" + selfTestJson(result) +
              ",\"status\":" + statusJson(status) + "}\n";
    } else {
        out = "  self-test     " + selfTestText(result) + "\n";
        out += format("  status        %u %s", status.status, velorin::SystemStatus::statusText(status.status));
        // Status 1 is the chip's "system error" state, and the error code has a meaning only then,
        // so the text report shows it just in that case.
        if (status.status == 1) {
            out += format(", error %u %s", status.error, velorin::SystemStatus::errorText(status.error));
        }
        out += "\n  result        " + std::string(result.passed() ? "passed" : "FAILED") + "\n";
    }
    emitChecked(out);
    return result.passed() ? 0 : 1;
}

// Gathers everything first and prints at the end. Each group of reads has its own try block, so a
// part that cannot be read appears as null, as "unreadable" or not at all, and the rest of the
// report still comes.
int runInfo(const Options& o, Reporter& reporter) {
    auto s = openSession(o, reporter);
    checkInterrupted();
    std::optional<OpMode> mode;
    try {
        mode = s->imu->getMode();
    } catch (const velorin::IMUError&) {
    }
    std::optional<velorin::CalibrationStatus> calibration;
    try {
        calibration = s->imu->getCalibrationStatus();
    } catch (const velorin::IMUError&) {
    }
    std::optional<velorin::ChipIdentity> identity;
    std::optional<velorin::SystemStatus> status;
    std::optional<velorin::SelfTestResult> post;
    // One block for three reads: if the second fails, identity is still shown and the later ones
    // stay empty.
    try {
        identity = s->imu->getIdentity();
        status = s->imu->getSystemStatus();
        post = s->imu->getSelfTestResult();
    } catch (const velorin::IMUError&) {
    }
    std::optional<std::string> sensors_text, sensors_json;
    try {
        const auto a = s->imu->getAccelSettings();
        const auto g = s->imu->getGyroSettings();
        const auto m = s->imu->getMagSettings();
        // These tables are indexed by the register codes of the settings. The bandwidth texts go
        // into the JSON without quotes, so they must stay valid numbers; the unused codes are
        // filled with "?" or 0.
        static const char* const ACC_BW[] = {"7.81", "15.63", "31.25", "62.5", "125", "250", "500", "1000"};
        static const char* const ACC_PWR[] = {"normal", "suspend", "low power 1", "standby", "low power 2",
                                              "deep suspend", "?", "?"};
        static const int GYR_RANGE[] = {2000, 1000, 500, 250, 125, 0, 0, 0};
        static const char* const GYR_BW[] = {"523", "230", "116", "47", "23", "12", "64", "32"};
        static const char* const GYR_PWR[] = {"normal", "fast power up", "deep suspend", "suspend",
                                              "advanced power save", "?", "?", "?"};
        static const char* const MAG_RATE[] = {"2", "6", "8", "10", "15", "20", "25", "30"};
        static const char* const MAG_OPR[] = {"low power", "regular", "enhanced regular", "high accuracy"};
        static const char* const MAG_PWR[] = {"normal", "sleep", "suspend", "force"};
        // Keeps a code to its lowest three bits, so an unexpected value cannot index past the
        // eight entries. The tables with four entries are masked once more with 3.
        const auto ai = [](auto v) { return static_cast<unsigned>(v) & 7U; };
        const bool in_force = s->imu->sensorSettingsInForce();
        sensors_text = format("accel +-%d g %s Hz %s; gyro %d dps %s Hz %s; mag %s Hz %s %s%s",
                              2 << ai(a.range), ACC_BW[ai(a.bandwidth)], ACC_PWR[ai(a.power)],
                              GYR_RANGE[ai(g.range)], GYR_BW[ai(g.bandwidth)], GYR_PWR[ai(g.power)],
                              MAG_RATE[ai(m.rate)], MAG_OPR[ai(m.operation) & 3], MAG_PWR[ai(m.power) & 3],
                              in_force ? "" : " (not in force: the fusion sets its own)");
        sensors_json = format("{\"accel_range_g\":%d,\"accel_bandwidth_hz\":%s,\"gyro_range_dps\":%d,"
                              "\"gyro_bandwidth_hz\":%s,\"mag_rate_hz\":%s,\"in_force\":%s}",
                              2 << ai(a.range), ACC_BW[ai(a.bandwidth)], GYR_RANGE[ai(g.range)],
                              GYR_BW[ai(g.bandwidth)], MAG_RATE[ai(m.rate)], in_force ? "true" : "false");
    } catch (const velorin::IMUError&) {
    }
    // This variant gives an empty result instead of throwing, so no try block is needed and the
    // report says the readings are unavailable.
    const auto data = s->imu->getAllDataNoexcept();
    const auto diagnostics = s->imu->getDiagnostics();
    const std::string axes = o.axis ? format("placement P%d", *o.axis) : std::string("as powered up (P1)");
    checkInterrupted();
    std::string out;
    if (o.format == Format::Json) {
        // The chip id can be written as a constant, 160 or 0xA0, because openSession refuses a
        // chip with another id.
        out = "{\"bus\":" + jsonString(s->description) + ",\"chip_id\":160";
        out += ",\"mode\":" + (mode ? jsonString(modeName(*mode)) : std::string("null"));
        out += ",\"axes\":" + (o.axis ? jsonString(format("P%d", *o.axis)) : std::string("null"));
        out += ",\"calibration\":" + (calibration ? calibrationJson(*calibration) : std::string("null"));
        out += ",\"identity\":" + (identity ? identityJson(*identity) : std::string("null"));
        out += ",\"status\":" + (status ? statusJson(*status) : std::string("null"));
        out += ",\"power_on_self_test\":" + (post ? selfTestJson(*post) : std::string("null"));
        // Already JSON text from the block above, or null, so it must not go through jsonString.
        out += ",\"sensors\":" + sensors_json.value_or("null");
        if (data) {
            const auto e = velorin::toEulerDegrees(data->quat);
            out += format(",\"temperature\":%d,\"orientation_deg\":{\"heading\":%.2f,\"roll\":%.2f,\"pitch\":%.2f}",
                          data->temp, e.z, e.x, e.y);
        } else {
            out += ",\"temperature\":null,\"orientation_deg\":null";
        }
        out += ",\"diagnostics\":" + diagnosticsJson(diagnostics) + "}\n";
    } else {
        out += "  bus           " + s->description + "\n";
        out += "  chip          BNO055 (chip id 0xA0)\n";
        out += "  mode          " + (mode ? modeName(*mode) : std::string("unreadable")) + "\n";
        out += "  axes          " + axes + "\n";
        out += "  calibration   " + (calibration ? levelsText(*calibration) : std::string("unreadable")) + "\n";
        if (identity) {
            out += format("  parts         accelerometer 0x%02X, magnetometer 0x%02X, gyroscope 0x%02X\n",
                          identity->accel_id, identity->mag_id, identity->gyro_id);
            // The revision holds the major part in its high byte and the minor in its low byte:
            // 0x0311 is shown as 3.17, followed by the hex value.
            out += format("  firmware      %u.%u (0x%04X), bootloader 0x%02X\n", identity->software_revision >> 8,
                          identity->software_revision & 0xFF, identity->software_revision,
                          identity->bootloader_revision);
        }
        if (status) {
            out += format("  status        %u %s", status->status, velorin::SystemStatus::statusText(status->status));
            if (status->status == 1) {
                out += format(", error %u %s", status->error, velorin::SystemStatus::errorText(status->error));
            }
            out += std::string(status->clock_busy ? "; clock source busy" : "; clock source free") + "\n";
        }
        if (post) out += "  self-test     " + selfTestText(*post) + " (power-on)\n";
        if (sensors_text) out += "  sensors       " + *sensors_text + "\n";
        if (data) {
            const auto e = velorin::toEulerDegrees(data->quat);
            out += format("  temperature   %d °C\n", data->temp);
            out += format("  orientation   heading %.1f°  roll %.1f°  pitch %.1f°\n", e.z, e.x, e.y);
        } else {
            out += "  readings      unavailable\n";
        }
        out += "  diagnostics   " + diagnosticsText(diagnostics) + "\n";
    }
    emitChecked(out);
    return 0;
}

// Ctrl-C is a normal end for this command and gives status 0, as does a closed pipe. Settings are
// resolved before the chip is opened, and the any-motion interrupt is set up before the reader
// that waits for it is started.
int runRead(const Options& o, Reporter& reporter) {
    StreamSettings st;
    st.rate = o.rate;
    st.count = o.count;
    st.duration = o.duration;
    st.format = resolveFormat(o.format);
    st.gpio = o.gpio;
    st.gpio_chip = o.gpio_chip;
    auto s = openSession(o, reporter);
    if (o.any_motion) {
        try {
            s->imu->configureAccelAnyMotion({*o.any_motion, 2, {}});
        } catch (const std::invalid_argument& e) {
            // The driver rejects a threshold it cannot set by std::invalid_argument; its text is
            // passed on as the error of the command.
            throw Failure(e.what());
        }
        s->imu->enableInterrupt(InterruptSource::AccelAnyMotion);
    }
    const StreamEnd end = o.raw || o.gpio ? streamRaw(*s, st) : streamAll(*s, st);
    // The reader has been stopped by now, so this may throw: a full disk is reported, a reader
    // that went away is not.
    if (end == StreamEnd::OutputClosed) checkOutput();
    if (end == StreamEnd::Interrupted && st.format == Format::Table) emit("  stopped\n");
    return 0;
}

int runCalibrate(const Options& o, Reporter& reporter) {
    std::optional<std::string> save = o.save;
    if (o.save_to_store) {
        // Must give the key openSession uses later, or info, read and view would not find the
        // file; hence the same default bus.
        save = storePath(o, o.bus.value_or(BusKind::I2c));
        std::error_code ec;
        // The error code is not looked at here: if the directory could not be made, checkWritable
        // on the next step finds out and names the reason.
        std::filesystem::create_directories(std::filesystem::path(*save).parent_path(), ec);
    }
    // Refuse an unwritable target now rather than after a whole calibration.
    if (save) checkWritable(*save);
    // Starts from a reset chip, so levels and offsets come from this calibration and not from an
    // earlier one.
    auto s = openSession(o, reporter, Bringup::Reset);
    velorin::CalibrationStatus last;
    const bool json = o.format == Format::Json;
    const bool tty = isTerminal(stdout);
    // Taken after the bring-up, so the seconds reported cover the calibration alone.
    const auto t0 = Clock::now();
    // In JSON form the live levels are turned off, as the output must be a single object. The two
    // unsuccessful ends throw with the last levels in the message, so the code below runs with a
    // full calibration only.
    switch (calibrateUntilFull(*s, o.timeout, tty, last, !json)) {
        case CalibrationEnd::Interrupted:
            throw Failure("calibration stopped before all four levels reached 3 (" + levelsText(last) + ")");
        case CalibrationEnd::TimedOut:
            throw Failure(format("not fully calibrated after %g s (", *o.timeout) + levelsText(last) + ")");
        case CalibrationEnd::Full: break;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!json) emitChecked(format("  fully calibrated after %.1f s\n", seconds));
    if (save) {
        saveOffsets(*s, *save);
        if (!json) emitChecked("  offsets saved to " + shown(*save) + "\n");
    }
    // Read back from the chip after the save, so what is printed is what the chip holds.
    const velorin::OffsetBytes bytes = readOffsets(*s);
    if (json) {
        std::string offsets = offsetsJson(bytes);
        offsets.pop_back();  // its newline
        emitChecked(format("{\"calibrated\":true,\"seconds\":%.1f,\"calibration\":", seconds) + calibrationJson(last) +
                    ",\"saved_to\":" + (save ? jsonString(*save) : std::string("null")) +
                    ",\"offsets\":" + offsets + "}\n");
    } else {
        emitChecked(offsetsText(bytes));
    }
    return 0;
}

int runOffsets(const Options& o, Reporter& reporter) {
    // Checked before the chip is touched, so an unusable target does not leave the chip with newly
    // loaded offsets and no file.
    if (o.save) checkWritable(*o.save);
    auto s = openSession(o, reporter);
    const bool json = o.format == Format::Json;
    if (o.load) {
        checkInterrupted();
        loadOffsets(*s, *o.load);
        if (!json) emitChecked("  loaded the offsets from " + shown(*o.load) + "\n");
    }
    // Read after any load and before any save: with both options the new offsets are written to
    // the chip, shown, and saved to the other file.
    const velorin::OffsetBytes bytes = readOffsets(*s);
    if (o.save) {
        // The last chance for Ctrl-C to stop before a file is changed.
        checkInterrupted();
        saveOffsets(*s, *o.save);
        if (!json) emitChecked("  offsets saved to " + shown(*o.save) + "\n");
    }
    checkInterrupted();
    emitChecked(json ? offsetsJson(bytes) : offsetsText(bytes));
    return 0;
}

#ifdef VELORIN_HAVE_VIEW
// Decides only whether the warning about other machines is printed. The whole 127.x.x.x range
// belongs to the local machine, not just 127.0.0.1.
bool isLoopback(const std::string& address) {
    return address == "localhost" || address == "::1" || address.rfind("127.", 0) == 0;
}
#endif

int runView(const Options& o, Reporter& reporter) {
#ifdef VELORIN_HAVE_VIEW
    if (!isLoopback(o.listen)) {
        std::fprintf(stderr,
                     "velorin: warning: the view listens on %s: anyone who can reach this machine sees the sensor%s\n",
                     shown(o.listen).c_str(), o.allow_save ? " and can save its calibration" : "");
    }
    auto s = openSession(o, reporter);
    checkInterrupted();
    velorin::view::Settings settings;
    settings.listen = o.listen == "localhost" ? "127.0.0.1" : o.listen;
    settings.port = o.port;
    // The default of 10 in Options is meant for rows of text; a moving picture gets 50 unless the
    // user typed a rate.
    settings.rate_hz = o.rate_given ? o.rate : 50.0;
    settings.description = s->description;
    if (o.allow_save) {
        // Called by the server when the page asks to save. It refers to s and reporter of this
        // function, which is sound because serve is called below and returns before they go. The
        // file name is copied into the lambda; the page has no say in it.
        settings.save = [&s, &reporter, path = *o.save](std::string& message) {
            if (s->imu->saveCalibrationFile(path)) {
                message = "saved the offsets to " + path;
                return true;
            }
            const std::string why = reporter.lastError();
            message = "could not save the offsets" + (why.empty() ? std::string() : ": " + why);
            return false;
        };
    }
    settings.on_listening = [](const std::string& url) {
        // Printed once the server can say where it listens, which matters with --port 0, when the
        // port is not known beforehand.
        emit("velorin view: open " + url + " in a browser (Ctrl-C ends)\n");
    };
    std::string error;
    // Blocks until g_stop is set or the server fails. A stop by Ctrl-C counts as success and
    // returns 0; a false result comes with the reason in error.
    if (!velorin::view::serve(*s->imu, settings, g_stop, error)) throw Failure(error);
    return 0;
#else
    (void)o;
    (void)reporter;
    throw Failure("this build has no live view: install libcpp-httplib-dev and build again");
#endif
}

// /proc/self/exe is a link to the running program, so the directory is right however the program
// was called. If the link cannot be read, the current directory is tried.
std::string executableDir() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : self.parent_path().string();
}

// Looks in several places, because the library lies elsewhere in a build tree than after an
// installation. The first file that can be read wins, so a path fixed at build time goes before
// those relative to the program.
std::optional<std::string> findPreload() {
    std::vector<std::string> candidates;
#ifdef VELORIN_SIM_PRELOAD_PATH
    candidates.emplace_back(VELORIN_SIM_PRELOAD_PATH);
#endif
    const std::string dir = executableDir();
    const char* name = "libvelorin_sim_preload.so";
    candidates.push_back(dir + "/" + name);
    candidates.push_back(dir + "/../sim/" + name);
    candidates.push_back(dir + "/../" VELORIN_INSTALL_LIBDIR "/" + name);
    for (const auto& c : candidates) {
        if (::access(c.c_str(), R_OK) == 0) return c;
    }
    return std::nullopt;
}

#ifdef VELORIN_HAVE_SIM
// The pid of the running command, 0 when there is none. The type is one that a signal handler may
// read while the main code writes it.
volatile sig_atomic_t g_sim_child = 0;

extern "C" void forwardToSimChild(int sig) {
    // The test for a positive pid matters: kill with pid 0 would send the signal to the whole
    // process group, this process included.
    if (g_sim_child > 0) kill(static_cast<pid_t>(g_sim_child), sig);
}

// Runs inside a command started by `velorin sim`, and reaches the outer one through the socket
// named in the environment. Without that variable there is no shared chip to act on. ENOENT is the
// answer for a bus node on which no virtual chip sits.
int powerCycleSharedChip(const Options& o) {
    const char* socket = std::getenv(velorin::sim::SHARED_SOCKET_ENV);
    if (socket == nullptr || *socket == '\0') {
        throw Failure("--power-cycle acts on the chip of a running velorin sim; use it inside velorin sim -- COMMAND");
    }
    int err = 0;
    if (!velorin::sim::sharedPowerCycle(socket, o.i2c_path, err)) {
        throw Failure(err == ENOENT ? "no virtual chip on " + o.i2c_path + " in this velorin sim"
                                    : "the virtual chip's server does not answer: " + std::string(std::strerror(err)));
    }
    return 0;
}

/// A private directory for the server's socket, short enough for a socket path.
std::string makeSimDirectory() {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    // A Unix socket path is limited to 108 bytes on Linux. 60 for the base, 19 for
    // "/velorin-sim-XXXXXX" and 10 for "/chip.sock" make 89, which fits; a longer TMPDIR is
    // replaced by /tmp.
    if (base.size() > 60) base = "/tmp";
    std::string pattern = base + "/velorin-sim-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable buffer that ends in a
    // zero. It makes the directory accessible to this user only.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        throw Failure("cannot make a temporary directory: " + std::string(std::strerror(errno)));
    }
    return buf.data();
}

/// The child's exit status; a child killed by a signal ends this process
/// by the same signal.
int passStatus(int status) {
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const rlimit no_core{0, 0};
        // The command may have left a core file of its own; a second one, from this process, would
        // say nothing about the crash, so it is turned off.
        setrlimit(RLIMIT_CORE, &no_core);
        // Raising the signal ends the process only if it has its default action and is not
        // blocked, which the next lines see to. A shell waiting for velorin then sees the same
        // signal the command died of.
        signal(sig, SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, sig);
        sigprocmask(SIG_UNBLOCK, &set, nullptr);
        raise(sig);
        // Reached if the signal did not end the process after all. 128 plus the number is the
        // shell convention: SIGTERM, 15, becomes 143.
        _exit(128 + sig);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : EXIT_FAILED;
}
#endif

// Sets up the environment and the chip's server, forks, runs the command in the child and serves
// the chip from the parent until the child ends. The environment is set before the fork, so the
// command inherits it, and before the server reads its settings from it.
int runSim(const Options& o) {
#ifndef VELORIN_HAVE_SIM
    (void)o;
    throw Failure("this build has no virtual chip (configure with VELORIN_BUILD_TESTS=ON for velorin sim)");
#else
    if (o.power_cycle) return powerCycleSharedChip(o);
    const auto preload = findPreload();
    if (!preload) {
        throw Failure("the virtual chip's preload library (libvelorin_sim_preload.so) was not found next to "
                      "this program; build with VELORIN_BUILD_TESTS=ON");
    }
    std::string value = *preload;
    // An LD_PRELOAD the user already has is kept, behind the library of the virtual chip, so that
    // this one's functions are found first.
    if (const char* old = std::getenv("LD_PRELOAD"); old != nullptr && *old != '\0') value += std::string(":") + old;
    const std::string dir = makeSimDirectory();
    const std::string socket = dir + "/chip.sock";
    setenv("LD_PRELOAD", value.c_str(), 1);
    setenv("VELORIN_SIM_I2C", o.i2c_path.c_str(), 1);
    setenv("VELORIN_SIM_MOTION", "1", 1);
    setenv("VELORIN_SIM_GPIO", "1", 1);
    // The last argument 0 leaves a value alone that the user has set; the settings around it use 1
    // and are replaced.
    setenv("VELORIN_SIM_BOOT_MS", std::to_string(SIM_BOOT_MS).c_str(), 0);
    setenv(velorin::sim::SHARED_SOCKET_ENV, socket.c_str(), 1);

    // One chip for every process COMMAND starts: this process serves it, the
    // child runs COMMAND. The socket listens before the fork, so the child's
    // first open is answered as soon as the server runs.
    velorin::sim::SharedChipServer server(socket);
    server.configure(velorin::sim::SharedChipSettings::fromEnvironment());
    if (!server.listen()) {
        // errno is saved first, because rmdir may change it before the message is made.
        const int err = errno;
        rmdir(dir.c_str());
        throw Failure("cannot serve the virtual chip on " + socket + ": " + std::strerror(err));
    }
    // execvp wants an array of char pointers ending in null. The pointers lead into o.exec_args,
    // which stays alive, and execvp does not change the strings, so the const_cast is harmless.
    std::vector<char*> args;
    for (const auto& a : o.exec_args) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Text still in a stdio buffer would be copied into the child by fork and could come out
    // twice, so all streams are flushed first.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        const int err = errno;
        server.stop();
        rmdir(dir.c_str());
        throw Failure(std::string("cannot start the command: ") + std::strerror(err));
    }
    if (child == 0) {
        // The tool ignores SIGPIPE for itself; the program it runs gets the
        // default, as it would have on a board.
        signal(SIGPIPE, SIG_DFL);
        execvp(args[0], args.data());
        const int err = errno;
        // execvp returns only if it failed. The child then leaves with _exit, so that it does not
        // run the exit handlers or destructors that belong to the parent.
        std::fprintf(stderr, "velorin: error: cannot run %s: %s\n", o.exec_args[0].c_str(), std::strerror(err));
        // As shells and env do: 127 when there is no such program, 126 when
        // it cannot be run.
        _exit(err == ENOENT || err == ENOTDIR ? 127 : 126);
    }
    // Ctrl-C reaches the whole foreground group, the command included: the
    // server keeps serving until the command ends. A signal sent to this
    // process alone goes on to the command.
    g_sim_child = child;
    // Done after the fork, so the command itself keeps the normal reaction to Ctrl-C and this
    // process waits for it to finish.
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = forwardToSimChild;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    // Started after the fork and in the parent alone, so the child takes no part in serving.
    server.start();
    int status = 0;
    // A forwarded SIGTERM interrupts waitpid with EINTR; the child may still be shutting down, so
    // the wait goes on until it has really ended.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Once the child has been waited for, its pid may be given to another process, so the handler
    // must not use it any more.
    g_sim_child = 0;
    server.stop();
    // rmdir removes an empty directory only, so the server has to be stopped first. All cleaning
    // up comes before passStatus, which may end this process by a signal.
    rmdir(dir.c_str());
    return passStatus(status);
#endif
}

// The demo's temporary directory (when no --save FILE is given): removed with
// its contents when the demo ends, however it ends, unless --keep.
class DemoDirectory {
public:
    explicit DemoDirectory(bool keep) : keep_(keep) {}
    // Not copyable: each copy would remove the same directory in its destructor.
    DemoDirectory(const DemoDirectory&) = delete;
    DemoDirectory& operator=(const DemoDirectory&) = delete;
    ~DemoDirectory() {
        // dir_ is empty when the user named a file with --save, so nothing of the user's is
        // removed.
        if (dir_.empty() || keep_) return;
        std::error_code ec;
        // The form with an error code is used because an exception from a destructor would end the
        // program, for instance while another error is being reported.
        std::filesystem::remove_all(dir_, ec);
    }

    // Returns the user's file or a new one in a fresh temporary directory. Call it once per
    // object: a second call would make another directory and forget the first.
    std::string calibrationPath(const Options& o) {
        if (o.save) return *o.save;
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/velorin-demo-XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr) {
            throw Failure("cannot make a temporary directory: " + std::string(std::strerror(errno)));
        }
        dir_ = buf.data();
        return dir_ + "/calibration.bin";
    }

private:
    bool keep_;
    std::string dir_;
};

int runDemo(const Options& o, Reporter& reporter) {
    const bool tty = isTerminal(stdout);
    // Declared before the session and thus destroyed after it, and also when a step throws, so the
    // directory goes even if the demo fails halfway.
    DemoDirectory directory(o.keep);
    const std::string path = directory.calibrationPath(o);
    auto step = [](const char* title) { emit(std::string("\n== ") + title + "\n"); };

    step("1/5  Bring-up");
    const auto t_begin = Clock::now();
    // Bringup::Reset gives the calibration step a chip without offsets, and the last argument
    // selects the virtual sensor when no bus was given.
    auto s = openSession(o, reporter, Bringup::Reset, true);
    emit(format("  %s: BNO055 up in %s mode after %.2f s\n", s->description.c_str(), modeName(o.mode).c_str(),
                std::chrono::duration<double>(Clock::now() - t_begin).count()));

    step("2/5  Calibration: every sensor to level 3, then save the offsets");
    velorin::CalibrationStatus last;
    const auto t_cal = Clock::now();
    switch (calibrateUntilFull(*s, 60.0, tty, last)) {
        case CalibrationEnd::Interrupted: throw Failure("demo stopped");
        case CalibrationEnd::TimedOut: throw Failure("not fully calibrated after 60 s (" + levelsText(last) + ")");
        case CalibrationEnd::Full: break;
    }
    emit(format("  fully calibrated after %.1f s\n", std::chrono::duration<double>(Clock::now() - t_cal).count()));
    saveOffsets(*s, path);
    // Kept for step 4, which compares the chip's bytes with these after the restore.
    const velorin::OffsetBytes saved = readOffsets(*s);
    emit("  offsets saved to " + shown(path) + "\n" + offsetsText(saved));

    step("3/5  Live readings for 4 s (the sensor is turning)");
    StreamSettings st;
    // In a fusion mode at 100 Hz, 20 keeps every 5th sample for a smooth table and 4 keeps every
    // 25th, so a log gets about 16 lines in the 4 seconds.
    st.rate = tty ? 20.0 : 4.0;
    st.duration = 4.0;
    st.format = tty ? Format::Table : Format::Text;
    if (streamAll(*s, st) == StreamEnd::Interrupted) throw Failure("demo stopped");

    step("4/5  A reset loses the calibration; the saved file restores it");
    // Clears the offsets on purpose, so that the load below has something to restore.
    if (!s->imu->reset()) throw Failure("reset failed: " + reporter.lastError());
    const velorin::OffsetBytes after_reset = readOffsets(*s);
    emit(std::string("  after the reset the offsets are ") +
         (std::all_of(after_reset.begin(), after_reset.end(), [](std::uint8_t b) { return b == 0; }) ? "all zero"
                                                                                                      : "changed") +
         "\n");
    loadOffsets(*s, path);
    const velorin::OffsetBytes restored = readOffsets(*s);
    // Proves the round trip from chip to file and back: all 22 bytes must agree.
    if (restored != saved) throw Failure("the offsets read back differ from the saved ones");
    emit("  loaded " + shown(path) + ": the 22 offset bytes are back\n"
         "  (velorin offsets --load FILE does this; enableAutoCalibration(FILE) does it at every begin)\n");

    step("5/5  Diagnostics");
    emit("  " + diagnosticsText(s->imu->getDiagnostics()) + "\n");
    // Under ./run.sh the command is not on PATH: the hints name what works.
    const char* name_env = std::getenv("VELORIN_COMMAND_NAME");
    const std::string name = name_env != nullptr && *name_env != '\0' ? shown(name_env) : "velorin";
    emit("\nDone. Next: " + name + " read --sim, " + name + " view --sim (the sensor in a browser),\n" + name +
         " sim -- .venv/bin/python examples/read_orientation.py (after ./test.sh),\nor on a board: " + name +
         " info --i2c 1\n");
    return 0;
}

// --output FILE: the command's output goes to FILE, with the same checks as
// standard output.
void redirectOutput(const std::string& path) {
    // Text already buffered belongs to the old output and has to leave before the descriptor
    // changes. dup2 then puts the file in place of descriptor 1, so stdout and isTerminal work on
    // it without further changes. An existing file is emptied by the open, before the chip is
    // reached.
    std::fflush(stdout);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) throw Failure("cannot open the output " + path + ": " + std::strerror(errno));
    const bool ok = ::dup2(fd, STDOUT_FILENO) >= 0;
    // Saved before close, which may set errno itself.
    const int err = errno;
    ::close(fd);
    if (!ok) throw Failure("cannot open the output " + path + ": " + std::strerror(err));
}

int run(const Options& o) {
    // Comes first, because the commands ask whether standard output is a terminal and choose table
    // or CSV by the answer.
    if (o.output) redirectOutput(*o.output);
    // Lives in this function so that it outlasts the session of the command, whose driver logs
    // through it.
    Reporter reporter;
    reporter.verbose = o.verbose;
    if (o.command == "info") return runInfo(o, reporter);
    if (o.command == "read") return runRead(o, reporter);
    if (o.command == "calibrate") return runCalibrate(o, reporter);
    if (o.command == "offsets") return runOffsets(o, reporter);
    if (o.command == "selftest") return runSelfTest(o, reporter);
    if (o.command == "view") return runView(o, reporter);
    if (o.command == "sim") return runSim(o);
    if (o.command == "demo") return runDemo(o, reporter);
    // parseArguments lets only known commands through, so this is reached if a new one is added to
    // COMMANDS but not here.
    throw UsageError("unknown command '" + o.command + "'");
}

}  // namespace

int main(int argc, char** argv) {
    installSignalHandlers();
    Options options;
    try {
        options = parseArguments(argc, argv);
    } catch (const UsageError& e) {
        // The message can contain arguments as they were typed, so control characters are escaped
        // here, in one place for all usage errors.
        std::fprintf(stderr, "velorin: error: %s\n", shown(e.what()).c_str());
        std::fprintf(stderr, "Try 'velorin %s--help'.\n", e.command.empty() ? "" : (e.command + " ").c_str());
        return EXIT_USAGE;
    }
    // Looked at after parsing, so a mistake elsewhere on the command line is reported even if
    // --version was given. Version goes before help when both are present.
    if (options.version) {
        std::printf("velorin %s\n", VELORIN_VERSION);
        return 0;
    }
    if (options.help || options.command == "help") {
        printHelp(stdout, options.command == "help" ? "" : options.command);
        return 0;
    }
    // No command is a usage error, so the help goes to standard error and the status is 2.
    if (options.command.empty()) {
        printHelp(stderr, "");
        return EXIT_USAGE;
    }
    try {
        return run(options);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "velorin: error: %s\n", shown(e.what()).c_str());
        return EXIT_USAGE;
    } catch (const std::exception& e) {
        // Output already produced is written before the message, so that in a combined log the
        // error comes after the rows that preceded it.
        std::fflush(stdout);
        std::fprintf(stderr, "velorin: error: %s\n", shown(e.what()).c_str());
        return EXIT_FAILED;
    }
}

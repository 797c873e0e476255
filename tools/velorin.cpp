// velorin: bring a BNO055 up, watch its orientation live, calibrate it once
// and keep that calibration; on a board or on the moving virtual sensor.
//
// Exit codes: 0 success, 1 runtime failure, 2 usage error.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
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

#include "bno055.hpp"

#ifdef VELORIN_HAVE_SIM
#include "sim/chip.hpp"
#include "sim/motion.hpp"
#include "sim/sim_transport.hpp"
#endif

namespace {

using velorin::BNO055;
using velorin::LogLevel;
using velorin::OpMode;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr double RAD_TO_DEG = 180.0 / std::numbers::pi;
constexpr int SIM_BOOT_MS = 100;           // the virtual chip's boot time after a reset
constexpr double SIM_CALIB_SECONDS = 4.0;  // the virtual chip's time to full calibration

// ---------------------------------------------------------------------------
// Errors and signals

struct UsageError : std::runtime_error {
    std::string command;
    UsageError(std::string message, std::string cmd = {}) : std::runtime_error(std::move(message)), command(std::move(cmd)) {}
};

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::atomic<bool> g_stop{false};

extern "C" void onSignal(int) {
    // A second Ctrl-C ends at once, even inside a bring-up that cannot be cut short.
    if (g_stop.exchange(true)) _exit(EXIT_FAILED);
}

void installSignalHandlers() {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    va_copy(again, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, again);
    va_end(again);
    return out;
}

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
            std::fprintf(stderr, "velorin: %s: %.*s\n", tag, static_cast<int>(text.size()), text.data());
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
enum class Format { Auto, Table, Csv, Json, Text };

struct Options {
    std::string command;
    bool help = false;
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
    std::optional<int> gpio;
    std::optional<std::string> save;
    bool keep = false;  // demo: keep its temporary directory
    std::optional<std::string> load;
    std::optional<double> timeout;
    std::vector<std::string> exec_args;
};

struct ModeName {
    const char* name;
    OpMode mode;
};
constexpr ModeName MODES[] = {
    {"Config", OpMode::Config},   {"AccOnly", OpMode::AccOnly},   {"MagOnly", OpMode::MagOnly},
    {"GyroOnly", OpMode::GyroOnly}, {"AccMag", OpMode::AccMag},   {"AccGyro", OpMode::AccGyro},
    {"MagGyro", OpMode::MagGyro}, {"AMG", OpMode::AMG},           {"IMUPlus", OpMode::IMUPlus},
    {"Compass", OpMode::Compass}, {"M4G", OpMode::M4G},           {"NDOF_FMC_Off", OpMode::NDOF_FMC_Off},
    {"NDOF", OpMode::NDOF},
};

std::string modeName(OpMode mode) {
    for (const auto& m : MODES) {
        if (m.mode == mode) return m.name;
    }
    return format("unknown (0x%02X)", static_cast<unsigned>(mode));
}

bool isFusionMode(OpMode mode) { return mode >= OpMode::IMUPlus && mode <= OpMode::NDOF; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

const char* const COMMANDS[] = {"info", "read", "calibrate", "offsets", "sim", "demo", "help"};

bool isCommand(std::string_view s) {
    return std::find(std::begin(COMMANDS), std::end(COMMANDS), s) != std::end(COMMANDS);
}

// Which commands take an option.
enum : unsigned {
    C_INFO = 1,
    C_READ = 2,
    C_CALIBRATE = 4,
    C_OFFSETS = 8,
    C_SIM = 16,
    C_DEMO = 32,
    C_DEVICE = C_INFO | C_READ | C_CALIBRATE | C_OFFSETS | C_DEMO,
};

unsigned commandBit(std::string_view c) {
    if (c == "info") return C_INFO;
    if (c == "read") return C_READ;
    if (c == "calibrate") return C_CALIBRATE;
    if (c == "offsets") return C_OFFSETS;
    if (c == "sim") return C_SIM;
    if (c == "demo") return C_DEMO;
    return 0;
}

std::string need(std::string_view option, std::string_view what, std::string_view value) {
    return std::string(option) + " needs " + std::string(what) + ", not '" + std::string(value) + "'";
}

long parseInteger(std::string_view option, const std::string& text, long lo, long hi, const char* what) {
    errno = 0;
    char* end = nullptr;
    const int base = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? 16 : 10;
    const long v = text.empty() ? 0 : std::strtol(text.c_str(), &end, base);
    if (text.empty() || errno != 0 || *end != '\0' || v < lo || v > hi) throw UsageError(need(option, what, text));
    return v;
}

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
    const char* name;
    const char* alias;
    bool takes_value;
    unsigned commands;
    std::function<void(Options&, const std::string&)> apply;
};

void setBus(Options& o, BusKind kind) {
    if (o.bus && *o.bus != kind) throw UsageError("choose one bus: --i2c, --uart or --sim");
    o.bus = kind;
}

const std::vector<OptionDef>& optionTable() {
    static const std::vector<OptionDef> table = {
        {"--i2c", nullptr, true, C_DEVICE | C_SIM,
         [](Options& o, const std::string& v) {
             if (v.empty()) throw UsageError("--i2c needs a bus node path, e.g. /dev/i2c-1");
             setBus(o, BusKind::I2c);
             o.i2c_path = v;
         }},
        {"--address", nullptr, true, C_DEVICE,
         [](Options& o, const std::string& v) {
             o.address = static_cast<std::uint8_t>(
                 parseInteger("--address", v, 0x03, 0x77, "a 7-bit I2C address (0x28 or 0x29)"));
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
                     return;
                 }
             }
             std::string names;
             for (const auto& m : MODES) names += std::string(names.empty() ? "" : ", ") + m.name;
             throw UsageError("unknown mode '" + v + "'; one of: " + names);
         }},
        {"--axis", nullptr, true, C_DEVICE,
         [](Options& o, const std::string& v) {
             if (v.size() != 2 || (v[0] != 'P' && v[0] != 'p') || v[1] < '0' || v[1] > '7') {
                 throw UsageError(need("--axis", "a placement P0..P7", v));
             }
             o.axis = v[1] - '0';
         }},
        {"--verbose", "-v", false, C_DEVICE, [](Options& o, const std::string&) { o.verbose = true; }},
        {"--rate", nullptr, true, C_READ,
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
        {"--format", "-f", true, C_READ | C_OFFSETS,
         [](Options& o, const std::string& v) {
             o.format_text = v;
             if (v == "auto") o.format = Format::Auto;
             else if (v == "table") o.format = Format::Table;
             else if (v == "csv") o.format = Format::Csv;
             else if (v == "json") o.format = Format::Json;
             else if (v == "text") o.format = Format::Text;
             else throw UsageError("unknown format '" + v + "'");
         }},
        {"--raw", nullptr, false, C_READ, [](Options& o, const std::string&) { o.raw = true; }},
        {"--gpio", nullptr, true, C_READ,
         [](Options& o, const std::string& v) {
             o.gpio = static_cast<int>(parseInteger("--gpio", v, 0, 100000, "a GPIO line number"));
         }},
        {"--save", "-o", true, C_CALIBRATE | C_OFFSETS | C_DEMO,
         [](Options& o, const std::string& v) {
             if (v.empty()) throw UsageError("--save needs a file name");
             o.save = v;
         }},
        {"--keep", nullptr, false, C_DEMO, [](Options& o, const std::string&) { o.keep = true; }},
        {"--load", nullptr, true, C_OFFSETS,
         [](Options& o, const std::string& v) {
             if (v.empty()) throw UsageError("--load needs a file name");
             o.load = v;
         }},
        {"--timeout", nullptr, true, C_CALIBRATE,
         [](Options& o, const std::string& v) {
             o.timeout = parseNumber("--timeout", v, 0.0, 1e7, "a number of seconds above 0");
         }},
    };
    return table;
}

Options parseArguments(int argc, char** argv) {
    Options o;
    std::vector<const OptionDef*> seen;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (o.command == "sim" && (arg == "--" || arg.empty() || arg[0] != '-')) {
            for (int k = arg == "--" ? i + 1 : i; k < argc; ++k) o.exec_args.emplace_back(argv[k]);
            break;
        }
        if (arg == "-h" || arg == "--help") {
            o.help = true;
            continue;
        }
        if (arg.empty() || arg[0] != '-') {
            if (!o.command.empty()) {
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
        if (const auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        const auto& table = optionTable();
        const auto it = std::find_if(table.begin(), table.end(), [&](const OptionDef& s) {
            return name == s.name || (s.alias != nullptr && name == s.alias);
        });
        if (it == table.end()) throw UsageError("unknown option '" + name + "'", o.command);
        if (it->takes_value && !value) {
            if (i + 1 >= argc) throw UsageError(std::string(it->name) + " needs a value", o.command);
            value = argv[++i];
        }
        if (!it->takes_value && value) throw UsageError(std::string(it->name) + " takes no value", o.command);
        try {
            it->apply(o, value.value_or(""));
        } catch (const UsageError& e) {
            throw UsageError(e.what(), o.command);
        }
        seen.push_back(&*it);
    }
    if (o.command.empty() || o.command == "help") return o;
    const unsigned bit = commandBit(o.command);
    for (const OptionDef* s : seen) {
        if ((s->commands & bit) == 0) {
            throw UsageError(std::string(s->name) + " does not apply to '" + o.command + "'", o.command);
        }
    }
    const BusKind bus = o.bus.value_or(BusKind::I2c);
    if (o.address_given && bus != BusKind::I2c) throw UsageError("--address applies to an I2C bus only", o.command);
    if (o.baud_given && bus != BusKind::Uart) throw UsageError("--baud applies to --uart only", o.command);
    if (o.command == "read") {
        if (o.format == Format::Text) throw UsageError("read formats: auto, table, csv, json", o.command);
        if (o.gpio && o.rate_given) {
            throw UsageError("--rate does not apply with --gpio: the interrupt line paces the readings", o.command);
        }
    }
    if (o.command == "offsets" && o.format != Format::Auto && o.format != Format::Text && o.format != Format::Json) {
        throw UsageError("offsets formats: text, json", o.command);
    }
    if (o.command == "sim" && o.exec_args.empty() && !o.help) {
        throw UsageError("sim needs a command to run, e.g. velorin sim -- python3 examples/read_orientation.py",
                         o.command);
    }
    return o;
}

// ---------------------------------------------------------------------------
// Help

constexpr const char* BUS_HELP = R"(Bus (one of):
  --i2c PATH        I2C bus node (default /dev/i2c-1)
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
)";

void printHelp(std::FILE* out, const std::string& command) {
    if (command == "info") {
        std::fprintf(out, "Usage: velorin info [BUS] [--mode NAME] [--axis Pn]\n\n"
                          "Brings the chip up and shows its identity, mode, axis placement,\n"
                          "calibration levels, temperature, orientation and bus diagnostics.\n\n%s",
                     BUS_HELP);
    } else if (command == "read") {
        std::fprintf(out,
                     "Usage: velorin read [BUS] [--rate HZ] [--count N | --duration S] [--format F] [--raw] [--gpio PIN]\n\n"
                     "Streams readings from the background reader until --count readings, --duration\n"
                     "seconds or Ctrl-C. On a terminal the view updates in place; otherwise each\n"
                     "reading is one line of CSV (with a header) or JSON.\n\n"
                     "  --rate HZ         readings per second (default 10)\n"
                     "  -n, --count N     stop after N readings\n"
                     "  --duration S      stop after S seconds\n"
                     "  -f, --format F    auto (table on a terminal, else csv), table, csv, json\n"
                     "  --raw             only the raw sensors (accel, mag, gyro) from the 18-byte burst\n"
                     "  --gpio PIN        raw readings woken by the chip's interrupt line on sysfs GPIO PIN\n\n"
                     "Units: accel, linear accel, gravity m/s²; mag µT; gyro rad/s; euler rad\n"
                     "(roll, pitch, heading) and also degrees; quaternion w x y z; temp °C;\n"
                     "t = seconds since the reader started.\n\n%s",
                     BUS_HELP);
    } else if (command == "calibrate") {
        std::fprintf(out, "Usage: velorin calibrate [BUS] [--save FILE] [--timeout S]\n\n"
                          "Shows the four calibration levels (0..3) with a hint for each sensor,\n"
                          "until all four reach 3; then saves the 22 offset bytes to FILE.\n\n"
                          "  -o, --save FILE   where to save the offsets when fully calibrated\n"
                          "  --timeout S       give up (exit 1) after S seconds\n\n%s",
                     BUS_HELP);
    } else if (command == "offsets") {
        std::fprintf(out, "Usage: velorin offsets [BUS] [--load FILE] [--save FILE] [--format text|json]\n\n"
                          "Prints the chip's 22 calibration offset bytes and their fields. With\n"
                          "--load, first writes FILE's offsets to the chip; with --save, writes the\n"
                          "chip's offsets to FILE (after any --load).\n\n%s",
                     BUS_HELP);
    } else if (command == "sim") {
        std::fprintf(out,
                     "Usage: velorin sim [--i2c PATH] -- COMMAND [ARGS...]\n\n"
                     "Runs COMMAND with the moving virtual sensor answering at 0x28 on the I2C\n"
                     "bus node PATH (default /dev/i2c-1) and a virtual sysfs GPIO tree, through\n"
                     "a preloaded library: a program written for a board runs unchanged.\n\n"
                     "Environment passed on: VELORIN_SIM_BOOT_MS (boot time after a reset,\n"
                     "default %d), VELORIN_SIM_CALIB_SECONDS (time to full calibration, default 4).\n\n"
                     "Example: velorin sim -- python3 examples/read_orientation.py\n",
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
                     "  sim         run a program with the moving virtual sensor on its I2C bus\n"
                     "  demo        a short tour on the moving virtual sensor\n\n"
                     "Run 'velorin COMMAND --help' for a command's options.\n"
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
std::optional<double> envSeconds(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    char* end = nullptr;
    const double d = std::strtod(v, &end);
    if (*end != '\0' || !std::isfinite(d) || d < 0) return std::nullopt;
    return d;
}
#endif

// Opens the node as the driver will, so that the usual set-up problems get a
// message of their own instead of a long bring-up that fails.
void checkNode(const std::string& path, bool serial) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (serial ? O_NOCTTY | O_NONBLOCK : 0));
    if (fd >= 0) {
        ::close(fd);
        return;
    }
    const int err = errno;
    if (err == ENOENT) {
        if (serial) {
            throw Failure("no serial port " + path +
                          ": check the adapter is plugged in (ls /dev/ttyUSB* /dev/ttyAMA* /dev/serial*)");
        }
        throw Failure("no I2C bus node " + path +
                      ": enable I2C (on a Raspberry Pi: sudo raspi-config, Interface Options, I2C) and "
                      "check which buses exist with ls /dev/i2c-*; or try the virtual sensor with --sim");
    }
    if (err == EACCES || err == EPERM) {
        if (serial) {
            throw Failure("permission denied opening " + path +
                          ": add yourself to the dialout group (sudo usermod -aG dialout $USER, then log in "
                          "again) or run with sudo");
        }
        throw Failure("permission denied opening " + path +
                      ": add yourself to the i2c group (sudo usermod -aG i2c $USER, then log in again) or run "
                      "with sudo");
    }
    throw Failure("cannot open " + path + ": " + std::strerror(err));
}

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

// A chip answers when a short burst read succeeds; a few tries cover a chip
// still booting after power-up.
bool chipAnswers(BNO055& imu, Reporter& reporter) {
    reporter.setQuiet(true);
    bool ok = false;
    for (int i = 0; i < 5 && !ok && !g_stop; ++i) {
        ok = imu.getRawSensorDataNoexcept().has_value();
        if (!ok) std::this_thread::sleep_for(200ms);
    }
    reporter.setQuiet(false);
    return ok;
}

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
    if (g_stop) throw Failure("interrupted");
}

std::unique_ptr<Session> openSession(const Options& o, Reporter& reporter, bool default_sim = false) {
    auto s = std::make_unique<Session>();
    s->reporter = &reporter;
    s->mode = o.mode;
    const BusKind bus = o.bus.value_or(default_sim ? BusKind::Sim : BusKind::I2c);
    if (bus == BusKind::Sim) {
#ifdef VELORIN_HAVE_SIM
        s->chip = std::make_shared<velorin::sim::Chip>();
        s->chip->setBootTime(std::chrono::milliseconds(
            static_cast<long>(envSeconds("VELORIN_SIM_BOOT_MS").value_or(SIM_BOOT_MS))));
        velorin::sim::MotionSettings settings;
        settings.calibration_time = std::chrono::milliseconds(
            static_cast<long>(envSeconds("VELORIN_SIM_CALIB_SECONDS").value_or(SIM_CALIB_SECONDS) * 1000.0));
        s->motion = std::make_unique<velorin::sim::Motion>(s->chip, settings);
        s->motion->start();
        s->imu = std::make_unique<BNO055>(std::make_unique<velorin::sim::SimTransport>(s->chip));
        s->description = "virtual BNO055 (moving, in this process)";
#else
        throw Failure("this build has no virtual chip (configure with VELORIN_BUILD_TESTS=ON for --sim)");
#endif
    } else if (bus == BusKind::Uart) {
        checkNode(o.uart_port, true);
        BNO055::UARTConfig config;
        config.port = o.uart_port;
        config.baudrate = o.baud;
        s->imu = std::make_unique<BNO055>(config);
        s->description = format("%s at %d baud", o.uart_port.c_str(), o.baud);
    } else {
        checkNode(o.i2c_path, false);
        s->imu = std::make_unique<BNO055>(o.address, o.i2c_path);
        s->description = format("%s, address 0x%02X", o.i2c_path.c_str(), o.address);
    }
    s->imu->setLogger(reporter.logger());

    if (!chipAnswers(*s->imu, reporter)) {
        checkInterrupted();
        if (bus == BusKind::Uart) {
            throw Failure("no BNO055 answers on " + s->description +
                          ": check TX/RX are crossed, the chip is strapped for UART (PS1 high, PS0 low) "
                          "and powered");
        }
        // i2cdetect takes the bus number: /dev/i2c-3 is bus 3.
        const std::string node = std::filesystem::path(o.i2c_path).filename().string();
        const std::string bus_number = node.rfind("i2c-", 0) == 0 ? node.substr(4) : "N";
        throw Failure("no BNO055 answers on " + s->description +
                      ": check wiring and power, and the address (0x28 with ADR low, 0x29 with ADR high; "
                      "i2cdetect -y " + bus_number + " lists what answers)");
    }
    if (!s->imu->begin(o.mode)) {
        const std::string why = reporter.lastError();
        throw Failure("bring-up failed on " + s->description + (why.empty() ? "" : ": " + why));
    }
    if (o.axis) applyAxis(*s->imu, *o.axis);
    return s;
}

// ---------------------------------------------------------------------------
// Output helpers

// Whole writes to stdout; false once the reader of our output has gone.
int g_output_errno = 0;  // why the last failed write of the output failed

bool emit(const std::string& text) {
    const bool ok = std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
    if (!ok) g_output_errno = errno;
    return ok;
}

// A closed pipe (the reader went away: `velorin ... | head`) ends a command
// quietly; any other failure to write the output (a full disk, a closed
// descriptor) is an error.
void checkOutput() {
    if (g_output_errno != 0 && g_output_errno != EPIPE) {
        throw Failure(std::string("cannot write the output: ") + std::strerror(g_output_errno));
    }
}

void emitChecked(const std::string& text) {
    if (!emit(text)) checkOutput();
}


std::string vec(const velorin::Vector3& v, const char* fmt = "%.4f") {
    std::string f = std::string("[") + fmt + "," + fmt + "," + fmt + "]";
    return format(f.c_str(), v.x, v.y, v.z);
}

std::string csvVec(const velorin::Vector3& v, const char* fmt = "%.4f") {
    std::string f = std::string(fmt) + "," + fmt + "," + fmt;
    return format(f.c_str(), v.x, v.y, v.z);
}

velorin::Vector3 toDegrees(const velorin::Vector3& rad) {
    return {static_cast<float>(rad.x * RAD_TO_DEG), static_cast<float>(rad.y * RAD_TO_DEG),
            static_cast<float>(rad.z * RAD_TO_DEG)};
}

const char* CSV_HEADER_ALL =
    "t,accel_x,accel_y,accel_z,mag_x,mag_y,mag_z,gyro_x,gyro_y,gyro_z,"
    "euler_roll,euler_pitch,euler_heading,roll_deg,pitch_deg,heading_deg,"
    "linear_x,linear_y,linear_z,gravity_x,gravity_y,gravity_z,quat_w,quat_x,quat_y,quat_z,temp\n";
const char* CSV_HEADER_RAW = "t,accel_x,accel_y,accel_z,mag_x,mag_y,mag_z,gyro_x,gyro_y,gyro_z\n";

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
    ~LiveView() { finish(); }
    bool draw(const std::vector<std::string>& lines) {
        std::string out;
        if (!started_) out += "\033[?25l";  // hide the cursor
        if (lines_ > 0) out += format("\033[%zuA", lines_);
        for (const auto& l : lines) out += "\r" + l + "\033[K\n";
        started_ = true;
        lines_ = lines.size();
        return emit(out);
    }
    void finish() {
        if (started_) emit("\033[?25h");
        started_ = false;
    }

private:
    bool started_ = false;
    std::size_t lines_ = 0;
};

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
    void push(const Sample& s) {
        {
            std::lock_guard lock(mutex_);
            if (items_.size() >= kCapacity) {
                items_.pop_front();
                ++dropped_;
            }
            items_.push_back({Clock::now(), s});
        }
        ready_.notify_one();
    }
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
    static constexpr std::size_t kCapacity = 1000;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::pair<Clock::time_point, Sample>> items_;
    unsigned long dropped_ = 0;
};

template <typename Sample>
void warnDropped(SampleQueue<Sample>& queue) {
    if (const unsigned long n = queue.dropped()) {
        std::fprintf(stderr, "velorin: warning: %lu readings were dropped: the output did not keep up\n", n);
    }
}

struct StreamSettings {
    double rate = 10.0;
    std::optional<long> count;
    std::optional<double> duration;
    Format format = Format::Csv;  // Table, Csv, Json, or Text (the demo's summary lines)
    std::optional<int> gpio;
};

enum class StreamEnd { Done, Interrupted, OutputClosed };

template <typename Sample>
StreamEnd consume(Session& s, const StreamSettings& st, SampleQueue<Sample>& queue, const char* csv_header,
                  bool gpio, Clock::time_point t0, unsigned errors_before) {
    std::optional<Clock::time_point> deadline;
    if (st.duration) deadline = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*st.duration));
    if (st.format == Format::Csv && !emit(csv_header)) return StreamEnd::OutputClosed;

    LiveView view;
    long n = 0;
    auto last_draw = Clock::time_point{};
    auto last_calib = Clock::time_point{};
    std::optional<velorin::CalibrationStatus> calib;
    std::optional<std::pair<Clock::time_point, Sample>> latest;
    for (;;) {
        if (g_stop) return StreamEnd::Interrupted;
        const auto now = Clock::now();
        if (deadline && now >= *deadline) break;
        if (gpio && s.reporter->errors() != errors_before && n == 0) {
            throw Failure("the interrupt reader stopped: " + s.reporter->lastError() +
                          " (is sysfs GPIO available, and is the line number right?)");
        }
        auto wait = std::chrono::duration_cast<Clock::duration>(50ms);
        if (deadline) wait = std::min(wait, *deadline - now);
        for (const auto& [when, sample] : queue.takeAll(wait)) {
            if (deadline && when > *deadline) break;
            ++n;
            const double t = std::chrono::duration<double>(when - t0).count();
            bool ok = true;
            if (st.format == Format::Csv) ok = emit(csvLine(t, sample));
            else if (st.format == Format::Json) ok = emit(jsonLine(t, sample));
            else if (st.format == Format::Text) {
                if constexpr (std::is_same_v<Sample, BNO055::AllData>) ok = emit(summaryLine(t, sample));
            } else latest = {when, sample};
            if (!ok) return StreamEnd::OutputClosed;
            if (st.count && n >= *st.count) break;
        }
        if (st.format == Format::Table && latest && Clock::now() - last_draw >= 66ms) {
            if constexpr (std::is_same_v<Sample, BNO055::AllData>) {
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
    if (st.format == Format::Table && latest) {
        view.draw(tableLines(latest->second, std::chrono::duration<double>(latest->first - t0).count(), n, calib));
    }
    return StreamEnd::Done;
}

StreamEnd streamAll(Session& s, const StreamSettings& st) {
    SampleQueue<BNO055::AllData> queue;
    const auto t0 = Clock::now();
    const unsigned errors_before = s.reporter->errors();
    if (!s.imu->startAsyncReading(st.rate, [&queue](const BNO055::AllData& d) { queue.push(d); })) {
        throw Failure("the reader could not be started");
    }
    try {
        const StreamEnd end = consume(s, st, queue, CSV_HEADER_ALL, false, t0, errors_before);
        s.imu->stopAsyncReading();
        warnDropped(queue);
        return end;
    } catch (...) {
        s.imu->stopAsyncReading();
        throw;
    }
}

StreamEnd streamRaw(Session& s, const StreamSettings& st) {
    SampleQueue<BNO055::RawSensorData> queue;
    auto push = [&queue](const BNO055::RawSensorData& d) { queue.push(d); };
    const auto t0 = Clock::now();
    const unsigned errors_before = s.reporter->errors();
    const bool started = st.gpio ? s.imu->startInterruptDrivenReading(*st.gpio, push)
                                 : s.imu->startRawAsyncReading(st.rate, push);
    if (!started) throw Failure("the reader could not be started");
    auto stopReader = [&] {
        if (st.gpio) s.imu->stopInterruptDrivenReading();
        else s.imu->stopRawAsyncReading();
    };
    try {
        const StreamEnd end = consume(s, st, queue, CSV_HEADER_RAW, st.gpio.has_value(), t0, errors_before);
        stopReader();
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
constexpr Hint HINTS[] = {
    {"sys", "keep moving it gently until it settles"},
    {"gyro", "leave it still for a few seconds"},
    {"accel", "hold it still in six positions, a few s each"},
    {"mag", "move it slowly through a figure-eight"},
};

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

CalibrationEnd calibrateUntilFull(Session& s, std::optional<double> timeout, bool tty,
                                  velorin::CalibrationStatus& last) {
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
            if (++failures >= 10) throw Failure(std::string("cannot read the calibration status: ") + e.what());
        }
        if (tty) {
            view.draw(calibrationLines(last, elapsed));
        } else if (!shown || shown->sys != last.sys || shown->gyro != last.gyro || shown->accel != last.accel ||
                   shown->mag != last.mag) {
            emit(format("  %5.1f s  calibration  ", elapsed) + levelsText(last) + "\n");
        }
        shown = last;
        if (last.isFullyCalibrated()) return CalibrationEnd::Full;
        if (timeout && elapsed >= *timeout) return CalibrationEnd::TimedOut;
        std::this_thread::sleep_for(100ms);
    }
}

// ---------------------------------------------------------------------------
// Offsets

velorin::Offsets fieldsOf(const velorin::OffsetBytes& b) {
    auto at = [&b](std::size_t i) { return static_cast<std::int16_t>(b[i] | (b[i + 1] << 8)); };
    return {at(0), at(2), at(4), at(6), at(8), at(10), at(12), at(14), at(16), at(18), at(20)};
}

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

velorin::OffsetBytes readOffsets(Session& s) {
    velorin::OffsetBytes b{};
    if (!s.imu->getSensorOffsets(b)) throw Failure("cannot read the calibration offsets from the chip");
    return b;
}

void saveOffsets(Session& s, const std::string& path) {
    s.reporter->setQuiet(true);
    const bool saved = s.imu->saveCalibrationFile(path);
    s.reporter->setQuiet(false);
    if (!saved) {
        const std::string why = s.reporter->lastError();
        throw Failure("could not save the offsets to " + path +
                      (why.empty() ? std::string(" (does the directory exist and is it writable?)") : ": " + why));
    }
}

// A calibration file is exactly the 22 offset bytes; anything else (a JSON
// dump of `offsets --format json`, a random file) is refused before it can
// reach the chip. Read here rather than by the library so that pipes and
// FIFOs (`--load <(...)`) work too.
void loadOffsets(Session& s, const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure("cannot read " + path + ": " + std::strerror(errno));
    char buf[velorin::reg::OFFSETS_LEN + 1];
    in.read(buf, sizeof buf);
    const auto got = static_cast<std::size_t>(in.gcount());
    if (in.bad()) throw Failure("cannot read " + path);
    if (got != velorin::reg::OFFSETS_LEN) {
        throw Failure(path + (got > velorin::reg::OFFSETS_LEN ? std::string(" holds more than 22 bytes")
                                                                : format(" holds %zu bytes", got)) +
                      "; a calibration file holds exactly the 22 offset bytes");
    }
    velorin::OffsetBytes bytes{};
    std::memcpy(bytes.data(), buf, bytes.size());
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

int runInfo(const Options& o, Reporter& reporter) {
    auto s = openSession(o, reporter);
    checkInterrupted();
    std::string out;
    out += "  bus           " + s->description + "\n";
    out += "  chip          BNO055 (chip id 0xA0)\n";
    try {
        out += "  mode          " + modeName(s->imu->getMode()) + "\n";
    } catch (const velorin::IMUError&) {
        out += "  mode          unreadable\n";
    }
    out += "  axes          " + (o.axis ? format("placement P%d", *o.axis) : std::string("as powered up (P1)")) + "\n";
    try {
        out += "  calibration   " + levelsText(s->imu->getCalibrationStatus()) + "\n";
    } catch (const velorin::IMUError&) {
        out += "  calibration   unreadable\n";
    }
    if (const auto data = s->imu->getAllDataNoexcept()) {
        const auto e = velorin::toEulerDegrees(data->quat);
        out += format("  temperature   %d °C\n", data->temp);
        out += format("  orientation   heading %.1f°  roll %.1f°  pitch %.1f°\n", e.z, e.x, e.y);
    } else {
        out += "  readings      unavailable\n";
    }
    out += "  diagnostics   " + diagnosticsText(s->imu->getDiagnostics()) + "\n";
    checkInterrupted();
    emitChecked(out);
    return 0;
}

int runRead(const Options& o, Reporter& reporter) {
    StreamSettings st;
    st.rate = o.rate;
    st.count = o.count;
    st.duration = o.duration;
    st.format = resolveFormat(o.format);
    st.gpio = o.gpio;
    auto s = openSession(o, reporter);
    const StreamEnd end = o.raw || o.gpio ? streamRaw(*s, st) : streamAll(*s, st);
    if (end == StreamEnd::OutputClosed) checkOutput();
    if (end == StreamEnd::Interrupted && st.format == Format::Table) emit("  stopped\n");
    return 0;
}

int runCalibrate(const Options& o, Reporter& reporter) {
    auto s = openSession(o, reporter);
    velorin::CalibrationStatus last;
    const bool tty = isTerminal(stdout);
    const auto t0 = Clock::now();
    switch (calibrateUntilFull(*s, o.timeout, tty, last)) {
        case CalibrationEnd::Interrupted:
            throw Failure("calibration stopped before all four levels reached 3 (" + levelsText(last) + ")");
        case CalibrationEnd::TimedOut:
            throw Failure(format("not fully calibrated after %g s (", *o.timeout) + levelsText(last) + ")");
        case CalibrationEnd::Full: break;
    }
    emitChecked(format("  fully calibrated after %.1f s\n", std::chrono::duration<double>(Clock::now() - t0).count()));
    if (o.save) {
        saveOffsets(*s, *o.save);
        emitChecked("  offsets saved to " + *o.save + "\n");
    }
    emitChecked(offsetsText(readOffsets(*s)));
    return 0;
}

int runOffsets(const Options& o, Reporter& reporter) {
    auto s = openSession(o, reporter);
    const bool json = o.format == Format::Json;
    if (o.load) {
        checkInterrupted();
        loadOffsets(*s, *o.load);
        if (!json) emitChecked("  loaded the offsets from " + *o.load + "\n");
    }
    const velorin::OffsetBytes bytes = readOffsets(*s);
    if (o.save) {
        checkInterrupted();
        saveOffsets(*s, *o.save);
        if (!json) emitChecked("  offsets saved to " + *o.save + "\n");
    }
    checkInterrupted();
    emitChecked(json ? offsetsJson(bytes) : offsetsText(bytes));
    return 0;
}

std::string executableDir() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : self.parent_path().string();
}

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

int runSim(const Options& o) {
    const auto preload = findPreload();
    if (!preload) {
        throw Failure("the virtual chip's preload library (libvelorin_sim_preload.so) was not found next to "
                      "this program; build with VELORIN_BUILD_TESTS=ON");
    }
    std::string value = *preload;
    if (const char* old = std::getenv("LD_PRELOAD"); old != nullptr && *old != '\0') value += std::string(":") + old;
    setenv("LD_PRELOAD", value.c_str(), 1);
    setenv("VELORIN_SIM_I2C", o.i2c_path.c_str(), 1);
    setenv("VELORIN_SIM_MOTION", "1", 1);
    setenv("VELORIN_SIM_GPIO", "1", 1);
    setenv("VELORIN_SIM_BOOT_MS", std::to_string(SIM_BOOT_MS).c_str(), 0);
    std::vector<char*> args;
    for (const auto& a : o.exec_args) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::fflush(nullptr);
    // The tool ignores SIGPIPE for itself; the program it runs gets the
    // default, as it would have on a board.
    signal(SIGPIPE, SIG_DFL);
    execvp(args[0], args.data());
    throw Failure("cannot run " + o.exec_args[0] + ": " + std::strerror(errno));
}

// The demo's temporary directory (when no --save FILE is given): removed with
// its contents when the demo ends, however it ends, unless --keep.
class DemoDirectory {
public:
    explicit DemoDirectory(bool keep) : keep_(keep) {}
    DemoDirectory(const DemoDirectory&) = delete;
    DemoDirectory& operator=(const DemoDirectory&) = delete;
    ~DemoDirectory() {
        if (dir_.empty() || keep_) return;
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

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
    DemoDirectory directory(o.keep);
    const std::string path = directory.calibrationPath(o);
    auto step = [](const char* title) { emit(std::string("\n== ") + title + "\n"); };

    step("1/5  Bring-up");
    const auto t_begin = Clock::now();
    auto s = openSession(o, reporter, true);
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
    const velorin::OffsetBytes saved = readOffsets(*s);
    emit("  offsets saved to " + path + "\n" + offsetsText(saved));

    step("3/5  Live readings for 4 s (the sensor is turning)");
    StreamSettings st;
    st.rate = tty ? 20.0 : 4.0;
    st.duration = 4.0;
    st.format = tty ? Format::Table : Format::Text;
    if (streamAll(*s, st) == StreamEnd::Interrupted) throw Failure("demo stopped");

    step("4/5  A reset loses the calibration; the saved file restores it");
    if (!s->imu->reset()) throw Failure("reset failed: " + reporter.lastError());
    const velorin::OffsetBytes after_reset = readOffsets(*s);
    emit(std::string("  after the reset the offsets are ") +
         (std::all_of(after_reset.begin(), after_reset.end(), [](std::uint8_t b) { return b == 0; }) ? "all zero"
                                                                                                      : "changed") +
         "\n");
    loadOffsets(*s, path);
    const velorin::OffsetBytes restored = readOffsets(*s);
    if (restored != saved) throw Failure("the offsets read back differ from the saved ones");
    emit("  loaded " + path + ": the 22 offset bytes are back\n"
         "  (velorin offsets --load FILE does this; enableAutoCalibration(FILE) does it at every begin)\n");

    step("5/5  Diagnostics");
    emit("  " + diagnosticsText(s->imu->getDiagnostics()) + "\n");
    emit("\nDone. Next: velorin read --sim, velorin sim -- python3 examples/read_orientation.py,\n"
         "or on a board: velorin info --i2c /dev/i2c-1\n");
    return 0;
}

int run(const Options& o) {
    Reporter reporter;
    reporter.verbose = o.verbose;
    if (o.command == "info") return runInfo(o, reporter);
    if (o.command == "read") return runRead(o, reporter);
    if (o.command == "calibrate") return runCalibrate(o, reporter);
    if (o.command == "offsets") return runOffsets(o, reporter);
    if (o.command == "sim") return runSim(o);
    if (o.command == "demo") return runDemo(o, reporter);
    throw UsageError("unknown command '" + o.command + "'");
}

}  // namespace

int main(int argc, char** argv) {
    installSignalHandlers();
    Options options;
    try {
        options = parseArguments(argc, argv);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "velorin: error: %s\n", e.what());
        std::fprintf(stderr, "Try 'velorin %s--help'.\n", e.command.empty() ? "" : (e.command + " ").c_str());
        return EXIT_USAGE;
    }
    if (options.help || options.command == "help") {
        printHelp(stdout, options.command == "help" ? "" : options.command);
        return 0;
    }
    if (options.command.empty()) {
        printHelp(stderr, "");
        return EXIT_USAGE;
    }
    try {
        return run(options);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "velorin: error: %s\n", e.what());
        return EXIT_USAGE;
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "velorin: error: %s\n", e.what());
        return EXIT_FAILED;
    }
}

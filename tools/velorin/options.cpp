// The command line: its options, which commands take each, and their checks.

#include <limits.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>

#include "options.hpp"

namespace velorin_tool {

// Turns argv into one checked Options. parseArguments walks the arguments from left to right,
// finds each option in a table built once, and lets the entry's apply function check the value and
// write its field. Some steps depend on the command already seen, so the order of arguments
// matters there. Rules that need the whole line, such as which command takes an option or which
// options exclude each other, run after the walk. Errors leave as UsageError, with the command
// attached where it is known.
struct ModeName {
    const char* name;
    OpMode mode;
};
// Serves both directions: modeName prints these spellings, and --mode accepts them in any case.
// The error for an unknown mode lists them in this order.
constexpr ModeName MODES[] = {
    {"Config", OpMode::Config},   {"AccOnly", OpMode::AccOnly},   {"MagOnly", OpMode::MagOnly},
    {"GyroOnly", OpMode::GyroOnly}, {"AccMag", OpMode::AccMag},   {"AccGyro", OpMode::AccGyro},
    {"MagGyro", OpMode::MagGyro}, {"AMG", OpMode::AMG},           {"IMUPlus", OpMode::IMUPlus},
    {"Compass", OpMode::Compass}, {"M4G", OpMode::M4G},           {"NDOF_FMC_Off", OpMode::NDOF_FMC_Off},
    {"NDOF", OpMode::NDOF},
};

// A value outside the table still gives printable text, for example "unknown (0x0F)" for 15.
std::string modeName(OpMode mode) {
    for (const auto& m : MODES) {
        if (m.mode == mode) return m.name;
    }
    return format("unknown (0x%02X)", static_cast<unsigned>(mode));
}

// A range test: it relies on the fusion modes having consecutive values in OpMode, with IMUPlus
// lowest and NDOF highest.
bool isFusionMode(OpMode mode) { return mode >= OpMode::IMUPlus && mode <= OpMode::NDOF; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    // Sizes are compared first because this form of std::equal reads as many characters from b as
    // a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The casts matter where char is signed: std::tolower is undefined for negative
               // values other than EOF.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Only builds the text; the caller throws it.
std::string need(std::string_view option, std::string_view what, std::string_view value) {
    return std::string(option) + " needs " + std::string(what) + ", not '" + std::string(value) + "'";
}

namespace {

// Must stay in step with commandBit: a command listed here without a bit there would have every
// option refused. "help" has none because parseArguments returns before the bits are tested.
const char* const COMMANDS[] = {"info", "read",   "calibrate", "offsets", "selftest", "view",
                                "sim",  "demo",   "regs",      "detect",  "help"};

bool isCommand(std::string_view s) {
    return std::find(std::begin(COMMANDS), std::end(COMMANDS), s) != std::end(COMMANDS);
}

unsigned commandBit(std::string_view c) {
    if (c == "info") return C_INFO;
    if (c == "read") return C_READ;
    if (c == "calibrate") return C_CALIBRATE;
    if (c == "offsets") return C_OFFSETS;
    if (c == "sim") return C_SIM;
    if (c == "demo") return C_DEMO;
    if (c == "view") return C_VIEW;
    if (c == "selftest") return C_SELFTEST;
    if (c == "regs") return C_REGS;
    if (c == "detect") return C_DETECT;
    return 0;
}

}  // namespace

// Accepts lo and hi themselves and throws UsageError for anything else, so a caller may narrow the
// result to int when its range fits.
long parseInteger(std::string_view option, const std::string& text, long lo, long hi, const char* what) {
    errno = 0;
    char* end = nullptr;
    // Hexadecimal needs a 0x prefix with something after it: 0x28 gives 40. A leading zero does
    // not mean octal, so 010 gives 10.
    const int base = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? 16 : 10;
    const long v = text.empty() ? 0 : std::strtol(text.c_str(), &end, base);
    // The order matters: for empty text strtol is not called and end is still null. errno catches
    // overflow, and *end catches trailing characters as in 12abc.
    if (text.empty() || errno != 0 || *end != '\0' || v < lo || v > hi) throw UsageError(need(option, what, text));
    return v;
}

namespace {

// Unlike parseInteger, the lower bound is excluded: with lo 0.0 a zero is refused, while hi itself
// is accepted.
double parseNumber(std::string_view option, const std::string& text, double lo, double hi, const char* what) {
    errno = 0;
    char* end = nullptr;
    const double v = text.empty() ? 0 : std::strtod(text.c_str(), &end);
    // strtod reads "nan" and "inf" as numbers. A NaN would pass both range comparisons, since each
    // is false for it, so isfinite has to reject it.
    if (text.empty() || errno != 0 || *end != '\0' || !std::isfinite(v) || v <= lo || v > hi) {
        throw UsageError(need(option, what, text));
    }
    return v;
}

void setBus(Options& o, BusKind kind) {
    // Naming the same kind twice is fine, but a later different kind does not override the first:
    // --sim with --uart is refused in either order.
    if (o.bus && *o.bus != kind) throw UsageError("choose one bus: --i2c, --uart or --sim");
    o.bus = kind;
}

// Built on the first call and kept for the life of the program, so the pointers parseArguments
// stores in seen stay valid.
const std::vector<OptionDef>& optionTable() {
    static const std::vector<OptionDef> table = {
        {"--i2c", nullptr, true, C_DEVICE | C_SIM,
         [](Options& o, const std::string& v) {
             // Must precede the digit test, which is true for an empty string and would send it to
             // std::stol.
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
             // Records that the user gave it, since the value alone cannot be told from the
             // default 0x28.
             o.address_given = true;
         }},
        {"--uart", nullptr, true, C_DEVICE,
         [](Options& o, const std::string& v) {
             if (v.empty()) throw UsageError("--uart needs a serial port, e.g. /dev/ttyUSB0");
             setBus(o, BusKind::Uart);
             o.uart_port = v;
         }},
        {"--baud", nullptr, true, C_DEVICE | C_DETECT,
         [](Options& o, const std::string& v) {
             // The wide range only parses the number; the next line allows the two rates.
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
             if (v.size() != 2 || (v[0] != 'P' && v[0] != 'p') || v[1] < '0' || v[1] > '7') {
                 throw UsageError(need("--axis", "a placement P0..P7", v));
             }
             // The digit's distance from '0' is the placement, so P3 stores 3.
             o.axis = v[1] - '0';
         }},
        {"--verbose", "-v", false, C_DEVICE | C_DETECT, [](Options& o, const std::string&) { o.verbose = true; }},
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
             // Below one reading in 100 s the period is no longer a rate a
             // reader or a page can pace by (1e-10 overflowed the view's clock).
             constexpr const char* what = "a rate in Hz from 0.01 up to 1000";
             o.rate = parseNumber("--rate", v, 0.0, 1000.0, what);
             // parseNumber excludes its lower bound, so 0.01 could not be passed there and still
             // be accepted. 0.005 passes the first check and fails here.
             if (o.rate < 0.01) throw UsageError(need("--rate", what, v));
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
        {"--format", "-f", true, C_INFO | C_READ | C_CALIBRATE | C_OFFSETS | C_SELFTEST | C_DETECT,
         [](Options& o, const std::string& v) {
             // Kept as typed, beside the parsed value, and set even if no name matches below.
             o.format_text = v;
             o.format_given = true;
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
        {"--output", "-o", true, C_INFO | C_READ | C_CALIBRATE | C_OFFSETS | C_SELFTEST,
         [](Options& o, const std::string& v) {
             if (v.empty()) throw UsageError("--output needs a file name");
             o.output = v;
         }},
        {"--raw", nullptr, false, C_READ, [](Options& o, const std::string&) { o.raw = true; }},
        {"--outputs", nullptr, true, C_READ,
         [](Options& o, const std::string& v) {
             const auto outputs = velorin::StreamOutputs::fromNames(v);
             constexpr std::uint32_t kSlow = velorin::StreamOutputs::kTemperature | velorin::StreamOutputs::kCalibration;
             // Masking off the two slow outputs must leave at least one bit: "temp,calib" leaves
             // none and is refused, "quat,temp" passes.
             if (!outputs || (*outputs & ~kSlow) == 0)
                 throw UsageError(need("--outputs",
                                       "a comma-separated list of accel, mag, gyro, euler, quat, linear_accel, "
                                       "gravity, temp, calib or all, with one besides temp and calib",
                                       v));
             o.outputs = outputs;
         }},
        {"--gpio", nullptr, true, C_READ,
         [](Options& o, const std::string& v) {
             // CHIP:LINE on the GPIO character device, a line's name (GPIO17)
             // found there, sysfs:N for the sysfs numbering, or a bare
             // number: the character device's line where the kernel has one,
             // else the sysfs number.
             if (v.rfind("sysfs:", 0) == 0) {
                 o.gpio = static_cast<int>(
                     parseInteger("--gpio", v.substr(6), 0, 100000, "sysfs:N with a sysfs GPIO number"));
                 o.gpio_sysfs = true;
             } else if (const auto colon = v.rfind(':'); colon != std::string::npos) {
                 o.gpio_chip = v.substr(0, colon);
                 if (o.gpio_chip.empty()) throw UsageError(need("--gpio", "CHIP:LINE such as gpiochip0:17", v));
                 o.gpio = static_cast<int>(
                     parseInteger("--gpio", v.substr(colon + 1), 0, 100000, "CHIP:LINE such as gpiochip0:17"));
             } else if (!v.empty() && std::all_of(v.begin(), v.end(), [](unsigned char c) { return std::isdigit(c); })) {
                 o.gpio = static_cast<int>(parseInteger("--gpio", v, 0, 100000, "a GPIO line number"));
             } else {
                 if (v.empty()) throw UsageError("--gpio needs a line: GPIO17, gpiochip0:17 or 17");
                 // A placeholder: the later checks ask only whether gpio has a value, and the name
                 // is what identifies the line.
                 o.gpio = 0;
                 o.gpio_name = v;
             }
         }},
        {"--save", nullptr, true, C_CALIBRATE | C_OFFSETS | C_DEMO | C_VIEW,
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
        {"--unplug", nullptr, true, C_SIM,
         [](Options& o, const std::string& v) {
             o.unplug = parseNumber("--unplug", v, 0.0, 3600.0, "a number of seconds above 0, up to 3600");
         }},
        {"--timeout", nullptr, true, C_CALIBRATE,
         [](Options& o, const std::string& v) {
             o.timeout = parseNumber("--timeout", v, 0.0, 1e7, "a number of seconds above 0");
         }},
        {"--port", nullptr, true, C_VIEW,
         [](Options& o, const std::string& v) {
             // Zero is let through on purpose as the request for a free port.
             o.port = static_cast<int>(parseInteger("--port", v, 0, 65535, "a TCP port, 1..65535 (0: any free one)"));
         }},
        {"--listen", nullptr, true, C_VIEW,
         [](Options& o, const std::string& v) {
             if (v.empty()) throw UsageError("--listen needs an address, e.g. 0.0.0.0");
             o.listen = v;
             o.listen_given = true;
         }},
        {"--allow-save", nullptr, false, C_VIEW, [](Options& o, const std::string&) { o.allow_save = true; }},
        {"--force", nullptr, false, C_OFFSETS | C_VIEW, [](Options& o, const std::string&) { o.force = true; }},
        {"--page", nullptr, true, C_REGS,
         [](Options& o, const std::string& v) {
             o.page = static_cast<int>(parseInteger("--page", v, 0, 1, "a register page, 0 or 1"));
             o.page_given = true;
         }},
        {"--yes", "-y", false, C_REGS, [](Options& o, const std::string&) { o.yes = true; }},
    };
    static const std::vector<OptionDef> all = [] {
        std::vector<OptionDef> defs = table;
        for (auto& def : chipOptions()) defs.push_back(std::move(def));
        for (auto& def : nodeOptions()) defs.push_back(std::move(def));
        return defs;
    }();
    return all;
}

}  // namespace

// Three answers: true for an option with a value, false for a switch, nullopt for an unknown name.
// Aliases are not looked at, so a configuration file must use the long names.
std::optional<bool> optionTakesValue(std::string_view name) {
    for (const auto& def : optionTable()) {
        if (name == def.name) return def.takes_value;
    }
    return std::nullopt;
}

Options parseArguments(int argc, char** argv) {
    Options o;
    // Copies all but the program's name; argc must be at least 1.
    o.arguments.assign(argv + 1, argv + argc);
    std::vector<const OptionDef*> seen;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // The first word that is not an option ends velorin's own options for sim. In "sim python3
        // -h" the -h belongs to python3, which is why this test precedes the one for help.
        if (o.command == "sim" && (arg == "--" || arg.empty() || arg[0] != '-')) {
            // A "--" is skipped and not handed to the command.
            for (int k = arg == "--" ? i + 1 : i; k < argc; ++k) o.exec_args.emplace_back(argv[k]);
            break;
        }
        if (arg == "-h" || arg == "--help") {
            // Parsing goes on after this, so a mistake later on the line is still reported.
            o.help = true;
            continue;
        }
        if (arg == "-V" || arg == "--version") {
            o.version = true;
            continue;
        }
        // The words are collected unchecked here; one that starts with a dash is still treated as
        // an option.
        if (o.command == "regs" && !arg.empty() && arg[0] != '-') {
            o.regs_args.push_back(arg);
            continue;
        }
        if (arg.empty() || arg[0] != '-') {
            if (!o.command.empty()) {
                // "help read" becomes the command read with help set, the same as "read --help".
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
        // --count=5 splits at the first =, so later ones stay in the value. "--count=" gives an
        // empty value, not a missing one.
        if (const auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        } else if (arg.size() > 2 && arg[1] != '-') {
            // A short option with its value attached, as getopt takes it: -n20, -fcsv.
            const std::string shortName = arg.substr(0, 2);
            // Only an alias that takes a value may have text attached. Switches cannot be bundled:
            // -vn stays whole and is reported as unknown.
            const auto def = std::find_if(table.begin(), table.end(), [&](const OptionDef& d) {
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
            // For "calibrate --save" at the end of the line or before another option, the empty
            // value stands for the device's store. The next argument is not consumed, so in
            // "calibrate --save -v" the -v still counts.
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
            // The apply functions throw without a command, so it is added here.
            throw UsageError(e.what(), o.command);
        }
        // Whether the option suits the command is judged after the loop, because options may come
        // before the command, as in "--verbose read".
        seen.push_back(&*it);
    }
    // Without a real command there is nothing to test the options against.
    if (o.command.empty() || o.command == "help") return o;
    const unsigned bit = commandBit(o.command);
    for (const OptionDef* s : seen) {
        if ((s->commands & bit) == 0) {
            throw UsageError(std::string(s->name) + " does not apply to '" + o.command + "'", o.command);
        }
    }
    // With no bus option I2C is assumed, so --address alone is valid and --baud alone is not,
    // except for detect with serial set.
    const BusKind bus = o.bus.value_or(BusKind::I2c);
    if (o.address_given && bus != BusKind::I2c) throw UsageError("--address applies to an I2C bus only", o.command);
    if (o.baud_given && bus != BusKind::Uart && !(o.command == "detect" && o.serial)) {
        throw UsageError("--baud applies to --uart only", o.command);
    }
    if (o.command == "read") {
        if (o.format == Format::Text) throw UsageError("read formats: auto, table, csv, json", o.command);
        if (o.gpio && o.rate_given) {
            throw UsageError("--rate does not apply with --gpio: the interrupt line paces the readings", o.command);
        }
        if (!o.interrupt_option.empty() && !o.gpio) throw UsageError(o.interrupt_option + " needs --gpio", o.command);
    }
    // Auto passes as the unset default, which leaves table and csv to be refused.
    if ((o.command == "offsets" || o.command == "info" || o.command == "calibrate" || o.command == "selftest" ||
         o.command == "detect") &&
        o.format != Format::Auto &&
        o.format != Format::Text && o.format != Format::Json) {
        throw UsageError(o.command + " formats: text, json", o.command);
    }
    // Only a warning: an address such as 0x30 is still used.
    if (o.address_given && o.address != 0x28 && o.address != 0x29) {
        std::fprintf(stderr,
                     "velorin: warning: a BNO055 answers at 0x28 (ADR low) or 0x29 (ADR high), not at 0x%02X\n",
                     o.address);
    }
    if (o.calibration_file && o.no_calibration) {
        throw UsageError("choose one: --calibration FILE or --no-calibration", o.command);
    }
    // The two must come together: unequal means that just one was given, and the message names the
    // missing half.
    if (o.command == "view" && o.allow_save != o.save.has_value()) {
        throw UsageError(o.allow_save ? "--allow-save needs --save FILE: where the page's button saves the offsets"
                                      : "--save applies to the view with --allow-save only",
                         o.command);
    }
    if (o.force && !o.save) throw UsageError("--force applies with --save only", o.command);
    if (o.command == "regs" && (o.mode_given || o.axis)) {
        throw UsageError("regs changes nothing on the chip but the register it sets: no --mode or --axis", o.command);
    }
    // Three sim checks in turn: an action with a command, both actions at once, and neither an
    // action nor a command. Only the last makes an exception for --help, so "sim --help" needs no
    // command.
    if (o.command == "sim" && (o.power_cycle || o.unplug) && !o.exec_args.empty()) {
        throw UsageError(std::string(o.power_cycle ? "--power-cycle" : "--unplug") +
                             " runs no command: it acts on the chip of the running velorin sim",
                         o.command);
    }
    if (o.command == "sim" && o.power_cycle && o.unplug) {
        throw UsageError("choose one: --power-cycle or --unplug", o.command);
    }
    if (o.command == "sim" && o.exec_args.empty() && !o.help && !o.power_cycle && !o.unplug) {
        throw UsageError("sim needs a command to run, e.g. velorin sim -- python3 examples/read_orientation.py",
                         o.command);
    }
    return o;
}

}  // namespace velorin_tool

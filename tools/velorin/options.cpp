// The command line: the options several commands share, the parsing of a
// command line and the checks every command's options have.

#include <limits.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>

#include "command.hpp"
#include "common.hpp"
#include "options.hpp"

namespace velorin_tool {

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

namespace {

void setBus(Options& o, BusKind kind) {
    if (o.bus && *o.bus != kind) throw UsageError("choose one bus: --i2c, --uart or --sim");
    o.bus = kind;
}

// The options that more than one command takes, or that the bus and chip
// options group together, each defined once; the commands list them by name.
const std::vector<OptionDef>& sharedTable() {
    static const std::vector<OptionDef> table = {
        {.name = "--i2c", .takes_value = true,
         .apply = [](Options& o, const std::string& v) {
             if (v.empty()) throw UsageError("--i2c needs a bus node path or number, e.g. /dev/i2c-1 or 1");
             setBus(o, BusKind::I2c);
             // A bare number names the bus as i2cdetect does: 1 is /dev/i2c-1.
             const bool number = v.size() <= 6 && std::all_of(v.begin(), v.end(), [](unsigned char c) {
                                     return std::isdigit(c) != 0;
                                 });
             o.i2c_path = number ? "/dev/i2c-" + std::to_string(std::stol(v)) : v;
         }},
        {.name = "--address", .takes_value = true,
         .apply = [](Options& o, const std::string& v) {
             // 0x00..0x07 and 0x78..0x7F are reserved by the I2C bus itself.
             o.address = static_cast<std::uint8_t>(
                 parseInteger("--address", v, 0x08, 0x77, "a 7-bit I2C address, 0x08..0x77 (0x28 or 0x29)"));
             o.address_given = true;
         }},
        {.name = "--uart", .takes_value = true,
         .apply = [](Options& o, const std::string& v) {
             if (v.empty()) throw UsageError("--uart needs a serial port, e.g. /dev/ttyUSB0");
             setBus(o, BusKind::Uart);
             o.uart_port = v;
         }},
        {.name = "--baud", .takes_value = true,
         .apply = [](Options& o, const std::string& v) {
             const long b = parseInteger("--baud", v, 0, 10'000'000, "9600 or 115200");
             if (b != 9600 && b != 115200) throw UsageError(need("--baud", "9600 or 115200", v));
             o.baud = static_cast<int>(b);
             o.baud_given = true;
         }},
        {.name = "--sim",
         .apply = [](Options& o, const std::string&) { setBus(o, BusKind::Sim); }},
        {.name = "--mode", .takes_value = true,
         .apply = [](Options& o, const std::string& v) {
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
        {.name = "--axis", .takes_value = true,
         .apply = [](Options& o, const std::string& v) {
             if (v.size() != 2 || (v[0] != 'P' && v[0] != 'p') || v[1] < '0' || v[1] > '7') {
                 throw UsageError(need("--axis", "a placement P0..P7", v));
             }
             o.axis = v[1] - '0';
         }},
        {.name = "--verbose", .alias = "-v",
         .apply = [](Options& o, const std::string&) { o.verbose = true; }},
        {.name = "--reset",
         .apply = [](Options& o, const std::string&) { o.reset = true; }},
        {.name = "--calibration", .takes_value = true,
         .apply = [](Options& o, const std::string& v) {
             if (v.empty()) throw UsageError("--calibration needs a file name");
             o.calibration_file = v;
         }},
        {.name = "--no-calibration",
         .apply = [](Options& o, const std::string&) { o.no_calibration = true; }},
        {.name = "--rate", .takes_value = true,
         .apply = [](Options& o, const std::string& v) {
             // Below one reading in 100 s the period is no longer a rate a
             // reader or a page can pace by (1e-10 overflowed the view's clock).
             constexpr const char* what = "a rate in Hz from 0.01 up to 1000";
             o.rate = parseNumber("--rate", v, 0.0, 1000.0, what);
             if (o.rate < 0.01) throw UsageError(need("--rate", what, v));
             o.rate_given = true;
         }},
        {.name = "--realtime-priority", .takes_value = true,
         .apply = [](Options& o, const std::string& v) {
             o.realtime_priority = static_cast<int>(
                 parseInteger("--realtime-priority", v, 1, 99, "a real-time (SCHED_FIFO) priority, 1..99"));
         }},
        {.name = "--format", .alias = "-f", .takes_value = true,
         .apply = [](Options& o, const std::string& v) {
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
        {.name = "--output", .alias = "-o", .takes_value = true,
         .apply = [](Options& o, const std::string& v) {
             if (v.empty()) throw UsageError("--output needs a file name");
             o.output = v;
         }},
        {.name = "--save", .takes_value = true,
         .apply = [](Options& o, const std::string& v) {
             // `calibrate --save` alone saves to the device's calibration store.
             if (v.empty() && o.command == "calibrate") {
                 o.save_to_store = true;
                 return;
             }
             if (v.empty()) throw UsageError("--save needs a file name");
             o.save = v;
         }},
        {.name = "--force",
         .apply = [](Options& o, const std::string&) { o.force = true; }},
    };
    return table;
}

}  // namespace

OptionList optionsOf(const std::vector<OptionDef>& table) {
    OptionList list;
    for (const auto& def : table) list.push_back(&def);
    return list;
}

OptionList sharedOptions(std::initializer_list<std::string_view> names) {
    OptionList list;
    for (const auto name : names) {
        const auto& table = sharedTable();
        const auto it = std::find_if(table.begin(), table.end(), [&](const OptionDef& d) { return name == d.name; });
        if (it == table.end()) throw std::logic_error("no shared option " + std::string(name));
        list.push_back(&*it);
    }
    return list;
}

OptionList operator+(OptionList a, const OptionList& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

OptionList deviceOptions() {
    return sharedOptions({"--i2c", "--address", "--uart", "--baud", "--sim", "--mode", "--axis", "--verbose"});
}

void checkTextOrJson(const Options& o) {
    if (o.format != Format::Auto && o.format != Format::Text && o.format != Format::Json) {
        throw UsageError(o.command + " formats: text, json", o.command);
    }
}

namespace {

// Every command's options, each once.
const OptionList& allOptions() {
    static const OptionList all = [] {
        OptionList list;
        for (const Command* c : commandTable()) {
            for (const OptionDef* def : c->options()) {
                if (std::find(list.begin(), list.end(), def) == list.end()) list.push_back(def);
            }
        }
        return list;
    }();
    return all;
}

bool isCommand(std::string_view s) { return s == "help" || findCommand(s) != nullptr; }

// A command's check, its usage errors naming the command for the hint.
void commandCheck(void (*check)(const Options&), const Options& o) {
    if (check == nullptr) return;
    try {
        check(o);
    } catch (const UsageError& e) {
        throw UsageError(e.what(), o.command);
    }
}

}  // namespace

std::optional<bool> optionTakesValue(std::string_view name) {
    for (const OptionDef* def : allOptions()) {
        if (name == def->name) return def->takes_value;
    }
    return std::nullopt;
}

Options parseArguments(int argc, char** argv) {
    Options o;
    o.arguments.assign(argv + 1, argv + argc);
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
        if (arg == "-V" || arg == "--version") {
            o.version = true;
            continue;
        }
        if (o.command == "regs" && !arg.empty() && arg[0] != '-') {
            o.regs_args.push_back(arg);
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
        const auto& table = allOptions();
        if (const auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        } else if (arg.size() > 2 && arg[1] != '-') {
            // A short option with its value attached, as getopt takes it: -n20, -fcsv.
            const std::string shortName = arg.substr(0, 2);
            const auto def = std::find_if(table.begin(), table.end(), [&](const OptionDef* d) {
                return d->alias != nullptr && shortName == d->alias && d->takes_value;
            });
            if (def != table.end()) {
                name = shortName;
                value = arg.substr(2);
            }
        }
        const auto found = std::find_if(table.begin(), table.end(), [&](const OptionDef* s) {
            return name == s->name || (s->alias != nullptr && name == s->alias);
        });
        if (found == table.end()) throw UsageError("unknown option '" + name + "'", o.command);
        const OptionDef* it = *found;
        if (it->takes_value && !value) {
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
            throw UsageError(e.what(), o.command);
        }
        seen.push_back(it);
    }
    if (o.command.empty() || o.command == "help") return o;
    const Command& command = *findCommand(o.command);
    const OptionList taken = command.options();
    for (const OptionDef* s : seen) {
        if (std::find(taken.begin(), taken.end(), s) == taken.end()) {
            throw UsageError(std::string(s->name) + " does not apply to '" + o.command + "'", o.command);
        }
    }
    const BusKind bus = o.bus.value_or(BusKind::I2c);
    if (o.address_given && bus != BusKind::I2c) throw UsageError("--address applies to an I2C bus only", o.command);
    if (o.baud_given && bus != BusKind::Uart && !(o.command == "detect" && o.serial)) {
        throw UsageError("--baud applies to --uart only", o.command);
    }
    commandCheck(command.check, o);
    if (o.address_given && o.address != 0x28 && o.address != 0x29) {
        std::fprintf(stderr,
                     "velorin: warning: a BNO055 answers at 0x28 (ADR low) or 0x29 (ADR high), not at 0x%02X\n",
                     o.address);
    }
    if (o.calibration_file && o.no_calibration) {
        throw UsageError("choose one: --calibration FILE or --no-calibration", o.command);
    }
    commandCheck(command.late_check, o);
    if (o.force && !o.save) throw UsageError("--force applies with --save only", o.command);
    return o;
}

}  // namespace velorin_tool

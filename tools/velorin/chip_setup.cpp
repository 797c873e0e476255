// The chip's interrupt sources and sensor settings on the command line: their
// options, setting them on the chip, and how `info` shows the settings.

#include <cctype>
#include <cmath>
#include <cstdlib>

#include "command.hpp"
#include "common.hpp"
#include "options.hpp"
#include "session.hpp"

namespace velorin_tool {

namespace {

// One of a setting's choices: its name (a number in the unit for the ranges
// and rates) and its register field's value.
struct Choice {
    // Doubles as the spelling accepted on the command line and the one shown by help and info, so
    // a change here shows in all of them.
    const char* name;
    std::uint8_t value;
};

// One row of the table that drives parsing, help text and both of info's forms. A new setting
// needs a row here, its field in SensorChoices and an assignment in chipChoices.
struct SettingOption {
    const char* option;
    const char* metavar;
    // Also selects how a value is compared: with a unit the choices are matched as numbers,
    // without one as words.
    const char* unit;  // empty: the choices are names
    std::vector<Choice> choices;
    // A pointer to member, so one row can both store a parsed choice in the options and read the
    // chip's value back out of another SensorChoices.
    std::optional<std::uint8_t> SensorChoices::*field;
    const char* text_prefix = "";  // before the value in info's text ("+-" of the accelerometer's range)
};

const std::vector<SettingOption>& settingOptions() {
    // Built once and kept until the program ends; the option callbacks hold references to these
    // rows. Rows of one sensor have to stay together, because sensorSettingsText starts a new
    // group whenever the sensor name changes.
    static const std::vector<SettingOption> table = {
        {"--accel-range", "G", "g", {{"2", 0}, {"4", 1}, {"8", 2}, {"16", 3}}, &SensorChoices::accel_range,
         "+-"},
        {"--accel-bandwidth", "HZ", "Hz",
         {{"7.81", 0}, {"15.63", 1}, {"31.25", 2}, {"62.5", 3}, {"125", 4}, {"250", 5}, {"500", 6}, {"1000", 7}},
         &SensorChoices::accel_bandwidth},
        {"--accel-power", "MODE", "",
         {{"normal", 0}, {"suspend", 1}, {"low-power-1", 2}, {"standby", 3}, {"low-power-2", 4}, {"deep-suspend", 5}},
         &SensorChoices::accel_power},
        {"--gyro-range", "DPS", "dps", {{"2000", 0}, {"1000", 1}, {"500", 2}, {"250", 3}, {"125", 4}},
         &SensorChoices::gyro_range},
        {"--gyro-bandwidth", "HZ", "Hz",
         {{"523", 0}, {"230", 1}, {"116", 2}, {"47", 3}, {"23", 4}, {"12", 5}, {"64", 6}, {"32", 7}},
         &SensorChoices::gyro_bandwidth},
        {"--gyro-power", "MODE", "",
         {{"normal", 0}, {"fast-power-up", 1}, {"deep-suspend", 2}, {"suspend", 3}, {"advanced-power-save", 4}},
         &SensorChoices::gyro_power},
        {"--mag-rate", "HZ", "Hz",
         {{"2", 0}, {"6", 1}, {"8", 2}, {"10", 3}, {"15", 4}, {"20", 5}, {"25", 6}, {"30", 7}},
         &SensorChoices::mag_rate},
        {"--mag-operation", "MODE", "",
         {{"low-power", 0}, {"regular", 1}, {"enhanced-regular", 2}, {"high-accuracy", 3}},
         &SensorChoices::mag_operation},
        {"--mag-power", "MODE", "", {{"normal", 0}, {"sleep", 1}, {"suspend", 2}, {"force", 3}},
         &SensorChoices::mag_power},
    };
    return table;
}

// Looks up a row by its exact option name. The names come from the table itself, so a miss is a
// programming error and throws logic_error instead of a usage message.
const SettingOption& settingOption(std::string_view option) {
    for (const auto& s : settingOptions()) {
        if (option == s.option) return s;
    }
    throw std::logic_error("no sensor setting " + std::string(option));
}

// For the error message: "2, 4, 8, 16 (g)" for a range, and just the names where there is no unit.
std::string choiceList(const SettingOption& s) {
    std::string list;
    for (const auto& c : s.choices) list += std::string(list.empty() ? "" : ", ") + c.name;
    return *s.unit != '\0' ? list + " (" + s.unit + ")" : list;
}

// Turns the user's text into the register field's value, or throws a UsageError that lists the
// choices. Nothing is rounded to the nearest choice: 62 is refused where 62.5 is offered.
std::uint8_t parseChoice(const SettingOption& s, const std::string& v) {
    for (const auto& c : s.choices) {
        if (*s.unit != '\0') {
            // A number: 62.5 and 62.50 name the same bandwidth.
            char* end = nullptr;
            // end must have reached the terminator, so "62.5Hz" is refused. Both sides go through
            // strtod, which makes the exact comparison of doubles work: equal decimal values give
            // equal results.
            const double given = std::strtod(v.c_str(), &end);
            if (!v.empty() && *end == '\0' && given == std::strtod(c.name, nullptr)) return c.value;
        } else {
            std::string name = v;
            // Underscores and spaces are taken as hyphens and case is ignored, so "Low Power_1"
            // matches "low-power-1". This also accepts the spaced form that info prints.
            for (char& ch : name) ch = ch == '_' || ch == ' ' ? '-' : ch;
            if (equalsIgnoringCase(name, c.name)) return c.value;
        }
    }
    throw UsageError(need(s.option, "one of " + choiceList(s), v));
}

// A choice as `info` shows it: its name, with spaces between words.
std::string shownChoice(std::string_view option, unsigned value) {
    for (const auto& c : settingOption(option).choices) {
        if (c.value == value) {
            std::string name = c.name;
            for (char& ch : name) ch = ch == '-' ? ' ' : ch;
            return name;
        }
    }
    // A value outside the table is shown, not thrown, so info can still print the other settings.
    // jsonChoice relies on this exact string to give null.
    return "?";
}

// For settings with a unit. The name goes out without quotes, which is valid JSON because those
// names are plain numbers such as 7.81.
std::string jsonChoice(std::string_view option, unsigned value) {
    const std::string name = shownChoice(option, value);
    return name == "?" ? "null" : name;
}

// A named choice in JSON: its option's spelling ("low-power-1"), a string.
std::string jsonName(std::string_view option, unsigned value) {
    // Searches the choices itself instead of calling shownChoice, which would turn the hyphens
    // into spaces and lose the option's spelling.
    for (const auto& c : settingOption(option).choices) {
        if (c.value == value) return std::string("\"") + c.name + "\"";
    }
    return "null";
}

// THRESHOLD, or THRESHOLD,SECONDS where a duration applies: both above 0.
std::pair<double, std::optional<double>> parseThreshold(const char* option, const std::string& v, const char* unit,
                                                        bool with_duration) {
    // Without a duration the comma is not looked for, so the whole text must be a number and
    // "0.5,2" fails at its comma. With one, "0.5,2" gives 0.5 and 2 seconds, while "0.5," is
    // refused for its empty second part.
    const auto comma = with_duration ? v.find(',') : std::string::npos;
    // Requires the text to be used up to its end and the value to be above 0, which also turns
    // away NaN, since any comparison with it is false.
    auto positive = [](const std::string& text, double& out) {
        char* end = nullptr;
        out = std::strtod(text.c_str(), &end);
        return !text.empty() && *end == '\0' && out > 0.0;
    };
    double threshold = 0.0, seconds = 0.0;
    if (!positive(v.substr(0, comma), threshold) ||
        (comma != std::string::npos && !positive(v.substr(comma + 1), seconds))) {
        throw UsageError(std::string(option) + " needs a positive threshold in " + unit +
                         (with_duration ? ", or THRESHOLD,SECONDS with a positive duration" : "") + ", not '" + v +
                         "'");
    }
    // An absent duration is returned as empty, not as 0, so that the callers can keep the driver's
    // default.
    return {threshold, comma == std::string::npos ? std::nullopt : std::optional<double>(seconds)};
}

void noteInterrupt(Options& o, const char* option) {
    // Keeps the first interrupt option given: with --high-g followed by --any-motion it stays
    // "--high-g".
    if (o.interrupt_option.empty()) o.interrupt_option = option;
}

void setNoMotion(Options& o, const char* option, const std::string& v, bool slow) {
    // Both options fill the one no_motion slot, told apart by slow_motion. Giving the same option
    // twice is allowed, and the later one replaces the earlier; mixing the two is refused in
    // either order.
    if (o.no_motion && o.no_motion->slow_motion != slow) {
        throw UsageError("choose one: --no-motion or --slow-motion (the chip has one detector for both)");
    }
    // Slow motion is parsed without a duration, so seconds is empty in that case and the default
    // duration below stays.
    const auto [threshold, seconds] = parseThreshold(option, v, "m/s²", !slow);
    velorin::AccelNoMotionSettings settings;
    settings.threshold_ms2 = threshold;
    settings.duration_s = seconds.value_or(settings.duration_s);
    settings.slow_motion = slow;
    o.no_motion = settings;
    noteInterrupt(o, option);
}

// The option of an interrupt source: its threshold, and its duration where
// it has one; the driver's defaults for the rest.
template <typename Settings>
OptionDef sourceOption(const char* name, const char* unit, std::optional<Settings> Options::*slot,
                       double Settings::*threshold, double Settings::*duration = nullptr) {
    // The callback outlives this call, so everything is captured by value, including the member
    // pointers. A null duration pointer marks a source that takes a threshold alone.
    return {.name = name, .takes_value = true, .apply = [=](Options& o, const std::string& v) {
                const auto [value, seconds] = parseThreshold(name, v, unit, duration != nullptr);
                Settings settings;
                settings.*threshold = value;
                // seconds can hold a value only if parseThreshold was told to expect one, that is,
                // when duration is not null, so the pointer is valid here.
                if (seconds) settings.*duration = *seconds;
                o.*slot = settings;
                noteInterrupt(o, name);
            }};
}

}  // namespace

OptionList interruptOptions() {
    // The callbacks only record what was asked for in Options. The chip is touched later, in
    // configureInterrupts, once a session is open.
    static const std::vector<OptionDef> defs = {
        {.name = "--any-motion", .takes_value = true, .apply = [](Options& o, const std::string& v) {
             // A threshold alone, kept as a plain number, unlike the other sources, which store a
             // settings structure.
             o.any_motion = parseThreshold("--any-motion", v, "m/s²", false).first;
             noteInterrupt(o, "--any-motion");
         }},
        {.name = "--no-motion", .takes_value = true,
         .apply = [](Options& o, const std::string& v) { setNoMotion(o, "--no-motion", v, false); }},
        {.name = "--slow-motion", .takes_value = true,
         .apply = [](Options& o, const std::string& v) { setNoMotion(o, "--slow-motion", v, true); }},
        sourceOption("--high-g", "m/s²", &Options::high_g, &velorin::AccelHighGSettings::threshold_ms2,
                     &velorin::AccelHighGSettings::duration_s),
        sourceOption("--gyro-any-motion", "dps", &Options::gyro_any_motion,
                     &velorin::GyroAnyMotionSettings::threshold_dps),
        sourceOption("--gyro-high-rate", "dps", &Options::gyro_high_rate,
                     &velorin::GyroHighRateSettings::threshold_dps, &velorin::GyroHighRateSettings::duration_s),
    };
    return optionsOf(defs);
}

OptionList sensorSettingOptions() {
    // Filled by a lambda that runs once, on the first call, making one option for each row of the
    // table.
    static const std::vector<OptionDef> defs = [] {
        std::vector<OptionDef> list;
        for (const auto& s : settingOptions()) {
            // The callback captures its row by reference. That holds because the loop variable
            // refers to an element of the static table, not to a copy that would end with the
            // loop.
            list.push_back({.name = s.option,
                            .takes_value = true,
                            .apply = [&s](Options& o, const std::string& v) {
                                o.sensors.*s.field = parseChoice(s, v);
                            }});
        }
        return list;
    }();
    return optionsOf(defs);
}

std::string sensorSettingsHelp() {
    std::string out = "Sensor settings (in force in the non-fusion modes, AccOnly..AMG; the fusion\n"
                      "modes set their own). Those not given keep the chip's:\n";
    for (const auto& s : settingOptions()) {
        const std::string name = std::string(s.option) + " " + s.metavar;
        // Two spaces and a field of 21 make the choices start at column 23, the width used again
        // for the wrapped lines below. An option and metavar longer than 21 characters would push
        // its first line out of step.
        out += format("  %-21s", name.c_str());
        // The list of choices, wrapped under its column.
        std::string line;
        for (const auto& c : s.choices) {
            // Compares addresses to find the last choice, which gets no comma.
            const std::string item = std::string(c.name) + (&c == &s.choices.back() ? "" : ",");
            // Wraps before an item that would pass 80 columns. For --accel-power, five items take
            // 51 characters, and adding "deep-suspend" makes 23 + 51 + 1 + 12 = 87, so it moves to
            // a new line. The test for an empty line keeps an overlong item from producing a blank
            // one.
            if (!line.empty() && 23 + line.size() + 1 + item.size() > 80) {
                out += line + "\n" + std::string(23, ' ');
                line.clear();
            }
            line += (line.empty() ? "" : " ") + item;
        }
        out += line + (*s.unit != '\0' ? std::string(" ") + s.unit : std::string()) + "\n";
    }
    return out;
}

void applySensorSettings(Session& s, const Options& o) {
    const SensorChoices& c = o.sensors;
    // An interrupt threshold converts for the range in force. In a fusion
    // mode a range given here is kept but not in force, so a threshold cannot
    // be converted for it: say so rather than refuse the threshold for a
    // range that does not apply.
    if (!s.imu->sensorSettingsInForce()) {
        // Only the sources fed by the same sensor matter: a new gyro range does not disturb an
        // accelerometer threshold.
        const bool accel_source = o.any_motion || o.no_motion || o.high_g;
        const bool gyro_source = o.gyro_any_motion || o.gyro_high_rate;
        // Names one option for the message; when both ranges conflict, the accelerometer's is
        // reported. Null means no conflict, and the settings are then written even in a fusion
        // mode, with the warning at the end.
        const char* range = c.accel_range && accel_source ? "--accel-range"
                            : c.gyro_range && gyro_source  ? "--gyro-range"
                                                           : nullptr;
        if (range != nullptr) {
            // Thrown before anything is written, so a refused command line leaves the sensor
            // settings alone. It also stands outside the try block below, which would turn it into
            // a plain Failure.
            throw UsageError(std::string(range) + " is not in force in " + modeName(s.mode) +
                                 " mode (the fusion sets its own), so the interrupt thresholds cannot be converted "
                                 "for it: give a non-fusion mode (--mode AMG, AccOnly, AccGyro, ...) or leave " +
                                 range + " out",
                             o.command);
        }
    }
    try {
        // Each set writes its own sensor's register alone: only the sensors
        // named are set (one pass through CONFIG mode each), from the chip's
        // own values for what is not given.
        if (c.accel_range || c.accel_bandwidth || c.accel_power) {
            // Read, change, write back: with --accel-range 4 alone, the bandwidth and power just
            // read go back unchanged. The casts rely on the table, whose values are the ones
            // parseChoice can return.
            auto a = s.imu->getAccelSettings();
            if (c.accel_range) a.range = static_cast<velorin::AccelRange>(*c.accel_range);
            if (c.accel_bandwidth) a.bandwidth = static_cast<velorin::AccelBandwidth>(*c.accel_bandwidth);
            if (c.accel_power) a.power = static_cast<velorin::AccelPowerMode>(*c.accel_power);
            s.imu->setAccelSettings(a);
        }
        if (c.gyro_range || c.gyro_bandwidth || c.gyro_power) {
            auto g = s.imu->getGyroSettings();
            if (c.gyro_range) g.range = static_cast<velorin::GyroRange>(*c.gyro_range);
            if (c.gyro_bandwidth) g.bandwidth = static_cast<velorin::GyroBandwidth>(*c.gyro_bandwidth);
            if (c.gyro_power) g.power = static_cast<velorin::GyroPowerMode>(*c.gyro_power);
            s.imu->setGyroSettings(g);
        }
        if (c.mag_rate || c.mag_operation || c.mag_power) {
            auto m = s.imu->getMagSettings();
            if (c.mag_rate) m.rate = static_cast<velorin::MagRate>(*c.mag_rate);
            if (c.mag_operation) m.operation = static_cast<velorin::MagOperationMode>(*c.mag_operation);
            if (c.mag_power) m.power = static_cast<velorin::MagPowerMode>(*c.mag_power);
            s.imu->setMagSettings(m);
        }
    } catch (const std::exception& e) {
        // Covers the reads as well as the writes. The sensors are set one after another with no
        // undo, so a failure at the magnetometer leaves accelerometer and gyro settings already
        // applied.
        throw Failure(std::string("cannot set the sensor settings: ") + e.what());
    }
    if (!s.imu->sensorSettingsInForce()) {
        std::fprintf(stderr,
                     "velorin: warning: the sensor settings are kept but not in force in %s mode: the fusion sets "
                     "its own (a non-fusion mode such as --mode AMG uses them)\n",
                     modeName(s.mode).c_str());
    }
}

// Sets up each source that was asked for and leaves the others as they are. Thresholds convert for
// the range in force, so applySensorSettings has to come first when a range is given too.
void configureInterrupts(Session& s, const Options& o) {
    // Configures a source before enabling it, so it is not switched on with its old threshold.
    // Settings rejected with invalid_argument become a Failure carrying the driver's own message,
    // and the source is then not enabled; other exceptions pass through unchanged.
    auto set = [&s](auto configure, InterruptSource source) {
        try {
            configure();
        } catch (const std::invalid_argument& e) {
            throw Failure(e.what());
        }
        s.imu->enableInterrupt(source);
    };
    BNO055& imu = *s.imu;
    // The option supplies the threshold alone; the other two values are fixed here.
    if (o.any_motion) {
        set([&] { imu.configureAccelAnyMotion({*o.any_motion, 2, {}}); }, InterruptSource::AccelAnyMotion);
    }
    if (o.no_motion) set([&] { imu.configureAccelNoMotion(*o.no_motion); }, InterruptSource::AccelNoMotion);
    if (o.high_g) set([&] { imu.configureAccelHighG(*o.high_g); }, InterruptSource::AccelHighG);
    if (o.gyro_any_motion) {
        set([&] { imu.configureGyroAnyMotion(*o.gyro_any_motion); }, InterruptSource::GyroAnyMotion);
    }
    if (o.gyro_high_rate) {
        set([&] { imu.configureGyroHighRate(*o.gyro_high_rate); }, InterruptSource::GyroHighRate);
    }
}

namespace {

// The settings as the chip has them, each in the field of the option that sets it.
SensorChoices chipChoices(const velorin::AccelSettings& a, const velorin::GyroSettings& g,
                          const velorin::MagSettings& m) {
    // Casts any of the setting enums back to the register field's value that the table uses.
    const auto v = [](auto field) { return static_cast<std::uint8_t>(field); };
    SensorChoices c;
    // Every field the table points at is assigned here. Both output functions dereference them
    // without a check, so a row whose field were left empty would be undefined behaviour.
    c.accel_range = v(a.range);
    c.accel_bandwidth = v(a.bandwidth);
    c.accel_power = v(a.power);
    c.gyro_range = v(g.range);
    c.gyro_bandwidth = v(g.bandwidth);
    c.gyro_power = v(g.power);
    c.mag_rate = v(m.rate);
    c.mag_operation = v(m.operation);
    c.mag_power = v(m.power);
    return c;
}

// The sensor an option sets ("accel" of --accel-range).
std::string_view sensorOf(const SettingOption& s) {
    // Skips the leading "--" and stops at the next hyphen. The view points into the option's
    // string literal, so it stays valid after the function returns.
    const std::string_view name = std::string_view(s.option).substr(2);
    return name.substr(0, name.find('-'));
}

// A setting's JSON key: the option's name with its unit, "accel_range_g".
std::string jsonKey(const SettingOption& s) {
    // "--accel-bandwidth" with unit Hz becomes "accel_bandwidth_hz"; "--accel-power", having no
    // unit, stays "accel_power".
    std::string key = std::string(s.option).substr(2);
    for (char& ch : key) ch = ch == '-' ? '_' : ch;
    if (*s.unit == '\0') return key;
    key += '_';
    for (const char* u = s.unit; *u != '\0'; ++u) {
        // tolower is undefined for negative values other than EOF, which a plain char can hold,
        // hence the cast to unsigned char first.
        key += static_cast<char>(std::tolower(static_cast<unsigned char>(*u)));
    }
    return key;
}

}  // namespace

// Both forms from the table of settings: the text by sensor in the table's
// order ("accel +-4 g 62.5 Hz normal; gyro ..."), the JSON with the numbers
// first and then the named choices.
std::string sensorSettingsText(const velorin::AccelSettings& a, const velorin::GyroSettings& g,
                               const velorin::MagSettings& m, bool in_force) {
    const SensorChoices chip = chipChoices(a, g, m);
    std::string out;
    std::string_view sensor;
    for (const auto& s : settingOptions()) {
        // Within one sensor the values are parted by a space. A change of sensor writes its name,
        // after "; " except for the very first, which sensor still being empty reveals.
        out += sensorOf(s) == sensor ? " " : (sensor.empty() ? "" : "; ") + std::string(sensorOf(s)) + " ";
        sensor = sensorOf(s);
        // The prefix joins the value with no space, giving "+-4" for the accelerometer's range.
        out += s.text_prefix + shownChoice(s.option, *(chip.*s.field));
        if (*s.unit != '\0') out += std::string(" ") + s.unit;
    }
    return out + (in_force ? "" : " (not in force: the fusion sets its own)");
}

std::string sensorSettingsJson(const velorin::AccelSettings& a, const velorin::GyroSettings& g,
                               const velorin::MagSettings& m, bool in_force) {
    const SensorChoices chip = chipChoices(a, g, m);
    std::string out;
    // Two passes over the same table: the first takes the rows with a unit, the second those
    // without, so the table's order holds within each group.
    for (const bool numbers : {true, false}) {
        for (const auto& s : settingOptions()) {
            if ((*s.unit != '\0') != numbers) continue;
            const unsigned value = *(chip.*s.field);
            // The first key also opens the object. Numbers go out bare and names quoted; a value
            // the table does not know becomes null in either pass.
            out += (out.empty() ? "{\"" : ",\"") + jsonKey(s) +
                   "\":" + (numbers ? jsonChoice(s.option, value) : jsonName(s.option, value));
        }
    }
    // Begins with a comma and closes the object, which is valid because the table is not empty and
    // the brace has been opened by then.
    return out + ",\"in_force\":" + (in_force ? "true" : "false") + "}";
}

}  // namespace velorin_tool

// The sensor node's settings: its options (read --config, --mqtt and the
// MQTT settings) and its configuration file.

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common.hpp"
#include "node.hpp"
#include "options.hpp"

namespace velorin_tool {

// Supplies the sensor node's options and turns a configuration file into the same Options that a
// command line gives. nodeOptions returns pointers to table entries whose apply functions store a
// value, mostly after checking it. loadConfig sets no field itself: it rewrites the file's
// settings as options, appends the command line's arguments and hands the list to parseArguments.
// A value from the file so meets the same checks as a typed one.
OptionList nodeOptions() {
    // Makes the apply function of an option that names a file; the member pointer picks the
    // MqttOptions field. Both captures are copies, so the result stays valid after nodeOptions
    // returns.
    auto file = [](const char* option, std::optional<std::string> MqttOptions::*field) {
        return [option, field](Options& o, const std::string& v) {
            if (v.empty()) throw UsageError(std::string(option) + " needs a file name");
            o.mqtt.*field = v;
        };
    };
    // Static because the returned list points into this vector, which must outlive the call.
    static const std::vector<OptionDef> defs = {
        {.name = "--config", .takes_value = true, .apply = [](Options& o, const std::string& v) {
             if (v.empty()) throw UsageError("--config needs a file name");
             o.config = v;
         }},
        {.name = "--mqtt", .takes_value = true, .apply = [](Options& o, const std::string& v) { o.mqtt.url = v; }},
        {.name = "--mqtt-topic", .takes_value = true, .apply = [](Options& o, const std::string& v) {
             // The empty test comes first, since front() and back() are undefined on an empty
             // string. lab/imu passes; /lab and lab/+/imu do not.
             if (v.empty() || v.find_first_of("+#") != std::string::npos || v.front() == '/' || v.back() == '/') {
                 throw UsageError(
                     need("--mqtt-topic", "a topic without wildcards (+, #) or a leading or trailing /", v));
             }
             o.mqtt.topic = v;
         }},
        {.name = "--mqtt-user", .takes_value = true, .apply = [](Options& o, const std::string& v) {
             if (v.empty()) throw UsageError("--mqtt-user needs a name");
             o.mqtt.user = v;
         }},
        {.name = "--mqtt-password-file",
         .takes_value = true,
         .apply = file("--mqtt-password-file", &MqttOptions::password_file)},
        {.name = "--mqtt-ca", .takes_value = true, .apply = file("--mqtt-ca", &MqttOptions::ca_file)},
        {.name = "--mqtt-cert", .takes_value = true, .apply = file("--mqtt-cert", &MqttOptions::cert_file)},
        {.name = "--mqtt-key", .takes_value = true, .apply = file("--mqtt-key", &MqttOptions::key_file)},
        {.name = "--mqtt-qos", .takes_value = true, .apply = [](Options& o, const std::string& v) {
             o.mqtt.qos = static_cast<int>(parseInteger("--mqtt-qos", v, 0, 1, "0 or 1"));
         }},
        {.name = "--mqtt-batch", .takes_value = true, .apply = [](Options& o, const std::string& v) {
             o.mqtt.batch =
                 static_cast<int>(parseInteger("--mqtt-batch", v, 1, 1000, "a number of samples per message, 1..1000"));
         }},
        {.name = "--mqtt-buffer", .takes_value = true, .apply = [](Options& o, const std::string& v) {
             o.mqtt.buffer = parseInteger("--mqtt-buffer", v, 1, 10'000'000, "a number of samples, 1..10000000");
         }},
        {.name = "--mqtt-version", .takes_value = true, .apply = [](Options& o, const std::string& v) {
             if (v == "3.1.1" || v == "4") o.mqtt.version = 4;
             else if (v == "5") o.mqtt.version = 5;
             else throw UsageError(need("--mqtt-version", "3.1.1 or 5", v));
         }},
    };
    return optionsOf(defs);
}

namespace {

// Blank text gives an empty string. Trimming \r lets a file with CRLF line ends read like any
// other.
std::string trim(std::string s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

}  // namespace

// A configuration file: one setting a line, "name = value" (a setting named
// as its option without the dashes), "name" alone or "name = true" for a
// switch; "#" starts a comment. The command line's options come after the
// file's, so they win.
Options loadConfig(const std::string& path, const std::vector<std::string>& arguments) {
    std::ifstream in(path);
    if (!in) throw Failure("cannot read the configuration " + shown(path) + ": " + std::strerror(errno));
    // parseArguments skips the first element as the program's name, and the second fixes the
    // command.
    std::vector<std::string> args{"velorin", "read"};
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        const std::string where = shown(path) + ":" + std::to_string(number) + ": ";
        const auto hash = line.find('#');
        // A # counts only at the start of the line or after white space, so topic lab#1 stays
        // whole while "rate = 5 # slow" is cut to the setting.
        if (hash != std::string::npos && (hash == 0 || std::isspace(static_cast<unsigned char>(line[hash - 1])))) {
            line.resize(hash);
        }
        line = trim(line);
        if (line.empty()) continue;
        const auto eq = line.find('=');
        const std::string name = trim(line.substr(0, eq));
        std::string value = eq == std::string::npos ? std::string() : trim(line.substr(eq + 1));
        // The length test keeps a lone quote from matching itself. Quotes go after trimming, so
        // blanks inside them survive.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        const auto takes = optionTakesValue("--" + name);
        if (name.empty() || name[0] == '-' || !takes) throw UsageError(where + "unknown setting '" + shown(name) + "'");
        if (name == "config") throw UsageError(where + "a configuration file cannot name another one");
        if (*takes) {
            if (eq == std::string::npos) throw UsageError(where + name + " needs a value: " + name + " = VALUE");
            args.push_back("--" + name);
            // The value is an argument of its own, not joined with =. parseArguments takes it as
            // the option's value even when it begins with a dash.
            args.push_back(value);
            continue;
        }
        std::string lower = value;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // A switch that is off adds nothing, which equals leaving it out.
        if (lower.empty() || lower == "true" || lower == "yes" || lower == "on" || lower == "1") {
            args.push_back("--" + name);
        } else if (lower != "false" && lower != "no" && lower != "off" && lower != "0") {
            throw UsageError(where + name + " is a switch: true or false, not '" + shown(value) + "'");
        }
    }
    bool command_seen = false;
    for (const auto& a : arguments) {
        // args already holds the command, and a second one would be refused as unexpected. Only
        // the first "read" is dropped; a later one may be an option's value.
        if (!command_seen && a == "read") {
            command_seen = true;
            continue;
        }
        args.push_back(a);
    }
    std::vector<char*> ptrs;
    // Pointers are taken once args is complete, because a further push_back could move the strings
    // and leave them dangling.
    for (auto& a : args) ptrs.push_back(a.data());
    try {
        return parseArguments(static_cast<int>(ptrs.size()), ptrs.data());
    } catch (const UsageError& e) {
        // The parser knows no line numbers, so its errors get the file's path; the errors thrown
        // in the loop above already carry path and line.
        throw UsageError("in " + shown(path) + ": " + e.what(), "read");
    }
}

}  // namespace velorin_tool

// The option table's pieces, shared by the files that define options.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"

namespace velorin_tool {

// Which commands take an option.
enum : unsigned {
    C_INFO = 1,
    C_READ = 2,
    C_CALIBRATE = 4,
    C_OFFSETS = 8,
    C_SIM = 16,
    C_DEMO = 32,
    C_VIEW = 64,
    C_SELFTEST = 128,
    C_REGS = 256,
    C_DETECT = 512,
    C_DEVICE = C_INFO | C_READ | C_CALIBRATE | C_OFFSETS | C_DEMO | C_VIEW | C_SELFTEST | C_REGS,
};

struct OptionDef {
    const char* name;
    const char* alias;
    bool takes_value;
    unsigned commands;
    std::function<void(Options&, const std::string&)> apply;
};

bool equalsIgnoringCase(std::string_view a, std::string_view b);

// "OPTION needs WHAT, not 'VALUE'"
std::string need(std::string_view option, std::string_view what, std::string_view value);

// The options of the chip's interrupt sources and sensor settings.
std::vector<OptionDef> chipOptions();
// The sensor node's options: read --config, --mqtt and its settings, detect --serial.
std::vector<OptionDef> nodeOptions();
// Whether the option NAME (--name) exists and takes a value.
std::optional<bool> optionTakesValue(std::string_view name);
long parseInteger(std::string_view option, const std::string& text, long lo, long hi, const char* what);

}  // namespace velorin_tool

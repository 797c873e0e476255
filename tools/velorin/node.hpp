// The sensor node: velorin read with --config or --mqtt, run as a service.
#pragma once

#include <string>
#include <vector>

#include "common.hpp"
#include "options.hpp"

namespace velorin_tool {

// Its options: --config, --mqtt and its settings.
OptionList nodeOptions();
int runNode(const Options& o, Reporter& reporter);

// The options of a configuration file, then those of the command line
// (arguments, as given after the program's name), which win; parsed as
// velorin read's.
Options loadConfig(const std::string& path, const std::vector<std::string>& arguments);

}  // namespace velorin_tool

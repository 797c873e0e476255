// The sensor node: velorin read with --config or --mqtt, run as a service.
#pragma once

#include "common.hpp"
#include "options.hpp"

namespace velorin_tool {

// Its options: --config, --mqtt and its settings.
OptionList nodeOptions();
int runNode(const Options& o, Reporter& reporter);

}  // namespace velorin_tool

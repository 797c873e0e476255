// Streaming readings to the output: the sample stream, and the polling and
// interrupt-driven readers' raw readings.
#pragma once

#include <optional>
#include <string>

#include "options.hpp"
#include "session.hpp"

namespace velorin_tool {

struct StreamSettings {
    double rate = 10.0;
    std::optional<long> count;
    std::optional<double> duration;
    std::uint32_t outputs = velorin::StreamOutputs::kAll;  // what the sample stream reads
    Format format = Format::Csv;  // Table, Csv, Json, or Text (the demo's summary lines)
    std::optional<int> gpio;
    std::string gpio_chip;
    bool gpio_defaulted = false;  // a bare number taken as the character device's line
    int realtime_priority = 0;    // the sample stream's producer: SCHED_FIFO priority, 0 for none
};

enum class StreamEnd { Done, Interrupted, OutputClosed };

// Every chip sample once, numbered and timestamped (the sample stream).
StreamEnd streamAll(Session& s, const StreamSettings& st);
// Raw readings from the polling or the interrupt-driven reader.
StreamEnd streamRaw(Session& s, const StreamSettings& st);
Format resolveFormat(Format f);

}  // namespace velorin_tool

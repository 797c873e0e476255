// velorin read: stream the readings.

#include "common.hpp"

namespace velorin_tool {

int runRead(const Options& o, Reporter& reporter) {
    StreamSettings st;
    st.rate = o.rate;
    st.count = o.count;
    st.duration = o.duration;
    st.format = resolveFormat(o.format);
    st.gpio = o.gpio;
    st.gpio_chip = o.gpio_chip;
    auto s = openSession(o, reporter);
    configureInterrupts(*s, o);
    // A raw request or a GPIO line takes the raw reader, all else the sample stream.
    const StreamEnd end = o.raw || o.gpio ? streamRaw(*s, st) : streamAll(*s, st);
    if (end == StreamEnd::OutputClosed) checkOutput();
    // Only the live table gets this closing line; CSV, JSON and text output must end with readings
    // alone.
    if (end == StreamEnd::Interrupted && st.format == Format::Table) emit("  stopped\n");
    return 0;
}

}  // namespace velorin_tool

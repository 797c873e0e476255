// velorin offsets: print, save or load the calibration offsets.

#include "common.hpp"

namespace velorin_tool {

int runOffsets(const Options& o, Reporter& reporter) {
    if (o.save) checkWritable(*o.save);
    auto s = openSession(o, reporter);
    const bool json = o.format == Format::Json;
    if (o.load) {
        checkInterrupted();
        loadOffsets(*s, *o.load);
        if (!json) emitChecked("  loaded the offsets from " + shown(*o.load) + "\n");
    }
    const velorin::OffsetBytes bytes = readOffsets(*s);
    if (o.save) {
        checkInterrupted();
        // Offsets just loaded are a saved calibration already; the chip's
        // own are worth keeping only once it is fully calibrated.
        if (const auto why = o.load ? std::nullopt : notWorthSaving(*s, &bytes)) {
            if (!o.force) throw Failure("not saving the offsets: " + *why + " (--force saves them anyway)");
            std::fprintf(stderr, "velorin: warning: saving the offsets anyway (--force): %s\n", why->c_str());
        }
        saveOffsets(*s, *o.save);
        if (!json) emitChecked("  offsets saved to " + shown(*o.save) + "\n");
    }
    checkInterrupted();
    emitChecked(json ? offsetsJson(bytes) : offsetsText(bytes));
    return 0;
}

}  // namespace velorin_tool

// velorin calibrate: live calibration levels, then save the offsets.

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "common.hpp"

namespace velorin_tool {

namespace {
// Creates the missing directories of path, each 0700 as the XDG base
// directory rules ask for the state directories a program creates; the
// existing ones are left as they are. A failure shows in the writability
// check that follows.
void makePrivateDirectories(const std::filesystem::path& path) {
    std::filesystem::path made;
    for (const auto& part : path) {
        made /= part;
        if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) return;
    }
}
}  // namespace

int runCalibrate(const Options& o, Reporter& reporter) {
    std::optional<std::string> save = o.save;
    if (o.save_to_store) {
        save = storePath(o, o.bus.value_or(BusKind::I2c));
        makePrivateDirectories(std::filesystem::path(*save).parent_path());
    }
    // Refuse an unwritable target now rather than after a whole calibration.
    if (save) checkWritable(*save);
    auto s = openSession(o, reporter, Bringup::Reset);
    velorin::CalibrationStatus last;
    const bool json = o.format == Format::Json;
    const bool tty = isTerminal(stdout);
    const auto t0 = Clock::now();
    switch (calibrateUntilFull(*s, o.timeout, tty, last, !json)) {
        case CalibrationEnd::Interrupted:
            throw Failure("calibration stopped before all four levels reached 3 (" + levelsText(last) + ")");
        case CalibrationEnd::TimedOut:
            throw Failure(format("not fully calibrated after %g s (", *o.timeout) + levelsText(last) + ")");
        case CalibrationEnd::Full: break;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!json) emitChecked(format("  fully calibrated after %.1f s\n", seconds));
    if (save) {
        saveOffsets(*s, *save);
        if (!json) emitChecked("  offsets saved to " + shown(*save) + "\n");
    }
    const velorin::OffsetBytes bytes = readOffsets(*s);
    if (json) {
        std::string offsets = offsetsJson(bytes);
        offsets.pop_back();  // its newline
        emitChecked(format("{\"calibrated\":true,\"seconds\":%.1f,\"calibration\":", seconds) + calibrationJson(last) +
                    ",\"saved_to\":" + (save ? jsonString(*save) : std::string("null")) +
                    ",\"offsets\":" + offsets + "}\n");
    } else {
        emitChecked(offsetsText(bytes));
    }
    return 0;
}

}  // namespace velorin_tool

// velorin calibrate: live calibration levels, then save the offsets.

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "command.hpp"
#include "common.hpp"
#include "options.hpp"
#include "output.hpp"
#include "session.hpp"

namespace velorin_tool {

namespace {
// Creates the missing directories of path, each 0700 as the XDG base
// directory rules ask for the state directories a program creates; the
// existing ones are left as they are. A failure shows in the writability
// check that follows.
void makePrivateDirectories(const std::filesystem::path& path) {
    // Grown one component at a time, so "a/b/c" tries a, then a/b, then a/b/c. EEXIST counts as
    // success, which also steps over the root of an absolute path; an empty path has no components
    // and nothing is made.
    std::filesystem::path made;
    for (const auto& part : path) {
        made /= part;
        if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) return;
    }
}
}  // namespace

// Returns 0 on success alone: an unwritable target, a stop, a timeout and a failed save all leave
// as a thrown Failure.
int runCalibrate(const Options& o, Reporter& reporter) {
    std::optional<std::string> save = o.save;
    if (o.save_to_store) {
        // The store's path depends on the bus, and I2C stands in when none was named. It replaces
        // any path copied from the options.
        save = storePath(o, o.bus.value_or(BusKind::I2c));
        makePrivateDirectories(std::filesystem::path(*save).parent_path());
    }
    // Refuse an unwritable target now rather than after a whole calibration.
    if (save) checkWritable(*save);
    auto s = openSession(o, reporter, Bringup::Reset);
    // Filled in by calibrateUntilFull through a reference, so the levels are at hand for the
    // failure messages as well as for the JSON object.
    velorin::CalibrationStatus last;
    const bool json = o.format == Format::Json;
    const bool tty = isTerminal(stdout);
    const auto t0 = Clock::now();
    // Only Full gets past this switch. The other two ends throw before saveOffsets, so an
    // incomplete calibration does not replace an existing file. TimedOut comes back only when a
    // timeout was given, which is why *o.timeout has a value there.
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
    // A fresh read from the chip, done with or without a file, so the offsets are printed even
    // when nothing is saved.
    const velorin::OffsetBytes bytes = readOffsets(*s);
    if (json) {
        std::string offsets = offsetsJson(bytes);
        // offsetsJson returns a complete line; its newline would otherwise land in the middle of
        // the object built around it.
        offsets.pop_back();  // its newline
        emitChecked(format("{\"calibrated\":true,\"seconds\":%.1f,\"calibration\":", seconds) + calibrationJson(last) +
                    ",\"saved_to\":" + (save ? jsonString(*save) : std::string("null")) +
                    ",\"offsets\":" + offsets + "}\n");
    } else {
        emitChecked(offsetsText(bytes));
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The command's help, options and row of the table

namespace {

std::string help() {
    // This text is a printf format whose one conversion, the final %s, takes busHelp(). A literal
    // percent sign added here has to be doubled.
    return format("Usage: velorin calibrate [BUS] [--save FILE] [--timeout S] [--format text|json] [--output FILE]\n\n"
                  "Shows the four calibration levels (0..3) with a hint for each sensor,\n"
                  "until all four reach 3; then saves the 22 offset bytes to FILE.\n\n"
                  "  --save [FILE]     where to save the offsets when fully calibrated\n"
                  "                    (checked for writing before calibration starts); with no\n"
                  "                    FILE, the device's store, which info, read and view load\n"
                  "                    after a power-up\n"
                  "  --timeout S       give up (exit 1) after S seconds\n"
                  "  -f, --format F    text (default; live levels) or json (one object at the end)\n"
                  "  -o, --output FILE write to FILE instead of standard output\n\n%s",
                  busHelp().c_str());
}

OptionList options() {
    static const std::vector<OptionDef> own = {
        {.name = "--timeout", .takes_value = true,
         .apply = [](Options& o, const std::string& v) {
             o.timeout = parseNumber("--timeout", v, 0.0, 1e7, "a number of seconds above 0");
         }},
    };
    return deviceOptions() + sharedOptions({"--format", "--output", "--save"}) + optionsOf(own);
}

}  // namespace

// A const object at namespace scope has internal linkage by default; extern is what lets another
// source file refer to this row.
extern const Command CALIBRATE_COMMAND{
    .name = "calibrate",
    .summary = "live calibration levels; save the offsets once fully calibrated",
    .run = runCalibrate,
    .help = help,
    .options = options,
    .check = checkTextOrJson};

}  // namespace velorin_tool

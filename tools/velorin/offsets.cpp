// velorin offsets: print, save or load the calibration offsets.

#include "command.hpp"
#include "common.hpp"
#include "options.hpp"
#include "output.hpp"
#include "session.hpp"

namespace velorin_tool {

// Runs one pass over a chip in a fixed order: load a file's offsets if asked, read the bytes back,
// save them if asked, then print them. Reading after the load means the printed bytes are what the
// chip reports, not what the file held. A refused save throws before the offsets are printed. The
// rest describes the command to the program through the OFFSETS_COMMAND row.
int runOffsets(const Options& o, Reporter& reporter) {
    // Comes before the session opens, so a failure here leaves the chip untouched.
    if (o.save) checkWritable(*o.save);
    auto s = openSession(o, reporter);
    const bool json = o.format == Format::Json;
    if (o.load) {
        checkInterrupted();
        loadOffsets(*s, *o.load);
        // Left out for JSON, where the output must stay one parsable document.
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

// ---------------------------------------------------------------------------
// The command's help, options and row of the table

namespace {

std::string help() {
    // This is a printf format whose last %s takes the bus help, so a literal percent sign in the
    // text must be doubled.
    return format("Usage: velorin offsets [BUS] [--load FILE] [--save FILE [--force]] [--format text|json] [--output FILE]\n\n"
                  "Prints the chip's 22 calibration offset bytes and their fields. With\n"
                  "--load, first writes FILE's offsets to the chip; with --save, writes the\n"
                  "chip's offsets to FILE (after any --load). Offsets of a chip that is not\n"
                  "fully calibrated (or has none) are not saved unless --force.\n\n"
                  "  --force           save them anyway\n"
                  "  -f, --format F    text (default) or json\n"
                  "  -o, --output FILE write to FILE instead of standard output\n\n%s",
                  busHelp().c_str());
}

OptionList options() {
    // Static, as the list returned below points into it.
    static const std::vector<OptionDef> own = {
        {.name = "--load", .takes_value = true,
         .apply = [](Options& o, const std::string& v) {
             if (v.empty()) throw UsageError("--load needs a file name");
             o.load = v;
         }},
    };
    return deviceOptions() + sharedOptions({"--reset", "--format", "--output", "--save", "--force"}) + optionsOf(own);
}

}  // namespace

// A const object at namespace scope is local to its file by default; extern lets other files link
// to it.
extern const Command OFFSETS_COMMAND{
    .name = "offsets",
    .summary = "print, save or load the 22 calibration offset bytes",
    .run = runOffsets,
    .help = help,
    .options = options,
    .check = checkTextOrJson};

}  // namespace velorin_tool

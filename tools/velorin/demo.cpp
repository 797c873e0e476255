// velorin demo: a short tour on the moving virtual sensor.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "command.hpp"
#include "common.hpp"
#include "options.hpp"
#include "output.hpp"
#include "session.hpp"
#include "stream.hpp"

namespace velorin_tool {

namespace {

// The demo's temporary directory (when no --save FILE is given): removed with
// its contents when the demo ends, however it ends, unless --keep.
class DemoDirectory {
public:
    explicit DemoDirectory(bool keep) : keep_(keep) {}
    // A copy would hold the same path, and the first of the two destroyed would remove the
    // directory under the other.
    DemoDirectory(const DemoDirectory&) = delete;
    DemoDirectory& operator=(const DemoDirectory&) = delete;
    // Runs on a normal return and when a Failure unwinds runDemo. With --save, dir_ stays empty,
    // so the user's own file is left alone.
    ~DemoDirectory() {
        if (dir_.empty() || keep_) return;
        std::error_code ec;
        // With the error_code a failed removal is ignored; the overload without it could throw,
        // and an exception leaving a destructor ends the program.
        std::filesystem::remove_all(dir_, ec);
    }

    std::string calibrationPath(const Options& o) {
        if (o.save) return *o.save;
        const char* tmp = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset. With TMPDIR=/var/tmp the pattern is
        // /var/tmp/velorin-demo-XXXXXX.
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/velorin-demo-XXXXXX";
        // mkdtemp writes the name it chose over the six X's, so it needs a writable buffer with
        // its own terminating zero.
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr) {
            throw Failure("cannot make a temporary directory: " + std::string(std::strerror(errno)));
        }
        // Set only once the directory exists, so after a failed mkdtemp the destructor has nothing
        // to remove.
        dir_ = buf.data();
        return dir_ + "/calibration.bin";
    }

private:
    bool keep_;
    std::string dir_;
};

}  // namespace

// The steps depend on their order: step 4 loads the file step 2 saved and compares the result with
// the offsets read then. A step that fails throws Failure, which skips the rest.
int runDemo(const Options& o, Reporter& reporter) {
    const bool tty = isTerminal(stdout);
    // Declared before the session, so destroyed after it: the session is closed by the time the
    // directory goes.
    DemoDirectory directory(o.keep);
    const std::string path = directory.calibrationPath(o);
    auto step = [](const char* title) { emit(std::string("\n== ") + title + "\n"); };

    step("1/5  Bring-up");
    const auto t_begin = Clock::now();
    auto s = openSession(o, reporter, Bringup::Reset, true);
    emit(format("  %s: BNO055 up in %s mode after %.2f s\n", s->description.c_str(), modeName(o.mode).c_str(),
                std::chrono::duration<double>(Clock::now() - t_begin).count()));

    step("2/5  Calibration: every sensor to level 3, then save the offsets");
    velorin::CalibrationStatus last;
    const auto t_cal = Clock::now();
    switch (calibrateUntilFull(*s, 60.0, tty, last)) {
        case CalibrationEnd::Interrupted: throw Failure("demo stopped");
        case CalibrationEnd::TimedOut: throw Failure("not fully calibrated after 60 s (" + levelsText(last) + ")");
        case CalibrationEnd::Full: break;
    }
    emit(format("  fully calibrated after %.1f s\n", std::chrono::duration<double>(Clock::now() - t_cal).count()));
    saveOffsets(*s, path);
    // Read back from the chip, as the reference for the comparison after the reload.
    const velorin::OffsetBytes saved = readOffsets(*s);
    emit("  offsets saved to " + shown(path) + "\n" + offsetsText(saved));

    step("3/5  Live readings for 4 s (the sensor is turning)");
    StreamSettings st;
    // On a terminal a table is redrawn 20 times a second; otherwise 4 summary lines a second,
    // about 16 over the 4 seconds, keep a log short.
    st.rate = tty ? 20.0 : 4.0;
    st.duration = 4.0;
    st.format = tty ? Format::Table : Format::Text;
    if (streamAll(*s, st) == StreamEnd::Interrupted) throw Failure("demo stopped");

    step("4/5  A reset loses the calibration; the saved file restores it");
    // The reporter keeps the text of the latest error the driver logged, which gives the reason
    // that the bare false lacks.
    if (!s->imu->reset()) throw Failure("reset failed: " + reporter.lastError());
    const velorin::OffsetBytes after_reset = readOffsets(*s);
    emit(std::string("  after the reset the offsets are ") +
         (std::all_of(after_reset.begin(), after_reset.end(), [](std::uint8_t b) { return b == 0; }) ? "all zero"
                                                                                                      : "changed") +
         "\n");
    loadOffsets(*s, path);
    // Read from the chip again, so the comparison covers what it now holds, not just that the load
    // returned.
    const velorin::OffsetBytes restored = readOffsets(*s);
    if (restored != saved) throw Failure("the offsets read back differ from the saved ones");
    emit("  loaded " + shown(path) + ": the 22 offset bytes are back\n"
         "  (velorin offsets --load FILE does this; enableAutoCalibration(FILE) does it at every begin)\n");

    step("5/5  Diagnostics");
    emit("  " + diagnosticsText(s->imu->getDiagnostics()) + "\n");
    // Under ./run.sh the command is not on PATH: the hints name what works.
    const char* name_env = std::getenv("VELORIN_COMMAND_NAME");
    // The variable's text is printed, so it goes through shown() first; an empty value counts as
    // unset.
    const std::string name = name_env != nullptr && *name_env != '\0' ? shown(name_env) : "velorin";
    emit("\nDone. Next: " + name + " read --sim, " + name + " view --sim (the sensor in a browser),\n" +
         "PYTHONPATH=build/python " + name + " sim -- .venv/bin/python examples/read_orientation.py,\n" +
         "or on a board: " + name + " info --i2c 1\n");
    return 0;
}

// ---------------------------------------------------------------------------
// The command's help, options and row of the table

namespace {

std::string help() {
    return format("Usage: velorin demo [BUS] [--save FILE] [--keep]\n\n"
                  "A short tour on the moving virtual sensor (or the bus given): bring-up,\n"
                  "calibration until fully calibrated with the offsets saved (to FILE or a\n"
                  "temporary directory), a few seconds of live readings, restoring the\n"
                  "calibration after a reset, and the diagnostics.\n\n"
                  "  --keep    keep the temporary directory (removed when the demo ends)\n\n%s",
                  busHelp().c_str());
}

OptionList options() {
    static const std::vector<OptionDef> own = {
        {.name = "--keep",
         .apply = [](Options& o, const std::string&) { o.keep = true; }},
    };
    return deviceOptions() + sharedOptions({"--save"}) + optionsOf(own);
}

}  // namespace

// A const at namespace scope is private to its file by default; without extern here the table in
// commands.cpp would not link. Both check members keep their nullptr default.
extern const Command DEMO_COMMAND{
    .name = "demo",
    .summary = "a short tour on the moving virtual sensor",
    .run = runDemo,
    .help = help,
    .options = options};

}  // namespace velorin_tool

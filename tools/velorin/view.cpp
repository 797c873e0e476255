// velorin view: a live view of the sensor in a browser.

#include "command.hpp"
#include "common.hpp"
#include "options.hpp"
#include "output.hpp"
#include "session.hpp"

#ifdef VELORIN_HAVE_VIEW
#include "view/live_view.hpp"
#endif

namespace velorin_tool {

#ifdef VELORIN_HAVE_VIEW
namespace {

// Runs the browser view: runView opens the sensor session, fills a velorin::view::Settings from
// the options and hands both to velorin::view::serve, together with g_stop as the signal to end.
// Its callbacks print warnings, announce the URL and save the calibration; the save callback
// borrows the session, which stays open until serve returns. isLoopback only decides whether a
// warning is printed and refuses no address. Built without VELORIN_HAVE_VIEW, runView just throws
// a Failure.
bool isLoopback(const std::string& address) {
    return address == "localhost" || address == "::1" || address.rfind("127.", 0) == 0;
}

}  // namespace
#endif

int runView(const Options& o, Reporter& reporter) {
#ifdef VELORIN_HAVE_VIEW
    if (!isLoopback(o.listen)) {
        std::fprintf(stderr,
                     "velorin: warning: the view listens on %s: anyone who can reach this machine sees the sensor%s\n",
                     shown(o.listen).c_str(), o.allow_save ? " and can save its calibration" : "");
    }
    auto s = openSession(o, reporter);
    checkInterrupted();
    velorin::view::Settings settings;
    // The name could also stand for ::1; the fixed IPv4 address matches the default that the help
    // gives.
    settings.listen = o.listen == "localhost" ? "127.0.0.1" : o.listen;
    settings.port = o.port;
    // o.rate counts only when the user gave it, so the view keeps its own default of 50 whatever
    // o.rate holds otherwise.
    settings.rate_hz = o.rate_given ? o.rate : 50.0;
    settings.realtime_priority = o.realtime_priority;
    settings.on_warning = [](const std::string& message) {
        std::fprintf(stderr, "velorin: warning: %s\n", shown(message).c_str());
    };
    settings.description = s->description;
    if (o.allow_save) {
        // The session and the reporter are captured by reference, the path and force as copies.
        // *o.save is there to read because check refuses --allow-save without --save. The result
        // tells whether the file was written, and message gets a text either way.
        settings.save = [&s, &reporter, path = *o.save, force = o.force](std::string& message) {
            // The levels alone: reading the offsets would take the chip
            // through CONFIG mode once more while the page streams.
            const auto unworthy = notWorthSaving(*s, nullptr);
            // With --force the reason does not stop the save, but it is still added to the success
            // message below.
            if (unworthy && !force) {
                message = "not saved: " + *unworthy + " (velorin view --force saves them anyway)";
                return false;
            }
            if (s->imu->saveCalibrationFile(path)) {
                message = "saved the offsets to " + path + (unworthy ? " (although " + *unworthy + ")" : std::string());
                return true;
            }
            const std::string why = reporter.lastError();
            message = "could not save the offsets" + (why.empty() ? std::string() : ": " + why);
            return false;
        };
    }
    // Prints the URL it is handed rather than building one from o.port, which is 0 when any free
    // port will do.
    settings.on_listening = [](const std::string& url) {
        emit("velorin view: open " + url + " in a browser (Ctrl-C ends)\n");
    };
    std::string error;
    // g_stop is shared with the server so that a Ctrl-C can end it; a false result brings its
    // reason in error.
    if (!velorin::view::serve(*s->imu, settings, g_stop, error)) throw Failure(error);
    return 0;
#else
    (void)o;
    (void)reporter;
    throw Failure("this build has no live view: install libcpp-httplib-dev and build again");
#endif
}

// ---------------------------------------------------------------------------
// The command's help, options and row of the table

namespace {

std::string help() {
    // The c_str() pointers at the end belong to temporary strings, which live until format has
    // returned.
    return format("Usage: velorin view [BUS] [--port N] [--listen ADDRESS] [--rate HZ] [--allow-save --save FILE [--force]]\n"
                  "                    [--realtime-priority N] [SETTING...]\n\n"
                  "Serves a live view of the sensor to a browser: the board turned by the\n"
                  "quaternion, heading, roll and pitch, the last 10 s of acceleration,\n"
                  "angular rate, magnetic field and temperature, the calibration levels and\n"
                  "the bus counters. Ctrl-C ends it.\n\n"
                  "  --port N          TCP port (default 8055; 0 picks a free one)\n"
                  "  --listen ADDRESS  address to listen on (default 127.0.0.1, this machine only);\n"
                  "                    another machine can use an SSH tunnel instead:\n"
                  "                    ssh -L 8055:127.0.0.1:8055 pi@robot, then http://localhost:8055/\n"
                  "  --rate HZ         updates per second, 0.01 to 1000 (default 50)\n"
                  "  --realtime-priority N\n"
                  "                    read the chip on a thread of real-time (SCHED_FIFO)\n"
                  "                    priority N, 1..99. Needs CAP_SYS_NICE or an RLIMIT_RTPRIO\n"
                  "                    allowance; refused, a warning and the normal priority\n"
                  "  --allow-save      show a \"save calibration\" button that saves the offsets\n"
                  "  --save FILE       where that button saves them (refused while the chip is not\n"
                  "                    fully calibrated)\n"
                  "  --force           with --save: save also when it is not\n\n%s\n%s",
                  sensorSettingsHelp().c_str(), busHelp().c_str());
}

void check(const Options& o) {
    // Both sides are bools, so this is true when exactly one of the two options is given; the
    // message then names the missing partner.
    if (o.allow_save != o.save.has_value()) {
        throw UsageError(o.allow_save ? "--allow-save needs --save FILE: where the page's button saves the offsets"
                                      : "--save applies to the view with --allow-save only");
    }
}

OptionList options() {
    static const std::vector<OptionDef> own = {
        {.name = "--port", .takes_value = true,
         .apply = [](Options& o, const std::string& v) {
             // The accepted range of 0 to 65535 fits an int, so the cast loses nothing.
             o.port = static_cast<int>(parseInteger("--port", v, 0, 65535, "a TCP port, 1..65535 (0: any free one)"));
         }},
        {.name = "--listen", .takes_value = true,
         .apply = [](Options& o, const std::string& v) {
             if (v.empty()) throw UsageError("--listen needs an address, e.g. 0.0.0.0");
             o.listen = v;
             o.listen_given = true;
         }},
        {.name = "--allow-save",
         .apply = [](Options& o, const std::string&) { o.allow_save = true; }},
    };
    return deviceOptions()
        + sharedOptions({"--reset", "--calibration", "--no-calibration", "--rate", "--realtime-priority", "--save",
                         "--force"})
        + optionsOf(own) + sensorSettingOptions();
}

}  // namespace

// late_check carries the pairing rule that runView relies on when it reads *o.save.
extern const Command VIEW_COMMAND{
    .name = "view",
    .summary = "a live view of the sensor in a browser",
    .run = runView,
    .help = help,
    .options = options,
    .late_check = check};

}  // namespace velorin_tool

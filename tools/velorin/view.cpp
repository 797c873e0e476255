// velorin view: a live view of the sensor in a browser.

#include "common.hpp"

#ifdef VELORIN_HAVE_VIEW
#include "view.hpp"
#endif

namespace velorin_tool {

#ifdef VELORIN_HAVE_VIEW
namespace {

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
    settings.listen = o.listen == "localhost" ? "127.0.0.1" : o.listen;
    settings.port = o.port;
    settings.rate_hz = o.rate_given ? o.rate : 50.0;
    settings.description = s->description;
    if (o.allow_save) {
        settings.save = [&s, &reporter, path = *o.save, force = o.force](std::string& message) {
            // The levels alone: reading the offsets would take the chip
            // through CONFIG mode once more while the page streams.
            const auto unworthy = notWorthSaving(*s, nullptr);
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
    settings.on_listening = [](const std::string& url) {
        emit("velorin view: open " + url + " in a browser (Ctrl-C ends)\n");
    };
    std::string error;
    if (!velorin::view::serve(*s->imu, settings, g_stop, error)) throw Failure(error);
    return 0;
#else
    (void)o;
    (void)reporter;
    throw Failure("this build has no live view: install libcpp-httplib-dev and build again");
#endif
}

}  // namespace velorin_tool

// The live view: a small HTTP server that shows one BNO055's orientation,
// motion and calibration in a browser, updated as a server-sent event stream.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include <velorin/bno055.hpp>

namespace velorin::view {

struct Settings {
    std::string listen = "127.0.0.1";  // the address the server binds to
    int port = 8055;                   // 0: any free port
    double rate_hz = 50.0;             // readings per second sent to each page
    std::string description;           // the bus, shown on the page
    // The "save calibration" button's action, or empty when saving is not
    // allowed. Returns a line for the page: what was saved where, or why not.
    std::function<bool(std::string& message)> save;
    // Called once the server listens, with the URL to open.
    std::function<void(const std::string& url)> on_listening;
    // The SCHED_FIFO priority of the thread that reads the chip, 1..99; 0
    // keeps the normal scheduling. When refused, on_warning is told and the
    // view runs at normal priority.
    int realtime_priority = 0;
    std::function<void(const std::string& message)> on_warning;
};

/// Serves the page until stop becomes true. Returns false (with a reason in
/// error) when the server cannot listen. The device must have been brought up;
/// the view reads from it on a thread of its own and stops doing so before
/// returning.
bool serve(BNO055& imu, const Settings& settings, const std::atomic<bool>& stop, std::string& error);

/// True when a request's Host header names this server by an address rather
/// than by a name a foreign DNS server controls: an IP literal or localhost,
/// with or without a port. A page from another site that rebinds its own name
/// to 127.0.0.1 sends its own name and is refused.
bool hostAllowed(const std::string& host);

/// The JSON record of one update of the page.
struct Update {
    unsigned long seq = 0;
    double t = 0;  // seconds since the view started
    BNO055::AllData data;
    CalibrationStatus calibration;
    bool calibration_known = false;
    Diagnostics diagnostics;
};
std::string updateJson(const Update& u);

}  // namespace velorin::view

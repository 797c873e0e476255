// What every file of the velorin command shares: exit codes, its two kinds
// of error, the stop and reload flags, message formatting and the driver's
// log lines on standard error.
//
// Exit codes: 0 success, 1 runtime failure, 2 usage error.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <numbers>
#include <stdexcept>
#include <string>
#include <string_view>

#include <velorin/bno055.hpp>

namespace velorin_tool {

using velorin::BNO055;
using velorin::InterruptSource;
using velorin::LogLevel;
using velorin::OpMode;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;
inline constexpr double RAD_TO_DEG = 180.0 / std::numbers::pi;
inline constexpr int SIM_BOOT_MS = 100;           // the virtual chip's boot time after a reset
inline constexpr double SIM_CALIB_SECONDS = 4.0;  // the virtual chip's time to full calibration

// ---------------------------------------------------------------------------
// Errors and signals

struct UsageError : std::runtime_error {
    std::string command;
    UsageError(std::string message, std::string cmd = {}) : std::runtime_error(std::move(message)), command(std::move(cmd)) {}
};

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

extern std::atomic<bool> g_stop;
// SIGHUP, in the sensor node: re-read the configuration.
extern std::atomic<bool> g_reload;
// Whether a command that finds no chip scans the buses for the message (off
// in the sensor node's retries).
extern bool g_detect_hint;

void redirectOutput(const std::string& path);

// Ctrl-C or SIGTERM only set a flag; commands end at these checks.
void checkInterrupted();

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Text from the command line or a file name, made safe for a message: a
// control character in it can neither break the line nor drive the terminal.
std::string shown(std::string_view text);

// ---------------------------------------------------------------------------
// Driver log lines, shown on stderr in a friendly form

class Reporter {
public:
    bool verbose = false;

    BNO055::Logger logger() {
        return [this](LogLevel level, std::string_view text) {
            std::lock_guard lock(mutex_);
            if (level == LogLevel::Error) {
                last_error_ = std::string(text);
                ++errors_;
            }
            if (quiet_ || (level == LogLevel::Info && !verbose)) return;
            const char* tag = level == LogLevel::Error ? "error" : level == LogLevel::Warning ? "warning" : "info";
            const std::string line = shown(text);
            std::fprintf(stderr, "velorin: %s: %s\n", tag, line.c_str());
        };
    }
    void setQuiet(bool quiet) {
        std::lock_guard lock(mutex_);
        quiet_ = quiet;
    }
    std::string lastError() const {
        std::lock_guard lock(mutex_);
        return last_error_;
    }
    unsigned errors() const {
        std::lock_guard lock(mutex_);
        return errors_;
    }

private:
    mutable std::mutex mutex_;
    bool quiet_ = false;
    std::string last_error_;
    unsigned errors_ = 0;
};

}  // namespace velorin_tool

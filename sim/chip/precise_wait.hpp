// Waits that end on time whatever the host's timer latency (internal).
#pragma once

#include <cerrno>
#include <chrono>
#include <ctime>

namespace velorin::sim {

/// Sleeps on the monotonic clock (steady_clock's) until shortly before the
/// time point, then spins the last stretch: a wire time is a measuring stick.
inline void preciseWaitUntil(std::chrono::steady_clock::time_point until) {
    constexpr auto kSpin = std::chrono::microseconds(200);
    const auto sleep_end = until - kSpin;
    if (std::chrono::steady_clock::now() < sleep_end) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(sleep_end.time_since_epoch()).count();
        timespec ts{};
        ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
    }
    while (std::chrono::steady_clock::now() < until) {
    }
}

}  // namespace velorin::sim

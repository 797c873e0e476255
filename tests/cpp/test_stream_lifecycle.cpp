// The sample stream's lifecycle: starts racing each other, a restart from the
// stream's own callback, a fork() while it runs, waits without end, and the
// bounds on what a stream may hold.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cmath>
#include <csignal>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <velorin/bno055.hpp>

#include "driver/impl.hpp"
#include "sim/chip/motion.hpp"
#include "sim/fronts/transport.hpp"
#include "support/sim_fixture.hpp"

namespace velorin::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Rig {
    Rig() : chip(makeChip()), motion(chip, sim::MotionSettings{5}), dev(makeDevice(chip)) {
        chip->setLogEnabled(false);
        motion.start();
        EXPECT_TRUE(dev.imu.begin(OpMode::NDOF));
    }
    std::shared_ptr<sim::Chip> chip;
    sim::Motion motion;
    SimDevice dev;
};

// Waits up to 10 s for a child; false (and the child killed) when it hung.
bool childExited(pid_t child, int& status) {
    for (int i = 0; i < 1000; ++i) {
        if (::waitpid(child, &status, WNOHANG) == child) return true;
        std::this_thread::sleep_for(10ms);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return false;
}

// A child made with fork() while the stream runs must not use the inherited
// device: its stream operations fail at once and dropping it returns.
TEST(StreamLifecycle, ForkedChildRefusesTheInheritedStreamAtOnce) {
    // Lock-free, so the child can log whatever the parent's threads held.
    static std::atomic<int> refused_lines{0};
    for (const bool with_callback : {false, true}) {
        SCOPED_TRACE(with_callback ? "callback stream" : "pull stream");
        auto chip = makeChip();
        chip->setLogEnabled(false);
        sim::Motion motion(chip, sim::MotionSettings{5});
        motion.start();
        BNO055 imu(std::make_unique<sim::SimTransport>(chip));
        imu.setLogger([](LogLevel level, std::string_view text) {
            if (level == LogLevel::Error && text.find("inherited through fork()") != std::string_view::npos)
                refused_lines.fetch_add(1);
        });
        ASSERT_TRUE(imu.begin(OpMode::NDOF));
        ASSERT_TRUE(with_callback ? imu.startStream(StreamConfig{}, [](const StreamSample&) {})
                                  : imu.startStream(StreamConfig{}));
        std::this_thread::sleep_for(50ms);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int failures = 0;
            refused_lines = 0;
            StreamSample s;
            if (imu.readSample(s, 50ms)) failures |= 1;
            if (imu.startStream(StreamConfig{})) failures |= 2;
            imu.stopStream();
            if (imu.streamRunning()) failures |= 4;
            try {
                (void)imu.getStreamStats();
                failures |= 8;
            } catch (const std::system_error&) {
            }
            if (refused_lines.load() < 4) failures |= 16;
            { BNO055 gone(std::move(imu)); }  // returns in the child
            ::_exit(failures);
        }
        int status = 0;
        ASSERT_TRUE(childExited(child, status)) << "the child hung on the inherited stream";
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks (bits): " << WEXITSTATUS(status);
        EXPECT_TRUE(imu.streamRunning());  // the parent's stream goes on
        imu.stopStream();
        // A stream stopped (and joined) before the fork leaves the device
        // usable there; the samples it left can be read.
        const pid_t later = ::fork();
        ASSERT_GE(later, 0);
        if (later == 0) {
            refused_lines = 0;
            StreamSample s;
            const bool read = imu.readSample(s, 0ns) || with_callback;  // a callback stream leaves none
            try {
                (void)imu.getStreamStats();
            } catch (...) {
                ::_exit(1);
            }
            ::_exit(read && refused_lines.load() == 0 ? 0 : 2);
        }
        ASSERT_TRUE(childExited(later, status));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

// stopStream() then startStream() from the stream's own callback: the start
// is refused (its delivery thread cannot wait for itself), nothing aborts,
// and a start from another thread works afterwards.
TEST(StreamLifecycle, RestartFromItsOwnCallbackIsRefused) {
    Rig rig;
    BNO055& imu = rig.dev.imu;
    std::atomic<int> restarts{0}, refused{0};
    ASSERT_TRUE(imu.startStream(StreamConfig{}, [&](const StreamSample&) {
        if (restarts.fetch_add(1) != 0) return;
        imu.stopStream();
        if (!imu.startStream(StreamConfig{})) refused.fetch_add(1);
    }));
    for (int i = 0; i < 200 && restarts.load() == 0; ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(refused.load(), 1);
    EXPECT_FALSE(imu.streamRunning());
    EXPECT_TRUE(rig.dev.log.contains(LogLevel::Error,
                                     "Stream: a start from the stream's own callback is refused; start it from another "
                                     "thread"));
    ASSERT_TRUE(imu.startStream(StreamConfig{}));
    StreamSample s;
    EXPECT_TRUE(imu.readSample(s, 1s));
    imu.stopStream();
}

// Of two starts at once, exactly one starts the stream.
TEST(StreamLifecycle, OfTwoConcurrentStartsExactlyOneWins) {
    Rig rig;
    BNO055& imu = rig.dev.imu;
    constexpr int kRounds = 100;
    std::barrier sync(2);
    std::atomic<int> won{0};
    std::vector<int> wins(kRounds);
    auto racer = [&] {
        for (int round = 0; round < kRounds; ++round) {
            sync.arrive_and_wait();
            if (imu.startStream(StreamConfig{})) won.fetch_add(1);
            sync.arrive_and_wait();
        }
    };
    std::thread other(racer);
    for (int round = 0; round < kRounds; ++round) {
        sync.arrive_and_wait();
        const bool mine = imu.startStream(StreamConfig{});
        sync.arrive_and_wait();
        wins[round] = won.exchange(0) + (mine ? 1 : 0);
        EXPECT_TRUE(imu.streamRunning());
        imu.stopStream();
    }
    other.join();
    for (int round = 0; round < kRounds; ++round) EXPECT_EQ(wins[round], 1) << "round " << round;
}

// A deadline after now saturates instead of wrapping into the past.
TEST(StreamLifecycle, DeadlinesSaturate) {
    const auto now = Clock::now();
    EXPECT_EQ(deadlineAfter(std::chrono::nanoseconds::max()), Clock::time_point::max());
    EXPECT_EQ(deadlineAfter(std::chrono::nanoseconds::max() - 1ns), Clock::time_point::max());
    const auto hour = deadlineAfter(1h);
    EXPECT_GE(hour, now + 1h);
    EXPECT_LT(hour, now + 1h + 10s);
    for (const auto none : {0ns, -1ns, std::chrono::nanoseconds::min()}) {
        EXPECT_GE(deadlineAfter(none), now);
        EXPECT_LT(deadlineAfter(none), now + 10s);
    }
}

// "Wait for ever" waits: for the next sample, or for the stream's stop.
TEST(StreamLifecycle, WaitForEverWaitsForTheNextSampleOrTheStop) {
    Rig rig;
    BNO055& imu = rig.dev.imu;
    ASSERT_TRUE(imu.startStream(StreamConfig{}));
    StreamSample batch[64];
    while (imu.readSamples(batch, 64, 0ns) > 0) {
    }
    StreamSample s;
    EXPECT_TRUE(imu.readSample(s, std::chrono::nanoseconds::max()));
    EXPECT_EQ(imu.readSamples(batch, 64, std::chrono::nanoseconds::max()) > 0, true);
    // A stop from another thread ends a wait for ever on an empty ring.
    rig.motion.stop();
    imu.stopStream();
    while (imu.readSamples(batch, 64, 0ns) > 0) {
    }
    const auto t0 = Clock::now();
    EXPECT_FALSE(imu.readSample(s, std::chrono::nanoseconds::max()));
    EXPECT_LT(Clock::now() - t0, 5s);
}

// The ring's size is bounded; a value out of range is refused with an Error
// line naming it and its range.
TEST(StreamLifecycle, ConfigurationOutOfRangeIsRefusedByName) {
    Rig rig;
    BNO055& imu = rig.dev.imu;
    struct Case {
        StreamConfig config;
        const char* line;
    };
    auto with = [](auto set) {
        StreamConfig c;
        set(c);
        return c;
    };
    const Case cases[] = {
        {with([](StreamConfig& c) { c.capacity = std::size_t{1} << 24; }),
         "Stream: capacity 16777216 out of range (2 to 65536 samples)"},
        {with([](StreamConfig& c) { c.capacity = StreamConfig::kMaxCapacity + 1; }),
         "Stream: capacity 65537 out of range (2 to 65536 samples)"},
        {with([](StreamConfig& c) { c.capacity = 1; }), "Stream: capacity 1 out of range (2 to 65536 samples)"},
        {with([](StreamConfig& c) { c.rate_hz = std::nan(""); }),
         "Stream: rate_hz nan out of range (0, the mode's own rate, to 10000 Hz)"},
        {with([](StreamConfig& c) { c.rate_hz = 1e300; }),
         "Stream: rate_hz 1e+300 out of range (0, the mode's own rate, to 10000 Hz)"},
        {with([](StreamConfig& c) { c.rate_hz = -5; }),
         "Stream: rate_hz -5 out of range (0, the mode's own rate, to 10000 Hz)"},
        {with([](StreamConfig& c) { c.realtime_priority = 100; }),
         "Stream: realtime_priority 100 out of range (0, normal scheduling, or 1 to 99)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        rig.dev.log.clear();
        EXPECT_FALSE(imu.startStream(c.config));
        EXPECT_TRUE(rig.dev.log.contains(LogLevel::Error, c.line));
    }
    StreamConfig largest;
    largest.capacity = StreamConfig::kMaxCapacity;
    EXPECT_TRUE(imu.startStream(largest));
    imu.stopStream();
}

}  // namespace
}  // namespace velorin::test

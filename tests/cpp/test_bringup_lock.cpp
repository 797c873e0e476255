// The bring-up lock: programs (here, devices with descriptors of their own)
// starting on one freshly powered chip bring it up once; the lock file's name
// stays in its directory; the wait is bounded.
#include "support/driver_access.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace velorin::test {
namespace {

using Clock = std::chrono::steady_clock;

struct NameCase {
    const char* label;
    std::string path;
    int address;
    std::string expected;  // empty: only the rules are checked
};

class LockFileName : public ::testing::TestWithParam<NameCase> {};

TEST_P(LockFileName, NamesOneFileInTheDirectory) {
    const NameCase& c = GetParam();
    const std::string name = BringupLock::fileName(c.path, c.address);
    if (!c.expected.empty()) {
        EXPECT_EQ(name, c.expected);
    }
    EXPECT_LE(name.size(), 255u);
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_NE(name.front(), '.');
    for (const char ch : name) EXPECT_TRUE(ch > 0x20 && ch < 0x7F) << "byte " << int(ch);
    EXPECT_EQ(name.substr(name.size() - 5), ".lock");
}

INSTANTIATE_TEST_SUITE_P(
    Keys, LockFileName,
    ::testing::Values(NameCase{"Bus", "/dev/i2c-1", 0x28, "velorin-bringup-%2Fdev%2Fi2c-1%4028.lock"},
                      NameCase{"OtherAddress", "/dev/i2c-1", 0x29, "velorin-bringup-%2Fdev%2Fi2c-1%4029.lock"},
                      NameCase{"SerialPort", "/dev/ttyUSB0", -1, "velorin-bringup-%2Fdev%2FttyUSB0.lock"},
                      NameCase{"Traversal", "../../etc/passwd", 0x28, ""},
                      NameCase{"ControlsAndPercent", std::string("/dev/i2c\n%1\0x", 13), 0x28, ""},
                      NameCase{"Long", "/dev/" + std::string(400, 'a'), 0x28, ""}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(LockFileName, KeysThatDifferGiveNamesThatDiffer) {
    EXPECT_NE(BringupLock::fileName("/dev/i2c-1", 0x28), BringupLock::fileName("/dev/i2c-1", 0x29));
    EXPECT_NE(BringupLock::fileName("/dev/i2c-1", 0x28), BringupLock::fileName("/dev/i2c%2D1", 0x28));
    EXPECT_NE(BringupLock::fileName("/dev/" + std::string(400, 'a'), 0x28),
              BringupLock::fileName("/dev/" + std::string(400, 'b'), 0x28));
}

// A device with a descriptor of its own on the one bus node, as each
// program has.
struct Program {
    explicit Program(const std::string& node) : imu(std::uint8_t{0x28}, node) { imu.setLogger(log.logger()); }
    BNO055& device() { return imu; }
    BNO055::Impl& impl() { return BNO055Access::impl(imu); }
    LogCapture log;
    BNO055 imu;
};

class BringupLockOnABus : public ::testing::Test {
protected:
    void SetUp() override {
        if (!sim::preloadActive()) GTEST_SKIP() << "i2c-dev shim not preloaded";
        chip_ = makeChip(50ms);
        bus_.emplace(chip_);
    }
    std::unique_ptr<Program> device() { return std::make_unique<Program>(bus_->path()); }

    std::shared_ptr<sim::Chip> chip_;
    std::optional<ScopedI2cBus> bus_;
};

// Two programs started together on a freshly powered chip: the second waits
// for the first one's bring-up and finds the chip running (one reset, no
// write failures, neither taken for a chip that reset by itself).
TEST_F(BringupLockOnABus, TwoStartsOnAFreshChipBringItUpOnce) {
    auto a = device();
    auto b = device();
    auto start = [](Program* d) { return d->device().attachOrBegin(OpMode::NDOF, false); };
    auto first = std::async(std::launch::async, start, a.get());
    auto second = std::async(std::launch::async, start, b.get());
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    EXPECT_EQ(chip_->resetCount(), 1u);
    EXPECT_EQ(chip_->mode(), 0x0C);
    for (Program* d : {a.get(), b.get()}) {
        const Diagnostics diag = d->device().getDiagnostics();
        EXPECT_EQ(diag.write_failures, 0u);
        EXPECT_EQ(diag.reconnect_attempts, 0u);
        EXPECT_EQ(d->impl().config.mode.load(), OpMode::NDOF);
    }
}

// Two programs reading a chip that resets by itself (a brown-out): the
// first to see it recovers the chip under the lock; the other waits for that
// recovery and finds its mode back instead of resetting the chip again.
TEST_F(BringupLockOnABus, ASelfResetSeenByTwoProgramsIsRecoveredOnce) {
    auto a = device();
    auto b = device();
    ASSERT_TRUE(a->device().begin(OpMode::NDOF));
    ASSERT_TRUE(b->device().attachOrBegin(OpMode::NDOF, false));
    std::atomic<int> samples{0};
    for (Program* p : {a.get(), b.get()})
        ASSERT_TRUE(p->device().startRawAsyncReading(50, [&](const BNO055::RawSensorData&) { ++samples; }));
    std::this_thread::sleep_for(200ms);
    const unsigned resets = chip_->resetCount();
    chip_->powerCycleLoseConfig();
    const auto limit = Clock::now() + 10s;
    while (chip_->mode() != 0x0C && Clock::now() < limit) std::this_thread::sleep_for(10ms);
    // Long enough for a second recovery to have started and shown.
    std::this_thread::sleep_for(2s);
    const int before = samples.load();
    std::this_thread::sleep_for(300ms);
    for (Program* p : {a.get(), b.get()}) p->device().stopRawAsyncReading();
    EXPECT_EQ(chip_->mode(), 0x0C);
    EXPECT_EQ(chip_->resetCount(), resets + 1);
    EXPECT_EQ(a->device().getDiagnostics().reconnect_attempts + b->device().getDiagnostics().reconnect_attempts, 1u);
    EXPECT_GT(samples.load(), before) << "the readers deliver again";
}

// A lock another program holds for ever is waited for about five seconds,
// then the bring-up goes on and says why.
TEST_F(BringupLockOnABus, AWaitForAHeldLockIsBounded) {
    auto holder = device();
    auto d = device();
    std::promise<void> held, done;
    std::thread other([&] {
        BNO055::Impl& h = holder->impl();
        std::lock_guard changing(h.mode_mutex);
        BringupLock::Hold hold(h.bringup_lock, [](LogLevel, std::string_view) {});
        held.set_value();
        done.get_future().wait();
    });
    held.get_future().wait();
    const auto t0 = Clock::now();
    EXPECT_TRUE(d->device().begin(OpMode::NDOF));
    const auto waited = Clock::now() - t0;
    done.set_value();
    other.join();
    EXPECT_GE(waited, BringupLock::kLongestWait - 100ms);
    EXPECT_LT(waited, BringupLock::kLongestWait + 10s);
    EXPECT_TRUE(d->log.contains("held the bring-up lock")) << "no Warning line";
}

// No lock file can be had (a directory that does not exist): the bring-up
// goes on and says so.
TEST_F(BringupLockOnABus, NoLockFileIsAWarningNotAFailure) {
    const char* before = std::getenv("VELORIN_LOCK_DIR");
    const std::string saved = before != nullptr ? before : "";
    setenv("VELORIN_LOCK_DIR", "/nonexistent/velorin-locks", 1);
    auto d = device();
    EXPECT_TRUE(d->device().begin(OpMode::NDOF));
    if (before != nullptr) setenv("VELORIN_LOCK_DIR", saved.c_str(), 1); else unsetenv("VELORIN_LOCK_DIR");
    EXPECT_TRUE(d->log.contains("No bring-up lock file could be opened")) << "no Warning line";
    EXPECT_EQ(chip_->mode(), 0x0C);
}

}  // namespace
}  // namespace velorin::test

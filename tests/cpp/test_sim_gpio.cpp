// The virtual sysfs GPIO tree: export, attributes, value events and poll,
// first through the virtual file layer, then through the real libc calls
// that the preload shim serves.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "sim/fronts/gpio.hpp"
#include "sim/vfs/vfs.hpp"
#include "support/sim_fixture.hpp"

namespace {

using namespace std::chrono_literals;
namespace sim = velorin::sim;
namespace vfs = velorin::sim::vfs;
using Clock = std::chrono::steady_clock;
using velorin::test::ScopedGpio;

// The export test compares the recorded writes with these same strings, so the virtual chip has to
// log a path exactly as it was opened.
const std::string EXPORT = "/sys/class/gpio/export";
const std::string UNEXPORT = "/sys/class/gpio/unexport";

// attr(17, "edge") gives "/sys/class/gpio/gpio17/edge".
std::string attr(int pin, const char* name) {
    return "/sys/class/gpio/gpio" + std::to_string(pin) + "/" + name;
}

// Opens, writes and closes as a driver does; returns the errno (0 on success).
int store(const std::string& path, const std::string& text) {
    int err = 0;
    auto file = vfs::open(path.c_str(), O_WRONLY, err);
    if (!file) return err;
    // A failed or short write yields err. With empty text a write returning 0 would count as
    // success, so the Empty case below gets its EINVAL only because the virtual export file fails
    // a zero-length write.
    return file->write(text.data(), text.size(), err) == static_cast<ssize_t>(text.size()) ? 0 : err;
}

// Reads once from the current offset, so a second call without a seek gives "". A failed read
// comes back as text, such as "errno 19" for ENODEV, which lets a test compare one string for
// either outcome.
std::string show(vfs::File& file) {
    int err = 0;
    char buf[16];
    const ssize_t n = file.read(buf, sizeof buf, err);
    return n < 0 ? "errno " + std::to_string(err) : std::string(buf, static_cast<std::size_t>(n));
}

// Returns the event bits and not poll's count: 0 means the time ran out. A timeout of 0 checks the
// state without waiting.
short pollOne(vfs::File& file, int timeout_ms) {
    vfs::PollItem item{&file, POLLPRI | POLLERR, 0};
    sim::vfs::poll(&item, 1, timeout_ms);
    return item.revents;
}

class SimGpio : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test. The tests rely on this member starting
    // with no exported pins and an empty write log, and they reach the same chip through
    // sim::gpio().
    ScopedGpio gpio_;
};

TEST_F(SimGpio, ExportCreatesTheLineAndUnexportRemovesIt) {
    int err = 0;
    // A missing line in an enabled tree gives null with ENOENT. Null with err 0 has another
    // meaning, see DisabledTreeBelongsToTheRealFileSystem.
    EXPECT_EQ(vfs::open(attr(17, "value").c_str(), O_RDONLY, err), nullptr);
    EXPECT_EQ(err, ENOENT) << "no gpio17 before the export";

    ASSERT_EQ(store(EXPORT, "17"), 0);
    EXPECT_TRUE(gpio_->isExported(17));
    EXPECT_EQ(store(attr(17, "direction"), "in"), 0);
    EXPECT_EQ(store(attr(17, "edge"), "rising"), 0);
    EXPECT_EQ(gpio_->edge(17), "rising");
    ASSERT_EQ(store(UNEXPORT, "17"), 0);
    EXPECT_FALSE(gpio_->isExported(17));
    EXPECT_EQ(vfs::open(attr(17, "edge").c_str(), O_WRONLY, err), nullptr);
    EXPECT_EQ(err, ENOENT);

    // The log keeps write order and outlives the unexport. The two failed opens leave no entry, as
    // nothing was written through them.
    const std::vector<sim::GpioWrite> expected = {
        {EXPORT, "17"}, {attr(17, "direction"), "in"}, {attr(17, "edge"), "rising"}, {UNEXPORT, "17"}};
    EXPECT_EQ(gpio_->writes(), expected);
}

struct StoreCase {
    const char* name;
    std::string text;
    int err;
};

// Each parameter runs with its own gpio_, so "17" and "17\n" can both export pin 17 without the
// second getting EBUSY.
class SimGpioExport : public SimGpio, public ::testing::WithParamInterface<StoreCase> {};

TEST_P(SimGpioExport, ParsesLikeTheKernel) {
    const auto& c = GetParam();
    EXPECT_EQ(store(EXPORT, c.text), c.err) << c.name;
}

// 53 and 54 mark the upper end of the default pin range: the last accepted number and the first
// refused one.
INSTANTIATE_TEST_SUITE_P(SimGpio, SimGpioExport,
                         ::testing::Values(StoreCase{"Plain", "17", 0}, StoreCase{"TrailingNewline", "17\n", 0},
                                           StoreCase{"LastPin", "53", 0}, StoreCase{"MissingPin", "54", EINVAL},
                                           StoreCase{"Negative", "-5", EINVAL}, StoreCase{"Empty", "", EINVAL},
                                           StoreCase{"Text", "seventeen", EINVAL}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimGpio, ExportingTwiceIsBusyAndPinsAreConfigurable) {
    ASSERT_EQ(store(EXPORT, "4"), 0);
    EXPECT_EQ(store(EXPORT, "4"), EBUSY);
    EXPECT_EQ(store(UNEXPORT, "5"), EINVAL) << "not exported";
    // Pin 5 now fails because it lies outside the range; the unexport above failed with the same
    // errno because the pin was not exported. Exporting 100 shows that the new range is in force.
    gpio_->setPins(100, 101);
    EXPECT_EQ(store(EXPORT, "5"), EINVAL);
    EXPECT_EQ(store(EXPORT, "100"), 0);
}

TEST_F(SimGpio, AttributesRejectUnknownWords) {
    ASSERT_EQ(store(EXPORT, "22"), 0);
    EXPECT_EQ(store(attr(22, "direction"), "sideways"), EINVAL);
    EXPECT_EQ(store(attr(22, "edge"), "up"), EINVAL);
    // No direction has been written successfully yet, so this also checks that an exported line
    // starts as an input. The same write succeeds once the direction is "out".
    EXPECT_EQ(store(attr(22, "value"), "1"), EPERM) << "an input line cannot be driven";
    EXPECT_EQ(store(attr(22, "direction"), "out\n"), 0);
    EXPECT_EQ(store(attr(22, "value"), "1"), 0);
    EXPECT_EQ(gpio_->value(22), 1);
}

TEST_F(SimGpio, ValueReadsAsTextWithSeek) {
    ASSERT_EQ(store(EXPORT, "17"), 0);
    int err = 0;
    auto value = vfs::open(attr(17, "value").c_str(), O_RDONLY, err);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(show(*value), "0\n");
    // The first read consumed both bytes of "0\n", so this one is at the end of the file. The new
    // level becomes readable only after the seek to 0.
    EXPECT_EQ(show(*value), "");
    gpio_->setValue(17, 1);
    EXPECT_EQ(value->seek(0, SEEK_SET, err), 0);
    EXPECT_EQ(show(*value), "1\n");
}

TEST_F(SimGpio, PollTimesOutWithoutAnEdge) {
    ASSERT_EQ(store(EXPORT, "17"), 0);
    ASSERT_EQ(store(attr(17, "edge"), "rising"), 0);
    int err = 0;
    auto value = vfs::open(attr(17, "value").c_str(), O_RDONLY, err);
    ASSERT_NE(value, nullptr);
    // Reading the value first, as a sysfs user does, makes the wait start from a level already
    // seen.
    show(*value);
    const auto start = Clock::now();
    EXPECT_EQ(pollOne(*value, 50), 0);
    // The bound is 5 ms below the timeout: a slightly early wake-up passes, a poll that returns at
    // once does not.
    EXPECT_GE(Clock::now() - start, 45ms);
}

TEST_F(SimGpio, RisingEdgeWakesPollUntilTheValueIsReadAgain) {
    ASSERT_EQ(store(EXPORT, "17"), 0);
    ASSERT_EQ(store(attr(17, "edge"), "rising"), 0);
    int err = 0;
    auto value = vfs::open(attr(17, "value").c_str(), O_RDONLY, err);
    ASSERT_NE(value, nullptr);
    show(*value);

    // The delay lets poll block first in the usual case, but the result does not depend on it: an
    // edge that comes earlier stays pending until the value is read.
    std::thread edge([] {
        std::this_thread::sleep_for(20ms);
        sim::gpio().risingEdge(17);
    });
    // This must stay an EXPECT. An ASSERT would return before the join, and destroying a joinable
    // std::thread ends the process.
    EXPECT_EQ(pollOne(*value, 5000), POLLPRI | POLLERR);
    edge.join();
    EXPECT_EQ(pollOne(*value, 0), POLLPRI | POLLERR) << "not consumed before the read";
    ASSERT_EQ(value->seek(0, SEEK_SET, err), 0);
    EXPECT_EQ(show(*value), "1\n");
    EXPECT_EQ(pollOne(*value, 20), 0) << "consumed by the read from offset 0";
    // Two polls reported the edge, yet it counts as one event.
    EXPECT_EQ(gpio_->edgeEvents(17), 1u);
}

// States which of the two transitions, 0 to 1 and 1 to 0, must add to the event count under the
// given edge word.
struct EdgeCase {
    const char* edge;
    bool rising_counts;
    bool falling_counts;
};

class SimGpioEdge : public SimGpio, public ::testing::WithParamInterface<EdgeCase> {};

TEST_P(SimGpioEdge, EventsFollowTheEdgeSetting) {
    const auto& c = GetParam();
    ASSERT_EQ(store(EXPORT, "9"), 0);
    ASSERT_EQ(store(attr(9, "edge"), c.edge), 0);
    // The line starts at 0, so this is a rising change and the later write of 0 a falling one. The
    // count after each step is 1 then 2 for "both", and 0 then 1 for "falling".
    gpio_->setValue(9, 1);
    EXPECT_EQ(gpio_->edgeEvents(9), c.rising_counts ? 1u : 0u);
    gpio_->setValue(9, 0);
    EXPECT_EQ(gpio_->edgeEvents(9), (c.rising_counts ? 1u : 0u) + (c.falling_counts ? 1u : 0u));
}

INSTANTIATE_TEST_SUITE_P(SimGpio, SimGpioEdge,
                         ::testing::Values(EdgeCase{"none", false, false}, EdgeCase{"rising", true, false},
                                           EdgeCase{"falling", false, true}, EdgeCase{"both", true, true}),
                         [](const auto& info) { return std::string(info.param.edge); });

TEST_F(SimGpio, OpenValueFilesAreCountedAndGoStaleOnUnexport) {
    ASSERT_EQ(store(EXPORT, "17"), 0);
    int err = 0;
    auto value = vfs::open(attr(17, "value").c_str(), O_RDONLY, err);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(gpio_->openValueFiles(17), 1);
    // The file object outlives its line: reads fail with ENODEV, and poll reports at once even
    // with a timeout of 0, so a waiting driver wakes up instead of hanging.
    ASSERT_EQ(store(UNEXPORT, "17"), 0);
    EXPECT_EQ(show(*value), "errno " + std::to_string(ENODEV));
    EXPECT_EQ(pollOne(*value, 0), POLLPRI | POLLERR) << "a removed attribute reports for ever";
    // Destroying the file object is what closes it, and the count can still be asked for after the
    // pin is gone.
    value.reset();
    EXPECT_EQ(gpio_->openValueFiles(17), 0);
}

TEST_F(SimGpio, DisabledTreeBelongsToTheRealFileSystem) {
    gpio_->setEnabled(false);
    // Starting from -1 proves that open itself set err to 0. Null with 0 says that the path is not
    // virtual and should go to the real file system, whereas ENOENT would be a final answer.
    int err = -1;
    EXPECT_EQ(vfs::open(EXPORT.c_str(), O_WRONLY, err), nullptr);
    EXPECT_EQ(err, 0);
}

// --- Through the shim ------------------------------------------------------

class SimGpioShim : public SimGpio {
protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running. Without the shim these libc calls
        // would reach the machine's own /sys/class/gpio.
        if (!sim::preloadActive()) GTEST_SKIP() << "preload shim not loaded";
    }

    static bool writeFile(const std::string& path, const std::string& text) {
        const int fd = ::open(path.c_str(), O_WRONLY);
        if (fd < 0) return false;
        const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::close(fd);
        return ok;
    }
};

TEST_F(SimGpioShim, DriverStyleSetupAndEdgeWait) {
    ASSERT_TRUE(writeFile(EXPORT, "17"));
    ASSERT_TRUE(writeFile(attr(17, "direction"), "in"));
    ASSERT_TRUE(writeFile(attr(17, "edge"), "rising"));
    const int fd = ::open(attr(17, "value").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char c;
    // One byte of "0\n" is enough: the read starts at offset 0, and the 30 ms poll below then
    // finds nothing pending.
    ASSERT_EQ(::read(fd, &c, 1), 1);
    EXPECT_EQ(c, '0');

    pollfd p{fd, POLLPRI | POLLERR, 0};
    EXPECT_EQ(::poll(&p, 1, 30), 0);
    std::thread edge([] {
        std::this_thread::sleep_for(20ms);
        sim::gpio().risingEdge(17);
    });
    // As above, an EXPECT here lets the join run even when the poll fails.
    EXPECT_EQ(::poll(&p, 1, 5000), 1);
    EXPECT_EQ(p.revents, POLLPRI | POLLERR);
    edge.join();
    EXPECT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    ASSERT_EQ(::read(fd, &c, 1), 1);
    EXPECT_EQ(c, '1');
    EXPECT_EQ(::poll(&p, 1, 10), 0);
    EXPECT_EQ(::close(fd), 0);
    ASSERT_TRUE(writeFile(UNEXPORT, "17"));

    std::vector<std::string> texts;
    // Only the texts are compared, so the first and last "17" stand for the export and the
    // unexport.
    for (const auto& w : gpio_->writes()) texts.push_back(w.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"17", "in", "rising", "17"}));
}

TEST_F(SimGpioShim, MissingPinFailsExportAndHasNoFiles) {
    const int fd = ::open(EXPORT.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    errno = 0;
    // Opening the export file succeeds whatever the pin; the bad number shows up only at the
    // write. errno is cleared beforehand so that an old value cannot satisfy the check.
    EXPECT_EQ(::write(fd, "99", 2), -1);
    EXPECT_EQ(errno, EINVAL);
    ::close(fd);
    errno = 0;
    EXPECT_EQ(::open(attr(99, "value").c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(SimGpioShim, StreamsWriteThroughTheShim) {
    {
        // The stream buffers "27" and writes it when its destructor closes the file, so this block
        // has to end before isExported is checked.
        std::ofstream out(EXPORT);
        ASSERT_TRUE(out.is_open());
        out << "27";
    }
    EXPECT_TRUE(gpio_->isExported(27));
    FILE* f = std::fopen(attr(27, "edge").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("both", f);
    // The buffered word is written here, so a refused write would show in this result and not in
    // that of fputs.
    EXPECT_EQ(std::fclose(f), 0);
    EXPECT_EQ(gpio_->edge(27), "both");
}

TEST_F(SimGpioShim, MixedPollSetsServeRealAndVirtualDescriptors) {
    ASSERT_TRUE(writeFile(EXPORT, "5"));
    ASSERT_TRUE(writeFile(attr(5, "edge"), "rising"));
    const int value = ::open(attr(5, "value").c_str(), O_RDONLY);
    ASSERT_GE(value, 0);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    // Entry 0 is a real pipe and entry 1 a virtual file. Each must be able to end the wait while
    // the other stays quiet.
    pollfd set[2] = {{pipe_fds[0], POLLIN, 0}, {value, POLLPRI | POLLERR, 0}};

    EXPECT_EQ(::poll(set, 2, 20), 0);
    sim::gpio().risingEdge(5);
    EXPECT_EQ(::poll(set, 2, 5000), 1);
    EXPECT_EQ(set[1].revents, POLLPRI | POLLERR);
    EXPECT_EQ(set[0].revents, 0);

    char c;
    // This is the first read on the descriptor, so it starts at offset 0 without a seek and
    // consumes the edge. Without it the next poll would count both entries and return 2.
    ASSERT_EQ(::read(value, &c, 1), 1);
    ASSERT_EQ(::write(pipe_fds[1], "x", 1), 1);
    EXPECT_EQ(::poll(set, 2, 5000), 1);
    EXPECT_EQ(set[0].revents, POLLIN);
    EXPECT_EQ(set[1].revents, 0);

    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    ::close(value);
}

}  // namespace

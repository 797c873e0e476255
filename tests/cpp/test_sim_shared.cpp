// The shared virtual chip: bus nodes whose calls go over a Unix socket to a
// SharedChipServer that keeps the chip for several clients (the processes of
// `velorin sim --`). Each open is a connection of its own, as each process
// would have; the files are used through the same virtual-file interface the
// preload shim calls, so these run with or without the shim.
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sim/chip/interrupts.hpp"
#include "sim/fronts/gpio.hpp"
#include "sim/fronts/i2c_bus.hpp"
#include "sim/shared/client.hpp"
#include "sim/shared/server.hpp"
#include "sim/vfs/vfs.hpp"
#include "support/sim_fixture.hpp"

namespace {

namespace sim = velorin::sim;
namespace regs = velorin::sim::regs;
using namespace std::chrono_literals;
using velorin::test::makeChip;

// What a call returned and its errno, compared as one value so that a single EXPECT_EQ covers
// both. err stays 0 for a call that succeeded.
struct Outcome {
    long result = 0;
    int err = 0;
    bool operator==(const Outcome&) const = default;
};

// Lets gtest print both numbers when a comparison fails, instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << "result " << o.result << " errno " << o.err;
}

// errno counts only after a failure. Dropping it on success keeps a leftover value from making two
// equal successes look different. The read and write helpers follow the same rule.
Outcome ioctlOn(sim::vfs::File& f, unsigned long request, unsigned long arg) {
    int err = 0;
    const long r = f.ioctl(request, arg, err);
    return {r, r < 0 ? err : 0};
}

Outcome readPlain(sim::vfs::File& f, std::uint8_t* out, std::size_t n) {
    int err = 0;
    const long r = f.read(out, n, err);
    return {r, r < 0 ? err : 0};
}

// The first byte selects the register and the rest are its data, so {reg, value} gives a result of
// 2, and a single byte only moves the register pointer.
Outcome writeTo(sim::vfs::File& f, std::vector<std::uint8_t> bytes) {
    int err = 0;
    const long r = f.write(bytes.data(), bytes.size(), err);
    return {r, r < 0 ? err : 0};
}

/// A combined read (register write, repeated start, read).
Outcome readFrom(sim::vfs::File& f, std::uint8_t reg, std::uint8_t* out, std::uint16_t len,
                 std::uint16_t address = 0x28) {
    // On success the result is the number of messages done, 2, and not the number of bytes read.
    // The messages point at the local reg and the caller's buffer, which both outlive the call.
    i2c_msg msgs[2] = {{address, 0, 1, &reg}, {address, I2C_M_RD, len, out}};
    i2c_rdwr_ioctl_data data{msgs, 2};
    return ioctlOn(f, I2C_RDWR, reinterpret_cast<unsigned long>(&data));
}

// -1 marks a failed transfer and cannot be mistaken for a register value, which lies between 0 and
// 255.
int readByte(sim::vfs::File& f, std::uint8_t reg) {
    std::uint8_t v = 0;
    return readFrom(f, reg, &v, 1).result == 2 ? v : -1;
}

// The server runs inside the test process and shares chip_ with the fixture. A test can therefore
// act through the socket as a client and check the chip directly behind it.
class SharedChip : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/velorin-shared-test-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr) << std::strerror(errno);
        dir_ = dir;
        socket_ = dir_ + "/chip.sock";
        static std::atomic<int> serial{0};
        // Process id and serial number keep node names apart, both between test processes running
        // at once and between tests of one process.
        path_ = "/dev/i2c-shared-test-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
        server_ = std::make_unique<sim::SharedChipServer>(socket_);
        // The order matters: the server knows the chip and listens on its socket before the node
        // is added, so the first open finds somebody to answer.
        server_->addBus(path_, chip_);
        ASSERT_TRUE(server_->listen()) << std::strerror(errno);
        server_->start();
        sim::addSharedI2cBus(path_, socket_);
    }

    void TearDown() override {
        // The server stops first, since rmdir removes only an empty directory and the socket lies
        // in it.
        server_->stop();
        sim::removeSharedI2cBus(path_);
        ::rmdir(dir_.c_str());
    }

    /// One client's open node, its target the chip's address.
    std::shared_ptr<sim::vfs::File> open() {
        int err = 0;
        auto f = sim::vfs::open(path_.c_str(), O_RDWR, err);
        EXPECT_TRUE(f) << std::strerror(err);
        if (f) {
            // The target address belongs to the open file, so every client sets it before its
            // plain reads and writes.
            EXPECT_EQ(ioctlOn(*f, I2C_SLAVE, 0x28), Outcome{});
        }
        return f;
    }

    /// CONFIG mode, where the settings are writable, once the switch is done.
    void configMode(sim::vfs::File& f) {
        // The mode switch takes time on the chip. Writing settings right after this call relies on
        // the wait, which adds 5 ms to the nominal switching time.
        ASSERT_EQ(writeTo(f, {regs::OPR_MODE, regs::MODE_CONFIG}).result, 2);
        std::this_thread::sleep_for(sim::Chip::OPERATING_TO_CONFIG + 5ms);
    }

    // gtest builds a new fixture for each test, so every test begins with a fresh chip and its
    // counters at zero.
    std::shared_ptr<sim::Chip> chip_ = makeChip();
    std::string dir_;
    std::string socket_;
    std::string path_;
    std::unique_ptr<sim::SharedChipServer> server_;
};

TEST_F(SharedChip, ClientsShareOneChip) {
    auto a = open();
    auto b = open();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(server_->bus(path_)->openFiles(), 2);
    configMode(*a);
    EXPECT_EQ(writeTo(*a, {regs::UNIT_SEL, 0x11}).result, 2);
    EXPECT_EQ(readByte(*b, regs::UNIT_SEL), 0x11) << "the second client sees the first one's write";
    // Read straight from the chip, so the value is known to have arrived there and not only in
    // something the clients share.
    EXPECT_EQ(chip_->getRegister(0, regs::UNIT_SEL), 0x11);
    EXPECT_EQ(readByte(*b, regs::OPR_MODE), regs::MODE_CONFIG);

    // A plain read follows the register pointer the other client left: one
    // chip, one pointer.
    EXPECT_EQ(writeTo(*a, {regs::MAG_ID}).result, 1);
    std::uint8_t v = 0;
    int err = 0;
    EXPECT_EQ(b->read(&v, 1, err), 1);
    EXPECT_EQ(v, 0x32);

    a.reset();
    b.reset();
    // The server learns of a closed connection on its own time, so the count is polled for up to
    // 200 x 5 ms, one second.
    for (int i = 0; i < 200 && server_->bus(path_)->openFiles() != 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(server_->bus(path_)->openFiles(), 0) << "a closed client's node is closed in the server";
}

// Each call gives what the same call gives on a node in the process.
TEST_F(SharedChip, CallsGiveTheResultsOfANodeInTheProcess) {
    const std::string local_path = path_ + "-local";
    sim::addI2cBus(local_path, makeChip());
    int err = 0;
    // Both nodes are opened without the fixture's open(), because the first case needs a file with
    // no target address set yet. Each node has a chip of its own, so a call on one cannot disturb
    // the other.
    auto local = sim::vfs::open(local_path.c_str(), O_RDWR, err);
    auto shared = sim::vfs::open(path_.c_str(), O_RDWR, err);
    ASSERT_TRUE(local && shared);

    std::uint8_t reg = regs::CHIP_ID;
    // One byte above the transfer limit of 8192; the message list below is likewise one above its
    // limit of 42.
    std::vector<std::uint8_t> big(8193, 0);
    std::vector<i2c_msg> many(I2C_RDWR_IOCTL_MAX_MSGS + 1, i2c_msg{0x28, 0, 1, &reg});
    struct Case {
        const char* what;
        std::function<Outcome(sim::vfs::File&)> call;
    };
    // The cases run in this order on the same two open files and build on each other: the address
    // set by "I2C_SLAVE 0x28" is what the later plain reads and writes use. Moving a case can
    // change what it tests.
    const Case cases[] = {
        {"read before I2C_SLAVE", [](sim::vfs::File& f) { std::uint8_t v; return readPlain(f, &v, 1); }},
        {"I2C_SLAVE 0x80", [](sim::vfs::File& f) { return ioctlOn(f, I2C_SLAVE, 0x80); }},
        {"I2C_TENBIT 1", [](sim::vfs::File& f) { return ioctlOn(f, I2C_TENBIT, 1); }},
        {"unknown ioctl", [](sim::vfs::File& f) { return ioctlOn(f, 0x1234, 0); }},
        {"I2C_SLAVE 0x28", [](sim::vfs::File& f) { return ioctlOn(f, I2C_SLAVE, 0x28); }},
        {"I2C_FUNCS", [](sim::vfs::File& f) {
             // The answer comes back through the pointer, so it is moved into the result;
             // otherwise only the return value 0 would be compared and not the function bits.
             unsigned long funcs = 0;
             Outcome o = ioctlOn(f, I2C_FUNCS, reinterpret_cast<unsigned long>(&funcs));
             return Outcome{o.result == 0 ? static_cast<long>(funcs) : -1, o.err};
         }},
        {"write above 8192", [&](sim::vfs::File& f) { return writeTo(f, big); }},
        {"read above 8192", [&](sim::vfs::File& f) { return readPlain(f, big.data(), big.size()); }},
        {"I2C_RDWR null", [](sim::vfs::File& f) { return ioctlOn(f, I2C_RDWR, 0); }},
        {"I2C_RDWR 43 messages", [&](sim::vfs::File& f) {
             i2c_rdwr_ioctl_data d{many.data(), static_cast<std::uint32_t>(many.size())};
             return ioctlOn(f, I2C_RDWR, reinterpret_cast<unsigned long>(&d));
         }},
        {"I2C_RDWR message without buffer", [](sim::vfs::File& f) {
             i2c_msg m{0x28, I2C_M_RD, 2, nullptr};
             i2c_rdwr_ioctl_data d{&m, 1};
             return ioctlOn(f, I2C_RDWR, reinterpret_cast<unsigned long>(&d));
         }},
        {"I2C_RDWR to an empty address", [](sim::vfs::File& f) { std::uint8_t v; return readFrom(f, 0, &v, 1, 0x29); }},
        {"combined read of the identity", [](sim::vfs::File& f) {
             std::uint8_t ids[4] = {};
             Outcome o = readFrom(f, regs::CHIP_ID, ids, 4);
             return Outcome{o.result * 0x1000000L + ids[0] * 0x10000L + ids[1] * 0x100L + ids[3], o.err};
         }},
        {"write of no bytes", [](sim::vfs::File& f) { return writeTo(f, {}); }},
        {"write then plain read", [](sim::vfs::File& f) {
             // Leaves the register pointer on GYR_ID for the plain read. On success the byte read
             // takes the place of the result, so the comparison covers the data too.
             writeTo(f, {regs::GYR_ID});
             std::uint8_t v = 0;
             const Outcome o = readPlain(f, &v, 1);
             return o.result < 0 ? o : Outcome{v, 0};
         }},
    };
    for (const auto& c : cases) EXPECT_EQ(c.call(*shared), c.call(*local)) << c.what;
    sim::removeI2cBus(local_path);
}

TEST_F(SharedChip, AResetSilencesTheChipForEveryClient) {
    // Long enough that the read straight after the reset still falls into the silent time.
    chip_->setBootTime(100ms);
    auto a = open();
    auto b = open();
    ASSERT_TRUE(a && b);
    // Taken before the reset is sent, so the time measured later cannot come out shorter than the
    // chip's real silence.
    const auto reset_at = std::chrono::steady_clock::now();
    ASSERT_EQ(writeTo(*a, {regs::SYS_TRIGGER, regs::SYS_TRIGGER_RST_SYS}).result, 2);
    std::uint8_t v = 0;
    // A booting chip does not acknowledge its address, which a combined transfer reports as
    // EREMOTEIO. Client b gets it although client a sent the reset.
    EXPECT_EQ(readFrom(*b, regs::CHIP_ID, &v, 1), (Outcome{-1, EREMOTEIO}));
    while (readByte(*b, regs::CHIP_ID) < 0 && std::chrono::steady_clock::now() - reset_at < 5s) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - reset_at, 100ms);
    EXPECT_EQ(readByte(*b, regs::CHIP_ID), 0xA0);
    EXPECT_EQ(chip_->resetCount(), 1u);
}

TEST_F(SharedChip, APowerCycleOverTheSocketLosesTheSettings) {
    auto a = open();
    ASSERT_TRUE(a);
    configMode(*a);
    ASSERT_EQ(writeTo(*a, {regs::UNIT_SEL, 0x11}).result, 2);
    int err = 0;
    EXPECT_TRUE(sim::sharedPowerCycle(socket_, path_, err)) << std::strerror(err);
    EXPECT_EQ(chip_->powerCycleCount(), 1u);
    // 0x80 is the value after power-on; the 0x11 written through the socket is gone.
    EXPECT_EQ(chip_->getRegister(0, regs::UNIT_SEL), 0x80);
    EXPECT_TRUE(sim::sharedPowerCycle(socket_, "", err)) << "every node";
    EXPECT_EQ(chip_->powerCycleCount(), 2u);

    // An unknown node and a socket with no server both fail, and the unchanged count below shows
    // that neither attempt reached the chip.
    EXPECT_FALSE(sim::sharedPowerCycle(socket_, "/dev/i2c-none", err));
    EXPECT_EQ(err, ENOENT);
    EXPECT_FALSE(sim::sharedPowerCycle(dir_ + "/no.sock", path_, err));
    EXPECT_EQ(chip_->powerCycleCount(), 2u);
}

// A call holds the node for its whole length, as the kernel's adapter lock
// does: the messages of one I2C_RDWR are never split by another client's.
TEST_F(SharedChip, WholeCallsOfSeveralClientsDoNotInterleave) {
    // Slows each transfer down, so that two clients really overlap and a missing lock would show.
    chip_->setTransferDelay(300us);
    // Every thread opens its own client and makes 40 calls. Each call reads two registers through
    // four messages, hence the result of 4.
    auto pairs = [&](std::uint8_t first, std::uint8_t second) {
        auto f = open();
        for (int i = 0; i < 40; ++i) {
            std::uint8_t r1 = first, r2 = second, v1 = 0, v2 = 0;
            i2c_msg msgs[4] = {
                {0x28, 0, 1, &r1}, {0x28, I2C_M_RD, 1, &v1}, {0x28, 0, 1, &r2}, {0x28, I2C_M_RD, 1, &v2}};
            i2c_rdwr_ioctl_data d{msgs, 4};
            EXPECT_EQ(ioctlOn(*f, I2C_RDWR, reinterpret_cast<unsigned long>(&d)).result, 4);
        }
    };
    // The four registers are all different, so a log entry tells which client and which half of a
    // call it came from.
    std::thread t1(pairs, regs::CHIP_ID, regs::ACC_ID);
    std::thread t2(pairs, regs::MAG_ID, regs::GYR_ID);
    t1.join();
    t2.join();
    const auto log = chip_->log();
    // Two clients x 40 calls x two register reads make 160 entries.
    ASSERT_EQ(log.size(), 160u);
    // Entries are taken in pairs: 0 and 1 must come from one call, 2 and 3 from the next. Another
    // client cutting in would put, say, CHIP_ID beside MAG_ID.
    for (std::size_t i = 0; i + 1 < log.size(); i += 2) {
        const bool first_pair = log[i].reg == regs::CHIP_ID && log[i + 1].reg == regs::ACC_ID;
        const bool second_pair = log[i].reg == regs::MAG_ID && log[i + 1].reg == regs::GYR_ID;
        ASSERT_TRUE(first_pair || second_pair) << "split at transaction " << i;
    }
}

TEST_F(SharedChip, AClientWhoseServerWentSeesEio) {
    auto a = open();
    ASSERT_TRUE(a);
    EXPECT_EQ(readByte(*a, regs::CHIP_ID), 0xA0);
    // The read above proved the connection, so the errors that follow come from the stop. TearDown
    // stops the server again, so stop must bear a second call.
    server_->stop();
    std::uint8_t v = 0;
    EXPECT_EQ(readFrom(*a, regs::CHIP_ID, &v, 1), (Outcome{-1, EIO}));
    EXPECT_EQ(writeTo(*a, {regs::PAGE_ID, 0}), (Outcome{-1, EIO}));
    EXPECT_EQ(ioctlOn(*a, I2C_SLAVE, 0x28), (Outcome{-1, EIO}));
    int err = 0;
    EXPECT_FALSE(sim::vfs::open(path_.c_str(), O_RDWR, err));
    // A new open reports a missing node, while files already open report an I/O error.
    EXPECT_EQ(err, ENOENT) << "no server, no node";
}

TEST_F(SharedChip, AForkedChildUsesTheNodeOnAConnectionOfItsOwn) {
    auto a = open();
    ASSERT_TRUE(a);
    // Makes sure the connection is in use before the fork, so that the child inherits a file that
    // has already talked to the server.
    ASSERT_EQ(readByte(*a, regs::CHIP_ID), 0xA0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must leave through _exit. Returning from the test would run TearDown in the child
    // as well and take away the directory the parent still uses. Its verdict travels in the exit
    // status, since gtest in the parent cannot see checks made in the child.
    if (child == 0) {
        // Same target address; its own connection, so the parent's stays in step.
        const int id = readByte(*a, regs::ACC_ID);
        ::_exit(id == 0xFB ? 0 : 1);
    }
    // Runs while the child may be reading too; replies mixed up between the two would give a wrong
    // identity here or in the child.
    EXPECT_EQ(readByte(*a, regs::MAG_ID), 0x32);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(readByte(*a, regs::GYR_ID), 0x0F);
    // Checked after the child has ended. openCount adds up opens and does not fall on a close,
    // unlike openFiles, so the parent and the child make 2.
    EXPECT_EQ(server_->bus(path_)->openCount(), 2u);
}

}  // namespace

// --- The latched INT pin under the shared server ----------------------------

// The chip's INT pin wired to line 17 of a client process: one rising edge per
// latch, and the line low again once any client writes RST_INT.
TEST_F(SharedChip, LatchedPinIsOneEdgePerLatchAndAnyClientReleasesIt) {
    velorin::test::ScopedGpio gpio;
    server_->wireInterruptPin(chip_);
    // Works like echo into a sysfs file: true only if the file opened and took every byte. The
    // file is closed again on return.
    auto store = [](const std::string& path, const std::string& text) {
        int err = 0;
        auto f = sim::vfs::open(path.c_str(), O_WRONLY, err);  // also starts following the server
        return f && f->write(text.data(), text.size(), err) == static_cast<ssize_t>(text.size());
    };
    // The line has to be exported first, because its edge file exists only from then on.
    ASSERT_TRUE(store("/sys/class/gpio/export", "17"));
    ASSERT_TRUE(store("/sys/class/gpio/gpio17/edge", "rising"));
    // The connection that carries edges is set up in the background. An edge raised before it
    // stands could be missed, so the test waits up to 2 s for it.
    for (int i = 0; i < 1000 && server_->edgeFollowers() == 0; ++i) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(server_->edgeFollowers(), 1);

    auto a = open();
    auto b = open();
    ASSERT_TRUE(a && b);
    // Client a: any-motion above 10 x 7.81 mg on x, y, z after one slope,
    // enabled and routed to the pin, in AMG mode.
    auto page = [&](std::uint8_t p) { ASSERT_EQ(writeTo(*a, {regs::PAGE_ID, p}).result, 2); };
    // The interrupt settings lie on register page 1. The page selection belongs to the chip and
    // holds for all clients, so page 0 must be back before anyone writes OPR_MODE or SYS_TRIGGER.
    page(1);
    for (const auto& [reg, value] : {std::pair{sim::regs::ACC_AM_THRES, std::uint8_t{10}},
                                     std::pair{sim::regs::ACC_INT_SETTINGS, std::uint8_t{0x1C}},
                                     std::pair{sim::regs::INT_EN, sim::regs::ACC_AM},
                                     std::pair{sim::regs::INT_MSK, sim::regs::ACC_AM}}) {
        ASSERT_EQ(writeTo(*a, {reg, value}).result, 2);
    }
    page(0);
    // Comes last, because the settings above are written while the chip is still in CONFIG mode.
    ASSERT_EQ(writeTo(*a, {regs::OPR_MODE, 0x07}).result, 2);

    const double g = sim::intr::STANDARD_GRAVITY;
    // Two samples at rest, then 2.0 m/s² on x. The threshold is 10 x 7.81 mg, about 0.77 m/s², so
    // the slope of 2.0 fires. In a repeated jolt the step back from 2.0 to rest is as large a
    // slope, but the latch still makes it a single edge.
    auto jolt = [&] {
        chip_->sampleInterrupts({0.0, 0.0, g}, {}, 0.01);
        chip_->sampleInterrupts({0.0, 0.0, g}, {}, 0.01);
        chip_->sampleInterrupts({2.0, 0.0, g}, {}, 0.01);
    };
    // Pin changes reach this process through the socket a little later, so they are polled for up
    // to 5 s. The final done() gives the verdict even when the loop has run out.
    auto waitFor = [&](const std::function<bool()>& done) {
        for (int i = 0; i < 2500 && !done(); ++i) std::this_thread::sleep_for(2ms);
        return done();
    };
    jolt();
    ASSERT_TRUE(waitFor([&] { return gpio->edgeEvents(17) == 1; }));
    EXPECT_EQ(gpio->value(17), 1);
    jolt();  // fires again while latched: no new edge
    // Counted on the chip itself, where the second jolt has already been dealt with, so no waiting
    // is needed.
    EXPECT_EQ(chip_->interruptRises(), 1u);

    // Client b releases the pin; the events arrive in order, so once the line
    // is low every edge before the release has been seen.
    ASSERT_EQ(writeTo(*b, {regs::SYS_TRIGGER, sim::regs::SYS_TRIGGER_RST_INT}).result, 2);
    ASSERT_TRUE(waitFor([&] { return gpio->value(17) == 0; }));
    EXPECT_EQ(gpio->edgeEvents(17), 1u);
    // After the release the chip can latch again, and this time client a releases it. The edge
    // count stays at 2 when the line falls, as only rising edges were asked for.
    jolt();
    ASSERT_TRUE(waitFor([&] { return gpio->edgeEvents(17) == 2; }));
    ASSERT_EQ(writeTo(*a, {regs::SYS_TRIGGER, sim::regs::SYS_TRIGGER_RST_INT}).result, 2);
    ASSERT_TRUE(waitFor([&] { return gpio->value(17) == 0; }));
    EXPECT_EQ(gpio->edgeEvents(17), 2u);
    EXPECT_EQ(chip_->interruptRises(), 2u);
}

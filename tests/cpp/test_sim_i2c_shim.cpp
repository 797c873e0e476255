// The preload shim's i2c-dev nodes, used through the real libc calls a
// driver makes.
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <vector>
#include <string>

#include "sim/fronts/gpio.hpp"
#include "sim/fronts/i2c_bus.hpp"
#include "sim/vfs/vfs.hpp"
#include "support/sim_fixture.hpp"

// posix_spawn takes the child's environment as an argument; spawnSelf builds it from a filtered
// copy of this list.
extern char** environ;

namespace {

using velorin::test::ScopedI2cBus;
namespace sim = velorin::sim;
namespace regs = velorin::sim::regs;

class SimI2cShim : public ::testing::Test {
protected:
    void SetUp() override {
        // Without the shim, bus_.path() would be looked up in the real /dev, where the virtual bus
        // does not exist.
        if (!sim::preloadActive()) GTEST_SKIP() << "preload shim not loaded";
    }

    // Uses EXPECT because ASSERT works only in functions returning void. A failed open is
    // therefore recorded, but -1 is still returned to the test.
    int openBound(std::uint8_t address = 0x28) {
        const int fd = ::open(bus_.path().c_str(), O_RDWR);
        EXPECT_GE(fd, 0) << std::strerror(errno);
        EXPECT_EQ(::ioctl(fd, I2C_SLAVE, address), 0) << std::strerror(errno);
        return fd;
    }

    // Sends the register number and reads len bytes as one combined transfer. The result is the
    // number of messages done, so success is 2 whatever len is. The address travels in each
    // message; the one bound with I2C_SLAVE matters only for plain read and write.
    int readRegisters(int fd, std::uint8_t reg, std::uint8_t* out, std::uint16_t len, std::uint16_t address = 0x28) {
        i2c_msg msgs[2] = {{address, 0, 1, &reg}, {address, I2C_M_RD, len, out}};
        i2c_rdwr_ioctl_data data{msgs, 2};
        return ::ioctl(fd, I2C_RDWR, &data);
    }

    ScopedI2cBus bus_;
};

TEST_F(SimI2cShim, WriteThenCombinedReadReachTheChip) {
    const int fd = openBound();
    // A written frame is the register number followed by its data, here one byte for OPR_MODE.
    const std::uint8_t frame[] = {regs::OPR_MODE, 0x0C};
    EXPECT_EQ(::write(fd, frame, sizeof frame), 2);
    EXPECT_EQ(bus_.chip()->mode(), 0x0C);

    std::uint8_t ids[4] = {};
    EXPECT_EQ(readRegisters(fd, regs::CHIP_ID, ids, 4), 2);
    EXPECT_EQ(ids[0], 0xA0);
    // The chip steps to the next register after each byte, so ids[3] comes from CHIP_ID + 3.
    EXPECT_EQ(ids[3], 0x0F);

    const auto log = bus_.chip()->log();
    ASSERT_EQ(log.size(), 2u) << "the combined read is one transaction";
    EXPECT_EQ(log[1].kind, sim::Transaction::Kind::Read);
    EXPECT_EQ(log[1].bytes.size(), 4u);
    EXPECT_EQ(::close(fd), 0);
}

TEST_F(SimI2cShim, PlainReadFollowsTheRegisterPointer) {
    const int fd = openBound();
    const std::uint8_t pointer = regs::MAG_ID;
    // A frame with only a register number stores nothing and just moves the pointer, from which
    // the plain read then starts.
    ASSERT_EQ(::write(fd, &pointer, 1), 1);
    std::uint8_t v = 0;
    EXPECT_EQ(::read(fd, &v, 1), 1);
    EXPECT_EQ(v, 0x32);
    ::close(fd);
}

TEST_F(SimI2cShim, SingleMessageTransfers) {
    const int fd = openBound();
    std::uint8_t frame[] = {regs::OPR_MODE, 0x08};
    i2c_msg write_msg{0x28, 0, 2, frame};
    i2c_rdwr_ioctl_data data{&write_msg, 1};
    EXPECT_EQ(::ioctl(fd, I2C_RDWR, &data), 1);
    EXPECT_EQ(bus_.chip()->mode(), 0x08);
    std::uint8_t v = 0;
    // The read message names no register. It continues where the write stopped: one data byte at
    // OPR_MODE moved the pointer on to the register after it.
    i2c_msg read_msg{0x28, I2C_M_RD, 1, &v};
    data = {&read_msg, 1};
    EXPECT_EQ(::ioctl(fd, I2C_RDWR, &data), 1);
    EXPECT_EQ(v, 0x00) << "PWR_MODE follows OPR_MODE";
    ::close(fd);
}

TEST_F(SimI2cShim, MissingNodeGivesEnoent) {
    errno = 0;
    EXPECT_EQ(::open("/dev/i2c-velorin-not-registered", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(SimI2cShim, RemovedNodeStopsOpeningButOpenDescriptorsWork) {
    auto chip = velorin::test::makeChip();
    const std::string path = "/dev/i2c-velorin-removed";
    sim::addI2cBus(path, chip);
    const int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // Removal affects the lookup by path only. The descriptor opened earlier keeps its bus, so it
    // can still be bound and read afterwards.
    ASSERT_TRUE(sim::removeI2cBus(path));
    errno = 0;
    EXPECT_EQ(::open(path.c_str(), O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(::ioctl(fd, I2C_SLAVE, 0x28), 0);
    std::uint8_t v = 0;
    EXPECT_EQ(readRegisters(fd, regs::CHIP_ID, &v, 1), 2);
    ::close(fd);
}

// Two ways to get no acknowledge: an address with no chip while the one at 0x28 is present, and
// the right address with the chip switched off.
struct NackCase {
    const char* name;
    std::uint8_t address;
    bool present;
};

class SimI2cNack : public SimI2cShim, public ::testing::WithParamInterface<NackCase> {};

TEST_P(SimI2cNack, UnacknowledgedAddressFailsWithTheAdaptersErrno) {
    const auto& c = GetParam();
    bus_.chip()->setPresent(c.present);
    // Binding succeeds even though nothing answers at the address, as openBound expects. The
    // failure appears only with the first transfer.
    const int fd = openBound(c.address);
    const std::uint8_t frame[] = {regs::OPR_MODE, 0x0C};
    errno = 0;
    EXPECT_EQ(::write(fd, frame, 2), -1);
    EXPECT_EQ(errno, EREMOTEIO);
    std::uint8_t v;
    errno = 0;
    EXPECT_EQ(readRegisters(fd, regs::CHIP_ID, &v, 1, c.address), -1);
    EXPECT_EQ(errno, EREMOTEIO);

    // The errno belongs to the bus and can change while a descriptor is open. ENXIO differs from
    // the default EREMOTEIO, so the next failure must carry the new setting.
    bus_.bus().setNackErrno(ENXIO);
    errno = 0;
    EXPECT_EQ(::read(fd, &v, 1), -1);
    EXPECT_EQ(errno, ENXIO);
    ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(SimI2cShim, SimI2cNack,
                         ::testing::Values(NackCase{"NoChipAtAddress", 0x29, true},
                                           NackCase{"ChipAbsent", 0x28, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimI2cShim, SlaveAddressMustBeSevenBits) {
    const int fd = ::open(bus_.path().c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // 0x7F is 127, the largest value that fits in seven bits; 0x80 needs an eighth.
    EXPECT_EQ(::ioctl(fd, I2C_SLAVE, 0x7F), 0);
    errno = 0;
    EXPECT_EQ(::ioctl(fd, I2C_SLAVE, 0x80), -1);
    EXPECT_EQ(errno, EINVAL);
    ::close(fd);
}

TEST_F(SimI2cShim, UnsupportedIoctlGivesEnotty) {
    const int fd = openBound();
    int dummy = 0;
    errno = 0;
    EXPECT_EQ(::ioctl(fd, 0x5401 /* TCGETS */, &dummy), -1);
    EXPECT_EQ(errno, ENOTTY);
    unsigned long funcs = 0;
    EXPECT_EQ(::ioctl(fd, I2C_FUNCS, &funcs), 0);
    // Drivers test this bit before they use I2C_RDWR, so the virtual adapter has to report it.
    EXPECT_NE(funcs & I2C_FUNC_I2C, 0u);
    ::close(fd);
}

TEST_F(SimI2cShim, DescriptorsAreRealNumbersAndCloseOnce) {
    const int fd = openBound();
    // Opened while fd is still in use: the kernel must hold fd's number as taken, or it could hand
    // out the same one here.
    const int real = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(real, 0);
    EXPECT_NE(fd, real);
    EXPECT_EQ(bus_.bus().openFiles(), 1);
    EXPECT_EQ(::close(fd), 0);
    EXPECT_EQ(bus_.bus().openFiles(), 0);
    errno = 0;
    // Nothing is opened between the two closes, so the number is still free and EBADF is the right
    // answer.
    EXPECT_EQ(::close(fd), -1);
    EXPECT_EQ(errno, EBADF);
    ::close(real);
}

TEST_F(SimI2cShim, OpenatIsServedToo) {
    const int fd = ::openat(AT_FDCWD, bus_.path().c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(bus_.bus().openFiles(), 1);
    ::close(fd);
}

// The environment variables are read when the shim loads, so these run the
// test binary again with them set and check the child's own view and what the
// shim said on standard error.
struct ShimEnvironmentCase {
    // Also the value of VELORIN_SIM_TEST_CHILD by which the child finds its case, so names must be
    // unique: childCase returns the first match.
    const char* name;
    std::vector<std::string> env;
    std::vector<std::string> buses;  // bus nodes the child must see
    bool gpio;                       // whether /sys/class/gpio is faked
    const char* notice;              // part of the shim's line on standard error
};

// A notice is matched as a substring. One that ends in "\n" also proves that nothing follows it on
// the line, so the "i2c" case fails if the shim adds a GPIO part or "(moving)".
const ShimEnvironmentCase kShimEnvironmentCases[] = {
    {"nothing", {}, {}, false, "faking nothing"},
    {"i2c",
     {"VELORIN_SIM_I2C=/dev/i2c-velorin-env-a,/dev/i2c-velorin-env-b", "VELORIN_SIM_BOOT_MS=42"},
     {"/dev/i2c-velorin-env-a", "/dev/i2c-velorin-env-b"},
     false,
     "faking a BNO055 at 0x28 on /dev/i2c-velorin-env-a, /dev/i2c-velorin-env-b\n"},
    {"gpio", {"VELORIN_SIM_GPIO=1"}, {}, true, "faking the sysfs GPIO tree /sys/class/gpio\n"},
    {"gpio-off", {"VELORIN_SIM_GPIO=0"}, {}, false, "faking nothing"},
    {"both",
     {"VELORIN_SIM_I2C=/dev/i2c-velorin-env-a", "VELORIN_SIM_GPIO=1", "VELORIN_SIM_MOTION=1"},
     {"/dev/i2c-velorin-env-a"},
     true,
     "faking a BNO055 at 0x28 on /dev/i2c-velorin-env-a (moving); the sysfs GPIO tree"},
};

// Null means that this process is the parent, which starts the children. The returned pointer
// refers to the static table and stays valid.
const ShimEnvironmentCase* childCase() {
    const char* name = std::getenv("VELORIN_SIM_TEST_CHILD");
    if (name == nullptr) return nullptr;
    for (const auto& c : kShimEnvironmentCases) {
        if (std::strcmp(c.name, name) == 0) return &c;
    }
    return nullptr;
}

// Runs in the child. A failed check makes the child's test run fail, and the parent sees that as a
// nonzero exit status.
void checkChildView(const ShimEnvironmentCase& c) {
    ASSERT_TRUE(sim::preloadActive());
    EXPECT_EQ(sim::findI2cBus("/dev/i2c-1") != nullptr, false) << "a bus that was not asked for";
    for (const auto& path : c.buses) {
        auto bus = sim::findI2cBus(path);
        ASSERT_NE(bus, nullptr) << path;
        ASSERT_NE(bus->chip(0x28), nullptr);
    }
    // Two buses occur only in the "i2c" case, the one that sets VELORIN_SIM_BOOT_MS, so the boot
    // time of 42 ms can be checked here.
    if (c.buses.size() == 2) {
        EXPECT_EQ(sim::findI2cBus(c.buses[0])->chip(0x28)->bootTime(), std::chrono::milliseconds(42));
        const int fd = ::open(c.buses[0].c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::ioctl(fd, I2C_SLAVE, 0x28), 0);
        const std::uint8_t pointer = 0;
        EXPECT_EQ(::write(fd, &pointer, 1), 1);
        std::uint8_t id = 0;
        EXPECT_EQ(::read(fd, &id, 1), 1);
        EXPECT_EQ(id, 0xA0);
        ::close(fd);
    }
    // The GPIO tree: served by the virtual chip only when asked for, else
    // left to the real file system.
    EXPECT_EQ(sim::gpio().enabled(), c.gpio);
    // Starts at -1 so that the 0 expected for a disabled tree must have been set by open.
    int err = -1;
    auto file = sim::vfs::open("/sys/class/gpio/export", O_WRONLY, err);
    EXPECT_EQ(file != nullptr, c.gpio);
    if (!c.gpio) {
        EXPECT_EQ(err, 0);
    }
}

// Runs this test binary again (through the emulator when the tests run under
// one) with env, standard error going to err_path; returns the exit status.
int spawnSelf(const std::string& filter, std::vector<std::string> env_strings, const std::string& err_path) {
    const char* emulator = std::getenv("VELORIN_TEST_EMULATOR");
    const bool emulated = emulator != nullptr && *emulator != '\0';
    for (char** e = environ; *e != nullptr; ++e) {
        // Drops the parent's own simulator settings, so that the child sees just those of its
        // case; "nothing" would otherwise inherit them. The strings passed in by the caller are
        // already in the list and are not filtered.
        if (std::strncmp(*e, "VELORIN_SIM_", 12) == 0) continue;
        // The emulator hands LD_PRELOAD (QEMU_SET_ENV) to the emulated program only.
        if (emulated && std::strncmp(*e, "LD_PRELOAD=", 11) == 0) continue;
        env_strings.emplace_back(*e);
    }
    std::vector<char*> env;
    // The pointers are taken only once env_strings is complete, because adding a string may move
    // the others and leave earlier pointers dangling. The args list below follows the same order.
    for (auto& s : env_strings) env.push_back(s.data());
    env.push_back(nullptr);

    char self[4096] = {};
    // readlink adds no terminator. The zeroed buffer and the size of one less than its length
    // leave a 0 at the end.
    if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return -1;
    std::vector<std::string> args;
    // Under an emulator, argv becomes emulator, test binary, options. posix_spawn does not search
    // PATH, so VELORIN_TEST_EMULATOR must hold a path to the program.
    if (emulated) args.emplace_back(emulator);
    args.emplace_back(self);
    args.push_back("--gtest_filter=" + filter);
    args.emplace_back("--gtest_brief=1");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // O_TRUNC empties the file for each child, so a notice from the previous case cannot satisfy
    // the next check.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    // A child ended by a signal has no exit status and gives -1, which cannot be confused with the
    // 0 of a passing run.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// A file that cannot be opened gives an empty string, so the parent's searches then fail with an
// ordinary test message.
std::string readAll(const std::string& path) {
    std::string text;
    if (FILE* f = std::fopen(path.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        std::fclose(f);
    }
    return text;
}

TEST(SimI2cShimEnvironment, FakesOnlyWhatItIsToldToAndSaysWhat) {
    // The same test plays both roles: spawnSelf filters for this very test, and a child must
    // return here or it would start children of its own.
    if (const ShimEnvironmentCase* c = childCase()) {
        checkChildView(*c);
        return;
    }
    if (!sim::preloadActive()) GTEST_SKIP() << "preload shim not loaded";
    // The process id keeps test runs that happen at the same time from sharing the file; the cases
    // within one run reuse it in turn.
    const std::string err_path = ::testing::TempDir() + "velorin-shim-env-" + std::to_string(::getpid()) + ".err";
    for (const auto& c : kShimEnvironmentCases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> env = c.env;
        env.push_back(std::string("VELORIN_SIM_TEST_CHILD=") + c.name);
        EXPECT_EQ(spawnSelf("SimI2cShimEnvironment.FakesOnlyWhatItIsToldToAndSaysWhat", env, err_path), 0)
            << readAll(err_path);
        const std::string err = readAll(err_path);
        // Expected for each case, "nothing" included: the shim announces itself even when it fakes
        // nothing.
        EXPECT_NE(err.find("velorin virtual chip (LD_PRELOAD=libvelorin_sim_preload.so): "), std::string::npos) << err;
        EXPECT_NE(err.find(c.notice), std::string::npos) << err;
    }
    ::unlink(err_path.c_str());
}

}  // namespace

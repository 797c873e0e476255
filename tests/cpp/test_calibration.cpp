// Calibration status, offsets, the calibration file and auto-calibration.
#include "support/driver_access.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace velorin::test {
namespace {

// Gives consecutive bytes from base, wrapping past 0xFF: the default gives 0x30, 0x31 and so on up
// to 0x45 for the 22 bytes. No two bytes are equal, so a swapped or shifted byte shows in a
// comparison, and tests that pick different bases can tell whose offsets they see.
OffsetBytes sampleOffsets(std::uint8_t base = 0x30) {
    OffsetBytes b{};
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(base + i);
    return b;
}

// Reads the offset registers straight from the simulated chip's page 0, not through the driver. A
// mistake made the same way in the driver's write and read paths therefore cannot cancel itself
// out.
OffsetBytes chipOffsets(const sim::Chip& chip) {
    OffsetBytes b{};
    for (std::size_t i = 0; i < b.size(); ++i)
        b[i] = chip.getRegister(0, static_cast<std::uint8_t>(reg::ACC_OFFSET_X_LSB + i));
    return b;
}

// A file that cannot be opened gives an empty vector, so a missing file fails the caller's size or
// content check.
std::vector<std::uint8_t> fileBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncates in place, so an existing file keeps its permissions and the links that name it. The
// stream is flushed and closed on return, before the driver opens the file.
void writeFile(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Runs op, which must not wait for the other end of the FIFO; if it is still
// running after a generous time, the test fails and the FIFO is opened both
// ways, with a few bytes in it, to free op.
template <typename Op>
auto withoutWaitingOn(const fs::path& fifo, Op op) {
    // Runs op on a thread of its own so that this one can time it. A future from std::async also
    // waits in its destructor, so op has to be freed before this function can return at all.
    auto result = std::async(std::launch::async, op);
    if (result.wait_for(5s) != std::future_status::ready) {
        ADD_FAILURE() << "still waiting for the other end of " << fifo;
        // On Linux, opening a FIFO for reading and writing succeeds with no other end, and
        // supplies both ends at once: an op stuck in open() for either direction goes on.
        // O_NONBLOCK keeps the write below from waiting in its turn.
        const int unblock = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
        // One byte more than the 22 of a calibration file, so a read that wants the whole block,
        // or one byte past it, is satisfied.
        const std::uint8_t bytes[23] = {};
        [[maybe_unused]] const ssize_t n = ::write(unblock, bytes, sizeof bytes);
        // The descriptor stays open until op has ended; closing it earlier would take the other
        // end away again.
        result.wait();
        ::close(unblock);
    }
    // Hands over op's result, or rethrows what op threw.
    return result.get();
}

// GoogleTest builds a new fixture for each test, so each one starts with its own device, simulated
// chip and empty directory. No begin() is called here: a test that needs a fusion mode sets it
// itself.
class Calibration : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep test processes running side by side out of each
        // other's directories.
        dir = fs::path(::testing::TempDir()) /
              ("velorin-cal-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what a run that ended before TearDown may have left under the same name; the
        // tests that count directory entries need an empty start.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    DeviceOnBus bus{BusKind::Transport};
    BNO055& device() { return bus.device(); }
    sim::Chip& chip() { return bus.chip(); }
    fs::path dir;
};

TEST_F(Calibration, StatusSplitsTheFourLevels) {
    struct Case {
        std::uint8_t reg;
        std::uint8_t sys, gyro, accel, mag;
        bool full;
    };
    // The register holds two bits for each level, from the top: sys, gyro, accel, mag. 0xE4 is 11
    // 10 01 00, so 3, 2, 1, 0. Full calibration needs 3 in all four: 0xFE, with mag at 2, is not
    // enough.
    const Case cases[] = {
        {0xFF, 3, 3, 3, 3, true}, {0xFC, 3, 3, 3, 0, false}, {0x3F, 0, 3, 3, 3, false},
        {0x00, 0, 0, 0, 0, false}, {0xE4, 3, 2, 1, 0, false}, {0xFE, 3, 3, 3, 2, false},
    };
    for (const Case& c : cases) {
        chip().setCalibStat(c.reg);
        const CalibrationStatus s = device().getCalibrationStatus();
        // The int() prints the register value as a number on failure; a std::uint8_t would be
        // printed as a character.
        EXPECT_EQ(s.sys, c.sys) << int(c.reg);
        EXPECT_EQ(s.gyro, c.gyro) << int(c.reg);
        EXPECT_EQ(s.accel, c.accel) << int(c.reg);
        EXPECT_EQ(s.mag, c.mag) << int(c.reg);
        EXPECT_EQ(s.isFullyCalibrated(), c.full) << int(c.reg);
    }
}

// FAIL() is reached only if the call returns. An exception of another type passes the catch and
// fails the test as well.
TEST_F(Calibration, StatusThrowsWhenTheChipIsGone) {
    chip().setPresent(false);
    try {
        device().getCalibrationStatus();
        FAIL();
    } catch (const IMUError& e) {
        EXPECT_STREQ(e.what(), "Failed to get calibration status");
    }
}

TEST_F(Calibration, OffsetsRoundTripThroughTheChipAndReturnToTheFusionMode) {
    device().setMode(OpMode::NDOF);
    const OffsetBytes written = sampleOffsets();
    // Cleared after setMode, so the mode writes collected below come from the two offset
    // operations alone.
    chip().clearLog();
    device().setSensorOffsets(written);
    // Checked in the registers before the driver reads them back, so the write is proven
    // separately from the read.
    EXPECT_EQ(chipOffsets(chip()), written);
    OffsetBytes read{};
    EXPECT_TRUE(device().getSensorOffsets(read));
    EXPECT_EQ(read, written);
    // The driver's own record of the mode and the chip's register are separate state; both must be
    // back at NDOF.
    EXPECT_EQ(bus.impl().config.mode.load(), OpMode::NDOF);
    EXPECT_EQ(chip().mode(), 0x0C);
    // Both operations switch to CONFIG for the transfer and back afterwards.
    std::vector<std::uint8_t> modes;
    for (const auto& w : chip().writes())
        if (w.reg == reg::OPR_MODE) modes.push_back(w.value);
    EXPECT_EQ(modes, (std::vector<std::uint8_t>{0x00, 0x0C, 0x00, 0x0C}));
}

TEST_F(Calibration, OffsetsReadInConfigModeStayInConfig) {
    chip().clearLog();
    OffsetBytes read{};
    EXPECT_TRUE(device().getSensorOffsets(read));
    std::vector<std::uint8_t> modes;
    for (const auto& w : chip().writes())
        if (w.reg == reg::OPR_MODE) modes.push_back(w.value);
    // The switch to CONFIG and the return to the previous mode are both written even though the
    // chip is already in CONFIG, hence two equal writes and not an empty list.
    EXPECT_EQ(modes, (std::vector<std::uint8_t>{0x00, 0x00}));
    EXPECT_EQ(bus.impl().config.mode.load(), OpMode::Config);
}

TEST_F(Calibration, OffsetsRecordMapsToTheRegisterBytes) {
    // Each field is a signed 16-bit value stored low byte first. -2 is 0xFFFE, giving FE FF at
    // bytes 0 and 1; 0x1234 gives 34 12 at 14 and 15; 480 is 0x01E0, giving E0 01 at 20 and 21.
    Offsets o;
    o.accel_offset_x = -2;
    o.gyro_offset_y = 0x1234;
    o.mag_radius = 480;
    device().setSensorOffsets(o);
    const OffsetBytes b = chipOffsets(chip());
    EXPECT_EQ(b[0], 0xFE);
    EXPECT_EQ(b[1], 0xFF);
    EXPECT_EQ(b[14], 0x34);
    EXPECT_EQ(b[15], 0x12);
    EXPECT_EQ(b[20], 0xE0);
    EXPECT_EQ(b[21], 0x01);
    Offsets back;
    EXPECT_TRUE(device().getSensorOffsets(back));
    EXPECT_EQ(back.accel_offset_x, -2);
    EXPECT_EQ(back.gyro_offset_y, 0x1234);
    EXPECT_EQ(back.mag_radius, 480);
    // A field left at its default comes back as zero, so the bytes of accel_offset_x did not spill
    // into its neighbour.
    EXPECT_EQ(back.accel_offset_y, 0);
}

TEST_F(Calibration, FailedOffsetReadLeavesRecordAndCacheAlone) {
    chip().setPresent(false);
    Offsets o;
    // A marker value: a failed read must not overwrite the caller's record, not even with zeros.
    o.mag_offset_z = 77;
    EXPECT_FALSE(device().getSensorOffsets(o));
    EXPECT_EQ(o.mag_offset_z, 77);
    // Recovery writes cached offsets back to the chip, so a read that failed must not mark the
    // cache as filled.
    EXPECT_FALSE(bus.impl().config.has_cached_offsets);
}

TEST_F(Calibration, SaveWritesExactly22BytesReplacingALongerFile) {
    device().setSensorOffsets(sampleOffsets(0x40));
    const fs::path file = dir / "cal.bin";
    // Longer than a calibration: writing 22 bytes over it without dropping the rest would leave 78
    // bytes of 0xAB at the end, and the comparison of the whole content would fail.
    writeFile(file, std::vector<std::uint8_t>(100, 0xAB));
    EXPECT_TRUE(device().saveCalibrationFile(file.string()));
    const auto bytes = fileBytes(file);
    const OffsetBytes expected = sampleOffsets(0x40);
    EXPECT_EQ(bytes, std::vector<std::uint8_t>(expected.begin(), expected.end()));
    EXPECT_TRUE(bus.log().contains(LogLevel::Info, "Successfully saved calibration to: " + file.string()));
    // Nothing but the file itself is left in the directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 1);
}

TEST_F(Calibration, SaveThenLoadReproducesTheOffsetsOnAnotherChip) {
    device().setSensorOffsets(sampleOffsets(0x51));
    const fs::path file = dir / "cal.bin";
    ASSERT_TRUE(device().saveCalibrationFile(file.string()));

    // A second device with a chip of its own, so the offsets can reach it only through the file.
    DeviceOnBus other(BusKind::Transport);
    EXPECT_TRUE(other.device().loadCalibrationFile(file.string()));
    EXPECT_EQ(chipOffsets(other.chip()), sampleOffsets(0x51));
    EXPECT_TRUE(other.log().contains(LogLevel::Info, "Successfully loaded calibration from: " + file.string()));
}

TEST_F(Calibration, SaveFollowsASymlinkAndKeepsTheFilesPermissions) {
    const fs::path target = dir / "target.bin";
    writeFile(target, {1, 2, 3});
    // Owner-only permissions, narrower than a newly created file usually gets, so a replacement
    // that did not copy them would show.
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
    const fs::path link = dir / "cal.bin";
    fs::create_symlink(target, link);
    device().setSensorOffsets(sampleOffsets(0x20));
    EXPECT_TRUE(device().saveCalibrationFile(link.string()));
    // Renaming a new file over the path as given would turn the link into a plain file; the
    // replacement has to happen at the link's target.
    EXPECT_TRUE(fs::is_symlink(link));
    const auto bytes = fileBytes(target);
    // An ASSERT, because std::equal below takes its length from the file's bytes and would run
    // past the 22 offsets if the file were longer.
    ASSERT_EQ(bytes.size(), 22u);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), sampleOffsets(0x20).begin()));
    EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    // Nothing but the file and the link is left in the directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 2);
}

// A save follows a link only where the kernel's protected_symlinks rule
// would: in a sticky, world-writable directory (/tmp), a link owned by another
// user is followed only when that user also owns the directory. Otherwise a
// link planted there by anyone could make root's save replace any file.
TEST_F(Calibration, SaveFollowsOnlyTheLinksTheKernelWouldFollow) {
    // Only a privileged process may give files away with chown and lchown.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give links and directories to another user";
    // Any uid but root's would serve; chown takes the number whether or not such an account
    // exists.
    constexpr uid_t kNobody = 65534;
    const uid_t me = ::geteuid();
    struct Case {
        const char* name;
        mode_t dir_mode;
        uid_t dir_owner, link_owner;
        bool followed;
    };
    // The first row meets every condition for a refusal, and each later row changes just one: the
    // link's owner, the directory's owner, the sticky bit (0777), then write access for others
    // (01775).
    const Case cases[] = {
        {"another user's link in a sticky world-writable directory", 01777, me, kNobody, false},
        {"my own link there", 01777, me, me, true},
        {"a link owned like the directory", 01777, kNobody, kNobody, true},
        {"another user's link in a directory that is not sticky", 0777, me, kNobody, true},
        {"another user's link in a sticky directory others cannot write", 01775, me, kNobody, true},
    };
    const fs::path secret_dir = dir / "secret";
    fs::create_directories(secret_dir);
    // Kept outside the shared directory, which is deleted and rebuilt for each row.
    const fs::path target = secret_dir / "shadow";
    device().setSensorOffsets(sampleOffsets(0x70));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Restored for each row, since a followed save leaves 22 bytes here. The four bytes tell
        // an untouched target from a replaced one.
        writeFile(target, {'r', 'o', 'o', 't'});
        ::chmod(target.c_str(), 0600);
        const fs::path shared = dir / "shared";
        // Removes the previous row's link itself; remove_all does not follow symbolic links, so
        // the target stays.
        fs::remove_all(shared);
        fs::create_directories(shared);
        ASSERT_EQ(::chown(shared.c_str(), c.dir_owner, c.dir_owner), 0);
        // The mode is set explicitly because the umask usually strips write access for others from
        // a new directory.
        ASSERT_EQ(::chmod(shared.c_str(), c.dir_mode), 0);
        const fs::path link = shared / "calib.bin";
        fs::create_symlink(target, link);
        // lchown changes the owner of the link; chown would follow it and change the target's
        // owner instead.
        ASSERT_EQ(::lchown(link.c_str(), c.link_owner, c.link_owner), 0);
        chip().clearLog();
        bus.log().clear();

        EXPECT_EQ(device().saveCalibrationFile(link.string()), c.followed);
        if (c.followed) {
            EXPECT_EQ(fileBytes(target).size(), 22u);
        } else {
            EXPECT_EQ(fileBytes(target), (std::vector<std::uint8_t>{'r', 'o', 'o', 't'}));
            EXPECT_TRUE(bus.log().contains(
                LogLevel::Error, "Failed to open calibration file for writing: " + link.string() + " (not following " +
                                     link.string() +
                                     ": a symbolic link in a sticky world-writable directory, owned by another user)"));
            EXPECT_TRUE(chip().log().empty()) << "a refused save still went to the chip";
        }
        EXPECT_TRUE(fs::is_symlink(link));
    }

    // Each link on the way is judged: my own link, in a plain directory,
    // naming another user's link in the sticky one.
    const fs::path shared = dir / "shared";
    fs::remove_all(shared);
    fs::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const fs::path planted = shared / "calib.bin";
    fs::create_symlink(target, planted);
    ASSERT_EQ(::lchown(planted.c_str(), kNobody, kNobody), 0);
    const fs::path mine = dir / "calib.bin";
    // The chain is mine, then planted, then target. The first link alone would be followed, so a
    // check that stopped there would let the save reach the target.
    fs::create_symlink(planted, mine);
    writeFile(target, {'r', 'o', 'o', 't'});
    EXPECT_FALSE(device().saveCalibrationFile(mine.string()));
    EXPECT_EQ(fileBytes(target), (std::vector<std::uint8_t>{'r', 'o', 'o', 't'}));
    // A save prepared beside the target and then refused would leave a second entry here.
    for (const auto& e : fs::directory_iterator(secret_dir)) EXPECT_EQ(e.path(), target) << "left behind";
}

// A node that is not a regular file (a FIFO here; /dev/stdout, a device) is
// written in place, never renamed over.
TEST_F(Calibration, SaveWritesIntoAFifoInPlace) {
    const fs::path fifo = dir / "offsets.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A non-blocking open for reading returns at once with no writer, and gives the save the
    // reader it needs to open the FIFO.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    device().setSensorOffsets(sampleOffsets(0x30));
    EXPECT_TRUE(device().saveCalibrationFile(fifo.string()));
    // Larger than a calibration, so extra bytes from the save would show up in n.
    std::uint8_t got[64];
    // The 22 bytes fit in the pipe's buffer, so the save can finish before anything is read, and
    // they stay there while the reader is open. One thread can therefore play both ends.
    const ssize_t n = ::read(reader, got, sizeof got);
    ::close(reader);
    ASSERT_EQ(n, 22);
    EXPECT_TRUE(std::equal(got, got + 22, sampleOffsets(0x30).begin()));
    EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
}

TEST_F(Calibration, SaveIntoAFifoWithNoReaderFailsAtOnce) {
    // In a fusion mode an offsets read has to switch to CONFIG and back, so a save that got as far
    // as the chip would leave traffic in the log checked below.
    device().setMode(OpMode::NDOF);
    const fs::path fifo = dir / "offsets.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    chip().clearLog();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(withoutWaitingOn(fifo, [&] { return device().saveCalibrationFile(fifo.string()); }));
    // Tighter than the five seconds the helper allows: it also catches a save that gives up on its
    // own, but only after a delay.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_TRUE(bus.log().contains(LogLevel::Error, "Failed to open calibration file for writing: " + fifo.string() +
                                                        " (a FIFO that no process is reading)"));
    EXPECT_TRUE(chip().log().empty());
    EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
}

TEST_F(Calibration, SaveOverADirectorySaysItIsOne) {
    device().setMode(OpMode::NDOF);
    const fs::path target = dir / "cal.bin";
    fs::create_directory(target);
    chip().clearLog();
    EXPECT_FALSE(device().saveCalibrationFile(target.string()));
    EXPECT_TRUE(bus.log().contains(LogLevel::Error,
                                   "Failed to open calibration file for writing: " + target.string() + " (a directory)"));
    EXPECT_TRUE(chip().log().empty());
    EXPECT_TRUE(fs::is_directory(target));
}

TEST_F(Calibration, SaveIntoAMissingDirectoryFailsBeforeTouchingTheChip) {
    device().setMode(OpMode::NDOF);
    const fs::path file = dir / "missing" / "cal.bin";
    chip().clearLog();
    EXPECT_FALSE(device().saveCalibrationFile(file.string()));
    EXPECT_TRUE(bus.log().contains(LogLevel::Error, "Failed to open calibration file for writing: " + file.string()));
    // No trip through CONFIG mode, no offsets read.
    EXPECT_TRUE(chip().log().empty());
    EXPECT_EQ(chip().mode(), 0x0C);
}

TEST_F(Calibration, SaveWithoutOffsetsCreatesNoFile) {
    // The destination is usable here and the chip is not, so the failure comes from the offsets
    // read. The empty directory at the end shows that no partial or temporary file stays behind.
    chip().setPresent(false);
    const fs::path file = dir / "cal.bin";
    EXPECT_FALSE(device().saveCalibrationFile(file.string()));
    EXPECT_TRUE(bus.log().contains(LogLevel::Warning, "Failed to retrieve offsets. Sensor might not be configured."));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 0);
}

// A calibration file is exactly the 22 offset bytes: a longer file is some
// other file (a JSON dump of the offsets, a random file), never a calibration.
TEST_F(Calibration, LoadTakesOnlyAFileOfExactly22Bytes) {
    // The same bytes as sampleOffsets(0x60), which the row that loads is compared with.
    std::vector<std::uint8_t> counting(22);
    for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(0x60 + i);
    // The same 22 values in decimal, 96 to 117 for 0x60 to 0x75: the right numbers in the wrong
    // format are refused because of the file's length.
    const std::string json = "{\"bytes\":[96,97,98,99,100,101,102,103,104,105,106,107,108,109,110,111,112,113,114,"
                             "115,116,117]}\n";
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool loads;
    };
    const Case cases[] = {
        {"empty", {}, false},
        {"21 bytes", {counting.begin(), counting.end() - 1}, false},
        {"22 bytes", counting, true},
        {"23 bytes", [&] { auto b = counting; b.push_back(0); return b; }(), false},
        {"30 bytes", [&] { auto b = counting; b.resize(30, 0x11); return b; }(), false},
        {"a JSON dump", {json.begin(), json.end()}, false},
        {"1 MiB of 0xFF", std::vector<std::uint8_t>(1 << 20, 0xFF), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / "cal.bin";
        writeFile(file, c.bytes);
        // Known offsets that differ from the file's are put on the chip before each row, so both a
        // load that did nothing and a refused file that was partly written would show.
        device().setSensorOffsets(sampleOffsets(0x20));
        chip().clearLog();
        bus.log().clear();
        EXPECT_EQ(device().loadCalibrationFile(file.string()), c.loads);
        if (c.loads) {
            EXPECT_EQ(chipOffsets(chip()), sampleOffsets(0x60));
        } else {
            EXPECT_TRUE(bus.log().contains(LogLevel::Error,
                                           "Invalid calibration file size (expected 22 bytes): " + file.string()));
            EXPECT_TRUE(chip().log().empty());
            EXPECT_EQ(chipOffsets(chip()), sampleOffsets(0x20));
        }
    }
}

// Only a regular file is loaded: a FIFO (with or without a writer that sends
// nothing), a terminal, a device or a directory fails at once, naming what
// it is, and the chip is not touched.
TEST_F(Calibration, LoadOfAnythingButARegularFileFailsAtOnce) {
    const fs::path fifo = dir / "offsets.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The master side of a pseudo-terminal; its other side is a terminal on which nobody types.
    // O_NOCTTY keeps it from becoming the process's controlling terminal.
    const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    // The terminal side can be opened only after grantpt and unlockpt, so without them the load
    // could fail for the wrong reason.
    ASSERT_EQ(::grantpt(terminal), 0);
    ASSERT_EQ(::unlockpt(terminal), 0);
    // Copied into a string because ptsname returns a buffer that a later call may overwrite.
    const std::string terminal_path = ::ptsname(terminal);
    struct Case {
        std::string path;
        const char* what;
        bool writer;  // a writer holds the FIFO open, sending nothing
    };
    const Case cases[] = {
        {fifo.string(), "a FIFO", false},
        {fifo.string(), "a FIFO", true},
        {terminal_path, "a character device", false},
        {"/dev/null", "a character device", false},
        {dir.string(), "a directory", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + (c.writer ? " with a writer" : ""));
        // The two FIFO rows would hang at different points: with no writer a blocking open waits,
        // while with a silent one the open succeeds and the read waits. O_RDWR lets this end open
        // without a partner.
        const int writer = c.writer ? ::open(fifo.c_str(), O_RDWR | O_NONBLOCK) : -1;
        chip().clearLog();
        bus.log().clear();
        EXPECT_FALSE(withoutWaitingOn(fifo, [&] { return device().loadCalibrationFile(c.path); }));
        EXPECT_TRUE(bus.log().contains(LogLevel::Error, std::string("Calibration file is not a regular file (") +
                                                            c.what + "): " + c.path));
        EXPECT_TRUE(chip().log().empty());
        if (writer >= 0) ::close(writer);
    }
    ::close(terminal);
}

TEST_F(Calibration, LoadOfAMissingFileLeavesTheChipAlone) {
    const fs::path file = dir / "nope.bin";
    chip().clearLog();
    EXPECT_FALSE(device().loadCalibrationFile(file.string()));
    EXPECT_TRUE(bus.log().contains(LogLevel::Error, "Failed to open calibration file for reading: " + file.string()));
    EXPECT_TRUE(chip().log().empty());
}

TEST_F(Calibration, LoadIsFalseWhenTheOffsetsDidNotReachTheChip) {
    const fs::path file = dir / "cal.bin";
    // A valid file, so the only thing that can fail is the transfer to the chip.
    writeFile(file, std::vector<std::uint8_t>(22, 7));
    chip().setPresent(false);
    EXPECT_FALSE(device().loadCalibrationFile(file.string()));
    EXPECT_FALSE(bus.log().contains(LogLevel::Info, "Successfully loaded calibration from: " + file.string()));
    EXPECT_TRUE(bus.log().contains(LogLevel::Error, "I2C/UART writeLen failed permanently"));
    // The block is remembered, so the next recovery writes it.
    EXPECT_TRUE(bus.impl().config.has_cached_offsets);
    OffsetBytes sevens;
    sevens.fill(7);
    EXPECT_EQ(bus.impl().config.cached_offsets, sevens);
    chip().setPresent(true);
    // The chip is back but its next transfers fail, which drives the temperature read into
    // recovery. The read still yields a value, and the registers then hold the block that the
    // failed load had left in the cache.
    chip().failNext(3);
    EXPECT_TRUE(device().getTemperatureNoexcept().has_value());
    EXPECT_EQ(chipOffsets(chip()), bus.impl().config.cached_offsets);
}

TEST_F(Calibration, AutoCalibrationLoadsTheFileAtBegin) {
    const fs::path file = dir / "auto.bin";
    const OffsetBytes stored = sampleOffsets(0x11);
    writeFile(file, std::vector<std::uint8_t>(stored.begin(), stored.end()));
    device().enableAutoCalibration(file.string());
    // Set by hand so that the false expected after begin() proves it was cleared, and not merely
    // that it had never been set.
    bus.impl().auto_calibration.saved = true;
    EXPECT_TRUE(device().begin(OpMode::NDOF));
    EXPECT_EQ(chipOffsets(chip()), sampleOffsets(0x11));
    EXPECT_EQ(chip().mode(), 0x0C);
    EXPECT_FALSE(bus.impl().auto_calibration.saved.load());
    EXPECT_TRUE(bus.log().contains(LogLevel::Info, "Successfully loaded calibration from: " + file.string()));
}

TEST_F(Calibration, AutoCalibrationWithAMissingFileStillBegins) {
    const fs::path file = dir / "missing.bin";
    device().enableAutoCalibration(file.string());
    EXPECT_TRUE(device().begin(OpMode::NDOF));
    EXPECT_TRUE(bus.log().contains(LogLevel::Error, "Failed to open calibration file for reading: " + file.string()));
    device().disableAutoCalibration();
    // With auto-calibration off, the same begin() must log nothing at all, which ties the error
    // above to the file lookup.
    bus.log().clear();
    EXPECT_TRUE(device().begin(OpMode::NDOF));
    EXPECT_TRUE(bus.log().entries().empty());
}

// A path is text from outside: written raw, a newline in it would start a
// second, forged log line.
TEST_F(Calibration, PathsInLogLinesCannotForgeALine) {
    const std::string forged = "[velorin::BNO055] [INFO] Successfully loaded calibration from: /etc/calib.bin";
    // The name holds a real newline followed by text shaped like the driver's own log prefix. The
    // slashes in that text make further path components, none of which exist, so the open fails.
    const fs::path file = dir / ("x\n" + forged);
    EXPECT_FALSE(device().loadCalibrationFile(file.string()));
    // The newline is expected as a backslash and an n, two characters, with the printable text
    // after it unchanged.
    EXPECT_TRUE(bus.log().contains(LogLevel::Error,
                                   "Failed to open calibration file for reading: " + dir.string() + "/x\\n" + forged));

    // With an empty logger the driver's lines go to stderr, so this checks the escaping on that
    // route too.
    device().setLogger({});
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(device().loadCalibrationFile((dir / "a\r\tb\x1b[2J\x7f").string()));
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Compared as a whole, so the final newline is the only raw control character allowed.
    // Carriage return and tab have short escapes; ESC and DEL become \x1B and \x7F, in upper-case
    // hex, and the printable [2J stays as it is.
    EXPECT_EQ(err, "[velorin::BNO055] [ERROR] Failed to open calibration file for reading: " + dir.string() +
                       "/a\\r\\tb\\x1B[2J\\x7F\n");
}

}  // namespace
}  // namespace velorin::test

// Calibration status, offsets, the calibration file and auto-calibration.
#include "decode.hpp"
#include "impl.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <mutex>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace velorin {

namespace {
constexpr std::uint8_t kOffsetsLen = static_cast<std::uint8_t>(reg::OFFSETS_LEN);

// The longest a save waits for a FIFO or device that takes no more bytes.
constexpr auto kNonRegularWriteWait = std::chrono::seconds(1);
// Symbolic links followed before giving up, as the kernel does.
constexpr int kMaxLinkHops = 40;
// Pauses between the auto-save's retries after failed saves: 1 s, doubling
// up to a minute.
constexpr auto kAutoSaveFirstRetry = std::chrono::seconds(1);
constexpr auto kAutoSaveLongestRetry = std::chrono::seconds(60);

// Writes the whole buffer, resuming after short writes and signals. A
// non-blocking descriptor that stays full for kNonRegularWriteWait fails.
bool writeAll(int fd, const std::uint8_t* data, std::size_t count) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + kNonRegularWriteWait;
    while (count > 0) {
        const ssize_t n = ::write(fd, data, count);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            pollfd pfd{fd, POLLOUT, 0};
            const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
            if (ready < 0 && errno != EINTR) return false;
            continue;
        }
        if (n <= 0) return false;
        data += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads up to count bytes; returns how many arrived.
std::size_t readUpTo(int fd, std::uint8_t* data, std::size_t count) {
    std::size_t got = 0;
    while (got < count) {
        const ssize_t n = ::read(fd, data + got, count - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

// Creates a fresh file beside target, exclusively, so that nothing planted at
// that name (a symbolic link included) is followed.
int createTemporaryBeside(const std::string& target, std::string& temp_path) {
    static std::atomic<unsigned> counter{0};
    for (int tries = 0; tries < 100; ++tries) {
        temp_path = target + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        const int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}
// What kind of node a file that is not a regular file is.
const char* nodeKind(mode_t mode) noexcept {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a file";
}

std::string directoryOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The kernel's rule for following links (protected_symlinks): a link in a
// sticky, world-writable directory is followed only by the link's owner, or
// when the directory's owner owns the link too. Applied here because a save
// resolves links itself to rename over their target, so the kernel never
// gets to check them.
bool linkMayBeFollowed(const std::string& link, const struct stat& link_st) {
    if (link_st.st_uid == ::geteuid()) return true;
    struct stat dir {};
    if (::stat(directoryOf(link).c_str(), &dir) != 0) return false;
    constexpr mode_t kStickyWorldWritable = S_ISVTX | S_IWOTH;
    if ((dir.st_mode & kStickyWorldWritable) != kStickyWorldWritable) return true;
    return dir.st_uid == link_st.st_uid;
}

bool readLink(const std::string& link, std::string& target) {
    std::string buffer(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
        if (n < 0) return false;
        if (static_cast<std::size_t>(n) < buffer.size()) {
            target.assign(buffer.data(), static_cast<std::size_t>(n));
            return true;
        }
        buffer.resize(buffer.size() * 2);
    }
}

bool onProcFs(const std::string& path) {
    struct statfs fs {};
    return ::statfs(directoryOf(path).c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// Where a save puts its bytes, found before the chip is touched.
struct SaveTarget {
    enum class Kind { Replace, InPlace, Refused, TooManyLinks };
    Kind kind = Kind::Replace;
    std::string path;        // the file to replace or write into
    bool exists = false;     // (Replace) there is a file to replace
    mode_t mode = 0;         // (Replace) its permission bits
    std::string refused_link;
};

// Follows the links at the end of path one by one, each only as the kernel
// would. A regular file, or a name where none exists yet, is replaced whole;
// any other node (a device, a FIFO) and the links of /proc (/dev/stdout),
// which name open files rather than paths, are written in place.
SaveTarget findSaveTarget(const std::string& path) {
    SaveTarget t;
    t.path = path;
    for (int hops = 0;; ++hops) {
        struct stat st {};
        if (::lstat(t.path.c_str(), &st) != 0) return t;
        if (!S_ISLNK(st.st_mode)) {
            t.exists = true;
            t.mode = st.st_mode & 07777;
            if (!S_ISREG(st.st_mode)) t.kind = SaveTarget::Kind::InPlace;
            return t;
        }
        if (hops == kMaxLinkHops) {
            t.kind = SaveTarget::Kind::TooManyLinks;
            return t;
        }
        if (!linkMayBeFollowed(t.path, st)) {
            t.kind = SaveTarget::Kind::Refused;
            t.refused_link = t.path;
            return t;
        }
        std::string next;
        if (onProcFs(t.path) || !readLink(t.path, next) || next.empty()) {
            t.kind = SaveTarget::Kind::InPlace;
            return t;
        }
        t.path = next.front() == '/' ? next : directoryOf(t.path) + "/" + next;
    }
}
}  // namespace

Offsets offsetsFromBytes(const OffsetBytes& b) noexcept {
    auto at = [&b](std::size_t i) {
        return static_cast<std::int16_t>(static_cast<std::uint16_t>(b[i] | (b[i + 1] << 8)));
    };
    return Offsets{at(0), at(2), at(4), at(6), at(8), at(10), at(12), at(14), at(16), at(18), at(20)};
}

OffsetBytes offsetsToBytes(const Offsets& o) noexcept {
    const std::int16_t fields[] = {o.accel_offset_x, o.accel_offset_y, o.accel_offset_z, o.mag_offset_x,
                                   o.mag_offset_y,   o.mag_offset_z,   o.gyro_offset_x,  o.gyro_offset_y,
                                   o.gyro_offset_z,  o.accel_radius,   o.mag_radius};
    OffsetBytes b{};
    for (std::size_t i = 0; i < std::size(fields); ++i) {
        const auto v = static_cast<std::uint16_t>(fields[i]);
        b[2 * i] = static_cast<std::uint8_t>(v & 0xFF);
        b[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    return b;
}

CalibrationStatus BNO055::Impl::getCalibrationStatus() {
    std::uint8_t v = 0;
    if (!read8(reg::CALIB_STAT, v, timing::kSingleAttempts)) throw IMUError("Failed to get calibration status");
    return decodeCalibrationStatus(v);
}

bool BNO055::Impl::getSensorOffsets(OffsetBytes& offsets) {
    OffsetBytes block{};
    bool ok;
    {
        ConfigTrip trip(*this, timing::kOffsetsConfigSettle);
        ok = readLen(reg::ACC_OFFSET_X_LSB, block.data(), kOffsetsLen, timing::kBurstAttempts);
    }
    if (ok) {
        offsets = block;
        std::lock_guard lock(bus.mutex);
        config.cached_offsets = block;
        config.has_cached_offsets = true;
    }
    return ok;
}

// Returns whether the block reached the chip.
bool BNO055::Impl::setSensorOffsets(const OffsetBytes& offsets) {
    std::lock_guard changing(mode_mutex);
    {
        std::lock_guard lock(bus.mutex);
        config.cached_offsets = offsets;
        config.has_cached_offsets = true;
    }
    ConfigTrip trip(*this, timing::kOffsetsConfigSettle);
    return writeLen(reg::ACC_OFFSET_X_LSB, offsets.data(), kOffsetsLen, timing::kSingleAttempts);
}

// A regular file, or a new one, is replaced whole: the bytes go to a new file
// beside it, which is renamed over it, so an interrupted save never leaves a
// truncated file, and the old file's permission bits are kept. Anything else
// is written in place, opened without waiting (a FIFO with no reader fails at
// once). The file is opened before the offsets are read: a save that cannot
// write takes the chip through no CONFIG mode.
bool BNO055::Impl::saveCalibrationFile(std::string_view path_view, bool report_failure) {
    const std::string path(path_view);
    const auto fail = [&](LogLevel level, const std::string& message) {
        if (report_failure) log(level, message);
        return false;
    };
    const auto failedToOpen = [&](const std::string& why = {}) {
        return fail(LogLevel::Error,
                    "Failed to open calibration file for writing: " + path + (why.empty() ? "" : " (" + why + ")"));
    };
    const auto failedToWrite = [&] { return fail(LogLevel::Error, "Failed to write calibration file: " + path); };

    SaveTarget target = findSaveTarget(path);
    switch (target.kind) {
        case SaveTarget::Kind::Refused:
            return failedToOpen("not following " + target.refused_link +
                                ": a symbolic link in a sticky world-writable directory, owned by another user");
        case SaveTarget::Kind::TooManyLinks: return failedToOpen("too many levels of symbolic links");
        case SaveTarget::Kind::Replace:
        case SaveTarget::Kind::InPlace: break;
    }

    std::string temp;
    int fd = -1;
    if (target.kind == SaveTarget::Kind::Replace) {
        fd = createTemporaryBeside(target.path, temp);
        // A file that may be written in a directory that may not.
        if (fd < 0 && target.exists && (errno == EACCES || errno == EPERM || errno == EROFS))
            target.kind = SaveTarget::Kind::InPlace;
        else if (fd < 0)
            return failedToOpen();
        else if (target.exists)
            ::fchmod(fd, target.mode);
    }
    if (target.kind == SaveTarget::Kind::InPlace) {
        fd = ::open(target.path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            struct stat st {};
            if (errno == ENXIO && ::stat(target.path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode))
                return failedToOpen("a FIFO that no process is reading");
            if (errno == EISDIR) return failedToOpen("a directory");
            return failedToOpen();
        }
    }
    const auto discard = [&] {
        ::close(fd);
        if (!temp.empty()) ::unlink(temp.c_str());
    };

    OffsetBytes block{};
    if (!getSensorOffsets(block)) {
        discard();
        return fail(LogLevel::Warning, "Failed to retrieve offsets. Sensor might not be configured.");
    }
    // A regular file written in place loses what lay beyond the 22 bytes;
    // fsync only where it means something.
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    const bool written = writeAll(fd, block.data(), block.size()) &&
                         (!regular || (::ftruncate(fd, static_cast<off_t>(block.size())) == 0 && ::fsync(fd) == 0));
    if (::close(fd) != 0 || !written || (!temp.empty() && ::rename(temp.c_str(), target.path.c_str()) != 0)) {
        if (!temp.empty()) ::unlink(temp.c_str());
        return failedToWrite();
    }
    log(LogLevel::Info, "Successfully saved calibration to: " + path);
    return true;
}

// A calibration file is exactly the 22 offset bytes; anything longer or
// shorter (a JSON dump, a random file) is refused before the chip is touched.
// So is anything but a regular file: the open does not wait (a FIFO with no
// writer), and no read waits on a FIFO, terminal or other device either.
bool BNO055::Impl::loadCalibrationFile(std::string_view path_view) {
    const std::string path(path_view);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        log(LogLevel::Error, "Failed to open calibration file for reading: " + path);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        log(LogLevel::Error, std::string("Calibration file is not a regular file (") + nodeKind(st.st_mode) + "): " + path);
        return false;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    std::uint8_t buffer[kOffsetsLen + 1];
    const std::size_t got = readUpTo(fd, buffer, sizeof buffer);
    ::close(fd);
    if (got != kOffsetsLen) {
        log(LogLevel::Error, "Invalid calibration file size (expected 22 bytes): " + path);
        return false;
    }
    OffsetBytes block{};
    std::copy_n(buffer, block.size(), block.begin());
    if (!setSensorOffsets(block)) {
        log(LogLevel::Error, "Failed to write calibration offsets to the sensor from: " + path);
        return false;
    }
    log(LogLevel::Info, "Successfully loaded calibration from: " + path);
    return true;
}

// The async reader's check, after each of its reads. A failed save is tried
// again after a pause that doubles with each failure, and only the first
// failure of a streak is logged: a path that cannot be written would
// otherwise log and read the chip's status on every cycle.
void BNO055::Impl::autoSaveCheck() {
    if (!auto_calibration.enabled.load() || auto_calibration.saved.load()) return;
    const auto now = std::chrono::steady_clock::now();
    unsigned failures = 0;
    {
        std::lock_guard lock(auto_calibration.mutex);
        if (now < auto_calibration.retry_at) return;
        failures = auto_calibration.failures;
    }
    CalibrationStatus status;
    try {
        status = getCalibrationStatus();
    } catch (...) {
        return;
    }
    if (!status.isFullyCalibrated()) return;
    const bool first_try = failures == 0;
    if (first_try) log(LogLevel::Info, "Sensor fully calibrated. Auto-saving calibration offsets...");
    const bool saved = saveCalibrationFile(autoCalibrationPath(), first_try);
    {
        std::lock_guard lock(auto_calibration.mutex);
        if (saved) {
            auto_calibration.failures = 0;
            auto_calibration.retry_at = {};
        } else {
            failures = ++auto_calibration.failures;
            const unsigned doublings = std::min(failures - 1, 6u);
            auto_calibration.retry_at =
                std::chrono::steady_clock::now() + std::min<std::chrono::steady_clock::duration>(
                                                       kAutoSaveFirstRetry * (1u << doublings), kAutoSaveLongestRetry);
        }
    }
    if (saved) {
        auto_calibration.saved.store(true);
    } else if (failures == 1) {
        log(LogLevel::Warning, "Auto-save failed; trying again in the background, at most once a minute.");
    }
}

void BNO055::Impl::rearmAutoSave() {
    std::lock_guard lock(auto_calibration.mutex);
    auto_calibration.failures = 0;
    auto_calibration.retry_at = {};
}

std::string BNO055::Impl::autoCalibrationPath() const {
    std::lock_guard lock(auto_calibration.mutex);
    return auto_calibration.path;
}

CalibrationStatus BNO055::getCalibrationStatus() { return impl_->getCalibrationStatus(); }

bool BNO055::getSensorOffsets(OffsetBytes& offsets) { return impl_->getSensorOffsets(offsets); }

bool BNO055::getSensorOffsets(Offsets& offsets) {
    OffsetBytes block{};
    if (!impl_->getSensorOffsets(block)) return false;
    offsets = offsetsFromBytes(block);
    return true;
}

void BNO055::setSensorOffsets(const OffsetBytes& offsets) { impl_->setSensorOffsets(offsets); }

void BNO055::setSensorOffsets(const Offsets& offsets) { impl_->setSensorOffsets(offsetsToBytes(offsets)); }

bool BNO055::saveCalibrationFile(std::string_view path) { return impl_->saveCalibrationFile(path, true); }

bool BNO055::loadCalibrationFile(std::string_view path) { return impl_->loadCalibrationFile(path); }

void BNO055::enableAutoCalibration(std::string_view path) {
    {
        std::lock_guard lock(impl_->auto_calibration.mutex);
        impl_->auto_calibration.path = std::string(path);
    }
    impl_->rearmAutoSave();
    impl_->auto_calibration.enabled.store(true);
}

void BNO055::disableAutoCalibration() { impl_->auto_calibration.enabled.store(false); }

}  // namespace velorin

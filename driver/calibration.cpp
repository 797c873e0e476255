// Calibration status, offsets, the calibration file and auto-calibration.
#include "impl.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velorin {

namespace {
constexpr std::uint8_t kOffsetsLen = static_cast<std::uint8_t>(reg::OFFSETS_LEN);

// Writes the whole buffer, resuming after short writes and signals.
bool writeAll(int fd, const std::uint8_t* data, std::size_t count) {
    while (count > 0) {
        const ssize_t n = ::write(fd, data, count);
        if (n < 0 && errno == EINTR) continue;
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
    return CalibrationStatus{static_cast<std::uint8_t>((v >> 6) & 0x03), static_cast<std::uint8_t>((v >> 4) & 0x03),
                             static_cast<std::uint8_t>((v >> 2) & 0x03), static_cast<std::uint8_t>(v & 0x03)};
}

bool BNO055::Impl::getSensorOffsets(OffsetBytes& offsets) {
    std::lock_guard config(mode_mutex);
    const OpMode previous = mode;
    mode = OpMode::Config;
    write8(reg::OPR_MODE, static_cast<std::uint8_t>(OpMode::Config), timing::kSingleAttempts);
    sleepFor(timing::kToConfig);
    sleepFor(timing::kOffsetsConfigSettle);

    OffsetBytes block{};
    const bool ok = readLen(reg::ACC_OFFSET_X_LSB, block.data(), kOffsetsLen, timing::kBurstAttempts);
    setMode(previous);
    if (ok) {
        offsets = block;
        std::lock_guard lock(bus_mutex);
        cached_offsets = block;
        has_cached_offsets = true;
    }
    return ok;
}

// Returns whether the block reached the chip.
bool BNO055::Impl::setSensorOffsets(const OffsetBytes& offsets) {
    std::lock_guard config(mode_mutex);
    {
        std::lock_guard lock(bus_mutex);
        cached_offsets = offsets;
        has_cached_offsets = true;
    }
    const OpMode previous = mode;
    mode = OpMode::Config;
    write8(reg::OPR_MODE, static_cast<std::uint8_t>(OpMode::Config), timing::kSingleAttempts);
    sleepFor(timing::kToConfig);
    sleepFor(timing::kOffsetsConfigSettle);
    const bool ok = writeLen(reg::ACC_OFFSET_X_LSB, offsets.data(), kOffsetsLen, timing::kSingleAttempts);
    setMode(previous);
    return ok;
}

// Where a save puts the bytes. A regular file, or a new one, is replaced
// whole: the bytes go to a new file beside it, which is renamed over it, so
// an interrupted save never leaves a truncated file, and the old file's
// permission bits are kept. A symbolic link is followed to the file it names.
// Anything else that exists (a device, a FIFO, /dev/stdout) is written in
// place: renaming over it would replace the node itself.
bool BNO055::Impl::saveCalibrationFile(std::string_view path_view) {
    const std::string path(path_view);
    OffsetBytes block{};
    if (!getSensorOffsets(block)) {
        log(LogLevel::Warning, "Failed to retrieve offsets. Sensor might not be configured.");
        return false;
    }
    const auto failedToOpen = [&] {
        log(LogLevel::Error, "Failed to open calibration file for writing: " + path);
        return false;
    };
    const auto failedToWrite = [&] {
        log(LogLevel::Error, "Failed to write calibration file: " + path);
        return false;
    };
    // Writes the block into fd and closes it; fsync only where it means
    // something (a regular file).
    const auto finish = [&](int fd) {
        struct stat st {};
        bool ok = writeAll(fd, block.data(), block.size()) && ::fstat(fd, &st) == 0 &&
                  (!S_ISREG(st.st_mode) || ::fsync(fd) == 0);
        return (::close(fd) == 0) && ok;
    };
    const auto inPlace = [&](const std::string& where, int extra_flags) {
        const int fd = ::open(where.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | extra_flags, 0666);
        if (fd < 0) return failedToOpen();
        if (!finish(fd)) return failedToWrite();
        log(LogLevel::Info, "Successfully saved calibration to: " + path);
        return true;
    };

    std::string target = path;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char* resolved = ::realpath(path.c_str(), nullptr);
        // A dangling link: create what it names, as a shell redirection would.
        if (resolved == nullptr) return inPlace(path, O_CREAT);
        target = resolved;
        std::free(resolved);
    }
    const bool exists = ::stat(target.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) return inPlace(target, 0);

    std::string temp;
    const int fd = createTemporaryBeside(target, temp);
    if (fd < 0) {
        // A file that may be written in a directory that may not.
        if (exists && (errno == EACCES || errno == EPERM || errno == EROFS)) return inPlace(target, 0);
        return failedToOpen();
    }
    if (exists) ::fchmod(fd, st.st_mode & 07777);
    if (!finish(fd) || ::rename(temp.c_str(), target.c_str()) != 0) {
        ::unlink(temp.c_str());
        return failedToWrite();
    }
    log(LogLevel::Info, "Successfully saved calibration to: " + path);
    return true;
}

bool BNO055::Impl::loadCalibrationFile(std::string_view path_view) {
    const std::string path(path_view);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        log(LogLevel::Error, "Failed to open calibration file for reading: " + path);
        return false;
    }
    OffsetBytes block{};
    const std::size_t got = readUpTo(fd, block.data(), block.size());
    ::close(fd);
    if (got < block.size()) {
        log(LogLevel::Error, "Invalid calibration file size (expected 22 bytes): " + path);
        return false;
    }
    if (!setSensorOffsets(block)) {
        log(LogLevel::Error, "Failed to write calibration offsets to the sensor from: " + path);
        return false;
    }
    log(LogLevel::Info, "Successfully loaded calibration from: " + path);
    return true;
}

std::string BNO055::Impl::autoCalibrationPath() const {
    std::lock_guard lock(auto_calibration_mutex);
    return auto_calibration_path;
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

bool BNO055::saveCalibrationFile(std::string_view path) { return impl_->saveCalibrationFile(path); }

bool BNO055::loadCalibrationFile(std::string_view path) { return impl_->loadCalibrationFile(path); }

void BNO055::enableAutoCalibration(std::string_view path) {
    {
        std::lock_guard lock(impl_->auto_calibration_mutex);
        impl_->auto_calibration_path = std::string(path);
    }
    impl_->auto_calibration_enabled.store(true);
}

void BNO055::disableAutoCalibration() { impl_->auto_calibration_enabled.store(false); }

}  // namespace velorin

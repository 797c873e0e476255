// Calibration until full, and the 22 offset bytes: shown, read, saved and loaded.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common.hpp"
#include "output.hpp"
#include "session.hpp"

namespace velorin_tool {

namespace {

// A level's short name and what to do with the device to raise it.
struct Hint {
    const char* name;
    const char* hint;
};
// Matched by index with the levels array in calibrationLines: sys, gyro, accel, mag. Reordering
// one without the other puts hints beside the wrong sensor.
constexpr Hint HINTS[] = {
    {"sys", "keep moving it gently until it settles"},
    {"gyro", "leave it still for a few seconds"},
    {"accel", "hold it still in six positions, a few s each"},
    {"mag", "move it slowly through a figure-eight"},
};

// Builds one heading and four level lines, the same number on each call, for LiveView to draw.
std::vector<std::string> calibrationLines(const velorin::CalibrationStatus& c, double elapsed) {
    const std::uint8_t levels[] = {c.sys, c.gyro, c.accel, c.mag};
    std::vector<std::string> lines{format("  calibrating... %.1f s (Ctrl-C to stop)", elapsed)};
    for (int i = 0; i < 4; ++i) {
        std::string bar;
        // Each level reached fills one of three cells of four characters: level 2 gives
        // "########....", level 0 gives twelve dots.
        for (int k = 0; k < 3; ++k) bar += k < levels[i] ? "####" : "....";
        lines.push_back(format("  %-5s [%s] %u/3  %s", HINTS[i].name, bar.c_str(), levels[i],
                               levels[i] == 3 ? "done" : HINTS[i].hint));
    }
    return lines;
}

}  // namespace

// Shows the levels as they change (redrawn in place on a terminal) when show
// is set.
CalibrationEnd calibrateUntilFull(Session& s, std::optional<double> timeout, bool tty,
                                  velorin::CalibrationStatus& last, bool show) {
    // A warning and not a refusal: the loop still runs, and without a timeout it may go on until
    // the user stops it.
    if (!isFusionMode(s.mode)) {
        std::fprintf(stderr, "velorin: warning: %s is not a fusion mode; the system level may never reach 3\n",
                     modeName(s.mode).c_str());
    }
    const auto t0 = Clock::now();
    LiveView view;
    // Empty until the first pass, so the first levels count as a change and are printed whatever
    // they are.
    std::optional<velorin::CalibrationStatus> shown;
    int failures = 0;
    // Each pass checks for a stop, reads, shows, then tests for the end. Full is tested before the
    // timeout, so a calibration that completes on the pass where the time runs out still succeeds.
    // The levels are read at least once even with a tiny timeout, unless a stop is already
    // pending.
    for (;;) {
        if (g_stop) return CalibrationEnd::Interrupted;
        const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
        try {
            last = s.imu->getCalibrationStatus();
            failures = 0;
        } catch (const velorin::IMUError& e) {
            // Counts failures in a row, since a good read sets it back to 0. Nine are tolerated
            // and the tenth throws, after about a second at 100 ms a pass. A failed read leaves
            // last as it was, so the pass goes on with the previous levels.
            if (++failures >= 10) throw Failure(std::string("cannot read the calibration status: ") + e.what());
        }
        const bool changed = !shown || shown->sys != last.sys || shown->gyro != last.gyro ||
                             shown->accel != last.accel || shown->mag != last.mag;
        // On a terminal every pass redraws, because the elapsed time moves even when the levels do
        // not. Elsewhere a line is written only on a change, which keeps a log or pipe short.
        if (show && tty) {
            view.draw(calibrationLines(last, elapsed));
        } else if (show && changed) {
            emit(format("  %5.1f s  calibration  ", elapsed) + levelsText(last) + "\n");
        }
        shown = last;
        if (last.isFullyCalibrated()) return CalibrationEnd::Full;
        if (timeout && elapsed >= *timeout) return CalibrationEnd::TimedOut;
        std::this_thread::sleep_for(100ms);
    }
}

namespace {

// Decodes eleven signed 16-bit values, low byte first: bytes F0 FF make 0xFFF0, which is -16. The
// results are passed by position, so their order has to follow the members of velorin::Offsets.
velorin::Offsets fieldsOf(const velorin::OffsetBytes& b) {
    auto at = [&b](std::size_t i) { return static_cast<std::int16_t>(b[i] | (b[i + 1] << 8)); };
    return {at(0), at(2), at(4), at(6), at(8), at(10), at(12), at(14), at(16), at(18), at(20)};
}

}  // namespace

// Gives the raw bytes in hex and the same bytes decoded, both from one argument, so the two views
// cannot disagree.
std::string offsetsText(const velorin::OffsetBytes& b) {
    const velorin::Offsets o = fieldsOf(b);
    std::string bytes;
    for (const auto v : b) bytes += format("%s%02X", bytes.empty() ? "" : " ", v);
    return "  offset bytes  " + bytes + "\n" +
           format("  accel offset  x %6d  y %6d  z %6d   (0.01 m/s² per count)\n", o.accel_offset_x,
                  o.accel_offset_y, o.accel_offset_z) +
           format("  mag offset    x %6d  y %6d  z %6d   (1/16 µT per count)\n", o.mag_offset_x, o.mag_offset_y,
                  o.mag_offset_z) +
           format("  gyro offset   x %6d  y %6d  z %6d   (1/16 dps per count)\n", o.gyro_offset_x, o.gyro_offset_y,
                  o.gyro_offset_z) +
           format("  accel radius  %d\n  mag radius    %d\n", o.accel_radius, o.mag_radius);
}

// Ends with a newline so that it can be printed as it stands; a caller that nests the object, such
// as runCalibrate, removes it first.
std::string offsetsJson(const velorin::OffsetBytes& b) {
    const velorin::Offsets o = fieldsOf(b);
    std::string bytes;
    for (const auto v : b) bytes += format("%s%u", bytes.empty() ? "" : ",", v);
    return "{\"bytes\":[" + bytes + "]" +
           format(",\"accel_offset\":[%d,%d,%d],\"mag_offset\":[%d,%d,%d],\"gyro_offset\":[%d,%d,%d]",
                  o.accel_offset_x, o.accel_offset_y, o.accel_offset_z, o.mag_offset_x, o.mag_offset_y,
                  o.mag_offset_z, o.gyro_offset_x, o.gyro_offset_y, o.gyro_offset_z) +
           format(",\"accel_radius\":%d,\"mag_radius\":%d}\n", o.accel_radius, o.mag_radius);
}

// Either returns bytes the driver reported as read or throws; the zeros b starts with are not
// passed off as a reading.
velorin::OffsetBytes readOffsets(Session& s) {
    velorin::OffsetBytes b{};
    if (!s.imu->getSensorOffsets(b)) throw Failure("cannot read the calibration offsets from the chip");
    return b;
}

namespace {

// Why a file could not be written at path, or nothing when it looks writable:
// asked before a long calibration, and after a failed save for its reason.
std::optional<std::string> unwritableReason(const std::string& path) {
    // Looks at the path without creating or opening anything, so a check made before calibration
    // leaves no empty file behind.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return path + " is a directory";
        if (::access(path.c_str(), W_OK) != 0) return std::string(std::strerror(errno)) + " (" + path + ")";
        return std::nullopt;
    }
    // ENOENT and ENOTDIR go on to the parent for a more exact reason: for "notes.txt/cal.bin",
    // where notes.txt is a plain file, the answer becomes "notes.txt is not a directory".
    if (errno != ENOENT && errno != ENOTDIR) return std::string(std::strerror(errno)) + " (" + path + ")";
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    // A bare file name such as "cal.bin" has an empty parent, which stat would reject; it means
    // the current directory.
    const std::string dir = parent.empty() ? std::string(".") : parent.string();
    if (::stat(dir.c_str(), &st) != 0) {
        return errno == ENOENT ? "no such directory: " + dir : std::string(std::strerror(errno)) + " (" + dir + ")";
    }
    if (!S_ISDIR(st.st_mode)) return dir + " is not a directory";
    // Creating an entry takes both write and search permission on the directory, hence the two
    // flags together.
    if (::access(dir.c_str(), W_OK | X_OK) != 0) {
        return std::string(std::strerror(errno)) + " (cannot create a file in " + dir + ")";
    }
    return std::nullopt;
}

}  // namespace

void checkWritable(const std::string& path) {
    // Throws with the reason or returns silently. The answer holds for this moment only, so
    // saveOffsets still handles a failure of its own.
    if (const auto why = unwritableReason(path)) throw Failure("cannot save the offsets to " + path + ": " + *why);
}

void saveOffsets(Session& s, const std::string& path) {
    s.reporter->setQuiet(true);
    const bool saved = s.imu->saveCalibrationFile(path);
    s.reporter->setQuiet(false);
    if (!saved) {
        // The state of the path is asked first, as it gives the plainest reason. If the path looks
        // writable, the reporter's last error is used, and when that is empty too the message ends
        // after the path.
        const auto reason = unwritableReason(path);
        const std::string why = reason ? *reason : s.reporter->lastError();
        throw Failure("could not save the offsets to " + path + (why.empty() ? std::string() : ": " + why));
    }
}

std::optional<std::string> notWorthSaving(Session& s, const velorin::OffsetBytes* bytes) {
    // Returns a reason, or nothing when the offsets deserve saving. A null pointer skips this test
    // and leaves the decision to the levels alone; a single nonzero byte is enough to pass it.
    if (bytes != nullptr && std::all_of(bytes->begin(), bytes->end(), [](std::uint8_t b) { return b == 0; })) {
        return std::string("the chip has no offsets (all 22 bytes are zero: it has not been calibrated since its "
                           "power-up or reset)");
    }
    velorin::CalibrationStatus levels;
    try {
        levels = s.imu->getCalibrationStatus();
    } catch (const velorin::IMUError&) {
        // Levels that cannot be read count as a reason not to save, instead of reaching the caller
        // as an exception.
        return std::string("the calibration levels cannot be read");
    }
    if (!levels.isFullyCalibrated()) {
        return "the chip is not fully calibrated (" + levelsText(levels) +
               "): its offsets are not yet the ones worth keeping";
    }
    return std::nullopt;
}

// A calibration file is exactly the 22 offset bytes; anything else (a JSON
// dump of `offsets --format json`, a random file) is refused before it can
// reach the chip. Read here rather than by the library so that pipes and
// FIFOs (`--load <(...)`) work too.
void loadOffsets(Session& s, const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure("cannot read " + path + ": " + std::strerror(errno));
    // One byte more than a valid file, so an oversized one shows as 23 bytes read without reading
    // the rest of it.
    char buf[velorin::reg::OFFSETS_LEN + 1];
    in.read(buf, sizeof buf);
    const auto got = static_cast<std::size_t>(in.gcount());
    // Reaching the end early sets eof and fail but not bad, so a short file passes here and is
    // refused below with its size; bad means the read itself went wrong.
    if (in.bad()) throw Failure("cannot read " + path);
    if (got != velorin::reg::OFFSETS_LEN) {
        throw Failure(path + (got > velorin::reg::OFFSETS_LEN ? std::string(" holds more than 22 bytes")
                                                                : format(" holds %zu bytes", got)) +
                      "; a calibration file holds exactly the 22 offset bytes");
    }
    velorin::OffsetBytes bytes{};
    std::memcpy(bytes.data(), buf, bytes.size());
    // The outcome of setSensorOffsets is judged by this counter: the value before the write is
    // compared with the one after, and a difference is reported as a failed load.
    const unsigned failures = s.imu->getDiagnostics().write_failures;
    s.reporter->setQuiet(true);
    s.imu->setSensorOffsets(bytes);
    s.reporter->setQuiet(false);
    if (s.imu->getDiagnostics().write_failures != failures) {
        throw Failure("could not write the offsets from " + path + " to the chip");
    }
}

}  // namespace velorin_tool

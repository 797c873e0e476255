// Fuzz target: the driver's serial exchange fed arbitrary chip-side bytes.
//
// The driver opens the slave side of a pseudo-terminal as its serial port (its
// real open, termios, poll, read and write); a thread on the master side waits
// for the first request of each run and answers it with the fuzz input, once.
// Input: byte 0 picks the operation and byte 1 its count, the rest is what the
// "chip" sends.
//
// Invariants:
//   - one read exchange succeeds only on a well-formed reply: BB, the count
//     asked for, then the data, which is exactly what lands in the buffer;
//   - one write exchange succeeds only on EE 01;
//   - a burst getter (retries, reopen and all) reports a reading only when the
//     bytes sent contain a BB 12 reply with 18 data bytes, and the reading is
//     decoded from such a reply: a failed exchange never fills in a value that
//     is then reported as read.
#include "driver/access.hpp"
#include "driver/impl.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// The driver's pauses between attempts are waits for a real chip; here they
// only slow the fuzzer down.
extern "C" int clock_nanosleep(clockid_t, int, const struct timespec*, struct timespec*) { return 0; }

namespace {

using velorin::BNO055;

[[noreturn]] void violated(const char* what) {
    std::fprintf(stderr, "invariant violated: %s\n", what);
    std::abort();
}

/// The chip's side of the line: answers the first request after arm() with
/// the script, and stays silent for the rest of the run.
class Replay {
public:
    Replay() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        char name[128];
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
            ::ptsname_r(master_, name, sizeof name) != 0) {
            std::perror("pty");
            std::abort();
        }
        slave_path_ = name;
        // Held open so that the line stays up while the driver reopens it.
        slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios t{};
        ::tcgetattr(slave_, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(slave_, TCSANOW, &t);
        thread_ = std::thread([this] { run(); });
    }
    ~Replay() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
        ::close(slave_);
        ::close(master_);
    }
    const std::string& slavePath() const { return slave_path_; }

    void arm(const std::uint8_t* data, std::size_t size) {
        drainRequests();
        std::lock_guard lock(mutex_);
        script_.assign(data, data + size);
        armed_ = true;
        sent_ = false;
        cv_.notify_all();
    }
    /// Ends the run; returns whether the script went out.
    bool disarm() {
        std::unique_lock lock(mutex_);
        armed_ = false;
        cv_.wait(lock, [this] { return !busy_; });
        return sent_;
    }

private:
    void drainRequests() {
        std::uint8_t buf[256];
        while (::read(master_, buf, sizeof buf) > 0) {
        }
    }

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            cv_.wait(lock, [this] { return stop_ || armed_; });
            if (stop_) return;
            busy_ = true;
            lock.unlock();
            pollfd p{master_, POLLIN, 0};
            const bool request = ::poll(&p, 1, 1) > 0 && (p.revents & POLLIN) != 0;
            if (request) drainRequests();
            lock.lock();
            if (request && armed_ && !sent_) {
                sent_ = true;
                const std::vector<std::uint8_t> script = script_;
                lock.unlock();
                sendAll(script);
                lock.lock();
            }
            busy_ = false;
            cv_.notify_all();
        }
    }

    void sendAll(const std::vector<std::uint8_t>& bytes) {
        std::size_t done = 0;
        int stalls = 0;
        while (done < bytes.size() && stalls < 100) {
            const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else {
                ++stalls;
                pollfd p{master_, POLLOUT, 0};
                ::poll(&p, 1, 1);
            }
        }
    }

    int master_ = -1;
    int slave_ = -1;
    std::string slave_path_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    // Guarded by mutex_:
    bool stop_ = false;
    bool armed_ = false;
    bool sent_ = false;
    bool busy_ = false;
    std::vector<std::uint8_t> script_;
};

struct Rig {
    Replay replay;
    std::optional<BNO055> device;
    Rig() {
        BNO055::UARTConfig cfg;
        cfg.port = replay.slavePath();
        cfg.timeout_sec = 0.005;
        device.emplace(cfg);
        device->setLogger([](velorin::LogLevel, std::string_view) {});
    }
};

Rig& rig() {
    static Rig* r = new Rig();  // lives for the whole fuzzing run
    return *r;
}

float decode(const std::uint8_t* p, float factor) {
    return static_cast<float>(static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)))) * factor;
}

bool sameReading(const BNO055::RawSensorData& d, const std::uint8_t* p) {
    const float a = 0.01f, m = 0.0625f, g = 0.0010908308f;
    const float expected[9] = {decode(p, a),      decode(p + 2, a),  decode(p + 4, a),
                               decode(p + 6, m),  decode(p + 8, m),  decode(p + 10, m),
                               decode(p + 12, g), decode(p + 14, g), decode(p + 16, g)};
    const float got[9] = {d.accel.x, d.accel.y, d.accel.z, d.mag.x, d.mag.y, d.mag.z, d.gyro.x, d.gyro.y, d.gyro.z};
    return std::memcmp(expected, got, sizeof got) == 0;
}

/// Whether the reading is decoded from a BB 12 reply somewhere in the bytes.
bool fromSomeReply(const BNO055::RawSensorData& d, const std::uint8_t* s, std::size_t n) {
    constexpr std::size_t kLen = velorin::reg::RAW_BLOCK_LEN;
    for (std::size_t i = 0; i + 2 + kLen <= n; ++i)
        if (s[i] == 0xBB && s[i + 1] == kLen && sameReading(d, s + i + 2)) return true;
    return false;
}

/// Whether the bytes sent hold the two-byte header followed by the data. The
/// driver reads the reply from its start; the search only allows for bytes
/// that a late request of an earlier run made go out before its flush.
bool carried(const std::uint8_t* s, std::size_t n, std::array<std::uint8_t, 2> header, const std::uint8_t* data,
             std::size_t len) {
    for (std::size_t i = 0; i + 2 + len <= n; ++i)
        if (s[i] == header[0] && s[i + 1] == header[1] && (len == 0 || std::memcmp(s + i + 2, data, len) == 0))
            return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2 || size > 600) return 0;
    Rig& r = rig();
    auto& impl = velorin::BNO055Access::impl(*r.device);
    const std::uint8_t op = data[0] % 4;
    const std::uint8_t count = data[1];
    const std::uint8_t* script = data + 2;
    const std::size_t script_size = size - 2;

    if (op == 3) {
        // The public burst getter: retries, the reopen, the decoding.
        r.replay.arm(script, script_size);
        const auto reading = r.device->getRawSensorDataNoexcept();
        r.replay.disarm();
        if (reading && !fromSomeReply(*reading, script, script_size))
            violated("a burst reading that no BB 12 reply carried");
        return 0;
    }

    if (!impl.openBusLocked()) return 0;
    std::lock_guard lock(impl.bus.mutex);
    if (op == 0 || op == 1) {
        // One read exchange; count 0..128 (op 1 always a single register).
        const std::size_t n = op == 1 ? 1 : count % 129;
        std::vector<std::uint8_t> buffer(n + 1, 0xA5);
        r.replay.arm(script, script_size);
        const bool ok = impl.bus.wire->read(velorin::reg::ACC_DATA_X_LSB, buffer.data(), n);
        const bool sent = r.replay.disarm();
        if (ok && (!sent || !carried(script, script_size, {0xBB, static_cast<std::uint8_t>(n)}, buffer.data(), n)))
            violated("a read exchange succeeded without a well-formed reply carrying its data");
        if (buffer[n] != 0xA5) violated("a read exchange wrote past the count asked for");
    } else {
        // One write exchange of 1..32 bytes to OPR_MODE (a count above 31 is refused).
        const std::size_t n = 1 + count % 32;
        std::vector<std::uint8_t> payload(n, 0x0C);
        r.replay.arm(script, script_size);
        const bool ok = impl.bus.wire->write(velorin::reg::OPR_MODE, payload.data(), n);
        const bool sent = r.replay.disarm();
        if (ok && (n > velorin::bus::kMaxWriteLen || !sent || !carried(script, script_size, {0xEE, 0x01}, nullptr, 0)))
            violated("a write exchange succeeded without EE 01");
    }
    return 0;
}

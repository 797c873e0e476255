/*
 * Plays the serial side of a simulated chip on a pseudo-terminal: a background thread polls the
 * master, builds request frames byte by byte, runs them against the Chip and writes back the
 * answers. Data goes from run() to feed(), which checks the framing and passes complete requests
 * to handleRequest(); answers leave through reply(), which can also damage, delay or drop them.
 * Settings and records are shared with the caller's threads under mutex_, while the receiver state
 * belongs to the server thread. The mutex is not recursive, so helpers that lock it are called
 * with it released.
 */
#include "sim/fronts/uart.hpp"
#include "sim/chip/precise_wait.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace velorin::sim {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void throwErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

constexpr std::size_t HEADER_LEN = 4;

// reply() casts a drawn number 0..3 to this type, so the order decides which fault a given seed
// produces, and a new value needs a wider draw.
enum class RandomFault { Garble, Truncate, Drop, Delay };

}  // namespace

UartServer::UartServer(std::shared_ptr<Chip> chip) : chip_(std::move(chip)) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (master_ < 0) throwErrno("posix_openpt");
    char name[128];
    if (grantpt(master_) != 0 || unlockpt(master_) != 0 || ptsname_r(master_, name, sizeof name) != 0) {
        // Saved first, because close() may overwrite errno.
        const int err = errno;
        ::close(master_);
        throw std::system_error(err, std::generic_category(), "pty setup");
    }
    slave_path_ = name;
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    wake_ = eventfd(0, EFD_CLOEXEC);
    if (slave_ < 0 || wake_ < 0) {
        const int err = errno;
        if (slave_ >= 0) ::close(slave_);
        if (wake_ >= 0) ::close(wake_);
        ::close(master_);
        throw std::system_error(err, std::generic_category(), "pty slave");
    }
    termios t{};
    tcgetattr(slave_, &t);
    cfmakeraw(&t);
    cfsetispeed(&t, B38400);
    cfsetospeed(&t, B38400);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(slave_, TCSANOW, &t);
    // Started last: run() uses the descriptors at once, and the line must already be raw when the
    // first byte arrives.
    thread_ = std::thread(&UartServer::run, this);
}

// The eventfd write wakes a poll() that may have no time limit. The join comes before the closes,
// so the thread never polls a descriptor that is already closed.
UartServer::~UartServer() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake_, &one, sizeof one);
    thread_.join();
    ::close(wake_);
    ::close(slave_);
    ::close(master_);
}

const std::string& UartServer::slavePath() const {
    return slave_path_;
}

Chip& UartServer::chip() const {
    return *chip_;
}

// Reads the terminal afresh on each call, so changes the driver makes through its own descriptor
// show up here.
termios UartServer::lineSettings() const {
    termios t{};
    tcgetattr(slave_, &t);
    return t;
}

void UartServer::setLineSettings(const termios& settings) {
    tcsetattr(slave_, TCSANOW, &settings);
}

speed_t UartServer::outputSpeed() const {
    const termios t = lineSettings();
    return cfgetospeed(&t);
}

speed_t UartServer::inputSpeed() const {
    const termios t = lineSettings();
    return cfgetispeed(&t);
}

int UartServer::vmin() const {
    return lineSettings().c_cc[VMIN];
}

int UartServer::vtime() const {
    return lineSettings().c_cc[VTIME];
}

bool UartServer::rawMode() const {
    const termios t = lineSettings();
    const bool local = (t.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN)) == 0;
    const bool output = (t.c_oflag & OPOST) == 0;
    const bool input = (t.c_iflag & (IXON | IXOFF | IXANY | ISTRIP | INLCR | IGNCR | ICRNL)) == 0;
    // CSIZE is a field of several bits, so it is compared with CS8 as a whole instead of being
    // tested for a set bit.
    const bool control = (t.c_cflag & CSIZE) == CS8 && (t.c_cflag & (PARENB | CSTOPB | CRTSCTS)) == 0 &&
                         (t.c_cflag & CREAD) != 0;
    return local && output && input && control;
}

void UartServer::recordRequest(const Bytes& request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    // Waiters for requests and for replies share this condition variable; waking just one could
    // pick the wrong kind.
    recorded_.notify_all();
}

void UartServer::run() {
    // Paced replies are due at exact times; the default 50 us timer slack
    // would add to each.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    Clock::time_point last_byte{};
    for (;;) {
        Duration inter_byte;
        {
            std::lock_guard lock(mutex_);
            if (stop_) return;
            // Copied on each pass, so a new timeout takes effect from the next pass, not during a
            // poll() already under way.
            inter_byte = inter_byte_timeout_;
        }
        int wait_ms = -1;
        if (!pending_.empty()) {
            // Only a half-received request has a deadline; an idle line waits without limit.
            // Rounding up keeps poll() from returning early: with a 30 ms timeout and 12.4 ms
            // gone, 17.6 ms are left and it waits 18. A deadline already past gives 0.
            const auto left = last_byte + inter_byte - Clock::now();
            wait_ms = static_cast<int>(std::max<long long>(
                0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
        }
        pollfd fds[2] = {{master_, POLLIN, 0}, {wake_, POLLIN, 0}};
        const int r = ::poll(fds, 2, wait_ms);
        if (r < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (r == 0) {
            timeoutRequest();
            continue;
        }
        // Back to the top, where stop_ is checked under the mutex.
        if (fds[1].revents != 0) continue;
        if (fds[0].revents & POLLIN) {
            std::uint8_t buf[512];
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) continue;
            const auto arrived = Clock::now();
            // poll() can report data although the gap was already too long, for instance when this
            // thread ran late. The old partial request is then closed first, so the new bytes do
            // not complete it.
            if (!pending_.empty() && arrived - last_byte > inter_byte) timeoutRequest();
            for (ssize_t i = 0; i < n; ++i) {
                if (pending_.empty()) request_start_ = arrived;
                feed(buf[i]);
            }
            // Taken after feeding, because feed() may sleep inside reply(); that time must not
            // count as a gap between the driver's bytes.
            last_byte = Clock::now();
        }
    }
}

void UartServer::timeoutRequest() {
    if (pending_.empty()) return;
    recordRequest(pending_);
    pending_.clear();
    bool answer;
    {
        std::lock_guard lock(mutex_);
        // Copied out under the lock, since reply() takes the same mutex itself. The partial
        // request is recorded and dropped even when no answer is sent.
        answer = reply_on_timeout_ && !silent_;
    }
    if (answer && chip_->answering()) reply({uart::STATUS_RESPONSE, uart::RECEIVE_CHARACTER_TIMEOUT});
}

void UartServer::feed(std::uint8_t byte) {
    // Rest of a refused request: skipped without being recorded or parsed as a new frame.
    if (discard_ > 0) {
        --discard_;
        return;
    }
    // Ends the current frame with an error: records what has arrived, empties pending_ so that the
    // next byte starts a new frame, and answers unless silenced.
    auto status = [this](std::uint8_t code) {
        recordRequest(pending_);
        pending_.clear();
        bool silent;
        {
            std::lock_guard lock(mutex_);
            silent = silent_;
        }
        if (!silent && chip_->answering()) reply({uart::STATUS_RESPONSE, code});
    };
    pending_.push_back(byte);
    const std::size_t size = pending_.size();
    // Each stray byte is a frame of its own: 41 42 gives two EE 06 replies. A bad command byte
    // gets the same status and takes the start byte with it.
    if (size == 1 && byte != uart::START) return status(uart::WRONG_START_BYTE);
    if (size == 2 && byte != uart::CMD_WRITE && byte != uart::CMD_READ) return status(uart::WRONG_START_BYTE);
    if (size < HEADER_LEN) return;
    const bool write = pending_[1] == uart::CMD_WRITE;
    const std::size_t len = pending_[3];
    const std::size_t total = write ? HEADER_LEN + len : HEADER_LEN;
    if (size == HEADER_LEN) {
        if (len == 0) return status(uart::MIN_LENGTH);
        if (len > uart::MAX_DATA) {
            // The data of an oversized write is still on its way: for a length of 200, the next
            // 200 bytes are skipped. A read has no data after its header.
            if (write) discard_ = len;
            return status(uart::MAX_LENGTH);
        }
    }
    std::size_t buffer;
    {
        std::lock_guard lock(mutex_);
        buffer = receive_buffer_;
    }
    if (buffer > 0 && size > buffer) {
        // With a buffer of 8, a write of 10 data bytes has 14 in total; the ninth overruns and the
        // remaining 5 are discarded. Sizes below 4 take effect only once the header is complete.
        discard_ = total - size;
        return status(uart::BUS_OVER_RUN);
    }
    if (size < total) return;
    Bytes request;
    request.swap(pending_);
    recordRequest(request);
    handleRequest(request);
}

// Takes a complete frame with a length of 1 to 128, as checked by feed(). Silence comes first,
// then the busy period, then injected failures, and only then the chip; a request stopped early
// does not use up the later counters.
void UartServer::handleRequest(const Bytes& request) {
    const bool write = request[1] == uart::CMD_WRITE;
    const std::uint8_t reg = request[2];
    const std::size_t len = request[3];
    std::uint8_t status = 0;
    bool ack_reset;
    bool wrong_count = false;
    {
        std::lock_guard lock(mutex_);
        if (silent_) return;
        ack_reset = ack_reset_;
        if (Clock::now() < busy_until_) {
            status = uart::BUS_OVER_RUN;
        } else if (!write && fail_reads_ > 0) {
            --fail_reads_;
            status = fail_read_status_;
        } else if (write && fail_writes_ > 0) {
            --fail_writes_;
            status = fail_write_status_;
        }
        // Used up here, before the transfer, so a read that the chip then refuses still spends
        // one.
        if (!write && status == 0 && wrong_count_ > 0) {
            --wrong_count_;
            wrong_count = true;
        }
    }
    if (status != 0) {
        if (chip_->answering()) reply({uart::STATUS_RESPONSE, status});
        return;
    }
    std::uint32_t baud;
    {
        std::lock_guard lock(mutex_);
        baud = wire_baud_;
    }
    if (baud > 0) {
        // 10 bits a byte (start, 8 data, stop); a read's reply is BB len data.
        const std::size_t reply_len = write ? 2 : 2 + len;
        // Reading 6 bytes at 115200 baud: 4 request bytes and 8 reply bytes make 120 bits, about
        // 1.04 ms after the request's first byte.
        const double seconds = static_cast<double>((request.size() + reply_len) * 10) / baud;
        reply_due_ = request_start_ + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
    }
    if (!write) {
        Bytes data(len);
        switch (chip_->transfer(Chip::Transfer::read(reg, data.data(), len, false))) {
        case Result::Ok: {
            // With a wrong count, a read of 6 announces 7 but still carries 6 data bytes.
            Bytes out{uart::READ_RESPONSE, static_cast<std::uint8_t>(wrong_count ? len + 1 : len)};
            out.insert(out.end(), data.begin(), data.end());
            return reply(std::move(out));
        }
        case Result::InvalidAddress:
            return reply({uart::STATUS_RESPONSE, uart::REGMAP_INVALID_ADDRESS});
        case Result::NoAnswer:
            return;
        default:
            return reply({uart::STATUS_RESPONSE, uart::READ_FAIL});
        }
    }
    const std::uint8_t* data = request.data() + HEADER_LEN;
    // A block write can reach SYS_TRIGGER from a lower register: starting one below it, the
    // trigger value is data[1]. Evaluated before the transfer, against the page selected at that
    // moment.
    const bool resets = chip_->page() == 0 && reg <= regs::SYS_TRIGGER && reg + len > regs::SYS_TRIGGER &&
                        (data[regs::SYS_TRIGGER - reg] & regs::SYS_TRIGGER_RST_SYS) != 0;
    const Result r = chip_->transfer(Chip::Transfer::write(reg, data, len, false));
    // A reset goes unanswered on Ok and ReadOnly alike; other failures still get their status.
    if (resets && (r == Result::Ok || r == Result::ReadOnly) && !ack_reset) return;
    switch (r) {
    case Result::Ok:
        return reply({uart::STATUS_RESPONSE, uart::WRITE_SUCCESS});
    case Result::ReadOnly:
        return reply({uart::STATUS_RESPONSE, uart::REGMAP_WRITE_DISABLED});
    case Result::InvalidAddress:
        return reply({uart::STATUS_RESPONSE, uart::REGMAP_INVALID_ADDRESS});
    case Result::NoAnswer:
        return;
    default:
        return reply({uart::STATUS_RESPONSE, uart::WRITE_FAIL});
    }
}

// Faults are chosen under the mutex, but waiting and sending happen outside it, so setters and
// record readers are not blocked meanwhile.
void UartServer::reply(Bytes bytes) {
    Duration delay{};
    Duration gap;
    bool drop = false;
    {
        std::lock_guard lock(mutex_);
        gap = trickle_gap_;
        if (delayed_ > 0) {
            --delayed_;
            delay = delay_;
        }
        constexpr std::size_t kReadHeader = 2;  // BB len
        // Checked before garbling, which would turn BB into 44 and hide the read response. Offset
        // 5 needs at least 8 bytes, a read of 6.
        if (corrupt_ > 0 && bytes[0] == uart::READ_RESPONSE && bytes.size() > kReadHeader + corrupt_offset_) {
            --corrupt_;
            ++corrupted_;
            bytes[kReadHeader + corrupt_offset_] ^= corrupt_mask_;
        }
        if (garble_ > 0) {
            --garble_;
            bytes[0] ^= 0xFF;
        }
        if (truncate_ > 0) {
            --truncate_;
            // 8 bytes become 4, 7 become 3, and a 2-byte status keeps 1.
            bytes.resize(std::max<std::size_t>(1, std::min(bytes.size() - 1, bytes.size() / 2)));
        }
        if (random_probability_ > 0.0 && std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < random_probability_) {
            switch (static_cast<RandomFault>(std::uniform_int_distribution<int>(0, 3)(rng_))) {
            case RandomFault::Garble:
                bytes[std::uniform_int_distribution<std::size_t>(0, bytes.size() - 1)(rng_)] ^= 0x5A;
                break;
            case RandomFault::Truncate:
                bytes.resize(std::uniform_int_distribution<std::size_t>(1, bytes.size() - 1)(rng_));
                break;
            case RandomFault::Drop:
                drop = true;
                break;
            case RandomFault::Delay:
                // With the default 30 ms timeout this adds up to 60 ms, on top of any delay from
                // delayReplies().
                delay += std::chrono::duration_cast<Duration>(inter_byte_timeout_ * 2 *
                                                              std::uniform_real_distribution<double>(0.0, 1.0)(rng_));
                break;
            }
        }
    }
    {
        std::lock_guard lock(mutex_);
        // Uses its own generator, so switching line noise on does not shift the random fault
        // sequence.
        if (corrupt_probability_ > 0.0 && !bytes.empty() &&
            std::uniform_real_distribution<double>(0.0, 1.0)(corrupt_rng_) < corrupt_probability_) {
            const auto at = std::uniform_int_distribution<std::size_t>(0, bytes.size() - 1)(corrupt_rng_);
            const int bit = corrupt_bit_ >= 0 ? corrupt_bit_ : std::uniform_int_distribution<int>(0, 7)(corrupt_rng_);
            bytes[at] ^= static_cast<std::uint8_t>(1u << bit);
            ++line_corrupted_;
        }
    }
    if (reply_due_ != Clock::time_point{}) {
        // The reply leaves on time whatever the timer latency of the host.
        preciseWaitUntil(reply_due_);
        reply_due_ = {};
    }
    // After the wait, so reply_due_ is cleared for the next reply. A dropped reply is not
    // recorded.
    if (drop) return;
    if (delay > Duration::zero()) std::this_thread::sleep_for(delay);
    if (gap > Duration::zero()) {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (i > 0) std::this_thread::sleep_for(gap);
            sendAll(&bytes[i], 1);
        }
    } else {
        sendAll(bytes.data(), bytes.size());
    }
    std::lock_guard lock(mutex_);
    replies_.push_back(std::move(bytes));
    recorded_.notify_all();
}

// The time limit is per call, so each byte of a trickled reply gets its own second.
void UartServer::sendAll(const std::uint8_t* data, std::size_t n) {
    // The master is non-blocking: when nobody drains the line for a second,
    // the rest of the reply is lost, as on a wire.
    const auto give_up = Clock::now() + std::chrono::seconds(1);
    while (n > 0) {
        const ssize_t w = ::write(master_, data, n);
        if (w > 0) {
            data += w;
            n -= static_cast<std::size_t>(w);
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
            return;
        } else if (Clock::now() > give_up) {
            return;
        } else {
            // The line is full or the write was interrupted: wait up to 10 ms for room, then try
            // again.
            pollfd p{master_, POLLOUT, 0};
            ::poll(&p, 1, 10);
        }
    }
}

}  // namespace velorin::sim

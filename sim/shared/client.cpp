/*
 * Serves virtual I2C nodes whose chip lives in another process, reached over a Unix stream socket.
 * A node path must first be tied to a socket in the registry; opening it then connects, sends the
 * path, and later reads, writes and ioctls travel as a request and a reply on that connection.
 * Power cycles and unplugs use a short connection of their own. Apart from these, a detached
 * thread receives edge events from the first registered socket and passes them to the GPIO front.
 * Static initialisation hooks both the node opening and that follower into the process.
 */
#include "sim/shared/client.hpp"

#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/fronts/gpio.hpp"
#include "sim/shared/wire.hpp"

namespace velorin::sim {

namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::string> sockets;  // node path -> server socket
    // Set by the first bus added and kept while any node remains, even when the node that brought
    // it is removed.
    std::string first_socket;
};

Registry& registry() {
    // Never destroyed: the shim may still open files while the process exits.
    static Registry* r = new Registry;
    return *r;
}

int connectTo(const std::string& socket_path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must fit with its terminating zero: where sun_path has 108 bytes, 107 characters
    // pass and 108 are refused.
    if (socket_path.empty() || socket_path.size() >= sizeof addr.sun_path) return -1;
    std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    for (;;) {
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
        if (errno != EINTR) break;
    }
    ::close(fd);
    return -1;
}

/// One request and its reply header; the reply's payload is left to the caller.
bool exchange(int fd, const wire::Request& rq, const void* payload, wire::Reply& rp) {
    // The header goes first, then exactly rq.length bytes, so a null payload needs length 0. The
    // caller must read all rp.length bytes or give up the connection, else the next reply would
    // start in the middle of this one's payload.
    return wire::sendAll(fd, &rq, sizeof rq) && wire::sendAll(fd, payload, rq.length) &&
           wire::recvAll(fd, &rp, sizeof rp);
}

template <typename T>
T failWith(int& err, int value) {
    err = value;
    return static_cast<T>(-1);
}

// A shared node reports itself readable and writable at all times, as its calls wait for the
// server's reply themselves.
constexpr short POLL_MASK = POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM;

// One open node with one connection. The mutex is held over a whole request and reply, so threads
// sharing the file cannot take each other's replies. Once broken_ is set the file answers EIO for
// the rest of its life; only a new open gives a working one.
class SharedI2cFile : public vfs::File {
public:
    SharedI2cFile(std::string socket, std::string path) : socket_(std::move(socket)), path_(std::move(path)) {}

    ~SharedI2cFile() override {
        if (fd_ >= 0) ::close(fd_);
    }

    /// Connects and opens the node; 0 or an errno value.
    int open() {
        std::lock_guard lock(mutex_);
        return openLocked();
    }

    ssize_t read(void* buf, std::size_t n, int& err) override {
        std::lock_guard lock(mutex_);
        if (!readyLocked(err)) return -1;
        wire::Request rq{wire::Op::Read, 0, n, 0};
        wire::Reply rp;
        // A reply longer than n would overrun buf, so it counts as a broken stream and is refused
        // before any payload is read.
        if (!exchange(fd_, rq, nullptr, rp) || rp.length > n || !wire::recvAll(fd_, buf, rp.length)) {
            return dropLocked(err);
        }
        return finish<ssize_t>(rp, err);
    }

    ssize_t write(const void* buf, std::size_t n, int& err) override {
        std::lock_guard lock(mutex_);
        if (!readyLocked(err)) return -1;
        // Above the transfer limit the server refuses the count alone.
        const std::uint32_t sent = n <= wire::MAX_TRANSFER ? static_cast<std::uint32_t>(n) : 0;
        // The count n travels apart from the payload length: one byte above the limit sends length
        // 0 and the full n, with nothing from buf, and the stream stays in step.
        wire::Request rq{wire::Op::Write, sent, n, 0};
        wire::Reply rp;
        if (!exchange(fd_, rq, buf, rp) || rp.length != 0) return dropLocked(err);
        return finish<ssize_t>(rp, err);
    }

    int ioctl(unsigned long request, unsigned long arg, int& err) override {
        // Its argument points to messages in this process's memory, which the server cannot reach,
        // so transfer packs them. It takes the mutex itself and must be called before the lock
        // below.
        if (request == I2C_RDWR) return transfer(reinterpret_cast<const i2c_rdwr_ioctl_data*>(arg), err);
        std::lock_guard lock(mutex_);
        if (!readyLocked(err)) return -1;
        // For I2C_FUNCS the argument is an output pointer, meaningless to the server: 0 is sent
        // instead and the answer comes back in rp.value.
        wire::Request rq{wire::Op::Ioctl, 0, request, request == I2C_FUNCS ? 0 : arg};
        wire::Reply rp;
        if (!exchange(fd_, rq, nullptr, rp) || rp.length != 0) return dropLocked(err);
        const int r = finish<int>(rp, err);
        if (r >= 0 && request == I2C_FUNCS) *reinterpret_cast<unsigned long*>(arg) = rp.value;
        if (r >= 0 && (request == I2C_SLAVE || request == I2C_SLAVE_FORCE)) {
            // Kept so that a forked child can repeat the choice on its own connection.
            address_request_ = request;
            address_ = arg;
        }
        return r;
    }

    short ready() override { return POLL_MASK; }

private:
    // Expects no open descriptor, since fd_ is overwritten. A failed connection or exchange
    // becomes ENOENT, while a refusal by the server keeps the server's own error.
    int openLocked() {
        fd_ = connectTo(socket_);
        if (fd_ < 0) return ENOENT;
        pid_ = ::getpid();
        wire::Request rq{wire::Op::Open, static_cast<std::uint32_t>(path_.size()), 0, 0};
        wire::Reply rp;
        if (!exchange(fd_, rq, path_.data(), rp) || rp.length != 0) {
            closeLocked();
            return ENOENT;
        }
        if (rp.result < 0) {
            closeLocked();
            return rp.err;
        }
        return 0;
    }

    void closeLocked() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    /// A connection for this process: a forked child opens its own and
    /// sets the same target address.
    bool readyLocked(int& err) {
        // A fork leaves both processes with the same socket, where their requests and replies
        // would mix. Closing here drops only the child's copy; the parent's connection goes on.
        if (fd_ >= 0 && pid_ != ::getpid() && !broken_) {
            closeLocked();
            bool ok = openLocked() == 0;
            // The new connection has not been told the target address. If the parent had chosen
            // 0x28 with I2C_SLAVE, the same request with 0x28 is sent before the child's own call.
            if (ok && address_request_ != 0) {
                wire::Request rq{wire::Op::Ioctl, 0, address_request_, address_};
                wire::Reply rp;
                ok = exchange(fd_, rq, nullptr, rp) && rp.length == 0 && rp.result == 0;
            }
            if (!ok) broken_ = true;
        }
        if (fd_ < 0 || broken_) {
            err = EIO;
            return false;
        }
        return true;
    }

    // After a failed exchange nobody knows how many bytes are still due, so the start of the next
    // reply cannot be found and the connection is given up.
    int dropLocked(int& err) {
        broken_ = true;
        closeLocked();
        return failWith<int>(err, EIO);
    }

    // Turns the server's result into the call's: a negative one gives -1 with rp.err in err, any
    // other is returned as it is and leaves err alone.
    template <typename T>
    static T finish(const wire::Reply& rp, int& err) {
        if (rp.result < 0) return failWith<T>(err, rp.err);
        return static_cast<T>(rp.result);
    }

    // The payload is all message heads, then the bytes of the write messages in order; read data
    // returns joined in the same order. For a 1-byte write followed by a 6-byte read, two heads
    // and 1 byte go out and 6 bytes must come back.
    int transfer(const i2c_rdwr_ioctl_data* data, int& err) {
        // What the kernel checks in the caller's memory before the bus sees
        // anything, in the order i2c-dev checks it.
        if (data == nullptr || data->msgs == nullptr) return failWith<int>(err, EFAULT);
        if (data->nmsgs > I2C_RDWR_IOCTL_MAX_MSGS) return failWith<int>(err, EINVAL);
        const std::size_t count = data->nmsgs;
        std::vector<std::uint8_t> payload(count * sizeof(wire::RdwrMessage));
        std::size_t read_total = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const i2c_msg& m = data->msgs[i];
            if (m.len > wire::MAX_TRANSFER) return failWith<int>(err, EINVAL);
            if (m.len > 0 && m.buf == nullptr) return failWith<int>(err, EFAULT);
            const wire::RdwrMessage head{m.addr, m.flags, m.len, 0};
            std::memcpy(payload.data() + i * sizeof head, &head, sizeof head);
            if (m.flags & I2C_M_RD) read_total += m.len;
        }
        for (std::size_t i = 0; i < count; ++i) {
            const i2c_msg& m = data->msgs[i];
            if (!(m.flags & I2C_M_RD)) payload.insert(payload.end(), m.buf, m.buf + m.len);
        }
        std::lock_guard lock(mutex_);
        if (!readyLocked(err)) return -1;
        wire::Request rq{wire::Op::Rdwr, static_cast<std::uint32_t>(payload.size()), count, 0};
        wire::Reply rp;
        if (!exchange(fd_, rq, payload.data(), rp)) return dropLocked(err);
        if (rp.length != 0) {
            // Checked before any buffer is filled, because the lengths of the read messages are
            // all that divides the reply among them.
            if (rp.length != read_total) return dropLocked(err);
            for (std::size_t i = 0; i < count; ++i) {
                const i2c_msg& m = data->msgs[i];
                if ((m.flags & I2C_M_RD) && !wire::recvAll(fd_, m.buf, m.len)) return dropLocked(err);
            }
        }
        return finish<int>(rp, err);
    }

    const std::string socket_;
    const std::string path_;
    std::mutex mutex_;
    // Guarded by mutex_:
    int fd_ = -1;
    // The process that opened fd_; a different getpid() means this is a forked child.
    pid_t pid_ = 0;
    bool broken_ = false;
    unsigned long address_request_ = 0;  // the last I2C_SLAVE(_FORCE) that succeeded
    unsigned long address_ = 0;
};

// Owns fd and closes it when the server hangs up or recv fails. Events are single bytes, so a read
// may split the stream anywhere. Sample, PinRise, PinLow, Sample in one read give a rise, a fall
// and then a single pulse.
void followLoop(int fd) {
    std::uint8_t events[64];
    for (;;) {
        const ssize_t n = ::recv(fd, events, sizeof events, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Samples that piled up are one edge: a pending line does not count
        // twice. Each latch of the INT pin is an edge of its own.
        bool sample = false;
        for (ssize_t i = 0; i < n; ++i) {
            switch (static_cast<wire::EdgeEvent>(events[i])) {
            case wire::EdgeEvent::Sample: sample = true; break;
            case wire::EdgeEvent::PinRise: gpio().followInterruptPin(true, true); break;
            case wire::EdgeEvent::PinLow: gpio().followInterruptPin(false, false); break;
            }
        }
        if (sample) gpio().pulseRisingLines();
    }
    ::close(fd);
}

}  // namespace

// Adding a path again replaces its socket for later opens; files already open keep the one they
// were given.
void addSharedI2cBus(const std::string& path, const std::string& socket) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.sockets[path] = socket;
    if (r.first_socket.empty()) r.first_socket = socket;
}

bool removeSharedI2cBus(const std::string& path) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    const bool removed = r.sockets.erase(path) > 0;
    if (r.sockets.empty()) r.first_socket.clear();
    return removed;
}

std::string sharedSocket() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.first_socket;
}

// Null with err 0 means the path is no shared node; null with err set means it is one but could
// not be opened.
std::shared_ptr<vfs::File> openSharedI2c(const std::string& path, int& err) {
    err = 0;
    std::string socket;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        if (r.sockets.empty()) return nullptr;
        auto it = r.sockets.find(path);
        if (it == r.sockets.end()) return nullptr;
        // Copied so that the registry lock is released before connecting, which may block.
        socket = it->second;
    }
    auto file = std::make_shared<SharedI2cFile>(socket, path);
    err = file->open();
    return err == 0 ? file : nullptr;
}

namespace {

// The path is the payload and arg the operation's number. The connection serves this one request,
// so a payload in the reply can be left unread.
bool controlRequest(const std::string& socket, wire::Op op, std::uint64_t arg, const std::string& path, int& err) {
    const int fd = connectTo(socket);
    if (fd < 0) {
        err = errno != 0 ? errno : ENOENT;
        return false;
    }
    wire::Request rq{op, static_cast<std::uint32_t>(path.size()), arg, 0};
    wire::Reply rp;
    const bool ok = exchange(fd, rq, path.data(), rp);
    ::close(fd);
    if (!ok) {
        err = EIO;
        return false;
    }
    if (rp.result < 0) {
        err = rp.err;
        return false;
    }
    return true;
}

}  // namespace

bool sharedPowerCycle(const std::string& socket, const std::string& path, int& err) {
    return controlRequest(socket, wire::Op::PowerCycle, 0, path, err);
}

bool sharedUnplug(const std::string& socket, const std::string& path, std::chrono::milliseconds duration,
                  int& err) {
    // The duration travels as a count of milliseconds: two seconds are sent as 2000.
    return controlRequest(socket, wire::Op::Unplug, static_cast<std::uint64_t>(duration.count()), path, err);
}

void followSharedSamples() {
    static std::mutex mutex;
    static pid_t following = 0;
    static std::string followed;  // the socket of that follower
    const std::string socket = sharedSocket();
    if (socket.empty()) return;
    std::lock_guard lock(mutex);
    // Repeated calls keep the one follower. A forked child inherits these values but not the
    // thread; its differing pid makes it start its own.
    if (following == ::getpid() && followed == socket) return;
    const int fd = connectTo(socket);
    if (fd < 0) return;
    const wire::Request rq{wire::Op::Edges, 0, 0, 0};
    if (!wire::sendAll(fd, &rq, sizeof rq)) {
        ::close(fd);
        return;
    }
    // Recorded only after the request went out, so a failed attempt is tried again at the next
    // call.
    following = ::getpid();
    followed = socket;
    // Runs until the server goes; never joined (a forked child has no such
    // thread to join).
    std::thread(followLoop, fd).detach();
}

}  // namespace velorin::sim

namespace velorin::sim {

namespace {

std::shared_ptr<vfs::File> openNode(const std::string& path, int, int& err) { return openSharedI2c(path, err); }

// Asked before the in-process nodes (order 40): a shared node stands in for
// one of this process.
[[maybe_unused]] const bool registered = [] {
    vfs::addProvider(30, openNode);
    // The shared chip's samples drive the GPIO lines of a process that uses them.
    Gpio::setOpenHook(followSharedSamples);
    return true;
}();

}  // namespace

}  // namespace velorin::sim

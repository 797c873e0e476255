/*
 * Serves i2c-dev calls that arrive as requests on a Unix socket: one thread accepts, and a thread
 * per connection runs serve, which reads a request, performs it on the connection's I2cFile and
 * sends the reply. The nodes and motions are set up first, then listen opens the socket and start
 * launches the accept thread. Edge events travel the other way, from a motion or a chip's pin hook
 * through sendEdgeEvent to the connections that asked for them. mutex_ is not held while a node's
 * transfer mutex is taken, so a hook that fires during a call can lock mutex_.
 */
#include "sim/shared/server.hpp"

#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sim/fronts/i2c_file.hpp"
#include "sim/shared/wire.hpp"

namespace velorin::sim {


SharedChipServer::SharedChipServer(std::string socket_path) : socket_path_(std::move(socket_path)) {}

// The threads use this object, and destroying a std::thread that is still joinable terminates the
// process, so they are joined before any member goes.
SharedChipServer::~SharedChipServer() {
    stop();
}

// The returned reference stays good for the server's lifetime, since nodes are not removed from
// nodes_ and each keeps its Bus. A known path reuses its node, so its chips share one bus and one
// transfer lock.
Bus& SharedChipServer::addBus(const std::string& path, std::shared_ptr<Chip> chip, std::uint8_t address) {
    std::lock_guard lock(mutex_);
    auto& slot = nodes_[path];
    if (!slot) {
        slot = std::make_shared<Node>();
        slot->bus = std::make_shared<Bus>(path);
    }
    slot->bus->attach(address, std::move(chip));
    return *slot->bus;
}

std::shared_ptr<Bus> SharedChipServer::bus(const std::string& path) const {
    auto n = node(path);
    return n ? n->bus : nullptr;
}

// Hands out a shared copy, so the caller can go on using the node after mutex_ is released; null
// for an unknown path.
std::shared_ptr<SharedChipServer::Node> SharedChipServer::node(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(path);
    return it == nodes_.end() ? nullptr : it->second;
}

void SharedChipServer::configure(const SharedChipSettings& settings) {
    for (std::size_t i = 0; i < settings.bus_paths.size(); ++i) {
        const std::string& path = settings.bus_paths[i];
        auto chip = std::make_shared<Chip>();
        chip->setBootTime(settings.boot_time);
        chip->setSelfTestResults(settings.self_test_passed);
        if (settings.outage_for.count() > 0) chip->goneFor(settings.outage_for, settings.outage_after);
        Bus& b = addBus(path, chip,
                        i < settings.bus_addresses.size() ? settings.bus_addresses[i] : DEFAULT_I2C_ADDRESS);
        if (settings.nack_errno != 0) b.setNackErrno(settings.nack_errno);
        if (settings.motion) {
            auto motion = std::make_unique<Motion>(chip, settings.motion_settings);
            // motions_ is empty only for the first motion, so this must be decided before the
            // push_back below. With three paths and motion on, index 0 gets the hook or the pin
            // wiring, while the motions of 1 and 2 run without sending events.
            if (motions_.empty() && settings.latched_interrupts) {
                wireInterruptPin(chip);
            } else if (motions_.empty()) {
                motion->setSampleHook([this] { notifySample(); });
            }
            motions_.push_back(std::move(motion));
        }
    }
}

bool SharedChipServer::listen() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must also hold the terminating zero, so a path exactly as long as the array is
    // refused too. On Linux the array has 108 bytes, which leaves 107 for the path.
    if (socket_path_.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(addr.sun_path, socket_path_.c_str(), socket_path_.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
        // close may change errno, and the caller is promised the reason for the failed bind or
        // listen.
        const int err = errno;
        ::close(fd);
        errno = err;
        return false;
    }
    // Set only on success: stop unlinks the path only when this is set, so a bind that failed
    // because the path already existed leaves that file alone.
    listen_fd_ = fd;
    return true;
}

void SharedChipServer::start() {
    // Without a listening socket, or when already running, this does nothing. The eventfd has to
    // exist before the thread, whose first poll uses it.
    if (listen_fd_ < 0 || accept_thread_.joinable()) return;
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
    for (auto& m : motions_) m->start();
    accept_thread_ = std::thread([this] { acceptLoop(); });
}

void SharedChipServer::stop() {
    std::vector<std::unique_ptr<Connection>> connections;
    {
        std::lock_guard lock(mutex_);
        // The flag is set under the same lock acceptLoop checks it under, so a connection is
        // either in the list and shut down here, or refused there.
        if (stopping_) return;
        stopping_ = true;
        for (auto& c : connections_) {
            // Ends a recv that a serve thread is blocked in, without closing the descriptor under
            // it; that thread does the close itself.
            if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
        }
    }
    if (wake_fd_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
    }
    // The accept thread goes first: once it has ended, no connection can be added, and the swap
    // below takes the complete list.
    if (accept_thread_.joinable()) accept_thread_.join();
    {
        std::lock_guard lock(mutex_);
        // The threads are joined from a local list with mutex_ free, because each one locks mutex_
        // on its way out of serve.
        connections.swap(connections_);
    }
    for (auto& c : connections) {
        if (c->thread.joinable()) c->thread.join();
    }
    for (auto& m : motions_) m->stop();
    std::shared_ptr<Chip> pin_chip;
    {
        std::lock_guard lock(mutex_);
        pin_chip.swap(pin_chip_);
    }
    // Done without mutex_, which the hook itself takes through sendEdgeEvent.
    if (pin_chip) pin_chip->setInterruptPinHook(nullptr);
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        listen_fd_ = -1;
        ::unlink(socket_path_.c_str());
    }
    if (wake_fd_ >= 0) {
        ::close(wake_fd_);
        wake_fd_ = -1;
    }
}

// Counts by the done flag, not by the list's size: finished connections stay listed until the next
// accept or stop.
int SharedChipServer::connections() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(
        std::count_if(connections_.begin(), connections_.end(), [](const auto& c) { return !c->done.load(); }));
}

int SharedChipServer::edgeFollowers() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(edge_fds_.size());
}

bool SharedChipServer::powerCycle(const std::string& path) {
    std::vector<std::shared_ptr<Node>> targets;
    {
        // Only the node list is copied under mutex_. The power loss then waits for each node's
        // call in progress, so it falls between two calls and not inside one.
        std::lock_guard lock(mutex_);
        for (const auto& [p, n] : nodes_) {
            if (path.empty() || p == path) targets.push_back(n);
        }
    }
    for (const auto& n : targets) {
        std::lock_guard transfer(n->transfer);
        for (unsigned address = 0; address <= 0x7F; ++address) {
            if (auto chip = n->bus->chip(static_cast<std::uint8_t>(address))) chip->powerCycleLoseConfig();
        }
    }
    return !targets.empty();
}

// Unlike powerCycle this does not take the transfer lock, so the outage can begin while a call on
// the node is under way.
bool SharedChipServer::unplug(const std::string& path, std::chrono::milliseconds duration) {
    std::vector<std::shared_ptr<Node>> targets;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [p, n] : nodes_) {
            if (path.empty() || p == path) targets.push_back(n);
        }
    }
    for (const auto& n : targets) {
        for (unsigned address = 0; address <= 0x7F; ++address) {
            if (auto chip = n->bus->chip(static_cast<std::uint8_t>(address))) chip->goneFor(duration);
        }
    }
    return !targets.empty();
}

void SharedChipServer::notifySample() {
    sendEdgeEvent(static_cast<std::uint8_t>(wire::EdgeEvent::Sample));
}

void SharedChipServer::wireInterruptPin(const std::shared_ptr<Chip>& chip) {
    {
        std::lock_guard lock(mutex_);
        pin_chip_ = chip;
        // Latches from before the wiring are the baseline and send nothing. One that falls between
        // this line and the hook's installation shows as a difference at the hook's next call.
        pin_rises_seen_ = chip->interruptRises();
    }
    // The chip serialises its pin hook; pin_rises_seen_ is the hook's alone
    // from here on. Rises that came together with a release (the hook sees
    // only the last level) still count.
    chip->setInterruptPinHook([this](bool level, std::uint64_t rises) {
        // The rise goes out before the low, so a latch and release seen in one call still give an
        // edge. With 4 seen, a call with level false and rises 5 sends PinRise, then PinLow; a
        // jump from 4 to 6 sends a single PinRise.
        if (rises != pin_rises_seen_) sendEdgeEvent(static_cast<std::uint8_t>(wire::EdgeEvent::PinRise));
        if (!level) sendEdgeEvent(static_cast<std::uint8_t>(wire::EdgeEvent::PinLow));
        pin_rises_seen_ = rises;
    });
}

void SharedChipServer::sendEdgeEvent(std::uint8_t event) {
    // serve removes a descriptor from edge_fds_ under this lock before closing it, so each one
    // used here is still open. The send must not block, since that would hold up whoever needs
    // mutex_.
    std::lock_guard lock(mutex_);
    // A follower that does not keep up loses events, as a line that is
    // already pending does not count twice.
    for (const int fd : edge_fds_) {
        [[maybe_unused]] const ssize_t n = ::send(fd, &event, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
}

// The caller holds mutex_. Joining under it cannot deadlock: serve sets done as its last step
// while holding mutex_, so a thread seen as done has already released it.
void SharedChipServer::reapLocked() {
    auto done = std::stable_partition(connections_.begin(), connections_.end(),
                                      [](const auto& c) { return !c->done.load(); });
    for (auto it = done; it != connections_.end(); ++it) {
        if ((*it)->thread.joinable()) (*it)->thread.join();
    }
    connections_.erase(done, connections_.end());
}

void SharedChipServer::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        const int r = ::poll(fds, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        // The eventfd is not read, so it stays readable once stop has written to it, and the loop
        // ends even if a client is waiting as well.
        if (r < 0 || fds[1].revents != 0) return;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mutex_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        reapLocked();
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        // The list holds pointers, so the Connection keeps its address when the vector grows, and
        // the reference given to the thread stays valid.
        Connection& ref = *c;
        connections_.push_back(std::move(c));
        ref.thread = std::thread([this, &ref] { serve(ref); });
    }
}

namespace {

// Turns the reply into a failed call. The connection goes on serving afterwards; it is a broken or
// oversized request that ends it.
void fail(wire::Reply& r, int err) {
    r.result = -1;
    r.err = err;
}

}  // namespace

void SharedChipServer::serve(Connection& c) {
    const int fd = c.fd;
    std::shared_ptr<Node> n;
    std::shared_ptr<I2cFile> file;
    std::vector<std::uint8_t> payload;
    std::vector<std::uint8_t> out;
    bool edges = false;
    for (;;) {
        wire::Request rq;
        // A length over the limit ends the connection without a reply, before any memory is
        // reserved for the payload.
        if (!wire::recvAll(fd, &rq, sizeof rq) || rq.length > wire::MAX_PAYLOAD) break;
        payload.resize(rq.length);
        if (!wire::recvAll(fd, payload.data(), payload.size())) break;
        wire::Reply rp;
        out.clear();
        // These operations need no open node. Anything else before a successful Open, unknown
        // codes included, is answered with EBADF.
        const bool bound = rq.op == wire::Op::Open || rq.op == wire::Op::PowerCycle || rq.op == wire::Op::Unplug ||
                           rq.op == wire::Op::Edges;
        if (!bound && !file) {
            fail(rp, EBADF);
        } else if (rq.op == wire::Op::Open) {
            n = node(std::string(payload.begin(), payload.end()));
            if (file) {
                fail(rp, EBUSY);
            } else if (!n) {
                fail(rp, ENOENT);
            } else {
                file = std::make_shared<I2cFile>(n->bus);
            }
        } else if (rq.op == wire::Op::Read) {
            std::lock_guard transfer(n->transfer);
            out.resize(std::min<std::uint64_t>(rq.arg, wire::MAX_TRANSFER));
            int err = 0;
            const ssize_t r = file->read(out.data(), rq.arg, err);
            rp.result = r;
            rp.err = err;
            // A failed or empty read sends no payload, so the reply's length matches the bytes
            // really read.
            out.resize(r > 0 ? static_cast<std::size_t>(r) : 0);
        } else if (rq.op == wire::Op::Write) {
            if (rq.arg <= wire::MAX_TRANSFER && payload.size() != rq.arg) {
                fail(rp, EINVAL);
            } else {
                std::lock_guard transfer(n->transfer);
                int err = 0;
                rp.result = file->write(payload.data(), rq.arg, err);
                rp.err = err;
            }
        } else if (rq.op == wire::Op::Ioctl) {
            int err = 0;
            std::lock_guard transfer(n->transfer);
            if (rq.arg == I2C_RDWR) {
                fail(rp, EINVAL);
            } else if (rq.arg == I2C_FUNCS) {
                // I2C_FUNCS answers through a pointer, and one from the client means nothing in
                // this process, so a local takes the result and the reply's value carries it.
                unsigned long funcs = 0;
                rp.result = file->ioctl(I2C_FUNCS, reinterpret_cast<unsigned long>(&funcs), err);
                rp.value = funcs;
            } else {
                rp.result = file->ioctl(rq.arg, rq.arg2, err);
            }
            rp.err = err;
        } else if (rq.op == wire::Op::Rdwr) {
            const std::size_t count = rq.arg;
            std::vector<wire::RdwrMessage> heads(count);
            std::size_t written = 0;
            bool valid = count <= I2C_RDWR_IOCTL_MAX_MSGS && payload.size() >= count * sizeof(wire::RdwrMessage);
            if (valid) {
                std::memcpy(heads.data(), payload.data(), count * sizeof(wire::RdwrMessage));
                for (const auto& h : heads) {
                    if (!(h.flags & I2C_M_RD)) written += h.len;
                }
                // The payload must fit exactly. Writing 1 byte and then reading 6 takes two heads
                // of 8 bytes and 1 data byte, 17 in all; the 6 bytes come back in the reply.
                valid = payload.size() == count * sizeof(wire::RdwrMessage) + written;
            }
            if (!valid) {
                fail(rp, EINVAL);
            } else {
                std::vector<std::vector<std::uint8_t>> buffers(count);
                std::vector<i2c_msg> msgs(count);
                const std::uint8_t* data = payload.data() + count * sizeof(wire::RdwrMessage);
                for (std::size_t i = 0; i < count; ++i) {
                    // At least one byte, so that a message of length 0 still has a real buffer
                    // address.
                    buffers[i].resize(std::max<std::size_t>(heads[i].len, 1));
                    if (!(heads[i].flags & I2C_M_RD)) {
                        std::memcpy(buffers[i].data(), data, heads[i].len);
                        data += heads[i].len;
                    }
                    msgs[i] = {heads[i].addr, heads[i].flags, heads[i].len, buffers[i].data()};
                }
                i2c_rdwr_ioctl_data rdwr{msgs.data(), static_cast<std::uint32_t>(count)};
                int err = 0;
                {
                    // One lock spans all the messages, so no other client's call can come between
                    // a register write and the read that follows it.
                    std::lock_guard transfer(n->transfer);
                    rp.result = file->ioctl(I2C_RDWR, reinterpret_cast<unsigned long>(&rdwr), err);
                }
                rp.err = err;
                // Read buffers go back also after a failure, as far as the
                // messages before it filled them.
                for (std::size_t i = 0; i < count; ++i) {
                    if (heads[i].flags & I2C_M_RD) {
                        // Uses the message's own length, because the buffer of an empty message is
                        // one byte larger. The reads are joined in message order without heads,
                        // and bytes that were not filled are zero.
                        out.insert(out.end(), buffers[i].begin(), buffers[i].begin() + heads[i].len);
                    }
                }
            }
        } else if (rq.op == wire::Op::PowerCycle) {
            if (!powerCycle(std::string(payload.begin(), payload.end()))) fail(rp, ENOENT);
        } else if (rq.op == wire::Op::Unplug) {
            if (!unplug(std::string(payload.begin(), payload.end()), std::chrono::milliseconds(rq.arg))) {
                fail(rp, ENOENT);
            }
        } else if (rq.op == wire::Op::Edges) {
            std::lock_guard lock(mutex_);
            // No reply is sent, as the follower takes every byte from here on as an event. The
            // loop is left so that this thread only waits for the connection to end.
            edge_fds_.push_back(fd);
            edges = true;
            break;
        } else {
            fail(rp, EINVAL);
        }
        rp.length = static_cast<std::uint32_t>(out.size());
        if (!wire::sendAll(fd, &rp, sizeof rp) || !wire::sendAll(fd, out.data(), out.size())) break;
    }
    if (edges) {
        // Nothing more comes from a follower; its end is the end of the stream.
        std::uint8_t ignored[16];
        for (;;) {
            const ssize_t r = ::recv(fd, ignored, sizeof ignored, 0);
            if (r == 0 || (r < 0 && errno != EINTR)) break;
        }
    }
    file.reset();
    std::lock_guard lock(mutex_);
    // Removed before the close and under the same lock, so an event cannot reach an unrelated file
    // that gets the same number. Clearing c.fd likewise keeps stop from shutting down a reused
    // descriptor.
    edge_fds_.erase(std::remove(edge_fds_.begin(), edge_fds_.end(), fd), edge_fds_.end());
    ::close(fd);
    c.fd = -1;
    c.done = true;
}

}  // namespace velorin::sim

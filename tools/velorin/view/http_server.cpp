/*
 * Accepted sockets become tasks on ConnectionThreads, which run process_and_close_socket. That
 * method asks admit() for a place in connections_, serves requests in a loop through a
 * DeadlineStream, then gives the place back and closes the socket. Another thread ends a
 * connection only through drop(), which shuts the socket down but leaves the descriptor to the
 * thread that serves it. The connection states are shared under mutex_, while t_refuse travels
 * with the running thread and turns a task into a bare 503.
 */
#include "http_server.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <thread>
#include <vector>

namespace velorin::view {
namespace {

using Clock = std::chrono::steady_clock;

// Set while a task runs that is to close its connection unserved: one queued
// past the bound, or left over when the server stops.
thread_local bool t_refuse = false;

// Returns the ready events, or 0 for a timeout and a failed poll alike. A negative wait polls once
// without blocking, and a single wait is cut at 60 seconds.
int pollFor(int fd, short events, Clock::duration wait) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
    pollfd p{fd, events, 0};
    int r;
    do {
        r = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(ms, 0, 60'000)));
    } while (r < 0 && errno == EINTR);
    if (r <= 0) return 0;
    return p.revents;
}

// The numeric flags keep getnameinfo from asking a name server, which could block the connection's
// thread. Failure gives an empty address and port 0.
std::string numericAddress(const sockaddr_storage& addr, socklen_t len, int& port) {
    char host[NI_MAXHOST];
    char serv[NI_MAXSERV];
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        port = 0;
        return {};
    }
    port = std::atoi(serv);
    return host;
}

// Empty when the peer has already gone. admit() then counts all such connections as one client.
std::string peerAddress(int fd, int& port) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        port = 0;
        return {};
    }
    return numericAddress(addr, len, port);
}

void closeSocket(int fd) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

// May run on the thread that calls enqueue(), so the send must not block: a full socket buffer
// loses the reply rather than holding that thread up. MSG_NOSIGNAL keeps a vanished peer from
// raising SIGPIPE.
void refuse(int fd) {
    static constexpr char reply[] =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 21\r\n"
        "Connection: close\r\n\r\ntoo many connections\n";
    [[maybe_unused]] const auto n = ::send(fd, reply, sizeof reply - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    closeSocket(fd);
}

// One connection's socket as the library's request parser reads and writes
// it: reads give up at the request's deadline as well as after the read
// timeout; the first write (the answer) lifts the deadline.
class DeadlineStream final : public httplib::Stream {
public:
    DeadlineStream(int fd, Clock::duration read_timeout, Clock::duration write_timeout)
        : fd_(fd), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

    // Needed again for each request on a kept-alive connection, because write() resets the
    // deadline to the far future.
    void startRequest(Clock::time_point deadline) { deadline_ = deadline; }

    bool is_readable() const override {
        // The shorter of the two limits wins: with 5 s for both and 4.8 s of the request's time
        // gone, the poll lasts 200 ms.
        const auto left = deadline_ - Clock::now();
        if (left <= Clock::duration::zero()) return false;
        // A hang-up or error counts as readable, so that recv() reports it at once instead of it
        // passing for a timeout.
        return (pollFor(fd_, POLLIN, std::min(read_timeout_, left)) & (POLLIN | POLLHUP | POLLERR)) != 0;
    }
    bool is_writable() const override {
        const int r = pollFor(fd_, POLLOUT, write_timeout_);
        if ((r & POLLOUT) == 0 || (r & (POLLERR | POLLHUP)) != 0) return false;
        // A peer that has gone away reads as end of file.
        char c;
        // Peeking leaves the byte in place, as it may belong to the client's next request. EAGAIN
        // only means that the peer has nothing to say, so the stream still counts as writable.
        const auto n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        return n != 0 && !(n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }
    ssize_t read(char* ptr, size_t size) override {
        if (!is_readable()) return -1;
        ssize_t n;
        do {
            n = ::recv(fd_, ptr, size, 0);
        } while (n < 0 && errno == EINTR);
        return n;
    }
    ssize_t write(const char* ptr, size_t size) override {
        deadline_ = Clock::time_point::max();
        if (!is_writable()) return -1;
        ssize_t n;
        do {
            n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        return n;
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override { ip = peerAddress(fd_, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        if (getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            ip.clear();
            port = 0;
            return;
        }
        ip = numericAddress(addr, len, port);
    }
    socket_t socket() const override { return fd_; }

private:
    int fd_;
    Clock::duration read_timeout_;
    Clock::duration write_timeout_;
    Clock::time_point deadline_ = Clock::time_point::max();
};

// A thread per connection, up to a bound; beyond it connections wait in a
// queue of bounded length, and beyond that they are closed unserved.
class ConnectionThreads final : public httplib::TaskQueue {
public:
    ConnectionThreads(std::size_t max_threads, std::size_t max_queued)
        : max_threads_(max_threads), max_queued_(max_queued) {}
    ~ConnectionThreads() override { shutdown(); }

    // Queues the task and starts a worker only when the queue outgrows the idle ones: with 2 idle,
    // the third queued task starts a thread, if the bound allows.
    void enqueue(std::function<void()> fn) override {
        {
            std::lock_guard lock(mutex_);
            if (!shut_ && queue_.size() < max_queued_) {
                queue_.push_back(std::move(fn));
                if (queue_.size() > idle_ && threads_.size() < max_threads_) threads_.emplace_back([this] { work(); });
                ready_.notify_one();
                return;
            }
        }
        // The task is run here rather than discarded because it alone closes its socket. The flag
        // must be cleared afterwards, since this thread goes on to other work.
        t_refuse = true;
        fn();
        t_refuse = false;
    }

    // The threads are swapped out under the lock and joined outside it, because workers need
    // mutex_ to finish. A second call, such as the destructor's, finds nothing left to join.
    void shutdown() override {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            shut_ = true;
            threads.swap(threads_);
        }
        ready_.notify_all();
        for (auto& t : threads) t.join();
    }

private:
    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            ready_.wait(lock, [this] { return shut_ || !queue_.empty(); });
            --idle_;
            if (queue_.empty()) return;  // shut down, nothing left
            auto fn = std::move(queue_.front());
            queue_.pop_front();
            // Read under the lock, so tasks still queued at shutdown are refused and their sockets
            // closed, not served.
            t_refuse = shut_;
            // A task lasts as long as its connection; holding the lock through it would stall
            // enqueue() and all other workers.
            lock.unlock();
            fn();
            t_refuse = false;
            lock.lock();
        }
    }

    const std::size_t max_threads_;
    const std::size_t max_queued_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    // Includes workers already notified but not yet awake; their tasks are still in queue_, so
    // enqueue() compares like with like.
    std::size_t idle_ = 0;
    bool shut_ = false;
};

}  // namespace

GuardedServer::GuardedServer(ConnectionLimits limits) : limits_(limits) {
    // The spare threads let new connections reach admit(), and displace another or be refused,
    // while every admitted one holds a thread. The default total of 64 gives 80 threads.
    const auto threads = static_cast<std::size_t>(limits_.total) + 16;
    new_task_queue = [threads] { return new ConnectionThreads(threads, 256); };
}

GuardedServer::~GuardedServer() = default;

// Calling listen() again on a listening socket only changes its backlog. Before binding there is
// no socket and nothing happens.
void GuardedServer::widenBacklog() {
    const socket_t sock = svr_sock_;
    if (sock != INVALID_SOCKET) ::listen(sock, limits_.listen_backlog);
}

void GuardedServer::shutdown(std::chrono::milliseconds grace) {
    {
        std::unique_lock lock(mutex_);
        // Set under the lock before anything is dropped: from here admit() takes no one, and
        // setWaiting() drops a connection once its answer is done.
        stopping_ = true;
        for (auto& c : connections_) {
            if (c.waiting) drop(c);
        }
        // Ends early when no undropped connection is left, which an empty list also satisfies.
        // release() gives the wake-up.
        changed_.wait_for(lock, grace, [this] {
            return std::all_of(connections_.begin(), connections_.end(), [](const Connection& c) { return c.dropped; });
        });
        for (auto& c : connections_) drop(c);
    }
    // Called without mutex_, which the connection threads still need in order to release their
    // entries.
    stop();
}

void GuardedServer::drop(Connection& c) {
    if (c.dropped) return;
    c.dropped = true;
    ::shutdown(c.fd, SHUT_RDWR);  // its thread sees the end at once and closes it
}

// Returns null when the connection is to be refused. The pointer stays valid until release(), as
// list entries do not move. A displaced entry stays in the list until its own thread removes it,
// so dropped ones are left out of the counts.
GuardedServer::Connection* GuardedServer::admit(int fd, const std::string& client) {
    std::lock_guard lock(mutex_);
    if (stopping_) return nullptr;
    // The keys view strings held by the list entries and by `client`, so no entry may be removed
    // while the map is in use.
    std::map<std::string_view, int> per_client;
    int total = 0;
    for (const auto& c : connections_) {
        if (c.dropped) continue;
        ++per_client[c.client];
        ++total;
    }
    // A connection waiting for a request that has sent nothing of it yet
    // (bytes that came but were not yet read count as a start).
    const auto silent = [](const Connection& c) {
        return !c.started && (pollFor(c.fd, POLLIN, Clock::duration::zero()) & POLLIN) == 0;
    };
    // The one to displace among those `eligible` picks: the oldest silent
    // one, else the oldest waiting one.
    const auto victim = [&](const std::function<bool(const Connection&)>& eligible) -> Connection* {
        Connection* oldest_waiting = nullptr;
        for (auto& c : connections_) {  // in order of arrival
            if (c.dropped || !c.waiting || !eligible(c)) continue;
            if (silent(c)) return &c;
            if (!oldest_waiting) oldest_waiting = &c;
        }
        return oldest_waiting;
    };
    Connection* displaced = nullptr;
    // Tested before the total, so a client at its own bound displaces one of its own connections
    // even when the server is full.
    if (per_client[client] >= limits_.per_client) {
        displaced = victim([&](const Connection& c) { return c.client == client; });
        if (!displaced) return nullptr;
    } else if (total >= limits_.total) {
        // One of the client holding the most connections.
        int most = 0;
        for (const auto& [name, held] : per_client) most = std::max(most, held);
        // With counts of 16, 16 and 10, the two clients holding 16 are searched together first;
        // only if all their connections are busy does the search get down to 10.
        for (int held = most; held > 0 && !displaced; --held) {
            displaced = victim([&](const Connection& c) { return per_client[c.client] == held; });
        }
        if (!displaced) return nullptr;
    }
    if (displaced) drop(*displaced);
    // Appending keeps the list in order of arrival, which the search for the oldest relies on. The
    // entry starts as waiting, so it can itself be displaced at once.
    connections_.push_back(Connection{fd, client, next_order_++});
    return &connections_.back();
}

// Clears `started` both ways, so the next request begins as silent. During a stop, a connection
// that returns to waiting is dropped here instead of using up the grace period.
void GuardedServer::setWaiting(Connection* c, bool waiting) {
    std::lock_guard lock(mutex_);
    c->waiting = waiting;
    c->started = false;
    if (waiting && stopping_) drop(*c);
}

void GuardedServer::release(Connection* c) {
    {
        std::lock_guard lock(mutex_);
        // Matches by address, since one client may hold several entries. The caller's pointer is
        // dead after this.
        connections_.remove_if([c](const Connection& e) { return &e == c; });
    }
    changed_.notify_all();
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
    if (t_refuse) {
        refuse(sock);
        return false;
    }
    int port = 0;
    const std::string client = peerAddress(sock, port);
    Connection* const conn = admit(sock, client);
    if (!conn) {
        refuse(sock);
        return false;
    }
    const auto seconds = [](time_t s, time_t us) {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(s) + std::chrono::microseconds(us));
    };
    DeadlineStream stream(sock, seconds(read_timeout_sec_, read_timeout_usec_),
                          seconds(write_timeout_sec_, write_timeout_usec_));
    bool ok = false;
    // The last permitted round passes true for closing, so the client learns from that answer not
    // to send more.
    for (int left = limits_.requests_per_connection; left > 0; --left) {
        setWaiting(conn, true);
        // The wait for a request's first byte; a dropped connection ends it.
        const int r = pollFor(sock, POLLIN, limits_.idle);
        if ((r & POLLIN) == 0) break;
        {
            std::lock_guard lock(mutex_);
            // A socket shut down by drop() also polls as readable; only the flag tells it from a
            // real request.
            if (conn->dropped) break;
            conn->started = true;
        }
        // Counted from the first byte, so time spent idle between requests is not taken from the
        // request's own.
        stream.startRequest(Clock::now() + limits_.request);
        bool closed = false;
        // The library calls this callback once the headers are parsed, before routing. From then
        // on the connection counts as answering and cannot be displaced.
        ok = process_request(stream, left == 1, closed, [this, conn](httplib::Request&) { setWaiting(conn, false); });
        if (!ok || closed) break;
    }
    release(conn);  // before the close: no one may shut down the number once reused
    closeSocket(sock);
    return ok;
}

}  // namespace velorin::view

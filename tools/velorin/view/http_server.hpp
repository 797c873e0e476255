// The live view's HTTP server: cpp-httplib's request handling over a
// connection layer of its own that slow, idle or numerous clients cannot
// exhaust.
//
// cpp-httplib alone gives each connection a pool thread for as long as the
// client keeps sending a byte before each read times out, queues the rest
// without bound, and waits for every connection when it stops. Here:
//  - a request must arrive within `request` of its first byte, and a
//    connection waits at most `idle` for a request's first byte (a fresh one
//    as a kept-alive one), at most `requests_per_connection` times;
//  - at most `per_client` connections per client address and `total` in all
//    are kept. A new connection over either bound displaces the oldest one
//    still waiting for its request (of the same client, or of the client
//    holding the most), one that has sent nothing before one that has begun
//    a request, so a client that just connected is served; one that finds
//    every connection busy answering gets a 503 and is closed;
//  - each connection runs on a thread of its own (at most total + a margin;
//    connections beyond that wait in a bounded queue, past which they are
//    closed at once);
//  - shutdown() closes the waiting connections at once and the answering ones
//    after a grace period.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>

namespace velorin::view {

struct ConnectionLimits {
    int total = 64;
    int per_client = 16;
    std::chrono::milliseconds idle{5000};
    std::chrono::milliseconds request{5000};
    int requests_per_connection = 100;
    int listen_backlog = 64;
};

class GuardedServer : public httplib::Server {
public:
    explicit GuardedServer(ConnectionLimits limits = {});
    ~GuardedServer() override;

    /// Call after binding: a deeper accept queue than the library's 5, so a
    /// burst of connections does not leave others' connects waiting for a
    /// SYN retry.
    void widenBacklog();

    /// Ends serving: refuses new connections, closes the ones waiting for a
    /// request at once, gives those answering `grace` to end by themselves,
    /// closes the rest and stops the listener.
    void shutdown(std::chrono::milliseconds grace);

private:
    struct Connection {
        int fd;
        std::string client;
        std::uint64_t order;
        bool waiting = true;   // for a request (not answering one)
        bool started = false;  // that request's first bytes came
        bool dropped = false;
    };

    bool process_and_close_socket(socket_t sock) override;
    Connection* admit(int fd, const std::string& client);
    void setWaiting(Connection* c, bool waiting);
    void release(Connection* c);
    void drop(Connection& c);  // with mutex_ held

    const ConnectionLimits limits_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::list<Connection> connections_;
    std::uint64_t next_order_ = 0;
    bool stopping_ = false;
};

}  // namespace velorin::view

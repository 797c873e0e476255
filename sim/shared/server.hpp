// One virtual chip shared by many processes: a server that owns the bus nodes
// and their chips (and their motions) and serves every i2c-dev call a client
// forwards over a Unix socket, as processes on a board share one bus.
//
// Each connection is one open bus node, served by the same I2cFile code the
// in-process shim uses, so register semantics, boot silence, mode-switch
// times and fault hooks are those of a chip in the process. A request holds
// its node for its whole duration, as the kernel's adapter lock does: the
// transactions of several processes interleave only as whole calls (an
// I2C_RDWR with several messages included).
//
// Threading: addBus and the motion set-up before start; everything else from
// any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/chip/api.hpp"
#include "sim/chip/chip.hpp"
#include "sim/chip/motion.hpp"
#include "sim/fronts/i2c_bus.hpp"
#include "sim/shared/settings.hpp"

namespace velorin::sim {

class VELORIN_SIM_API SharedChipServer {
public:
    /// Nothing listens until listen().
    explicit SharedChipServer(std::string socket_path);
    /// stop(), then the motions end.
    ~SharedChipServer();
    SharedChipServer(const SharedChipServer&) = delete;
    SharedChipServer& operator=(const SharedChipServer&) = delete;

    /// A node served at path with the chip at the address (a node added twice
    /// gets a second chip).
    Bus& addBus(const std::string& path, std::shared_ptr<Chip> chip, std::uint8_t address = DEFAULT_I2C_ADDRESS);
    std::shared_ptr<Bus> bus(const std::string& path) const;
    /// Nodes and chips as the settings say; the first node's motion (if any)
    /// sends the sample events, or in the latched mode its chip's INT pin
    /// drives the lines.
    void configure(const SharedChipSettings& settings);

    /// Binds and listens. Clients may connect from then on (they wait in the
    /// backlog until start); listening before a fork lets the child connect
    /// at once. False with errno set on failure.
    bool listen();
    /// Starts the motions and serving connections.
    void start();
    /// Closes the socket (removing its path) and every connection, and joins
    /// the threads. Idempotent.
    void stop();

    const std::string& socketPath() const { return socket_path_; }
    /// Open connections now.
    int connections() const;
    /// EDGES connections now (processes following the interrupt line).
    int edgeFollowers() const;
    /// Power loss of the chips of one node (or of every node when path is
    /// empty); false when there is no such node.
    bool powerCycle(const std::string& path);
    /// The chips of one node (or of every node) answer nothing for the
    /// duration, as if unplugged, keeping their registers; false when there
    /// is no such node.
    bool unplug(const std::string& path, std::chrono::milliseconds duration);
    /// One event per sample to every EDGES connection.
    void notifySample();
    /// The latched mode (VELORIN_SIM_INT=latched): the INT pin of chip, not
    /// the samples, drives the clients' lines: one rising edge per latch on
    /// every line a client watches for rising edges, the lines low again once
    /// RST_INT (written by any client) releases the pin. Until stop().
    void wireInterruptPin(const std::shared_ptr<Chip>& chip);

private:
    struct Node {
        std::shared_ptr<Bus> bus;
        std::mutex transfer;  // held for each forwarded call, like an adapter lock
    };
    struct Connection {
        int fd = -1;
        std::thread thread;
        std::atomic<bool> done{false};
    };

    void acceptLoop();
    void serve(Connection& c);
    std::shared_ptr<Node> node(const std::string& path) const;
    void reapLocked();
    void sendEdgeEvent(std::uint8_t event);  // a wire::EdgeEvent

    const std::string socket_path_;
    mutable std::mutex mutex_;
    // Guarded by mutex_:
    std::map<std::string, std::shared_ptr<Node>> nodes_;
    std::vector<std::unique_ptr<Connection>> connections_;
    std::vector<int> edge_fds_;
    bool stopping_ = false;
    std::shared_ptr<Chip> pin_chip_;  // the chip whose INT pin is wired
    std::uint64_t pin_rises_seen_ = 0;

    std::vector<std::unique_ptr<Motion>> motions_;
    int listen_fd_ = -1;
    int wake_fd_ = -1;
    std::thread accept_thread_;
};

}  // namespace velorin::sim

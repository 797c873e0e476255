// The client side of the shared virtual chip: bus nodes whose i2c-dev calls
// go to a SharedChipServer over its Unix socket instead of to a chip in this
// process. The preload shim registers them when VELORIN_SIM_SOCKET is set
// (as `velorin sim` does), so that every process of a program sees one chip.
//
// Each open of such a node is one connection, and each call (open, a read, a
// write, an ioctl, a whole I2C_RDWR) one request and its reply. A call whose
// connection is gone fails EIO, as on a bus that vanished; an open that
// reaches no server fails ENOENT, as for a node that is not there. A forked
// child that uses an inherited descriptor gets a connection of its own (with
// the same target address). Thread-safe.
#pragma once

#include <memory>
#include <chrono>
#include <string>

#include "sim/chip/api.hpp"
#include "sim/vfs/vfs.hpp"

namespace velorin::sim {

/// The environment variable that names the server's socket in the programs
/// it serves.
inline constexpr const char* SHARED_SOCKET_ENV = "VELORIN_SIM_SOCKET";
/// Made (as a directory, beside the socket) by the first process of a
/// velorin sim that announces the virtual chip: the others stay quiet.
inline constexpr const char* SHARED_ANNOUNCED_MARK = "announced";

/// From now on, opens of path in this process reach the server at socket.
VELORIN_SIM_API void addSharedI2cBus(const std::string& path, const std::string& socket);
VELORIN_SIM_API bool removeSharedI2cBus(const std::string& path);
/// The socket of the first shared node registered, or empty.
VELORIN_SIM_API std::string sharedSocket();

/// Opens a shared node. Null with err == 0 when path is not one.
VELORIN_SIM_API std::shared_ptr<vfs::File> openSharedI2c(const std::string& path, int& err);

/// Asks the server at socket for a power loss of the chips on the node path
/// (every node when empty): configuration and offsets are lost, then the
/// chip boots. False with err set when no server answers or there is no
/// such node.
VELORIN_SIM_API bool sharedPowerCycle(const std::string& socket, const std::string& path, int& err);
/// Asks the server for the chips on the node path (every node when empty) to
/// answer nothing for the given time, as if unplugged; they keep their
/// registers. False with err set as for sharedPowerCycle.
VELORIN_SIM_API bool sharedUnplug(const std::string& socket, const std::string& path,
                                  std::chrono::milliseconds duration, int& err);

/// Once per process (again in a forked child, or for another server): follows
/// the server's motion samples, each a rising edge on every exported GPIO
/// line of this process set for rising edges (or requested through the
/// character device), as the chip's interrupt pin wired to that line; in the
/// server's latched mode, the chip's INT pin instead: one rising edge per
/// latch, the lines low again once it is released. Does nothing when no
/// shared node is registered.
VELORIN_SIM_API void followSharedSamples();

}  // namespace velorin::sim

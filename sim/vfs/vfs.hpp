// The virtual file table behind the preload shim. It knows no file type of
// its own: each front (i2c-dev nodes, the sysfs GPIO tree, the GPIO character
// device, the shared chip's nodes) registers a provider that opens its paths.
// The shim maps descriptors to the files opened here; everything here can
// also be used directly (without the shim) to test the file semantics.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "sim/chip/api.hpp"

namespace velorin::sim {

/// True when the preload shim (libvelorin_sim_preload) is loaded in this
/// process, that is when open/ioctl/read/write/poll on virtual paths reach
/// the virtual chip and GPIO tree.
VELORIN_SIM_API bool preloadActive();

namespace vfs {

/// One open virtual file. Failures return -1 and set err to an errno value.
class VELORIN_SIM_API File {
public:
    virtual ~File();
    virtual ssize_t read(void* buf, std::size_t n, int& err) = 0;
    virtual ssize_t write(const void* buf, std::size_t n, int& err) = 0;
    /// Default: ESPIPE.
    virtual off_t seek(off_t offset, int whence, int& err);
    /// Default: ENOTTY.
    virtual int ioctl(unsigned long request, unsigned long arg, int& err);
    /// The poll mask the file reports right now (before masking with the
    /// requested events).
    virtual short ready() = 0;
};

/// A front's opener: its file for path, or null with err == 0 when path is
/// not one of its own (err set: it is, and the open fails).
using Opener = std::shared_ptr<File> (*)(const std::string& path, int flags, int& err);

/// Registers a provider (a front does so when the library loads). Providers
/// are asked in ascending order; the first that claims a path opens it.
VELORIN_SIM_API void addProvider(int order, Opener opener);

/// Opens a virtual path. A null result with err == 0 means the path is not
/// virtual and belongs to the real file system.
VELORIN_SIM_API std::shared_ptr<File> open(const char* path, int flags, int& err);

/// Called by a file's owner whenever what a file's ready() reports may have
/// changed: wakes poll.
VELORIN_SIM_API void notifyChange();

struct PollItem {
    File* file = nullptr;
    short events = 0;
    short revents = 0;
};

/// poll(2) over virtual files: fills revents, returns the number of ready
/// items; timeout_ms < 0 waits for ever, 0 does not wait.
VELORIN_SIM_API int poll(PollItem* items, std::size_t n, int timeout_ms);

/// Called by the shim when it loads.
VELORIN_SIM_API void markPreloadActive();

/// A descriptor for a file made by another file (the line of a GPIO
/// character device): registered by the shim; -1 (ENOSYS) without it.
VELORIN_SIM_API void setDescriptorFactory(int (*factory)(std::shared_ptr<File> file));
VELORIN_SIM_API int newDescriptor(std::shared_ptr<File> file, int& err);

}  // namespace vfs
}  // namespace velorin::sim

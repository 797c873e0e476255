// The lock that programs sharing one chip take for a bring-up, the decision
// whether to bring it up, and a recovery, so that a second program waits for
// the first one's instead of resetting the chip under it. Never installed.
#pragma once

#include <velorin/bno055.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace velorin {

/// An advisory lock (flock) on a lock file named after the bus's device node
/// (and the chip's address on it): by default in /run/lock, else
/// $XDG_RUNTIME_DIR, else /tmp, the first where the file can be opened;
/// $VELORIN_LOCK_DIR names another directory. Every device that reaches the
/// chip over that node takes the same lock, in this process or another. A
/// device on a caller's Transport has no node and takes no lock.
///
/// The lock is held while `depth` > 0; holds nest. Every hold is taken and
/// released with the device's mode_mutex held, which guards the depth.
class BringupLock {
public:
    /// How long a bring-up waits for another program's before it goes on
    /// without the lock (and says so).
    static constexpr std::chrono::seconds kLongestWait{5};

    /// The lock of a device node (canonical when it resolves) and an
    /// address, or of a serial port (address -1).
    void setKey(std::string_view device_path, int address);
    /// The lock file's name for a key: only letters, digits, '-', '_' and '.'
    /// (never leading), the rest as %XX, so that no path can name another
    /// place; a long one by its hash.
    static std::string fileName(std::string_view device_path, int address);

    using Log = std::function<void(LogLevel, std::string_view)>;
    /// Holds the lock for its lifetime.
    class Hold {
    public:
        Hold(BringupLock& lock, const Log& log);
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        BringupLock& lock_;
    };

    ~BringupLock();

private:
    void acquire(const Log& log);
    void release() noexcept;

    std::string name_;  // empty: nothing to lock
    int fd_ = -1;
    int depth_ = 0;
};

}  // namespace velorin

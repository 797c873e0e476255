// The bring-up lock's file and its bounded wait.
#include "bringup_lock.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace velorin {

namespace {
constexpr auto kPoll = std::chrono::milliseconds(10);
// Longer names are replaced by their hash (NAME_MAX is 255).
constexpr std::size_t kLongestName = 200;

std::uint64_t fnv1a(std::string_view text) noexcept {
    std::uint64_t h = 14695981039346656037ULL;
    for (const char c : text) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ULL;
    }
    return h;
}

// A regular file at path, opened for the lock without following a link and
// without waiting (a FIFO planted there would block an open); created when
// missing. -1 when it cannot be had here.
int openLockFile(const std::string& path) {
    constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
    for (int tries = 0; tries < 3; ++tries) {
        int fd = ::open(path.c_str(), kFlags);
        if (fd < 0 && errno == ENOENT) {
            fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0644);
            if (fd < 0 && errno == EEXIST) continue;
            // Readable by every user whatever the umask: programs of other
            // users on the same bus open it too (a read-only descriptor
            // takes the lock).
            if (fd >= 0) ::fchmod(fd, 0644);
        }
        if (fd < 0) return -1;
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    return -1;
}
}  // namespace

std::string BringupLock::fileName(std::string_view device_path, int address) {
    std::string key(device_path);
    if (address >= 0) {
        char at[8];
        std::snprintf(at, sizeof at, "@%02x", static_cast<unsigned>(address) & 0xFFU);
        key += at;
    }
    std::string name = "velorin-bringup-";
    for (const char c : key) {
        const auto u = static_cast<unsigned char>(c);
        const bool plain = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' ||
                           u == '_' || u == '.';
        if (plain) {
            name += c;
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", u);
            name += hex;
        }
    }
    if (name.size() > kLongestName) {
        char hashed[40];
        std::snprintf(hashed, sizeof hashed, "velorin-bringup-%016llx", static_cast<unsigned long long>(fnv1a(key)));
        name = hashed;
    }
    return name + ".lock";
}

void BringupLock::setKey(std::string_view device_path, int address) {
    std::string path(device_path);
    // /dev/serial/by-id/... and /dev/ttyUSB0 are one port.
    if (char* real = ::realpath(path.c_str(), nullptr)) {
        path = real;
        std::free(real);
    }
    name_ = path.empty() ? std::string() : fileName(path, address);
}

BringupLock::~BringupLock() {
    if (fd_ >= 0) ::close(fd_);
}

void BringupLock::acquire(const Log& log) {
    if (depth_++ > 0 || name_.empty()) return;
    std::string dirs[4];
    std::size_t n = 0;
    for (const char* env : {"VELORIN_LOCK_DIR"}) {
        if (const char* v = std::getenv(env); v != nullptr && *v != '\0') dirs[n++] = v;
    }
    if (n == 0) {
        dirs[n++] = "/run/lock";
        if (const char* v = std::getenv("XDG_RUNTIME_DIR"); v != nullptr && *v == '/') dirs[n++] = v;
        dirs[n++] = "/tmp";
    }
    std::string path;
    for (std::size_t i = 0; i < n && fd_ < 0; ++i) {
        path = dirs[i] + "/" + name_;
        fd_ = openLockFile(path);
    }
    if (fd_ < 0) {
        log(LogLevel::Warning, "No bring-up lock file could be opened (" + path + ": " + std::strerror(errno) +
                                   "); going on without it");
        return;
    }
    const auto give_up = std::chrono::steady_clock::now() + kLongestWait;
    for (;;) {
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
        if (errno != EWOULDBLOCK && errno != EINTR) break;
        if (std::chrono::steady_clock::now() >= give_up) {
            log(LogLevel::Warning, "Another program has held the bring-up lock " + path + " for " +
                                       std::to_string(kLongestWait.count()) + " s; going on without it");
            break;
        }
        std::this_thread::sleep_for(kPoll);
    }
    ::close(fd_);
    fd_ = -1;
}

void BringupLock::release() noexcept {
    if (--depth_ > 0 || fd_ < 0) return;
    ::close(fd_);  // releases the flock
    fd_ = -1;
}

BringupLock::Hold::Hold(BringupLock& lock, const Log& log) : lock_(lock) { lock_.acquire(log); }

BringupLock::Hold::~Hold() { lock_.release(); }

}  // namespace velorin

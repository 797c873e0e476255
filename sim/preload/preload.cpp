// LD_PRELOAD shim: descriptors opened on virtual paths (registered i2c-dev
// nodes, /sys/class/gpio) are served by libvelorin_sim; every other call goes
// to the next definition (libc) untouched.
//
// A virtual descriptor is a real eventfd reserved from the kernel, so its
// number never collides with a real file; the table maps it to its virtual
// file. dup() of a virtual descriptor is not supported.
//
// The shim fakes nothing unless told to: a stray LD_PRELOAD must not hide a
// board's real buses or GPIO lines. When it loads it says on standard error
// what it fakes (or that it fakes nothing).
//
// Environment, read when the shim loads:
//   VELORIN_SIM_I2C       comma-separated bus node paths, each with a chip at 0x28
//                         (PATH@0x29: at that address; a path given twice
//                         gets a chip at each address given). The nodes are
//                         listed in their directory (opendir/readdir of /dev)
//   VELORIN_SIM_I2C_DENIED  comma-separated bus node paths that are listed but
//                         whose opens fail with EACCES, as a node of root:i2c
//                         0660 does for a user outside the group
//   VELORIN_SIM_NOT_I2C   comma-separated paths that are listed and open, but
//                         refuse every I2C ioctl with ENOTTY (not an adapter)
//   VELORIN_SIM_BOOT_MS   boot time of those chips after a reset (default 650)
//   VELORIN_SIM_I2C_ERRNO errno number for an unacknowledged address (default EREMOTEIO)
//   VELORIN_SIM_GPIO      "1" serves a virtual /sys/class/gpio and
//                         /dev/gpiochip0; otherwise the real file system
//                         keeps them
//   VELORIN_SIM_MOTION    "1" gives those chips a running Motion (a moving
//                         sensor); each of its samples also pulses every
//                         exported GPIO line set for rising edges, like the
//                         chip's interrupt pin wired to that line
//   VELORIN_SIM_INT       "latched": the GPIO lines follow the first chip's INT
//                         pin instead (one rising edge per latched interrupt,
//                         low again after RST_INT), as on a real board;
//                         "free" (the default): one edge per motion sample.
//                         Under a shared-chip server, the server's setting
//                         decides, for the lines of every process
//   VELORIN_SIM_MOVE_REST "MOVE,REST" seconds: the motion alternates between
//                         moving for MOVE and resting for REST
//   VELORIN_SIM_SELF_TEST_PASSED  ST_RESULT bits of the parts whose self-tests
//                         pass (default 15, all; 11 fails the gyroscope)
//   VELORIN_SIM_CALIB_SECONDS  time the Motion takes to full calibration (default 4)
//   VELORIN_SIM_OUTAGE    "AFTER,FOR" seconds: the chips answer nothing for FOR
//                         seconds, starting AFTER seconds after the shim loads
//                         (a loose wire, a brown-out without a reset)
//   VELORIN_SIM_SOCKET    a shared-chip server (velorin sim): the nodes of
//                         VELORIN_SIM_I2C reach its chips, which every
//                         process of the program shares; the settings above
//                         are then the server's
#undef _FORTIFY_SOURCE

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "sim/fronts/i2c_bus.hpp"
#include "sim/chip/chip.hpp"
#include "sim/shared/client.hpp"
#include "sim/fronts/gpio.hpp"
#include "sim/chip/motion.hpp"
#include "sim/shared/server.hpp"
#include "sim/vfs/vfs.hpp"

namespace sim = velorin::sim;

namespace {

using OpenFn = int (*)(const char*, int, ...);
using OpenatFn = int (*)(int, const char*, int, ...);
using CloseFn = int (*)(int);
using IoctlFn = int (*)(int, unsigned long, ...);
using ReadFn = ssize_t (*)(int, void*, size_t);
using WriteFn = ssize_t (*)(int, const void*, size_t);
using LseekFn = off_t (*)(int, off_t, int);
using Lseek64Fn = off64_t (*)(int, off64_t, int);
using PollFn = int (*)(struct pollfd*, nfds_t, int);
using FopenFn = FILE* (*)(const char*, const char*);
using OpendirFn = DIR* (*)(const char*);
using ReaddirFn = struct dirent* (*)(DIR*);
using Readdir64Fn = struct dirent64* (*)(DIR*);
using ClosedirFn = int (*)(DIR*);

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The next definition of a function, looked up on first use. An atomic rather
// than a guarded static: the lookup may race between threads harmlessly (both
// find the same function), and a guarded static's first call would hold a
// lock inside calls that sanitizer runtimes intercept around it.
#define VELORIN_NEXT(type, name)                                      \
    ([]() {                                                           \
        static std::atomic<type> fn{nullptr};                         \
        type f = fn.load(std::memory_order_acquire);                  \
        if (f == nullptr) {                                           \
            f = next<type>(name);                                     \
            fn.store(f, std::memory_order_release);                   \
        }                                                             \
        return f;                                                     \
    }())

struct Table {
    std::mutex mutex;
    std::unordered_map<int, std::shared_ptr<sim::vfs::File>> files;  // guarded by mutex
    std::atomic<int> count{0};
};

Table& table() {
    static Table* t = new Table;
    return *t;
}

std::shared_ptr<sim::vfs::File> lookup(int fd) {
    Table& t = table();
    if (fd < 0 || t.count.load(std::memory_order_acquire) == 0) return nullptr;
    std::lock_guard lock(t.mutex);
    auto it = t.files.find(fd);
    return it == t.files.end() ? nullptr : it->second;
}

// A descriptor for a virtual file: a real eventfd, so its number never
// collides with a real file.
int registerVirtual(std::shared_ptr<sim::vfs::File> file) {
    const int fd = eventfd(0, EFD_CLOEXEC);
    if (fd < 0) return -1;
    Table& t = table();
    std::lock_guard lock(t.mutex);
    t.files[fd] = std::move(file);
    t.count.fetch_add(1, std::memory_order_release);
    return fd;
}

// The virtual nodes as a directory listing shows them: set when the shim
// loads, read-only afterwards.
struct Listing {
    std::vector<std::string> nodes;       // full paths, each once
    std::vector<std::string> denied;      // of them, the ones whose opens fail EACCES
    std::vector<std::string> not_i2c;     // and the ones that are no I2C adapter
};

// A character device that is not an I2C adapter: reads give nothing, writes
// go nowhere, and the I2C ioctls fail with ENOTTY (the base class's answer).
class NotAdapterFile final : public sim::vfs::File {
public:
    ssize_t read(void*, std::size_t, int&) override { return 0; }
    ssize_t write(const void*, std::size_t n, int&) override { return static_cast<ssize_t>(n); }
    short ready() override { return POLLIN | POLLOUT; }
};

bool listedIn(const std::vector<std::string>& list, const char* path) {
    return path != nullptr && std::find(list.begin(), list.end(), path) != list.end();
}

Listing& listing() {
    static Listing* l = new Listing;
    return *l;
}

// Returns -1 with handled == false when the path is not virtual.
int openVirtual(const char* path, int flags, bool& handled) {
    handled = false;
    if (listedIn(listing().denied, path)) {
        handled = true;
        errno = EACCES;
        return -1;
    }
    if (listedIn(listing().not_i2c, path)) {
        handled = true;
        return registerVirtual(std::make_shared<NotAdapterFile>());
    }
    int err = 0;
    auto file = sim::vfs::open(path, flags, err);
    if (!file && err == 0) return -1;
    handled = true;
    if (!file) {
        errno = err;
        return -1;
    }
    return registerVirtual(std::move(file));
}

bool closeVirtual(int fd) {
    Table& t = table();
    std::shared_ptr<sim::vfs::File> file;
    {
        std::lock_guard lock(t.mutex);
        auto it = t.files.find(fd);
        if (it == t.files.end()) return false;
        file = std::move(it->second);
        t.files.erase(it);
        t.count.fetch_sub(1, std::memory_order_release);
    }
    file.reset();
    VELORIN_NEXT(CloseFn, "close")(fd);
    return true;
}

template <typename T>
T fail(int err) {
    errno = err;
    return static_cast<T>(-1);
}

int takeMode(int flags, va_list ap) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, int) : 0;
}

ssize_t readVirtual(sim::vfs::File& file, void* buf, size_t n) {
    int err = 0;
    const ssize_t r = file.read(buf, n, err);
    return r < 0 ? fail<ssize_t>(err) : r;
}

off_t seekVirtual(sim::vfs::File& file, off_t offset, int whence) {
    int err = 0;
    const off_t r = file.seek(offset, whence, err);
    return r < 0 ? fail<off_t>(err) : r;
}

int pollFds(struct pollfd* fds, nfds_t nfds, int timeout) {
    // Only real descriptors: straight through, without allocating.
    bool virtual_fd = false;
    for (nfds_t i = 0; i < nfds && !virtual_fd; ++i) virtual_fd = lookup(fds[i].fd) != nullptr;
    if (!virtual_fd) return VELORIN_NEXT(PollFn, "poll")(fds, nfds, timeout);

    std::vector<std::shared_ptr<sim::vfs::File>> files(nfds);
    bool any_virtual = false;
    bool any_real = false;
    for (nfds_t i = 0; i < nfds; ++i) {
        files[i] = lookup(fds[i].fd);
        if (files[i]) any_virtual = true;
        else if (fds[i].fd >= 0) any_real = true;
    }
    if (!any_virtual) return VELORIN_NEXT(PollFn, "poll")(fds, nfds, timeout);

    std::vector<sim::vfs::PollItem> items;
    for (nfds_t i = 0; i < nfds; ++i) {
        if (files[i]) items.push_back({files[i].get(), fds[i].events, 0});
    }
    auto copyBack = [&] {
        std::size_t k = 0;
        for (nfds_t i = 0; i < nfds; ++i) {
            if (files[i]) fds[i].revents = items[k++].revents;
        }
    };
    if (!any_real) {
        const int r = sim::vfs::poll(items.data(), items.size(), timeout);
        copyBack();
        for (nfds_t i = 0; i < nfds; ++i) {
            if (!files[i]) fds[i].revents = 0;
        }
        return r;
    }

    // Mixed set: the real descriptors are polled in short slices between
    // looks at the virtual ones.
    std::vector<struct pollfd> real;
    for (nfds_t i = 0; i < nfds; ++i) {
        if (!files[i]) real.push_back(fds[i]);
    }
    constexpr int SLICE_MS = 5;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        const int v = sim::vfs::poll(items.data(), items.size(), 0);
        int elapsed = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - start)
                                           .count());
        int slice = v > 0 ? 0 : SLICE_MS;
        if (timeout >= 0) slice = std::min(slice, std::max(0, timeout - elapsed));
        const int r = VELORIN_NEXT(PollFn, "poll")(real.data(), real.size(), slice);
        if (r < 0) return r;
        if (v > 0 || r > 0 || (timeout >= 0 && elapsed + slice >= timeout)) {
            copyBack();
            std::size_t k = 0;
            for (nfds_t i = 0; i < nfds; ++i) {
                if (!files[i]) fds[i].revents = real[k++].revents;
            }
            return v + r;
        }
    }
}

ssize_t cookieRead(void* cookie, char* buf, size_t n) {
    auto file = lookup(static_cast<int>(reinterpret_cast<std::intptr_t>(cookie)));
    return file ? readVirtual(*file, buf, n) : fail<ssize_t>(EBADF);
}

ssize_t cookieWrite(void* cookie, const char* buf, size_t n) {
    auto file = lookup(static_cast<int>(reinterpret_cast<std::intptr_t>(cookie)));
    if (!file) return fail<ssize_t>(EBADF);
    int err = 0;
    const ssize_t r = file->write(buf, n, err);
    // A stdio write cookie reports failure as 0.
    if (r < 0) {
        errno = err;
        return 0;
    }
    return r;
}

int cookieSeek(void* cookie, off64_t* pos, int whence) {
    auto file = lookup(static_cast<int>(reinterpret_cast<std::intptr_t>(cookie)));
    if (!file) return fail<int>(EBADF);
    const off_t r = seekVirtual(*file, static_cast<off_t>(*pos), whence);
    if (r < 0) return -1;
    *pos = r;
    return 0;
}

int cookieClose(void* cookie) {
    return closeVirtual(static_cast<int>(reinterpret_cast<std::intptr_t>(cookie))) ? 0 : fail<int>(EBADF);
}

FILE* fopenVirtual(const char* path, const char* mode, bool& handled) {
    handled = false;
    if (path == nullptr || mode == nullptr) return nullptr;
    int flags = O_RDONLY;
    if (mode[0] == 'w') flags = O_WRONLY | O_CREAT | O_TRUNC;
    if (mode[0] == 'a') flags = O_WRONLY | O_CREAT | O_APPEND;
    if (std::strchr(mode, '+') != nullptr) flags = (flags & ~(O_WRONLY | O_RDONLY)) | O_RDWR;
    const int fd = openVirtual(path, flags, handled);
    if (!handled || fd < 0) return nullptr;
    cookie_io_functions_t io{cookieRead, cookieWrite, cookieSeek, cookieClose};
    FILE* f = fopencookie(reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)), mode, io);
    if (f == nullptr) {
        closeVirtual(fd);
        return nullptr;
    }
    // Streams built on FILE (libstdc++'s filebuf) write through fileno().
    f->_fileno = fd;
    return f;
}

int openAny(const char* path, int flags, int mode, OpenFn real) {
    bool handled = false;
    const int fd = openVirtual(path, flags, handled);
    return handled ? fd : real(path, flags, mode);
}

int openatAny(int dirfd, const char* path, int flags, int mode, OpenatFn real) {
    if (path != nullptr && (path[0] == '/' || dirfd == AT_FDCWD)) {
        bool handled = false;
        const int fd = openVirtual(path, flags, handled);
        if (handled) return fd;
    }
    return real(dirfd, path, flags, mode);
}

// A listing of a directory that holds virtual nodes: the real entries, then
// the virtual ones the real directory lacks.
struct DirExtra {
    std::vector<std::string> names;
    std::size_t next = 0;
    struct dirent entry {};
    struct dirent64 entry64 {};
};

struct DirTable {
    std::mutex mutex;
    std::unordered_map<DIR*, DirExtra> dirs;  // guarded by mutex
};

DirTable& dirTable() {
    static DirTable* t = new DirTable;
    return *t;
}

std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

void noteDirectory(DIR* dir, const char* name) {
    if (dir == nullptr || name == nullptr || listing().nodes.empty()) return;
    const std::string wanted = withoutTrailingSlashes(name);
    DirExtra extra;
    for (const auto& node : listing().nodes) {
        const auto slash = node.rfind('/');
        if (slash == std::string::npos) continue;
        const std::string parent = slash == 0 ? "/" : node.substr(0, slash);
        if (parent != wanted) continue;
        const std::string base = node.substr(slash + 1);
        // Only the nodes the real directory does not hold.
        if (::access(node.c_str(), F_OK) != 0 && base.size() < sizeof extra.entry.d_name) extra.names.push_back(base);
    }
    if (extra.names.empty()) return;
    DirTable& t = dirTable();
    std::lock_guard lock(t.mutex);
    t.dirs[dir] = std::move(extra);
}

template <typename Entry>
Entry* extraEntry(DIR* dir, Entry DirExtra::*slot) {
    DirTable& t = dirTable();
    std::lock_guard lock(t.mutex);
    auto it = t.dirs.find(dir);
    if (it == t.dirs.end() || it->second.next >= it->second.names.size()) return nullptr;
    DirExtra& extra = it->second;
    Entry& e = extra.*slot;
    e = Entry{};
    const std::string& name = extra.names[extra.next++];
    std::memcpy(e.d_name, name.c_str(), name.size() + 1);
    e.d_type = DT_CHR;
    e.d_ino = 1;
    e.d_reclen = sizeof e;
    return &e;
}

void forgetDirectory(DIR* dir) {
    DirTable& t = dirTable();
    std::lock_guard lock(t.mutex);
    t.dirs.erase(dir);
}

void pulseInterruptLines() { sim::gpio().pulseRisingLines(); }

// The lines wired to the first chip's INT pin, in the latched mode.
void followInterruptPin(bool level, std::uint64_t rises) {
    static std::uint64_t seen = 0;  // the chip serialises its pin hook
    sim::gpio().followInterruptPin(rises != seen, level);
    seen = rises;
}

void startMotion(std::shared_ptr<sim::Chip> chip, bool first, const sim::SharedChipSettings& settings) {
    // Never destroyed: the motions run until the process ends (joining them
    // at exit would go wrong in a forked child, which has no such threads).
    static auto* owner = new std::vector<std::unique_ptr<sim::Motion>>;
    if (first && settings.latched_interrupts) chip->setInterruptPinHook(followInterruptPin);
    auto motion = std::make_unique<sim::Motion>(std::move(chip), settings.motion_settings);
    if (first && !settings.latched_interrupts) motion->setSampleHook(pulseInterruptLines);
    motion->start();
    owner->push_back(std::move(motion));
}

// Under velorin sim every process of the command loads the shim; the chip
// they share is announced once, by the first of them.
bool announcedBefore() {
    const char* socket = std::getenv(sim::SHARED_SOCKET_ENV);
    if (socket == nullptr || *socket == '\0') return false;
    std::string mark = socket;
    const auto slash = mark.rfind('/');
    if (slash == std::string::npos) return false;
    mark = mark.substr(0, slash + 1) + sim::SHARED_ANNOUNCED_MARK;
    return ::mkdir(mark.c_str(), 0700) != 0 && errno == EEXIST;
}

void announce(const std::vector<std::string>& buses, bool motion, bool gpio) {
    if (announcedBefore()) return;
    std::string what;
    if (!buses.empty()) {
        what = "a BNO055 at 0x28 on";
        for (std::size_t i = 0; i < buses.size(); ++i) what += (i == 0 ? " " : ", ") + buses[i];
        if (motion) what += " (moving)";
    }
    if (gpio) what += std::string(what.empty() ? "" : "; ") + "the sysfs GPIO tree /sys/class/gpio";
    if (what.empty()) {
        what = "nothing (set VELORIN_SIM_I2C=/dev/i2c-N and VELORIN_SIM_GPIO=1, or use velorin sim --)";
    }
    std::fprintf(stderr, "velorin virtual chip (LD_PRELOAD=libvelorin_sim_preload.so): faking %s\n", what.c_str());
}

__attribute__((constructor)) void loadShim() {
    sim::vfs::markPreloadActive();
    sim::vfs::setDescriptorFactory(registerVirtual);
    const sim::SharedChipSettings settings = sim::SharedChipSettings::fromEnvironment();
    bool first_motion = true;
    // Set by `velorin sim`: the nodes' chip is the one its server keeps for
    // every process of the program (with its motion), not one of our own.
    const char* socket_path = std::getenv("VELORIN_SIM_SOCKET");
    const bool shared = socket_path != nullptr && *socket_path != '\0';
    std::vector<std::string> buses;
    Listing& l = listing();
    for (std::size_t i = 0; i < settings.bus_paths.size(); ++i) {
        const std::string& path = settings.bus_paths[i];
        const std::uint8_t address =
            i < settings.bus_addresses.size() ? settings.bus_addresses[i] : sim::DEFAULT_I2C_ADDRESS;
        if (shared) {
            sim::addSharedI2cBus(path, socket_path);
        } else {
            auto chip = std::make_shared<sim::Chip>();
            chip->setBootTime(settings.boot_time);
            chip->setSelfTestResults(settings.self_test_passed);
            if (settings.outage_for.count() > 0) chip->goneFor(settings.outage_for, settings.outage_after);
            sim::addI2cBus(path, chip, address).setNackErrno(settings.nack_errno);
            if (settings.motion) startMotion(chip, first_motion, settings);
            first_motion = false;
        }
        char at[8];
        std::snprintf(at, sizeof at, "0x%02X", address);
        buses.push_back(address == sim::DEFAULT_I2C_ADDRESS ? path : path + " (at " + at + ")");
        if (std::find(l.nodes.begin(), l.nodes.end(), path) == l.nodes.end()) l.nodes.push_back(path);
    }
    for (auto [name, into] :
         {std::pair{"VELORIN_SIM_I2C_DENIED", &l.denied}, std::pair{"VELORIN_SIM_NOT_I2C", &l.not_i2c}}) {
        const char* value = std::getenv(name);
        const std::string list(value != nullptr ? value : "");
        std::size_t start = 0;
        while (start < list.size()) {
            const std::size_t comma = std::min(list.find(',', start), list.size());
            if (comma > start) {
                into->push_back(list.substr(start, comma - start));
                l.nodes.push_back(into->back());
            }
            start = comma + 1;
        }
    }
    const char* g = std::getenv("VELORIN_SIM_GPIO");
    const bool gpio = g != nullptr && std::strcmp(g, "1") == 0;
    sim::gpio().setEnabled(gpio);
    announce(buses, settings.motion && !buses.empty(), gpio);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int open(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const int mode = takeMode(flags, ap);
    va_end(ap);
    return openAny(path, flags, mode, VELORIN_NEXT(OpenFn, "open"));
}

__attribute__((visibility("default"))) int open64(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const int mode = takeMode(flags, ap);
    va_end(ap);
    return openAny(path, flags, mode, VELORIN_NEXT(OpenFn, "open64"));
}

__attribute__((visibility("default"))) int __open_2(const char* path, int flags) {
    return openAny(path, flags, 0, VELORIN_NEXT(OpenFn, "open"));
}

__attribute__((visibility("default"))) int __open64_2(const char* path, int flags) {
    return openAny(path, flags, 0, VELORIN_NEXT(OpenFn, "open64"));
}

__attribute__((visibility("default"))) int openat(int dirfd, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const int mode = takeMode(flags, ap);
    va_end(ap);
    return openatAny(dirfd, path, flags, mode, VELORIN_NEXT(OpenatFn, "openat"));
}

__attribute__((visibility("default"))) int openat64(int dirfd, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const int mode = takeMode(flags, ap);
    va_end(ap);
    return openatAny(dirfd, path, flags, mode, VELORIN_NEXT(OpenatFn, "openat64"));
}

__attribute__((visibility("default"))) int __openat_2(int dirfd, const char* path, int flags) {
    return openatAny(dirfd, path, flags, 0, VELORIN_NEXT(OpenatFn, "openat"));
}

__attribute__((visibility("default"))) FILE* fopen(const char* path, const char* mode) {
    bool handled = false;
    FILE* f = fopenVirtual(path, mode, handled);
    return handled ? f : VELORIN_NEXT(FopenFn, "fopen")(path, mode);
}

__attribute__((visibility("default"))) FILE* fopen64(const char* path, const char* mode) {
    bool handled = false;
    FILE* f = fopenVirtual(path, mode, handled);
    return handled ? f : VELORIN_NEXT(FopenFn, "fopen64")(path, mode);
}

__attribute__((visibility("default"))) DIR* opendir(const char* name) {
    DIR* dir = VELORIN_NEXT(OpendirFn, "opendir")(name);
    noteDirectory(dir, name);
    return dir;
}

__attribute__((visibility("default"))) struct dirent* readdir(DIR* dir) {
    if (struct dirent* e = VELORIN_NEXT(ReaddirFn, "readdir")(dir)) return e;
    return extraEntry(dir, &DirExtra::entry);
}

__attribute__((visibility("default"))) struct dirent64* readdir64(DIR* dir) {
    if (struct dirent64* e = VELORIN_NEXT(Readdir64Fn, "readdir64")(dir)) return e;
    return extraEntry(dir, &DirExtra::entry64);
}

__attribute__((visibility("default"))) int closedir(DIR* dir) {
    forgetDirectory(dir);
    return VELORIN_NEXT(ClosedirFn, "closedir")(dir);
}

__attribute__((visibility("default"))) int close(int fd) {
    if (lookup(fd) && closeVirtual(fd)) return 0;
    return VELORIN_NEXT(CloseFn, "close")(fd);
}

__attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list ap;
    va_start(ap, request);
    const unsigned long arg = va_arg(ap, unsigned long);
    va_end(ap);
    if (auto file = lookup(fd)) {
        int err = 0;
        const int r = file->ioctl(request, arg, err);
        return r < 0 ? fail<int>(err) : r;
    }
    return VELORIN_NEXT(IoctlFn, "ioctl")(fd, request, arg);
}

__attribute__((visibility("default"))) ssize_t read(int fd, void* buf, size_t n) {
    if (auto file = lookup(fd)) return readVirtual(*file, buf, n);
    return VELORIN_NEXT(ReadFn, "read")(fd, buf, n);
}

__attribute__((visibility("default"))) ssize_t __read_chk(int fd, void* buf, size_t n, size_t buflen) {
    if (n > buflen) std::abort();
    return read(fd, buf, n);
}

__attribute__((visibility("default"))) ssize_t write(int fd, const void* buf, size_t n) {
    if (auto file = lookup(fd)) {
        int err = 0;
        const ssize_t r = file->write(buf, n, err);
        return r < 0 ? fail<ssize_t>(err) : r;
    }
    return VELORIN_NEXT(WriteFn, "write")(fd, buf, n);
}

__attribute__((visibility("default"))) off_t lseek(int fd, off_t offset, int whence) noexcept {
    if (auto file = lookup(fd)) return seekVirtual(*file, offset, whence);
    return VELORIN_NEXT(LseekFn, "lseek")(fd, offset, whence);
}

__attribute__((visibility("default"))) off64_t lseek64(int fd, off64_t offset, int whence) noexcept {
    if (auto file = lookup(fd)) return seekVirtual(*file, static_cast<off_t>(offset), whence);
    return VELORIN_NEXT(Lseek64Fn, "lseek64")(fd, offset, whence);
}

__attribute__((visibility("default"))) int poll(struct pollfd* fds, nfds_t nfds, int timeout) {
    return pollFds(fds, nfds, timeout);
}

__attribute__((visibility("default"))) int __poll_chk(struct pollfd* fds, nfds_t nfds, int timeout, size_t fdslen) {
    if (fdslen / sizeof(*fds) < nfds) std::abort();
    return pollFds(fds, nfds, timeout);
}

}  // extern "C"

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
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>

#include "sim/preload/shim.hpp"

namespace {

using namespace velorin::sim::preload;

int takeMode(int flags, va_list ap) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, int) : 0;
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
    return extraEntry(dir);
}

__attribute__((visibility("default"))) struct dirent64* readdir64(DIR* dir) {
    if (struct dirent64* e = VELORIN_NEXT(Readdir64Fn, "readdir64")(dir)) return e;
    return extraEntry64(dir);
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

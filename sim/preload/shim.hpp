// The preload shim's parts (library-internal): the descriptor table of the
// virtual files, the directory listings that show the virtual nodes, and the
// next definitions (libc's) of the calls the shim serves.
#pragma once

#include <dirent.h>
#include <dlfcn.h>
#include <poll.h>
#include <stdio.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "sim/vfs/vfs.hpp"

namespace velorin::sim::preload {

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

// The virtual nodes as a directory listing shows them: set when the shim
// loads, read-only afterwards.
struct Listing {
    std::vector<std::string> nodes;       // full paths, each once
    std::vector<std::string> denied;      // of them, the ones whose opens fail EACCES
    std::vector<std::string> not_i2c;     // and the ones that are no I2C adapter
};
Listing& listing();

template <typename T>
T fail(int err) {
    errno = err;
    return static_cast<T>(-1);
}

// The descriptor table (descriptors.cpp).
/// The virtual file behind a descriptor, or null for a real one.
std::shared_ptr<vfs::File> lookup(int fd);
/// A descriptor for a virtual file: a real eventfd, so its number never
/// collides with a real file.
int registerVirtual(std::shared_ptr<vfs::File> file);
/// Returns -1 with handled == false when the path is not virtual.
int openVirtual(const char* path, int flags, bool& handled);
/// False when fd is no virtual descriptor.
bool closeVirtual(int fd);
ssize_t readVirtual(vfs::File& file, void* buf, size_t n);
off_t seekVirtual(vfs::File& file, off_t offset, int whence);
/// A stdio stream over a virtual file; handled == false when the path is not virtual.
FILE* fopenVirtual(const char* path, const char* mode, bool& handled);
/// poll(2) over virtual and real descriptors (poll.cpp).
int pollFds(struct pollfd* fds, nfds_t nfds, int timeout);

// The directory listings (directories.cpp).
/// Remembers the virtual nodes a freshly opened directory lacks.
void noteDirectory(DIR* dir, const char* name);
/// The next virtual entry of a directory once its real ones are read, or null.
struct dirent* extraEntry(DIR* dir);
struct dirent64* extraEntry64(DIR* dir);
void forgetDirectory(DIR* dir);

}  // namespace velorin::sim::preload

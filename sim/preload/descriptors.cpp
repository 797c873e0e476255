// The shim's descriptor table: a virtual descriptor is a real eventfd
// reserved from the kernel, mapped to its virtual file.
#include "sim/preload/shim.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace velorin::sim::preload {

namespace {

struct Table {
    std::mutex mutex;
    std::unordered_map<int, std::shared_ptr<vfs::File>> files;  // guarded by mutex
    std::atomic<int> count{0};
};

// A fork waits until no other thread is inside the table, so that the child
// never inherits its lock taken by a thread it does not have.
Table* makeTable() {
    static Table* t = new Table;
    ::pthread_atfork([] { t->mutex.lock(); }, [] { t->mutex.unlock(); }, [] { t->mutex.unlock(); });
    return t;
}

Table& table() {
    static Table* t = makeTable();
    return *t;
}

// A character device that is not an I2C adapter: reads give nothing, writes
// go nowhere, and the I2C ioctls fail with ENOTTY (the base class's answer).
class NotAdapterFile final : public vfs::File {
public:
    ssize_t read(void*, std::size_t, int&) override { return 0; }
    ssize_t write(const void*, std::size_t n, int&) override { return static_cast<ssize_t>(n); }
    short ready() override { return POLLIN | POLLOUT; }
};

bool listedIn(const std::vector<std::string>& list, const char* path) {
    return path != nullptr && std::find(list.begin(), list.end(), path) != list.end();
}

}  // namespace

std::shared_ptr<vfs::File> lookup(int fd) {
    Table& t = table();
    if (fd < 0 || t.count.load(std::memory_order_acquire) == 0) return nullptr;
    std::lock_guard lock(t.mutex);
    auto it = t.files.find(fd);
    return it == t.files.end() ? nullptr : it->second;
}

// A descriptor for a virtual file: a real eventfd, so its number never
// collides with a real file.
int registerVirtual(std::shared_ptr<vfs::File> file) {
    const int fd = eventfd(0, EFD_CLOEXEC);
    if (fd < 0) return -1;
    Table& t = table();
    std::lock_guard lock(t.mutex);
    t.files[fd] = std::move(file);
    t.count.fetch_add(1, std::memory_order_release);
    return fd;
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
    auto file = vfs::open(path, flags, err);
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
    std::shared_ptr<vfs::File> file;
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

ssize_t readVirtual(vfs::File& file, void* buf, size_t n) {
    int err = 0;
    const ssize_t r = file.read(buf, n, err);
    return r < 0 ? fail<ssize_t>(err) : r;
}

off_t seekVirtual(vfs::File& file, off_t offset, int whence) {
    int err = 0;
    const off_t r = file.seek(offset, whence, err);
    return r < 0 ? fail<off_t>(err) : r;
}

namespace {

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

}  // namespace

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

}  // namespace velorin::sim::preload

#include "sim/vfs/vfs.hpp"

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>

#include "sim/fronts/i2c_bus.hpp"
#include "sim/shared/client.hpp"
#include "sim/fronts/gpio.hpp"
#include "sim/fronts/i2c_file.hpp"

namespace velorin::sim {

namespace {
std::atomic<bool> preload_active{false};
}

bool preloadActive() {
    return preload_active.load();
}

namespace vfs {

File::~File() = default;

off_t File::seek(off_t, int, int& err) {
    err = ESPIPE;
    return -1;
}

int File::ioctl(unsigned long, unsigned long, int& err) {
    err = ENOTTY;
    return -1;
}

std::shared_ptr<File> open(const char* path, int flags, int& err) {
    err = 0;
    if (path == nullptr) return nullptr;
    const std::string p(path);
    if (auto file = gpio().openChip(p, err); file || err != 0) {
        if (file) followSharedSamples();
        return file;
    }
    if (auto file = gpio().openFile(p, flags, err); file || err != 0) {
        // The shared chip's samples drive the lines of a process that uses them.
        if (file) followSharedSamples();
        return file;
    }
    if (auto file = openSharedI2c(p, err); file || err != 0) return file;
    if (auto bus = findI2cBus(p)) return std::make_shared<I2cFile>(std::move(bus));
    return nullptr;
}

int poll(PollItem* items, std::size_t n, int timeout_ms) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    for (;;) {
        // Taken before the files are asked, so a change in between wakes the wait.
        const std::uint64_t seen = gpio().changeCount();
        int ready = 0;
        for (std::size_t i = 0; i < n; ++i) {
            PollItem& item = items[i];
            item.revents = item.file ? static_cast<short>(item.file->ready() & (item.events | POLLERR | POLLHUP)) : 0;
            if (item.revents != 0) ++ready;
        }
        if (ready > 0 || timeout_ms == 0) return ready;
        if (timeout_ms < 0) {
            gpio().waitForChange(seen);
        } else if (Clock::now() >= deadline || !gpio().waitForChange(seen, deadline)) {
            return 0;
        }
    }
}

namespace {
std::atomic<int (*)(std::shared_ptr<File>)> descriptor_factory{nullptr};
}  // namespace

void setDescriptorFactory(int (*factory)(std::shared_ptr<File> file)) { descriptor_factory.store(factory); }

int newDescriptor(std::shared_ptr<File> file, int& err) {
    auto factory = descriptor_factory.load();
    if (factory == nullptr) {
        err = ENOSYS;
        return -1;
    }
    const int fd = factory(std::move(file));
    if (fd < 0) err = errno;
    return fd;
}

void markPreloadActive() {
    preload_active.store(true);
}

}  // namespace vfs
}  // namespace velorin::sim

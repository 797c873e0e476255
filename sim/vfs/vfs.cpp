/*
 * Keeps a table of openers sorted by order, offers a path to them in turn until one answers, and
 * polls the files they return. One mutex guards both the opener list and a change counter. A poll
 * notes the counter, asks its files for their masks, and sleeps until the counter moves. An owner
 * must therefore make its new state visible to ready() before calling notifyChange, or a waiting
 * poll can look too early and sleep on.
 */
#include "sim/vfs/vfs.hpp"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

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

namespace {

struct Provider {
    int order;
    Opener open;
};

// Never destroyed: the shim may still open files while the process exits.
struct Table {
    std::mutex mutex;
    std::vector<Provider> providers;  // by order; guarded by mutex
    std::condition_variable changed;
    std::uint64_t changes = 0;  // guarded by mutex
};

Table& table() {
    // Built on the first call, so a front that registers during static initialisation finds the
    // table ready whatever the order of initialisation.
    static Table* t = new Table;
    return *t;
}

std::uint64_t changeCount() {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    return t.changes;
}

// Waits until the change count differs from seen; false on timeout.
bool waitForChange(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) {
    Table& t = table();
    std::unique_lock lock(t.mutex);
    return t.changed.wait_until(lock, deadline, [&] { return t.changes != seen; });
}

void waitForChange(std::uint64_t seen) {
    Table& t = table();
    std::unique_lock lock(t.mutex);
    t.changed.wait(lock, [&] { return t.changes != seen; });
}

}  // namespace

void addProvider(int order, Opener opener) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    // Inserting before the first greater order keeps equal orders in the order they were added:
    // with 10 and 20 present, another 10 lands between them.
    const auto at = std::find_if(t.providers.begin(), t.providers.end(),
                                 [order](const Provider& p) { return p.order > order; });
    t.providers.insert(at, Provider{order, opener});
}

std::shared_ptr<File> open(const char* path, int flags, int& err) {
    err = 0;
    if (path == nullptr) return nullptr;
    const std::string p(path);
    std::vector<Provider> providers;
    {
        Table& t = table();
        std::lock_guard lock(t.mutex);
        // The openers run on this copy with the mutex free, so an opener may itself call
        // addProvider or notifyChange without deadlock.
        providers = t.providers;
    }
    for (const Provider& provider : providers) {
        // Either a file or an error ends the search; only null with err still 0 passes the path
        // on.
        if (auto file = provider.open(p, flags, err); file || err != 0) return file;
    }
    return nullptr;
}

void notifyChange() {
    Table& t = table();
    {
        std::lock_guard lock(t.mutex);
        ++t.changes;
    }
    t.changed.notify_all();
}

int poll(PollItem* items, std::size_t n, int timeout_ms) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    for (;;) {
        // Taken before the files are asked, so a change in between wakes the wait.
        const std::uint64_t seen = changeCount();
        int ready = 0;
        for (std::size_t i = 0; i < n; ++i) {
            PollItem& item = items[i];
            // POLLERR and POLLHUP are reported even when not requested, as in poll(2). An item
            // without a file never becomes ready.
            item.revents = item.file ? static_cast<short>(item.file->ready() & (item.events | POLLERR | POLLHUP)) : 0;
            if (item.revents != 0) ++ready;
        }
        if (ready > 0 || timeout_ms == 0) return ready;
        if (timeout_ms < 0) {
            // The counter is shared by all files, so a wake may concern another one; the loop asks
            // again.
            waitForChange(seen);
        } else if (Clock::now() >= deadline || !waitForChange(seen, deadline)) {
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

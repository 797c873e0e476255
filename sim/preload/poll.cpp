// poll(2) over the shim's descriptors: virtual ones through the file table,
// real ones through the next poll, a mixed set in short slices.
#include "sim/preload/shim.hpp"

#include <algorithm>
#include <chrono>

namespace velorin::sim::preload {

// Answers a poll over descriptors that may be virtual, real or both. A set without virtual ones
// goes to the next poll and a set without real ones to vfs::poll, each with the full timeout. A
// mixed set has no single call that can wait on both, so a loop alternates between them until
// something is ready or the time is up.
int pollFds(struct pollfd* fds, nfds_t nfds, int timeout) {
    // Only real descriptors: straight through, without allocating.
    bool virtual_fd = false;
    for (nfds_t i = 0; i < nfds && !virtual_fd; ++i) virtual_fd = lookup(fds[i].fd) != nullptr;
    if (!virtual_fd) return VELORIN_NEXT(PollFn, "poll")(fds, nfds, timeout);

    // Holds a reference to each file during the wait, since items keeps raw pointers and another
    // thread may close the descriptor.
    std::vector<std::shared_ptr<vfs::File>> files(nfds);
    bool any_virtual = false;
    bool any_real = false;
    for (nfds_t i = 0; i < nfds; ++i) {
        files[i] = lookup(fds[i].fd);
        if (files[i]) any_virtual = true;
        else if (fds[i].fd >= 0) any_real = true;
    }
    // Looked up again because a descriptor may have been closed since the first scan.
    if (!any_virtual) return VELORIN_NEXT(PollFn, "poll")(fds, nfds, timeout);

    std::vector<vfs::PollItem> items;
    for (nfds_t i = 0; i < nfds; ++i) {
        if (files[i]) items.push_back({files[i].get(), fds[i].events, 0});
    }
    // items follows the order of fds, so one running index pairs them again.
    auto copyBack = [&] {
        std::size_t k = 0;
        for (nfds_t i = 0; i < nfds; ++i) {
            if (files[i]) fds[i].revents = items[k++].revents;
        }
    };
    if (!any_real) {
        const int r = vfs::poll(items.data(), items.size(), timeout);
        copyBack();
        // What is left here are negative descriptors, which poll ignores with revents 0.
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
        const int v = vfs::poll(items.data(), items.size(), 0);
        int elapsed = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - start)
                                           .count());
        int slice = v > 0 ? 0 : SLICE_MS;
        // With timeout 12 and passes at 0, 5 and 10 ms, the slices are 5, 5 and 2. A negative
        // timeout keeps the full slice and never expires.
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

}  // namespace velorin::sim::preload

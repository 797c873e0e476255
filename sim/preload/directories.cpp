// Directory listings of the folders that hold virtual nodes: the real
// entries, then the virtual ones the real directory lacks.
#include "sim/preload/shim.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <unordered_map>

namespace velorin::sim::preload {

namespace {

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

// A fork waits until no other thread is inside the table (see the
// descriptor table).
DirTable* makeDirTable() {
    static DirTable* t = new DirTable;
    ::pthread_atfork([] { t->mutex.lock(); }, [] { t->mutex.unlock(); }, [] { t->mutex.unlock(); });
    return t;
}

DirTable& dirTable() {
    static DirTable* t = makeDirTable();
    return *t;
}

std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

template <typename Entry>
Entry* extraEntryIn(DIR* dir, Entry DirExtra::*slot) {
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

}  // namespace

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

struct dirent* extraEntry(DIR* dir) { return extraEntryIn(dir, &DirExtra::entry); }

struct dirent64* extraEntry64(DIR* dir) { return extraEntryIn(dir, &DirExtra::entry64); }

void forgetDirectory(DIR* dir) {
    DirTable& t = dirTable();
    std::lock_guard lock(t.mutex);
    t.dirs.erase(dir);
}

}  // namespace velorin::sim::preload

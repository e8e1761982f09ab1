#include "platform/sysroot/sysroot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "platform/types/wstr.h"

namespace plat {

namespace {
std::mutex g_mutex;
std::string g_override;
std::atomic<void (*)()> g_refuse{nullptr};
}  // namespace

std::string SystemRoot() {
    {
        std::lock_guard<std::mutex> lk(g_mutex);
        if (!g_override.empty()) return g_override;
    }
    if (auto* report = g_refuse.load()) {
        report();
        return "/proc/norvalt-refused-root";
    }
    const char* env = std::getenv("NORVALT_ROOT");
    if (env && *env) return env;
    return kDefaultSystemRoot;
}

void SetSystemRoot(const std::string& path) {
    std::lock_guard<std::mutex> lk(g_mutex);
    g_override = path;
}

void RefuseDefaultRoot(void (*report)()) {
    g_refuse.store(report);
}

std::string MapWindowsPath(std::string_view path) {
    if (!path.empty() && path.front() == '/') return std::string(path);
    std::string root = SystemRoot();
    if (!root.empty() && root.back() == '/') root.pop_back();
    std::string rest;
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
        rest = std::string(1, path[0]);
        path.remove_prefix(2);
        if (path.empty() || (path.front() != '\\' && path.front() != '/')) rest += '/';
    }
    rest += path;
    for (auto& c : rest)
        if (c == '\\') c = '/';
    rest = AsciiLower(rest);
    // Collapse doubled separators so "C:\\" and "C:\" map alike.
    std::string out;
    for (char c : rest)
        if (!(c == '/' && !out.empty() && out.back() == '/')) out += c;
    if (!out.empty() && out.front() == '/') out.erase(0, 1);
    return root + "/" + out;
}

namespace {

void Components(std::string_view path, std::deque<std::string>& out, bool front) {
    std::deque<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) parts.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    out.insert(front ? out.begin() : out.end(), parts.begin(), parts.end());
}

std::string Join(const std::string& at, const std::string& name) {
    return at.empty() || at.back() == '/' ? at + name : at + "/" + name;
}

}  // namespace

// A root-run switch works in folders the service account owns: a link that account put there
// must not lead root's files elsewhere. A link where only we or root could have made it (the
// administrator's own, above the data folder) is followed as before. decisions PLAT-REG-3
int OpenFolder(const std::string& path, bool create, std::string* link) {
    if (link) link->clear();
    if (path.empty()) {
        errno = ENOENT;
        return -1;
    }
    const bool absolute = path.front() == '/';
    int fd = ::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    std::string at = absolute ? "/" : "";  // the folder fd stands for, for messages
    std::deque<std::string> todo;
    Components(path, todo, false);
    // Links followed and folders made: the kernel's own bound on links, for both.
    constexpr int kMaxTurns = 40;
    int turns = 0;
    auto fail = [&](int err) {
        ::close(fd);
        errno = err;
        return -1;
    };
    while (!todo.empty()) {
        const std::string name = std::move(todo.front());
        todo.pop_front();
        if (name == ".") continue;
        const int next = ::openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next >= 0) {
            ::close(fd);
            fd = next;
            at = Join(at, name);
            continue;
        }
        int err = errno;
        if (err == ENOENT && create) {
            if ((::mkdirat(fd, name.c_str(), 0777) == 0 || errno == EEXIST) &&
                ++turns <= kMaxTurns) {
                todo.push_front(name);  // opened, and checked, on the next turn
                continue;
            }
            return fail(errno);
        }
        if (err != ENOTDIR && err != ELOOP) return fail(err);
        // Not a folder: a link, or something else in the way.
        struct stat st {};
        const int lfd = ::openat(fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (lfd < 0 || ::fstat(lfd, &st) != 0 || !S_ISLNK(st.st_mode)) {
            if (lfd >= 0) ::close(lfd);
            return fail(ENOTDIR);
        }
        struct stat dir {};
        const uid_t me = ::geteuid();
        const bool only_us = ::fstat(fd, &dir) == 0 && (dir.st_uid == me || dir.st_uid == 0) &&
                             (dir.st_mode & (S_IWGRP | S_IWOTH)) == 0;
        if (!only_us || ++turns > kMaxTurns) {
            ::close(lfd);
            if (link && !only_us) *link = Join(at, name);
            return fail(ELOOP);
        }
        // Read from the link just looked at, so a swap in between cannot change the target.
        char target[4096];
        const ssize_t n = ::readlinkat(lfd, "", target, sizeof target);
        ::close(lfd);
        if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return fail(ELOOP);
        const std::string_view text(target, static_cast<size_t>(n));
        Components(text, todo, true);
        if (text.front() == '/') {
            const int top = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (top < 0) return fail(errno);
            ::close(fd);
            fd = top;
            at.assign(1, '/');
        }
    }
    return fd;
}

bool EnsureDirectory(const std::string& path) {
    const int fd = OpenFolder(path, true);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace plat

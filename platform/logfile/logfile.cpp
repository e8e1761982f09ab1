#include "platform/logfile/logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/sysroot/sysroot.h"

namespace plat {

bool MakeLogFolder(const std::string& folder) {
    return EnsureDirectory(folder);
}

std::vector<std::string> LogGenerationNames(const std::string& stem, int count) {
    std::vector<std::string> names;
    for (int n = 1; n <= count; ++n) names.push_back(stem + std::to_string(n));
    return names;
}

namespace {

std::string NameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A log path's folder, opened by the rules of OpenFolder.
int OpenFolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return OpenFolder(".", false);
    return OpenFolder(slash == 0 ? "/" : path.substr(0, slash), false);
}

}  // namespace

// Every step is taken in the folder's descriptor, so a link put in place of the folder or of a
// generation cannot move files elsewhere (decisions CORE-68).
void RotateLogGenerations(std::span<const std::string> generations, LogGenerationGap gap) {
    if (generations.size() < 2) return;
    const int dir = OpenFolderOf(generations.front());
    if (dir < 0) return;
    std::vector<std::string> names;
    for (const std::string& g : generations) names.push_back(NameOf(g));
    // Looked at before anything moves: StopShift needs the length of the unbroken run.
    std::vector<bool> present(names.size() - 1, false);
    for (size_t i = 0; i + 1 < names.size(); ++i) {
        struct stat st {};
        present[i] = ::fstatat(dir, names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (!present[i] && gap == LogGenerationGap::StopShift) break;
    }
    for (size_t i = present.size(); i-- > 0;) {
        if (!present[i]) continue;
        // Cleared first: rename cannot replace an (empty) folder standing in the way.
        const char* next = names[i + 1].c_str();
        if (::unlinkat(dir, next, 0) != 0 && errno == EISDIR) ::unlinkat(dir, next, AT_REMOVEDIR);
        ::renameat(dir, names[i].c_str(), dir, next);
    }
    ::close(dir);
}

// Neither the folder nor the file may be a link another account put there (decisions CORE-68).
int OpenLogFile(const std::string& path) {
    const int dir = OpenFolderOf(path);
    if (dir < 0) return -1;
    const int fd = ::openat(dir, NameOf(path).c_str(),
                            O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    const int err = errno;
    ::close(dir);
    errno = err;
    return fd;
}

bool WriteLogLine(int fd, std::string_view line) {
    if (fd < 0) return false;
    ssize_t w = ::write(fd, line.data(), line.size());
    return w == static_cast<ssize_t>(line.size());
}

void CloseLogFile(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

namespace {
std::atomic<uint64_t> g_log_file_limit{kLogFileLimit};
}  // namespace

uint64_t LogFileLimit() {
    return g_log_file_limit.load();
}

void SetLogFileLimit(uint64_t bytes) {
    g_log_file_limit.store(bytes);
}

LogGenerations::LogGenerations(std::string stem, int count, LogGenerationGap gap)
    : names_(LogGenerationNames(stem, count)), newest_(stem + "1"), gap_(gap) {}

bool LogGenerations::Start(std::string_view header) {
    Close();
    RotateLogGenerations(names_, gap_);
    fd_ = OpenLogFile(newest_);
    if (fd_ < 0) return false;
    size_.store(0);
    Append(header);
    return true;
}

bool LogGenerations::Full(size_t line_bytes) const {
    return size_.load() + line_bytes > LogFileLimit();
}

bool LogGenerations::Append(std::string_view line) {
    if (!WriteLogLine(fd_, line)) return false;
    size_.fetch_add(line.size());
    return true;
}

void LogGenerations::Close() {
    CloseLogFile(fd_);
}

}  // namespace plat

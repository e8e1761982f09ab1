// Text log files: a folder made on demand, generations shifted at start and whenever the newest
// reaches the size bound, the newest generation written a whole line at a time. Callers report
// failures their own way.
#pragma once
#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

// Creates the log folder and its parents by the rules of EnsureDirectory; false when it cannot
// be made (the log stays off).
bool MakeLogFolder(const std::string& folder);

// "<stem>1" .. "<stem><count>", newest first: the names RotateLogGenerations takes.
std::vector<std::string> LogGenerationNames(const std::string& stem, int count);

// What a missing generation in the middle does to the shift.
enum class LogGenerationGap {
    StopShift,  // only the unbroken run from the newest moves; older ones stay put
    SkipIt,     // every generation that exists moves up one
};

// Moves generations[i] to generations[i + 1], oldest first, so nothing is overwritten that has
// not moved on yet. The oldest is only ever dropped by being replaced. Failures are ignored: a
// rotation that goes wrong leaves old text behind but must never keep the log from starting.
// All generations lie in one folder; it is opened by the rules of OpenFolder (a link another
// account may have made is not followed), and a generation that is a link moves as a link.
void RotateLogGenerations(std::span<const std::string> generations, LogGenerationGap gap);

// Creates (or empties) path as the newest generation. Every write appends, so whole lines of
// several writers never overwrite each other, and the descriptor is not passed on to child
// processes. -1 (errno set) when the file cannot be made; the folder must exist. The folder is
// opened by the rules of OpenFolder, and a file that is a symbolic link is refused (ELOOP).
int OpenLogFile(const std::string& path);

// Writes the line with a single write(), so it lands whole next to other writers' lines.
// True when all of it reached the file; a log never retries or blocks its caller.
bool WriteLogLine(int fd, std::string_view line);

// Closes fd (when open) and sets it to -1.
void CloseLogFile(int& fd);

// The size bound of every log file of the process (the service's and the field-bus library's):
// a generation that a line would take past it moves on, so a log of five generations holds at
// most five times as much. Tests lower it.
// decisions CORE-5
inline constexpr uint64_t kLogFileLimit = uint64_t{8} << 20;
uint64_t LogFileLimit();
void SetLogFileLimit(uint64_t bytes);

// The newest generation "<stem>1" of a log and the generations behind it, bounded by
// LogFileLimit(). Start, MoveOn and Close need the object to themselves; Full and Append may run
// on several threads at once between them.
class LogGenerations {
  public:
    LogGenerations(std::string stem, int count, LogGenerationGap gap);
    ~LogGenerations() { Close(); }
    LogGenerations(const LogGenerations&) = delete;
    LogGenerations& operator=(const LogGenerations&) = delete;

    // Shifts the generations and starts "<stem>1" with `header`. False (errno set) when the
    // file cannot be made; the log is closed then.
    bool Start(std::string_view header);
    // Whether `line_bytes` more would take the newest generation past the bound: time to
    // Start again.
    bool Full(size_t line_bytes) const;
    // WriteLogLine, counted against the bound. False when closed or not all of it was written.
    bool Append(std::string_view line);
    void Close();
    bool IsOpen() const { return fd_ >= 0; }
    // "<stem>1".
    const std::string& FileName() const { return newest_; }

  private:
    std::vector<std::string> names_;
    std::string newest_;
    LogGenerationGap gap_;
    int fd_ = -1;
    std::atomic<uint64_t> size_{0};  // bytes written to the newest generation
};

}  // namespace plat

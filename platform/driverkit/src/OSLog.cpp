// The system log: messages formatted with printf rules, kept for tests and
// echoed to stderr when VQX_LOG_STDERR is set.
#include <os/log.h>

#include <DriverKitStandIn/LogCapture.h>

#include <cstdarg>
#include <deque>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

// A process that runs for long keeps only the newest messages.
constexpr size_t kMaxKeptLines = 100000;

// All kept messages, guarded by the mutex; the deque drops from the front cheaply.
struct LogStore {
    std::mutex mutex;
    std::deque<std::string> lines;
};

LogStore& store()
{
    static LogStore instance;
    return instance;
}

bool echoToStderr()
{
    // Read once, on the first log call; setting the variable later in the process has no effect.
    static const bool echo = std::getenv("VQX_LOG_STDERR") != nullptr;
    return echo;
}

} // namespace

void os_log_with_type_impl(os_log_t, os_log_type_t, const char* format, ...)
{
    if (!format)
        return;
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    // The first pass only measures, on a copy, because a pass uses up its va_list; the second
    // writes into a buffer one byte longer for the terminating null, which is then cut off. A
    // format giving nothing, or a negative length, stores an empty line.
    int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text;
    if (length > 0) {
        text.resize(size_t(length) + 1);
        std::vsnprintf(text.data(), text.size(), format, args);
        text.resize(size_t(length));
    }
    va_end(args);

    if (echoToStderr()) {
        bool newline = !text.empty() && text.back() == '\n';
        std::fprintf(stderr, "%s%s", text.c_str(), newline ? "" : "\n");
    }
    auto& s = store();
    std::lock_guard lock(s.mutex);
    // Once full, the oldest line goes for each new one, so the store never passes kMaxKeptLines.
    if (s.lines.size() == kMaxKeptLines)
        s.lines.pop_front();
    s.lines.push_back(std::move(text));
}

namespace driverkit {

std::vector<std::string> LogCapture::lines()
{
    auto& s = store();
    std::lock_guard lock(s.mutex);
    return { s.lines.begin(), s.lines.end() };
}

void LogCapture::clear()
{
    auto& s = store();
    std::lock_guard lock(s.mutex);
    s.lines.clear();
}

bool LogCapture::contains(const std::string& text)
{
    auto& s = store();
    std::lock_guard lock(s.mutex);
    for (auto& line : s.lines) {
        if (line.find(text) != std::string::npos)
            return true;
    }
    return false;
}

} // namespace driverkit

// NSLog: one line on standard error, written with a single write so that
// lines from several threads do not interleave.
#include "CFStringObject.h"

#include <Foundation/NSObjCRuntime.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <unistd.h>

namespace {

// Gives local time with milliseconds. For example, a tv_nsec of 123456789 is written as ".123".
std::string timestamp()
{
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm local {};
    ::localtime_r(&now.tv_sec, &local);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
    char text[48];
    std::snprintf(text, sizeof text, "%s.%03ld", date, now.tv_nsec / 1000000);
    return text;
}

// Retries when interrupted and after partial writes. It gives up silently on any other error or a
// zero-byte write.
void writeAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

} // namespace

extern "C" {

// Each line reads: timestamp, program name, [pid:tid], then the message. A format that fails to
// render is logged as "(null)". A newline is added unless the message already ends with one.
void NSLogv(CFStringRef format, va_list args)
{
    std::string message = "(null)";
    if (CFStringRef text = CFStringCreateWithFormatAndArguments(kCFAllocatorDefault, nullptr, format, args)) {
        message = cf::utf8(text);
        CFRelease(text);
    }
    std::string line = timestamp() + " " + program_invocation_short_name + "[" + std::to_string(::getpid()) + ":"
        + std::to_string(::gettid()) + "] " + message;
    if (line.back() != '\n')
        line.push_back('\n');
    writeAll(STDERR_FILENO, line);
}

void NSLog(CFStringRef format, ...)
{
    va_list args;
    va_start(args, format);
    NSLogv(format, args);
    va_end(args);
}

} // extern "C"

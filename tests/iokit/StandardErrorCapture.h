// Standard error of this process, sent to a file while the object lives.
#pragma once

#include <cstdio>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace iokittest {

// Redirects descriptor 2 into an unnamed temporary file and restores it on destruction; copying is
// deleted because two copies would restore and close the same saved descriptor.
class StandardErrorCapture {
public:
    StandardErrorCapture()
    {
        // Flushing first keeps output that stderr buffered earlier out of the capture.
        std::fflush(stderr);
        mFile = std::tmpfile();
        // The duplicate keeps the original standard error so that the destructor can put it back.
        mSaved = ::dup(STDERR_FILENO);
        ::dup2(::fileno(mFile), STDERR_FILENO);
    }
    ~StandardErrorCapture()
    {
        // Flushing before the restore makes sure output still buffered ends up in the capture.
        std::fflush(stderr);
        ::dup2(mSaved, STDERR_FILENO);
        ::close(mSaved);
        std::fclose(mFile);
    }
    StandardErrorCapture(const StandardErrorCapture&) = delete;
    StandardErrorCapture& operator=(const StandardErrorCapture&) = delete;

    // Everything written so far.
    std::string text() const
    {
        std::fflush(stderr);
        std::string out;
        char chunk[4096];
        for (off_t at = 0;;) {
            // pread reads at an explicit offset, so the file position that writes through
            // descriptor 2 use is left alone; a result of 0 (end) or less than 0 (error) stops the
            // loop.
            const ssize_t n = ::pread(::fileno(mFile), chunk, sizeof chunk, at);
            if (n <= 0)
                return out;
            out.append(chunk, static_cast<size_t>(n));
            at += n;
        }
    }
    std::vector<std::string> lines() const
    {
        std::vector<std::string> result;
        std::istringstream stream(text());
        // getline drops each newline, and a last line without a trailing newline is still
        // returned.
        for (std::string line; std::getline(stream, line);)
            result.push_back(line);
        return result;
    }

private:
    FILE* mFile = nullptr;
    int mSaved = -1;
};

} // namespace iokittest

// Files the machine reads from bundles and programs of the user. Each is
// looked at before it is opened and opened so that opening cannot wait (a
// named pipe opens at once with O_NONBLOCK), then taken only when what was
// opened is a regular file: a pipe, a device or a link to one is refused
// rather than waited for or read without end.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <sys/types.h>

namespace codesign {

// A descriptor of the regular file at `path` (links followed), for the
// caller to close; -1 otherwise, with `problem` saying why ("it is not a
// regular file") and `missing` (when given) set when there is no file.
int openRegularFile(const std::string& path, std::string* problem, bool* missing = nullptr);

struct FileRead {
    std::optional<std::string> contents; // the whole file, when read
    bool missing = false;                // there is no file at the path
    std::string problem;                 // why it was not read
};

// The whole regular file at `path` when it holds at most `maxBytes`.
FileRead readRegularFile(const std::string& path, size_t maxBytes);

// All `length` bytes at `offset`, through interruptions and short
// transfers; false on an error or (reading) the file's end first.
bool readAllAt(int fd, void* buffer, size_t length, off_t offset);
bool writeAllAt(int fd, const void* buffer, size_t length, off_t offset);

// "4 MiB", "1000 bytes": a limit as the refusals state it.
std::string describeBytes(size_t bytes);

} // namespace codesign

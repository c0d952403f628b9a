// The stand-in's code signature: what a signed program or module carries
// about itself. On the platform the signature lies inside the executable
// and holds, among other things, the entitlements. Here it is a block
// appended to the ELF file, which the loader never maps:
//
//   [executable] [entitlements: a property list] [its length: u32, little-endian] ["VQXSIGN1"]
//
// Nothing is hashed: the stand-in checks what a signature grants, not who
// made it. Copying the file keeps its signature, as on the platform.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

namespace codesign {

// Largest entitlements property list a signature may carry.
constexpr size_t kMaxEntitlementsBytes = 1 << 20;

// The entitlements property list signed into the open file; nothing when
// the file is unsigned or its signature is malformed, or refused: a block
// larger than a signature may be (`refusal`, when given, then says so).
std::optional<std::string> embeddedEntitlements(int fd, std::string* refusal = nullptr);
// The same for the regular file at `path`, opened without waiting (a pipe
// or a device is no signed file).
std::optional<std::string> embeddedEntitlements(const std::string& path, std::string* refusal = nullptr);
// The same for the program a running process executes (/proc/PID/exe).
std::optional<std::string> embeddedEntitlementsOfProcess(pid_t pid, std::string* refusal = nullptr);

// Replaces the file's signature, if any, with one carrying `entitlements`.
bool sign(const std::string& path, const std::string& entitlements, std::string* error);
// Takes the signature off; a file without one is left as it is.
bool removeSignature(const std::string& path, std::string* error);

} // namespace codesign

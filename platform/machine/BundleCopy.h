// Copies an extension's bundle into the machine's folder of extensions,
// reading it as the machine reads any file of a bundle: folders and regular
// files only (a link is followed to a regular file, never to a folder; a
// pipe, a device or a link to one is refused), each file opened without
// waiting, and the whole within bounds far above a real extension's (a few
// files, under a few MB).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace machine {

constexpr uint64_t kMaxBundleBytes = uint64_t(64) << 20; // the files' sizes together
constexpr size_t kMaxBundleEntries = 1000;               // files and folders
constexpr size_t kMaxBundleDepth = 16;                   // folders within the bundle's own

struct BundleCopyResult {
    std::string refusal; // what in the bundle is not copied, and why
    std::string failure; // what could not be written
    bool copied() const { return refusal.empty() && failure.empty(); }
};

// Copies the folder `from` to `to`, which must not exist yet. Unless copied,
// `to` may hold part of the bundle: the caller removes it.
BundleCopyResult copyBundle(const std::string& from, const std::string& to);

} // namespace machine

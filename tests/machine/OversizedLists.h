// Binary property lists a program or a bundle could carry to hurt the
// machine: a dictionary with the entries a test needs and one more whose
// value is arrays nested 100,000 deep (the whole list about 900 KB, within
// a signature's 1 MiB) or an array of 200,000 members.
#pragma once

#include "BinaryPlistWriter.h"
#include "Signature.h"

#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace machinetest {

enum class Excess { None, Depth, Width };

// The dictionary of `entries` (key and value, added to `w` by the caller)
// with the excess under the key "Padding".
inline std::string paddedDictionary(testplist::BinaryPlistWriter& w, std::vector<std::pair<size_t, size_t>> entries,
                                    Excess excess)
{
    const size_t leaf = w.boolean(true);
    if (excess == Excess::Depth)
        entries.emplace_back(w.string("Padding"), w.nest(100000, leaf));
    if (excess == Excess::Width)
        entries.emplace_back(w.string("Padding"), w.array(std::vector<size_t>(200000, leaf)));
    return w.finish(w.dictionary(entries));
}

// An extension's Info.plist that names it and has the excess.
inline std::string infoPlistNaming(const std::string& identifier, Excess excess)
{
    testplist::BinaryPlistWriter w;
    return paddedDictionary(w, { { w.string("CFBundleIdentifier"), w.string(identifier) } }, excess);
}

// Writes an extension's Info.plist at `path` that names it and has the excess.
inline void writeInfoPlist(const std::string& path, const std::string& identifier, Excess excess)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << infoPlistNaming(identifier, excess);
}

// Signs `path` with `list`, any property list's bytes, as a program of the
// user could; throws when the file cannot be signed.
inline void signWithList(const std::string& path, const std::string& list)
{
    std::string error;
    if (!codesign::sign(path, list, &error))
        throw std::runtime_error(error);
}

} // namespace machinetest

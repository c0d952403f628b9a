// Directory listing: the entries are read and sorted when the enumerator is
// made, so the order does not depend on the file system.
#include "CFURLObject.h"

#include <algorithm>
#include <dirent.h>
#include <sys/stat.h>
#include <vector>

// Owns one reference to each URL in entries and releases them all on destruction. next is the
// index of the next entry to hand out.
struct __CFURLEnumerator : __CFType {
    __CFURLEnumerator() : __CFType(cf::kURLEnumeratorTypeID) {}
    ~__CFURLEnumerator() override
    {
        for (CFURLRef url : entries)
            CFRelease(url);
    }

    std::vector<CFURLRef> entries;
    size_t next = 0;
    // An unopenable directory is reported as one error; after that the listing is empty.
    bool unreadable = false;
};

namespace {

bool isDirectoryEntry(const std::string& folder, const dirent* entry)
{
    // d_type is used when the file system fills it in; otherwise lstat is used. Either way, a
    // symlink to a directory counts as not a directory.
    if (entry->d_type != DT_UNKNOWN)
        return entry->d_type == DT_DIR;
    struct stat st {};
    return ::lstat((folder + "/" + entry->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

extern "C" {

CFTypeID CFURLEnumeratorGetTypeID(void) { return cf::kURLEnumeratorTypeID; }

CFURLEnumeratorRef CFURLEnumeratorCreateForDirectoryURL(CFAllocatorRef, CFURLRef directoryURL,
                                                        CFURLEnumeratorOptions option, CFArrayRef)
{
    const std::string* folder = cf::pathOf(directoryURL);
    // Any option bit other than SkipInvisibles gives null.
    if (!folder || (option & ~static_cast<CFURLEnumeratorOptions>(kCFURLEnumeratorSkipInvisibles)) != 0)
        return nullptr;
    auto* e = new __CFURLEnumerator();
    DIR* dir = ::opendir(folder->c_str());
    // Still returns an enumerator, so the failure shows up on the first GetNextURL call.
    if (!dir) {
        e->unreadable = true;
        return e;
    }
    std::vector<std::pair<std::string, bool>> names;
    while (const dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        if ((option & kCFURLEnumeratorSkipInvisibles) && name[0] == '.')
            continue;
        names.emplace_back(name, isDirectoryEntry(*folder, entry));
    }
    ::closedir(dir);
    // Sorted by name bytes, so listings repeat in the same order.
    std::sort(names.begin(), names.end());
    // For the root directory this gives "/name" rather than "//name".
    std::string prefix = *folder == "/" ? std::string() : *folder;
    for (const auto& [name, isDirectory] : names)
        e->entries.push_back(cf::makeFileURL(prefix + "/" + name, isDirectory));
    return e;
}

CFURLEnumeratorResult CFURLEnumeratorGetNextURL(CFURLEnumeratorRef enumerator, CFURLRef* url, CFErrorRef* error)
{
    // Outputs are cleared first, so a caller sees null on every path that is not success.
    if (error)
        *error = nullptr;
    if (url)
        *url = nullptr;
    auto* e = const_cast<__CFURLEnumerator*>(cf::as<__CFURLEnumerator>(enumerator, cf::kURLEnumeratorTypeID));
    if (!e)
        return kCFURLEnumeratorError;
    if (e->unreadable) {
        e->unreadable = false;
        return kCFURLEnumeratorError;
    }
    if (e->next >= e->entries.size())
        return kCFURLEnumeratorEnd;
    // The URL is handed out without a retain; the enumerator still owns it.
    if (url)
        *url = e->entries[e->next];
    ++e->next;
    return kCFURLEnumeratorSuccess;
}

} // extern "C"

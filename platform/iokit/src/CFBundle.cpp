// Bundles: the folder's URL and its information dictionary, read once when
// the bundle is made. The main bundle is made on first use from the running
// executable's path (or the path a test set) and kept for the process.
#include "CFURLObject.h"
#include "PropertyListFile.h"

#include <VQXMachine/MainBundle.h>

#include <climits>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// The bundle takes over one reference each to the url and info passed in, and the destructor gives
// both back.
struct __CFBundle : __CFType {
    __CFBundle(CFURLRef folder, CFDictionaryRef information) : __CFType(cf::kBundleTypeID), url(folder), info(information)
    {
    }
    ~__CFBundle() override
    {
        CFRelease(url);
        CFRelease(info);
    }
    // Bundles are never loaded as code here, so the description always says not loaded.
    std::string describe() const override { return "CFBundle <" + *cf::pathOf(url) + "> (not loaded)"; }

    CFURLRef url;
    CFDictionaryRef info;
};

namespace {

// Null for anything that is not a bundle, so the public getters return null on a foreign or null
// reference.
const __CFBundle* bundleOf(CFBundleRef bundle) { return cf::as<__CFBundle>(bundle, cf::kBundleTypeID); }

// True only when stat succeeds and names a directory; stat follows symbolic links, so a link to a
// folder counts.
bool isFolder(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Contents/Info.plist of an application, else Info.plist at the top.
CFDictionaryRef informationOf(const std::string& folder)
{
    // When neither file reads as a dictionary, an empty dictionary with CF-type callbacks is made
    // instead, so a bundle's info is never null.
    CFDictionaryRef info = cf::readPropertyListDictionary(folder + "/Contents/Info.plist");
    if (!info)
        info = cf::readPropertyListDictionary(folder + "/Info.plist");
    if (!info)
        info = CFDictionaryCreate(kCFAllocatorDefault, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                  &kCFTypeDictionaryValueCallBacks);
    return info;
}

__CFBundle* makeBundle(const std::string& folder)
{
    CFURLRef url = cf::makeFileURL(folder, true);
    // The information is read from the URL's own path rather than from `folder`.
    return new __CFBundle(url, informationOf(*cf::pathOf(url)));
}

std::string runningExecutable()
{
    char buffer[PATH_MAX];
    // readlink does not end the text with a NUL, so its byte count sets the length; on failure the
    // result is empty.
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

std::string parentOf(const std::string& path)
{
    // For example, "/a/b" gives "/a", "/a" gives "/", and "a" (no slash) gives ".".
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path)
{
    // For example, "/a/b" gives "b", and "a" gives "a".
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The application around <app>/Contents/MacOS/<executable>, else the
// executable's folder.
std::string bundleFolderOf(const std::string& executable)
{
    // For example, "/x/App.app/Contents/MacOS/run" gives "/x/App.app", while "/usr/bin/tool" gives
    // "/usr/bin".
    std::string folder = parentOf(executable);
    std::string contents = parentOf(folder);
    if (nameOf(folder) == "MacOS" && nameOf(contents) == "Contents")
        return parentOf(contents);
    return folder;
}

// The mutex guards every field. Bundles in retired are kept, never released, so pointers already
// returned by CFBundleGetMainBundle stay usable after a test changes the path.
struct MainBundleState {
    std::mutex mutex;
    std::optional<std::string> executable; // set by a test
    __CFBundle* current = nullptr;
    std::vector<__CFBundle*> retired; // earlier main bundles, still valid
};

MainBundleState& mainState()
{
    // The state is made with new and never deleted, so it is not destroyed at exit and stays
    // usable by code that runs during static destruction.
    static MainBundleState* state = new MainBundleState();
    return *state;
}

} // namespace

extern "C" {

CFTypeID CFBundleGetTypeID(void) { return cf::kBundleTypeID; }

CFBundleRef CFBundleGetMainBundle(void)
{
    auto& state = mainState();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.current) {
        // A path set by a test wins. An empty path (readlink failed) becomes "./unknown", whose
        // bundle folder is ".". The bundle is immortal, so callers' retains and releases never
        // free it.
        std::string executable = state.executable ? *state.executable : runningExecutable();
        state.current = makeBundle(bundleFolderOf(executable.empty() ? "./unknown" : executable));
        state.current->immortal = true;
    }
    return state.current;
}

CFBundleRef CFBundleCreate(CFAllocatorRef, CFURLRef bundleURL)
{
    const std::string* path = cf::pathOf(bundleURL);
    // Null unless the URL has a path naming an existing folder. A new bundle starts with one
    // reference, owned by the caller.
    if (!path || !isFolder(*path))
        return nullptr;
    return makeBundle(*path);
}

CFURLRef CFBundleCopyBundleURL(CFBundleRef bundle)
{
    const auto* b = bundleOf(bundle);
    // A copy: the URL is returned retained, and the caller must release it.
    return b ? static_cast<CFURLRef>(CFRetain(b->url)) : nullptr;
}

CFStringRef CFBundleGetIdentifier(CFBundleRef bundle)
{
    CFTypeRef value = CFBundleGetValueForInfoDictionaryKey(bundle, CFSTR("CFBundleIdentifier"));
    return CFGetTypeID(value) == cf::kStringTypeID ? static_cast<CFStringRef>(value) : nullptr;
}

CFDictionaryRef CFBundleGetInfoDictionary(CFBundleRef bundle)
{
    const auto* b = bundleOf(bundle);
    // Returned without a retain; it lives as long as the bundle.
    return b ? b->info : nullptr;
}

CFTypeRef CFBundleGetValueForInfoDictionaryKey(CFBundleRef bundle, CFStringRef key)
{
    const auto* b = bundleOf(bundle);
    // A null key returns null without a lookup.
    return b && key ? CFDictionaryGetValue(b->info, key) : nullptr;
}

void VQXSetMainExecutablePath(const char* path)
{
    auto& state = mainState();
    std::lock_guard<std::mutex> lock(state.mutex);
    // A null path clears the override. The current bundle moves to retired, so the next
    // CFBundleGetMainBundle builds a new one from the new path.
    if (path)
        state.executable = std::string(path);
    else
        state.executable.reset();
    if (state.current)
        state.retired.push_back(state.current);
    state.current = nullptr;
}

} // extern "C"

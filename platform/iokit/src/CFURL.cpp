#include "CFURLObject.h"
#include "CFStringObject.h"

#include <climits>
#include <cstring>
#include <functional>
#include <unistd.h>

namespace {

std::string normalised(const std::string& path)
{
    std::string out;
    // Example: "//a///b/" becomes "/a/b"; "." and ".." are kept as they are.
    for (char c : path)
        if (c != '/' || out.empty() || out.back() != '/')
            out.push_back(c);
    // The size check keeps "/" itself.
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    return out;
}

std::string currentDirectory()
{
    char buffer[PATH_MAX];
    // Falls back to "/" when getcwd fails, for example for a path longer than the buffer.
    return ::getcwd(buffer, sizeof buffer) ? std::string(buffer) : std::string("/");
}

// Percent-escapes every byte a URL path cannot hold as it is.
std::string escaped(const std::string& path)
{
    static const char* kKept = "-._~!$&'()*+,;=:@/";
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
            || (c != 0 && std::strchr(kKept, c));
        if (kept) {
            out.push_back(static_cast<char>(c));
        } else {
            // Escapes each byte on its own in uppercase hex: a space becomes %20, and "é" in UTF-8
            // becomes %C3%A9.
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

const __CFURL* urlOf(CFURLRef url) { return cf::as<__CFURL>(url, cf::kURLTypeID); }

} // namespace

__CFURL::__CFURL(std::string absolutePath, bool directory)
    : __CFType(cf::kURLTypeID), path(normalised(absolutePath)), isDirectory(directory)
{
    text = "file://" + escaped(path);
    // Root already ends in a slash, so it gets none added.
    if (isDirectory && path != "/")
        text.push_back('/');
    string = cf::makeString(text);
}

__CFURL::~__CFURL() { CFRelease(string); }

bool __CFURL::equals(const __CFType& other) const { return text == static_cast<const __CFURL&>(other).text; }

CFHashCode __CFURL::hash() const { return std::hash<std::string>()(text); }

namespace cf {

// Null for an empty path.
CFURLRef makeFileURL(const std::string& path, bool isDirectory)
{
    if (path.empty())
        return nullptr;
    return new __CFURL(path[0] == '/' ? path : currentDirectory() + "/" + path, isDirectory);
}

const std::string* pathOf(CFURLRef url)
{
    const auto* u = urlOf(url);
    // The pointer is into the URL object and lives only as long as it does.
    return u ? &u->path : nullptr;
}

} // namespace cf

extern "C" {

CFTypeID CFURLGetTypeID(void) { return cf::kURLTypeID; }

CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef, CFStringRef filePath, CFURLPathStyle pathStyle, Boolean isDirectory)
{
    if (pathStyle != kCFURLPOSIXPathStyle || CFGetTypeID(filePath) != cf::kStringTypeID)
        return nullptr;
    return cf::makeFileURL(cf::utf8(filePath), isDirectory);
}

CFURLRef CFURLCreateCopyAppendingPathComponent(CFAllocatorRef, CFURLRef url, CFStringRef pathComponent, Boolean isDirectory)
{
    const auto* u = urlOf(url);
    if (!u || CFGetTypeID(pathComponent) != cf::kStringTypeID)
        return nullptr;
    // Slashes in the component are folded by the constructor, so appending "/b" to "/a" gives
    // "/a/b".
    return cf::makeFileURL(u->path + "/" + cf::utf8(pathComponent), isDirectory);
}

CFStringRef CFURLGetString(CFURLRef anURL)
{
    const auto* u = urlOf(anURL);
    return u ? u->string : nullptr;
}

Boolean CFURLHasDirectoryPath(CFURLRef anURL)
{
    const auto* u = urlOf(anURL);
    return u && u->isDirectory;
}

CFStringRef CFURLCopyFileSystemPath(CFURLRef anURL, CFURLPathStyle pathStyle)
{
    const auto* u = urlOf(anURL);
    if (!u || pathStyle != kCFURLPOSIXPathStyle)
        return nullptr;
    // The path bytes are decoded as UTF-8, so a path that is not valid UTF-8 gives null here.
    return CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(u->path.data()),
                                   static_cast<CFIndex>(u->path.size()), kCFStringEncodingUTF8, false);
}

Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean, UInt8* buffer, CFIndex maxBufLen)
{
    const auto* u = urlOf(url);
    // The buffer must also fit the terminator, which is copied with the path.
    if (!u || !buffer || maxBufLen <= 0 || u->path.size() + 1 > static_cast<size_t>(maxBufLen))
        return false;
    std::memcpy(buffer, u->path.c_str(), u->path.size() + 1);
    return true;
}

} // extern "C"

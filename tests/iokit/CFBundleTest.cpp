// Bundles and file URLs: the main bundle found from the executable's place,
// bundles read from their information property list, URL forms, and the
// directory listing.
#include <CoreFoundation/CoreFoundation.h>
#include <VQXMachine/MainBundle.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Scope guard for Create and Copy results. A null object is skipped, so a failed create needs no
// separate check before the guard.
struct Released {
    explicit Released(CFTypeRef o) : object(o) {}
    ~Released()
    {
        if (object)
            CFRelease(object);
    }
    CFTypeRef object;
};

// Converts through a 1024-byte stack buffer. A null string gives "<null>", and one that cannot be
// converted or does not fit gives "<unconvertible>", so failures show up as text in expectations.
std::string text(CFStringRef s)
{
    if (!s)
        return "<null>";
    char buffer[1024];
    return CFStringGetCString(s, buffer, sizeof buffer, kCFStringEncodingUTF8) ? buffer : "<unconvertible>";
}

std::string pathOf(CFURLRef url)
{
    UInt8 buffer[1024];
    return CFURLGetFileSystemRepresentation(url, true, buffer, sizeof buffer) ? reinterpret_cast<char*>(buffer)
                                                                              : "<none>";
}

// isDirectory decides whether the URL ends in a slash. The caller owns the result, which can be
// null, as it is for an empty path.
CFURLRef urlFor(const std::string& path, bool isDirectory)
{
    CFStringRef s = CFStringCreateWithCString(kCFAllocatorDefault, path.c_str(), kCFStringEncodingUTF8);
    CFURLRef url = CFURLCreateWithFileSystemPath(kCFAllocatorDefault, s, kCFURLPOSIXPathStyle, isDirectory);
    CFRelease(s);
    return url;
}

// Bundles are opened from directory URLs. The URL is released once CFBundleCreate returns, and the
// bundle, null for a file or a missing path, belongs to the caller.
CFBundleRef createBundle(const std::string& path)
{
    CFURLRef url = urlFor(path, true);
    CFBundleRef bundle = CFBundleCreate(kCFAllocatorDefault, url);
    CFRelease(url);
    return bundle;
}

// body must already be key and value pairs. They are wrapped in the XML header and one top-level
// dict.
std::string plist(const std::string& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + body + "</dict>\n</plist>\n";
}

class CFBundleFiles : public ::testing::Test {
protected:
    // mkdtemp fills in the Xs in place, so pattern names the fresh directory afterwards. Each test
    // gets its own empty root.
    void SetUp() override
    {
        char pattern[] = "/tmp/vqx-bundle-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
    }
    void TearDown() override
    {
        // Clears any executable path a test set, so the next test's main bundle is the running
        // program again, then removes the folder.
        VQXSetMainExecutablePath(nullptr);
        fs::remove_all(root);
    }
    void write(const std::string& relative, const std::string& contents)
    {
        // Creates any missing parent folders first, so a nested path works on an empty root. Empty
        // contents still create the file.
        fs::create_directories((fs::path(root) / relative).parent_path());
        std::ofstream(fs::path(root) / relative, std::ios::binary) << contents;
    }
    std::string root;
};

} // namespace

TEST_F(CFBundleFiles, MainBundleIsTheApplicationAroundContentsMacOSElseTheExecutablesFolder)
{
    write("Some App.app/Contents/Info.plist", plist("<key>CFBundleIdentifier</key><string>com.example.app</string>\n"));
    // Only an executable in Contents/MacOS gives the folder two levels above Contents. Anything
    // else gives the executable's own folder, including a file directly in Contents or a MacOS
    // folder that is not under Contents.
    struct {
        std::string executable;
        std::string bundle;
    } cases[] = {
        { root + "/Some App.app/Contents/MacOS/Some App", root + "/Some App.app" },
        { root + "/tools/program", root + "/tools" },
        { root + "/Some App.app/Contents/program", root + "/Some App.app/Contents" },
        { root + "/MacOS/program", root + "/MacOS" },
    };
    for (const auto& c : cases) {
        VQXSetMainExecutablePath(c.executable.c_str());
        CFBundleRef main = CFBundleGetMainBundle();
        ASSERT_NE(main, nullptr);
        // Two calls with the same path set must give the same object, not two bundles.
        EXPECT_EQ(CFBundleGetMainBundle(), main) << "one object per main bundle";
        Released url(CFBundleCopyBundleURL(main));
        EXPECT_EQ(pathOf(static_cast<CFURLRef>(url.object)), c.bundle) << c.executable;
        EXPECT_TRUE(CFURLHasDirectoryPath(static_cast<CFURLRef>(url.object)));
    }
    // Back to the application case, so the identifier is read from the Info.plist written above.
    VQXSetMainExecutablePath(cases[0].executable.c_str());
    EXPECT_EQ(text(CFBundleGetIdentifier(CFBundleGetMainBundle())), "com.example.app");
}

TEST_F(CFBundleFiles, WithoutATestPathTheMainBundleIsTheRunningProgramsFolder)
{
    // earlier is the running program's main bundle. Its URL is copied after the path switch and
    // must still name that program's folder.
    CFBundleRef earlier = CFBundleGetMainBundle();
    VQXSetMainExecutablePath((root + "/x/program").c_str());
    Released earlierURL(CFBundleCopyBundleURL(earlier)); // still valid after the switch
    VQXSetMainExecutablePath(nullptr);
    Released url(CFBundleCopyBundleURL(CFBundleGetMainBundle()));
    // /proc/self/exe links to the running executable, and its parent folder is the expected main
    // bundle.
    EXPECT_EQ(pathOf(static_cast<CFURLRef>(url.object)), fs::read_symlink("/proc/self/exe").parent_path().string());
    EXPECT_EQ(pathOf(static_cast<CFURLRef>(earlierURL.object)), pathOf(static_cast<CFURLRef>(url.object)));
}

TEST_F(CFBundleFiles, BundleReadsItsInformationDictionary)
{
    // The Info.plist sits under Contents, as in an application.
    write("App.app/Contents/Info.plist",
          plist("<key>CFBundleIdentifier</key><string>com.example.deep</string>\n"
                "<key>CFBundleShortVersionString</key><string>2.0.64</string>\n"
                "<key>Count</key><integer>-7</integer>\n<key>Flag</key><true/>\n"
                "<key>List</key><array><string>a</string><real>1.5</real></array>\n"));
    // The Info.plist sits at the folder's top level, which is also read.
    write("Driver.dext/Info.plist", plist("<key>CFBundleIdentifier</key><string>com.example.shallow</string>\n"
                                          "<key>CFBundleVersion</key><string>12</string>\n"));
    // An integer where the identifier should be, which is not used as one.
    write("Numbered.dext/Info.plist", plist("<key>CFBundleIdentifier</key><integer>5</integer>\n"));
    // A property list cut off partway, which cannot be parsed.
    write("Broken.dext/Info.plist", "<plist><dict><key>CFBundleIdentifier</key>");
    // Beyond the bounds of a list the library reads: nested too deep, or too many objects.
    std::string opening, closing, wide;
    // Each loop adds 100000 items. The nested form comes to 1,500,000 characters (7 + 8 per level)
    // and the wide array to 700,000.
    for (int i = 0; i < 100000; ++i) {
        opening += "<array>";
        closing += "</array>";
        wide += "<true/>";
    }
    const std::string nested = opening + closing;
    write("Deep.dext/Info.plist", plist("<key>CFBundleIdentifier</key><string>com.example.deep</string>\n"
                                        "<key>Padding</key>" + nested + "\n"));
    write("Wide.dext/Info.plist", plist("<key>CFBundleIdentifier</key><string>com.example.wide</string>\n"
                                        "<key>Padding</key><array>" + wide + "</array>\n"));
    // A folder with no Info.plist at all.
    fs::create_directories(root + "/Empty.dext");
    write("file.txt", "not a bundle");

    Released deep(createBundle(root + "/App.app"));
    // The guard stores a const CFTypeRef, hence the const_cast back to a bundle.
    auto* app = static_cast<CFBundleRef>(const_cast<void*>(deep.object));
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(text(CFBundleGetIdentifier(app)), "com.example.deep");
    EXPECT_EQ(text(static_cast<CFStringRef>(CFBundleGetValueForInfoDictionaryKey(app, CFSTR("CFBundleShortVersionString")))),
              "2.0.64");
    // Numbers are compared through their description, so the integer -7 reads back as "-7".
    Released count(CFCopyDescription(CFBundleGetValueForInfoDictionaryKey(app, CFSTR("Count"))));
    EXPECT_EQ(text(static_cast<CFStringRef>(count.object)), "-7");
    EXPECT_EQ(CFBundleGetValueForInfoDictionaryKey(app, CFSTR("Flag")), kCFBooleanTrue);
    auto list = static_cast<CFArrayRef>(CFBundleGetValueForInfoDictionaryKey(app, CFSTR("List")));
    ASSERT_EQ(CFArrayGetCount(list), 2);
    Released real(CFCopyDescription(CFArrayGetValueAtIndex(list, 1)));
    EXPECT_EQ(text(static_cast<CFStringRef>(real.object)), "1.5");
    // A key absent from the dictionary gives null, not an empty value.
    EXPECT_EQ(CFBundleGetValueForInfoDictionaryKey(app, CFSTR("Missing")), nullptr);

    Released shallow(createBundle(root + "/Driver.dext"));
    auto* dext = static_cast<CFBundleRef>(const_cast<void*>(shallow.object));
    EXPECT_EQ(text(CFBundleGetIdentifier(dext)), "com.example.shallow");
    EXPECT_EQ(text(static_cast<CFStringRef>(CFBundleGetValueForInfoDictionaryKey(dext, CFSTR("CFBundleVersion")))), "12");

    // Folders whose property list gives no usable identifier are bundles without one.
    for (const char* name : { "/Numbered.dext", "/Broken.dext", "/Empty.dext", "/Deep.dext", "/Wide.dext" }) {
        // Each of these folders still yields a bundle object, and only the identifier is missing.
        // A plain file or a missing path, checked next, gives no bundle at all.
        Released b(createBundle(root + name));
        ASSERT_NE(b.object, nullptr) << name;
        EXPECT_EQ(CFBundleGetIdentifier(static_cast<CFBundleRef>(const_cast<void*>(b.object))), nullptr) << name;
    }
    // What is no folder is no bundle.
    for (const char* name : { "/file.txt", "/missing" })
        EXPECT_EQ(createBundle(root + name), nullptr) << name;
}

TEST(CFURL, FileURLFormsAndPaths)
{
    // In the URL string the doubled slash is collapsed and the space is escaped as %20. The file
    // system path keeps the space and drops the trailing slash.
    Released app(urlFor("/tmp//VQX Status.app/", true));
    auto* url = static_cast<CFURLRef>(app.object);
    EXPECT_EQ(text(CFURLGetString(url)), "file:///tmp/VQX%20Status.app/");
    Released description(CFCopyDescription(url));
    EXPECT_EQ(text(static_cast<CFStringRef>(description.object)), "file:///tmp/VQX%20Status.app/");
    Released path(CFURLCopyFileSystemPath(url, kCFURLPOSIXPathStyle));
    EXPECT_EQ(text(static_cast<CFStringRef>(path.object)), "/tmp/VQX Status.app");

    // Appending a component with several parts and isDirectory true leaves exactly one trailing
    // slash.
    Released folder(CFURLCreateCopyAppendingPathComponent(kCFAllocatorDefault, url, CFSTR("Contents/Library/SystemExtensions"), true));
    EXPECT_EQ(text(CFURLGetString(static_cast<CFURLRef>(folder.object))),
              "file:///tmp/VQX%20Status.app/Contents/Library/SystemExtensions/");
    // '#' and '%' become %23 and %25, and each non-ASCII byte is escaped on its own. Without a
    // directory flag the URL has no trailing slash.
    Released file(urlFor("/tmp/a#b%c\xC3\xA9", false));
    EXPECT_EQ(text(CFURLGetString(static_cast<CFURLRef>(file.object))), "file:///tmp/a%23b%25c%C3%A9");
    EXPECT_FALSE(CFURLHasDirectoryPath(static_cast<CFURLRef>(file.object)));

    // A relative path is resolved against the current directory when the file system form is
    // produced.
    Released relative(urlFor("sub/x", false));
    EXPECT_EQ(pathOf(static_cast<CFURLRef>(relative.object)), (fs::current_path() / "sub/x").string());
    // An empty path gives no URL at all.
    EXPECT_EQ(urlFor("", true), nullptr);
}

TEST(CFURL, FileSystemRepresentationNeedsRoomForTheNul)
{
    Released url(urlFor("/abc", false));
    UInt8 buffer[8];
    std::fill(std::begin(buffer), std::end(buffer), 'x');
    // "/abc" is 4 characters plus the NUL, so it needs 5 bytes. A length of 4 fails and leaves
    // even the first byte as it was.
    EXPECT_FALSE(CFURLGetFileSystemRepresentation(static_cast<CFURLRef>(url.object), true, buffer, 4));
    EXPECT_EQ(buffer[0], 'x') << "nothing written when it does not fit";
    EXPECT_TRUE(CFURLGetFileSystemRepresentation(static_cast<CFURLRef>(url.object), true, buffer, 5));
    EXPECT_STREQ(reinterpret_cast<char*>(buffer), "/abc");
}

TEST_F(CFBundleFiles, EnumeratorListsOneFolderSortedByName)
{
    // The root gets a bundle folder, a file, a dot-file, a nested folder and a symlink to it. Only
    // top-level names should be listed, never "d" or "e".
    write("b.dext/Info.plist", "");
    write("a.txt", "");
    write(".hidden", "");
    write("c/d/e", "");
    // A link to a folder is listed as "link" with no trailing slash, unlike real folders.
    fs::create_directory_symlink(root + "/c", root + "/link");
    Released folder(urlFor(root, true));

    auto list = [&](CFURLEnumeratorOptions options) {
        std::vector<std::string> names;
        Released e(CFURLEnumeratorCreateForDirectoryURL(kCFAllocatorDefault, static_cast<CFURLRef>(folder.object), options, nullptr));
        CFURLRef url = nullptr;
        // Seeded with a non-null value, so the check below proves that a clean listing leaves
        // error null.
        CFErrorRef error = reinterpret_cast<CFErrorRef>(1);
        while (CFURLEnumeratorGetNextURL(static_cast<CFURLEnumeratorRef>(e.object), &url, &error) == kCFURLEnumeratorSuccess) {
            std::string s = text(CFURLGetString(url));
            // Keeps the last component along with a folder's trailing slash. Searching for '/'
            // from size()-2 skips that final slash, so ".../c/" gives "c/".
            names.push_back(s.substr(s.rfind('/', s.size() - 2) + 1));
        }
        EXPECT_EQ(error, nullptr);
        return names;
    };
    EXPECT_EQ(list(kCFURLEnumeratorDefaultBehavior),
              (std::vector<std::string> { ".hidden", "a.txt", "b.dext/", "c/", "link" }));
    // Skipping invisibles drops only the dot-file and keeps the order.
    EXPECT_EQ(list(kCFURLEnumeratorSkipInvisibles), (std::vector<std::string> { "a.txt", "b.dext/", "c/", "link" }));
}

TEST_F(CFBundleFiles, EnumeratorOfAMissingFolderReportsOneErrorThenEnds)
{
    Released folder(urlFor(root + "/missing", true));
    Released e(CFURLEnumeratorCreateForDirectoryURL(kCFAllocatorDefault, static_cast<CFURLRef>(folder.object),
                                                    kCFURLEnumeratorDefaultBehavior, nullptr));
    ASSERT_NE(e.object, nullptr);
    auto enumerator = static_cast<CFURLEnumeratorRef>(e.object);
    CFURLRef url = nullptr;
    // A missing folder gives one kCFURLEnumeratorError and then kCFURLEnumeratorEnd. The error
    // pointer may be null, and url is never set.
    EXPECT_EQ(CFURLEnumeratorGetNextURL(enumerator, &url, nullptr), kCFURLEnumeratorError);
    EXPECT_EQ(CFURLEnumeratorGetNextURL(enumerator, &url, nullptr), kCFURLEnumeratorEnd);
    EXPECT_EQ(url, nullptr);
    // Asking for recursion gives no enumerator at all, instead of one that fails later.
    EXPECT_EQ(CFURLEnumeratorCreateForDirectoryURL(kCFAllocatorDefault, static_cast<CFURLRef>(folder.object),
                                                   1UL << 0 /* recursive: not offered */, nullptr),
              nullptr);
}

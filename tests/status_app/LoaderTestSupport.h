// Helpers for the DextLoader tests: a system that only records the
// requests it is given, a fake application bundle that becomes the main
// bundle, and a capture of the log lines written to standard error.
#pragma once

#include "DextLoader.h"

#include <VQXMachine/MainBundle.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace loadertest {

// Status texts that several tests expect, byte for byte.
inline const std::string kRegistered
    = "The registration of the VQX Driver was successful.\n\nYou may now use your VQX hardware.";
inline const std::string kUpgraded
    = "The upgrade of the VQX Driver was successful.\n\nPlease power cycle your VQX hardware to use the new version.";
inline const std::string kUnregistered
    = "The unregistration of the VQX Driver was successful.  The VQX Driver has been removed from your system.";
inline const std::string kAlreadyInstalled = "VQX Driver not re-installed, because this version is already installed.";

namespace fs = std::filesystem;

// Takes every request and keeps it, delegate included, so that a test can
// deliver the callbacks as the platform would.
struct RecordingSystem {
    struct Request {
        vqxmachine::RequestKind kind;
        std::string identifier;
        std::string applicationBundlePath;
        std::shared_ptr<vqxmachine::ExtensionRequestDelegate> delegate;
    };

    DextLoader::RequestSubmitter submitter()
    {
        return [this](vqxmachine::RequestKind kind, const std::string& identifier, const std::string& path,
                      std::shared_ptr<vqxmachine::ExtensionRequestDelegate> delegate) {
            requests.push_back({ kind, identifier, path, std::move(delegate) });
            return answer;
        };
    }
    vqxmachine::ExtensionRequestDelegate& last() { return *requests.back().delegate; }

    std::vector<Request> requests;
    IOReturn answer = kIOReturnSuccess;
};

inline vqxmachine::ExtensionProperties installed(const std::string& shortVersion, const std::string& build,
                                                 bool enabled = true)
{
    vqxmachine::ExtensionProperties p;
    p.bundleIdentifier = DextLoader::kDextIdentifier;
    p.bundleShortVersion = shortVersion;
    p.bundleVersion = build;
    p.isEnabled = enabled;
    return p;
}

// A temporary "VQX Status.app" that is the main bundle while the object
// lives; entries are added to its Contents/Library/SystemExtensions.
class FakeApplication {
public:
    FakeApplication()
    {
        char pattern[] = "/tmp/vqx-loader-XXXXXX";
        if (::mkdtemp(pattern))
            mRoot = pattern;
        mBundle = mRoot + "/VQX Status.app";
        fs::create_directories(mBundle + "/Contents/MacOS");
        std::string executable = mBundle + "/Contents/MacOS/VQX Status";
        VQXSetMainExecutablePath(executable.c_str());
    }
    ~FakeApplication()
    {
        VQXSetMainExecutablePath(nullptr);
        std::error_code ec;
        fs::remove_all(mRoot, ec);
    }
    FakeApplication(const FakeApplication&) = delete;
    FakeApplication& operator=(const FakeApplication&) = delete;

    const std::string& bundlePath() const { return mBundle; }
    std::string extensionsFolder() const { return mBundle + "/Contents/Library/SystemExtensions"; }

    // A driver-extension bundle (Info.plist at its top) in the extensions folder.
    void addExtension(const std::string& folderName, const std::string& identifier, const std::string& shortVersion,
                      const std::string& build) const
    {
        std::string dir = extensionsFolder() + "/" + folderName;
        fs::create_directories(dir);
        std::ofstream(dir + "/Info.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
            << "<key>CFBundleIdentifier</key><string>" << identifier << "</string>\n"
            << "<key>CFBundleShortVersionString</key><string>" << shortVersion << "</string>\n"
            << "<key>CFBundleVersion</key><string>" << build << "</string>\n</dict>\n</plist>\n";
    }
    void addFile(const std::string& name) const
    {
        fs::create_directories(extensionsFolder());
        std::ofstream(extensionsFolder() + "/" + name) << "not a bundle";
    }

private:
    std::string mRoot;
    std::string mBundle;
};

// Collects what is written to a standard stream (standard error by default)
// between construction and text().
class StreamCapture {
public:
    explicit StreamCapture(FILE* stream = stderr) : mStream(stream)
    {
        std::fflush(mStream);
        mFile = std::tmpfile();
        mSaved = ::dup(::fileno(mStream));
        ::dup2(::fileno(mFile), ::fileno(mStream));
    }
    ~StreamCapture()
    {
        restore();
        std::fclose(mFile);
    }
    std::string text()
    {
        restore();
        std::string out;
        std::rewind(mFile);
        for (int c; (c = std::fgetc(mFile)) != EOF;)
            out.push_back(static_cast<char>(c));
        return out;
    }

private:
    void restore()
    {
        if (mSaved < 0)
            return;
        std::fflush(mStream);
        ::dup2(mSaved, ::fileno(mStream));
        ::close(mSaved);
        mSaved = -1;
    }
    FILE* mStream;
    FILE* mFile = nullptr;
    int mSaved = -1;
};

// The messages of the log lines in `log` (the part after NSLog's "] "), each
// with its line feed.
inline std::vector<std::string> logMessages(const std::string& log)
{
    std::vector<std::string> messages;
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        std::string line = log.substr(start, end == std::string::npos ? std::string::npos : end - start + 1);
        size_t at = line.find("] ");
        messages.push_back(at == std::string::npos ? line : line.substr(at + 2));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return messages;
}

} // namespace loadertest

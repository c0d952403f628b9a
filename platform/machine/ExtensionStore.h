// The machine's folder of installed driver extensions, kept between its runs:
// one "<identifier>.dext" copy per installed extension.
//
// The installed copies are read once, when the store is prepared at start,
// and each when it is installed; requests are answered from what was read.
// A bundle is installed in two steps: copied (within copyBundle's bounds)
// into a staging folder of the store and read from there, then put in place
// by one rename, so that an installed copy is the old or the new one whole,
// whenever the machine ends. Staging folders left by a machine that ended
// part way are removed when the store is prepared.
#pragma once

#include "ExtensionBundle.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace machine {

// A bundle copied into the store's staging area and read from there: what
// an install puts in place. Removed when dropped without being installed.
class StagedExtension {
public:
    StagedExtension(std::string folder, ExtensionBundle bundle);
    ~StagedExtension();
    StagedExtension(StagedExtension&& other) noexcept;
    StagedExtension(const StagedExtension&) = delete;
    StagedExtension& operator=(const StagedExtension&) = delete;
    StagedExtension& operator=(StagedExtension&& other) noexcept;

    // Read from the copy.
    const ExtensionBundle& bundle() const { return mBundle; }

private:
    friend class ExtensionStore;
    std::string mFolder; // the staging folder; empty once installed
    ExtensionBundle mBundle;
};

class ExtensionStore {
public:
    explicit ExtensionStore(std::string root);

    const std::string& root() const { return mRoot; }
    // Creates the folder (owner-only) when it is missing, removes what an
    // install or removal cut short left there, and reads the installed
    // copies. False with `error` set on failure.
    bool prepare(std::string* error);

    // As read.
    std::vector<ExtensionBundle> installed() const;
    std::optional<ExtensionBundle> installed(const std::string& identifier) const;

    struct Staging {
        std::optional<StagedExtension> staged;
        std::string refusal; // what in the bundle may not be copied, and why
        std::string failure; // what could not be written
    };
    // Copies the bundle into a staging folder and reads the copy.
    Staging stage(const ExtensionBundle& bundle);
    // Puts the staged copy in place of the installed one with its
    // identifier, if any. Nothing with `error` set on failure.
    std::optional<ExtensionBundle> install(StagedExtension staged, std::string* error);
    bool remove(const std::string& identifier, std::string* error);

    // The default folder: $XDG_DATA_HOME/vqx-machine/SystemExtensions, else
    // ~/.local/share/vqx-machine/SystemExtensions.
    static std::string defaultRoot();

private:
    std::string pathFor(const std::string& identifier) const;
    // A new, empty staging folder; empty with `error` set on failure.
    std::string makeStagingFolder(std::string* error) const;
    // With mMutex held: the copy read for `bundle` replaces any of its identifier.
    void remember(ExtensionBundle bundle);

    const std::string mRoot;
    mutable std::mutex mMutex;
    std::vector<ExtensionBundle> mInstalled; // in folder order
};

} // namespace machine

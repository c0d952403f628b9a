// The machine's folder of installed driver extensions, kept between its runs:
// one "<identifier>.dext" copy per installed extension.
#pragma once

#include "ExtensionBundle.h"

#include <string>
#include <vector>

namespace machine {

class ExtensionStore {
public:
    explicit ExtensionStore(std::string root);

    const std::string& root() const { return mRoot; }
    // Creates the folder (owner-only) when it is missing; false with `error` set on failure.
    bool prepare(std::string* error);

    std::vector<ExtensionBundle> installed() const;
    std::optional<ExtensionBundle> installed(const std::string& identifier) const;

    // Copies the bundle in, replacing an installed copy with its identifier.
    // The copy appears whole or not at all. Nothing with `error` set on failure.
    std::optional<ExtensionBundle> install(const ExtensionBundle& bundle, std::string* error);
    bool remove(const std::string& identifier, std::string* error);

    // The default folder: $XDG_DATA_HOME/vqx-machine/SystemExtensions, else
    // ~/.local/share/vqx-machine/SystemExtensions.
    static std::string defaultRoot();

private:
    std::string pathFor(const std::string& identifier) const;
    std::string mRoot;
};

} // namespace machine

// vqx-codesign: signs programs and modules for the machine, as the
// platform's codesign does: the entitlements file is embedded in the
// executable's signature (Signature.h), where the machine reads it.
//
//   vqx-codesign --entitlements FILE PATH...   sign (replacing any signature)
//   vqx-codesign --remove-signature PATH...    take the signature off
//   vqx-codesign --display PATH                print the signed entitlements
#include "Entitlements.h"
#include "RegularFile.h"
#include "Signature.h"

#include <CLI/CLI.hpp>

#include <cstdio>

int main(int argc, char** argv)
{
    CLI::App app { "Signs programs and driver modules with entitlements for the simulated machine." };
    std::string entitlementsFile;
    bool remove = false, display = false;
    std::vector<std::string> paths;
    auto* sign = app.add_option("--entitlements", entitlementsFile, "entitlements property list to sign with")
                     ->check(CLI::ExistingFile);
    // The three modes exclude one another through CLI11, so at most one of them is given.
    auto* removal = app.add_flag("--remove-signature", remove, "take the signature off")->excludes(sign);
    app.add_flag("-d,--display", display, "print the entitlements the file is signed with")
        ->excludes(sign)
        ->excludes(removal);
    app.add_option("paths", paths, "programs or modules")->required()->check(CLI::ExistingFile);
    CLI11_PARSE(app, argc, argv);

    // Prints each signed file's entitlements raw, one after another. An unsigned file is reported
    // and skipped, and the exit status becomes 1 once any file was unsigned.
    if (display) {
        int status = 0;
        for (const auto& path : paths) {
            auto entitlements = codesign::embeddedEntitlements(path);
            if (!entitlements) {
                std::fprintf(stderr, "vqx-codesign: %s is not signed\n", path.c_str());
                status = 1;
                continue;
            }
            std::fwrite(entitlements->data(), 1, entitlements->size(), stdout);
        }
        return status;
    }
    // With no mode given, a usage line is printed and the program exits with 2.
    if (!remove && entitlementsFile.empty()) {
        std::fprintf(stderr, "vqx-codesign: --entitlements FILE, --remove-signature or --display\n");
        return 2;
    }
    std::string entitlements;
    // The entitlements are read and checked once, before any path is touched, so a bad list leaves
    // every file as it was.
    if (!remove) {
        const codesign::FileRead file = codesign::readRegularFile(entitlementsFile, codesign::kMaxEntitlementsBytes);
        if (!file.contents) {
            std::fprintf(stderr, "vqx-codesign: %s is refused: %s\n", entitlementsFile.c_str(), file.problem.c_str());
            return 1;
        }
        entitlements = *file.contents;
        std::string refusal;
        if (!codesign::isEntitlementsList(entitlements, &refusal)) {
            // An empty refusal means the parse gave no reason, so the text reports only that the
            // file is not a dictionary.
            if (refusal.empty())
                std::fprintf(stderr, "vqx-codesign: %s is not a property-list dictionary\n", entitlementsFile.c_str());
            else
                std::fprintf(stderr, "vqx-codesign: %s is refused: %s\n", entitlementsFile.c_str(), refusal.c_str());
            return 1;
        }
    }
    // Stops at the first path that fails: earlier paths stay signed or unsigned, and later ones
    // are left untouched.
    for (const auto& path : paths) {
        std::string error;
        if (!(remove ? codesign::removeSignature(path, &error) : codesign::sign(path, entitlements, &error))) {
            std::fprintf(stderr, "vqx-codesign: %s\n", error.c_str());
            return 1;
        }
    }
    return 0;
}

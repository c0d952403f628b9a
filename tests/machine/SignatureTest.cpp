// The stand-in's code signature: signing appends the entitlements to the
// file, signing again replaces them, removing the signature gives back the
// file's own bytes, and a file that merely ends like a signature is taken
// for unsigned and left whole.
#include "MachineHarness.h"
#include "Signature.h"

#include <gtest/gtest.h>

using namespace machinetest;

TEST(Signature, SigningReplacesAndRemovalRestoresTheFile)
{
    TempFolder folder;
    const std::string path = folder.path() + "/program";
    const std::string program = std::string("\x7F" "ELF program bytes\0\x01", 21);
    writeFile(path, program);
    EXPECT_FALSE(codesign::embeddedEntitlements(path));

    std::string error;
    ASSERT_TRUE(codesign::sign(path, entitlementsList("<key>a</key><true/>"), &error)) << error;
    EXPECT_EQ(codesign::embeddedEntitlements(path), entitlementsList("<key>a</key><true/>"));
    EXPECT_EQ(fileContents(path).substr(0, program.size()), program);

    const std::string shorter = entitlementsList("");
    ASSERT_TRUE(codesign::sign(path, shorter, &error)) << error;
    EXPECT_EQ(codesign::embeddedEntitlements(path), shorter);
    EXPECT_EQ(fileContents(path).size(), program.size() + shorter.size() + 12) << "the first signature is gone";

    ASSERT_TRUE(codesign::removeSignature(path, &error)) << error;
    EXPECT_EQ(fileContents(path), program);
    EXPECT_FALSE(codesign::embeddedEntitlements(path));
    ASSERT_TRUE(codesign::removeSignature(path, &error)) << error;
    EXPECT_EQ(fileContents(path), program) << "an unsigned file is left as it is";
}

TEST(Signature, AFileThatOnlyEndsLikeASignatureIsUnsigned)
{
    TempFolder folder;
    const std::string path = folder.path() + "/program";
    // The magic, after a length that reaches before the file's start.
    const std::string program = std::string("tiny\xFF\xFF\x00\x00", 8) + "VQXSIGN1";
    writeFile(path, program);
    EXPECT_FALSE(codesign::embeddedEntitlements(path));

    std::string error;
    ASSERT_TRUE(codesign::sign(path, entitlementsList(""), &error)) << error;
    EXPECT_EQ(fileContents(path).substr(0, program.size()), program) << "nothing of the file was taken for a signature";
    EXPECT_EQ(codesign::embeddedEntitlements(path), entitlementsList(""));
}

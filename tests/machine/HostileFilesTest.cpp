// Files any program of the user can hand the machine, to stall or exhaust
// it: a named pipe, a link to /dev/zero, a file over its size limit, and
// property lists whose entity or character references take minutes to
// decode. Delivered as an extension's Info.plist, as its executable (or the
// executable's signature) and as a client's signature, each is refused at
// once with a reason, while other clients are served; the machine then ends
// at once when told, with nothing installed lost. An installed extension's
// Info.plist is read when it is installed and when the machine starts, not
// for every request; and the machine ends when told even while one of its
// threads is held in a file.
#include "MachineHarness.h"
#include "OpenGate.h"
#include "OversizedLists.h"
#include "Signature.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using namespace machinetest;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

const std::string kIdentifier = VQX_DEXT_IDENTIFIER;
// "About a second", with room for a busy host and the sanitizers.
constexpr auto kAboutASecond = 1500ms;
// The machine's limits on what it reads.
constexpr size_t kMaxInfoPlistBytes = size_t(4) << 20;
constexpr size_t kMaxBundleBytes = size_t(64) << 20;
const std::string kTooCostly = "references (&...;) that would move more than 16 MiB of text to decode";
const std::string kNotRegular = "it is not a regular file";

std::string repeat(const std::string& text, size_t times)
{
    std::string out;
    for (size_t i = 0; i < times; ++i)
        out += text;
    return out;
}

std::string dextOf(const std::string& application)
{
    return application + "/Contents/Library/SystemExtensions/" + kIdentifier + ".dext";
}

const std::string& builtInfoPlist()
{
    static const std::string text = fileContents(dextOf(VQX_APP_BUNDLE) + "/Info.plist");
    return text;
}

// The built Info.plist, valid as it is, with `entries` at the top of its dictionary.
std::string infoPlistWith(const std::string& entries)
{
    std::string text = builtInfoPlist();
    const size_t dict = text.find("<dict>") + 6;
    return text.insert(dict, entries);
}

// Text that would take libplist minutes to decode: 1 MB, 600 KB.
std::string manyEntityReferences() { return "<key>Padding</key><string>" + repeat("&amp;", 200000) + "</string>"; }
std::string manyCharacterReferences() { return "<key>Padding</key><string>" + repeat("&#x41;", 100000) + "</string>"; }

// A comment that makes `list` exactly `size` bytes long.
std::string paddedTo(const std::function<std::string(const std::string&)>& list, size_t size)
{
    const size_t frame = list("<!---->").size();
    return list("<!--" + std::string(size - frame, 'x') + "-->");
}

// Appends a signature block as any program can, however large.
void appendSignatureBlock(const std::string& path, const std::string& list)
{
    const auto length = static_cast<uint32_t>(list.size());
    const char trailer[4] = { static_cast<char>(length), static_cast<char>(length >> 8),
                              static_cast<char>(length >> 16), static_cast<char>(length >> 24) };
    std::ofstream(path, std::ios::binary | std::ios::app) << list << std::string(trailer, 4) << "VQXSIGN1";
}

enum class Kind { NamedPipe, LinkToDevZero, OverTheSizeLimit, EntityReferences, CharacterReferences };
enum class Target { InfoPlist, Executable, ClientSignature };

void replaceBySpecialFile(const std::string& path, Kind kind)
{
    fs::remove(path);
    if (kind == Kind::NamedPipe)
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    else
        fs::create_symlink("/dev/zero", path);
}

void makeHostileInfoPlist(const std::string& path, Kind kind)
{
    switch (kind) {
    case Kind::NamedPipe:
    case Kind::LinkToDevZero: return replaceBySpecialFile(path, kind);
    // Valid, and only its size is wrong: a comment fills it.
    case Kind::OverTheSizeLimit: return writeFile(path, paddedTo(infoPlistWith, kMaxInfoPlistBytes + 1));
    case Kind::EntityReferences: return writeFile(path, infoPlistWith(manyEntityReferences()));
    case Kind::CharacterReferences: return writeFile(path, infoPlistWith(manyCharacterReferences()));
    }
}

std::string driverKitKeys() { return "<key>com.apple.developer.driverkit</key><true/>"; }

void makeHostileExecutable(const std::string& path, Kind kind)
{
    switch (kind) {
    case Kind::NamedPipe:
    case Kind::LinkToDevZero: return replaceBySpecialFile(path, kind);
    case Kind::OverTheSizeLimit: {
        // The signed module, its bundle over the limit (the file sparse).
        const std::string signature = codesign::embeddedEntitlements(path).value_or("");
        removeSignature(path);
        fs::resize_file(path, kMaxBundleBytes + 1);
        return signWithList(path, signature);
    }
    case Kind::EntityReferences: return signWithList(path, entitlementsList(driverKitKeys() + manyEntityReferences()));
    case Kind::CharacterReferences:
        return signWithList(path, entitlementsList(driverKitKeys() + manyCharacterReferences()));
    }
}

std::string installKeys() { return "<key>com.apple.developer.system-extension.install</key><true/>"; }

void makeHostileSignature(const std::string& path, Kind kind)
{
    const auto list = [](const std::string& more) { return entitlementsList(installKeys() + more); };
    switch (kind) {
    case Kind::OverTheSizeLimit:
        removeSignature(path);
        return appendSignatureBlock(path, paddedTo(list, codesign::kMaxEntitlementsBytes + 1));
    case Kind::EntityReferences: return signWithList(path, list(manyEntityReferences()));
    case Kind::CharacterReferences: return signWithList(path, list(manyCharacterReferences()));
    default: FAIL() << "no such signature";
    }
}

struct HostileCase {
    const char* name;
    Target target;
    Kind kind;
    std::string outcome; // in the requester's output; for a client's signature, its refusal in the machine's
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileFile : public ::testing::TestWithParam<HostileCase> { };

std::string refusedInfoPlist(const std::string& reason)
{
    return "failed 9 main=1 The extension failed validation: the extension's Info.plist is refused: " + reason + ".";
}

std::string refusedExecutable(const std::string& reason)
{
    return "failed 9 main=1 The extension failed validation: " + reason + ".";
}

// The machine's folder of installed extensions holds the built extension's
// copy whole, and nothing else.
void expectInstalledCopyWhole(const TestMachine& machine)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(machine.extensionsFolder()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string> { kIdentifier + ".dext" });
    const std::string copy = machine.extensionsFolder() + "/" + kIdentifier + ".dext/";
    EXPECT_EQ(fileContents(copy + "Info.plist"), builtInfoPlist());
    EXPECT_EQ(fileContents(copy + kIdentifier), fileContents(dextOf(VQX_APP_BUNDLE) + "/" + kIdentifier));
}

} // namespace

// The built extension is installed at start. One requester asks to activate
// a copy of it whose file is hostile (or is signed with a hostile list), and
// at once another asks for the installed copy's properties.
TEST_P(HostileFile, IsRefusedAtOnceWhileOthersAreServedAndTheMachineEndsWhenTold)
{
    const auto& c = GetParam();
    MachineSetup setup;
    setup.standardError = true;
    TestMachine machine(setup);
    ASSERT_TRUE(machine.running());
    const std::string app = makeApplication(machine.folder(), "Hostile", "3.0.0", "1");
    std::string requester = "extension_requester";
    if (c.target == Target::InfoPlist)
        makeHostileInfoPlist(dextOf(app) + "/Info.plist", c.kind);
    else if (c.target == Target::Executable)
        makeHostileExecutable(extensionExecutable(app), c.kind);
    else
        makeHostileSignature(requester = copyOfClient(machine.folder(), "extension_requester", "hostile"), c.kind);

    const auto deadline = Clock::now() + kAboutASecond;
    auto hostile = machine.start(requester, { "activate", kIdentifier, app });
    auto other = machine.start("extension_requester", { "properties", kIdentifier });
    EXPECT_EQ(other->wait(kAboutASecond), 0) << "another client's request waited: " << other->output();
    EXPECT_TRUE(has(other->output(), "found 1 main=1")) << other->output();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    EXPECT_EQ(hostile->wait(std::max(left, 0ms)), 0) << "not refused within about a second";
    if (c.target == Target::ClientSignature) {
        EXPECT_TRUE(has(hostile->output(), "failed 2 main=1")) << "not counted as unsigned: " << hostile->output();
        EXPECT_TRUE(machine.waitForOutput("is refused (" + c.outcome + "); it counts as unsigned", 1s))
            << machine.output();
    } else {
        EXPECT_TRUE(has(hostile->output(), c.outcome)) << hostile->output();
    }

    EXPECT_EQ(machine.end(SIGINT, kAboutASecond), 0) << "the machine did not end when told";
    EXPECT_TRUE(has(machine.output(), "vqx-machine: ending on SIGINT")) << machine.output();
    expectInstalledCopyWhole(machine);
}

INSTANTIATE_TEST_SUITE_P(
    Files, HostileFile,
    ::testing::Values(
        HostileCase { "InfoPlistNamedPipe", Target::InfoPlist, Kind::NamedPipe, refusedInfoPlist(kNotRegular) },
        HostileCase { "InfoPlistLinkToDevZero", Target::InfoPlist, Kind::LinkToDevZero, refusedInfoPlist(kNotRegular) },
        HostileCase { "InfoPlistOverTheSizeLimit", Target::InfoPlist, Kind::OverTheSizeLimit,
                      refusedInfoPlist("it is larger than 4 MiB") },
        HostileCase { "InfoPlistEntityReferences", Target::InfoPlist, Kind::EntityReferences,
                      refusedInfoPlist(kTooCostly) },
        HostileCase { "InfoPlistCharacterReferences", Target::InfoPlist, Kind::CharacterReferences,
                      refusedInfoPlist(kTooCostly) },
        HostileCase { "ExecutableNamedPipe", Target::Executable, Kind::NamedPipe,
                      refusedExecutable("the extension's executable is refused: " + kNotRegular) },
        HostileCase { "ExecutableLinkToDevZero", Target::Executable, Kind::LinkToDevZero,
                      refusedExecutable("the extension's executable is refused: " + kNotRegular) },
        HostileCase { "ExecutableOverTheSizeLimit", Target::Executable, Kind::OverTheSizeLimit,
                      refusedExecutable("the bundle is larger than 64 MiB") },
        HostileCase { "ExecutableSignedWithEntityReferences", Target::Executable, Kind::EntityReferences,
                      refusedExecutable("the signature of the extension's executable is refused: " + kTooCostly) },
        HostileCase { "ExecutableSignedWithCharacterReferences", Target::Executable, Kind::CharacterReferences,
                      refusedExecutable("the signature of the extension's executable is refused: " + kTooCostly) },
        HostileCase { "ClientSignatureOverTheSizeLimit", Target::ClientSignature, Kind::OverTheSizeLimit,
                      "a signature larger than 1 MiB" },
        HostileCase { "ClientSignatureEntityReferences", Target::ClientSignature, Kind::EntityReferences, kTooCostly },
        HostileCase { "ClientSignatureCharacterReferences", Target::ClientSignature, Kind::CharacterReferences,
                      kTooCostly }),
    [](const auto& info) { return std::string(info.param.name); });

// vqx-codesign refuses the same files as entitlements, at once and saying why.
TEST(HostileFiles, TheSigningToolRefusesThemAsEntitlements)
{
    TempFolder folder;
    const std::string program = copyOfClient(folder.path(), "unit_probe", "program");
    const auto list = [](const std::string& more) { return entitlementsList(installKeys() + more); };
    const std::pair<Kind, std::string> cases[] = {
        { Kind::NamedPipe, kNotRegular },
        { Kind::LinkToDevZero, kNotRegular },
        { Kind::OverTheSizeLimit, "it is larger than 1 MiB" },
        { Kind::EntityReferences, kTooCostly },
        { Kind::CharacterReferences, kTooCostly },
    };
    for (const auto& [kind, reason] : cases) {
        const std::string file = folder.path() + "/hostile.entitlements";
        if (kind == Kind::NamedPipe || kind == Kind::LinkToDevZero)
            replaceBySpecialFile(file, kind);
        else if (kind == Kind::OverTheSizeLimit)
            writeFile(file, paddedTo(list, codesign::kMaxEntitlementsBytes + 1));
        else
            writeFile(file, list(kind == Kind::EntityReferences ? manyEntityReferences() : manyCharacterReferences()));
        SCOPED_TRACE(reason);
        Process codesign({ VQX_CODESIGN_PROGRAM, "--entitlements", file, program }, {}, true);
        EXPECT_EQ(codesign.wait(kAboutASecond), 1) << "not refused within about a second";
        EXPECT_TRUE(has(codesign.output(), "is refused: " + reason)) << codesign.output();
        fs::remove(file);
    }
}

// A program of the user puts an Info.plist that takes minutes to decode in
// place of the installed one. Requests are answered from the copy as it was
// read at install; the machine, started again, reads it once, refuses it
// and starts at once, the extension listed as disabled.
TEST(HostileFiles, AnInstalledInfoPlistIsReadWhenInstalledAndAtStartOnly)
{
    TestMachine machine;
    ASSERT_TRUE(machine.running());
    writeFile(machine.extensionsFolder() + "/" + kIdentifier + ".dext/Info.plist", infoPlistWith(manyEntityReferences()));

    for (int i = 0; i < 2; ++i) {
        auto properties = machine.start("extension_requester", { "properties", kIdentifier });
        EXPECT_EQ(properties->wait(kAboutASecond), 0) << "a properties request read the Info.plist again";
        EXPECT_TRUE(has(properties->output(), "extension " + kIdentifier + " 2.0.0(1) enabled=1"))
            << properties->output();
    }

    machine.stop();
    const auto restarted = Clock::now();
    ASSERT_TRUE(machine.restart({ "16" }));
    EXPECT_LT(Clock::now() - restarted, kAboutASecond) << "the machine took long to read its installed extensions";
    const std::string listed = machine.run("extension_requester", { "properties", kIdentifier }).second;
    EXPECT_TRUE(has(listed, "found 1")) << listed;
    EXPECT_TRUE(has(listed, "enabled=0")) << listed;
}

// One requester's activation is held in the middle of reading its bundle
// (in opening the Info.plist, as in a file that never opens): another
// client's properties request is answered meanwhile, and the activation
// goes on once the file opens.
TEST(HostileFiles, ReadingOneRequestsBundleHoldsUpNoOtherRequest)
{
    TestMachine machine;
    ASSERT_TRUE(machine.running());
    const std::string app = makeApplication(machine.folder(), "Held", "3.0.0", "1");
    OpenGate gate(dextOf(app) + "/Info.plist", machine.pid());
    if (!gate.unusable().empty())
        GTEST_SKIP() << gate.unusable();
    auto held = machine.start("extension_requester", { "activate", kIdentifier, app, "replace" });
    ASSERT_TRUE(waitUntil([&] { return gate.holding(); })) << "the machine never opened the bundle's Info.plist";

    auto other = machine.start("extension_requester", { "properties", kIdentifier });
    EXPECT_EQ(other->wait(kAboutASecond), 0) << "another client's request waited for the held bundle";
    EXPECT_TRUE(has(other->output(), "extension " + kIdentifier + " 2.0.0(1) enabled=1")) << other->output();
    EXPECT_FALSE(held->wait(0ms)) << "the held activation ended before its bundle was read";

    gate.release();
    EXPECT_EQ(held->wait(), 0);
    EXPECT_TRUE(has(held->output(), "finished 0 main=1")) << held->output();
}

// A requester's activation is held in the middle of copying its bundle into
// the store (in opening a file of the bundle, as in one that never opens).
// Told to end, the machine says so and leaves within about a second without
// waiting for the thread; the part copied is no installed extension, and the
// machine, started again, clears it away and runs the installed one.
TEST(HostileFiles, TheMachineEndsWhenToldWhileAThreadIsHeldInAFile)
{
    TestMachine machine;
    ASSERT_TRUE(machine.running());
    const std::string app = makeApplication(machine.folder(), "Held", "3.0.0", "1");
    fs::create_directories(dextOf(app) + "/Resources");
    writeFile(dextOf(app) + "/Resources/notes", "read only when the bundle is copied");
    OpenGate gate(dextOf(app) + "/Resources/notes", machine.pid());
    if (!gate.unusable().empty())
        GTEST_SKIP() << gate.unusable();
    auto held = machine.start("extension_requester", { "activate", kIdentifier, app, "replace" });
    ASSERT_TRUE(waitUntil([&] { return gate.holding(); })) << "the machine never copied the bundle";

    // The grace of a second, then leaving.
    EXPECT_EQ(machine.end(SIGINT, kAboutASecond + 1s), 1) << "the machine did not end when told";
    EXPECT_TRUE(has(machine.output(), "vqx-machine: ending on SIGINT")) << machine.output();
    EXPECT_TRUE(has(machine.output(), "leaving without waiting")) << machine.output();
    gate.release();

    ASSERT_TRUE(machine.restart({ "16" }));
    expectInstalledCopyWhole(machine);
    EXPECT_TRUE(has(machine.run("extension_requester", { "properties", kIdentifier }).second,
                    "extension " + kIdentifier + " 2.0.0(1) enabled=1"));
}

// The low-latency preference file: where it lies, what is written, and how
// every kind of file on disk is read.
#include "VQX_PreferencesFile.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Stands in for the system's account entry. SetUp clears it and points its pw_dir at homeText, so
// the preferences code sees the temporary folder as the home folder. pw_dir is a raw pointer, so
// the string it points into must outlive every VQX_PreferencesFile built while it is set.
struct passwd gAccount {};
// Installed as VQX_PreferencesFile::accountLookup, so each construction reads whatever the running
// test has put in gAccount.
const struct passwd* testAccount() { return &gAccount; }

class PreferencesTest : public ::testing::Test {
protected:
    // Each test gets a new temporary home folder, with the shared globals put back to known
    // values. The flag starts at 1, and preferencesXmlFile starts empty so a test can see whether
    // the constructor set it. homeText is filled before pw_dir points into it.
    void SetUp() override
    {
        home = juce::File::createTempFile("home");
        ASSERT_TRUE(home.createDirectory());
        homeText = home.getFullPathName().toStdString();
        gAccount = {};
        gAccount.pw_dir = homeText.data();
        VQX_PreferencesFile::accountLookup = testAccount;
        lowLatencyEnabled = 1;
        preferencesXmlFile = juce::File();
    }
    void TearDown() override
    {
        // savedLookup was captured when the fixture was built, before SetUp swapped in
        // testAccount, so this restores the lookup that was there before the test.
        VQX_PreferencesFile::accountLookup = savedLookup;
        home.deleteRecursively();
    }

    juce::File file() const
    {
        return home.getChildFile("Library/Application Support/Tarvo VQX/VQX_preferences.xml");
    }
    void writeFile(const std::string& text) const
    {
        // The ASSERTs here only end this helper, not the calling test.
        ASSERT_TRUE(file().getParentDirectory().createDirectory());
        ASSERT_TRUE(file().replaceWithText(text));
    }

    juce::File home;
    std::string homeText;
    VQX_PreferencesFile::AccountLookup savedLookup = VQX_PreferencesFile::accountLookup;
};

// The exact bytes a write produces: an XML header, a blank line, CRLF line ends, a two-space
// indent and the flag as ENABLED.
constexpr const char* kWrittenWithOne = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n"
                                        "<PREFERENCES>\r\n"
                                        "  <VQX_LL_PT ENABLED=\"1\"/>\r\n"
                                        "</PREFERENCES>\r\n";

TEST_F(PreferencesTest, MissingFileIsCreatedWithTheFlagOn)
{
    {
        VQX_PreferencesFile preferences;
        EXPECT_EQ(lowLatencyEnabled, 1);
        EXPECT_EQ(file().loadFileAsString().toStdString(), kWrittenWithOne) << "written at once";
    }
    // Even after the object is destroyed, preferencesXmlFile still names the file, and the file
    // holds the same text it got when it was created.
    EXPECT_EQ(preferencesXmlFile, file());
    EXPECT_EQ(file().loadFileAsString().toStdString(), kWrittenWithOne);
}

TEST_F(PreferencesTest, EachWriteReplacesTheWholeFile)
{
    // The extra attribute and EXTRA element do not survive. The write rebuilds the whole file from
    // lowLatencyEnabled alone, here -3.
    writeFile("<PREFERENCES><VQX_LL_PT ENABLED=\"1\" OTHER=\"x\"/><EXTRA/></PREFERENCES>");
    VQX_PreferencesFile preferences;
    lowLatencyEnabled = -3;
    writePreferencesXml();
    EXPECT_EQ(file().loadFileAsString().toStdString(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n<PREFERENCES>\r\n  <VQX_LL_PT ENABLED=\"-3\"/>\r\n</PREFERENCES>\r\n");
}

struct ReadCase {
    const char* name;
    const char* contents;
    int32_t expected; // the flag starts at 1
};

TEST_F(PreferencesTest, ReadsTheFlagByExactNames)
{
    // ENABLED is read as atoi would: leading spaces are skipped, reading stops at the first
    // non-digit, no digits gives 0, and too large a number clamps to INT32_MAX. A VQX_LL_PT
    // element without an ENABLED attribute gives 0. A root or child name in another case, or an
    // unreadable file, leaves the 1. Only the first VQX_LL_PT element counts.
    const ReadCase cases[] = {
        { "off", "<PREFERENCES><VQX_LL_PT ENABLED=\"0\"/></PREFERENCES>", 0 },
        { "on", "<PREFERENCES><VQX_LL_PT ENABLED=\"1\"/></PREFERENCES>", 1 },
        { "two", "<PREFERENCES><VQX_LL_PT ENABLED=\"2\"/></PREFERENCES>", 2 },
        { "negative", "<PREFERENCES><VQX_LL_PT ENABLED=\"-3\"/></PREFERENCES>", -3 },
        { "atoi reading", "<PREFERENCES><VQX_LL_PT ENABLED=\"  7abc\"/></PREFERENCES>", 7 },
        { "no digits", "<PREFERENCES><VQX_LL_PT ENABLED=\"on\"/></PREFERENCES>", 0 },
        { "beyond 32 bits", "<PREFERENCES><VQX_LL_PT ENABLED=\"99999999999\"/></PREFERENCES>", INT32_MAX },
        { "no attribute", "<PREFERENCES><VQX_LL_PT/></PREFERENCES>", 0 },
        { "attribute in other case", "<PREFERENCES><VQX_LL_PT enabled=\"0\"/></PREFERENCES>", 0 },
        { "root in other case", "<Preferences><VQX_LL_PT ENABLED=\"0\"/></Preferences>", 1 },
        { "child in other case", "<PREFERENCES><vqx_ll_pt ENABLED=\"0\"/></PREFERENCES>", 1 },
        { "no child", "<PREFERENCES/>", 1 },
        { "first of two children", "<PREFERENCES><OTHER/><VQX_LL_PT ENABLED=\"0\"/><VQX_LL_PT ENABLED=\"1\"/></PREFERENCES>", 0 },
        { "malformed", "<PREFERENCES><VQX_LL_PT ENABLED=\"0\"", 1 },
        { "empty file", "", 1 },
        { "not XML", "\x80\xff garbage", 1 },
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The flag is global, so it is reset here, or the previous case's value would be read as
        // this case's result.
        lowLatencyEnabled = 1;
        writeFile(c.contents);
        VQX_PreferencesFile preferences;
        EXPECT_EQ(lowLatencyEnabled, c.expected);
    }
}

TEST_F(PreferencesTest, AFileThatIsReadIsNotRewrittenUntilExit)
{
    writeFile("<PREFERENCES><VQX_LL_PT ENABLED=\"2\" KEEP=\"1\"/></PREFERENCES>");
    {
        VQX_PreferencesFile preferences;
        EXPECT_EQ(file().loadFileAsString(), "<PREFERENCES><VQX_LL_PT ENABLED=\"2\" KEEP=\"1\"/></PREFERENCES>");
    }
    // At destruction the file is written from the flag alone: ENABLED is kept as 2 and KEEP is
    // dropped.
    EXPECT_TRUE(file().loadFileAsString().contains("<VQX_LL_PT ENABLED=\"2\"/>"));
}

TEST_F(PreferencesTest, HomeFolderWithNonAsciiLetters)
{
    const juce::File accented = home.getChildFile(juce::CharPointer_UTF8("J\xc3\xbcrgen \xe6\x97\xa5"));
    ASSERT_TRUE(accented.createDirectory());
    // This string is local, so it must stay alive until the constructor below has read pw_dir.
    std::string accentedText = accented.getFullPathName().toStdString();
    gAccount.pw_dir = accentedText.data();
    { VQX_PreferencesFile preferences; }
    EXPECT_TRUE(accented.getChildFile("Library/Application Support/Tarvo VQX/VQX_preferences.xml").existsAsFile());
}

TEST_F(PreferencesTest, AnUnusableHomeFolderWritesNothing)
{
    // An empty or relative home folder would otherwise put the file under the
    // file-system root or the working folder.
    for (const char* homeFolder : { "", "relative/home" }) {
        SCOPED_TRACE(homeFolder);
        std::string text = homeFolder;
        gAccount.pw_dir = text.data();
        const juce::File before = juce::File::getCurrentWorkingDirectory();
        // The working folder is the temporary home, so a file written under an empty or relative
        // home would land inside it and be caught by the two checks below.
        home.setAsCurrentWorkingDirectory();
        {
            VQX_PreferencesFile preferences;
            EXPECT_EQ(preferencesXmlFile, juce::File());
            EXPECT_EQ(lowLatencyEnabled, 1);
        }
        before.setAsCurrentWorkingDirectory();
        EXPECT_FALSE(home.getChildFile("relative").exists());
        EXPECT_FALSE(home.getChildFile("Library").exists());
    }
}

TEST_F(PreferencesTest, WithoutAnAccountEntryTheUsersHomeFolderIsUsed)
{
    // With no account entry, the path is built under JUCE's user home directory.
    EXPECT_EQ(preferencesFileForAccount(nullptr),
              juce::File::getSpecialLocation(juce::File::userHomeDirectory)
                  .getChildFile("Library/Application Support/Tarvo VQX/VQX_preferences.xml"));
}

} // namespace

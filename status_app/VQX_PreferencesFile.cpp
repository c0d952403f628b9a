/*
 * Keeps the low-latency flag in two globals shared with the rest of the program. The constructor
 * resolves the preferences path from the account's home folder, then either reads the flag from
 * the existing file or writes a fresh file, and the destructor writes the current value back.
 * Reading accepts only an exact PREFERENCES root with a VQX_LL_PT child.
 */
#include "VQX_PreferencesFile.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

int32_t lowLatencyEnabled = 1;
juce::File preferencesXmlFile;

// Looks up the real uid through getuid, not the effective one; when the lookup gives null,
// preferencesFileForAccount falls back to JUCE's home directory.
static const struct passwd* currentAccount() { return getpwuid(getuid()); }

VQX_PreferencesFile::AccountLookup VQX_PreferencesFile::accountLookup = currentAccount;

juce::File preferencesFileForAccount(const struct passwd* entry)
{
    juce::String home;
    if (entry != nullptr)
        home = entry->pw_dir != nullptr ? juce::String::fromUTF8(entry->pw_dir) : juce::String();
    else
        home = juce::File::getSpecialLocation(juce::File::userHomeDirectory).getFullPathName();
    if (home.isEmpty() || !juce::File::isAbsolutePath(home))
        return {};
    return juce::File(home)
        .getChildFile("Library")
        .getChildFile("Application Support")
        .getChildFile("Tarvo VQX")
        .getChildFile("VQX_preferences.xml");
}

// atoi's reading (white space, sign, digits up to the first other character),
// kept within the 32-bit range instead of overflowing.
static int32_t decimalValue(const juce::String& text)
{
    errno = 0;
    // With no leading digits strtol gives 0, so "abc" reads as 0; where long is 64 bits,
    // "5000000000" clamps to INT32_MAX.
    const long value = std::strtol(text.toRawUTF8(), nullptr, 10);
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

int32_t lowLatencyFromDocument(const juce::XmlElement* root, int32_t current)
{
    // Names compare exactly, letter case included (JUCE's own lookups ignore case).
    if (root == nullptr || root->getTagName() != "PREFERENCES")
        return current;
    for (auto* child : root->getChildIterator()) {
        if (child->getTagName() != "VQX_LL_PT")
            continue;
        for (int i = 0; i < child->getNumAttributes(); ++i)
            if (child->getAttributeName(i) == "ENABLED")
                return decimalValue(child->getAttributeValue(i));
        // Only the first VQX_LL_PT child counts, and one without an ENABLED attribute sets the
        // flag to 0 rather than keeping the current value.
        return 0;
    }
    return current;
}

VQX_PreferencesFile::VQX_PreferencesFile()
{
    preferencesXmlFile = preferencesFileForAccount(accountLookup());
    const juce::String path = preferencesXmlFile.getFullPathName();
    // access checks existence only. A file that exists but does not parse leaves the flag as it
    // was and is not rewritten until the destructor runs.
    if (path.isNotEmpty() && access(path.toRawUTF8(), F_OK) == 0) {
        juce::XmlDocument document(preferencesXmlFile);
        const std::unique_ptr<juce::XmlElement> root = document.getDocumentElement(false);
        lowLatencyEnabled = lowLatencyFromDocument(root.get(), lowLatencyEnabled);
        return;
    }
    if (path.isNotEmpty())
        (void)preferencesXmlFile.create();
    writePreferencesXml();
}

VQX_PreferencesFile::~VQX_PreferencesFile() { writePreferencesXml(); }

void writePreferencesXml()
{
    if (preferencesXmlFile == juce::File())
        return;
    juce::XmlElement root("PREFERENCES");
    auto* flag = new juce::XmlElement("VQX_LL_PT");
    flag->setAttribute("ENABLED", juce::String(lowLatencyEnabled));
    root.addChildElement(flag);
    (void)root.writeTo(preferencesXmlFile, juce::XmlElement::TextFormat());
}

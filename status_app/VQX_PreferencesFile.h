// The low-latency preference, kept in an XML file under the user's
// Library/Application Support/Tarvo VQX folder.
#pragma once

#include <juce_core/juce_core.h>

#include <pwd.h>

// 1 means on; any other value is shown as off. 1 until the file is read.
extern int32_t lowLatencyEnabled;
// Where the preference is read from and written to; empty until the
// preferences object gives it its path.
extern juce::File preferencesXmlFile;

// Loads the preference when constructed (creating the file with the current
// value when it is missing) and writes it when destroyed.
class VQX_PreferencesFile {
public:
    VQX_PreferencesFile();
    virtual ~VQX_PreferencesFile();

    // The account entry the home folder is taken from; tests replace it.
    using AccountLookup = const struct passwd* (*)();
    static AccountLookup accountLookup;
};

// Writes `lowLatencyEnabled` to `preferencesXmlFile`, replacing the file.
// Failures are silent.
void writePreferencesXml();

// The preferences file for an account entry: the entry's home folder (or,
// without an entry, the user's home folder) with
// Library/Application Support/Tarvo VQX/VQX_preferences.xml. A home folder
// that is empty or not an absolute path gives an empty file, so nothing is
// ever written outside a home folder.
juce::File preferencesFileForAccount(const struct passwd* entry);

// Reads the flag from a preferences document; the value it held when the
// document has no usable flag (wrong root, no VQX_LL_PT child).
int32_t lowLatencyFromDocument(const juce::XmlElement* root, int32_t current);

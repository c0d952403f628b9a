// The bounds on property lists from files and other processes: the lists the
// system writes pass, in both formats; lists nested too deep or holding too
// many objects are refused, including those that hide their size behind
// shared references and cycles (binary) or behind markup a parser reads
// differently from a naive scan (XML), and XML whose references would cost
// more to decode than the bound allows.
#include "BinaryPlistWriter.h"
#include "PlistLimits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

using plistlimits::kMaxDepth;
using plistlimits::kMaxObjects;
using testplist::BinaryPlistWriter;

namespace {

std::string repeat(std::string_view text, size_t times)
{
    std::string out;
    out.reserve(text.size() * times);
    for (size_t i = 0; i < times; ++i)
        out += text;
    return out;
}

std::string xmlList(const std::string& body)
{
    return "<?xml version=\"1.0\"?>\n<plist version=\"1.0\">" + body + "</plist>\n";
}

// Arrays nested to `levels` levels, the root counting as one.
std::string xmlNested(size_t levels) { return xmlList(repeat("<array>", levels) + repeat("</array>", levels)); }

std::string binaryNested(size_t levels)
{
    BinaryPlistWriter w;
    return w.finish(w.nest(levels - 1, w.array({})));
}

std::string binaryNestedSets(size_t levels)
{
    BinaryPlistWriter w;
    return w.finish(w.nest(levels - 1, w.set({}), true));
}

// An array holding `members` booleans: with itself, members + 1 objects.
std::string xmlWide(size_t members) { return xmlList("<array>" + repeat("<true/>", members) + "</array>"); }

std::string binaryWide(size_t members)
{
    BinaryPlistWriter w;
    const size_t yes = w.boolean(true);
    return w.finish(w.array(std::vector<size_t>(members, yes)));
}

std::string fileContents(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string toBinary(const std::string& xml)
{
    plist_t root = nullptr;
    plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root);
    char* bytes = nullptr;
    uint32_t length = 0;
    if (root)
        plist_to_bin(root, &bytes, &length);
    std::string out = bytes ? std::string(bytes, length) : std::string();
    plist_to_bin_free(bytes);
    plist_free(root);
    return out;
}

struct Case {
    const char* name;
    std::function<std::string()> list; // made when the case runs
    const char* refusal;               // a part of the refusal's text; null: accepted
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Limits : public ::testing::TestWithParam<Case> { };

} // namespace

TEST_P(Limits, ScanAcceptsOrRefusesAsExpected)
{
    const Case& c = GetParam();
    const std::string refusal = plistlimits::scan(c.list());
    if (c.refusal)
        EXPECT_NE(refusal.find(c.refusal), std::string::npos) << "refusal: '" << refusal << "'";
    else
        EXPECT_EQ(refusal, "");
}

// libplist ends a binary self-reference with an error, but copies a shared
// member at every reference: 2^40 copies here from a few hundred bytes.
std::string sharedMembersDoublingAtEachLevel()
{
    BinaryPlistWriter w;
    size_t level = w.boolean(true);
    for (int i = 0; i < 40; ++i)
        level = w.array({ level, level });
    return w.finish(level);
}

std::string arrayHoldingItself()
{
    BinaryPlistWriter w;
    const size_t a = w.array({});
    w.setMembers(a, { a });
    return w.finish(a);
}

std::string twoArraysHoldingEachOther()
{
    BinaryPlistWriter w;
    const size_t a = w.array({});
    const size_t b = w.array({ a });
    w.setMembers(a, { b, w.boolean(false) });
    return w.finish(a);
}

// A dictionary's keys are objects too: `entries` keys and values, and itself.
std::string binaryDictionary(size_t entries)
{
    BinaryPlistWriter w;
    const size_t key = w.string("k"), value = w.boolean(true);
    return w.finish(w.dictionary(std::vector<std::pair<size_t, size_t>>(entries, { key, value })));
}

// A root array of `members` members, booleans but the last, an array of
// `inner` booleans: 1 + members + inner objects. The walk meets the inner
// array first, while the root's other members still wait to be counted.
std::string wideWithAnArrayLast(size_t members, size_t inner)
{
    BinaryPlistWriter w;
    const size_t yes = w.boolean(true);
    std::vector<size_t> outer(members - 1, yes);
    outer.push_back(w.array(std::vector<size_t>(inner, yes)));
    return w.finish(w.array(outer));
}

// A string whose text holds `references` "&amp;" and is `length` bytes long.
std::string xmlReferencesInText(size_t references, size_t length)
{
    std::string text = repeat("&amp;", references);
    text.resize(std::max(length, text.size()), 'a');
    return xmlList("<string>" + text + "</string>");
}

std::string referenceToNoObject()
{
    std::string list = binaryWide(3);
    list[10] = '\x7F'; // the array's first member (after its marker): object 127 of 2
    return list;
}

// An array claiming 2^60 members: refused, not walked.
std::string hugeCount()
{
    std::string list = binaryWide(20);
    const size_t count = list.find('\x13', 9) + 1; // the array's 8-byte size
    list[count] = '\x10';
    return list;
}

INSTANTIATE_TEST_SUITE_P(
    PlistLimits, Limits,
    ::testing::Values(
        // At the limits and one past them, in both formats.
        Case { "BinaryAtTheDepthLimit", [] { return binaryNested(kMaxDepth); }, nullptr },
        Case { "BinaryOneLevelTooDeep", [] { return binaryNested(kMaxDepth + 1); }, "nested deeper than 64 levels" },
        Case { "XmlAtTheDepthLimit", [] { return xmlNested(kMaxDepth); }, nullptr },
        Case { "XmlOneLevelTooDeep", [] { return xmlNested(kMaxDepth + 1); }, "nested deeper than 64 levels" },
        Case { "XmlWithoutPlistElementOneLevelTooDeep",
               [] { return repeat("<array>", kMaxDepth + 1) + repeat("</array>", kMaxDepth + 1); }, "nested deeper" },
        Case { "BinaryAtTheObjectLimit", [] { return binaryWide(kMaxObjects - 1); }, nullptr },
        Case { "BinaryOneObjectTooMany", [] { return binaryWide(kMaxObjects); }, "more than 10000 objects" },
        Case { "XmlAtTheObjectLimit", [] { return xmlWide(kMaxObjects - 1); }, nullptr },
        Case { "XmlOneObjectTooMany", [] { return xmlWide(kMaxObjects); }, "more than 10000 objects" },
        // Sets nest like arrays (libplist reads them so, recursively).
        Case { "SetsAtTheDepthLimit", [] { return binaryNestedSets(kMaxDepth); }, nullptr },
        Case { "SetsOneLevelTooDeep", [] { return binaryNestedSets(kMaxDepth + 1); }, "nested deeper than 64 levels" },
        Case { "Sets60000Deep", [] { return binaryNestedSets(60000); }, "nested deeper" },
        // Members still waiting to be walked count as well as those walked.
        Case { "InnerArrayAtTheObjectLimit", [] { return wideWithAnArrayLast(9990, 9); }, nullptr },
        Case { "InnerArrayOneObjectTooMany", [] { return wideWithAnArrayLast(9990, 10); }, "more than 10000 objects" },
        Case { "InnerArrayTwentyMembers", [] { return wideWithAnArrayLast(9990, 20); }, "more than 10000 objects" },
        Case { "DictionaryKeysCount",
               [] { return binaryDictionary((kMaxObjects + 1) / 2); }, "more than 10000 objects" },
        // As seen: a block nested 100,000 deep (about 900 KB), and wide ones.
        Case { "BinaryNested100000Deep", [] { return binaryNested(100000); }, "nested deeper" },
        Case { "XmlNested100000Deep", [] { return xmlNested(100000); }, "nested deeper" },
        Case { "BinaryWithManyMembers", [] { return binaryWide(200000); }, "more than" },
        Case { "XmlWithManyMembers", [] { return xmlWide(100000); }, "more than" },
        // Shared references and cycles: counted as the parser copies them, and never followed forever.
        Case { "SharedMembersCountAtEachReference", sharedMembersDoublingAtEachLevel, "more than" },
        Case { "ArrayHoldingItself", arrayHoldingItself, "nested deeper" },
        Case { "TwoArraysHoldingEachOther", twoArraysHoldingEachOther, "nested deeper" },
        // Binary lists whose structure cannot be followed.
        Case { "ReferenceToNoObject", referenceToNoObject, "a reference to no object" },
        Case { "ContainerLargerThanTheList", hugeCount, "a container larger than the list" },
        Case { "TruncatedBinary", [] { return binaryWide(3).substr(0, 30); }, "no room for its trailer" },
        // XML: what the parser skips, the scan skips too; what a parser
        // might read otherwise is refused. Each hides 100,000 levels from a
        // scan that got it wrong.
        Case { "EndTagsInCommentsDoNotClose",
               [] { return xmlList(repeat("<array><!-- </array> -->", 100000)); }, "nested deeper" },
        Case { "EndTagsInCdataDoNotClose",
               [] { return xmlList(repeat("<array><string><![CDATA[</string></array><string>]]></string>", 100000)); },
               "nested deeper" },
        Case { "EndTagsInInstructionsDoNotClose",
               [] { return xmlList(repeat("<array><?x </array> ?>", 100000)); }, "nested deeper" },
        Case { "EndTagsInQuotes",
               [] { return xmlList(repeat("<array a=\"></array>\">", 100000)); }, "quotes do not close" },
        Case { "MarkupInSingleQuotedDocumentType",
               [] { return "<!DOCTYPE plist SYSTEM '>" + repeat("<array>", 100000) + "'>" + xmlList("<true/>"); },
               "quotes do not close" },
        Case { "TagQuotingWithBothKinds",
               [] { return xmlList("<array a='\"' b='\"'><true/></array>"); }, "quotes do not close" },
        Case { "DocumentTypeWithDeclarations",
               [] { return "<!DOCTYPE plist [ ]>" + xmlList("<true/>"); }, "a document type of its own" },
        Case { "MarkupInsideATag", [] { return xmlList("<array <array>><true/></array>"); }, "'<' inside a tag" },
        Case { "EndTagOfAnotherElement",
               [] { return xmlList("<array><dict></array></dict>"); }, "closes no open element" },
        // Markup that a parser skips is not counted.
        Case { "CommentedOutMarkup",
               [] { return xmlList("<dict><!--" + repeat("<array>", 100000) + "--></dict>"); }, nullptr },
        // White space of any kind may end an element's name.
        Case { "TagNamesEndedByLineEndsAndTabs",
               [] { return xmlList("<dict\n><key>a</key><array\t><true/></array\r\n></dict>"); }, nullptr },
        Case { "TagsWithLineEndsOneLevelTooDeep",
               [] { return xmlList(repeat("<array\n>", kMaxDepth + 1) + repeat("</array\n>", kMaxDepth + 1)); },
               "nested deeper than 64 levels" },
        // References: each costs the length of the text it is in.
        Case { "ManyEntityReferences",
               [] { return xmlList("<string>" + repeat("&amp;", 200000) + "</string>"); }, "references" },
        Case { "ManyCharacterReferences",
               [] { return xmlList("<string>" + repeat("&#x41;", 100000) + "</string>"); }, "references" },
        Case { "FewReferencesBeforeALongText", [] { return xmlReferencesInText(10000, 4 << 20); }, "references" },
        Case { "ReferencesInAKeysText",
               [] { return xmlList("<dict><key>" + repeat("&amp;", 100000) + "</key><true/></dict>"); }, "references" },
        Case { "ReferencesAtTheBound", [] { return xmlReferencesInText(1024, 16384); }, nullptr },
        Case { "ReferencesOneByteOverTheBound", [] { return xmlReferencesInText(1024, 16385); }, "references" },
        Case { "ReferencesInManyShortTexts",
               [] { return xmlList("<array>" + repeat("<string>a&amp;b</string>", kMaxObjects - 1) + "</array>"); },
               nullptr },
        Case { "AmpersandsInCdataAndCommentsAreNoReferences",
               [] {
                   return xmlList("<array><string><![CDATA[" + repeat("&amp;", 100000) + "]]></string><!--"
                                  + repeat("&amp;", 100000) + "--></array>");
               },
               nullptr }),
    [](const auto& info) { return std::string(info.param.name); });

// The lists the system writes and reads pass and parse, as XML and as binary.
TEST(PlistLimits, TheSystemsOwnListsParse)
{
    for (const char* file : { "driver/Info.plist", "driver/VQXDriver.entitlements", "status_app/Info.plist",
                              "status_app/VQXStatus.entitlements",
                              "tests/machine/clients/extension_requester.entitlements" }) {
        SCOPED_TRACE(file);
        const std::string xml = fileContents(std::string(VQX_SOURCE_DIR) + "/" + file);
        ASSERT_FALSE(xml.empty());
        for (const std::string& list : { xml, toBinary(xml) }) {
            std::string refusal;
            plist_t root = plistlimits::parse(list, &refusal);
            EXPECT_TRUE(root) << refusal;
            EXPECT_EQ(root ? plist_get_node_type(root) : PLIST_NONE, PLIST_DICT);
            plist_free(root);
        }
    }
}

TEST(PlistLimits, ParseGivesNothingForARefusedListAndSaysWhy)
{
    std::string refusal;
    EXPECT_EQ(plistlimits::parse(binaryNested(100000), &refusal), nullptr);
    EXPECT_EQ(refusal, "nested deeper than 64 levels");
    refusal.clear();
    EXPECT_EQ(plistlimits::parse("not a property list", &refusal), nullptr);
    EXPECT_EQ(refusal, "") << "malformed is not refused: the parser says no";
}

// The XML format, read the way libplist reads it: every '<' opens markup.
// Comments, CDATA sections and processing instructions run to their first
// "-->", "]]>" and "?>"; any other markup runs to the first '>'. The scan
// counts every element (but the <plist> around the document) and follows
// their nesting with a stack of names on the heap.
//
// libplist decodes a reference ("&amp;", "&#x41;") in a text by moving the
// rest of that text (up to the next markup) over it, so a text's references
// cost its length each: the scan adds that up for every text between two
// pieces of markup, '&' by '&', and refuses a list where it comes to more
// than kMaxReferenceBytes.
//
// Where a parser could end a piece of markup elsewhere than the scan does,
// the list is refused instead of guessed at: markup holding '<', quotes left
// open at the first '>' (libplist honours '"' but not '\'', so a tag may
// quote with one of them only), and a document type with declarations of its
// own ("[...]"). An end tag must close the element opened last.
#include "PlistLimits.h"
#include "PlistScans.h"

#include <algorithm>
#include <iterator>
#include <vector>

namespace plistlimits::detail {

namespace {

std::string malformed(const char* what) { return std::string("an XML property list with ") + what; }

// A tag closes every quote it opens before its '>', with one kind of quote.
bool quotesClose(std::string_view tag)
{
    size_t doubles = 0, singles = 0;
    for (char c : tag) {
        doubles += c == '"';
        singles += c == '\'';
    }
    return (doubles == 0 || singles == 0) && doubles % 2 == 0 && singles % 2 == 0;
}

// The element name at the start of a tag's text.
std::string_view nameOf(std::string_view text)
{
    return text.substr(0, text.find_first_of(" \t\r\n/"));
}

struct Section {
    std::string_view open;
    std::string_view close;
    const char* unterminated;
};

constexpr Section kSections[] = {
    { "<!--", "-->", "an unterminated comment" },
    { "<![CDATA[", "]]>", "an unterminated CDATA section" },
    { "<?", "?>", "an unterminated processing instruction" },
};

// Adds what decoding the text's references costs to `cost`; false when the
// sum goes over the bound.
bool referencesWithinBound(std::string_view text, size_t* cost)
{
    const auto references = static_cast<size_t>(std::count(text.begin(), text.end(), '&'));
    if (references == 0)
        return true;
    if (text.size() > (kMaxReferenceBytes - *cost) / references)
        return false;
    *cost += references * text.size();
    return true;
}

} // namespace

std::string scanXml(std::string_view xml)
{
    std::vector<std::string_view> open; // names of the elements open, outermost first
    bool wrapped = false;               // open.front() is the document's <plist>
    size_t objects = 0;
    size_t referenceCost = 0;
    size_t textStart = 0; // where the text before the next markup begins
    for (size_t at = xml.find('<');; at = xml.find('<', at)) {
        if (!referencesWithinBound(xml.substr(textStart, at == std::string_view::npos ? at : at - textStart),
                                   &referenceCost))
            return tooCostlyReferences();
        if (at == std::string_view::npos)
            break;
        const std::string_view rest = xml.substr(at);
        const auto* section = std::find_if(std::begin(kSections), std::end(kSections),
                                           [&](const Section& s) { return rest.substr(0, s.open.size()) == s.open; });
        if (section != std::end(kSections)) {
            const size_t end = xml.find(section->close, at + section->open.size());
            if (end == std::string_view::npos)
                return malformed(section->unterminated);
            at = textStart = end + section->close.size();
            continue;
        }
        const size_t end = xml.find('>', at + 1);
        if (end == std::string_view::npos)
            return malformed("an unterminated tag");
        const std::string_view tag = xml.substr(at + 1, end - at - 1);
        at = textStart = end + 1;
        if (tag.find('<') != std::string_view::npos)
            return malformed("'<' inside a tag");
        if (!quotesClose(tag))
            return malformed("a tag whose quotes do not close");
        if (tag.empty())
            return malformed("an empty tag");
        if (tag.front() == '!') {
            if (tag.find('[') != std::string_view::npos)
                return malformed("a document type of its own");
            continue;
        }
        if (tag.front() == '/') {
            if (open.empty() || nameOf(tag.substr(1)) != open.back())
                return malformed("an end tag that closes no open element");
            open.pop_back();
            wrapped = wrapped && !open.empty();
            continue;
        }
        const std::string_view name = nameOf(tag);
        if (open.empty() && name == "plist" && tag.back() != '/') {
            open.push_back(name);
            wrapped = true;
            continue;
        }
        if (++objects > kMaxObjects)
            return tooManyObjects();
        const size_t level = open.size() + 1 - (wrapped ? 1 : 0);
        if (level > kMaxDepth)
            return tooDeep();
        if (tag.back() != '/')
            open.push_back(name);
    }
    return {};
}

} // namespace plistlimits::detail

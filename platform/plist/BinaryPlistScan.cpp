// The binary format ("bplist00"): objects, then a table of their offsets,
// then a 32-byte trailer (offset and reference sizes, object count, root,
// table offset). Arrays, sets and dictionaries hold references (indices into
// the table) to their members; a dictionary holds its keys' references, then
// its values'. The parser follows references as it meets them, building a
// copy of the object at each, so the scan walks the same way: every reference
// is one more object, one level below its container. Shared objects thus
// count as often as the parser copies them, and a list that contains itself
// runs into the depth limit rather than round in a circle.
#include "PlistLimits.h"
#include "PlistScans.h"

#include <cstdint>
#include <vector>

namespace plistlimits::detail {

namespace {

constexpr size_t kHeaderBytes = 8;
constexpr size_t kTrailerBytes = 32;

std::string malformed(const char* what) { return std::string("a binary property list with ") + what; }

class Bytes {
public:
    explicit Bytes(std::string_view data) : mData(data) { }

    // The big-endian number of `width` bytes (1 to 8) at `at`; false when it
    // does not lie wholly before `end`.
    bool number(uint64_t at, size_t width, uint64_t end, uint64_t* value) const
    {
        if (width < 1 || width > 8 || at > end || end - at < width)
            return false;
        *value = 0;
        for (size_t i = 0; i < width; ++i)
            *value = *value << 8 | static_cast<uint8_t>(mData[at + i]);
        return true;
    }

private:
    std::string_view mData;
};

struct Trailer {
    size_t offsetSize = 0;
    size_t referenceSize = 0;
    uint64_t objects = 0;
    uint64_t root = 0;
    uint64_t table = 0;
    uint64_t objectsEnd = 0; // where the objects' bytes end: the trailer
};

std::string readTrailer(std::string_view data, const Bytes& bytes, Trailer* t)
{
    if (data.size() < kHeaderBytes + kTrailerBytes)
        return malformed("no room for its trailer");
    const uint64_t at = data.size() - kTrailerBytes;
    t->offsetSize = static_cast<uint8_t>(data[at + 6]);
    t->referenceSize = static_cast<uint8_t>(data[at + 7]);
    t->objectsEnd = at;
    if (t->offsetSize < 1 || t->offsetSize > 8 || t->referenceSize < 1 || t->referenceSize > 8)
        return malformed("offsets or references of an unusable size");
    bytes.number(at + 8, 8, data.size(), &t->objects);
    bytes.number(at + 16, 8, data.size(), &t->root);
    bytes.number(at + 24, 8, data.size(), &t->table);
    if (t->objects == 0 || t->root >= t->objects)
        return malformed("no root object");
    if (t->table < kHeaderBytes || t->table > at || t->objects > (at - t->table) / t->offsetSize)
        return malformed("an offset table outside the list");
    return {};
}

struct Pending {
    uint64_t object;
    size_t level;
};

} // namespace

std::string scanBinary(std::string_view data)
{
    const Bytes bytes(data);
    Trailer t;
    if (std::string problem = readTrailer(data, bytes, &t); !problem.empty())
        return problem;

    std::vector<Pending> pending { { t.root, 1 } };
    size_t objects = 0;
    while (!pending.empty()) {
        const Pending next = pending.back();
        pending.pop_back();
        ++objects;
        if (next.level > kMaxDepth)
            return tooDeep();
        uint64_t offset = 0;
        bytes.number(t.table + next.object * t.offsetSize, t.offsetSize, t.objectsEnd, &offset);
        if (offset < kHeaderBytes || offset >= t.objectsEnd)
            return malformed("an object outside the list");
        const auto marker = static_cast<uint8_t>(data[offset]);
        const unsigned type = marker >> 4;
        const bool dictionary = type == 0xD;
        if (type != 0xA && type != 0xC && !dictionary)
            continue; // a scalar: no references
        uint64_t count = marker & 0x0F;
        uint64_t references = offset + 1;
        if (count == 0x0F) {
            // The count follows as an integer object of 1, 2, 4 or 8 bytes.
            uint64_t intMarker = 0;
            if (!bytes.number(references, 1, t.objectsEnd, &intMarker) || (intMarker & 0xF0) != 0x10
                || (intMarker & 0x0F) > 3)
                return malformed("a container whose size is no integer");
            const size_t width = size_t(1) << (intMarker & 0x0F);
            if (!bytes.number(references + 1, width, t.objectsEnd, &count))
                return malformed("a container whose size is cut off");
            references += 1 + width;
        }
        if (count > t.objectsEnd)
            return malformed("a container larger than the list");
        const uint64_t members = dictionary ? 2 * count : count;
        if (members > (t.objectsEnd - references) / t.referenceSize)
            return malformed("a container larger than the list");
        if (objects + pending.size() + members > kMaxObjects)
            return tooManyObjects();
        for (uint64_t i = 0; i < members; ++i) {
            uint64_t member = 0;
            bytes.number(references + i * t.referenceSize, t.referenceSize, t.objectsEnd, &member);
            if (member >= t.objects)
                return malformed("a reference to no object");
            pending.push_back({ member, next.level + 1 });
        }
    }
    return {};
}

} // namespace plistlimits::detail

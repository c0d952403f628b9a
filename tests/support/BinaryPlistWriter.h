// Writes binary property lists ("bplist00") object by object, references
// and all, so that a test can make lists no ordinary writer makes: members
// shared by several containers, containers that hold themselves, nesting a
// hundred thousand levels deep. Offsets and references take the fewest of
// 1, 2, 4 or 8 bytes that fit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testplist {

class BinaryPlistWriter {
public:
    // Each adds an object and gives its index, for containers to refer to.
    size_t boolean(bool value) { return add({ std::string(1, value ? '\x09' : '\x08'), {} }); }
    size_t string(std::string_view ascii) { return add({ header(0x50, ascii.size()) + std::string(ascii), {} }); }
    size_t array(std::vector<size_t> members) { return add({ header(0xA0, members.size()), std::move(members) }); }
    // A set: libplist reads it as it reads an array.
    size_t set(std::vector<size_t> members) { return add({ header(0xC0, members.size()), std::move(members) }); }
    // Entries as (key, value) indices.
    size_t dictionary(const std::vector<std::pair<size_t, size_t>>& entries)
    {
        std::vector<size_t> members;
        for (const auto& e : entries)
            members.push_back(e.first);
        for (const auto& e : entries)
            members.push_back(e.second);
        return add({ header(0xD0, entries.size()), std::move(members) });
    }
    // Gives an array added earlier other members, e.g. ones added after it.
    void setMembers(size_t array, std::vector<size_t> members)
    {
        mObjects[array] = { header(0xA0, members.size()), std::move(members) };
    }

    // Arrays (or sets) nested `levels` deep, the innermost holding `innermost`.
    size_t nest(size_t levels, size_t innermost, bool sets = false)
    {
        for (size_t i = 0; i < levels; ++i)
            innermost = sets ? set({ innermost }) : array({ innermost });
        return innermost;
    }

    std::string finish(size_t root) const
    {
        const size_t referenceSize = widthFor(mObjects.size());
        std::string out = "bplist00";
        std::vector<uint64_t> offsets;
        for (const auto& object : mObjects) {
            offsets.push_back(out.size());
            out += object.header;
            for (size_t member : object.members)
                out += bigEndian(member, referenceSize);
        }
        const uint64_t table = out.size();
        const size_t offsetSize = widthFor(table);
        for (uint64_t offset : offsets)
            out += bigEndian(offset, offsetSize);
        out += std::string(6, '\0');
        out += static_cast<char>(offsetSize);
        out += static_cast<char>(referenceSize);
        return out + bigEndian(mObjects.size(), 8) + bigEndian(root, 8) + bigEndian(table, 8);
    }

private:
    struct Object {
        std::string header; // marker, size, and for scalars the value
        std::vector<size_t> members;
    };

    size_t add(Object object)
    {
        mObjects.push_back(std::move(object));
        return mObjects.size() - 1;
    }

    static std::string bigEndian(uint64_t value, size_t width)
    {
        std::string bytes;
        for (size_t i = width; i-- > 0;)
            bytes += static_cast<char>(value >> (8 * i));
        return bytes;
    }

    static size_t widthFor(uint64_t largest)
    {
        return largest <= 0xFF ? 1 : largest <= 0xFFFF ? 2 : largest <= 0xFFFFFFFFu ? 4 : 8;
    }

    // A marker with its size: in its low four bits below 15, else after it
    // as an 8-byte integer object.
    static std::string header(uint8_t type, size_t size)
    {
        if (size < 15)
            return std::string(1, static_cast<char>(type | size));
        return std::string(1, static_cast<char>(type | 0x0F)) + '\x13' + bigEndian(size, 8);
    }

    std::vector<Object> mObjects;
};

} // namespace testplist

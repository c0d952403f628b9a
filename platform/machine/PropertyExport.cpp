#include "PropertyExport.h"

#include <DriverKit/OSArray.h>
#include <DriverKit/OSBoolean.h>
#include <DriverKit/OSData.h>
#include <DriverKit/OSDictionary.h>
#include <DriverKit/OSNumber.h>
#include <DriverKit/OSString.h>

#include <optional>

namespace machine {

namespace {

std::optional<proto::PropertyValue> exportValue(const OSObject* object, unsigned depth)
{
    if (!object || depth > proto::kMaxPropertyDepth)
        return std::nullopt;
    if (auto* s = OSDynamicCast(OSString, object))
        return proto::PropertyValue::makeString(s->getCStringNoCopy() ? s->getCStringNoCopy() : "");
    if (auto* n = OSDynamicCast(OSNumber, object))
        return proto::PropertyValue::makeNumber(n->unsigned64BitValue(), static_cast<uint8_t>(n->numberOfBits()));
    if (auto* d = OSDynamicCast(OSData, object)) {
        auto* bytes = static_cast<const uint8_t*>(d->getBytesNoCopy());
        return proto::PropertyValue::makeData(bytes ? std::vector<uint8_t>(bytes, bytes + d->getLength())
                                                    : std::vector<uint8_t>());
    }
    if (auto* b = OSDynamicCast(OSBoolean, object))
        return proto::PropertyValue::makeBoolean(b->getValue());
    if (auto* dict = OSDynamicCast(OSDictionary, object)) {
        auto out = proto::PropertyValue::makeDictionary();
        dict->iterate([&](const char* key, OSObject* value) {
            if (auto v = exportValue(value, depth + 1))
                out.entries.emplace_back(key, std::move(*v));
            return false;
        });
        return out;
    }
    if (auto* array = OSDynamicCast(OSArray, object)) {
        proto::PropertyValue out;
        out.kind = proto::PropertyValue::Kind::Array;
        for (uint32_t i = 0; i < array->getCount(); ++i)
            if (auto v = exportValue(array->getObject(i), depth + 1))
                out.items.push_back(std::move(*v));
        return out;
    }
    return std::nullopt;
}

} // namespace

proto::PropertyValue exportProperties(const OSObject* dictionary)
{
    auto value = exportValue(dictionary, 0);
    if (!value || value->kind != proto::PropertyValue::Kind::Dictionary)
        return proto::PropertyValue::makeDictionary();
    return *value;
}

} // namespace machine

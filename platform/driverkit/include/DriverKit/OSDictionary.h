// A string-keyed dictionary of retained objects, kept in insertion order.
// Not synchronised: share one only with care (a service's properties are
// reached through CopyProperties / SetProperties, which are).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <DriverKit/OSObject.h>

class OSString;

class OSDictionary : public OSObject {
public:
    static OSDictionary* withCapacity(uint32_t capacity);

    // Retains `value` (and releases an object it replaces); false for a null key or value.
    bool setObject(const char* key, const OSMetaClassBase* value);
    bool setObject(const OSString* key, const OSMetaClassBase* value);
    // Not retained for the caller; null when absent.
    OSObject* getObject(const char* key) const;
    OSObject* getObject(const OSString* key) const;
    void removeObject(const char* key);
    uint32_t getCount() const;

    // Calls `block` for each entry in insertion order until it returns true
    // (as the platform's iterateObjects does); true when the walk was stopped.
    bool iterate(const std::function<bool(const char* key, OSObject* value)>& block) const;

protected:
    void free() override;

private:
    std::vector<std::pair<std::string, OSObject*>> mEntries;
};

// An ordered array of retained objects.
#pragma once

#include <cstdint>
#include <vector>

#include <DriverKit/OSObject.h>

class OSArray : public OSObject {
public:
    static OSArray* withCapacity(uint32_t capacity);

    // Appends `value`, retained; false for null.
    bool setObject(const OSMetaClassBase* value);
    // Not retained for the caller; null past the end.
    OSObject* getObject(uint32_t index) const;
    uint32_t getCount() const;

protected:
    void free() override;

private:
    std::vector<OSObject*> mItems;
};

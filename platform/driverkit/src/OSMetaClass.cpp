// Class descriptions, registration by name and checked casts.
#include <DriverKit/OSObject.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <typeindex>

#include "LiveCounts.h"
#include "ObjectCore.h"

namespace {

// Two lookups share one mutex: by registered name for getMetaClassWithName, and by C++ type for
// getMetaClass.
struct ClassTables {
    std::mutex mutex;
    std::map<std::string, const OSMetaClass*> byName;
    std::map<std::type_index, const OSMetaClass*> byType;
};

ClassTables& tables()
{
    static ClassTables instance;
    return instance;
}

} // namespace

// A metaclass can be found by type from construction but by name only after registerClass; emplace
// keeps the first metaclass seen for a type.
OSMetaClass::OSMetaClass(InstanceTest test, const std::type_info& type) : mTest(test), mType(type)
{
    auto& t = tables();
    std::lock_guard lock(t.mutex);
    t.byType.emplace(std::type_index(type), this);
}

const char* OSMetaClass::getClassName() const
{
    // Before registerClass sets a name, the type_info name is used.
    return mName ? mName : mType.name();
}

const OSMetaClass* OSMetaClass::getSuperClass() const
{
    return mSuperClass;
}

bool OSMetaClass::isInstance(const OSMetaClassBase* object) const
{
    return object && mTest(object);
}

// An object made here records its metaclass in its core and is counted as live; release later
// uncounts it through madeAs. A class with no factory gives null.
OSObject* OSMetaClass::alloc() const
{
    OSObject* object = mFactory ? mFactory() : nullptr;
    if (object) {
        driverkit::detail::ObjectCore::of(object)->madeAs = this;
        driverkit::detail::instanceMade(this);
    }
    return object;
}

const OSMetaClass* OSMetaClass::getMetaClassWithName(const char* name)
{
    if (!name)
        return nullptr;
    auto& t = tables();
    std::lock_guard lock(t.mutex);
    auto it = t.byName.find(name);
    return it == t.byName.end() ? nullptr : it->second;
}

void OSMetaClass::registerClass(const char* name, const OSMetaClass* superClass, Factory factory)
{
    mName = name;
    mSuperClass = superClass;
    mFactory = factory;
    auto& t = tables();
    std::lock_guard lock(t.mutex);
    // A later registration under the same name replaces the earlier one.
    t.byName[name] = this;
}

const OSMetaClass* OSMetaClassBase::getMetaClass() const
{
    auto& t = tables();
    std::lock_guard lock(t.mutex);
    // Looks up the object's dynamic type, so a subclass with no metaclass of its own gives null
    // rather than its parent's.
    auto it = t.byType.find(std::type_index(typeid(*this)));
    return it == t.byType.end() ? nullptr : it->second;
}

bool OSMetaClassBase::isEqualTo(const OSMetaClassBase* other) const
{
    return this == other;
}

OSMetaClassBase* OSMetaClassBase::safeMetaCast(const OSMetaClassBase* object, const OSMetaClass* type)
{
    if (!object || !type || !type->isInstance(object))
        return nullptr;
    return const_cast<OSMetaClassBase*>(object);
}

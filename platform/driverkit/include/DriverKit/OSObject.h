// The root of the driver framework's object model: reference counting,
// checked casts, classes made by name, and message dispatch.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <typeinfo>

#include <DriverKit/IOReturn.h>

class OSObject;
class OSMetaClassBase;
class IODispatchQueue;

// A framework message: the message id and its argument record
// (a <Class>_<Method>_Args).
struct IORPC {
    uint64_t msgid;
    void* args;
};

typedef kern_return_t (*OSDispatchMethod)(OSObject* self, const IORPC rpc);

// Used inside a class that declares `using super = <base>;`: sends a message
// to the base class's behaviour.
#define SUPERDISPATCH ((OSDispatchMethod) & super::_Dispatch)

// The head of a method body in its implementation form: IMPL(VQX_Driver, Start)
// is VQX_Driver::Start_Impl with the parameters the class's interface file
// declares (the generated <Class>_<Method>_Params).
#define IMPL(ClassName, MethodName) ClassName::MethodName##_Impl(ClassName##_##MethodName##_Params)

// The description of one class: its name, its base, and how to make one.
class OSMetaClass {
public:
    using InstanceTest = bool (*)(const OSMetaClassBase* object);
    using Factory = OSObject* (*)();

    OSMetaClass(InstanceTest test, const std::type_info& type);
    OSMetaClass(const OSMetaClass&) = delete;
    OSMetaClass& operator=(const OSMetaClass&) = delete;

    // The registered name, or the compiler's name of the type when the
    // class was never registered.
    const char* getClassName() const;
    const OSMetaClass* getSuperClass() const;
    bool isInstance(const OSMetaClassBase* object) const;

    // A new instance (retain count 1, init() not yet called); null for a class
    // that was not registered with OSDefineMetaClassAndStructors.
    OSObject* alloc() const;

    // The class registered under `name`, or null.
    static const OSMetaClass* getMetaClassWithName(const char* name);

    // Used by OSDefineMetaClassAndStructors.
    void registerClass(const char* name, const OSMetaClass* superClass, Factory factory);

private:
    InstanceTest mTest;
    const std::type_info& mType;
    const char* mName = nullptr;
    const OSMetaClass* mSuperClass = nullptr;
    Factory mFactory = nullptr;
};

namespace driverkit::detail {
template <class T>
const OSMetaClass* metaClassOf()
{
    static OSMetaClass metaClass(
        [](const OSMetaClassBase* object) { return dynamic_cast<const T*>(object) != nullptr; }, typeid(T));
    return &metaClass;
}

struct MetaClassRegistration {
    MetaClassRegistration(const OSMetaClass* metaClass, const char* name, const OSMetaClass* superClass,
                          OSMetaClass::Factory factory)
    {
        const_cast<OSMetaClass*>(metaClass)->registerClass(name, superClass, factory);
    }
};

struct ObjectCore;
} // namespace driverkit::detail

// The `const OSMetaClass*` of a class.
#define OSTypeID(type) (::driverkit::detail::metaClassOf<type>())

// A checked cast: null when `inst` is null or not a `type`.
#define OSDynamicCast(type, inst) ((type*)OSMetaClassBase::safeMetaCast((inst), OSTypeID(type)))

// Registers `className` (a subclass of `superclassName`) so that the framework
// can make it by name (IOUserClass). Use once, at file scope, in the class's
// source file.
#define OSDefineMetaClassAndStructors(className, superclassName)                                           \
    static const ::driverkit::detail::MetaClassRegistration className##_gMetaClassRegistration(            \
        OSTypeID(className), #className, OSTypeID(superclassName), []() -> OSObject* { return new className; })

// Registers a class by name without a way to make it (for classes the
// framework never instantiates by name).
#define OSDefineMetaClass(className, superclassName)                                                     \
    static const ::driverkit::detail::MetaClassRegistration className##_gMetaClassRegistration(            \
        OSTypeID(className), #className, OSTypeID(superclassName), nullptr)

#define OSSafeReleaseNULL(ptr)   \
    do {                         \
        if (ptr) {               \
            (ptr)->release();    \
            (ptr) = nullptr;     \
        }                        \
    } while (0)

class OSMetaClassBase {
public:
    // The registered class of this object's dynamic type (null when it was
    // never registered).
    virtual const OSMetaClass* getMetaClass() const;
    virtual void retain() const = 0;
    virtual void release() const = 0;
    virtual bool isEqualTo(const OSMetaClassBase* other) const;
    virtual kern_return_t Dispatch(const IORPC rpc) = 0;

    // `object` when it is an instance of `type` (or of a subclass), else null.
    static OSMetaClassBase* safeMetaCast(const OSMetaClassBase* object, const OSMetaClass* type);

protected:
    OSMetaClassBase() = default;
    virtual ~OSMetaClassBase() = default;
    OSMetaClassBase(const OSMetaClassBase&) = delete;
    OSMetaClassBase& operator=(const OSMetaClassBase&) = delete;
};

// Reference counted: an object starts with one reference; the last release
// calls free() and deletes it.
class OSObject : public OSMetaClassBase {
public:
    OSObject();

    virtual bool init();
    virtual void free();

    void retain() const override;
    void release() const override;

    kern_return_t Dispatch(const IORPC rpc) override;
    static kern_return_t _Dispatch(OSObject* self, const IORPC rpc);

    // The object's named dispatch queues ("Default" for a service).
    kern_return_t CopyDispatchQueue(const char* name, IODispatchQueue** queue);
    kern_return_t SetDispatchQueue(const char* name, IODispatchQueue* queue);

protected:
    ~OSObject() override;

private:
    friend struct driverkit::detail::ObjectCore;
    mutable std::atomic<int32_t> mRetainCount { 1 };
    std::shared_ptr<driverkit::detail::ObjectCore> mCore;
};

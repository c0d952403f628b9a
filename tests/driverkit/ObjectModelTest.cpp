// The object model: reference counting, checked casts, classes made by name,
// and messages reaching the base class through SUPERDISPATCH.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <DriverKit/DriverKit.h>

namespace {

// Names appended by each Start_Impl and by NewUserClient, in call order, so a test can check which
// class handled a message and in what sequence.
std::vector<std::string> gCalls;
// Count of CountedObject::free calls; it is shared across tests, so each test that reads it resets
// it first.
int gFrees = 0;

} // namespace

// A class whose free() is observable.
class CountedObject : public OSObject {
public:
    // Counts first, then lets OSObject::free do the actual freeing; the object must not be touched
    // after that call.
    void free() override
    {
        ++gFrees;
        OSObject::free();
    }
};

// Two levels of services, each overriding Start_Impl in the generated form.
class ChainBase : public IOService {
    using super = IOService;

public:
    kern_return_t Dispatch(const IORPC rpc) override { return _Dispatch(this, rpc); }
    // Routes by message id: Start goes to this class's Start_Impl with the provider taken from the
    // arguments, and every other id falls through to IOService::_Dispatch.
    static kern_return_t _Dispatch(OSObject* self, const IORPC rpc)
    {
        if (rpc.msgid == IOService_Start_ID)
            return static_cast<ChainBase*>(self)->Start_Impl(static_cast<IOService_Start_Args*>(rpc.args)->provider);
        return super::_Dispatch(self, rpc);
    }
    kern_return_t Start_Impl(IOService* provider)
    {
        gCalls.push_back("ChainBase");
        // SUPERDISPATCH names the super alias's _Dispatch, so Start goes straight to IOService's
        // handling; going through the object's own Dispatch would reach the most derived
        // Start_Impl again.
        return Start(provider, SUPERDISPATCH);
    }
};

class ChainDerived : public ChainBase {
    using super = ChainBase;

public:
    kern_return_t Dispatch(const IORPC rpc) override { return _Dispatch(this, rpc); }
    // Handles Start and NewUserClient itself and passes any other id to ChainBase::_Dispatch, so a
    // message this class does not know still reaches ChainBase and then IOService.
    static kern_return_t _Dispatch(OSObject* self, const IORPC rpc)
    {
        switch (rpc.msgid) {
        case IOService_Start_ID:
            return static_cast<ChainDerived*>(self)->Start_Impl(
                static_cast<IOService_Start_Args*>(rpc.args)->provider);
        case IOService_NewUserClient_ID:
            gCalls.push_back("ChainDerived::NewUserClient");
            // Busy shows that this override, not the base behaviour, answered.
            return kIOReturnBusy;
        default:
            return super::_Dispatch(self, rpc);
        }
    }
    kern_return_t Start_Impl(IOService* provider)
    {
        gCalls.push_back("ChainDerived");
        // Here super is ChainBase, so Start is sent into ChainBase::_Dispatch and
        // ChainBase::Start_Impl runs second.
        return Start(provider, SUPERDISPATCH);
    }
};

// Registers each class's meta class with its name and base, which the lookups by name, OSTypeID
// and alloc below depend on.
OSDefineMetaClassAndStructors(ChainBase, IOService);
OSDefineMetaClassAndStructors(ChainDerived, ChainBase);

TEST(ObjectModel, LastReleaseFreesOnce)
{
    gFrees = 0;
    // Trace: new gives one reference, retain makes two, the first release brings it back to one
    // without freeing, and the second reaches zero and frees exactly once.
    auto* object = new CountedObject;
    object->retain();
    object->release();
    EXPECT_EQ(gFrees, 0);
    object->release();
    EXPECT_EQ(gFrees, 1);
}

TEST(ObjectModel, SafeMetaCastChecksTheDynamicType)
{
    // Creates a ChainDerived by its registered name; alloc returns an OSObject, and the checked
    // cast gives it back as an IOService.
    auto* derived = OSDynamicCast(IOService, OSMetaClass::getMetaClassWithName("ChainDerived")->alloc());
    ASSERT_NE(derived, nullptr);
    OSString* string = OSString::withCString("x");

    // A ChainDerived passes as any class on its chain up to OSObject, but not as IOUserClient,
    // which is not on that chain.
    EXPECT_EQ(OSMetaClassBase::safeMetaCast(derived, OSTypeID(ChainBase)), derived);
    EXPECT_EQ(OSMetaClassBase::safeMetaCast(derived, OSTypeID(OSObject)), derived);
    EXPECT_EQ(OSMetaClassBase::safeMetaCast(derived, OSTypeID(IOUserClient)), nullptr);
    EXPECT_EQ(OSMetaClassBase::safeMetaCast(string, OSTypeID(IOService)), nullptr);
    // A null object casts to null without any type check.
    EXPECT_EQ(OSMetaClassBase::safeMetaCast(nullptr, OSTypeID(IOService)), nullptr);
    EXPECT_EQ(OSDynamicCast(OSString, string), string);
    EXPECT_EQ(OSDynamicCast(ChainDerived, static_cast<OSObject*>(string)), nullptr);

    auto* base = new ChainBase;
    // The cast looks at the object's actual class, not at the pointer type, so a plain ChainBase
    // is not a ChainDerived.
    EXPECT_EQ(OSDynamicCast(ChainDerived, base), nullptr);
    EXPECT_EQ(OSDynamicCast(ChainBase, base), base);

    base->release();
    string->release();
    derived->release();
}

TEST(ObjectModel, ClassesRegisteredByNameKnowTheirNameAndBase)
{
    const OSMetaClass* metaClass = OSMetaClass::getMetaClassWithName("ChainDerived");
    ASSERT_EQ(metaClass, OSTypeID(ChainDerived));
    EXPECT_STREQ(metaClass->getClassName(), "ChainDerived");
    // getSuperClass gives ChainBase, the base given to OSDefineMetaClassAndStructors.
    EXPECT_EQ(metaClass->getSuperClass(), OSTypeID(ChainBase));
    EXPECT_EQ(OSMetaClass::getMetaClassWithName("NoSuchClass"), nullptr);

    OSObject* object = metaClass->alloc();
    // alloc builds an instance of exactly this class, so its meta class is the same object.
    EXPECT_EQ(object->getMetaClass(), metaClass);
    object->release();
}

TEST(ObjectModel, SuperDispatchReachesEachBaseInTurn)
{
    gCalls.clear();
    auto* service = new ChainDerived;
    // Start with no provider: ChainDerived runs first, SUPERDISPATCH carries the message to
    // ChainBase and then on to IOService, whose result is success.
    EXPECT_EQ(service->Start(nullptr), kIOReturnSuccess);
    EXPECT_EQ(gCalls, (std::vector<std::string> { "ChainDerived", "ChainBase" }));

    // Without a supermethod the message goes through the object's own Dispatch;
    // with IOService's it reaches the base behaviour.
    gCalls.clear();
    IOUserClient* client = nullptr;
    EXPECT_EQ(service->NewUserClient(0, &client), kIOReturnBusy);
    EXPECT_EQ(service->NewUserClient(0, &client, (OSDispatchMethod)&IOService::_Dispatch), kIOReturnUnsupported);
    EXPECT_EQ(gCalls, (std::vector<std::string> { "ChainDerived::NewUserClient" }));
    service->release();
}

TEST(ObjectModel, NumbersAreCutToTheirWidth)
{
    // 0x1'2345'6789 cut to 16 bits leaves 0x6789, and the width of 16 is kept.
    OSNumber* number = OSNumber::withNumber(0x1'2345'6789ull, 16);
    ASSERT_NE(number, nullptr);
    EXPECT_EQ(number->unsigned64BitValue(), 0x6789u);
    EXPECT_EQ(number->numberOfBits(), 16u);
    number->release();
    // A width of 12 bits gives no object.
    EXPECT_EQ(OSNumber::withNumber(1, 12), nullptr);
}

TEST(ObjectModel, DictionaryRetainsItsValues)
{
    gFrees = 0;
    auto* value = new CountedObject;
    OSDictionary* dictionary = OSDictionary::withCapacity(1);
    dictionary->setObject("key", value);
    // After this release the dictionary's own reference keeps the value alive, so nothing is freed
    // yet.
    value->release();
    EXPECT_EQ(gFrees, 0);
    // getObject returns the stored pointer itself.
    EXPECT_EQ(dictionary->getObject("key"), value);

    dictionary->setObject("key", kOSBooleanTrue); // replacing releases the old value
    EXPECT_EQ(gFrees, 1);
    // Setting an existing key replaces its value rather than adding a second entry.
    EXPECT_EQ(dictionary->getCount(), 1u);
    dictionary->release();
}

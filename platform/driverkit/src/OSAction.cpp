/*
 * Builds actions that hold a retained target, two message IDs, a zero-filled reference buffer of
 * the requested size and a type name; Create is CreateWithTypeName with the name "OSAction". The
 * target reference taken at creation is dropped in free, and CopyTarget hands out a further one
 * the caller must release.
 */
#include <DriverKit/OSAction.h>

OSDefineMetaClassAndStructors(OSAction, OSObject);

kern_return_t OSAction::Create(OSObject* target, uint64_t targetmsgid, uint64_t msgid, size_t referenceSize,
                               OSAction** action)
{
    return CreateWithTypeName(target, targetmsgid, msgid, referenceSize, "OSAction", action);
}

kern_return_t OSAction::CreateWithTypeName(OSObject* target, uint64_t targetmsgid, uint64_t msgid,
                                           size_t referenceSize, const char* typeName, OSAction** action)
{
    if (!target || !action)
        return kIOReturnBadArgument;
    auto* a = new OSAction;
    target->retain();
    a->mTarget = target;
    a->mTargetMsgID = targetmsgid;
    a->mMsgID = msgid;
    a->mReference.assign(referenceSize, 0);
    a->mTypeName = typeName ? typeName : "OSAction";
    *action = a;
    return kIOReturnSuccess;
}

void* OSAction::GetReference()
{
    // An action made with referenceSize 0 has no buffer, so this gives null.
    return mReference.empty() ? nullptr : mReference.data();
}

const char* OSAction::GetTypeName() const
{
    return mTypeName.c_str();
}

OSObject* OSAction::CopyTarget() const
{
    if (mTarget)
        mTarget->retain();
    return mTarget;
}

void OSAction::free()
{
    OSSafeReleaseNULL(mTarget);
    OSObject::free();
}

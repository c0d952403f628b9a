// Selectors 13 (test write) and 14 (test read), which both user clients offer.
#pragma once

#include <DriverKit/IOUserClient.h>

class VQX_Driver;

// Fewer than three scalar inputs: nothing is written and the answer is 0.
IOReturn VQXSelectorTestWrite(VQX_Driver* driver, const IOUserClientMethodArguments* arguments);
// Fewer than two scalar inputs or no scalar output: nothing is read and the answer is 0.
// The value read lands in the low half of scalar output 0.
IOReturn VQXSelectorTestRead(VQX_Driver* driver, IOUserClientMethodArguments* arguments);

/* Keys and notification types of the I/O registry. */
#ifndef IOKIT_IOKITKEYS_H
#define IOKIT_IOKITKEYS_H

/* The plane of the registry that holds services. */
#define kIOServicePlane "IOService"

#define kIOProviderClassKey "IOProviderClass"
#define kIONameMatchKey "IONameMatch"

/* Values for the notificationType argument of IOServiceAddMatchingNotification; the terminate kind
   reports services that go away. */
#define kIOPublishNotification "IOServicePublish"
#define kIOFirstPublishNotification "IOServiceFirstPublish"
#define kIOMatchedNotification "IOServiceMatched"
#define kIOFirstMatchNotification "IOServiceFirstMatch"
#define kIOTerminatedNotification "IOServiceTerminate"

#endif

// An extension's personalities as the runtime gets them. The platform
// matches a driver extension only to PCI devices that its PCI transport
// entitlement names; here each PCI personality's "IOPCIMatch" is narrowed to
// the devices that both it and the entitlement name (left as written when the
// entitlement names all of them), and a personality that names none of them
// loses its match, so that a card outside the entitlement is not matched.
#pragma once

#include "ExtensionBundle.h"

#include <optional>
#include <string>

namespace machine {

// The bundle's Info.plist (as read with the bundle) so narrowed, as XML;
// nothing with `error` set when it is no property list dictionary.
std::optional<std::string> entitledInfoPlist(const ExtensionBundle& bundle, std::string* error);

} // namespace machine

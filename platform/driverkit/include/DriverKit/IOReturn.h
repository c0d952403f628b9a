// Result codes of the driver framework, with the platform's values.
#pragma once

#include <cstdint>

typedef int kern_return_t;
typedef kern_return_t IOReturn;

#define KERN_SUCCESS 0

#include <IOReturnCodes.h>

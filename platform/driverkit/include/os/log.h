// The system log. Messages are formatted with printf rules and kept by
// driverkit::LogCapture (<DriverKitStandIn/LogCapture.h>); when the
// environment variable VQX_LOG_STDERR is set they are echoed to stderr too.
#pragma once

typedef struct os_log_s* os_log_t;

#define OS_LOG_DEFAULT ((os_log_t) nullptr)

typedef enum : unsigned char {
    OS_LOG_TYPE_DEFAULT = 0x00,
    OS_LOG_TYPE_INFO = 0x01,
    OS_LOG_TYPE_DEBUG = 0x02,
    OS_LOG_TYPE_ERROR = 0x10,
    OS_LOG_TYPE_FAULT = 0x11,
} os_log_type_t;

void os_log_with_type_impl(os_log_t log, os_log_type_t type, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

#define os_log_with_type(log, type, format, ...) os_log_with_type_impl((log), (type), format __VA_OPT__(, ) __VA_ARGS__)
#define os_log(log, format, ...) os_log_with_type(log, OS_LOG_TYPE_DEFAULT, format __VA_OPT__(, ) __VA_ARGS__)
#define os_log_info(log, format, ...) os_log_with_type(log, OS_LOG_TYPE_INFO, format __VA_OPT__(, ) __VA_ARGS__)
#define os_log_debug(log, format, ...) os_log_with_type(log, OS_LOG_TYPE_DEBUG, format __VA_OPT__(, ) __VA_ARGS__)
#define os_log_error(log, format, ...) os_log_with_type(log, OS_LOG_TYPE_ERROR, format __VA_OPT__(, ) __VA_ARGS__)
#define os_log_fault(log, format, ...) os_log_with_type(log, OS_LOG_TYPE_FAULT, format __VA_OPT__(, ) __VA_ARGS__)

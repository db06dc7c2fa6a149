// Shared by the digest module: the OpenSSL error-message builder and the rule for the `data`
// and `string` arguments of the hash constructors.
#pragma once

#include "ext/ext.h"

#include <openssl/err.h>

#include <cstdio>
#include <cstring>

namespace digestkit {

inline constexpr size_t error_text_size = 512;

// The message for one packed OpenSSL error code, written into `buf` (or `fallback` itself when
// the library has no text for the code): "[library] reason", or the reason alone.  A system
// error (top bit set) has no reason text in the library; its low 31 bits are an errno value,
// described by the C library.  Never formats a null text; needs the library's error strings.
inline const char *error_message(unsigned long code, const char *fallback,
                                 char (&buf)[error_text_size]) noexcept {
    const char *lib = ERR_lib_error_string(code);
    const char *reason = ERR_reason_error_string(code);
    char sys_text[256];
    if (!reason && ERR_SYSTEM_ERROR(code))
        reason = strerror_r(static_cast<int>(code & ERR_SYSTEM_MASK), sys_text, sizeof sys_text);
    if (!reason) return fallback;
    if (lib)
        std::snprintf(buf, sizeof buf, "[%s] %s", lib, reason);
    else
        std::snprintf(buf, sizeof buf, "%s", reason);
    return buf;
}

// A constructor's initial data: `data` or `string` (either may be absent, nullptr).  Both
// given is a TypeError; otherwise *out is the one given (None included) or nullptr.
inline int data_argument(PyObject **out, PyObject *data, PyObject *string) noexcept {
    if (data && string) {
        PyErr_SetString(PyExc_TypeError,
                        "'data' and 'string' are mutually exclusive and support for 'string' "
                        "keyword parameter is slated for removal in a future version.");
        return -1;
    }
    *out = data ? data : string;
    return 0;
}

}   // namespace digestkit

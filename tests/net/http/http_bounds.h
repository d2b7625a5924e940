// The interface's bound on each kind of text piece, for the HTTP parser tests
// and the fuzz target (which builds without the test framework).
#pragma once

#include <cstddef>

#include "yarx.h"

inline size_t http_bound(int code)
{
    switch (code) {
    case YARX_HTTP_URL:
        return YARX_HTTP_URL_MAX;
    case YARX_HTTP_STATUS:
        return YARX_HTTP_STATUS_MAX;
    case YARX_HTTP_HEADER_FIELD:
        return YARX_HTTP_FIELD_MAX;
    default:
        return YARX_HTTP_VALUE_MAX;
    }
}

// The HTTP parser object: the dependency's parser record, the host's event
// callback and a flag word. The host's argument lives in the record's data
// field, which the dependency's re-initialisation keeps.
//
// An object belongs to one thread at a time; nothing here takes a lock.
#pragma once

#include <cstdint>

// The dependency is linked in as a private archive: its names bind inside
// the library and are never exported.
#pragma GCC visibility push(hidden)
#include <http_parser.h>
#pragma GCC visibility pop

#include "yarx.h"

// Flag word. The two reported bits are cleared at creation, by reset and
// after an error; the accessors answer only while HTTP_HEADERS_DONE is set.
enum : uint32_t {
    HTTP_HEADERS_DONE = 1u << 0, // headers-complete reported
    HTTP_MESSAGE_DONE = 1u << 1, // message-complete reported
    HTTP_IN_EXECUTE = 1u << 2,   // execute is running: a destroy waits for it
    HTTP_DESTROYED = 1u << 3,    // destroyed from the callback: no more events, freed by execute
};

struct yarx_http_parser {
    http_parser parser; // the dependency's callbacks get its address
    yarx_http_cb cb;    // may be null: the bounds hold all the same
    uint32_t flags;
};

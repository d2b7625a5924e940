// Name lookup on the platform: glibc's getaddrinfo with its AI_ADDRCONFIG.
// Blocks for as long as the lookup takes; keeps no state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "yarx.h"

// Looks host up with port as its decimal service, for either family with
// the socket type and protocol given, and stores the IPv4 and IPv6 results
// in the order returned into out until capacity entries are filled: the
// number stored; 0 when the lookup fails (its error is not passed on).
size_t __resolve_host(const char *host, uint16_t port, int socktype, int protocol, resolve_entry *out,
                      size_t capacity);

// The lookup behind the resolver pool.
#include "os/linux/resolve.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

// Copies one result into e; false for a family other than IPv4 and IPv6, or
// an address that does not fit.
static bool __resolve_store_addr(resolve_entry *e, const addrinfo *ai)
{
    if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) || ai->ai_addrlen > sizeof(e->addr))
        return false;
    e->family = (uint16_t)ai->ai_family;
    e->socktype = ai->ai_socktype;
    e->protocol = ai->ai_protocol;
    memcpy(&e->addr, ai->ai_addr, ai->ai_addrlen);
    e->addrlen = (int32_t)ai->ai_addrlen;
    return true;
}

size_t __resolve_host(const char *host, uint16_t port, int socktype, int protocol, resolve_entry *out,
                      size_t capacity)
{
    char service[8];
    snprintf(service, sizeof service, "%u", (unsigned)port);
    addrinfo hints = {};
    hints.ai_flags = AI_ADDRCONFIG;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = socktype;
    hints.ai_protocol = protocol;
    addrinfo *list = nullptr;
    if (getaddrinfo(host, service, &hints, &list) != 0)
        return 0;
    size_t n = 0;
    for (const addrinfo *ai = list; ai && n < capacity; ai = ai->ai_next)
        if (__resolve_store_addr(&out[n], ai))
            n++;
    freeaddrinfo(list);
    return n;
}

// Plain sockets, socket addresses, dual-stack pairs and the NAT64 prefix.
//
// Addresses are the system's own records; every operation decides by the
// 16-bit family field alone, and family 0 means "no address". Ports are ints
// stored as their low 16 bits in network byte order.
//
// The NAT64 prefix is the only state: a leaf reader-writer lock over a set
// flag and the first 96 bits of an IPv6 address. Readers copy flag and prefix
// out under the read lock and use the copy, so a conversion sees one prefix
// whole, old or new.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include "yarx.h"

// Start-up: the prefix's lock, no prefix set. Runs once before any other
// operation on the prefix.
void ipv6_prefix_init(void);

// The socket and destination a pair uses for dest: the socket of dest's own
// family when present, else the other one with dest converted into *scratch.
// 0 with *sock, *to and *to_len filled (*to is dest or scratch), or -EINVAL
// when no socket fits or dest cannot be converted.
int ip_sk_pick(const ip_sk *sk, const struct sockaddr *dest, struct sockaddr_storage *scratch,
                 int *sock, const struct sockaddr **to, int *to_len);

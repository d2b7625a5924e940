// The socket ops that the attach calls install on fds (kernel/fd/fd.h gives
// their contract): results are bytes done at once, PORT_PENDING, or a
// negated error number.
#pragma once

#include <cstddef>
#include <cstdint>

// recv into buf.
int64_t __sk_recv_op(intptr_t sock, void *buf, size_t room, size_t extra, void *ov, uintptr_t argc,
                     uintptr_t argv[]);
// One datagram into buf; with an extra area of at least 136 bytes its sender
// goes to the peer area at the first multiple of 8 at or after buf + room.
int64_t __sk_recvfrom_op(intptr_t sock, void *buf, size_t room, size_t extra, void *ov, uintptr_t argc,
                         uintptr_t argv[]);
// One accept into the 264-byte read unit: FD_ACCEPT_UNIT when done at once.
int64_t __sk_accept_op(intptr_t sock, void *record, size_t room, size_t extra, void *ov, uintptr_t argc,
                       uintptr_t argv[]);
// The pre-delivery op of a listening fd: 144 (the accept record), or -EINVAL
// for a unit shorter than 264 bytes.
int64_t __listen_sk_accept_transform(void *record, size_t len, uintptr_t argc, uintptr_t argv[]);
// send of data, with the request's flags when extra is at least 4.
int64_t __sk_send_op(intptr_t sock, const void *data, size_t len, size_t extra, void *ov, uintptr_t argc,
                     uintptr_t argv[]);
// As __sk_send_op; with extra of at least 144 to the request's destination.
int64_t __sk_sendto_op(intptr_t sock, const void *data, size_t len, size_t extra, void *ov, uintptr_t argc,
                       uintptr_t argv[]);

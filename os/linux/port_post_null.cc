// A bare wake-up for a port's waiter: a packet with no key, which the queue's
// dispatch passes over.
#include "os/linux/port.h"
#include "os/linux/sysinfo.h"

int os_iocp_post_null(port *p) { return port_post(p, 0, nullptr, 0); }

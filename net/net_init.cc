// Start-up steps of networking that are not built yet: the "DNSP" resolver
// pool starts empty.
#include "net/net_init.h"

void __dns_pool_init(void) {}

// Start-up steps of networking: the "DNSP" resolver pool and the route state.
#pragma once

void __dns_pool_init(void);
void __route_init(void);

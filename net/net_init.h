// Start-up steps of networking not built yet: the "DNSP" resolver pool.
#pragma once

void __dns_pool_init(void);

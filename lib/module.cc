// The module registry is not built yet; it starts empty.
#include "lib/module.h"

void __module_init(void) {}

// The module registry.
#pragma once

// Start-up step: the registry starts empty.
void __module_init(void);

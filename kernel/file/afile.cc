// Asynchronous files keep no process-wide state; their start-up step does nothing.
#include "kernel/file/afile.h"

void __afile_init(void) {}

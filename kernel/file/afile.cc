// Asynchronous files keep no process-wide state; their start-up step does nothing.
void __afile_init(void) {}

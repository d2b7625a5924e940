// The test binary's AddressSanitizer defaults. Continuation-context keys are
// computed from stack frame addresses; with detect_stack_use_after_return a
// frame's locals move to a heap-allocated fake stack and the keys no longer
// grow with depth, so that detection stays off here.
extern "C" const char *__asan_default_options(void) { return "detect_stack_use_after_return=0"; }

/* A companion library of the module tests. Its constructor registers
 * MODULE_NAME (nothing when it is not defined); with MODULE_GATE it first
 * calls the test's gate, which holds the load open meanwhile. */
#include <yarx.h>

/* How often the constructor ran. */
__attribute__((visibility("default"))) int companion_loads;

#ifdef MODULE_GATE
void module_test_gate(void);
#endif

#ifdef MODULE_NAME
/* argc plus the sum of the words: shows the call got through with them. */
static int companion_entry(uintptr_t argc, uintptr_t argv[])
{
    uintptr_t sum = argc;
    for (uintptr_t i = 0; i < argc; i++)
        sum += argv[i];
    return (int)sum;
}
#endif

__attribute__((constructor)) static void companion_load(void)
{
    companion_loads++;
#ifdef MODULE_GATE
    module_test_gate();
#endif
#ifdef MODULE_NAME
    yarx_module_register(MODULE_NAME, companion_entry);
#endif
}

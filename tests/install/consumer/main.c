/*
 * Checks that an installed yarx compiles, links and runs from C.
 */
#include <yarx.h>
#include <stdio.h>

int main(void)
{
    int v = 1;
    if (yarx_atomic_add_return(5, &v) != 6)
        return 1;
    printf("consumer: page size %u\n", yarx_page_size());
    return 0;
}

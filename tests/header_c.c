/* The public header is valid C99 and the library links from C. */
#include <yarx.h>
#include <stdio.h>

int main(void)
{
    struct yarx_lock *lk = yarx_lock_create(0);
    struct rb_root root;
    if (!lk)
        return 1;
    yarx_lock_lock(lk);
    yarx_lock_unlock(lk);
    yarx_lock_destroy(lk);
    yarx_rb_root_init(&root, NULL);
    if (root.count != 0 || root.node != NULL)
        return 2;
    if (yarx_set_log_level(8) != 3)
        return 3;
    printf("tick %llu ms\n", (unsigned long long)yarx_tick_now());
    return 0;
}

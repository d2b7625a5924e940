/* A small tour of yarx: the log sink, clocks, locks, events, thread-local
 * keys and the red-black tree, used by two host threads. */
#include <yarx.h>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

static void sink(int level, const char *format, va_list args)
{
    printf("[log %d] ", level);
    vprintf(format, args);
}

struct item {
    struct rb_node node; /* first member: the element is reached from its node */
    int key;
};

static int cmp_item(struct rb_node *node, struct rb_node *other, va_list args)
{
    int key = other ? ((struct item *)other)->key : va_arg(args, int);
    int mine = ((struct item *)node)->key;
    return (mine > key) - (mine < key);
}

static int print_item(struct rb_node *node, void *arg)
{
    (void)arg;
    printf(" %d", ((struct item *)node)->key);
    return 0;
}

static struct yarx_event *ready;
static struct yarx_lock *counter_lock;
static int counter;

static void *worker(void *arg)
{
    (void)arg;
    yarx_event_wait(ready);
    for (int i = 0; i < 100000; i++) {
        yarx_lock_lock(counter_lock);
        counter++;
        yarx_lock_unlock(counter_lock);
    }
    yarx_log(6, "worker %lu done\n", (unsigned long)yarx_thread_self_id());
    return NULL;
}

int main(void)
{
    yarx_set_vlog_func(sink);
    yarx_set_log_level(6);
    yarx_log(6, "yarx demo: started %llu us after the epoch, page size %u\n",
             (unsigned long long)yarx_start_time_us(), yarx_page_size());

    ready = yarx_event_create();
    counter_lock = yarx_lock_create(0);
    pthread_t t[2];
    for (int i = 0; i < 2; i++)
        pthread_create(&t[i], NULL, worker, NULL);
    uint64_t t0 = yarx_tick_us();
    yarx_event_set(ready);
    for (int i = 0; i < 2; i++)
        pthread_join(t[i], NULL);
    yarx_log(6, "two threads counted to %d under one lock in %llu us\n", counter,
             (unsigned long long)(yarx_tick_us() - t0));

    int64_t key;
    if (yarx_tls_key_create(&key, NULL) == 0) {
        yarx_tls_key_set(key, &counter);
        yarx_log(6, "thread-local key %lld holds %p\n", (long long)key, yarx_tls_key_get(key));
        yarx_tls_key_delete(key);
    }
    if (yarx_tls_key_set(key, NULL) != 0)
        yarx_log(6, "a deleted key is refused: error %d\n", *yarx_errno_ptr());

    struct rb_root root;
    struct item items[8];
    int keys[8] = {42, 7, 19, 3, 88, 7, 61, 25};
    yarx_rb_root_init(&root, cmp_item);
    for (int i = 0; i < 8; i++) {
        items[i].key = keys[i];
        yarx_rb_insert_node(&root, &items[i].node);
    }
    printf("tree of %lld keys, ascending:", (long long)root.count);
    yarx_rb_traverse_ldr(&root, print_item, NULL);
    printf("\n");
    struct item *found = (struct item *)yarx_find_rb_node(&root, NULL, 61);
    yarx_log(6, "lookup of 61: %s\n", found ? "found" : "missing");

    yarx_lock_destroy(counter_lock);
    yarx_event_destroy(ready);
    yarx_log(6, "yarx demo: done\n");
    return 0;
}

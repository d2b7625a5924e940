// The interface table.
#include "net/netif.h"

#include <cerrno>
#include <cstdio>

#include "yarx.h"

static list_head buckets[NETIF_BUCKETS];

static list_head *bucket_of(int32_t index) { return &buckets[(uint32_t)index & (NETIF_BUCKETS - 1)]; }

void __netif_init(void)
{
    for (list_head &b : buckets)
        list_init(&b);
}

static netif_entry *find(int32_t index)
{
    if (index < 0)
        return nullptr;
    list_for_each(pos, bucket_of(index)) {
        netif_entry *e = list_entry(pos, netif_entry, link);
        if (e->index == (uint32_t)index)
            return e;
    }
    return nullptr;
}

const netif_entry *__netif_find(int32_t index) { return find(index); }

int __netif_update(int32_t index, const char *name, int32_t type)
{
    if (index < 0)
        return -EINVAL;
    netif_entry *e = find(index);
    if (!e) {
        e = (netif_entry *)yarx_malloc(sizeof(*e));
        if (!e)
            return -ENOMEM;
        e->index = (uint32_t)index;
        list_add_tail(&e->link, bucket_of(index));
    }
    e->type = type;
    snprintf(e->name, sizeof e->name, "%s", name ? name : "");
    return 0;
}

void __netif_clear(void)
{
    for (list_head &b : buckets) {
        list_for_each_safe(pos, n, &b)
            yarx_free(list_entry(pos, netif_entry, link));
        list_init(&b);
    }
}

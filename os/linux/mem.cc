#include "os/linux/mem.h"

#include "os/linux/arch.h"

#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

unsigned int yarx_page_size_value = 4096;

// Everything the library hands out must be 8-byte aligned; a heap that breaks
// that is beyond repair.
static inline void *checked(void *p)
{
    if (((uintptr_t)p & 7) != 0)
        abort();
    return p;
}

void *os_pages_map(size_t bytes)
{
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

void os_pages_unmap(void *p, size_t bytes)
{
    if (p)
        munmap(p, bytes);
}

void __page_size_init(void)
{
    long ps = sysconf(_SC_PAGESIZE);
    if (ps > 0 && (unsigned long)ps != 0xFFFFFFFFul)
        yarx_page_size_value = (unsigned int)ps;
}


void *yarx_malloc(size_t size) { return checked(malloc(size)); }

void *yarx_calloc(size_t count, size_t size)
{
    size_t bytes;
    if (__builtin_mul_overflow(count, size, &bytes))
        return nullptr;
    return checked(calloc(1, bytes));
}

char *yarx_strdup(const char *s)
{
    if (!s)
        return nullptr;
    size_t n = strlen(s);
    char *p = (char *)checked(malloc(n + 1));
    if (p)
        memcpy(p, s, n + 1);
    return p;
}

void *yarx_realloc(void *p, size_t size) { return realloc(p, size); }

void yarx_free(void *p) { free(p); }

void *os_alloc_lines(size_t size)
{
    void *p = nullptr;
    if (posix_memalign(&p, ARCH_CACHE_LINE, size ? size : 1) != 0)
        return nullptr;
    return p;
}

void *os_zalloc_lines(size_t size)
{
    void *p = os_alloc_lines(size);
    if (p)
        memset(p, 0, size);
    return p;
}

unsigned int yarx_page_size(void) { return yarx_page_size_value; }


// The module registry: register, get, put, unregister, and the call forms.
#include "lib/module.h"

#include <errno.h>
#include <stdlib.h>

#include "lib/argv.h"
#include "lib/base/err.h"
#include "lib/rbtree.h"
#include "os/linux/arch.h"
#include "os/linux/kernel/rwlock.h"

static rwlock module_lock;
static rb_root module_tree;

// A link of the calling thread's chain of running entries.
struct module_frame {
    module *m;
    module_frame *prev;
};
static __thread module_frame *module_frames __attribute__((tls_model("initial-exec")));

void __module_init(void)
{
    __rwlock_init(&module_lock);
    yarx_rb_root_init(&module_tree, __module_cmp);
    module_load_init();
}

int __module_cmp(rb_node *node, rb_node *other, va_list args)
{
    const unsigned char *a = (const unsigned char *)rb_entry(node, module, node)->name;
    const unsigned char *b =
        (const unsigned char *)(other ? rb_entry(other, module, node)->name : va_arg(args, const char *));
    while (*a && *a == *b)
        a++, b++;
    return (int)*a - (int)*b;
}

// The caller holds the registry lock.
static module *module_lookup(const char *name)
{
    rb_node *n = yarx_find_rb_node(&module_tree, nullptr, name);
    return n ? rb_entry(n, module, node) : nullptr;
}

module *__module_find(const char *name)
{
    __rwlock_rdlock(&module_lock);
    module *m = module_lookup(name);
    if (m)
        arch_atomic_inc(&m->refcount);
    __rwlock_rdunlock(&module_lock);
    return m;
}

static int module_register(const char *name, yarx_module_fn fn)
{
    if (!name || !*name || !fn)
        return -EINVAL;
    int r = 0;
    __rwlock_wrlock(&module_lock);
    if (module_lookup(name)) {
        r = -EEXIST;
    } else if (module *m = (module *)yarx_malloc(sizeof(module))) {
        m->name = name;
        m->refcount = 1;
        m->fn = fn;
        yarx_rb_insert_node(&module_tree, &m->node);
    } else {
        r = -ENOMEM;
    }
    __rwlock_wrunlock(&module_lock);
    return r;
}

static bool module_runs_here(const module *m)
{
    for (const module_frame *f = module_frames; f; f = f->prev)
        if (f->m == m)
            return true;
    return false;
}

static int module_unregister(const char *name)
{
    if (!name || !*name)
        return -EINVAL;
    __rwlock_wrlock(&module_lock);
    module *m = module_lookup(name);
    int r = !m ? -ENOENT : module_runs_here(m) ? -EBUSY : 0;
    if (r == 0)
        __rb_erase(&m->node, &module_tree);
    __rwlock_wrunlock(&module_lock);
    if (r)
        return r;
    // Unlinked: no new holder can come, so the count only falls from here.
    while (__atomic_load_n(&m->refcount, __ATOMIC_ACQUIRE) > 1)
        yarx_msleep(1);
    yarx_free(m);
    return 0;
}

static module *module_get(const char *name)
{
    if (!name || !*name)
        return err_ptr<module>(-EINVAL);
    if (module *m = __module_find(name))
        return m;
    // No negative cache: a companion that appears later is still found.
    if (!module_load(name))
        return nullptr;
    return __module_find(name);
}

// Marks m as running on this thread for the call, so that an unregister
// from inside it fails instead of waiting for itself.
static int module_run(module *m, uintptr_t argc, uintptr_t *argv)
{
    module_frame f = {m, module_frames};
    module_frames = &f;
    int r = m->fn(argc, argv);
    module_frames = f.prev;
    return r;
}

int __module_call_args(module *m, uintptr_t argc, va_list args)
{
    uintptr_t words[ARGV_MAX_WORDS];
    return module_run(m, argc, argv_from_va(words, argc, args));
}

// 0, or why the counted forms refuse the call.
static int module_call_bad(const module *m, uintptr_t argc)
{
    if (!m)
        return -EINVAL;
    return argc > ARGV_MAX_WORDS ? -E2BIG : 0;
}

/* ---- exports ---- */

int yarx_module_register(const char *name, yarx_module_fn fn) { return (int)err_ret(module_register(name, fn)); }

int yarx_module_unregister(const char *name) { return (int)err_ret(module_unregister(name)); }

module *yarx_module_get(const char *name) { return err_ret_ptr(module_get(name)); }

void yarx_module_put(module *m)
{
    // More puts than gets would free the module under the registry's feet.
    if (m && arch_atomic_dec_and_test(&m->refcount))
        abort();
}

int yarx_module_call(module *m, uintptr_t argc, ...)
{
    if (int e = module_call_bad(m, argc))
        return (int)err_ret(e);
    va_list ap;
    va_start(ap, argc);
    int r = __module_call_args(m, argc, ap);
    va_end(ap);
    return r;
}

int yarx_module_call_args(module *m, uintptr_t argc, va_list args)
{
    if (int e = module_call_bad(m, argc))
        return (int)err_ret(e);
    return __module_call_args(m, argc, args);
}

int yarx_module_call_argv(module *m, uintptr_t argc, uintptr_t argv[])
{
    if (!m || argv_call_bad((const void *)m->fn, argc, argv))
        return (int)err_ret(-EINVAL);
    return module_run(m, argc, argv);
}

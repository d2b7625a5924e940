// Overload detection: once a second every thread of the walk is measured
// against its baseline; a thread that used at least 95 % of one processor
// since the previous pass is reported to the overload hooks.
#include "kernel/mpq/angel_priv.h"

namespace {

typedef angel_report<yarx_ovl_record> ovl_report;

struct ovl_pass {
    int32_t dms;
    ovl_report report;
};

void ovl_measure_one(os_thread *h, const char *name, int, mpq_cpu_rec *c, void *arg)
{
    ovl_pass *p = (ovl_pass *)arg;
    double pct;
    if (!angel_overload_measure(h, c, p->dms, &pct) || pct < ANGEL_OVERLOAD_PCT)
        return;
    if (yarx_ovl_record *r = p->report.add()) {
        r->tid = h->tid;
        angel_report_name(r->name, name);
        r->cpu_pct = (float)pct;
    }
}

void overload_pass(int, const int64_t *now, uintptr_t, uintptr_t[])
{
    angel *a = angel_self();
    ovl_pass p;
    p.dms = (int32_t)((uint32_t)*now - (uint32_t)a->overload_last);
    if (__walk_threads(ovl_measure_one, &p) < 0)
        return;
    if (p.report.count)
        angel_run_ovl_hooks(p.report.count, p.report.items);
    a->overload_last = (uint64_t)*now;
}

void ovl_baseline(os_thread *h, const char *, int, mpq_cpu_rec *c, void *)
{
    uint64_t k, u;
    if (os_get_thread_times(h, nullptr, &k, &u) == 0) {
        c->last_kernel_us = k;
        c->last_user_us = u;
    }
}

// Start and stop look at the list again: when a register and an unregister
// race, their commands may arrive in either order, and the later one must
// leave detection as the list now is.
void start_overload_cmd(const int64_t *, void *, uintptr_t, uintptr_t[])
{
    angel *a = angel_self();
    if (a->overload_timer != -1 || !angel_ovl_hooks_listed())
        return;
    a->overload_timer = angel_arm(a, 1000, overload_pass);
    a->overload_last = yarx_tick_now();
    __walk_threads(ovl_baseline, nullptr);
}

void stop_overload_cmd(const int64_t *, void *, uintptr_t, uintptr_t[])
{
    if (!angel_ovl_hooks_listed())
        angel_kill(&angel_self()->overload_timer);
}

} // namespace

double angel_overload_percent(uint64_t kernel_us, uint64_t user_us, uint64_t last_kernel_us, uint64_t last_user_us,
                              int32_t dms)
{
    uint64_t spent = (kernel_us - last_kernel_us) + (user_us - last_user_us);
    return (double)spent / ((double)dms * 10.0);
}

bool angel_overload_measure(os_thread *h, mpq_cpu_rec *c, int32_t dms, double *pct)
{
    uint64_t k, u;
    // Times that cannot be read are no measure: the baseline stays.
    if (os_get_thread_times(h, nullptr, &k, &u) != 0)
        return false;
    bool measured = dms > 0;
    if (measured)
        c->cpu_pct = *pct = angel_overload_percent(k, u, c->last_kernel_us, c->last_user_us, dms);
    c->last_kernel_us = k;
    c->last_user_us = u;
    return measured;
}

void angel_overload_detect(int on)
{
    if (on)
        angel_command("start_overload_detecting", start_overload_cmd, 0, nullptr);
    else
        angel_command("stop_overload_detecting", stop_overload_cmd, 0, nullptr);
}

void angel_overload_finish(angel *a) { angel_kill(&a->overload_timer); }

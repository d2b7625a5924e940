// Stall detection: once a second the watchdog looks at every watched queue's
// activity tick. A queue awake and stuck in one call keeps its tick: after
// nine checks that saw it unchanged, and at least 9000 ms, it is logged and
// reported to the stall hooks, then again about every nine seconds.
#include "kernel/mpq/angel_priv.h"
#include "lib/base/log.h"
#include "os/linux/sysinfo.h"

#define STALL_PASSES 9u
#define STALL_MS 9000

namespace {

typedef angel_report<angel_stall_entry> stall_report;

struct stall_scan {
    uint32_t now;
    int max_seconds;
    stall_report report;
};

// One queue of a check (the table's read lock held).
void stall_look(mpq *q, stall_scan *s)
{
    if (mpq_flags(q) & MPQ_F_NOLOCK)
        return;
    uint32_t tick = __atomic_load_n(&q->activity_tick, __ATOMIC_RELAXED);
    bool asleep = __atomic_load_n(&q->sleeping, __ATOMIC_RELAXED) != 0;
    if (!asleep && tick == q->tick_seen) {
        q->pass_count++;
    } else {
        q->tick_seen = tick;
        q->pass_count = 0;
    }
    int32_t elapsed = (int32_t)(s->now - tick);
    if (q->pass_count < STALL_PASSES || elapsed < STALL_MS)
        return;
    char name[32];
    angel_report_name(name, q->name);
    yarx_log(2, "yarx: System stalling detected: thread<%s> stalled for %d calc cycles, at least %dms!",
             q->name ? q->name : name, (int)q->pass_count, (int)elapsed);
    q->pass_count = 0;
    if (elapsed / 1000 > s->max_seconds)
        s->max_seconds = elapsed / 1000;
    if (angel_stall_entry *e = s->report.add()) {
        e->tid = q->os_tid;
        memcpy(e->name, name, sizeof e->name);
    }
}

void stall_check(int, const int64_t *, uintptr_t, uintptr_t[])
{
    // Stopped in a debugger, every queue would look stalled.
    if (os_debugger_present())
        return;
    angel *a = angel_self();
    if (!angel_table_tryrdlock(a))
        return;
    stall_scan s;
    s.now = (uint32_t)yarx_tick_now();
    s.max_seconds = 0;
    angel_each_queue([&](mpq *q) { stall_look(q, &s); });
    __rwlock_rdunlock(&mpq_ids.lock);
    if (s.report.count)
        angel_run_stall_hooks(s.max_seconds, s.report.count, s.report.items);
}

void start_stall_cmd(const int64_t *, void *, uintptr_t, uintptr_t[])
{
    angel *a = angel_self();
    if (a->stall_timer == -1)
        a->stall_timer = angel_arm(a, 1000, stall_check);
}

void stop_stall_cmd(const int64_t *, void *, uintptr_t, uintptr_t[]) { angel_kill(&angel_self()->stall_timer); }

} // namespace

void angel_stall_detect(int on)
{
    if (on)
        angel_command("start_stall_detect", start_stall_cmd, 0, nullptr);
    else
        angel_command("stop_stall_detect", stop_stall_cmd, 0, nullptr);
}

void angel_stall_finish(angel *a) { angel_kill(&a->stall_timer); }

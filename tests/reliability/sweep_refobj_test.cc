// Sweep paths: reference objects created, used through each by-id operation
// (a tracking object keeps a record per thread), and named by a queued call.
#include <string>
#include <vector>

#include "tests/reliability/sweep.h"
#include "tests/reliability/sweep_support.h"
#include "yarx.h"

namespace sweep {
namespace {

// Counts a use only when the object's own argument arrives as arg and equals the call's first
// extra argument. Both are the same Ctx in these paths, so a wrong argument leaves ran at 0 and
// fails the count.
void on_ref(void *arg, uintptr_t, uintptr_t argv[])
{
    if (arg == (void *)argv[0])
        ((Ctx *)arg)->ran++;
}

void on_ref_gone(void *arg) { ((Ctx *)arg)->finish_runs++; }

// Runs holding the object: it comes as the object's record, whose owner argument is the Ctx.
void on_object_call(const int64_t *, void *obj, uintptr_t, uintptr_t argv[])
{
    if (obj && obj != YARX_INVALID_REFOBJ && yarx_refobj_arg((refobj *)obj) == (void *)argv[0])
        ((Ctx *)argv[0])->ran++;
}

Path create_path()
{
    Path p;
    p.name = "ref_create";
    p.setup = [](Ctx &) {};
    p.act = [](Ctx &c) {
        c.ref = yarx_ref_create(&c, on_ref_gone, 1, 0);
        return (int64_t)c.ref;
    };
    // Nothing has to follow a creation before its effect holds; verify uses the new id instead,
    // which brings ran to 1.
    p.effect = [](Ctx &) { return true; };
    p.verify = [](Ctx &c) { yarx_ref_hold(c.ref, on_ref, 1, &c); };
    p.teardown = [](Ctx &c) {
        // A refused creation leaves -1 here and nothing to destroy, which is why check expects 0
        // destructors when ok is false.
        if (c.ref != -1)
            yarx_ref_destroy(c.ref, 1);
    };
    p.check = [](Ctx &c, bool ok) {
        // ok converts to the wanted count: true asks for 1, false for 0.
        return expect_count("uses", c.ran, ok) + expect_count("destructors", c.finish_runs, ok);
    };
    return p;
}

using RefOp = int (*)(int id, yarx_ref_fn f, uintptr_t argc, ...);

Path op_path(const char *name, RefOp op)
{
    Path p;
    p.name = name;
    p.setup = [](Ctx &c) { c.ref = yarx_ref_create(&c, on_ref_gone, 1, 0); };
    p.act = [op](Ctx &c) { return (int64_t)op(c.ref, on_ref, 1, &c); };
    p.effect = [](Ctx &c) { return c.ran == 1; };
    p.teardown = [](Ctx &c) { yarx_ref_destroy(c.ref, 1); };
    p.check = [](Ctx &c, bool ok) {
        // setup made the object before the act, so its destructor is due once whether or not the
        // operation was refused.
        return expect_count("uses", c.ran, ok) + expect_count("destructors", c.finish_runs, 1);
    };
    return p;
}

Path queued_path(uint32_t flags)
{
    Path p;
    p.name = std::string("queue_on_object") + (flags & YARX_MPQ_IOCP ? "_iocp" : "_event");
    p.setup = [flags](Ctx &c) {
        c.ref = yarx_ref_create(&c, on_ref_gone, 1, 0);
        c.q = make_queue(flags, "sw-objects", &c.q_tid);
        // The act should find the thread waiting, so that the call has to wake it.
        await_asleep(c.q_tid);
    };
    p.act = [](Ctx &c) { return (int64_t)yarx_mpq_queue(c.q, -1, c.ref, "on-object", on_object_call, 1, &c); };
    p.effect = [](Ctx &c) { return c.ran == 1; };
    p.teardown = [](Ctx &c) {
        // The queue ends first, with a wait, so its thread is done with the object before the id
        // is destroyed.
        end_queue(c.q);
        yarx_ref_destroy(c.ref, 1);
    };
    p.check = [](Ctx &c, bool ok) {
        return expect_count("calls", c.ran, ok) + expect_count("destructors", c.finish_runs, 1);
    };
    return p;
}

std::vector<Path> refobj_paths()
{
    return {create_path(),
            op_path("ref_hold", yarx_ref_hold),
            op_path("ref_read", yarx_ref_read),
            op_path("ref_write", yarx_ref_write),
            queued_path(0),
            queued_path(YARX_MPQ_IOCP)};
}

INSTANTIATE_TEST_SUITE_P(Refobj, Sweep, ::testing::ValuesIn(cases_of(refobj_paths())), case_name);

} // namespace
} // namespace sweep

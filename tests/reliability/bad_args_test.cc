// Bad arguments across the call families: a null function, or a null word
// array or data pointer with a non-zero count, is refused with EINVAL and
// nothing runs. Each case runs in a child, so one that crashes the sender or
// the queue fails alone and at once.
#include "tests/support/helpers.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>

namespace {

// Counts every run of a count_ function below. It is atomic because the increments may come from a
// queue's thread while try_bad reads it, and each child starts with it at 0 since the parent runs
// no case itself.
std::atomic<int> ran;

// One counting function for each callback signature. Cases with null words pass one of these as a
// valid function, so a run that should have been refused shows up in ran.
void count_run(const int64_t *, void *, uintptr_t, uintptr_t *) { ran++; }
void count_ref(void *, uintptr_t, uintptr_t *) { ran++; }
// Used for the flush in try_bad; it leaves ran alone so that the flush is not taken for a refused
// call that ran.
void nop(const int64_t *, void *, uintptr_t, uintptr_t *) {}
void count_task(struct refobj *, int, int64_t, uintptr_t, uintptr_t *) { ran++; }
// The comma counts the run first and then yields 0 as the return value this signature needs.
int count_prepared(int, uintptr_t, uintptr_t *) { return ran++, 0; }
void count_resume(int, uintptr_t, uintptr_t *) { ran++; }
void count_input(refobj *, int, uintptr_t, uintptr_t *) { ran++; }
void count_entry(refobj *, int, const int64_t *, uintptr_t, uintptr_t *) { ran++; }
void count_write(int, intptr_t, int64_t, uintptr_t, uintptr_t *) { ran++; }

// What a case has to work with: a queue, a reference object, the queue as
// the calling thread knows it (its own id on the queue, else the queue), and
// a task without a fixed done queue.
struct Target {
    int q, ref, self, task;
};

// Objects the cases below submit to, each on the case's queue.
int sync_input(const Target &t) { return yarx_input_create(nullptr, nullptr, 0, t.q); }
int waiting_input(const Target &t) { return yarx_input_create(nullptr, nullptr, 4, t.q); }
int call_queue(const Target &t) { return yarx_queue_create(nullptr, nullptr, t.q); }
// Opens a new file at each call. No case closes it; it goes away with the child, as do the objects
// from the helpers above.
intptr_t dev_null() { return yarx_file_open("/dev/null", 1); }

using VaCall = int (*)(const Target &t, va_list ap);

// Hands the words after t to f as a va_list, as a host's own variadic wrapper would.
int with_va_list(VaCall f, const Target *t, ...)
{
    va_list ap;
    // va_start needs the last named parameter, and that parameter may not be a reference. This is
    // why the target comes in as a pointer here while VaCall takes a reference.
    va_start(ap, t);
    int r = f(*t, ap);
    va_end(ap);
    return r;
}

// Real words for the cases whose function is null, so the words are not what gets refused. The
// argv cases pass a count of 2 and the data cases 8 bytes, and neither reaches past the array.
const uintptr_t kWords[2] = {1, 2};

struct BadArg {
    // Also the suffix of the test's name, so it must be unique and made of letters, digits and
    // underscores.
    const char *name;
    // A plain function pointer: the lambdas in the table must capture nothing.
    int (*call)(const Target &t);
    bool on_queue; // made from a call running on the queue itself
};

// Builds a case for a function taking a va_list. The outer lambda becomes BadArg::call and the
// inner one the VaCall that with_va_list runs; expr sees the inner t and ap. One word is passed,
// matching the count of 1 in the cases. The commas in expr are harmless as they stand inside the
// call's own parentheses.
#define VA(expr)                                                                                               \
    [](const Target &t) {                                                                                      \
        return with_va_list([](const Target &t, va_list ap) { return expr; }, &t, (uintptr_t)1);               \
    }

// Each row returns the result of the tested call itself, because errno is read right after it. A
// new row needs a count_ function of the right signature if its function is not the null part.
// Were a null array with count 2 read instead of refused, the child would die of a signal, which
// the test also counts as a failure.
const BadArg kCases[] = {
    // A null function.
    {"call", [](const Target &t) { return yarx_mpq_call(t.q, -1, "x", nullptr, 0); }, false},
    {"call_args", VA(yarx_mpq_call_args(t.q, -1, "x", nullptr, 1, ap)), false},
    {"call_argv", [](const Target &t) { return yarx_mpq_call_argv(t.q, -1, "x", nullptr, 2, kWords); }, false},
    {"call_data", [](const Target &t) { return yarx_mpq_call_data(t.q, -1, "x", nullptr, 8, kWords); }, false},
    {"queue", [](const Target &t) { return yarx_mpq_queue(t.q, -1, -1, "x", nullptr, 0); }, false},
    {"queue_args", VA(yarx_mpq_queue_args(t.q, -1, -1, "x", nullptr, 1, ap)), false},
    {"queue_argv", [](const Target &t) { return yarx_mpq_queue_argv(t.q, -1, -1, "x", nullptr, 2, kWords); }, false},
    {"queue_data", [](const Target &t) { return yarx_mpq_queue_data(t.q, -1, -1, "x", nullptr, 8, kWords); }, false},
    {"run", [](const Target &t) { return yarx_mpq_run(t.q, -1, -1, "x", nullptr, 0); }, false},
    {"run_args", VA(yarx_mpq_run_args(t.q, -1, -1, "x", nullptr, 1, ap)), false},
    {"run_argv", [](const Target &t) { return yarx_mpq_run_argv(t.q, -1, -1, "x", nullptr, 2, kWords); }, false},
    {"run_data", [](const Target &t) { return yarx_mpq_run_data(t.q, -1, -1, "x", nullptr, 8, kWords); }, false},
    {"call_inline", [](const Target &) { return yarx_mpq_call(-2, -1, "x", nullptr, 0); }, true},
    {"run_inline", [](const Target &t) { return yarx_mpq_run(t.self, -1, -1, "x", nullptr, 0); }, true},
    {"run_queued_minus_two", [](const Target &) { return yarx_mpq_run(-2, -1, -1, "x", nullptr, 0); }, true},
    {"create_timer", [](const Target &t) { return yarx_mpq_create_timer(t.q, 10, nullptr, nullptr, 0); }, false},
    {"set_timer", [](const Target &t) { return yarx_mpq_set_timer(t.q, 10, nullptr, nullptr, 0); }, false},
    {"ref_hold", [](const Target &t) { return yarx_ref_hold(t.ref, nullptr, 0); }, false},
    {"ref_read", [](const Target &t) { return yarx_ref_read(t.ref, nullptr, 0); }, false},
    {"ref_write", [](const Target &t) { return yarx_ref_write(t.ref, nullptr, 0); }, false},
    {"ref_read_args", VA(yarx_ref_read_args(t.ref, nullptr, 1, ap)), false},
    {"ref_write_argv", [](const Target &t) { return yarx_ref_write_argv(t.ref, nullptr, 2, (uintptr_t *)kWords); }, false},
    {"task_exec", [](const Target &t) { return yarx_task_exec(t.task, "x", nullptr, 0); }, false},
    {"task_exec_args", VA(yarx_task_exec_args(t.task, "x", nullptr, 1, ap)), false},
    {"task_exec_argv", [](const Target &t) { return yarx_task_exec_argv(t.task, "x", nullptr, 2, (uintptr_t *)kWords); }, false},
    {"task_exclusive_exec", [](const Target &t) { return yarx_task_exclusive_exec(t.task, nullptr, 0); }, false},
    {"task_exclusive_exec_args", VA(yarx_task_exclusive_exec_args(t.task, nullptr, 1, ap)), false},
    {"task_exclusive_exec_argv", [](const Target &t) { return yarx_task_exclusive_exec_argv(t.task, nullptr, 2, (uintptr_t *)kWords); }, false},
    {"task_prepare", [](const Target &) { int f; return yarx_task_prepare(&f, "x", nullptr, 0); }, true},
    {"task_prepare_args", VA(yarx_task_prepare_args((void *)&t, "x", nullptr, 1, ap)), true},
    {"task_prepare_argv", [](const Target &) { int f; return yarx_task_prepare_argv(&f, "x", nullptr, 2, (uintptr_t *)kWords); }, true},
    {"task_resume", [](const Target &) { int f; return yarx_task_resume(&f, "x", nullptr, 0); }, true},
    {"task_resume_args", VA(yarx_task_resume_args((void *)&t, "x", nullptr, 1, ap)), true},
    {"task_resume_argv", [](const Target &) { int f; return yarx_task_resume_argv(&f, "x", nullptr, 2, (uintptr_t *)kWords); }, true},
    // A null word array or data pointer with a count.
    {"call_argv_no_words", [](const Target &t) { return yarx_mpq_call_argv(t.q, -1, "x", count_run, 2, nullptr); }, false},
    {"queue_argv_no_words", [](const Target &t) { return yarx_mpq_queue_argv(t.q, -1, -1, "x", count_run, 2, nullptr); }, false},
    {"run_argv_no_words", [](const Target &t) { return yarx_mpq_run_argv(t.q, -1, -1, "x", count_run, 2, nullptr); }, false},
    {"call_data_no_bytes", [](const Target &t) { return yarx_mpq_call_data(t.q, -1, "x", count_run, 8, nullptr); }, false},
    {"queue_data_no_bytes", [](const Target &t) { return yarx_mpq_queue_data(t.q, -1, -1, "x", count_run, 8, nullptr); }, false},
    {"run_data_no_bytes", [](const Target &t) { return yarx_mpq_run_data(t.q, -1, -1, "x", count_run, 8, nullptr); }, false},
    {"run_argv_inline_no_words", [](const Target &t) { return yarx_mpq_run_argv(t.self, -1, -1, "x", count_run, 2, nullptr); }, true},
    {"ref_hold_argv_no_words", [](const Target &t) { return yarx_ref_hold_argv(t.ref, count_ref, 2, nullptr); }, false},
    {"ref_read_argv_no_words", [](const Target &t) { return yarx_ref_read_argv(t.ref, count_ref, 2, nullptr); }, false},
    {"ref_write_argv_no_words", [](const Target &t) { return yarx_ref_write_argv(t.ref, count_ref, 2, nullptr); }, false},
    {"task_exec_argv_no_words", [](const Target &t) { return yarx_task_exec_argv(t.task, "x", count_task, 2, nullptr); }, false},
    {"task_exclusive_exec_argv_no_words", [](const Target &t) { return yarx_task_exclusive_exec_argv(t.task, count_task, 2, nullptr); }, false},
    {"task_prepare_argv_no_words", [](const Target &) { int f; return yarx_task_prepare_argv(&f, "x", count_prepared, 2, nullptr); }, true},
    {"task_resume_argv_no_words", [](const Target &) { int f; return yarx_task_resume_argv(&f, "x", count_resume, 2, nullptr); }, true},
    // Inputs, call queues and asynchronous files.
    {"input_exec", [](const Target &t) { return yarx_input_exec(sync_input(t), "x", nullptr, 0); }, false},
    {"input_exec_args", VA(yarx_input_exec_args(waiting_input(t), "x", nullptr, 1, ap)), false},
    {"input_exec_argv_no_words", [](const Target &t) { return yarx_input_exec_argv(waiting_input(t), "x", count_input, 2, nullptr); }, false},
    {"input_exec_inline", [](const Target &t) { return yarx_input_exec(sync_input(t), "x", nullptr, 0); }, true},
    {"queue_add", [](const Target &t) { return yarx_queue_add(call_queue(t), "x", nullptr, 0); }, false},
    {"queue_call_args", VA(yarx_queue_call_args(call_queue(t), "x", nullptr, 1, ap)), false},
    {"queue_run_argv_no_words", [](const Target &t) { return yarx_queue_run_argv(call_queue(t), "x", count_entry, 2, nullptr); }, false},
    {"queue_run_inline_no_words", [](const Target &t) { return yarx_queue_run_argv(call_queue(t), "x", count_entry, 2, nullptr); }, true},
    {"file_aread", [](const Target &) { return yarx_file_aread(dev_null(), 8, nullptr, 0); }, false},
    {"file_awrite_no_bytes", [](const Target &) { return yarx_file_awrite(dev_null(), nullptr, 8, count_write, 0); }, false},
    {"file_awrite_argv_no_words", [](const Target &) { return yarx_file_awrite_argv(dev_null(), "x", 1, count_write, 2, nullptr); }, false},
};

#undef VA

// The return value and errno of one call, taken together on the thread that made it.
struct Result {
    int r, err;
};

// Runs a case on the queue's own thread. The three words are pointers to the case, the target and
// the result in try_bad, which stay valid because try_bad never returns.
void on_the_queue(const int64_t *, void *, uintptr_t, uintptr_t argv[])
{
    const BadArg *b = (const BadArg *)argv[0];
    Target t = *(const Target *)argv[1];
    // Asked here because the answer depends on the calling thread. Only this copy of the target
    // changes, so the caller's still holds the queue's id.
    t.self = yarx_mpq_this();
    *yarx_errno_ptr() = 0;
    // Errno is cleared just before and read just after, so a stale EINVAL cannot pass for this
    // call's refusal.
    int r = b->call(t);
    *(Result *)argv[2] = {r, *yarx_errno_ptr()};
}

// The body of the child: sets up the objects, makes the bad call here or on the queue, flushes the
// queue, then reports through the exit code.
[[noreturn]] void try_bad(const BadArg &b)
{
    // The values follow the field order q, ref, self, task. The 0 for self is replaced below, once
    // q is known.
    Target t = {yarx_mpq_create(0, 100, "bad-args", nullptr, nullptr, nullptr),
                yarx_ref_create(nullptr, nullptr, 0, 0), 0,
                yarx_task_create(nullptr, nullptr, 0, 0, -1, 0, nullptr)};
    t.self = t.q;
    // Starts as a success on purpose: if on_the_queue never ran, r stays 0 and the case fails with
    // code 1.
    Result res = {0, 0};
    *yarx_errno_ptr() = 0;
    if (b.on_queue) {
        // The order of the three pointers must match the casts in on_the_queue, since variadic
        // words carry no types.
        yarx_mpq_call(t.q, -1, "outer", on_the_queue, 3, &b, &t, &res);
    } else {
        res.r = b.call(t);
        // Saved before the flush, which may change errno.
        res.err = *yarx_errno_ptr();
    }
    yarx_mpq_call(t.q, -1, "flush", nop, 0); // whatever was accepted has run by now
    // The first broken expectation decides: 1 for a call not refused, 2 for the wrong errno, 3 for
    // a function that ran all the same. For example, r -1 with ESRCH gives 2, while r -1 with
    // EINVAL and ran at 1 gives 3.
    int code = res.r != -1 ? 1 : res.err != EINVAL ? 2 : ran ? 3 : 0;
    if (code)
        fprintf(stderr, "%s: returned %d, errno %d, ran %d times\n", b.name, res.r, res.err, ran.load());
    fflush(stderr);
    // Skips destructors, exit handlers and stdio buffers, so the queue is left as it is and the
    // report has to be flushed first.
    _exit(code);
}

class BadArgs : public ::testing::TestWithParam<BadArg> {};

TEST_P(BadArgs, RefusedWithEinvalAndNothingRuns)
{
    // The fast style forks and goes straight on in the child without starting the binary anew.
    // Threads do not survive a fork, so try_bad creates the queue inside the child.
    GTEST_FLAG_SET(death_test_style, "fast");
    // A child killed by a signal fails here too, as it did not exit with 0.
    EXPECT_EXIT(try_bad(GetParam()), ::testing::ExitedWithCode(0), "");
}

// GoogleTest finds this through the argument's namespace, so it must stay beside BadArg. Without
// it a failure would print the struct as raw bytes.
void PrintTo(const BadArg &b, std::ostream *os) { *os << b.name; }

// Names each test after its row, as in Calls/BadArgs.RefusedWithEinvalAndNothingRuns/call_args.
INSTANTIATE_TEST_SUITE_P(Calls, BadArgs, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<BadArg> &i) { return std::string(i.param.name); });

} // namespace

// Sweep paths: packet buffers made over a library or a host buffer, and a
// write that grows a chain by a record and a buffer per 4096 bytes. A write
// refused before any byte is ENOMEM with the chain as it was; one cut short
// later keeps exactly the bytes it reports.
#include <cerrno>
#include <string>
#include <vector>

#include "tests/reliability/sweep.h"
#include "tests/reliability/sweep_support.h"
#include "yarx.h"

namespace sweep {
namespace {

constexpr size_t kWrite = 10000; // three 4096-byte psbs behind an empty head

// Each run is a child of its own: the path's state may live here.
psb *g_psb;
int64_t g_result;
std::string g_verdict;
uint8_t g_host[64];
uint8_t g_src[kWrite];

void fill_source()
{
    for (size_t i = 0; i < kWrite; i++)
        g_src[i] = (uint8_t)(i * 13 + 1);
}

// "" when the chain holds exactly the first n bytes of the source.
std::string chain_holds(const psb *p, size_t n)
{
    std::vector<uint8_t> got;
    for (; p; p = p->next)
        got.insert(got.end(), p->data, p->data + p->len);
    std::vector<uint8_t> want(g_src, g_src + n);
    return got == want ? "" : "chain holds " + std::to_string(got.size()) + " bytes, not the " + std::to_string(n);
}

Path alloc_path(const char *name, bool user)
{
    Path p;
    p.name = name;
    p.setup = [](Ctx &) {
        fill_source();
        g_psb = nullptr;
    };
    p.act = [user](Ctx &) {
        g_psb = user ? yarx_alloc_user_psb(g_host, sizeof g_host) : yarx_alloc_psb(4096);
        return (int64_t)(g_psb ? 0 : -1);
    };
    p.effect = [](Ctx &) { return g_psb != nullptr; };
    // What was made is whole: its buffer takes a full write.
    p.verify = [user](Ctx &) {
        size_t room = user ? sizeof g_host : 4096;
        g_result = yarx_psb_write(g_psb, g_src, room);
        g_verdict = g_result == (int64_t)room && yarx_psb_single(g_psb) ? "" : "made psb does not take its size";
    };
    p.teardown = [](Ctx &) { yarx_free_psb_list(g_psb); };
    p.check = [](Ctx &, bool accepted) { return accepted ? g_verdict : std::string(); };
    return p;
}

Path write_path()
{
    Path p;
    p.name = "psb_write_chain";
    p.setup = [](Ctx &) {
        fill_source();
        g_psb = yarx_alloc_psb(0);
    };
    p.act = [](Ctx &) { return g_result = yarx_psb_write(g_psb, g_src, kWrite); };
    p.effect = [](Ctx &) { return yarx_psb_total_len(g_psb) == (size_t)g_result; };
    p.teardown = [](Ctx &) {
        g_verdict = chain_holds(g_psb, g_result > 0 ? (size_t)g_result : 0);
        if (g_result == -1 && !yarx_psb_single(g_psb))
            g_verdict += " a refused write left psbs behind";
        yarx_free_psb_list(g_psb);
    };
    p.check = [](Ctx &, bool) { return g_verdict; };
    return p;
}

INSTANTIATE_TEST_SUITE_P(Psb, Sweep,
                         ::testing::ValuesIn(cases_of(std::vector<Path>{
                             alloc_path("alloc_psb", false), alloc_path("alloc_user_psb", true), write_path()})),
                         case_name);

} // namespace
} // namespace sweep

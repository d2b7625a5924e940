// Packet buffer chains: 1 MiB written into a fresh chain, which grows by
// 4096-byte buffers and never moves what it holds, then freed; once in one
// write and once in 256-byte writes at the chain's tail (as a host that
// assembles a message piece by piece keeps its last psb).
#include <yarx.h>

#include <cstdlib>
#include <vector>

#include "common.h"

namespace bench {
namespace {

constexpr size_t kMiB = 1 << 20;

void write_whole(const uint8_t *src)
{
    psb *p = yarx_alloc_psb(4096);
    if (!p || yarx_psb_write(p, src, kMiB) != (intptr_t)kMiB)
        std::exit(1);
    yarx_free_psb_list(p);
}

void write_pieces(const uint8_t *src, size_t piece)
{
    psb *head = yarx_alloc_psb(4096);
    psb *tail = head;
    for (size_t off = 0; off < kMiB; off += piece) {
        if (!tail || yarx_psb_write(tail, src + off, piece) != (intptr_t)piece)
            std::exit(1);
        while (tail->next)
            tail = tail->next;
    }
    yarx_free_psb_list(head);
}

// P.psb_mib chains of 1 MiB (a tenth first, untimed); emits MiB/s.
template <class Write>
void timed(const char *metric, Write write)
{
    for (long i = 0; i < P.psb_mib / 10; i++)
        write();
    double t0 = now_s();
    for (long i = 0; i < P.psb_mib; i++)
        write();
    emit(metric, (double)P.psb_mib / (now_s() - t0), "MiB/s", true);
}

} // namespace

int run_psb(const std::string &g)
{
    if (g != "psb_write")
        return 2;
    std::vector<uint8_t> src(kMiB);
    for (size_t i = 0; i < src.size(); i++)
        src[i] = (uint8_t)(i * 31);
    timed("psb_write_1m", [&] { write_whole(src.data()); });
    timed("psb_write_1m_256b", [&] { write_pieces(src.data(), 256); });
    return 0;
}

} // namespace bench

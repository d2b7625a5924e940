#include "lib/psb.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/err.h"
#include "tests/support/helpers.h"

// Host buffers in these tests live on the stack or in static storage, so a
// library that frees one is caught by the sanitizer build; a library buffer
// that is not freed shows up as a leak there.
namespace {

constexpr int kCell = 4242;
constexpr size_t kMiB = (size_t)1 << 20;
constexpr size_t k2GiB = (size_t)1 << 31;

// The fields of one psb, to tell that a refused call changed nothing.
struct Fields {
    uint8_t *data, *buf;
    size_t len, size;
    psb *next;
    uint32_t flags;
    bool operator==(const Fields &) const = default;
};

Fields fields(const psb *p) { return {p->data, p->buf, p->len, p->size, p->next, p->flags}; }

std::vector<Fields> chain_fields(const psb *p)
{
    std::vector<Fields> v;
    for (; p; p = p->next)
        v.push_back(fields(p));
    return v;
}

std::vector<size_t> payloads(const psb *p)
{
    std::vector<size_t> v;
    for (; p; p = p->next)
        v.push_back(p->len);
    return v;
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed = 1)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (uint8_t)(seed + i * 7);
    return v;
}

// The payload bytes of the chain, in order.
std::vector<uint8_t> chain_bytes(const psb *p)
{
    std::vector<uint8_t> v;
    for (; p; p = p->next)
        v.insert(v.end(), p->data, p->data + p->len);
    return v;
}

// For a pointer result expected to fail: checks the NULL and returns the error number.
int errno_after_ptr(const void *r)
{
    EXPECT_EQ(r, nullptr);
    return *yarx_errno_ptr();
}

struct PsbDeleter {
    void operator()(psb *p) const { yarx_free_psb_list(p); }
};
using Chain = std::unique_ptr<psb, PsbDeleter>;

// --- records and buffers -------------------------------------------------------

TEST(PsbAlloc, FreshPsbIsEmptyWithAllRoomBehind)
{
    Chain p(yarx_alloc_psb(100));
    ASSERT_NE(p, nullptr);
    EXPECT_NE(p->buf, nullptr);
    EXPECT_EQ(p->data, p->buf);
    EXPECT_EQ(p->len, 0u);
    EXPECT_EQ(p->size, 100u);
    EXPECT_EQ(p->next, nullptr);
    EXPECT_EQ(p->flags, 0u);
    EXPECT_EQ(yarx_psb_data(p.get()), p->buf);
    EXPECT_EQ(yarx_psb_len(p.get()), 0u);
    EXPECT_EQ(yarx_psb_headroom(p.get()), 0);
    EXPECT_EQ(yarx_psb_tailroom(p.get()), 100);
    EXPECT_EQ(yarx_psb_single(p.get()), 1);
}

// A psb without buffer: the window moves of 0 give NULL and clear the cell,
// so a host tells them from failures; anything more has no room.
TEST(PsbAlloc, SizeZeroGivesNoBuffer)
{
    Chain p(yarx_alloc_psb(0));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(fields(p.get()), (Fields{nullptr, nullptr, 0, 0, nullptr, 0}));
    using Move = uint8_t *(*)(psb *, unsigned int);
    for (Move move : {yarx_psb_put, yarx_psb_pull, yarx_psb_get, yarx_psb_peek}) {
        *yarx_errno_ptr() = kCell;
        EXPECT_EQ(move(p.get(), 0), nullptr);
        EXPECT_EQ(*yarx_errno_ptr(), 0);
        EXPECT_EQ(errno_after_ptr(move(p.get(), 1)), ENOSPC);
    }
    *yarx_errno_ptr() = kCell;
    EXPECT_EQ(yarx_psb_push(p.get(), 0), nullptr);
    EXPECT_EQ(*yarx_errno_ptr(), 0);
    EXPECT_EQ(errno_after_ptr(yarx_psb_push(p.get(), 1)), ENOSPC);
    EXPECT_EQ(yarx_psb_reserve(p.get(), 0), 0);
    EXPECT_EQ(errno_after(yarx_psb_reserve(p.get(), 1)), ENOSPC);
    EXPECT_EQ(fields(p.get()), (Fields{nullptr, nullptr, 0, 0, nullptr, 0}));
}

TEST(PsbAlloc, LibraryBuffersStopAt256MiB)
{
    Chain p(yarx_alloc_psb(256 * kMiB));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(yarx_psb_tailroom(p.get()), (int)(256 * kMiB));
    for (size_t size : {256 * kMiB + 1, k2GiB, SIZE_MAX})
        EXPECT_EQ(errno_after_ptr(yarx_alloc_psb(size)), E2BIG) << size;
}

TEST(PsbAlloc, UserPsbWrapsTheHostBuffer)
{
    uint8_t host[64];
    Chain p(yarx_alloc_user_psb(host, sizeof host));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(fields(p.get()), (Fields{host, host, 0, sizeof host, nullptr, YARX_PSB_USER_BUF}));
    Chain none(yarx_alloc_user_psb(host, 0));
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(fields(none.get()), (Fields{nullptr, nullptr, 0, 0, nullptr, YARX_PSB_USER_BUF}));
    Chain null_none(yarx_alloc_user_psb(nullptr, 0));
    EXPECT_NE(null_none, nullptr);
}

// The room is reported in an int: the largest host buffer still fits it.
TEST(PsbAlloc, UserBuffersStayBelow2GiB)
{
    static uint8_t host[16]; // never touched beyond its end: only counted
    Chain p(yarx_alloc_user_psb(host, k2GiB - 1));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(yarx_psb_tailroom(p.get()), INT_MAX);
    EXPECT_EQ(errno_after(yarx_psb_reserve(p.get(), UINT_MAX)), ENOSPC);
    EXPECT_EQ(yarx_psb_reserve(p.get(), INT_MAX), 0);
    EXPECT_EQ(yarx_psb_headroom(p.get()), INT_MAX);
    for (size_t size : {k2GiB, SIZE_MAX})
        EXPECT_EQ(errno_after_ptr(yarx_alloc_user_psb(host, size)), E2BIG) << size;
    EXPECT_EQ(errno_after_ptr(yarx_alloc_user_psb(nullptr, 1)), EINVAL);
}

TEST(PsbBuffers, AttachToLibraryPsbFreesTheOldAndAdoptsTheNew)
{
    Chain p(yarx_alloc_psb(32));
    ASSERT_EQ(yarx_psb_write(p.get(), "abc", 3), 3);
    auto *fresh = (uint8_t *)yarx_malloc(48);
    ASSERT_EQ(yarx_psb_attach_buf(p.get(), fresh, 48), 0);
    EXPECT_EQ(fields(p.get()), (Fields{fresh, fresh, 0, 48, nullptr, 0}));
    // The adopted buffer goes with the psb: a leak in the sanitizer build otherwise.
}

// Attaching the buffer the psb holds (a host that resized it in place) keeps
// it: freeing it would leave the psb on freed memory and free it twice.
TEST(PsbBuffers, AttachOfTheCurrentBufferFreesNothing)
{
    Chain p(yarx_alloc_psb(64));
    ASSERT_EQ(yarx_psb_reserve(p.get(), 8), 0);
    ASSERT_NE(yarx_psb_put(p.get(), 8), nullptr);
    uint8_t *buf = p->buf;
    ASSERT_EQ(yarx_psb_attach_buf(p.get(), buf, 40), 0);
    EXPECT_EQ(fields(p.get()), (Fields{buf, buf, 0, 40, nullptr, 0}));
    std::vector<uint8_t> bytes = pattern(40);
    EXPECT_EQ(yarx_psb_write(p.get(), bytes.data(), 40), 40);
    EXPECT_EQ(yarx_psb_single(p.get()), 1);
    EXPECT_EQ(memcmp(buf, bytes.data(), 40), 0);
}

// With size 0 the psb keeps no buffer, so its own one is dropped and freed.
TEST(PsbBuffers, AttachOfNoBufferDropsTheOld)
{
    uint8_t host[8];
    Chain p(yarx_alloc_psb(64));
    ASSERT_EQ(yarx_psb_attach_buf(p.get(), host, 0), 0);
    EXPECT_EQ(fields(p.get()), (Fields{nullptr, nullptr, 0, 0, nullptr, 0}));
    Chain q(yarx_alloc_psb(64));
    ASSERT_EQ(yarx_psb_attach_buf(q.get(), q->buf, 0), 0);
    EXPECT_EQ(fields(q.get()), (Fields{nullptr, nullptr, 0, 0, nullptr, 0}));
    ASSERT_EQ(yarx_psb_attach_buf(q.get(), nullptr, 0), 0);
}

TEST(PsbBuffers, HostBuffersAreNeverFreed)
{
    uint8_t first[16], second[24];
    Chain p(yarx_alloc_user_psb(first, sizeof first));
    ASSERT_EQ(yarx_psb_attach_buf(p.get(), second, sizeof second), 0);
    EXPECT_EQ(fields(p.get()), (Fields{second, second, 0, sizeof second, nullptr, YARX_PSB_USER_BUF}));
    yarx_psb_detach_buf(p.get());
    EXPECT_EQ(fields(p.get()), (Fields{nullptr, nullptr, 0, 0, nullptr, YARX_PSB_USER_BUF}));
    ASSERT_EQ(yarx_psb_attach_buf(p.get(), first, sizeof first), 0);
    // A chain headed by a host psb: the records and the library's buffers go, first stays.
    std::vector<uint8_t> bytes = pattern(5000);
    ASSERT_EQ(yarx_psb_write(p.get(), bytes.data(), bytes.size()), 5000);
    EXPECT_EQ(payloads(p.get()), (std::vector<size_t>{16, 4096, 888}));
    EXPECT_EQ(p->next->flags, 0u);
}

TEST(PsbBuffers, DetachFreesTheLibraryBuffer)
{
    Chain p(yarx_alloc_psb(64));
    ASSERT_NE(yarx_psb_put(p.get(), 10), nullptr);
    yarx_psb_detach_buf(p.get());
    EXPECT_EQ(fields(p.get()), (Fields{nullptr, nullptr, 0, 0, nullptr, 0}));
    yarx_psb_detach_buf(p.get());
    EXPECT_EQ(fields(p.get()), (Fields{nullptr, nullptr, 0, 0, nullptr, 0}));
}

// A refused attach keeps the buffer and the payload it had.
TEST(PsbBuffers, RefusedAttachChangesNothing)
{
    static uint8_t host[16];
    Chain p(yarx_alloc_psb(64));
    ASSERT_EQ(yarx_psb_reserve(p.get(), 4), 0);
    ASSERT_NE(yarx_psb_put(p.get(), 10), nullptr);
    Fields before = fields(p.get());
    struct Case {
        void *buf;
        size_t size;
        int err;
    } cases[] = {{nullptr, 1, EINVAL}, {host, k2GiB, E2BIG}, {host, SIZE_MAX, E2BIG}};
    for (const Case &c : cases) {
        EXPECT_EQ(errno_after(yarx_psb_attach_buf(p.get(), c.buf, c.size)), c.err) << c.size;
        EXPECT_EQ(fields(p.get()), before);
    }
    EXPECT_EQ(errno_after(yarx_psb_attach_buf(nullptr, host, sizeof host)), EINVAL);
}

// --- window moves --------------------------------------------------------------

// On a 100-byte psb with 10 bytes reserved and 20 put: data at buf + 10.
struct Move {
    const char *name;
    uint8_t *(*call)(psb *, int n);
    int n;
    int result;            // offset from buf of the result, -1 for ENOSPC
    int data_after, len_after;
};

const Move kMoves[] = {
    {"push", [](psb *p, int n) { return yarx_psb_push(p, n); }, 10, 0, 0, 30},
    {"push_4", [](psb *p, int n) { return yarx_psb_push(p, n); }, 4, 6, 6, 24},
    {"push_past_headroom", [](psb *p, int n) { return yarx_psb_push(p, n); }, 11, -1, 10, 20},
    {"push_negative", [](psb *p, int n) { return yarx_psb_push(p, n); }, -1, -1, 10, 20},
    {"put", [](psb *p, int n) { return yarx_psb_put(p, (unsigned)n); }, 70, 30, 10, 90},
    {"put_past_tailroom", [](psb *p, int n) { return yarx_psb_put(p, (unsigned)n); }, 71, -1, 10, 20},
    {"pull", [](psb *p, int n) { return yarx_psb_pull(p, (unsigned)n); }, 20, 30, 30, 0},
    {"pull_past_payload", [](psb *p, int n) { return yarx_psb_pull(p, (unsigned)n); }, 21, -1, 10, 20},
    {"get", [](psb *p, int n) { return yarx_psb_get(p, (unsigned)n); }, 5, 10, 15, 15},
    {"get_past_payload", [](psb *p, int n) { return yarx_psb_get(p, (unsigned)n); }, 21, -1, 10, 20},
    {"peek", [](psb *p, int n) { return yarx_psb_peek(p, (unsigned)n); }, 20, 10, 10, 20},
    {"peek_past_payload", [](psb *p, int n) { return yarx_psb_peek(p, (unsigned)n); }, 21, -1, 10, 20},
    {"put_huge", [](psb *p, int) { return yarx_psb_put(p, UINT_MAX); }, 0, -1, 10, 20},
    {"pull_huge", [](psb *p, int) { return yarx_psb_pull(p, UINT_MAX); }, 0, -1, 10, 20},
};

class PsbWindow : public ::testing::TestWithParam<Move> {};

TEST_P(PsbWindow, MovesDataAndLenOnly)
{
    const Move &m = GetParam();
    Chain p(yarx_alloc_psb(100));
    ASSERT_EQ(yarx_psb_reserve(p.get(), 10), 0);
    ASSERT_EQ(yarx_psb_put(p.get(), 20), p->buf + 10);
    *yarx_errno_ptr() = kCell;
    uint8_t *r = m.call(p.get(), m.n);
    if (m.result < 0)
        EXPECT_EQ(errno_after_ptr(r), ENOSPC);
    else {
        EXPECT_EQ(r, p->buf + m.result);
        EXPECT_EQ(*yarx_errno_ptr(), kCell);
    }
    EXPECT_EQ(p->data, p->buf + m.data_after);
    EXPECT_EQ(p->len, (size_t)m.len_after);
    EXPECT_EQ(yarx_psb_headroom(p.get()), m.data_after);
    EXPECT_EQ(yarx_psb_tailroom(p.get()), 100 - m.data_after - m.len_after);
}

INSTANTIATE_TEST_SUITE_P(Moves, PsbWindow, ::testing::ValuesIn(kMoves),
                         [](const ::testing::TestParamInfo<Move> &i) { return std::string(i.param.name); });

TEST(PsbReserve, MakesHeadroomOnAnEmptyPsbOnly)
{
    Chain p(yarx_alloc_psb(100));
    EXPECT_EQ(errno_after(yarx_psb_reserve(p.get(), 101)), ENOSPC);
    ASSERT_EQ(yarx_psb_reserve(p.get(), 16), 0);
    EXPECT_EQ(yarx_psb_headroom(p.get()), 16);
    EXPECT_EQ(yarx_psb_tailroom(p.get()), 84);
    // Reserves add up while the psb is empty; the room behind bounds them.
    EXPECT_EQ(errno_after(yarx_psb_reserve(p.get(), 85)), ENOSPC);
    uint8_t *old = p->data;
    EXPECT_EQ(yarx_psb_push(p.get(), 4), old - 4);
    EXPECT_EQ(p->len, 4u);
    EXPECT_EQ(errno_after_ptr(yarx_psb_push(p.get(), 17)), ENOSPC);
    EXPECT_EQ(errno_after_ptr(yarx_psb_push(p.get(), 13)), ENOSPC);
    EXPECT_EQ(yarx_psb_put(p.get(), 1), old);
    EXPECT_EQ(errno_after(yarx_psb_reserve(p.get(), 1)), EPERM);
    EXPECT_EQ(p->data, old - 4);
    EXPECT_EQ(p->len, 5u);
    yarx_psb_reset(p.get());
    EXPECT_EQ(yarx_psb_reserve(p.get(), 100), 0);
    EXPECT_EQ(yarx_psb_tailroom(p.get()), 0);
}

// --- bad input -----------------------------------------------------------------

TEST(PsbBadInput, NullPsbIsRefusedOrIgnored)
{
    uint8_t bytes[4] = {1, 2, 3, 4};
    EXPECT_EQ(errno_after_ptr(yarx_psb_push(nullptr, 1)), EINVAL);
    EXPECT_EQ(errno_after_ptr(yarx_psb_put(nullptr, 1)), EINVAL);
    EXPECT_EQ(errno_after_ptr(yarx_psb_pull(nullptr, 0)), EINVAL);
    EXPECT_EQ(errno_after_ptr(yarx_psb_get(nullptr, 0)), EINVAL);
    EXPECT_EQ(errno_after_ptr(yarx_psb_peek(nullptr, 0)), EINVAL);
    EXPECT_EQ(errno_after(yarx_psb_reserve(nullptr, 0)), EINVAL);
    EXPECT_EQ(errno_after(yarx_psb_write(nullptr, bytes, 4)), EINVAL);
    EXPECT_EQ(errno_after(yarx_psb_write(nullptr, bytes, 0)), EINVAL);
    *yarx_errno_ptr() = kCell;
    EXPECT_EQ(yarx_psb_read(nullptr, bytes, 4), 0u);
    EXPECT_EQ(yarx_psb_modify(nullptr, 0, bytes, 4), 0);
    EXPECT_EQ(yarx_psb_total_len(nullptr), 0u);
    yarx_psb_detach_buf(nullptr);
    yarx_psb_reset(nullptr);
    yarx_free_psb_list(nullptr);
    EXPECT_EQ(*yarx_errno_ptr(), kCell);
}

// A NULL source or destination with bytes to move is refused before any of
// the chain changes.
TEST(PsbBadInput, NullBytesWithACountChangeNothing)
{
    Chain p(yarx_alloc_psb(8));
    std::vector<uint8_t> bytes = pattern(20);
    ASSERT_EQ(yarx_psb_write(p.get(), bytes.data(), 20), 20);
    std::vector<Fields> before = chain_fields(p.get());
    EXPECT_EQ(errno_after(yarx_psb_write(p.get(), nullptr, 1)), EINVAL);
    *yarx_errno_ptr() = 0;
    EXPECT_EQ(yarx_psb_read(p.get(), nullptr, 1), (size_t)-1);
    EXPECT_EQ(*yarx_errno_ptr(), EINVAL);
    EXPECT_EQ(errno_after(yarx_psb_modify(p.get(), 0, nullptr, 1)), EINVAL);
    EXPECT_EQ(chain_fields(p.get()), before);
    EXPECT_EQ(chain_bytes(p.get()), bytes);
    // Nothing to move: nothing to refuse.
    EXPECT_EQ(yarx_psb_write(p.get(), nullptr, 0), 0);
    EXPECT_EQ(yarx_psb_read(p.get(), nullptr, 0), 0u);
    EXPECT_EQ(yarx_psb_modify(p.get(), 0, nullptr, 0), 1);
    EXPECT_EQ(chain_fields(p.get()), before);
}

// --- chains --------------------------------------------------------------------

TEST(PsbChain, WriteGrowsTheChainIn4096ByteBuffers)
{
    Chain p(yarx_alloc_psb(100));
    Fields head = fields(p.get());
    std::vector<uint8_t> bytes = pattern(10000);
    EXPECT_EQ(yarx_psb_write(p.get(), bytes.data(), bytes.size()), 10000);
    EXPECT_EQ(payloads(p.get()), (std::vector<size_t>{100, 4096, 4096, 1708}));
    for (const psb *q = p->next; q; q = q->next) {
        EXPECT_EQ(q->size, 4096u);
        EXPECT_EQ(q->data, q->buf);
        EXPECT_EQ(q->flags, 0u);
    }
    // The head's buffer is filled where it is, never replaced.
    EXPECT_EQ(p->buf, head.buf);
    EXPECT_EQ(p->data, head.data);
    EXPECT_EQ(chain_bytes(p.get()), bytes);
    EXPECT_EQ(yarx_psb_total_len(p.get()), 10000u);
    EXPECT_EQ(yarx_psb_single(p.get()), 0);
    // A second write goes on behind the last payload; bytes already there stay put.
    std::vector<Fields> before = chain_fields(p.get());
    std::vector<uint8_t> more = pattern(3000, 9);
    EXPECT_EQ(yarx_psb_write(p.get(), more.data(), more.size()), 3000);
    EXPECT_EQ(payloads(p.get()), (std::vector<size_t>{100, 4096, 4096, 4096, 612}));
    for (size_t i = 0; i < before.size(); i++)
        EXPECT_EQ(chain_fields(p.get())[i].buf, before[i].buf);
    bytes.insert(bytes.end(), more.begin(), more.end());
    EXPECT_EQ(chain_bytes(p.get()), bytes);
}

// The room of every psb down the chain is used before a psb is added.
TEST(PsbChain, WriteFillsExistingPsbsFirst)
{
    Chain p(yarx_alloc_psb(10));
    psb *mid = yarx_alloc_psb(0);
    psb *last = yarx_alloc_psb(100);
    p->next = mid;
    mid->next = last;
    ASSERT_EQ(yarx_psb_reserve(last, 30), 0);
    ASSERT_NE(yarx_psb_put(p.get(), 5), nullptr);
    std::vector<uint8_t> bytes = pattern(200);
    EXPECT_EQ(yarx_psb_write(p.get(), bytes.data(), bytes.size()), 200);
    EXPECT_EQ(payloads(p.get()), (std::vector<size_t>{10, 0, 70, 125}));
    EXPECT_EQ(std::vector<uint8_t>(p->data + 5, p->data + 10), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 5));
    EXPECT_EQ(std::vector<uint8_t>(last->data, last->data + 70),
              std::vector<uint8_t>(bytes.begin() + 5, bytes.begin() + 75));
}

TEST(PsbChain, WriteOfNothingAddsNothing)
{
    Chain p(yarx_alloc_psb(0));
    EXPECT_EQ(yarx_psb_write(p.get(), "x", 0), 0);
    EXPECT_EQ(yarx_psb_single(p.get()), 1);
    EXPECT_EQ(yarx_psb_write(p.get(), "x", 1), 1);
    EXPECT_EQ(payloads(p.get()), (std::vector<size_t>{0, 1}));
}

TEST(PsbChain, ReadTakesPayloadAlongTheChain)
{
    Chain p(yarx_alloc_psb(100));
    std::vector<uint8_t> bytes = pattern(150);
    ASSERT_EQ(yarx_psb_write(p.get(), bytes.data(), bytes.size()), 150);
    std::vector<uint8_t> got(200, 0);
    EXPECT_EQ(yarx_psb_read(p.get(), got.data(), 120), 120u);
    EXPECT_EQ(payloads(p.get()), (std::vector<size_t>{0, 30}));
    EXPECT_EQ(p->next->data, p->next->buf + 20);
    EXPECT_EQ(yarx_psb_read(p.get(), got.data() + 120, 200), 30u);
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 150), bytes);
    EXPECT_EQ(payloads(p.get()), (std::vector<size_t>{0, 0}));
    EXPECT_EQ(yarx_psb_read(p.get(), got.data(), 10), 0u);
}

TEST(PsbChain, ReadOfMoreThanThereIsEmptiesEveryPayload)
{
    Chain p(yarx_alloc_psb(100));
    std::vector<uint8_t> bytes = pattern(150);
    ASSERT_EQ(yarx_psb_write(p.get(), bytes.data(), bytes.size()), 150);
    std::vector<uint8_t> got(200);
    EXPECT_EQ(yarx_psb_read(p.get(), got.data(), got.size()), 150u);
    got.resize(150);
    EXPECT_EQ(got, bytes);
    EXPECT_EQ(payloads(p.get()), (std::vector<size_t>{0, 0}));
    EXPECT_EQ(yarx_psb_total_len(p.get()), 0u);
}

TEST(PsbChain, ResetEmptiesEveryPsb)
{
    Chain p(yarx_alloc_psb(16));
    ASSERT_EQ(yarx_psb_reserve(p.get(), 4), 0);
    std::vector<uint8_t> bytes = pattern(5000);
    ASSERT_EQ(yarx_psb_write(p.get(), bytes.data(), bytes.size()), 5000);
    ASSERT_NE(yarx_psb_pull(p->next, 7), nullptr);
    yarx_psb_reset(p.get());
    for (const psb *q = p.get(); q; q = q->next) {
        EXPECT_EQ(q->data, q->buf);
        EXPECT_EQ(q->len, 0u);
    }
    EXPECT_EQ(payloads(p.get()).size(), 3u);
}

// Chain of buffers 10, none, 20, 5: 35 bytes of buffer space as one run.
struct ModifyCase {
    const char *name;
    size_t off, n;
    int result;
    size_t written; // bytes written from off on
};

const ModifyCase kModifies[] = {
    {"inside_first", 2, 5, 1, 5},
    {"across_buffers", 8, 20, 1, 20},
    {"to_the_end", 0, 35, 1, 35},
    {"in_the_last", 31, 4, 1, 4},
    {"past_the_end", 30, 10, 0, 5},
    {"at_the_end", 35, 1, 0, 0},
    {"beyond_the_end", 1000, 3, 0, 0},
    {"nothing", 1000, 0, 1, 0},
};

class PsbModify : public ::testing::TestWithParam<ModifyCase> {};

TEST_P(PsbModify, WritesBufferBytesAcrossTheChain)
{
    const ModifyCase &c = GetParam();
    Chain p(yarx_alloc_psb(10));
    p->next = yarx_alloc_psb(0);
    p->next->next = yarx_alloc_psb(20);
    p->next->next->next = yarx_alloc_psb(5);
    // Payloads play no part: the first holds some, the third has headroom.
    ASSERT_NE(yarx_psb_put(p.get(), 3), nullptr);
    ASSERT_EQ(yarx_psb_reserve(p->next->next, 6), 0);
    std::vector<const psb *> parts;
    for (const psb *q = p.get(); q; q = q->next)
        parts.push_back(q);
    auto run = [&] {
        std::vector<uint8_t> v;
        for (const psb *q : parts)
            v.insert(v.end(), q->buf, q->buf + q->size);
        return v;
    };
    std::vector<uint8_t> zeros(35, 0);
    for (const psb *q : parts)
        if (q->size)
            memset(q->buf, 0, q->size);
    std::vector<Fields> before = chain_fields(p.get());
    std::vector<uint8_t> src = pattern(c.n ? c.n : 1, 50);
    EXPECT_EQ(yarx_psb_modify(p.get(), c.off, src.data(), c.n), c.result);
    std::vector<uint8_t> want = zeros;
    for (size_t i = 0; i < c.written; i++)
        want[c.off + i] = src[i];
    EXPECT_EQ(run(), want);
    EXPECT_EQ(chain_fields(p.get()), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, PsbModify, ::testing::ValuesIn(kModifies),
                         [](const ::testing::TestParamInfo<ModifyCase> &i) { return std::string(i.param.name); });

// --- internal operations -------------------------------------------------------

// Internal results carry the error; the cell stays as it was.
TEST(PsbInternal, ResultsAreNegatedErrorNumbers)
{
    uint8_t byte = 0;
    *yarx_errno_ptr() = kCell;
    EXPECT_EQ(__psb_alloc(PSB_MAX_ALLOC + 1), err_ptr<psb>(-E2BIG));
    EXPECT_EQ(__psb_alloc_user(nullptr, 1), err_ptr<psb>(-EINVAL));
    EXPECT_EQ(__psb_alloc_user(&byte, PSB_MAX_SIZE), err_ptr<psb>(-E2BIG));
    EXPECT_EQ(__psb_write(nullptr, &byte, 1), -EINVAL);
    psb *p = __psb_alloc(PSB_CHUNK);
    ASSERT_FALSE(err_in_window((intptr_t)p));
    EXPECT_EQ(__psb_attach_buf(p, nullptr, 1), -EINVAL);
    EXPECT_EQ(__psb_read(p, nullptr, 1), -EINVAL);
    EXPECT_EQ(__psb_modify(p, 0, nullptr, 1), -EINVAL);
    std::vector<uint8_t> bytes = pattern(PSB_CHUNK + 1);
    EXPECT_EQ(__psb_write(p, bytes.data(), bytes.size()), (intptr_t)bytes.size());
    EXPECT_EQ(__psb_total_len(p), bytes.size());
    EXPECT_EQ(__psb_modify(p, PSB_CHUNK, "z", 1), 1);
    EXPECT_EQ(p->next->data[0], 'z');
    __psb_free_list(p);
    EXPECT_EQ(*yarx_errno_ptr(), kCell);
}

} // namespace

/*
 * Drives the HTTP parser through its public calls and compares events, return values and accessor
 * answers with exact expectations. The Parser helper ties an object to a recorder: feed cuts a
 * message into executes, http_record stores what the callback gets, and the test then reads the
 * recorder. Tests that must act inside the callback, or look at the raw pointers it gets, create
 * the object with their own callback and argument and see to its destruction themselves. The split
 * tests compare event lists only after http_joined has merged neighbouring pieces.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "http_events.h"
#include "strict_cases.h"

namespace {

// An object recording into its own recorder; destroyed with the fixture.
struct Parser {
    // Its address is the callback's argument, so it must outlive the object. It does, since the
    // destructor body destroys p before the members go.
    HttpRecorder rec;
    yarx_http_parser *p;

    explicit Parser(yarx_http_cb cb = http_record) : p(yarx_http_parser_create(cb, &rec)) {}
    ~Parser() { yarx_http_parser_destroy(p); }

    std::vector<size_t> feed(const std::string &msg, const std::vector<size_t> &sizes = {})
    {
        return http_feed(p, &rec, msg, sizes);
    }
    // For a non-empty message only: an empty one runs no execute, so at(0) would throw. The whole
    // message goes into one execute, and a result below its size means the parser stopped early.
    size_t feed_one(const std::string &msg) { return feed(msg).at(0); }
};

// The largest size_t, which cannot be mistaken for a count of bytes consumed.
constexpr size_t kFailed = (size_t)-1;

// The slash counts towards len: 2047 gives the slash and 2046 times u.
std::string request_with_url(size_t len) { return "GET /" + std::string(len - 1, 'u') + " HTTP/1.1\r\n\r\n"; }
std::string request_with_field(size_t len) { return "GET / HTTP/1.1\r\n" + std::string(len, 'f') + ": v\r\n\r\n"; }
std::string request_with_value(size_t len) { return "GET / HTTP/1.1\r\nX: " + std::string(len, 'v') + "\r\n\r\n"; }
std::string response_with_status(size_t len)
{
    // The zero Content-Length lets the response complete within the execute. Without it the body
    // would run to the close, and the bound test would see no completion.
    return "HTTP/1.1 200 " + std::string(len, 's') + "\r\nContent-Length: 0\r\n\r\n";
}

const std::string kResponse200 = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";

// ---------------------------------------------------------------- bounds

struct BoundCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char *name;
    std::string message;
    int piece;  // the event carrying the bounded text
    size_t len; // its length
    int error;  // 0: the piece arrives whole
};

std::vector<BoundCase> bound_cases()
{
    // Each kind of text comes as a pair around its bound: a URL of 2047 bytes arrives, one of 2048
    // fails with 2, which is HPE_CB_url. A changed bound in the interface means new lengths here.
    return {
        {"url_2047", request_with_url(2047), YARX_HTTP_URL, 2047, 0},
        {"url_2048", request_with_url(2048), YARX_HTTP_URL, 2048, 2},
        {"field_63", request_with_field(63), YARX_HTTP_HEADER_FIELD, 63, 0},
        {"field_64", request_with_field(64), YARX_HTTP_HEADER_FIELD, 64, 3},
        {"value_511", request_with_value(511), YARX_HTTP_HEADER_VALUE, 511, 0},
        {"value_512", request_with_value(512), YARX_HTTP_HEADER_VALUE, 512, 4},
        {"status_63", response_with_status(63), YARX_HTTP_STATUS, 63, 0},
        {"status_64", response_with_status(64), YARX_HTTP_STATUS, 64, 8},
    };
}

// Makes a failure show the case's short name instead of a dump of the struct. GoogleTest finds it
// by the argument's type, so it has to stay in the same namespace as BoundCase.
void PrintTo(const BoundCase &c, std::ostream *os) { *os << c.name; }

class HttpBound : public testing::TestWithParam<BoundCase> {};

TEST_P(HttpBound, PieceInOneExecuteArrivesWholeOrFailsWithItsCallbackError)
{
    const BoundCase &c = GetParam();
    Parser ps;
    size_t r = ps.feed_one(c.message);
    if (!c.error) {
        EXPECT_EQ(r, c.message.size());
        // Every message of the table carries its bounded text once, so a count of 1 also shows
        // that the text was not cut into several pieces.
        ASSERT_EQ(ps.rec.count(c.piece), 1u);
        for (const HttpEvent &e : ps.rec.events) {
            if (e.code == c.piece) {
                EXPECT_EQ(e.text.size(), c.len);
            }
        }
        EXPECT_TRUE(ps.rec.errors().empty());
        EXPECT_EQ(ps.rec.count(YARX_HTTP_MESSAGE_COMPLETE), 1u);
    } else {
        EXPECT_EQ(r, kFailed);
        EXPECT_EQ(ps.rec.count(c.piece), 0u) << "an over-long piece reached the host";
        EXPECT_EQ(ps.rec.errors(), std::vector<int>{c.error});
        // The error is the last event: nothing is reported for the rest of the message.
        EXPECT_EQ(ps.rec.events.back().code, c.error);
    }
}

// With nobody to tell, the return value is the only sign of the failure. The error number reads 0
// in both outcomes, because a failed execute has already cleared it.
TEST_P(HttpBound, NullCallbackKeepsTheBounds)
{
    const BoundCase &c = GetParam();
    yarx_http_parser *p = yarx_http_parser_create(nullptr, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(yarx_http_parser_execute(p, c.message.data(), c.message.size()),
              c.error ? kFailed : c.message.size());
    EXPECT_EQ(yarx_http_parser_errno(p), 0);
    yarx_http_parser_destroy(p);
}

INSTANTIATE_TEST_SUITE_P(Pieces, HttpBound, testing::ValuesIn(bound_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(HttpPieces, ValueSplitAcrossExecutesArrivesAsPiecesEachWithinTheBound)
{
    // 900 bytes in one execute are over the bound; in two they are two pieces.
    std::string msg = request_with_value(900);
    // Finds where the value starts, at 19: 16 bytes of request line and 3 of "X: ". The cut then
    // falls at 469, in the middle of the value, and leaves 454 bytes: 450 of value and the two
    // line ends.
    size_t head = msg.find("vvv");
    Parser whole;
    EXPECT_EQ(whole.feed_one(msg), kFailed);
    EXPECT_EQ(whole.rec.errors(), std::vector<int>{4});

    Parser split;
    auto results = split.feed(msg, {head + 450});
    EXPECT_EQ(results, (std::vector<size_t>{head + 450, msg.size() - head - 450}));
    std::vector<std::string> pieces;
    // Reads the raw events, since http_joined would merge the two pieces under test into one.
    for (const HttpEvent &e : split.rec.events)
        if (e.code == YARX_HTTP_HEADER_VALUE)
            pieces.push_back(e.text);
    EXPECT_EQ(pieces, (std::vector<std::string>{std::string(450, 'v'), std::string(450, 'v')}));
    EXPECT_EQ(split.rec.count(YARX_HTTP_MESSAGE_COMPLETE), 1u);
}

TEST(HttpPieces, HeadersStopAtTheDefaultLimitOf80KiB)
{
    // Many headers, each within the bounds: only the total is too much.
    auto request = [](size_t headers) {
        std::string m = "GET / HTTP/1.1\r\n";
        // Counting from 1000 keeps the names at six characters, so each header line takes exactly
        // 500 bytes. The messages come to 75,018 and 85,018 bytes, on either side of 81,920, which
        // is 80 KiB.
        for (size_t i = 0; i < headers; i++)
            m += "X-" + std::to_string(1000 + i) + ": " + std::string(490, 'v') + "\r\n";
        return m + "\r\n";
    };
    Parser under;
    std::string m = request(150); // about 75 KiB
    EXPECT_EQ(under.feed_one(m), m.size());
    EXPECT_TRUE(under.rec.errors().empty());
    Parser over;
    EXPECT_EQ(over.feed_one(request(170)), kFailed); // about 85 KiB
    EXPECT_EQ(over.rec.errors(), std::vector<int>{12}); // HPE_HEADER_OVERFLOW
}

// ---------------------------------------------------------------- strictness

class HttpStrict : public testing::TestWithParam<StrictCase> {};

TEST_P(HttpStrict, RefusedWithTheStrictError)
{
    Parser ps;
    EXPECT_EQ(ps.feed_one(GetParam().message), kFailed);
    // Comparing the whole list also demands that the error is reported exactly once.
    EXPECT_EQ(ps.rec.errors(), std::vector<int>{GetParam().error});
}

INSTANTIATE_TEST_SUITE_P(Build, HttpStrict, testing::ValuesIn(strict_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- events

TEST(HttpEvents, RequestWithBodyGivesEveryEventInOrder)
{
    Parser ps;
    std::string msg = "POST /a?b=c HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc";
    EXPECT_EQ(ps.feed_one(msg), msg.size());
    std::vector<HttpEvent> want = {
        {YARX_HTTP_MESSAGE_BEGIN, ""}, {YARX_HTTP_URL, "/a?b=c"},
        {YARX_HTTP_HEADER_FIELD, "Host"}, {YARX_HTTP_HEADER_VALUE, "x"},
        {YARX_HTTP_HEADER_FIELD, "Content-Length"}, {YARX_HTTP_HEADER_VALUE, "3"},
        {YARX_HTTP_HEADERS_COMPLETE, ""}, {YARX_HTTP_BODY, "abc"},
        {YARX_HTTP_MESSAGE_COMPLETE, ""},
    };
    // Compares the raw list, so it also fixes that a text lying whole in one execute comes as one
    // event.
    EXPECT_EQ(ps.rec.events, want);
}

TEST(HttpEvents, ChunkedResponseReportsEachChunk)
{
    Parser ps;
    std::string msg = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
    EXPECT_EQ(ps.feed_one(msg), msg.size());
    // The closing chunk of size 0 has a header and a completion like the others but no body event.
    // Both come before the message's completion.
    std::vector<HttpEvent> want = {
        {YARX_HTTP_MESSAGE_BEGIN, ""}, {YARX_HTTP_STATUS, "OK"},
        {YARX_HTTP_HEADER_FIELD, "Transfer-Encoding"}, {YARX_HTTP_HEADER_VALUE, "chunked"},
        {YARX_HTTP_HEADERS_COMPLETE, ""},
        {YARX_HTTP_CHUNK_HEADER, ""}, {YARX_HTTP_BODY, "abc"}, {YARX_HTTP_CHUNK_COMPLETE, ""},
        {YARX_HTTP_CHUNK_HEADER, ""}, {YARX_HTTP_BODY, "de"}, {YARX_HTTP_CHUNK_COMPLETE, ""},
        {YARX_HTTP_CHUNK_HEADER, ""}, {YARX_HTTP_CHUNK_COMPLETE, ""},
        {YARX_HTTP_MESSAGE_COMPLETE, ""},
    };
    EXPECT_EQ(ps.rec.events, want);
}

TEST(HttpEvents, BodyPiecesPointIntoTheCallersData)
{
    const char *seen = nullptr;
    auto cb = [](yarx_http_parser *p, int code, uintptr_t a, uintptr_t) {
        if (code == YARX_HTTP_BODY)
            *(const char **)yarx_http_parser_arg(p) = (const char *)a;
    };
    yarx_http_parser *p = yarx_http_parser_create(cb, &seen);
    const std::string &msg = kResponse200;
    EXPECT_EQ(yarx_http_parser_execute(p, msg.data(), msg.size()), msg.size());
    // Compares addresses, not text: a parser that handed out a copy of the body would fail here.
    // The pointer is therefore good only as long as the caller's data.
    EXPECT_EQ(seen, msg.data() + msg.find("hello"));
    yarx_http_parser_destroy(p);
}

struct OnceCase {
    const char *name;
    std::vector<size_t> sizes; // execute sizes over the two responses
    bool reset_between;
    // How often each completion is expected over both responses.
    size_t headers_complete, message_complete;
};

void PrintTo(const OnceCase &c, std::ostream *os) { *os << c.name; }

class HttpOnce : public testing::TestWithParam<OnceCase> {};

// Both responses are parsed in full, as two begins and two bodies show, yet completion is told
// only once until a reset. A host that reuses an object for the next message and waits for its
// completion must reset it in between.
TEST_P(HttpOnce, TwoResponsesReportCompletionOncePerObjectUntilReset)
{
    const OnceCase &c = GetParam();
    Parser ps;
    std::string both = kResponse200 + kResponse200;
    if (c.reset_between) {
        EXPECT_EQ(ps.feed_one(kResponse200), kResponse200.size());
        // Resets the parser object only. The recorder keeps its events, so the counts below cover
        // both responses.
        yarx_http_parser_reset(ps.p);
        EXPECT_EQ(ps.feed_one(kResponse200), kResponse200.size());
    } else {
        for (size_t r : ps.feed(both, c.sizes))
            EXPECT_NE(r, kFailed);
    }
    EXPECT_EQ(ps.rec.count(YARX_HTTP_MESSAGE_BEGIN), 2u);
    EXPECT_EQ(ps.rec.count(YARX_HTTP_BODY), 2u);
    EXPECT_EQ(ps.rec.count(YARX_HTTP_HEADERS_COMPLETE), c.headers_complete);
    EXPECT_EQ(ps.rec.count(YARX_HTTP_MESSAGE_COMPLETE), c.message_complete);
    EXPECT_TRUE(ps.rec.errors().empty());
}

// The second case cuts exactly between the two responses, at byte 43, to show that a new execute
// alone does not bring completion back.
INSTANTIATE_TEST_SUITE_P(Completion, HttpOnce,
                         testing::Values(OnceCase{"one_execute", {}, false, 1, 1},
                                         OnceCase{"two_executes", {kResponse200.size()}, false, 1, 1},
                                         OnceCase{"reset_between", {}, true, 2, 2}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(HttpEvents, UpgradeStopsBeforeTheOtherProtocolsBytes)
{
    std::string head = "GET /chat HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
    Parser ps;
    // The escape \x05 ends where it should because h is no hex digit. A text starting with a to f
    // would be swallowed by it and would need a separate literal.
    size_t r = ps.feed_one(head + "\x81\x05hello");
    // The result tells the host where the other protocol starts: the last 7 bytes are left for it
    // and raise no error.
    EXPECT_EQ(r, head.size());
    EXPECT_EQ(ps.rec.count(YARX_HTTP_MESSAGE_COMPLETE), 1u);
    EXPECT_TRUE(ps.rec.errors().empty());
}

TEST(HttpEvents, OneObjectTakesARequestOrAResponseAsItsBytesShow)
{
    std::string request = "GET /x HTTP/1.0\r\n\r\n";
    Parser ps;
    EXPECT_EQ(ps.feed_one(request), request.size());
    EXPECT_EQ(ps.rec.count(YARX_HTTP_URL), 1u);
    // A request has no status, so the answer is 0 once its headers are complete. Before that it
    // would be -1.
    EXPECT_EQ(yarx_http_parser_status(ps.p), 0);
    EXPECT_EQ(yarx_http_parser_minor(ps.p), 0);

    yarx_http_parser_reset(ps.p);
    // The reset does not touch the recorder, and the URL event of the request would spoil the
    // count of 0 below.
    ps.rec.events.clear();
    EXPECT_EQ(ps.feed_one(kResponse200), kResponse200.size());
    EXPECT_EQ(ps.rec.count(YARX_HTTP_STATUS), 1u);
    EXPECT_EQ(ps.rec.count(YARX_HTTP_URL), 0u);
    EXPECT_EQ(yarx_http_parser_status(ps.p), 200);
    EXPECT_EQ(yarx_http_parser_minor(ps.p), 1);
}

TEST(HttpEvents, LengthZeroEndsAResponseThatRunsToTheClose)
{
    std::string msg = "HTTP/1.1 200 OK\r\n\r\nuntil the close";
    Parser ps;
    // All bytes are taken, but with neither a length nor chunks the parser cannot know that the
    // body is over.
    EXPECT_EQ(ps.feed_one(msg), msg.size());
    EXPECT_EQ(ps.rec.count(YARX_HTTP_MESSAGE_COMPLETE), 0u);
    // Null data is accepted here because the length is 0, which stands for the end of the stream.
    // With any other length it is refused, as NullDataIsRefusedWithoutParsing shows.
    EXPECT_EQ(yarx_http_parser_execute(ps.p, nullptr, 0), 0u);
    EXPECT_EQ(ps.rec.count(YARX_HTTP_MESSAGE_COMPLETE), 1u);
    EXPECT_TRUE(ps.rec.errors().empty());
}

// ---------------------------------------------------------------- accessors

TEST(HttpAccessors, AnswerOnlyOnceTheHeadersAreComplete)
{
    struct Seen {
        // Starts at 0, which neither expected answer equals, so a callback that never ran cannot
        // pass.
        int at_status = 0, at_headers = 0;
    } seen;
    auto cb = [](yarx_http_parser *p, int code, uintptr_t, uintptr_t) {
        auto *s = (Seen *)yarx_http_parser_arg(p);
        if (code == YARX_HTTP_STATUS)
            s->at_status = yarx_http_parser_status(p);
        if (code == YARX_HTTP_HEADERS_COMPLETE)
            s->at_headers = yarx_http_parser_status(p);
    };
    yarx_http_parser *p = yarx_http_parser_create(cb, &seen);
    EXPECT_EQ(yarx_http_parser_status(p), -1);
    EXPECT_EQ(yarx_http_parser_major(p), -1);
    // Stops before the blank line that ends the headers. The two bytes sent afterwards supply it
    // and switch the accessors on.
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n";
    EXPECT_EQ(yarx_http_parser_execute(p, head.data(), head.size()), head.size());
    EXPECT_EQ(yarx_http_parser_status(p), -1) << "the status line alone is not enough";
    EXPECT_EQ(yarx_http_parser_execute(p, "\r\n", 2), 2u);
    EXPECT_EQ(yarx_http_parser_status(p), 200);
    EXPECT_EQ(yarx_http_parser_major(p), 1);
    EXPECT_EQ(yarx_http_parser_minor(p), 1);
    EXPECT_EQ(seen.at_status, -1);
    EXPECT_EQ(seen.at_headers, 200);
    // Comes in mid-message, as the 5 body bytes were never sent, and the accessors still go back
    // to -1.
    yarx_http_parser_reset(p);
    EXPECT_EQ(yarx_http_parser_status(p), -1);
    EXPECT_EQ(yarx_http_parser_minor(p), -1);
    yarx_http_parser_destroy(p);
}

TEST(HttpAccessors, ErrorIsToldOnlyToTheCallbackAndClearsTheObject)
{
    struct Seen {
        // The -2 is neither the 0 of an object without an error nor the -1 given for a null
        // object, so it shows whether the callback stored anything.
        int code = 0, errno_inside = -2;
    } seen;
    auto cb = [](yarx_http_parser *p, int code, uintptr_t, uintptr_t) {
        auto *s = (Seen *)yarx_http_parser_arg(p);
        if (code < YARX_HTTP_MESSAGE_BEGIN) {
            s->code = code;
            s->errno_inside = yarx_http_parser_errno(p);
        }
    };
    yarx_http_parser *p = yarx_http_parser_create(cb, &seen);
    std::string good = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    ASSERT_EQ(yarx_http_parser_execute(p, good.data(), good.size()), good.size());
    // Makes sure there is a version to lose; otherwise the -1 after the error would prove nothing.
    ASSERT_EQ(yarx_http_parser_major(p), 1);
    EXPECT_EQ(yarx_http_parser_execute(p, "HTTP/1x", 7), kFailed);
    EXPECT_EQ(seen.code, 14); // HPE_INVALID_VERSION
    EXPECT_EQ(seen.errno_inside, 14);
    // The number can be read only while the callback runs. A host that wants it after execute has
    // to save it there, as this callback does.
    EXPECT_EQ(yarx_http_parser_errno(p), 0);
    EXPECT_EQ(yarx_http_parser_major(p), -1);
    EXPECT_EQ(yarx_http_parser_status(p), -1);
    // The host's argument survives the clearing, so the object can be used again without being set
    // up anew.
    EXPECT_EQ(yarx_http_parser_arg(p), &seen);
    // Ready at once, for either kind of message.
    std::string request = "GET / HTTP/1.1\r\n\r\n";
    EXPECT_EQ(yarx_http_parser_execute(p, request.data(), request.size()), request.size());
    EXPECT_EQ(yarx_http_parser_major(p), 1);
    yarx_http_parser_destroy(p);
}

struct TextCase {
    int n;
    const char *name, *descr;
};

TEST(HttpTexts, ErrorNamesAndDescriptionsOfEveryNumber)
{
    // Number 33 has a name while 32, just below it, does not, so a check against the highest
    // number alone would not do. The INT_MIN and INT_MAX rows cover the ends of the int range.
    const TextCase cases[] = {
        {0, "HPE_OK", "success"},
        {2, "HPE_CB_url", "the on_url callback failed"},
        {17, "HPE_INVALID_URL", "invalid URL"},
        {33, "HPE_INVALID_TRANSFER_ENCODING", "request has invalid transfer-encoding"},
        {32, "HPE_UNKNOWN", "an unknown error occurred"},
        {34, "HPE_UNKNOWN", "an unknown error occurred"},
        {-1, "HPE_UNKNOWN", "an unknown error occurred"},
        {INT_MAX, "HPE_UNKNOWN", "an unknown error occurred"},
        {INT_MIN, "HPE_UNKNOWN", "an unknown error occurred"},
    };
    for (const TextCase &c : cases) {
        EXPECT_STREQ(yarx_http_parser_errno_name(c.n), c.name) << c.n;
        EXPECT_STREQ(yarx_http_parser_errno_descr(c.n), c.descr) << c.n;
    }
}

TEST(HttpTexts, StatusTexts)
{
    // Besides known codes this takes a gap at 299, the first number past 511, and -200, which must
    // not pass for 200.
    const std::pair<int, const char *> cases[] = {
        {200, "OK"}, {404, "Not Found"}, {511, "Network Authentication Required"},
        {299, "<unknown>"}, {512, "<unknown>"}, {-200, "<unknown>"}, {INT_MAX, "<unknown>"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(yarx_http_parser_status_str(c.first), c.second) << c.first;
}

// ---------------------------------------------------------------- bad input

TEST(HttpBadInput, NullObject)
{
    *yarx_errno_ptr() = 0;
    EXPECT_EQ(yarx_http_parser_execute(nullptr, "GET", 3), kFailed);
    EXPECT_EQ(*yarx_errno_ptr(), EINVAL);
    EXPECT_EQ(yarx_http_parser_arg(nullptr), nullptr);
    // Differs from the 0 of a live object without an error.
    EXPECT_EQ(yarx_http_parser_errno(nullptr), -1);
    EXPECT_EQ(yarx_http_parser_major(nullptr), -1);
    EXPECT_EQ(yarx_http_parser_minor(nullptr), -1);
    EXPECT_EQ(yarx_http_parser_status(nullptr), -1);
    // These two return nothing; the check is that they come back at all.
    yarx_http_parser_reset(nullptr);
    yarx_http_parser_destroy(nullptr);
}

TEST(HttpBadInput, NullDataIsRefusedWithoutParsing)
{
    Parser ps;
    std::string part = "GET /a";
    // Leaves the parser in the middle of the URL, the state that the refused call must not
    // disturb.
    ASSERT_EQ(ps.feed_one(part), part.size());
    size_t before = ps.rec.events.size();
    *yarx_errno_ptr() = 0;
    EXPECT_EQ(yarx_http_parser_execute(ps.p, nullptr, 5), kFailed);
    EXPECT_EQ(*yarx_errno_ptr(), EINVAL);
    EXPECT_EQ(ps.rec.events.size(), before) << "no event, no error report";
    // The message goes on where it was.
    std::string rest = "b HTTP/1.1\r\n\r\n";
    EXPECT_EQ(ps.feed_one(rest), rest.size());
    // Event 0 is the message's begin. The URL came as "/a" and "b" in two executes, and joining
    // makes them the one event at index 1.
    EXPECT_EQ(http_joined(ps.rec.events).at(1), (HttpEvent{YARX_HTTP_URL, "/ab"}));
    EXPECT_EQ(ps.rec.count(YARX_HTTP_MESSAGE_COMPLETE), 1u);
}

// ---------------------------------------------------------------- destroy from the callback

struct DestroyCase {
    const char *name;
    std::string message;
    // Either an event code or an error number; a value below YARX_HTTP_MESSAGE_BEGIN is an error.
    int at; // the code whose callback destroys the object
};

void PrintTo(const DestroyCase &c, std::ostream *os) { *os << c.name; }

class HttpDestroy : public testing::TestWithParam<DestroyCase> {};

TEST_P(HttpDestroy, TakesEffectWhenExecuteReturns)
{
    struct Host {
        int at;
        std::vector<int> codes;
        yarx_http_parser *self;
    } host{GetParam().at, {}, nullptr};
    auto cb = [](yarx_http_parser *p, int code, uintptr_t, uintptr_t) {
        auto *h = (Host *)yarx_http_parser_arg(p);
        h->codes.push_back(code);
        if (code == h->at) {
            // Inside the callback the destroy is only noted: the object stays usable until the
            // running execute returns, which then frees it.
            yarx_http_parser_destroy(p);
            // Still whole under the callback, and destroying twice is one destroy.
            EXPECT_EQ(yarx_http_parser_arg(p), h);
            yarx_http_parser_destroy(p);
        }
    };
    host.self = yarx_http_parser_create(cb, &host);
    const std::string &msg = GetParam().message;
    // The object is gone after this call, so host.self must not be used again and the test makes
    // no destroy call of its own. What follows reads only r and the host's own record.
    size_t r = yarx_http_parser_execute(host.self, msg.data(), msg.size());
    if (host.at < YARX_HTTP_MESSAGE_BEGIN)
        EXPECT_EQ(r, kFailed);
    else
        EXPECT_LT(r, msg.size()) << "parsing went on";
    ASSERT_FALSE(host.codes.empty());
    EXPECT_EQ(host.codes.back(), host.at) << "an event after the destroy";
    // Freed by execute: a leak or a use after free is the sanitizer build's to see.
}

// The body and message_complete cases need a second response behind the first. Their events come
// at the end of a response, so with a single one r could equal the message's size and would not
// show that parsing stopped.
INSTANTIATE_TEST_SUITE_P(
    Callback, HttpDestroy,
    testing::Values(DestroyCase{"message_begin", kResponse200 + kResponse200, YARX_HTTP_MESSAGE_BEGIN},
                    DestroyCase{"status", kResponse200, YARX_HTTP_STATUS},
                    DestroyCase{"headers_complete", kResponse200, YARX_HTTP_HEADERS_COMPLETE},
                    DestroyCase{"body", kResponse200 + kResponse200, YARX_HTTP_BODY},
                    DestroyCase{"message_complete", kResponse200 + kResponse200, YARX_HTTP_MESSAGE_COMPLETE},
                    DestroyCase{"error", "HTTP/1.1 abc\r\n\r\n", 15}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- splits

const std::vector<std::string> &split_messages()
{
    // Each text keeps within its bound even when the message is fed whole: a value of 500, a name
    // of 60, a URL of 2001 and a status of 63, the longest allowed. A longer one would fail in one
    // execute yet pass in pieces, and the comparison would break.
    static const std::vector<std::string> m = {
        "POST /path/to?q=1&r=2#frag HTTP/1.1\r\nHost: example.org\r\nUser-Agent: split-test/1.0\r\n"
        "Content-Type: text/plain\r\nContent-Length: 11\r\n\r\nhello world",
        "HTTP/1.1 404 Not Found\r\nServer: t\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\nfirst\r\n7;ext=1\r\n, secon\r\n1\r\nd\r\n0\r\nTrailer: x\r\n\r\n",
        "GET / HTTP/1.1\r\nX-Long: " + std::string(500, 'L') + "\r\n" + std::string(60, 'N') + ": v\r\n\r\n"
        "GET /" + std::string(2000, 'p') + " HTTP/1.1\r\n\r\n",
        "HTTP/1.1 200 " + std::string(63, 'S') + "\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 204 No Content\r\n\r\n",
    };
    return m;
}

// Parses msg with a fresh object and returns its joined events. It works out the piece sizes by
// the same rule as http_feed, so every execute is checked to have taken its whole piece. The
// checks are EXPECT because ASSERT cannot be used in a function that returns a value.
std::vector<HttpEvent> events_of(const std::string &msg, const std::vector<size_t> &sizes)
{
    Parser ps;
    std::vector<size_t> results = ps.feed(msg, sizes);
    size_t off = 0;
    for (size_t i = 0; i < results.size(); i++) {
        size_t n = i < sizes.size() ? std::min(sizes[i], msg.size() - off) : msg.size() - off;
        EXPECT_EQ(results[i], n) << "execute " << i;
        off += n;
    }
    EXPECT_TRUE(ps.rec.errors().empty());
    return http_joined(ps.rec.events);
}

class HttpSplit : public testing::TestWithParam<size_t> {};

TEST_P(HttpSplit, EverySplitPointGivesTheSameEvents)
{
    const std::string &msg = split_messages()[GetParam()];
    std::vector<HttpEvent> whole = events_of(msg, {});
    // Keeps the comparison from being empty, as two lists without events would also be equal.
    ASSERT_GE(whole.size(), 5u);
    // Runs from 1 to size - 1, so neither part is empty. The third message, with 2611 bytes, is
    // parsed 2610 times this way, so a much longer one would slow the suite.
    for (size_t k = 1; k < msg.size(); k++)
        ASSERT_EQ(events_of(msg, {k}), whole) << "split at " << k;
}

TEST_P(HttpSplit, OneByteAndRandomPiecesGiveTheSameEvents)
{
    const std::string &msg = split_messages()[GetParam()];
    std::vector<HttpEvent> whole = events_of(msg, {});
    EXPECT_EQ(events_of(msg, std::vector<size_t>(msg.size(), 1)), whole) << "one byte per execute";
    // A fixed seed for each message, 7 to 10, so a failing round comes back on the next run.
    std::mt19937 rng(7 + (unsigned)GetParam());
    for (int round = 0; round < 50; round++) {
        std::vector<size_t> sizes;
        for (size_t left = msg.size(); left > 0;) {
            // Odd rounds use pieces of 1 to 9 bytes, even rounds 1 to 300. The minimum with left
            // makes the sizes add up to the message exactly.
            size_t n = std::min(left, (size_t)1 + rng() % (round % 2 ? 9 : 300));
            sizes.push_back(n);
            left -= n;
        }
        ASSERT_EQ(events_of(msg, sizes), whole) << "round " << round;
    }
}

// The parameter is an index into split_messages, so a message added there is tested without a
// change here.
INSTANTIATE_TEST_SUITE_P(Messages, HttpSplit, testing::Range((size_t)0, split_messages().size()));

} // namespace

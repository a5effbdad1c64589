// HTTP responses fed whole and byte by byte; broken, huge and endless ones.
#include "broker-api/httpmessageparser.h"

#include <gtest/gtest.h>

#include <ostream>

inline void PrintTo(const QByteArray &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

namespace {

struct Expected {
    int status;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
};

struct ResponseCase {
    const char *name;
    QByteArray bytes;
    Expected want;
    bool endOfInput = false;  // the body ends with the connection
};

const QByteArray kChunked = "HTTP/1.1 200 OK\r\n"
                            "Transfer-Encoding: chunked\r\n"
                            "\r\n"
                            "5\r\nHello\r\n"
                            "7;ext=1\r\n, agent\r\n"
                            "0\r\n"
                            "Trailer-Field: t\r\n"
                            "\r\n";

const ResponseCase kResponses[] = {
    {"fixed_length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", {200, {{"Content-Length", "5"}}, "hello"}},
    {"chunked", kChunked,
     {200, {{"Transfer-Encoding", "chunked"}, {"Trailer-Field", "t"}}, "Hello, agent"}},
    {"repeated_headers",
     "HTTP/1.1 401 Unauthorized\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nContent-Length: 0\r\n\r\n",
     {401, {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"Content-Length", "0"}}, ""}},
    {"host_header_kept_like_any_other",
     "HTTP/1.1 204 No Content\r\nHOST: agent.local:8443\r\nhost: not a host\r\n\r\n",
     {204, {{"HOST", "agent.local:8443"}, {"host", "not a host"}}, ""}},
    {"empty_header_value", "HTTP/1.1 200 OK\r\nX-Empty:\r\nContent-Length: 2\r\n\r\n{}",
     {200, {{"X-Empty", ""}, {"Content-Length", "2"}}, "{}"}},
    {"no_length_until_end_of_input", "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n{\"a\":[1,2]}",
     {200, {{"Content-Type", "application/json"}}, "{\"a\":[1,2]}"}, true},
};

class ParseWhole : public ::testing::TestWithParam<ResponseCase> {};

void expectParsed(const HttpMessageParser &p, const Expected &want)
{
    EXPECT_TRUE(p.isComplete());
    EXPECT_TRUE(p.isValid());
    EXPECT_FALSE(p.hasError()) << p.errorString().toStdString();
    EXPECT_EQ(p.statusCode(), want.status);
    const QList<HttpMessageParser::Header> headers = p.headers();
    ASSERT_EQ(headers.size(), want.headers.size());
    for (int i = 0; i < headers.size(); ++i) {
        EXPECT_EQ(headers.at(i).name, want.headers.at(i).first);
        EXPECT_EQ(headers.at(i).value, want.headers.at(i).second);
    }
    EXPECT_EQ(p.body(), want.body);
}

TEST_P(ParseWhole, AllAtOnce)
{
    HttpMessageParser p;
    EXPECT_EQ(p.parse(GetParam().bytes), size_t(GetParam().bytes.size()));
    if (GetParam().endOfInput) {
        EXPECT_FALSE(p.isComplete());
        p.parse(QByteArray());
    }
    expectParsed(p, GetParam().want);
}

TEST_P(ParseWhole, OneByteAtATime)
{
    HttpMessageParser p;
    const QByteArray &bytes = GetParam().bytes;
    for (int i = 0; i < bytes.size(); ++i)
        ASSERT_EQ(p.parse(bytes.constData() + i, 1), 1u) << "at byte " << i;
    if (GetParam().endOfInput)
        p.parse(QByteArray());
    expectParsed(p, GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(All, ParseWhole, ::testing::ValuesIn(kResponses),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(HttpMessageParser, NoLengthCompletesOnlyAtEndOfInput)
{
    HttpMessageParser p;
    p.parse(QByteArray("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"a\":"));
    p.parse(QByteArray("1}"));
    EXPECT_FALSE(p.isComplete());
    EXPECT_EQ(p.body(), QByteArray("{\"a\":1}"));
    EXPECT_EQ(p.parse(QByteArray()), 0u);
    EXPECT_TRUE(p.isComplete());
    EXPECT_TRUE(p.isValid());
    EXPECT_FALSE(p.hasError());
}

TEST(HttpMessageParser, EndOfInputInsideTheHeadersIsAnError)
{
    HttpMessageParser p;
    p.parse(QByteArray("HTTP/1.1 200 OK\r\nContent-Le"));
    EXPECT_FALSE(p.isComplete());
    p.parse(QByteArray());
    EXPECT_TRUE(p.hasError());
    EXPECT_TRUE(p.isComplete());
    EXPECT_FALSE(p.isValid());
    EXPECT_FALSE(p.errorString().isEmpty());
}

TEST(HttpMessageParser, RequestLineIsAnError)
{
    HttpMessageParser p;
    const QByteArray request = "GET /agent HTTP/1.1\r\nHost: x\r\n\r\n";
    EXPECT_LT(p.parse(request), size_t(request.size()));
    EXPECT_TRUE(p.hasError());
    EXPECT_TRUE(p.isComplete());
    EXPECT_FALSE(p.isValid());
    // Refuses more input until cleared.
    EXPECT_EQ(p.parse(QByteArray("HTTP/1.1 200 OK\r\n\r\n")), 0u);
}

TEST(HttpMessageParser, HugeAnnouncedLengthIsRefusedBeforeAnyBody)
{
    HttpMessageParser p;
    const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Length: 5000000000\r\n\r\n";
    p.parse(head);
    EXPECT_TRUE(p.hasError());
    EXPECT_TRUE(p.errorString().contains(QStringLiteral("exceeds the limit")));
    EXPECT_TRUE(p.body().isEmpty());
    EXPECT_EQ(p.body().capacity(), 0);
}

TEST(HttpMessageParser, AnnouncedLengthWithinLimitReservesOnlyWhatArrives)
{
    HttpMessageParser p;
    p.parse(QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 10000000\r\n\r\n"));
    p.parse(QByteArray(100, 'x'));
    ASSERT_FALSE(p.hasError());
    EXPECT_FALSE(p.isComplete());
    // Room for what arrived plus a bounded step, not for the ten announced megabytes.
    EXPECT_LE(p.body().capacity(), 100 + 64 * 1024);
}

TEST(HttpMessageParser, BodyPastTheLimitIsAnError)
{
    HttpMessageParser p;
    p.setMaxBodySize(16);
    // Chunked: every chunk fits, the total does not.
    const QByteArray bytes = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                             "a\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n";
    p.parse(bytes);
    EXPECT_TRUE(p.hasError());
    EXPECT_LE(p.body().size(), 16);

    // Without a length the body ends with the connection: the limit still holds.
    HttpMessageParser q;
    q.setMaxBodySize(16);
    q.parse(QByteArray("HTTP/1.1 200 OK\r\n\r\n"));
    q.parse(QByteArray(10, 'a'));
    EXPECT_FALSE(q.hasError());
    q.parse(QByteArray(10, 'b'));
    EXPECT_TRUE(q.hasError());
    EXPECT_TRUE(q.errorString().contains(QStringLiteral("16")));
}

TEST(HttpMessageParser, ClearStartsANewMessage)
{
    HttpMessageParser p;
    p.parse(QByteArray("HTTP/1.1 500 Oops\r\nX-First: 1\r\nContent-Length: 3\r\n\r\nbad"));
    ASSERT_TRUE(p.isComplete());
    p.clear();
    EXPECT_FALSE(p.isComplete());
    EXPECT_EQ(p.statusCode(), 0);
    p.parse(QByteArray("HTTP/1.1 200 OK\r\nX-Second: 2\r\nContent-Length: 2\r\n\r\nok"));
    expectParsed(p, {200, {{"X-Second", "2"}, {"Content-Length", "2"}}, "ok"});
}

TEST(HttpMessageParser, ClearAfterAnErrorAcceptsInputAgain)
{
    HttpMessageParser p;
    p.parse(QByteArray("garbage\r\n\r\n"));
    ASSERT_TRUE(p.hasError());
    p.clear();
    EXPECT_FALSE(p.hasError());
    EXPECT_TRUE(p.errorString().isEmpty());
    p.parse(QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
    EXPECT_TRUE(p.isComplete());
    EXPECT_TRUE(p.isValid());
}

TEST(HttpMessageParser, EndlessHeadersAreRefused)
{
    HttpMessageParser p;
    p.parse(QByteArray("HTTP/1.1 200 OK\r\n"));
    // Many small messages' worth of headers on one object, never cleared.
    QByteArray header = "X-A: 1\r\n";
    for (int i = 0; i < HttpMessageParser::MaxHeaderCount + 10 && !p.hasError(); ++i)
        p.parse(header);
    p.parse(QByteArray("\r\n"));
    EXPECT_TRUE(p.hasError());
    EXPECT_LE(p.headers().size(), HttpMessageParser::MaxHeaderCount);
}

} // namespace

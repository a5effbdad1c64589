// Enabling a workplace: the synchronous call in both broker generations and
// the asynchronous job with its polls.
#include "taskrequesttesting.h"

#include "tasks/taskrequestenable.h"
#include "tasks/taskrequestenableasync.h"

using namespace taskrequesttesting;
using Reply = BrokerEmulator::Reply;

namespace {

class Enable : public RequestTest {
protected:
    TaskRequestEnable::Params params(const QString &apiVersion)
    {
        return {apiVersion, emu().url(), QStringLiteral("wp-1"), QStringLiteral("tr-2"),
                QStringLiteral("tok"), QStringLiteral("gus"), QStringLiteral("agg")};
    }
};

struct EnableCase {
    const char *name;
    const char *version;
    const char *path;
    int status;
    const char *body;
    bool json;
    int result;
    bool hasError;
    const char *error;
    const char *ticket;
};

const EnableCase kEnableCases[] = {
    {"v43_ticket", "4.3", "/rest/kestravon/enable/wp-1/tr-2", 200,
     R"({"date":1,"result":{"ticket":"TKT-abcd","scrambler":"SCR-abcd"},"error":""})", true, 1, false, "", "TKT-abcd"},
    {"v43_refusal", "4.3", "/rest/kestravon/enable/wp-1/tr-2", 200, R"({"result":"error","error":"busy"})", true, 1,
     true, "busy", ""},
    {"v43_refusal_without_text", "4.3", "/rest/kestravon/enable/wp-1/tr-2", 200,
     R"({"result":"error","error":""})", true, 103, false, "", ""},
    {"v43_404_not_accepted", "4.3", "/rest/kestravon/enable/wp-1/tr-2", 404,
     R"({"status_code":404,"detail":"none"})", true, 102, false, "", ""},
    {"v50_ticket", "5.0", "/api/client/v1.3/enable/wp-1/tr-2", 200, R"({"ticket":"TKT-abcd","scrambler":"SCR-abcd"})",
     true, 1, false, "", "TKT-abcd"},
    {"v5_404_parsed", "5", "/api/client/v1.3/enable/wp-1/tr-2", 404, R"({"status_code":404,"detail":"No workplace"})",
     true, 1, true, "No workplace", ""},
    {"v7_403_empty_detail", "7.0", "/api/client/v7.0/enable/wp-1/tr-2", 403, R"({"status_code":403,"detail":""})",
     true, 1, true, "", ""},
    {"v7_500_html", "7.0", "/api/client/v7.0/enable/wp-1/tr-2", 500, "<html>oops</html>", false, 103, false,
     "Server error.", ""},
    {"v7_401_not_accepted", "7.0", "/api/client/v7.0/enable/wp-1/tr-2", 401, R"({"status_code":401,"detail":"x"})",
     true, 102, false, "", ""},
};

class EnableReplies : public Enable, public ::testing::WithParamInterface<EnableCase> {};

TEST_P(EnableReplies, Outcome)
{
    const EnableCase &c = GetParam();
    emu().route("GET", c.path)
        .reply(c.json ? Reply::json(c.status, QByteArray(c.body)) : Reply::text(c.status, c.body));
    TaskRequestEnable task(params(QString::fromLatin1(c.version)));
    EXPECT_EQ(run(task), c.result);
    EXPECT_EQ(task.hasError(), c.hasError);
    EXPECT_EQ(task.error(), QString::fromLatin1(c.error));
    EXPECT_EQ(task.ticket(), QString::fromLatin1(c.ticket));
    if (*c.ticket) {
        EXPECT_EQ(task.scrambler(), "SCR-abcd");
    }
    EXPECT_EQ(task.isAuthorizationError(), c.status == 401 || c.status == 403);

    const auto request = onlyRequest(emu());
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.header("X-Auth-Token"), "tok");
    EXPECT_EQ(request.header("X-KSTV-GUSID"), "gus");
    EXPECT_EQ(request.header("Last-Aggregator"), "agg");
    // Tickets and scramblers stay out of the log (the broker's detail does not).
    EXPECT_FALSE(logText().contains(QStringLiteral("TKT-abcd")));
    EXPECT_FALSE(logText().contains(QStringLiteral("SCR-abcd")));
}

INSTANTIATE_TEST_SUITE_P(Cases, EnableReplies, ::testing::ValuesIn(kEnableCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Enable, ErrorDetailBecomesTheErrorText)
{
    emu().route("GET", "/api/client/v7.0/enable/wp-1/tr-2").reply(400, R"({"status_code":400,"detail":"Pool empty"})");
    TaskRequestEnable task(params(QStringLiteral("7.0")));
    ASSERT_EQ(run(task), 1);
    EXPECT_EQ(task.errorText().translated(), "Pool empty");
}

// Asynchronous enabling -----------------------------------------------------------------

class EnableAsync : public RequestTest {
protected:
    TaskRequestEnableAsync::Params params(const QString &taskId)
    {
        return {QStringLiteral("7.0"), emu().url(), taskId, QStringLiteral("wp-1"), QStringLiteral("tr-2"),
                QStringLiteral("tok"), QString(), QString()};
    }
};

TEST_F(EnableAsync, StartThenPollUntilDone)
{
    emu().route("POST", "/api/client/v7.0/enable_async")
        .reply(201, R"({"uuid":"job-1","service":"wp-1","transport":"tr-2","status":"pending","delay":0,"message":"Starting machine"})");
    emu().route("GET", "/api/client/v7.0/enable_async/job-1")
        .reply(200, R"({"uuid":"job-1","service":"wp-1","transport":"tr-2","status":"pending","message":"Still starting"})")
        .reply(200, R"({"uuid":"job-1","service":"wp-1","transport":"tr-2","status":"done","ticket":"TKT-async","scrambler":"SCR-async","delay":2})");

    TaskRequestEnableAsync start(params(QString()));
    ASSERT_EQ(run(start), 1);
    EXPECT_EQ(start.uuid(), "job-1");
    EXPECT_FALSE(start.isFailed());
    EXPECT_EQ(start.brokerDelay(), 0);
    EXPECT_EQ(start.delay(), 1) << "a broker asking for 0 s must not make the client poll in a loop";
    EXPECT_EQ(start.message(), "Starting machine");
    EXPECT_EQ(start.errorText().translated(), "Starting machine");

    TaskRequestEnableAsync poll(params(start.uuid()));
    ASSERT_EQ(run(poll), 1);
    EXPECT_EQ(poll.delay(), 10);
    EXPECT_TRUE(poll.ticket().isEmpty());

    TaskRequestEnableAsync last(params(start.uuid()));
    ASSERT_EQ(run(last), 1);
    EXPECT_EQ(last.ticket(), "TKT-async");
    EXPECT_EQ(last.scrambler(), "SCR-async");
    EXPECT_EQ(last.delay(), 2);

    const auto requests = emu().requests();
    ASSERT_EQ(requests.size(), 3);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].json().object().keys(), QStringList({"service", "transport"}));
    EXPECT_EQ(requests[0].json().object().value("service").toString(), "wp-1");
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_TRUE(requests[1].body.isEmpty());
    EXPECT_EQ(requests[1].path, "/api/client/v7.0/enable_async/job-1");
    EXPECT_TRUE(requests[1].hasHeader("X-Auth-Token"));
    EXPECT_FALSE(requests[1].hasHeader("X-KSTV-GUSID"));
    EXPECT_FALSE(logText().contains(QStringLiteral("TKT-async")));
    EXPECT_FALSE(logText().contains(QStringLiteral("SCR-async")));
}

TEST_F(EnableAsync, FailedJobAndErrorAnswers)
{
    emu().route("GET", "/api/client/v7.0/enable_async/job-2")
        .reply(200, R"({"uuid":"job-2","service":"wp-1","transport":"tr-2","status":"FAILED","message":"No capacity"})");
    TaskRequestEnableAsync failed(params(QStringLiteral("job-2")));
    ASSERT_EQ(run(failed), 1);
    EXPECT_TRUE(failed.isFailed());
    EXPECT_EQ(failed.errorText().translated(), "No capacity");

    struct Case { int status; const char *body; int result; bool isFailed; };
    for (const Case &c : {Case{401, R"({"status_code":401,"detail":"Session expired"})", 1, true},
                          Case{401, "<html/>", 103, false},
                          Case{404, R"({"status_code":404,"detail":"Not here"})", 1, true},
                          Case{500, R"({"status_code":500,"detail":"x"})", 102, false}}) {
        SCOPED_TRACE(c.status);
        emu().route("POST", "/api/client/v7.0/enable_async").reply(Reply::json(c.status, QByteArray(c.body)));
        TaskRequestEnableAsync task(params(QString()));
        EXPECT_EQ(run(task), c.result);
        EXPECT_EQ(task.isFailed(), c.isFailed);
        EXPECT_EQ(task.isAuthorizationError(), c.status == 401);
        EXPECT_EQ(task.httpStatusCode(), c.status);
    }
}

TEST_F(EnableAsync, OlderBrokersHaveNoSuchCall)
{
    // Below 5.1 the endpoint table has no row: the request goes to the server URL itself.
    emu().route("POST", "/").reply(404, R"({"status_code":404,"detail":"Not Found"})");
    TaskRequestEnableAsync task({QStringLiteral("5.0"), emu().url(), QString(), "wp", "tr", "tok", "", ""});
    ASSERT_EQ(run(task), 1);
    EXPECT_TRUE(task.isFailed());
    EXPECT_EQ(task.httpStatusCode(), 404);
}

} // namespace

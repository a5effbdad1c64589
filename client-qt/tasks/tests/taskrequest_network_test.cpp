// The common request task: how every outcome of an HTTP exchange becomes a
// result code, an error text and log lines.
#include "taskrequesttesting.h"

#include "broker-api/jsongadget.h"
#include "broker-api/kestravonrestapi.h"

#include <QElapsedTimer>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslConfiguration>

using namespace taskrequesttesting;
using Reply = BrokerEmulator::Reply;

namespace {

/** A request task whose hooks a test sets. */
class ProbeTask : public TaskNetworkRequest
{
    Q_OBJECT
public:
    explicit ProbeTask(const QUrl &url, QList<int> accepted = {200}, bool parseOk = true)
        : m_url(url), m_accepted(accepted), m_parseOk(parseOk)
    {
        setUrlName(url);
    }

    QUrl m_url;
    QList<int> m_accepted;
    bool m_parseOk;
    bool m_send = true;
    NetworkRequest::Operation m_operation = NetworkRequest::GET;
    int m_parseCalls = 0;
    QStringList m_maskKeys;

    using TaskNetworkRequest::addLogSecret;
    using TaskNetworkRequest::setUrlName;

    QString maskLogText(const QString &text) const override
    {
        return m_maskKeys.isEmpty() ? text : JsonGadget::maskJsonValues(text, m_maskKeys, QStringLiteral("*****"));
    }

protected:
    void prepareRequest() override
    {
        if (m_send)
            sendRequest(requestParams(m_operation, m_url));
    }
    bool isStatusAccepted(int status) const override { return m_accepted.contains(status); }
    bool parseReply() override
    {
        ++m_parseCalls;
        return m_parseOk;
    }
};

class NetworkRequestTask : public RequestTest {};

struct StatusCase {
    const char *name;
    int status;
    int result;          // the task's result with the default accepted statuses
    const char *logLine; // the reply check's error line
};

// Qt 5.15 turns 400 and 418 into protocol errors and 407 into a proxy error
// (network errors, 101); other 4xx/5xx are content or server errors (102).
const StatusCase kStatuses[] = {
    {"ok_200", 200, 1, nullptr},
    {"bad_request_400", 400, 101, "Network error 302"},
    {"unauthorized_401", 401, 102, "Server error 204"},
    {"forbidden_403", 403, 102, "Server error 201"},
    {"not_found_404", 404, 102, "Server error 203"},
    {"proxy_auth_407", 407, 101, "Network error"},
    {"teapot_418", 418, 101, "Network error 302"},
    {"internal_500", 500, 102, "Server error 401"},
    {"bad_gateway_502", 502, 102, "Server error 499"},
    {"created_201", 201, 102, "Status code error 201"},
    {"no_content_204", 204, 102, "Status code error 204"},
};

class StatusMapping : public NetworkRequestTask, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusMapping, ResultByStatus)
{
    const StatusCase &c = GetParam();
    emu().route("GET", "/probe").reply(Reply::json(c.status, QByteArray(R"({"any":"thing"})")));
    ProbeTask task(emu().url("/probe"));
    EXPECT_EQ(run(task), c.result);
    EXPECT_EQ(task.httpStatusCode(), c.status);
    EXPECT_EQ(task.replyResult(), c.result);
    EXPECT_EQ(task.m_parseCalls, c.result == 1 ? 1 : 0);
    EXPECT_EQ(task.parseResult(), c.result == 1 ? 1 : 0);
    if (c.logLine) {
        EXPECT_EQ(logLines(QString::fromLatin1(c.logLine)).size(), 1) << logText().toStdString();
    } else {
        EXPECT_TRUE(logLines(QStringLiteral("[ERROR]")).isEmpty()) << logText().toStdString();
    }
}

TEST_P(StatusMapping, AcceptedStatusStillParses)
{
    const StatusCase &c = GetParam();
    emu().route("GET", "/probe").reply(Reply::json(c.status, QByteArray(R"({"any":"thing"})")));
    ProbeTask task(emu().url("/probe"), {c.status});
    EXPECT_EQ(run(task), 1);
    EXPECT_EQ(task.m_parseCalls, 1);
    EXPECT_EQ(task.replyResult(), c.result);
    EXPECT_EQ(task.parseResult(), 1);
}

INSTANTIATE_TEST_SUITE_P(Qt515, StatusMapping, ::testing::ValuesIn(kStatuses),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(NetworkRequestTask, SuccessRunsBothStepsAndLogsDumps)
{
    emu().route("GET", "/probe").reply(200, R"({"a":1})");
    ProbeTask task(emu().url("/probe"));
    EXPECT_EQ(run(task), 1);
    EXPECT_TRUE(task.errorText().translated().isEmpty());
    EXPECT_EQ(task.networkError(), 0);
    EXPECT_EQ(logLines(QStringLiteral("TASK STARTING [URL=") + emu().url("/probe").toString()).size(), 1);
    EXPECT_EQ(logLines(QStringLiteral("Request ID (request)")).size(), 1);
    EXPECT_EQ(logLines(QStringLiteral("Request ID (reply)")).size(), 1);
    EXPECT_EQ(logLines(QStringLiteral("Response PARSED: OK")).size(), 1);
    EXPECT_EQ(logLines(QStringLiteral("TASK FINISHED")).size(), 1);
}

TEST_F(NetworkRequestTask, ParseFailureLogsTheMaskedBody)
{
    emu().route("GET", "/probe").reply(200, R"({"token":"tok-SECRET-1","plain":"visible"})");
    ProbeTask task(emu().url("/probe"), {200}, false);
    task.m_maskKeys = QStringList{QStringLiteral("token")};
    EXPECT_EQ(run(task), 103);
    EXPECT_EQ(task.parseResult(), 103);
    EXPECT_EQ(task.replyResult(), 1);
    EXPECT_EQ(task.errorText().untranslated(), "Data parsing error.");
    EXPECT_EQ(task.errorText().context(), "TaskNetworkRequest");
    EXPECT_EQ(logLines(QStringLiteral("Response PARSED: ERROR")).size(), 1);
    const QStringList cantParse = logLines(QStringLiteral("Can't parse: "));
    ASSERT_EQ(cantParse.size(), 1);
    EXPECT_TRUE(cantParse.first().contains(QStringLiteral("\"plain\":\"visible\"")));
    EXPECT_TRUE(cantParse.first().contains(QStringLiteral("*****")));
    EXPECT_FALSE(logText().contains(QStringLiteral("tok-SECRET-1")));
}

TEST_F(NetworkRequestTask, ServerErrorTextFromBrokerDetailOrStatusPhrase)
{
    emu().route("GET", "/detail").reply(404, R"({"status_code": 404, "detail": "No such workplace"})");
    ProbeTask withDetail(emu().url("/detail"));
    EXPECT_EQ(run(withDetail), 102);
    EXPECT_TRUE(withDetail.hasServerError());
    EXPECT_EQ(withDetail.errorText().translated(), "No such workplace");
    EXPECT_FALSE(withDetail.errorText().isTranslatable());

    emu().route("GET", "/html").reply(Reply::text(502, "<html><body>Bad gateway</body></html>"));
    ProbeTask html(emu().url("/html"));
    EXPECT_EQ(run(html), 102);
    EXPECT_FALSE(html.hasServerError());
    EXPECT_EQ(html.errorText().untranslated(), "Connection error: 502 - Bad Gateway.");
    EXPECT_EQ(html.errorText().context(), "TaskNetworkRequest");

    emu().route("GET", "/empty-detail").reply(500, R"({"status_code": 500, "detail": ""})");
    ProbeTask emptyDetail(emu().url("/empty-detail"));
    EXPECT_EQ(run(emptyDetail), 102);
    EXPECT_FALSE(emptyDetail.hasServerError());
    EXPECT_EQ(emptyDetail.errorText().untranslated(), "Connection error: 500 - Internal Server Error.");
}

TEST_F(NetworkRequestTask, AcceptedErrorKeepsTheBrokerDetail)
{
    emu().route("GET", "/probe").reply(404, R"({"status_code": 404, "detail": "Gone for lunch"})");
    ProbeTask task(emu().url("/probe"), {200, 404});
    EXPECT_EQ(run(task), 1);
    EXPECT_EQ(task.replyResult(), 102);
    EXPECT_TRUE(task.hasServerError());
    EXPECT_EQ(task.errorText().translated(), "Gone for lunch");

    emu().route("GET", "/fail").reply(404, "not json");
    ProbeTask failing(emu().url("/fail"), {404}, false);
    EXPECT_EQ(run(failing), 103);
}

TEST_F(NetworkRequestTask, TransferTimeout)
{
    NetworkRequest::setDefaultTransferTimeout(300);
    emu().route("GET", "/stall").reply(Reply::stalled(200, R"({"a":1})", 3));
    ProbeTask task(emu().url("/stall"));
    EXPECT_EQ(run(task), 104);
    EXPECT_EQ(task.replyResult(), 104);
    EXPECT_EQ(task.errorText().untranslated(), "Server timeout error.");
    EXPECT_EQ(logLines(QStringLiteral("Network transfer timeout error")).size(), 1);
}

TEST_F(NetworkRequestTask, SlowButSteadyTrickleIsNoTimeout)
{
    // Ten pauses of 150 ms: the whole transfer outlasts the 1 s limit, no silence does.
    NetworkRequest::setDefaultTransferTimeout(1000);
    emu().route("GET", "/trickle").reply(Reply::json(200, QByteArray(R"({"abcdefghijklmnop":1})")).trickle(2, 150));
    ProbeTask task(emu().url("/trickle"));
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(run(task), 1);
    EXPECT_GT(timer.elapsed(), 1000);
}

TEST_F(NetworkRequestTask, NetworkFailures)
{
    const testkit::ClosedLoopbackPort nobody;
    const int closedPort = nobody.port();
    ProbeTask unreachable(QUrl(QStringLiteral("http://127.0.0.1:%1/x").arg(closedPort)));
    EXPECT_EQ(run(unreachable), 101);
    EXPECT_EQ(unreachable.errorText().untranslated(), "Connection error.");
    EXPECT_EQ(unreachable.httpStatusCode(), -1);
    EXPECT_EQ(unreachable.networkError(), int(QNetworkReply::ConnectionRefusedError));
    EXPECT_EQ(logLines(QStringLiteral("Network error 1")).size(), 1);

    emu().route("GET", "/close").reply(Reply::closed());
    ProbeTask closed(emu().url("/close"));
    EXPECT_EQ(run(closed), 101);
}

TEST_F(NetworkRequestTask, NoRequestEndsWithUnknown)
{
    ProbeTask task(emu().url("/never"));
    task.m_send = false;
    EXPECT_EQ(run(task), 0);
    EXPECT_EQ(task.httpStatusCode(), -1);
    EXPECT_EQ(task.networkError(), -1);
    EXPECT_EQ(logLines(QStringLiteral("STEP FINISHED Unknown(0)")).size(), 1);
    EXPECT_EQ(logLines(QStringLiteral("TASK FINISHED Unknown(0)")).size(), 1);
    EXPECT_TRUE(logLines(QStringLiteral("Request ID")).isEmpty());
    EXPECT_TRUE(emu().requests().isEmpty());
}

TEST_F(NetworkRequestTask, RequestThatCannotStartEndsWithUnknown)
{
    ProbeTask task(emu().url("/never"));
    task.m_operation = NetworkRequest::Operation(42);
    EXPECT_EQ(run(task, 2000), 0);
    EXPECT_EQ(logLines(QStringLiteral("Request not sent")).size(), 1);
    EXPECT_TRUE(emu().requests().isEmpty());

    // An empty URL starts, and fails as a network error.
    ProbeTask empty{QUrl()};
    EXPECT_EQ(run(empty, 2000), 101);
}

TEST_F(NetworkRequestTask, TerminateAbortsTheRunningRequest)
{
    emu().route("GET", "/stall").reply(Reply::stalled());
    ProbeTask task(emu().url("/stall"));
    task.setFlag(Task::DeleteOnFinish, false);
    QSignalSpy finished(&task, &Task::finished);
    ASSERT_TRUE(task.execute());
    ASSERT_TRUE(testkit::waitUntil([&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return !emu().requests().isEmpty();
    }));
    EXPECT_TRUE(task.terminate(5));
    ASSERT_FALSE(finished.isEmpty());
    EXPECT_EQ(finished.first().at(0).toInt(), 5);
    // The aborted request finishes later without calling back into the task.
    QTest::qWait(100);
    EXPECT_EQ(finished.size(), 1);
    EXPECT_TRUE(logLines(QStringLiteral("Request ID (reply)")).isEmpty());
}

TEST_F(NetworkRequestTask, RedirectsAreLoggedAndEveryReplyAnnounced)
{
    emu().route("GET", "/one").reply(Reply::redirect(302, "/two"));
    emu().route("GET", "/two").reply(Reply::redirect(307, "/three"));
    emu().route("GET", "/three").reply(200, "{}");
    ProbeTask task(emu().url("/one"));
    QList<int> statuses;
    QObject::connect(&task, &TaskNetworkRequest::replyFinished, [&](const QNetworkReply *reply) {
        statuses << reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    });
    EXPECT_EQ(run(task), 1);
    EXPECT_EQ(statuses, QList<int>({302, 307, 200}));
    EXPECT_EQ(logLines(QStringLiteral("Redirected from [")).size(), 2);
}

TEST_F(NetworkRequestTask, RegisteredSecretsNeverReachTheLog)
{
    const QString ticket = QStringLiteral("TKT-6f1c/9a+b");
    emu().route("GET", "/api/client/v7.0/connectionInfo/*").reply(404, R"({"status_code":404,"detail":"x"})");
    QUrl url = emu().url();
    url.setPath(QStringLiteral("/api/client/v7.0/connectionInfo/") + ticket);
    ProbeTask task(url);
    task.addLogSecret(ticket);
    task.setUrlName(url);
    EXPECT_EQ(run(task), 102);
    ASSERT_EQ(emu().requests().size(), 1);
    const QString log = logText();
    EXPECT_FALSE(log.contains(QStringLiteral("TKT-6f1c"))) << log.toStdString();
    EXPECT_EQ(logLines(QStringLiteral("TASK STARTING [URL=")).size(), 1);
    EXPECT_TRUE(logLines(QStringLiteral("TASK STARTING [URL="))[0].contains(QStringLiteral("connectionInfo/*****")));
}

// A broker's answer of megabytes reaches the log as one line of its first 4 KiB: masked before
// the cut (a secret across it is not left half-visible), its newlines escaped (a line forged in
// the body is no line of the log's), the rest counted.
TEST_F(NetworkRequestTask, ALargeAnswerIsLoggedMaskedCutAndOnOneLine)
{
    const QString secret = QStringLiteral("SECRET-across-the-cut-0123456789");
    const QByteArray forged = "\n[2026-01-01 00:00:00.000 +0000] [PID:1] [INFO] forged line\n";
    const QByteArray prefix = "Can't parse: ";
    const struct {
        const char *name;
        int secretAt;  // the secret's offset in the logged text "Can't parse: <body>"
    } cases[] = {
        // its first half within the first 4 KiB
        {"across the cut", 4096 - 16},
        {"past the cut", 3 << 20},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogFile::instance().mark();
        QByteArray body(4 << 20, 'b');
        body.replace(100, forged.size(), forged);
        body.replace(c.secretAt - prefix.size(), secret.size(), secret.toUtf8());
        emu().route("GET", "/probe").reply(BrokerEmulator::Reply::text(200, body, QStringLiteral("text/plain")));
        ProbeTask task(emu().url("/probe"), {200}, false);
        task.addLogSecret(secret);
        EXPECT_EQ(run(task), 103);

        const QString log = logText();
        // Neither the secret nor a part of it the cut could have left.
        EXPECT_FALSE(log.contains(secret.left(8))) << c.name;
        EXPECT_FALSE(log.contains(secret.right(8))) << c.name;
        // The reply's dump and the unparsable body, each one line of at most 4 KiB (four
        // times that escaped) and the count of what was left out.
        for (const QString &needle : {QStringLiteral("Request ID (reply)"), QStringLiteral("Can't parse: ")}) {
            const QStringList lines = logLines(needle);
            ASSERT_EQ(lines.size(), 1) << needle.toStdString();
            EXPECT_TRUE(lines.first().endsWith(QStringLiteral(" bytes more)"))) << needle.toStdString();
            EXPECT_LT(lines.first().toUtf8().size(), 4096 * 4 + 512) << needle.toStdString();
            EXPECT_TRUE(lines.first().contains(QStringLiteral("\\x0a[2026-01-01 00:00:00.000 +0000] [PID:1] [INFO] forged line\\x0a")))
                << needle.toStdString();
        }
        const QString parsed = logLines(QStringLiteral("Can't parse: ")).first();
        const int cutAt = parsed.indexOf(QStringLiteral("... ("));
        ASSERT_GT(cutAt, 0);
        // Masked first, the whole text: the count is of the masked text, past the cut or not.
        const int masked = secret.size() - 5;
        EXPECT_EQ(parsed.mid(cutAt), QStringLiteral("... (%1 bytes more)").arg(prefix.size() + body.size() - masked - 4096));
        EXPECT_EQ(parsed.contains(QStringLiteral("*****")), c.secretAt < 4096);
        // The forged line is no line of its own.
        for (const QString &line : logLines(QStringLiteral("forged line")))
            EXPECT_TRUE(line.contains(QStringLiteral("Request ID (reply)")) || line.contains(QStringLiteral("Can't parse: ")))
                << line.left(200).toStdString();
        // Of the 4 MiB answer, the log holds a few lines.
        EXPECT_LT(log.toUtf8().size(), 64 * 1024);
    }
}

TEST_F(NetworkRequestTask, ResultTexts)
{
    EXPECT_EQ(TaskNetworkRequest::resultText(101).untranslated(), "Connection error.");
    EXPECT_EQ(TaskNetworkRequest::resultText(102).untranslated(), "Server error.");
    EXPECT_EQ(TaskNetworkRequest::resultText(103).untranslated(), "Data parsing error.");
    EXPECT_EQ(TaskNetworkRequest::resultText(104).untranslated(), "Server timeout error.");
    EXPECT_TRUE(TaskNetworkRequest::resultText(1).untranslated().isEmpty());
    EXPECT_FALSE(TaskNetworkRequest::resultText(1).isTranslatable());
}

class HttpsRequestTask : public RequestTest {
protected:
    static void SetUpTestSuite()
    {
        app();
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.setCaCertificates(QSslCertificate::fromPath(BrokerEmulator::caFile()));
        QSslConfiguration::setDefaultConfiguration(config);
    }
};

TEST_F(HttpsRequestTask, CertificateKinds)
{
    struct Case { BrokerEmulator::Certificate kind; int result; const char *name; };
    for (const Case &c : {Case{BrokerEmulator::Certificate::Valid, 1, "valid"},
                          Case{BrokerEmulator::Certificate::WrongHost, 101, "wrong host"},
                          Case{BrokerEmulator::Certificate::SelfSigned, 101, "self-signed"}}) {
        SCOPED_TRACE(c.name);
        BrokerEmulator &tls = emulator(c.kind);
        ASSERT_TRUE(tls.reset());
        tls.route("GET", "/api/discover").reply(200, "{}");
        ProbeTask task(tls.url("/api/discover"));
        EXPECT_EQ(run(task), c.result);
        if (c.result != 1) {
            EXPECT_EQ(task.networkError(), int(QNetworkReply::SslHandshakeFailedError));
        }
    }
}

TEST_F(HttpsRequestTask, RedirectFromHttpsToHttpIsRefused)
{
    BrokerEmulator &tls = emulator(BrokerEmulator::Certificate::Valid);
    ASSERT_TRUE(tls.reset());
    tls.route("GET", "/start").reply(Reply::redirect(302, emu().url("/plain").toString()));
    emu().route("GET", "/plain").reply(200, "{}");
    ProbeTask task(tls.url("/start"));
    EXPECT_EQ(run(task), 101);
    EXPECT_EQ(logLines(QStringLiteral("Network error: Redirect insecure")).size(), 1);
    EXPECT_TRUE(emu().requests().isEmpty());
}

} // namespace

#include "taskrequest_network_test.moc"

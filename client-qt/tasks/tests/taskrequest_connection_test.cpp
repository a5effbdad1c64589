// The calls named by a ticket (preconnection, connection and component
// information, legacy transport data) and the reconnect and machine-state
// calls.
#include "taskrequesttesting.h"

#include "tasks/taskrequestcomponentinfo.h"
#include "tasks/taskrequestconnectioninfo.h"
#include "tasks/taskrequestmachinestate.h"
#include "tasks/taskrequestpreconnectioninfo.h"
#include "tasks/taskrequestreconnect.h"
#include "tasks/taskrequesttransportdata.h"

#include <QHostInfo>
#include <QUrlQuery>

using namespace taskrequesttesting;
using Reply = BrokerEmulator::Reply;

namespace {

// The secrets end in letters no hex digit has: the log's request ids are UUIDs,
// and the checks below look for those ends.
const QString kTicket = QStringLiteral("TICKET-7q3x2z");
const QString kScrambler = QStringLiteral("SCRAMBLER-91kx");

/** The names of the query items @p query holds, in order. */
QStringList queryKeys(const QString &query)
{
    QStringList keys;
    for (const auto &item : QUrlQuery(query).queryItems())
        keys << item.first;
    return keys;
}

class TicketCalls : public RequestTest {
protected:
    void expectNoTicketInLog()
    {
        const QString log = logText();
        EXPECT_FALSE(log.contains(QStringLiteral("7q3x2z"))) << log.toStdString();
        EXPECT_FALSE(log.contains(QStringLiteral("91kx"))) << log.toStdString();
    }
    TaskRequestPreconnectionInfo::Params pre(const QString &apiVersion = QStringLiteral("7.0"), bool fullData = false)
    {
        return {apiVersion, emu().url(), QString(), kTicket, kScrambler, fullData};
    }
    TaskRequestConnectionInfo::Params info(const QString &apiVersion = QStringLiteral("7.0"))
    {
        return {apiVersion, emu().url(), QStringLiteral("agg"), kTicket, kScrambler};
    }
};

// Preconnection ------------------------------------------------------------------

TEST_F(TicketCalls, PreconnectionQueryAndHeaders)
{
    for (bool fullData : {false, true}) {
        SCOPED_TRACE(fullData);
        ASSERT_TRUE(emu().reset());
        emu().route("GET", "/api/client/v7.0/preconnectionInfo/" + kTicket).reply(200, R"({"protocol":"KSTVSPICE"})");
        TaskRequestPreconnectionInfo task(pre(QStringLiteral("7.0"), fullData));
        ASSERT_EQ(run(task), 1);
        const auto request = onlyRequest(emu());
        const QUrlQuery query(request.query);
        EXPECT_EQ(queryKeys(request.query), fullData ? QStringList({"hostname", "version", "full_data"})
                                 : QStringList({"hostname", "version"}));
        EXPECT_EQ(query.queryItemValue("hostname"), QHostInfo::localHostName());
        EXPECT_EQ(query.queryItemValue("version"), kAppVersion);
        if (fullData) {
            EXPECT_EQ(query.queryItemValue("full_data"), "1");
        }
        EXPECT_FALSE(request.hasHeader("X-Auth-Token"));
        EXPECT_FALSE(request.hasHeader("X-KSTV-GUSID"));
        EXPECT_FALSE(request.hasHeader("Last-Aggregator"));
    }
    expectNoTicketInLog();
}

TEST_F(TicketCalls, PreconnectionReplies)
{
    const QString path = "/api/client/v7.0/preconnectionInfo/" + kTicket;
    struct Case {
        const char *name;
        int status;
        QByteArray body;
        int result;
        bool hasError;
        bool retryable;
        const char *detail;
        int tickets;
        int warnings;
    };
    const Case cases[] = {
        {"protocol only", 200, R"({"protocol":"RDP"})", 1, false, false, "", 0, 2},
        {"ready", 200, R"({"protocol":"RDP","suid":"g","uizr":"u"})", 1, false, false, "", 0, 0},
        {"retry with ticket", 200, R"({"protocol":"RDP","retryable":true,"ticket":"NEWTICKET-55ss","suid":"g","uizr":"u"})",
         1, true, true, "", 1, 0},
        {"empty ticket", 200, R"({"protocol":"RDP","ticket":"","suid":"g","uizr":"u"})", 1, false, false, "", 0, 0},
        {"refusal", 404, R"({"status_code":404,"detail":"Machine off"})", 1, true, false, "Machine off", 0, 0},
        {"refusal without detail", 400, R"({"status_code":400,"detail":""})", 1, true, false, "", 0, 0},
        {"no protocol", 200, R"({"suid":"g"})", 103, false, false, "", 0, 0},
        {"server error", 500, R"({"status_code":500,"detail":"x"})", 102, false, false, "", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogFile::instance().mark();
        emu().route("GET", path).reply(Reply::json(c.status, c.body));
        TaskRequestPreconnectionInfo task(pre());
        QStringList tickets;
        QObject::connect(&task, &TaskRequestPreconnectionInfo::ticketReceived,
                         [&](const QString &t) { tickets << t; });
        EXPECT_EQ(run(task), c.result);
        EXPECT_EQ(task.hasError(), c.hasError);
        EXPECT_EQ(task.isRetryable(), c.retryable);
        EXPECT_EQ(task.errorDetail(), QString::fromLatin1(c.detail));
        EXPECT_EQ(tickets.size(), c.tickets);
        if (c.tickets) {
            EXPECT_EQ(tickets.first(), "NEWTICKET-55ss");
        }
        EXPECT_EQ(logLines(QStringLiteral("No GUSID received")).size() + logLines(QStringLiteral("No URSI received")).size(),
                  c.warnings);
        if (*c.detail) {
            EXPECT_EQ(task.errorText().translated(), QString::fromLatin1(c.detail));
        }
        EXPECT_FALSE(logText().contains(QStringLiteral("NEWTICKET-55ss")));
        EXPECT_EQ(logLines(QStringLiteral("Ticket received [*****]")).size(), c.tickets);
    }
    expectNoTicketInLog();
}

TEST_F(TicketCalls, PreconnectionOlderBrokerNeedsNoIdentifiers)
{
    emu().route("GET", "/api/client/v1.2/preconnectionInfo/" + kTicket).reply(200, R"({"protocol":"RDP"})");
    TaskRequestPreconnectionInfo task(pre(QStringLiteral("4.3")));
    ASSERT_EQ(run(task), 1);
    EXPECT_EQ(task.protocol(), "RDP");
    EXPECT_TRUE(logLines(QStringLiteral("No GUSID received")).isEmpty());
}

TEST_F(TicketCalls, PreconnectionFullDataHidesTheReconnectToken)
{
    emu().route("GET", "/api/client/v7.0/preconnectionInfo/" + kTicket)
        .reply(200, R"({"protocol":"KSTVSPICE","suid":"g","uizr":"u",
                        "connection_info":{"reconnectToken":"RECONNECT-c0tt1x","suid":"g"}})");
    TaskRequestPreconnectionInfo task(pre(QStringLiteral("7.0"), true));
    ASSERT_EQ(run(task), 1);
    EXPECT_EQ(task.preconnectionInfo().connection_info.reconnectToken, "RECONNECT-c0tt1x");
    EXPECT_FALSE(logText().contains(QStringLiteral("c0tt1x")));
}

// Connection information ----------------------------------------------------------------

TEST_F(TicketCalls, ConnectionInfoTakesEverythingAndHidesCredentials)
{
    emu().route("GET", "/api/client/v7.0/connectionInfo/" + kTicket).reply(200, R"({
        "host": "10.1.2.3", "port": "5900", "proxy": "wss://gw/x", "transport": "KSTVSPICE",
        "transportParams": {"username": "alice", "password": "PASSWORD-1k2w", "connectionPassword": "CONNPW-3m4n"},
        "reconnectToken": "RECONNECT-5p6q", "suid": "gus-3", "uizr": "ursi-4", "ticket": "NEWTICKET-77rr"})");
    TaskRequestConnectionInfo task(info());
    QStringList tickets;
    QObject::connect(&task, &TaskRequestConnectionInfo::ticketReceived, [&](const QString &t) { tickets << t; });
    ASSERT_EQ(run(task), 1);
    EXPECT_FALSE(task.hasError());
    EXPECT_FALSE(task.isRetryable());
    EXPECT_EQ(task.host(), "10.1.2.3");
    EXPECT_EQ(task.port(), "5900");
    EXPECT_EQ(task.proxy(), "wss://gw/x");
    EXPECT_EQ(task.transport(), "KSTVSPICE");
    EXPECT_EQ(task.transportParams().password, "PASSWORD-1k2w");
    EXPECT_EQ(task.connectionInfo().reconnectToken, "RECONNECT-5p6q");
    EXPECT_EQ(task.gusid(), "gus-3");
    EXPECT_EQ(task.ursi(), "ursi-4");
    EXPECT_EQ(tickets, QStringList({"NEWTICKET-77rr"}));

    const QString log = logText();
    for (const char *secret : {"1k2w", "3m4n", "5p6q", "77rr"})
        EXPECT_FALSE(log.contains(QString::fromLatin1(secret))) << secret;
    EXPECT_TRUE(log.contains(QStringLiteral("gus-3")));
    EXPECT_TRUE(log.contains(QStringLiteral("\"username\":\"alice\"")));
    expectNoTicketInLog();

    const auto request = onlyRequest(emu());
    EXPECT_EQ(queryKeys(request.query), QStringList({"hostname", "version"}));
    EXPECT_EQ(request.header("Last-Aggregator"), "agg");
    EXPECT_FALSE(request.hasHeader("X-Auth-Token"));
}

// A key written with JSON escapes is the same key to the client, and its
// value stays out of the log as well.
TEST_F(TicketCalls, ConnectionInfoHidesCredentialsUnderEscapedKeys)
{
    emu().route("GET", "/api/client/v7.0/connectionInfo/" + kTicket).reply(200, R"({
        "host": "10.1.2.3", "port": "5900", "pro\u0078y": "wss://user:PW-8g8h@gw/x?token=TOKEN-9j9k",
        "transport": "KSTVSPICE",
        "transportParams": {"username": "alice", "pass\u0077ord": "PASSWORD-4t4u",
                            "\u0063onnectionPassword": "CONNPW-6v6w"},
        "reconnect\u0054oken": "RECONNECT-2x2y", "suid": "gus-3", "uizr": "ursi-4"})");
    TaskRequestConnectionInfo task(info());
    ASSERT_EQ(run(task), 1);
    EXPECT_FALSE(task.hasError());
    EXPECT_EQ(task.proxy(), "wss://user:PW-8g8h@gw/x?token=TOKEN-9j9k");
    EXPECT_EQ(task.transportParams().password, "PASSWORD-4t4u");
    EXPECT_EQ(task.connectionInfo().reconnectToken, "RECONNECT-2x2y");

    const QString log = logText();
    for (const char *secret : {"8g8h", "9j9k", "4t4u", "6v6w", "2x2y"})
        EXPECT_FALSE(log.contains(QString::fromLatin1(secret))) << secret;
    // Where the gateway is stays in the log.
    EXPECT_TRUE(log.contains(QStringLiteral("user:*****@gw/x?token=*****")));
    expectNoTicketInLog();
}

// A broker may send a secret as a number (or true, false): the client takes
// the number as the text it reads, and no such value reaches the log.
// (Numbers of 13 digits and more: no time stamp, process id, port or request
// id of the log has so many in a row.)
TEST_F(TicketCalls, ConnectionInfoHidesCredentialsSentAsNumbers)
{
    emu().route("GET", "/api/client/v7.0/connectionInfo/" + kTicket).reply(200, R"({
        "host": "10.1.2.3", "port": "5900", "proxy": 4242424242424, "transport": "KSTVSPICE",
        "transportParams": {"username": "alice", "password": 8675309123457,
                            "pass\u0077ord": 7775309123457, "connectionPassword": true},
        "reconnectToken": 1234567890123e3, "suid": "gus-3", "uizr": "ursi-4"})");
    TaskRequestConnectionInfo task(info());
    ASSERT_EQ(run(task), 1);
    EXPECT_FALSE(task.hasError());
    // The last of the repeated key, as JSON parsers take it.
    EXPECT_EQ(task.transportParams().password, "7775309123457");

    const QString log = logText();
    // The proxy is an address, whose secrets (user information, query) the
    // record's own text masks: a number there is the address the client took,
    // and only the body's line, where the key is masked whole, hides it.
    for (const char *secret : {"8675309123457", "7775309123457", "1234567890123"})
        EXPECT_FALSE(log.contains(QString::fromLatin1(secret))) << secret << "\n" << log.toStdString();
    // The body is logged, masked: the keys stay, and the values are the mask (a backslash of the
    // body's is written doubled, as every one of a peer's text in the log).
    for (const char *masked : {R"("password": "*****")", R"("pass\\u0077ord": "*****")",
                               R"("connectionPassword": "*****")", R"("reconnectToken": "*****")",
                               R"("proxy": "*****")"})
        EXPECT_TRUE(log.contains(QString::fromLatin1(masked))) << masked << "\n" << log.toStdString();
    expectNoTicketInLog();
}

TEST_F(TicketCalls, ConnectionInfoErrors)
{
    const QString path = "/api/client/v7.0/connectionInfo/" + kTicket;
    struct Case {
        const char *name;
        Reply reply;
        int result;
        bool hasError;
        const char *detail;
    };
    const Case cases[] = {
        {"refusal", Reply::json(404, QByteArray(R"({"status_code":404,"detail":"Expired ticket"})")), 1, true,
         "Expired ticket"},
        {"json 500", Reply::json(500, QByteArray(R"({"status_code":500,"detail":"Broker down"})")), 1, true,
         "Broker down"},
        {"html 500", Reply::text(500, "<html>proxy error</html>"), 103, false, "Server error."},
        {"json 500 with charset", Reply::text(500, R"({"status_code":500,"detail":"x"})",
                                              QStringLiteral("application/json; charset=utf-8")),
         103, false, "Server error."},
        {"no transport", Reply::json(200, QByteArray(R"({"transportParams":{}})")), 103, false, ""},
        {"forbidden", Reply::json(403, QByteArray(R"({"status_code":403,"detail":"No"})")), 102, false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        emu().route("GET", path).reply(c.reply);
        TaskRequestConnectionInfo task(info());
        EXPECT_EQ(run(task), c.result);
        EXPECT_EQ(task.hasError(), c.hasError);
        EXPECT_EQ(task.errorDetail(), QString::fromLatin1(c.detail));
        EXPECT_FALSE(task.isRetryable());
    }
}

TEST_F(TicketCalls, ConnectionInfoIdentifierWarnings)
{
    struct Case { const char *version; const char *path; int warnings; };
    for (const Case &c : {Case{"7.0", "/api/client/v7.0/connectionInfo/", 2}, Case{"4.3", "/api/client/v1.2/connectionInfo/", 0}}) {
        SCOPED_TRACE(c.version);
        LogFile::instance().mark();
        emu().route("GET", QString::fromLatin1(c.path) + kTicket)
            .reply(200, R"({"transport":"RDP","transportParams":{}})");
        TaskRequestConnectionInfo task(info(QString::fromLatin1(c.version)));
        ASSERT_EQ(run(task), 1);
        const QStringList gusid = logLines(QStringLiteral("No GUSID received"));
        const QStringList ursi = logLines(QStringLiteral("No URSI received"));
        EXPECT_EQ(gusid.size() + ursi.size(), c.warnings);
    }
}

// Component information --------------------------------------------------------------

TEST_F(TicketCalls, ComponentInfoBodyAndTicketByVersion)
{
    struct Case { const char *version; const char *path; int emitted; int ignored; };
    for (const Case &c : {Case{"7.0", "/api/client/v7.0/component_info/", 1, 0},
                          Case{"6.1", "/api/client/v6.1/component_info/", 0, 1}}) {
        SCOPED_TRACE(c.version);
        ASSERT_TRUE(emu().reset());
        LogFile::instance().mark();
        emu().route("PATCH", QString::fromLatin1(c.path) + kTicket).reply(200, R"({"ticket":"NEWTICKET-99zz"})");
        TaskRequestComponentInfo task({QString::fromLatin1(c.version), emu().url(), QString(), kTicket, QString()});
        QStringList tickets;
        QObject::connect(&task, &TaskRequestComponentInfo::ticketReceived, [&](const QString &t) { tickets << t; });
        ASSERT_EQ(run(task), 1);
        EXPECT_EQ(tickets.size(), c.emitted);
        EXPECT_EQ(logLines(QStringLiteral("Ignore ticket change for API [6.1]")).size(), c.ignored);
        EXPECT_EQ(logLines(QStringLiteral("Ticket received [*****]")).size(), 1);
        EXPECT_FALSE(logText().contains(QStringLiteral("99zz")));
        expectNoTicketInLog();

        const auto request = onlyRequest(emu());
        EXPECT_EQ(request.method, "PATCH");
        EXPECT_TRUE(request.query.isEmpty());
        EXPECT_FALSE(request.hasHeader("Last-Aggregator"));
        const QByteArray body = request.body;
        const QJsonObject o = request.json().object();
        EXPECT_EQ(o.value("hostname").toString(), QHostInfo::localHostName());
        EXPECT_EQ(o.value("client_version").toString(), kAppVersion);
        EXPECT_TRUE(o.value("viewer_version").isString());
        EXPECT_LT(body.indexOf("\"hostname\""), body.indexOf("\"platform\""));
        EXPECT_LT(body.indexOf("\"platform\""), body.indexOf("\"client_version\""));
        EXPECT_LT(body.indexOf("\"client_version\""), body.indexOf("\"viewer_version\""));
    }

    emu().route("PATCH", "/api/client/v7.0/component_info/" + kTicket).reply(200, "{}");
    TaskRequestComponentInfo quiet({"7.0", emu().url(), "agg", kTicket, "1.0"});
    QSignalSpy spy(&quiet, &TaskRequestComponentInfo::ticketReceived);
    EXPECT_EQ(run(quiet), 1);
    EXPECT_TRUE(spy.isEmpty());

    emu().route("PATCH", "/api/client/v7.0/component_info/" + kTicket).reply(404, "{}");
    TaskRequestComponentInfo missing({"7.0", emu().url(), "agg", kTicket, "1.0"});
    EXPECT_EQ(run(missing), 102);
}

// Legacy transport data -------------------------------------------------------------------

TEST_F(TicketCalls, TransportDataPathQueryAndReplies)
{
    const QString path = "/rest/client/" + kTicket + "/" + kScrambler;
    struct Case {
        const char *name;
        QByteArray body;
        int result;
        const char *data;
        bool hasError;
        bool retryable;
    };
    const Case cases[] = {
        {"data", R"({"result":"host=1.2.3.4"})", 1, "host=1.2.3.4", false, false},
        {"retryable", R"({"error":"starting","retryable":"1"})", 1, "", true, true},
        {"final error", R"({"error":"denied","retryable":"0"})", 1, "", true, false},
        {"error without flag", R"({"error":"denied"})", 1, "", false, false},
        {"number flag", R"({"retryable":1})", 103, "", false, false},
        {"all empty", R"({"result":"","error":"","retryable":""})", 103, "", false, false},
        {"empty object", "{}", 103, "", false, false},
        {"array", "[]", 103, "", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(emu().reset());
        emu().route("GET", path).reply(Reply::json(200, c.body));
        TaskRequestTransportData task({emu().url(), kTicket, kScrambler});
        EXPECT_EQ(run(task), c.result);
        EXPECT_EQ(task.result(), QString::fromLatin1(c.data));
        EXPECT_EQ(task.hasError(), c.hasError);
        EXPECT_EQ(task.isRetryable(), c.retryable);
        const auto request = onlyRequest(emu());
        EXPECT_EQ(request.path, path);
        EXPECT_EQ(queryKeys(request.query), QStringList({"hostname", "version"}));
    }
    expectNoTicketInLog();

    ASSERT_TRUE(emu().reset());
    emu().route("GET", "/own/path").reply(200, R"({"result":"x"})");
    QUrl own = emu().url("/own/path");
    own.setQuery(QStringLiteral("keep=1"));
    TaskRequestTransportData withQuery({own, kTicket, kScrambler});
    EXPECT_EQ(run(withQuery), 1);
    EXPECT_EQ(onlyRequest(emu()).query, "keep=1");
}

// Reconnect -------------------------------------------------------------------------------

TEST_F(TicketCalls, ReconnectTradesTokens)
{
    const QString path = QStringLiteral("/api/client/v7.0/reconnect");
    struct Case {
        const char *name;
        int status;
        QByteArray body;
        int result;
        bool hasError;
        const char *token;
    };
    const Case cases[] = {
        {"renewed", 200, R"({"reconnectToken":"RECONNECT-new-8y8y","proxy":"wss://gw/2"})", 1, false,
         "RECONNECT-new-8y8y"},
        {"created", 201, R"({"reconnectToken":"RECONNECT-new-8y8y","proxy":"wss://gw/2"})", 1, false,
         "RECONNECT-new-8y8y"},
        {"empty values", 200, R"({"reconnectToken":"","proxy":""})", 1, false, ""},
        {"no proxy", 200, R"({"reconnectToken":"RECONNECT-new-8y8y"})", 103, false, ""},
        {"refusal", 403, R"({"status_code":403,"detail":"Too late"})", 1, true, ""},
        {"refusal not a record", 400, R"({"detail":"x"})", 103, false, ""},
        {"unauthorized", 401, R"({"status_code":401,"detail":"x"})", 102, false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(emu().reset());
        emu().route("POST", path).reply(Reply::json(c.status, c.body));
        TaskRequestReconnect task({QStringLiteral("7.0"), emu().url(), QStringLiteral("RECONNECT-old-4w4w"), QString()});
        EXPECT_EQ(run(task), c.result);
        EXPECT_EQ(task.hasError(), c.hasError);
        EXPECT_EQ(task.reconnectToken(), QString::fromLatin1(c.token));
        if (c.hasError) {
            EXPECT_EQ(task.errorText().translated(), "Too late");
        }
        const auto request = onlyRequest(emu());
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.body, R"({"token":"RECONNECT-old-4w4w"})");
        EXPECT_FALSE(request.hasHeader("X-Auth-Token"));
        EXPECT_FALSE(request.hasHeader("X-KSTV-GUSID"));
        EXPECT_FALSE(request.hasHeader("Last-Aggregator"));
    }
    EXPECT_FALSE(logText().contains(QStringLiteral("4w4w")));
    EXPECT_FALSE(logText().contains(QStringLiteral("8y8y")));
    EXPECT_TRUE(logText().contains(QStringLiteral("wss://gw/2")));

    emu().route("POST", path).reply(200, R"({"reconnectToken":"r","proxy":"p"})");
    TaskRequestReconnect withGusid({QStringLiteral("7.0"), emu().url(), QStringLiteral("t"), QStringLiteral("gus")});
    EXPECT_EQ(run(withGusid), 1);
    EXPECT_EQ(emu().requests().last().header("X-KSTV-GUSID"), "gus");
}

// Machine state -------------------------------------------------------------------------------

TEST_F(TicketCalls, MachineState)
{
    const QString path = QStringLiteral("/api/client/v7.0/service/svc-42/machine_state");
    struct Case {
        const char *name;
        int status;
        QByteArray body;
        int result;
        bool hasError;
        int timeout;
        const char *text;
    };
    const Case cases[] = {
        {"with timeout", 200, R"({"status":"ok","message":"Rebooting","timeout":120})", 1, false, 120, "Rebooting"},
        {"without timeout", 200, R"({"status":"ok","message":""})", 1, false, -1, ""},
        {"no message", 200, R"({"status":"ok","timeout":5})", 103, false, -1, "Data parsing error."},
        {"refusal", 403, R"({"status_code":403,"detail":"Not yours"})", 1, true, -1, "Not yours"},
        {"unauthorized", 401, R"({"status_code":401,"detail":"x"})", 102, false, -1, "x"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(emu().reset());
        emu().route("PATCH", path).reply(Reply::json(c.status, c.body));
        TaskRequestMachineState task({QStringLiteral("7.0"), emu().url(), QString(), QString(), QString(),
                                      QStringLiteral("svc-42"), QStringLiteral("reboot")});
        EXPECT_EQ(run(task), c.result);
        EXPECT_EQ(task.hasError(), c.hasError);
        EXPECT_EQ(task.timeout(), c.timeout);
        EXPECT_EQ(task.errorText().untranslated(), QString::fromLatin1(c.text));
        const auto request = onlyRequest(emu());
        EXPECT_EQ(request.method, "PATCH");
        EXPECT_EQ(request.body, R"({"action":"reboot"})");
        EXPECT_TRUE(request.hasHeader("X-Auth-Token"));
        EXPECT_FALSE(request.hasHeader("X-KSTV-GUSID"));
        EXPECT_FALSE(request.hasHeader("Last-Aggregator"));
    }
}

} // namespace

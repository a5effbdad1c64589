// Runs every request task with recognisable secrets, on success and error
// paths, and checks that none of them reaches the log file. The sign-in
// workflows that drive these requests have their own run with the same kind
// of secrets in auth/tests/signin_canary_test.cpp.
#include "taskrequesttesting.h"

#include "tasks/taskrequestcomponentinfo.h"
#include "tasks/taskrequestconnectioninfo.h"
#include "tasks/taskrequestdiscoverinfo.h"
#include "tasks/taskrequestenable.h"
#include "tasks/taskrequestenableasync.h"
#include "tasks/taskrequestlogin.h"
#include "tasks/taskrequestlogin2fa.h"
#include "tasks/taskrequestlogout.h"
#include "tasks/taskrequestmachinestate.h"
#include "tasks/taskrequestpreconnectioninfo.h"
#include "tasks/taskrequestreconnect.h"
#include "tasks/taskrequesttransportdata.h"
#include "tasks/taskrequestworkplaces.h"

using namespace taskrequesttesting;
using Reply = BrokerEmulator::Reply;

namespace {

// Every secret starts with the same word, so one search finds them all.
const QString kPassword = QStringLiteral("CANARYpassword-Pw9");
const QString kOtp = QStringLiteral("CANARYotp-481516");
const QString kToken = QStringLiteral("CANARYtoken-a1b2c3");
const QString kNewToken = QStringLiteral("CANARYtoken-new-d4e5");
const QString kTicket = QStringLiteral("CANARYticket-0f0f");
const QString kNewTicket = QStringLiteral("CANARYticket-new-1e1e");
const QString kScrambler = QStringLiteral("CANARYscrambler-2d2d");
const QString kConnectionPassword = QStringLiteral("CANARYconnpw-3c3c");
const QString kReconnectToken = QStringLiteral("CANARYreconnect-4b4b");
const QString kNewReconnectToken = QStringLiteral("CANARYreconnect-new-5a5a");

QByteArray fill(QString json)
{
    json.replace(QStringLiteral("$PASSWORD"), kPassword)
        .replace(QStringLiteral("$NEWTOKEN"), kNewToken)
        .replace(QStringLiteral("$TOKEN"), kToken)
        .replace(QStringLiteral("$NEWTICKET"), kNewTicket)
        .replace(QStringLiteral("$TICKET"), kTicket)
        .replace(QStringLiteral("$SCRAMBLER"), kScrambler)
        .replace(QStringLiteral("$CONNPW"), kConnectionPassword)
        .replace(QStringLiteral("$NEWRECONNECT"), kNewReconnectToken)
        .replace(QStringLiteral("$RECONNECT"), kReconnectToken);
    return json.toUtf8();
}

class Canary : public RequestTest {
protected:
    void reply(const char *method, const QString &path, int status, const char *body)
    {
        emu().route(QString::fromLatin1(method), path).reply(Reply::json(status, fill(QString::fromLatin1(body))));
    }
    void replyText(const char *method, const QString &path, int status, const char *body)
    {
        emu().route(QString::fromLatin1(method), path).reply(Reply::text(status, fill(QString::fromLatin1(body))));
    }
    template <class T>
    void runAll(const std::function<std::unique_ptr<T>()> &make)
    {
        auto task = make();
        const int result = run(*task);
        EXPECT_GE(result, 0) << "the task did not finish";
        ++m_runs;
    }
    int m_runs = 0;
};

TEST_F(Canary, NoSecretReachesTheLogFile)
{
    const QUrl base = emu().url();

    // Sign-in: success, refusal, need-2FA, unparsable reply with the token.
    for (const char *body : {R"({"result":"ok","token":"$TOKEN","suid":"gus"})",
                             R"({"result":"error","error":"bad","detail":"d"})",
                             R"({"token":"$TOKEN","password":"$PASSWORD"})"}) {
        reply("POST", "/api/auth/v7.0/login", 200, body);
        runAll<TaskRequestLogin>([&] {
            return std::make_unique<TaskRequestLogin>(
                TaskRequestLogin::Params{"7.0", base, "ldap", "alice", kPassword, QByteArray("CANARYkerberos")});
        });
    }
    reply("POST", "/api/auth/v7.0/login", 202, R"({"result":"2fa","state":"st","detail":"Enter code"})");
    runAll<TaskRequestLogin>([&] {
        return std::make_unique<TaskRequestLogin>(TaskRequestLogin::Params{"7.0", base, "ldap", "alice", kPassword, {}});
    });
    for (int status : {200, 401}) {
        emu().route("POST", "/api/auth/v7.0/login/2fa")
            .reply(Reply::json(status, fill(R"({"result":"ok","token":"$NEWTOKEN","suid":"g"})")));
        runAll<TaskRequestLogin2FA>([&] {
            return std::make_unique<TaskRequestLogin2FA>(
                TaskRequestLogin2FA::Params{"7.0", base, "ldap", "alice", kOtp, "st", "agg"});
        });
    }

    // Calls carrying the sign-in token.
    reply("GET", "/api/discover/info", 200, R"({"fqdn":"f","portal_name":"p","ip_address":"i"})");
    runAll<TaskRequestDiscoverInfo>([&] {
        return std::make_unique<TaskRequestDiscoverInfo>(TaskRequestDiscoverInfo::Params{"7.0", base, kToken, "g", "a"});
    });
    reply("GET", "/api/client/v7.0/servicesList", 401, R"({"status_code":401,"detail":"expired"})");
    runAll<TaskRequestWorkplaces>([&] {
        return std::make_unique<TaskRequestWorkplaces>(TaskRequestWorkplaces::Params{"7.0", base, kToken, "g", "a"});
    });
    reply("PATCH", "/api/client/v7.0/service/svc/machine_state", 200, R"({"status":"ok","message":"m","timeout":3})");
    runAll<TaskRequestMachineState>([&] {
        return std::make_unique<TaskRequestMachineState>(
            TaskRequestMachineState::Params{"7.0", base, kToken, "g", "a", "svc", "reboot"});
    });
    reply("POST", "/api/auth/v7.0/logout", 200, R"({"result":"ok"})");
    runAll<TaskRequestLogout>([&] {
        TaskRequestLogout::Params p;
        p.apiVersion = "7.0";
        p.serverUrl = base;
        p.token = kToken;
        return std::make_unique<TaskRequestLogout>(p);
    });

    // Enabling, both generations and the asynchronous job.
    for (const char *version : {"4.3", "7.0"}) {
        const bool v7 = QByteArray(version) == "7.0";
        const QString path = v7 ? QStringLiteral("/api/client/v7.0/enable/wp/tr")
                                : QStringLiteral("/rest/kestravon/enable/wp/tr");
        reply("GET", path, 200,
              v7 ? R"({"ticket":"$TICKET","scrambler":"$SCRAMBLER"})"
                 : R"({"date":1,"result":{"ticket":"$TICKET","scrambler":"$SCRAMBLER"},"error":""})");
        runAll<TaskRequestEnable>([&] {
            return std::make_unique<TaskRequestEnable>(
                TaskRequestEnable::Params{QString::fromLatin1(version), base, "wp", "tr", kToken, "g", "a"});
        });
    }
    reply("GET", "/api/client/v7.0/enable_async/job", 200,
          R"({"uuid":"job","service":"wp","transport":"tr","status":"done","ticket":"$TICKET","scrambler":"$SCRAMBLER"})");
    runAll<TaskRequestEnableAsync>([&] {
        return std::make_unique<TaskRequestEnableAsync>(
            TaskRequestEnableAsync::Params{"7.0", base, "job", "wp", "tr", kToken, "g", "a"});
    });
    // An unparsable enable answer still holds the ticket.
    reply("GET", "/api/client/v7.0/enable_async/bad", 200, R"({"ticket":"$TICKET","scrambler":"$SCRAMBLER"})");
    runAll<TaskRequestEnableAsync>([&] {
        return std::make_unique<TaskRequestEnableAsync>(
            TaskRequestEnableAsync::Params{"7.0", base, "bad", "wp", "tr", kToken, "g", "a"});
    });

    // Calls named by the ticket: success, refusal (Qt's error text names the URL), redirects.
    const QString prePath = "/api/client/v7.0/preconnectionInfo/" + kTicket;
    for (int status : {200, 404, 500}) {
        reply("GET", prePath, status,
              status == 200 ? R"({"protocol":"KSTVSPICE","suid":"g","uizr":"u","ticket":"$NEWTICKET",
                                  "connection_info":{"reconnectToken":"$RECONNECT","suid":"g"}})"
                            : R"({"status_code":404,"detail":"gone"})");
        runAll<TaskRequestPreconnectionInfo>([&] {
            return std::make_unique<TaskRequestPreconnectionInfo>(
                TaskRequestPreconnectionInfo::Params{"7.0", base, "a", kTicket, kScrambler, true});
        });
    }
    const QString infoPath = "/api/client/v7.0/connectionInfo/" + kTicket;
    reply("GET", infoPath, 200, R"({"host":"h","port":"1","transport":"KSTVSPICE","ticket":"$NEWTICKET",
        "transportParams":{"password":"$PASSWORD","connectionPassword":"$CONNPW"},"reconnectToken":"$RECONNECT"})");
    runAll<TaskRequestConnectionInfo>([&] {
        return std::make_unique<TaskRequestConnectionInfo>(
            TaskRequestConnectionInfo::Params{"7.0", base, "a", kTicket, kScrambler});
    });
    reply("GET", infoPath, 200, R"({"transportParams":{"password":"$PASSWORD","connectionPassword":"$CONNPW"}})");
    runAll<TaskRequestConnectionInfo>([&] {
        return std::make_unique<TaskRequestConnectionInfo>(
            TaskRequestConnectionInfo::Params{"7.0", base, "a", kTicket, kScrambler});
    });
    replyText("GET", infoPath, 500, "<html>$TICKET</html>");
    runAll<TaskRequestConnectionInfo>([&] {
        return std::make_unique<TaskRequestConnectionInfo>(
            TaskRequestConnectionInfo::Params{"7.0", base, "a", kTicket, kScrambler});
    });
    emu().route("GET", "/api/client/v6.1/connectionInfo/" + kTicket)
        .reply(Reply::redirect(302, infoPath));
    runAll<TaskRequestConnectionInfo>([&] {
        return std::make_unique<TaskRequestConnectionInfo>(
            TaskRequestConnectionInfo::Params{"6.1", base, "a", kTicket, kScrambler});
    });
    for (const char *version : {"7.0", "6.1"}) {
        reply("PATCH", QStringLiteral("/api/client/v%1/component_info/").arg(QLatin1String(version)) + kTicket, 200,
              R"({"ticket":"$NEWTICKET"})");
        runAll<TaskRequestComponentInfo>([&] {
            return std::make_unique<TaskRequestComponentInfo>(
                TaskRequestComponentInfo::Params{QString::fromLatin1(version), base, "a", kTicket, "1.0"});
        });
    }
    for (const char *body : {R"({"result":"data"})", R"({"error":"later","retryable":"1"})", "[]"}) {
        reply("GET", "/rest/client/" + kTicket + "/" + kScrambler, 200, body);
        runAll<TaskRequestTransportData>([&] {
            return std::make_unique<TaskRequestTransportData>(TaskRequestTransportData::Params{base, kTicket, kScrambler});
        });
    }

    // Reconnect: old token in the request, new one in the reply, and a reply that fails to parse.
    for (const char *body : {R"({"reconnectToken":"$NEWRECONNECT","proxy":"wss://gw"})",
                             R"({"reconnectToken":"$NEWRECONNECT"})"}) {
        reply("POST", "/api/client/v7.0/reconnect", 200, body);
        runAll<TaskRequestReconnect>([&] {
            return std::make_unique<TaskRequestReconnect>(TaskRequestReconnect::Params{"7.0", base, kReconnectToken, "g"});
        });
    }

    EXPECT_EQ(m_runs, 28);
    // The secrets really travelled: the broker saw them in paths, bodies and headers.
    int carried = 0;
    for (const auto &request : emu().requests()) {
        bool found = request.target.contains(QStringLiteral("CANARY")) || request.body.contains("CANARY");
        for (const auto &h : request.headers)
            found = found || h.second.contains(QStringLiteral("CANARY"));
        carried += found;
    }
    EXPECT_GE(carried, 25);
    const QString log = LogFile::instance().all();
    EXPECT_GE(log.count(QStringLiteral("TASK FINISHED")), m_runs);
    EXPECT_GE(log.count(QStringLiteral("*****")), 50);
    int at = log.indexOf(QStringLiteral("CANARY"));
    if (at >= 0) {
        const int lineStart = log.lastIndexOf(QLatin1Char('\n'), at) + 1;
        ADD_FAILURE() << "secret in the log: " << log.mid(lineStart, 400).toStdString();
    }
}

} // namespace

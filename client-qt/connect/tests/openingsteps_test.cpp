// Later steps of opening a workplace against the broker emulator: the
// legacy transport script (read, never trusted), the minimum versions of the
// own viewers, the default viewer with its component report, the client
// settings of a launch URL, the client version check of older brokers and
// the Kerberos ticket of a silent re-login.
#include "connecttesting_support.h"

#include "connect/legacytransportscript.h"
#include "core/compressor.h"

#include <QJsonArray>

#include <memory>

using namespace connecttesting;
using namespace connecttesting::paths;
using signintesting::runTask;
using taskrequesttesting::LogFile;
using Reply = BrokerEmulator::Reply;
using W = TaskWorkplaceConnect;

namespace {

const QString kComponentInfo = QStringLiteral("/api/client/v7.0/component_info/emulator-ticket");
const QString kViewerFile = QStringLiteral("[virt-viewer]\ntype=spice\nhost=127.0.0.1\nport=5900\n"
                                           "password=emulator-spice-password\ntitle=Office desktop\n");

/** A legacy transport script as a broker sends it: base64 of bzip2 text. */
QString legacyScript(const QString &text)
{
    return QString::fromLatin1(Compressor::compress(text.toLatin1()).toBase64());
}

QString scriptText(const QString &executable, const QString &viewerFile)
{
    return QStringLiteral("import tools\nexecutable = tools.findApp('%1')\ntheFile = '''%2'''\n"
                          "tools.run(executable, tools.tempFile(theFile, '.vv'))\n")
        .arg(executable, viewerFile);
}

/** The opening with only the given steps queued at the start. */
class QueuedOpening : public TaskWorkplaceConnect
{
public:
    QueuedOpening(const WorkplaceParams &params, const QList<int> &queue) : TaskWorkplaceConnect(params), m_queue(queue) {}
    QList<int> steps() const override { return m_queue; }

private:
    QList<int> m_queue;
};

/** Global/UseKestravonRDP for the life of the object. */
class OwnRdpSetting
{
public:
    explicit OwnRdpSetting(bool on)
    {
        std::unique_ptr<QSettings> store(Settings::openSettingsStore());
        store->setValue(QStringLiteral("Global/UseKestravonRDP"), on);
    }
    ~OwnRdpSetting()
    {
        std::unique_ptr<QSettings> store(Settings::openSettingsStore());
        store->remove(QStringLiteral("Global/UseKestravonRDP"));
    }
};

class OpeningSteps : public OpeningTest {
protected:
    OpeningSteps() : OpeningTest("pane-viewer 9.1.0") {}
    void TearDown() override
    {
        OpeningTest::TearDown();
        AuthHooks::instance().sspiKerberosTicket = nullptr;
    }
};

// --- The script itself ----------------------------------------------------

TEST(LegacyTransportScript, FindsTheViewerAndItsFileWithTheTwoExpressions)
{
    static const char kZeroInside[] = "executable = tools.findApp('v')\n\0theFile = '''x'''\n";
    struct Row {
        const char *name;
        QByteArray text;
        bool viewerMatched;
        QString viewer;
        bool fileMatched;
        QString file;
    };
    const QList<Row> rows{
        {"the usual script", scriptText("pane-viewer.exe", "[virt-viewer]\nhost=h\n").toLatin1(), true,
         "pane-viewer.exe", true, "[virt-viewer]\nhost=h\n"},
        {"greedy name: up to the last quote before the closing bracket",
         "executable = tools.findApp('a.exe', 'b')\ntheFile = '''x'''\n", true, "a.exe', 'b", true, "x"},
        {"the file runs to the last triple quote that ends a line",
         "executable = tools.findApp('v')\ntheFile = '''one\n'''\nnote = '''two'''\n", true, "v", true,
         "one\n'''\nnote = '''two"},
        {"no executable line", "theFile = '''x'''\n", false, "", true, "x"},
        {"the executable line must start the line", "  executable = tools.findApp('v')\ntheFile = '''x'''\n",
         false, "", true, "x"},
        {"no file", "executable = tools.findApp('v')\n", true, "v", false, ""},
        {"nothing after a zero byte", QByteArray(kZeroInside, sizeof(kZeroInside) - 1), true, "v", false, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const LegacyTransportScript::Parsed parsed = LegacyTransportScript::parse(row.text);
        EXPECT_EQ(parsed.viewerMatched, row.viewerMatched);
        EXPECT_EQ(parsed.viewer, row.viewer);
        EXPECT_EQ(parsed.parametersMatched, row.fileMatched);
        EXPECT_EQ(parsed.parameters, row.file);
    }
}

TEST(LegacyTransportScript, DecodesOnlyBase64OfBzip2WithinItsLimit)
{
    const QByteArray text = scriptText("pane-viewer.exe", "x").toLatin1();
    EXPECT_EQ(LegacyTransportScript::decode(legacyScript(QString::fromLatin1(text))), text);
    // Line breaks in the base64 text (as some encoders write it) do not matter.
    QString wrapped = legacyScript(QString::fromLatin1(text));
    wrapped.insert(20, QLatin1Char('\n'));
    EXPECT_EQ(LegacyTransportScript::decode(wrapped), text);
    struct Row {
        const char *name;
        QString input;
    };
    const QByteArray bomb = Compressor::compress(QByteArray(LegacyTransportScript::maxScriptSize + 1, 'a'));
    const QList<Row> rows{
        {"empty", QString()},
        {"not base64 of bzip2", QString::fromLatin1(text.toBase64())},
        {"garbage", QStringLiteral("%%% not base64 %%%")},
        {"truncated stream", legacyScript(QString::fromLatin1(text)).left(40)},
        {"larger than a script may be", QString::fromLatin1(bomb.toBase64())},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(LegacyTransportScript::decode(row.input).isNull());
    }
}

TEST(LegacyTransportScript, StartsOnlyKnownViewersFromTrustedFolders)
{
    struct Row {
        QString named;
        QString program;  // empty: refused
    };
    const QList<Row> rows{
        {"pane-viewer.exe", "pane-viewer"}, {"PANE-VIEWER.EXE", "pane-viewer"}, {"pane-viewer", "pane-viewer"},
        {"wfreerdp.exe", "wfreerdp"},       {"xfreerdp3", "xfreerdp3"},          {"mstsc.exe", "mstsc"},
        {"cmd.exe", ""},                    {"bash", ""},                        {"/usr/bin/xfreerdp3", ""},
        {"..\\pane-viewer.exe", ""},        {"C:pane-viewer.exe", ""},           {"pane-viewer.exe.exe", ""},
        {"pane-viewer.exe --debug", ""},    {"", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.named.toStdString());
        EXPECT_EQ(LegacyTransportScript::allowedViewer(row.named), row.program);
    }
    const QStringList trusted = LegacyTransportScript::trustedFolders({QStringLiteral("/opt/kestravon/bin")});
    EXPECT_EQ(trusted.first(), QStringLiteral("/opt/kestravon/bin"));
    EXPECT_TRUE(trusted.contains(QStringLiteral("/usr/bin")));
    for (const QString &folder : QString::fromLocal8Bit(qgetenv("PATH")).split(QLatin1Char(':'))) {
        if (!folder.startsWith(QLatin1String("/usr/")) && folder != QLatin1String("/bin")) {
            EXPECT_FALSE(trusted.contains(folder)) << folder.toStdString();
        }
    }
}

// --- The script path of the opening -------------------------------------------

TEST_F(OpeningSteps, TheLegacyScriptStartsTheNamedViewerWithItsFile)
{
    ASSERT_TRUE(emu().applyScenario("legacy-script"));
    SignedIn s(emu());
    W task(givenStubFolder(s.params()));
    QList<int> steps;
    EXPECT_EQ(runTask(task, &steps), int(Task::Success));
    EXPECT_EQ(count("GET", kTransportData), 1);
    EXPECT_EQ(count("GET", kConnection), 0);
    EXPECT_TRUE(steps.contains(W::ParseTransportData));
    EXPECT_FALSE(steps.contains(W::SSA));
    EXPECT_FALSE(steps.contains(W::SSO));
    const QStringList args = viewers.waitArgs(QStringLiteral("pane-viewer"));
    ASSERT_EQ(args.size(), 1) << args.join(' ').toStdString();
    EXPECT_TRUE(args.at(0).endsWith(QLatin1String(".vv")));
    EXPECT_EQ(QString::fromLatin1(viewers.recorded(QStringLiteral("pane-viewer"), QStringLiteral(".file"))), kViewerFile);
    EXPECT_TRUE(ui.messages.isEmpty());
    const QString log = LogFile::instance().text();
    EXPECT_TRUE(log.contains(QStringLiteral("FOUND VIEWER: pane-viewer.exe")));
    EXPECT_FALSE(log.contains(QStringLiteral("emulator-spice-password")));
}

TEST_F(OpeningSteps, TheLegacyScriptIsReadNeverTrusted)
{
    // A second folder on PATH, outside the trusted ones, with a known viewer.
    testkit::TempDir elsewhere("kstv-untrusted-bin");
    const QString untrusted = QString::fromStdString(elsewhere.path());
    {
        QFile f(untrusted + QStringLiteral("/sdl-freerdp"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("#!/bin/sh\necho started > \"$(dirname \"$0\")/started\"\n");
        f.close();
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    // Put back on every path out of the test.
    struct PathGuard {
        QByteArray old = qgetenv("PATH");
        ~PathGuard() { qputenv("PATH", old); }
    } path;
    qputenv("PATH", QFile::encodeName(untrusted) + ':' + path.old);
    struct Row {
        const char *name;
        Reply reply;
        QByteArray text;  // the expected message
        int result = int(Task::Failure);
    };
    auto script = [](const QString &text) { return Reply::json(200, QJsonObject{{"result", legacyScript(text)}}); };
    const QList<Row> rows{
        {"a program that is no viewer", script(scriptText("cmd.exe", kViewerFile)),
         "The server asked to start a program that is not a known viewer: %1."},
        {"a path", script(scriptText("/tmp/pane-viewer", kViewerFile)),
         "The server asked to start a program that is not a known viewer: %1."},
        {"a known viewer found only on the user's PATH", script(scriptText("sdl-freerdp", kViewerFile)),
         "You need to have installed %1 to connect to this service."},
        {"no parameter file", script(QStringLiteral("executable = tools.findApp('pane-viewer.exe')\n")),
         "Data parsing error."},
        {"not bzip2", Reply::json(200, QJsonObject{{"result", QString::fromLatin1(QByteArray("plain").toBase64())}}),
         "Data parsing error."},
        // A reply without a script is the broker's fault: Retry or Cancel.
        {"an empty script", Reply::json(200, QJsonObject{{"result", ""}}), "Data parsing error.", int(W::Cancelled)},
        {"the broker refuses", Reply::json(200, QJsonObject{{"error", "The workplace is locked"}, {"retryable", "0"}}),
         "The workplace is locked"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ui.messages.clear();
        ASSERT_TRUE(emu().reset());
        ASSERT_TRUE(emu().applyScenario("legacy-script"));
        emu().route("GET", kTransportData).reply(row.reply);
        SignedIn s(emu());
        W task(givenStubFolder(s.params()));
        EXPECT_EQ(runTask(task), row.result);
        ASSERT_EQ(ui.messages.size(), 1);
        const TranslatableText &text = ui.messages.at(0).text;
        EXPECT_TRUE(text.sourceText() == row.text || text.translated().toUtf8() == row.text)
            << text.translated().toStdString();
        EXPECT_FALSE(started(QStringLiteral("pane-viewer")));
        EXPECT_FALSE(QFileInfo::exists(untrusted + QStringLiteral("/started")));
    }
}

TEST_F(OpeningSteps, ANotReadyLegacyScriptIsAskedForAgain)
{
    ASSERT_TRUE(emu().applyScenario("legacy-script-not-ready"));
    SignedIn s(emu());
    W task(givenStubFolder(s.params()));
    EXPECT_EQ(runTask(task, nullptr, 30000), int(Task::Success));
    EXPECT_EQ(count("GET", kTransportData), 2);
    EXPECT_TRUE(ui.progressTexts.contains(QStringLiteral("The workplace is starting")));
    EXPECT_FALSE(viewers.waitArgs(QStringLiteral("pane-viewer")).isEmpty());
}

// --- Viewer versions, default viewer and component report -------------------------

TEST_F(OpeningSteps, OwnViewersOlderThanSevenAreRefused)
{
    struct Row {
        const char *name;
        QString version;  // what --version prints
        int result;
        QString informative;
    };
    const QList<Row> rows{
        {"6.9", "pane-viewer 6.9", int(Task::Failure), "The current version: pane-viewer 6.9. Please update your software and try again."},
        {"no version", "", int(Task::Failure), "The current version: not detected. Please update your software and try again."},
        {"7.0", "pane-viewer 7.0", int(Task::Success), ""},
        {"7 without minor", "7", int(Task::Success), ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ui.messages.clear();
        ASSERT_TRUE(emu().reset());
        QFile::remove(viewers.path("pane-viewer") + ".args");
        viewers.add(QStringLiteral("pane-viewer"), row.version);
        SignedIn s(emu());
        W task(s.params());
        EXPECT_EQ(runTask(task), row.result);
        if (row.result == int(Task::Success)) {
            EXPECT_TRUE(ui.messages.isEmpty());
            continue;
        }
        ASSERT_EQ(ui.messages.size(), 1);
        EXPECT_EQ(ui.messages.at(0).text.sourceText(),
                  QByteArray("No compatible version of the %1 was found (requires at least %2)."));
        EXPECT_EQ(ui.messages.at(0).text.translated(),
                  QStringLiteral("No compatible version of the Kestravon Viewer was found (requires at least 7.0)."));
        EXPECT_EQ(ui.messages.at(0).informativeText.translated(), row.informative);
        // Refused before the broker was asked for the connection.
        EXPECT_EQ(count("GET", kConnection), 0);
        EXPECT_FALSE(started(QStringLiteral("pane-viewer")));
    }
}

TEST_F(OpeningSteps, TheDefaultViewerIsReportedToBrokersThatTakeIt)
{
    struct Row {
        const char *api;
        int reports;
    };
    for (const Row &row : {Row{"7.0", 1}, Row{"6.1", 1}, Row{"6.0", 0}}) {
        SCOPED_TRACE(row.api);
        ASSERT_TRUE(emu().reset());
        ASSERT_TRUE(emu().setApiVersion(row.api));
        SignedIn s(emu(), QString::fromLatin1(row.api));
        W task(s.params());
        QList<int> steps;
        EXPECT_EQ(runTask(task, &steps), int(Task::Success));
        const QString path = QStringLiteral("/api/client/v%1/component_info/emulator-ticket").arg(row.api);
        const QList<BrokerEmulator::Request> reports = emu().requests("PATCH", path);
        ASSERT_EQ(reports.size(), row.reports);
        // The own viewer is searched once, as the default, and kept for the connection.
        EXPECT_EQ(steps.count(W::FindExecutable), 1);
        if (row.reports == 0) {
            EXPECT_FALSE(steps.contains(W::SendComponentInfo)) << row.api;
            continue;
        }
        EXPECT_EQ(reports.at(0).json().object().value("viewer_version").toString(), QStringLiteral("pane-viewer 9.1.0"));
        // Searched, reported, then the ticket is kept alive until the connection is asked for.
        const int at = steps.indexOf(W::SendComponentInfo);
        ASSERT_GT(at, 0);
        EXPECT_EQ(steps.at(at - 1), int(W::FindExecutable));
        EXPECT_EQ(steps.mid(at + 1, 3),
                  (QList<int>{W::PreconnectionInfoHeartbeatStart, W::PreconnectionInfoHeartbeatStart,
                              W::InterruptPreconnectionInfoHeartbeat}));
        EXPECT_LT(at, steps.indexOf(W::RequestConnectionInfo));
    }
}

TEST_F(OpeningSteps, ALaunchUrlFollowsTheServersClientSettings)
{
    viewers.add(QStringLiteral("xfreerdp3"), QStringLiteral("This is FreeRDP version 3.5.1 (n/a)"));
    struct Row {
        const char *name;
        QJsonObject settings;
        bool localOwnRdp;
        QString viewer;  // the program started
        int reports;     // component reports (only for the own viewer)
        int attempts;    // reconnection attempts the task keeps
    };
    const QList<Row> rows{
        {"4: the own viewer although the local setting is off",
         QJsonObject{{"clientUseKestravonViewerForRdpConnection", "4"}, {"clientReconnectionAttempts", 3}}, false,
         "pane-viewer", 1, 3},
        {"2: FreeRDP although the local setting is on", QJsonObject{{"clientUseKestravonViewerForRdpConnection", "2"}},
         true, "xfreerdp3", 0, 5},
        {"nothing said: the local setting decides (on)", QJsonObject{}, true, "pane-viewer", 1, 5},
        {"nothing said: the local setting decides (off)", QJsonObject{{"clientUseKestravonViewerForRdpConnection", "x"}},
         false, "xfreerdp3", 0, 5},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(emu().reset());
        LogFile::instance().mark();
        QFile::remove(viewers.path("pane-viewer") + ".args");
        QFile::remove(viewers.path("xfreerdp3") + ".args");
        OwnRdpSetting local(row.localOwnRdp);
        // What every settings reply holds, and the row's values.
        QJsonObject settings{{"clientKeepUserLogin", true}, {"clientKeepUserPassword", true},
                             {"userSessionLength", 3600}, {"clientBackgroundResourceListRefreshPeriod", 300},
                             {"farmName", "Emulator farm"}};
        for (auto it = row.settings.begin(); it != row.settings.end(); ++it)
            settings.insert(it.key(), it.value());
        emu().route("GET", kSettings).reply(200, settings);
        emu().route("GET", kPreconnection).reply(200, QJsonObject{{"protocol", "RDPTransport"}, {"retryable", false}});
        emu().route("GET", kConnection)
            .reply(200, QJsonObject{{"host", "127.0.0.1"}, {"port", "3389"}, {"proxy", ""}, {"transport", "RDPTransport"},
                                    {"transportParams", QJsonObject{{"username", ""}, {"password", ""}}}});
        ui.passwordAnswers << ScriptedUi::PasswordTyping{"launch-password", "launch-user"};
        W task(W::Params{emu().url(), BrokerEmulator::Ticket, BrokerEmulator::Scrambler, {"7.0"}});
        QList<int> steps;
        EXPECT_EQ(runTask(task, &steps), int(Task::Success));
        EXPECT_EQ(count("GET", kSettings), 1);
        EXPECT_EQ(steps.count(W::RequestSettings), 1);
        EXPECT_EQ(count("PATCH", kComponentInfo), row.reports);
        EXPECT_FALSE(viewers.waitArgs(row.viewer).isEmpty());
        EXPECT_FALSE(LogFile::instance()
                         .lines(QStringLiteral("Reconnection attempts %1,").arg(row.attempts))
                         .isEmpty());
        ui.passwordAnswers.clear();
    }
}

TEST_F(OpeningSteps, OlderBrokersCanDemandANewerClient)
{
    struct Row {
        const char *name;
        Reply reply;
        int result;
        QByteArray message;  // empty: none
    };
    auto required = [](const char *version) {
        return Reply::json(200, QJsonObject{{"result", QJsonObject{{"downloadUrl", "https://download.emulator/client"},
                                                                   {"availableVersion", "99.0"},
                                                                   {"requiredVersion", version}}}});
    };
    const QList<Row> rows{
        {"newer client required", required("99.0"), int(Task::Failure), "Upgrade required."},
        {"this client suffices", required("7.0"), int(Task::Success), ""},
        {"nothing required", required(""), int(Task::Success), ""},
        {"the request fails", Reply::json(500, QJsonObject{{"detail", "Broken"}}), int(W::Cancelled),
         "Connection error: 500 - Internal Server Error."},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ui.messages.clear();
        ASSERT_TRUE(emu().reset());
        emu().route("GET", "/rest/client").reply(row.reply);
        SignedIn s(emu());
        // The workplace speaks an API of the generation that still had this check.
        s.spice->setApiVersion(QStringLiteral("4.2"));
        QueuedOpening task(s.params(), {W::RequestClientVersion, W::CheckClientVersion});
        EXPECT_EQ(runTask(task), row.result);
        EXPECT_EQ(count("GET", "/rest/client"), 1);
        if (row.message.isEmpty()) {
            EXPECT_TRUE(ui.messages.isEmpty());
            continue;
        }
        ASSERT_EQ(ui.messages.size(), 1);
        EXPECT_EQ(ui.messages.at(0).text.translated().toUtf8(), row.message);
        if (row.result == int(Task::Failure)) {
            EXPECT_TRUE(ui.messages.at(0).informativeText.translated().contains(QStringLiteral("99.0")));
        }
    }
}

TEST_F(OpeningSteps, AKerberosUserSignsInAgainWithAFreshTicket)
{
    emu().route("POST", kEnableAsync)
        .reply(401, QJsonObject{{"detail", "Token expired"}})
        .reply(Reply::json(201, QJsonObject{{"uuid", "job-1"}, {"service", "wp-1"}, {"transport", "tr-1"},
                                           {"status", "done"}, {"delay", 1},
                                           {"ticket", BrokerEmulator::Ticket},
                                           {"scrambler", BrokerEmulator::Scrambler}, {"message", ""}}));
    emu().route("POST", kLogin).reply(200, QJsonObject{{"result", "ok"}, {"token", "renewed-token"}, {"suid", "g"}});
    QStringList hosts;
    AuthHooks::instance().sspiKerberosTicket = [&hosts](const QString &host) {
        hosts << host;
        return QByteArray("kerberos-service-ticket");
    };
    SignedIn s(emu(), QStringLiteral("7.0"), QString());  // nothing saved: Kerberos alone
    ServerAuth kerberos(1, "Local", "local", "LocalAuthenticator", "");
    kerberos.authMeta.kerberos_support = true;
    s.server->connection()->setServerAuth(kerberos);
    W task(s.params());
    EXPECT_EQ(runTask(task), int(Task::Success));
    EXPECT_TRUE(ui.passwordRequests.isEmpty());
    EXPECT_EQ(hosts, QStringList{QStringLiteral("127.0.0.1")});
    const QList<BrokerEmulator::Request> logins = emu().requests("POST", kLogin);
    ASSERT_EQ(logins.size(), 1);
    EXPECT_EQ(logins.at(0).header("Authorization"),
              QStringLiteral("Negotiate ") + QString::fromLatin1(QByteArray("kerberos-service-ticket").toBase64()));
    EXPECT_EQ(s.server->connection()->token(), QStringLiteral("renewed-token"));
}

} // namespace

namespace {

TEST_F(OpeningSteps, TheOwnRdpViewerTunnelsByItself)
{
    // No pane-proxy installed: the own RDP viewer needs none.
    scriptRdpOverWebSocket(emu());
    SignedIn s(emu());
    s.server->setUseKestravonViewerForRdp(true);
    W::WorkplaceParams p = s.params();
    p.transport = rdpOverWebSocket();
    W task(p);
    EXPECT_EQ(runTask(task), int(Task::Success));
    EXPECT_TRUE(ui.messages.isEmpty());
    EXPECT_FALSE(viewers.waitArgs(QStringLiteral("pane-viewer")).isEmpty());
    EXPECT_FALSE(LogFile::instance().lines(QStringLiteral("pane-viewer tunnels by itself")).isEmpty());
}

} // namespace

namespace {

TEST_F(OpeningSteps, ALaunchUrlAsksForCredentialsUnlessTheBrokersAuthenticatorIsKerberos)
{
    viewers.add(QStringLiteral("xfreerdp3"), QStringLiteral("This is FreeRDP version 3.5.1 (n/a)"));
    OwnRdpSetting local(false);
    for (bool kerberos : {false, true}) {
        SCOPED_TRACE(kerberos ? "Kerberos" : "password");
        ASSERT_TRUE(emu().reset());
        ui.passwordRequests.clear();
        ui.passwordDialogs.clear();
        ui.passwordAnswers.clear();
        ui.passwordAnswers << ScriptedUi::PasswordTyping{"launch-password", "launch-user"};
        // The broker's authenticator record, as its authenticator list has it.
        const QJsonObject meta{{"type", ""}, {"webAuth", ""}, {"redirectUri", ""}, {"pkinit_support", ""},
                               {"pkinit_login", ""}, {"pkinit_finalize", ""}, {"pkinit_raw", ""},
                               {"client_callback", ""}, {"kerberos_support", kerberos}, {"use_otp", false},
                               {"multi_step", false}};
        const QJsonObject auth{{"authId", 1}, {"auth", "local"}, {"authSmallName", "Local"},
                               {"type", "LocalAuthenticator"}, {"authUuid", "auth-uuid-1"}, {"domain_name", ""},
                               {"authMeta", meta}};
        emu().route("GET", kPreconnection)
            .reply(200, QJsonObject{{"protocol", "RDPTransport"}, {"retryable", false},
                                    {"connection_info", QJsonObject{{"auth", auth},
                                                                    {"user", QJsonObject{{"name", "broker-user"}}}}}});
        emu().route("GET", kConnection)
            .reply(200, QJsonObject{{"host", "127.0.0.1"}, {"port", "3389"}, {"proxy", ""}, {"transport", "RDPTransport"},
                                    {"auth", auth},
                                    {"transportParams", QJsonObject{{"username", ""}, {"password", ""}}}});
        W task(W::Params{emu().url(), BrokerEmulator::Ticket, BrokerEmulator::Scrambler, {"7.0"}});
        EXPECT_EQ(runTask(task), int(Task::Success));
        EXPECT_EQ(ui.passwordRequests.size(), kerberos ? 0 : 1);
        if (!kerberos) {
            // The broker's name for the user is shown, fixed.
            ASSERT_EQ(ui.passwordDialogs.size(), 1);
            EXPECT_EQ(ui.passwordDialogs.at(0).userName, QStringLiteral("broker-user"));
        }
    }
}

} // namespace

// Opening an RDP workplace from end to end: the client signs in to the
// broker emulator, reads the workplace list and opens an RDP workplace; the
// FreeRDP launcher starts the real xfreerdp3, which connects to a real RDP
// server (freerdp-shadow-cli3 under Xvfb) with TLS and the password on its
// standard input. When the broker names a WebSocket gateway, the client
// starts the real pane-proxy in front of xfreerdp3 and the session goes
// through websockify.
#include "connecttesting_support.h"

#include "auth/taskserverconnect.h"
#include "launchers/tests/rdppeer_support.h"
#include "broker-api/networkrequest.h"

#include <QJsonArray>

#include <csignal>
#include <set>
#include <sys/types.h>

using namespace connecttesting;
using namespace std::chrono_literals;
using signintesting::runTask;
using taskrequesttesting::LogFile;
using W = TaskWorkplaceConnect;

namespace {

const char kUser[] = "alice";
const char kPassword[] = "Pa55 w0rd";

QJsonObject transport(const QString &id, const QString &name, const QString &type)
{
    return QJsonObject{{"id", id}, {"name", name}, {"type", type}};
}

QJsonArray workplaceList(bool autorun = false)
{
    QJsonObject w{{"id", "wp-rdp"},
                  {"name", "Remote desk"},
                  {"published_name", "Remote desk"},
                  {"img_id", ""},
                  {"img_url", ""},
                  {"help_url", ""},
                  {"autorun", autorun},
                  {"maintenance", false},
                  {"in_use", false},
                  {"to_be_replaced", false},
                  {"to_be_replaced_text", ""},
                  {"comments", ""},
                  {"viewer_connected", false},
                  {"allowed_show_pool", true},
                  {"text_error", ""},
                  {"workplace_restart_allowed", false},
                  {"api_version", "7.0"},
                  {"group", QJsonObject{{"id", "g"}, {"name", "Desks"}, {"priority", 1}, {"comments", ""},
                                        {"img_id", ""}, {"img_url", ""}}},
                  {"transports", QJsonArray{transport("t-rdp", "RDP", "RDPTransport"),
                                            transport("t-ws", "RDP over WebSocket", "WSTRDPTransport"),
                                            transport("t-orva", "Orva", "ORVATransport")}}};
    return QJsonArray{w};
}

QString quoted(const std::string &text)
{
    QString q = QString::fromStdString(text);
    q.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + q + QLatin1Char('\'');
}

// Programs the client starts detached: each wrapper writes its process id
// and output next to it, so that the test can watch and end them. A wrapped
// program is told to end (SIGTERM) after five minutes whatever happens to the
// test; nothing kills it in the wrapper, so that it always gets to close (and
// be checked for leaks): the test's strict stop fails a program that does not.
class DetachedPrograms {
public:
    explicit DetachedPrograms(const StubViewers &folder) : m_folder(folder) {}
    ~DetachedPrograms()
    {
        // The viewer first, then what started it.
        for (auto it = m_names.rbegin(); it != m_names.rend(); ++it)
            end(*it);
    }

    /** A wrapper @p name around @p real in the viewer folder; @p ours: a program of the suite, which
     *  must end on SIGTERM (xfreerdp3 is FreeRDP's). */
    void wrap(const QString &name, const std::string &real, const std::map<std::string, std::string> &env,
              bool ours = true)
    {
        m_names.insert(m_names.begin(), name);
        if (!ours)
            m_thirdParty.insert(name);
        QString script = QStringLiteral("#!/bin/sh\n"
                                        "if [ \"$1\" = \"--version\" ]; then exec %1 --version; fi\n"
                                        "echo $$ > %2\n")
                             .arg(quoted(real), quoted(pidFile(name).toStdString()));
        for (const auto &[key, value] : env)
            script += QStringLiteral("export %1=%2\n").arg(QString::fromStdString(key), quoted(value));
        // stdbuf works by preloading a library, which an AddressSanitizer
        // build of the program (pane-proxy in a sanitizer run) would refuse.
        script += QStringLiteral("export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\"\n");
        script += QStringLiteral("exec timeout 300 stdbuf -o0 -e0 %1 \"$@\" > %2 2>&1\n")
                      .arg(quoted(real), quoted(log(name).toStdString()));
        QFile f(m_folder.path(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(script.toUtf8());
        f.close();
        ::chmod(QFile::encodeName(m_folder.path(name)).constData(), 0755);
    }

    QString pidFile(const QString &name) const { return m_folder.path(name) + QStringLiteral(".pid"); }
    QString log(const QString &name) const { return m_folder.path(name) + QStringLiteral(".log"); }
    std::string output(const QString &name) const { return testkit::readFile(log(name).toStdString()); }

    /** The running wrapper's process id; 0 until it has started. */
    pid_t pid(const QString &name) const
    {
        return pid_t(QString::fromStdString(testkit::readFile(pidFile(name).toStdString())).trimmed().toInt());
    }
    bool running(const QString &name) const { return testkit::processRunning(pid(name)); }
    bool waitStarted(const QString &name) const
    {
        return testkit::waitUntil([&] { return pid(name) > 0; }, 60s);
    }

    /** Ends the wrapped program @p name (timeout passes SIGTERM on to the program it runs, in its
     *  process group) through the strict stop: one that has to be killed fails the test. */
    void end(const QString &name)
    {
        testkit::stopProgram(pid(name), name.toStdString(), testkit::ChildProcess::kStopGrace,
                             m_thirdParty.count(name) != 0);
    }

private:
    const StubViewers &m_folder;
    std::vector<QString> m_names;
    std::set<QString> m_thirdParty;
};

class RdpOpening : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const std::string &program : rdppeer::ShadowDesktop::missingPrograms())
            FAIL() << program << " is missing (scripts/setup.sh)";
        for (const char *program : {"timeout", "stdbuf"})
            ASSERT_FALSE(testkit::findProgram(program).empty()) << program;
        LogFile::instance().mark();
        ASSERT_TRUE(emu().reset());
        ASSERT_TRUE(emu().setApiVersion("7.0"));
        NetworkRequest::setDefaultTransferTimeout(30000);
        Settings::instance()->setNotSecureWarning(false);
        AuthUi::setInstance(&ui);
        ASSERT_TRUE(desktop.start(kUser, kPassword));

        // The broker: password workplace access, FreeRDP for RDP, one
        // workplace with a direct and a tunnelled RDP transport.
        emu().route("GET", "/api/auth/v7.0/settings")
            .reply(200, QJsonObject{{"clientKeepUserLogin", true},
                                    {"clientKeepUserPassword", true},
                                    {"clientUsePasswordWorkplaceAccess", true},
                                    {"clientUseKestravonViewerForRdpConnection", "2"},
                                    {"userSessionLength", 3600},
                                    {"clientReconnectionAttempts", 3}});
        emu().route("GET", "/api/client/v7.0/servicesList").reply(200, workplaceList());

        const std::string xfreerdp = testkit::findProgram("xfreerdp3");
        programs.wrap(QStringLiteral("xfreerdp3"), xfreerdp, desktop.clientEnvironment(), false);
        programs.wrap(QStringLiteral("pane-proxy"), KSTV_PANE_PROXY, {});
    }
    void TearDown() override
    {
        AuthHooks::set(AuthHooks());
        AuthUi::setInstance(nullptr);
        Settings::instance()->setNotSecureWarning(true);
    }
    BrokerEmulator &emu() { return signintesting::broker(); }

    /** The broker's answers for opening @p transportId (@p kind), connecting to @p host and @p port. */
    void scriptOpening(const QString &transportId, const QString &kind, const QString &host, int port,
                       const QString &gateway)
    {
        emu().route("POST", "/api/client/v7.0/enable_async")
            .reply(201, QJsonObject{{"uuid", "job-1"}, {"service", "wp-rdp"}, {"transport", transportId},
                                    {"status", "done"}, {"delay", 1}, {"ticket", BrokerEmulator::Ticket},
                                    {"scrambler", BrokerEmulator::Scrambler}, {"message", ""}});
        emu().route("GET", "/api/client/v7.0/preconnectionInfo/{ticket}")
            .reply(200, QJsonObject{{"protocol", kind}, {"retryable", false}});
        emu().route("GET", "/api/client/v7.0/connectionInfo/{ticket}")
            .reply(200, QJsonObject{{"host", host},
                                    {"port", QString::number(port)},
                                    {"proxy", gateway},
                                    {"transport", kind},
                                    {"transportParams", QJsonObject{{"username", ""}, {"password", ""}}}});
    }

    /** Signs in as the user and opens the workplace's transport @p transportId. */
    void signInAndOpen(const QString &transportId, bool ownViewer = false)
    {
        Server *server = signintesting::makeServer(emu().url(), QStringLiteral("local"), QString::fromLatin1(kUser),
                                                   QString::fromLatin1(kPassword), &parent);
        TaskServerConnect signin({server, true, {}, {}});
        ASSERT_EQ(runTask(signin, nullptr, 60000), int(Task::Success)) << LogFile::instance().text().toStdString();
        ASSERT_EQ(server->workplaces().size(), 1);
        Workplace *workplace = server->findWorkplace(QStringLiteral("wp-rdp"));
        ASSERT_NE(workplace, nullptr);
        ASSERT_EQ(server->useKestravonViewerForRdp(), ownViewer);
        WorkplaceTransport chosen;
        for (const WorkplaceTransport &t : workplace->transports())
            if (t.id() == transportId)
                chosen = t;
        ASSERT_EQ(chosen.id(), transportId);

        W::WorkplaceParams params;
        params.workplace = workplace;
        params.transport = chosen;
        W task(params);
        ASSERT_EQ(runTask(task, nullptr, 60000), int(Task::Success)) << LogFile::instance().text().toStdString();
        EXPECT_GT(task.viewerPid(), 0);
        EXPECT_TRUE(ui.messages.isEmpty());
    }

    /** xfreerdp3 has set up its session's graphics and is still connected. */
    void expectSessionUp()
    {
        ASSERT_TRUE(programs.waitStarted(QStringLiteral("xfreerdp3")));
        const bool connected = testkit::waitUntil(
            [&] {
                return programs.output(QStringLiteral("xfreerdp3")).find(rdppeer::kConnected) != std::string::npos
                       || !programs.running(QStringLiteral("xfreerdp3"));
            },
            120s);
        EXPECT_TRUE(connected);
        const std::string out = programs.output(QStringLiteral("xfreerdp3"));
        EXPECT_NE(out.find(rdppeer::kConnected), std::string::npos) << out;
        EXPECT_TRUE(programs.running(QStringLiteral("xfreerdp3"))) << out;
        EXPECT_TRUE(desktop.running()) << testkit::readFile(desktop.log());
    }

    std::string viewerLog() const
    {
        return testkit::readFile(viewerHome.path() + "/Zelto/logs/Kestravon Viewer.log");
    }

    /**
     * The real pane-viewer, started by the client for the workplace: its own
     * log (in a configuration home of the test's) says that it starts the
     * session of @p sessionType from the client's sealed parameters, and
     * then @p connected. The client's opening has already returned, so the
     * viewer outlived the client's watch for an early end; it is still
     * running, and ends when told to.
     */
    void expectPaneViewerConnected(const char *sessionType, const char *connected)
    {
        ASSERT_TRUE(programs.waitStarted(QStringLiteral("pane-viewer")));
        const bool done = testkit::waitUntil(
            [&] {
                return viewerLog().find(connected) != std::string::npos || !programs.running(QStringLiteral("pane-viewer"));
            },
            120s);
        const std::string log = viewerLog();
        EXPECT_TRUE(done) << log << programs.output(QStringLiteral("pane-viewer"));
        EXPECT_NE(log.find(std::string("ViewerApplication::startApp: ") + sessionType + " session"), std::string::npos)
            << log;
        EXPECT_NE(log.find(std::string("Starting the ") + sessionType + " session"), std::string::npos) << log;
        EXPECT_NE(log.find(connected), std::string::npos) << log << programs.output(QStringLiteral("pane-viewer"));
        EXPECT_EQ(log.find("must be initiated by the Kestravon Client"), std::string::npos) << log;
        EXPECT_EQ(log.find(kPassword), std::string::npos);
        EXPECT_TRUE(programs.running(QStringLiteral("pane-viewer"))) << log << programs.output(QStringLiteral("pane-viewer"));
        // The client raised nothing about the viewer: no "Can't start ..." from its watch.
        EXPECT_TRUE(ui.messages.isEmpty());
        programs.end(QStringLiteral("pane-viewer"));
        EXPECT_FALSE(programs.running(QStringLiteral("pane-viewer")));
    }

    /** The real pane-viewer for the workplace, with what it needs in @p env
     *  (display, trust); the broker asks for it for RDP too. */
    void wrapPaneViewer(std::map<std::string, std::string> env = {})
    {
        env["XDG_CONFIG_HOME"] = viewerHome.path();
        env["XDG_RUNTIME_DIR"] = viewerHome.path();
        env["QT_QPA_PLATFORM"] = "offscreen";
        programs.wrap(QStringLiteral("pane-viewer"), KSTV_PANE_VIEWER, env);
        emu().route("GET", "/api/auth/v7.0/settings")
            .reply(200, QJsonObject{{"clientKeepUserLogin", true},
                                    {"clientKeepUserPassword", true},
                                    {"clientUsePasswordWorkplaceAccess", true},
                                    {"clientUseKestravonViewerForRdpConnection", "4"},
                                    {"userSessionLength", 3600},
                                    {"clientReconnectionAttempts", 3}});
    }

    /** Nothing secret in the client's log or on a command line the log shows. */
    void expectNoPasswordInLog()
    {
        const QString log = LogFile::instance().text();
        EXPECT_FALSE(log.isEmpty());
        EXPECT_FALSE(log.contains(QString::fromLatin1(kPassword)));
        EXPECT_FALSE(log.contains(QString::fromLatin1(BrokerEmulator::Token)));
        EXPECT_FALSE(log.contains(QString::fromLatin1(BrokerEmulator::Ticket)));
    }

    ScriptedUi ui;
    StubViewers viewers;
    testkit::TempDir viewerHome{"kstv-pane-viewer-home"};
    testkit::TempDir dir{"kstv-rdp-opening"};
    rdppeer::ShadowDesktop desktop{dir.path()};
    DetachedPrograms programs{viewers};
    QObject parent;
};

TEST_F(RdpOpening, SignsInListsAndOpensAnRdpWorkplaceInFreeRdp)
{
    scriptOpening(QStringLiteral("t-rdp"), QStringLiteral("RDPTransport"), QStringLiteral("127.0.0.1"),
                  desktop.port(), QString());
    signInAndOpen(QStringLiteral("t-rdp"));
    expectSessionUp();
    EXPECT_EQ(programs.pid(QStringLiteral("pane-proxy")), 0) << "no tunnel without a gateway";
    // The session's arguments reached the real client: the workplace's
    // address and the signed-in user, the password only on its input.
    const QString started = LogFile::instance().lines("STARTED").join('\n');
    EXPECT_TRUE(started.contains(QStringLiteral("/v:127.0.0.1:%1").arg(desktop.port()))) << started.toStdString();
    EXPECT_TRUE(started.contains(QStringLiteral("/u:alice"))) << started.toStdString();
    expectNoPasswordInLog();
}

// The sign-in itself opens the one workplace the broker marks to start at
// once, through the same hook the running client installs.
TEST_F(RdpOpening, TheSignInOpensTheAutorunWorkplaceByItself)
{
    emu().route("GET", "/api/client/v7.0/servicesList").reply(200, workplaceList(true));
    scriptOpening(QStringLiteral("t-rdp"), QStringLiteral("RDPTransport"), QStringLiteral("127.0.0.1"),
                  desktop.port(), QString());
    installWorkplaceConnectHook();
    Server *server = signintesting::makeServer(emu().url(), QStringLiteral("local"), QString::fromLatin1(kUser),
                                               QString::fromLatin1(kPassword), &parent);
    TaskServerConnect signin({server, true, {}, {}});
    QList<int> steps;
    ASSERT_EQ(runTask(signin, &steps, 60000), int(Task::Success)) << LogFile::instance().text().toStdString();
    EXPECT_EQ(steps.last(), int(TaskServerConnect::ConnectWorkplace));
    EXPECT_EQ(emu().requests("POST", "/api/client/v7.0/enable_async").size(), 1);
    expectSessionUp();
    expectNoPasswordInLog();
}

TEST_F(RdpOpening, AGatewayOfTheBrokerTunnelsTheSessionThroughThePaneProxy)
{
    ASSERT_FALSE(testkit::findProgram("websockify").empty()) << "websockify is missing (scripts/setup.sh)";
    // The gateway: websockify in front of the RDP server.
    const int gatewayPort = testkit::freeLoopbackPort();
    ASSERT_TRUE(testkit::writeFile(dir.file("tokens"), "desk: 127.0.0.1:" + std::to_string(desktop.port()) + "\n"));
    testkit::ChildProcess::Options go;
    go.stdoutFile = dir.file("websockify.log");
    go.stderrFile = dir.file("websockify.log");
    // websockify stopped right after it began to listen may miss the SIGTERM.
    go.sigkillAllowed = true;
    testkit::ChildProcess gateway({testkit::findProgram("websockify"), "--token-plugin", "TokenFile", "--token-source",
                                   dir.file("tokens"), "127.0.0.1:" + std::to_string(gatewayPort)},
                                  go);
    ASSERT_TRUE(testkit::waitForPort(gatewayPort, 60s)) << testkit::readFile(dir.file("websockify.log"));

    // The workplace's own address is not reachable from here: only the
    // gateway leads to it. The name stays for the certificate check.
    scriptOpening(QStringLiteral("t-ws"), QStringLiteral("WSTRDPTransport"), QStringLiteral("localhost"), 3389,
                  QStringLiteral("ws://127.0.0.1:%1/?token=desk").arg(gatewayPort));
    signInAndOpen(QStringLiteral("t-ws"));
    ASSERT_TRUE(programs.waitStarted(QStringLiteral("pane-proxy")));
    expectSessionUp();
    EXPECT_TRUE(programs.running(QStringLiteral("pane-proxy"))) << programs.output(QStringLiteral("pane-proxy"));
    // The viewer talked to the proxy's local end, which the gateway joined
    // to the RDP server.
    const QString started = LogFile::instance().lines("STARTED").join('\n');
    EXPECT_TRUE(started.contains(QStringLiteral("/v:127.0.0.1:"))) << started.toStdString();
    EXPECT_FALSE(started.contains(QStringLiteral("/v:localhost:3389"))) << started.toStdString();
    const std::string gatewayLog = testkit::readFile(dir.file("websockify.log"));
    EXPECT_NE(gatewayLog.find("127.0.0.1:" + std::to_string(desktop.port())), std::string::npos) << gatewayLog;
    expectNoPasswordInLog();
}

// The broker asks for the suite's own viewer: the real pane-viewer gets the
// sealed parameters of the RDP workplace and connects to the RDP server.
TEST_F(RdpOpening, AnRdpWorkplaceOpensInThePaneViewer)
{
    // The viewer's FreeRDP engine needs the display, the test CA and the
    // Kerberos configuration that fails at once, as xfreerdp3 does.
    wrapPaneViewer(desktop.clientEnvironment());
    scriptOpening(QStringLiteral("t-rdp"), QStringLiteral("RDPTransport"), QStringLiteral("127.0.0.1"),
                  desktop.port(), QString());
    signInAndOpen(QStringLiteral("t-rdp"), true);
    expectPaneViewerConnected("RDP", "connected to 127.0.0.1, desktop");
    EXPECT_EQ(programs.pid(QStringLiteral("xfreerdp3")), 0);
    EXPECT_TRUE(desktop.running()) << testkit::readFile(desktop.log());
    expectNoPasswordInLog();
}

// An Orva-SPICE workplace always opens in pane-viewer, from a sealed
// parameter file that the viewer removes after reading; here against QEMU's
// SPICE server.
TEST_F(RdpOpening, ASpiceWorkplaceOpensInThePaneViewer)
{
    const std::string qemu = testkit::findProgram("qemu-system-x86_64");
    ASSERT_FALSE(qemu.empty()) << "qemu-system-x86_64 is missing (scripts/setup.sh)";
    const int spicePort = testkit::freeLoopbackPort();
    testkit::ChildProcess::Options qo;
    qo.stdoutFile = dir.file("qemu.out");
    qo.stderrFile = dir.file("qemu.log");
    testkit::ChildProcess vm({qemu, "-nodefaults", "-machine", "pc", "-m", "64", "-vga", "qxl", "-display", "none",
                              "-name", "kstv-opening-vm", "-S", "-spice",
                              "port=" + std::to_string(spicePort) + ",addr=127.0.0.1,disable-ticketing=on"},
                             qo);
    ASSERT_TRUE(testkit::waitUntil([&] { return testkit::waitForPort(spicePort, 200ms) || !vm.running(); }, 60s));
    ASSERT_TRUE(vm.running()) << testkit::readFile(dir.file("qemu.log"));

    wrapPaneViewer();
    scriptOpening(QStringLiteral("t-orva"), QStringLiteral("ORVATransport"), QStringLiteral("127.0.0.1"), spicePort,
                  QString());
    signInAndOpen(QStringLiteral("t-orva"), true);
    expectPaneViewerConnected("ORVA", "[spice session] connection was established first time");
    const std::string log = viewerLog();
    EXPECT_NE(log.find("protocol type: orva"), std::string::npos) << log;
    EXPECT_NE(log.find("port " + std::to_string(spicePort)), std::string::npos) << log;
    EXPECT_TRUE(QDir(viewers.folder() + QStringLiteral("/tmp")).entryList({QStringLiteral("*.kvd")}, QDir::Files).isEmpty());
    EXPECT_TRUE(vm.running());
    expectNoPasswordInLog();
}

} // namespace

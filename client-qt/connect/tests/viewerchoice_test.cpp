// Which viewer a workplace opens in: the launcher candidates for the
// transport, the search of their programs one at a time off the GUI thread,
// the tunnel's place in that search, missing programs and the minimum
// version of the suite's own viewers. Against the broker emulator, with stub
// viewer programs that print their version.
#include "connecttesting_support.h"

using namespace connecttesting;
using signintesting::runTask;
using taskrequesttesting::LogFile;
using W = TaskWorkplaceConnect;

namespace {

const QString kPreconnection = QStringLiteral("/api/client/v7.0/preconnectionInfo/{ticket}");
const QString kConnection = QStringLiteral("/api/client/v7.0/connectionInfo/{ticket}");
const char kFreeRdpVersion[] = "This is FreeRDP version 3.5.1 (n/a)";

// PATH names only an empty folder while it lives, so that no program of the
// machine is found (the stub programs need PATH, so only where none starts).
class NothingOnPath {
public:
    NothingOnPath() : m_old(qgetenv("PATH"))
    {
        qputenv("PATH", QByteArray::fromStdString(m_empty.path()));
    }
    ~NothingOnPath() { qputenv("PATH", m_old); }

private:
    testkit::TempDir m_empty{"kstv-empty-path"};
    QByteArray m_old;
};

/** Global/PaneProxyIniHost in the client's settings file; empty removes it. */
void setPaneProxyIniHost(const QString &host)
{
    std::unique_ptr<QSettings> store(Settings::openSettingsStore());
    if (host.isEmpty())
        store->remove(QStringLiteral("Global/PaneProxyIniHost"));
    else
        store->setValue(QStringLiteral("Global/PaneProxyIniHost"), host);
    store->sync();
}

class ViewerChoice : public ::testing::Test {
protected:
    void SetUp() override
    {
        LogFile::instance().mark();
        ASSERT_TRUE(emu().reset());
        ASSERT_TRUE(emu().setApiVersion("7.0"));
        AuthUi::setInstance(&ui);
    }
    void TearDown() override
    {
        AuthUi::setInstance(nullptr);
        setPaneProxyIniHost(QString());
    }
    BrokerEmulator &emu() { return signintesting::broker(); }

    /** The broker opens transport kind @p kind at 127.0.0.1, through @p gateway when given. */
    void scriptTransport(const QString &kind, const QString &gateway = QString(),
                         const QJsonObject &params = QJsonObject{{"username", ""}, {"password", ""}})
    {
        emu().route("GET", kPreconnection).reply(200, QJsonObject{{"protocol", kind}, {"retryable", false}});
        emu().route("GET", kConnection)
            .reply(200, QJsonObject{{"host", "127.0.0.1"}, {"port", "3389"}, {"proxy", gateway},
                                    {"transport", kind}, {"transportParams", params}});
    }
    /** Opens the signed-in server's workplace with a transport of @p kind. */
    int open(SignedIn &s, const QString &kind, bool ownRdpViewer = false)
    {
        s.server->setUseKestravonViewerForRdp(ownRdpViewer);
        W::WorkplaceParams p = s.params();
        p.transport = WorkplaceTransport(QStringLiteral("tr-1"), QStringLiteral("Desk"), kind);
        W task(p);
        steps.clear();
        return runTask(task, &steps, 30000);
    }
    /** The search's log lines ("Find", "Can't find", "Found"), in order. */
    QStringList searchLog() const
    {
        QStringList lines;
        for (const QString &line : LogFile::instance().text().split(QLatin1Char('\n'))) {
            for (const char *mark : {"Find [", "Can't find [", "Found ["}) {
                const int at = line.indexOf(QLatin1String(mark));
                if (at >= 0 && (at == 0 || line.at(at - 1) == QLatin1Char(' '))) {
                    lines << line.mid(at);
                    break;
                }
            }
        }
        return lines;
    }

    ScriptedUi ui;
    StubViewers viewers;
    QList<int> steps;
};

TEST_F(ViewerChoice, RdpWithoutTheOwnViewerLooksForMicrosoftsClientThenFreeRdp)
{
    viewers.add(QStringLiteral("xfreerdp3"), QString::fromLatin1(kFreeRdpVersion));
    scriptTransport(QStringLiteral("RDPTransport"));
    SignedIn s(emu());
    ASSERT_EQ(open(s, QStringLiteral("RDPTransport")), int(Task::Success));
    const QStringList expected{
        QStringLiteral("Find [mstsc.exe]"),
        QStringLiteral("Can't find [mstsc.exe]"),
        QStringLiteral("Find [xfreerdp3]"),
        QStringLiteral("Found [xfreerdp3] in [%1] version [%2][3.5.1]")
            .arg(viewers.path(QStringLiteral("xfreerdp3")), QString::fromLatin1(kFreeRdpVersion)),
    };
    EXPECT_EQ(searchLog(), expected);
    // One search per run of the step.
    EXPECT_EQ(steps.count(W::FindExecutable), 2);
    EXPECT_FALSE(viewers.waitArgs(QStringLiteral("xfreerdp3")).isEmpty());
    EXPECT_TRUE(ui.messages.isEmpty());
    EXPECT_TRUE(ui.progressTexts.contains(QStringLiteral("Preparing to start.")));
}

TEST_F(ViewerChoice, MissingProgramsAreNamedInOneMessage)
{
    struct Row {
        const char *name;
        QString kind;
        QString gateway;
        QStringList installed;  // stub programs present
        QByteArray text;
        QString shown;          // the message as shown
        QString informative;
    };
    const QList<Row> rows{
        {"no RDP client", "RDPTransport", "", {},
         "You need to have installed one of this software to connect to this service.",
         "You need to have installed one of this software to connect to this service.",
         "- Microsoft Terminal Services Client (MSTSC)\n- FreeRDP"},
        {"no own viewer", "KSTVSPICETransport", "", {},
         "You need to have installed %1 to connect to this service.",
         "You need to have installed Kestravon Viewer to connect to this service.", ""},
        {"no tunnel program", "WSTRDPTransport", "ws://127.0.0.1:9/gw", {"xfreerdp3"},
         "You need to have installed %1 to connect to this service.",
         "You need to have installed pane-proxy to connect to this service.", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ui.messages.clear();
        for (const char *name : {"xfreerdp3", "pane-viewer", "pane-proxy"})
            QFile::remove(viewers.path(QLatin1String(name)));
        for (const QString &name : row.installed)
            viewers.add(name, QString::fromLatin1(kFreeRdpVersion));
        scriptTransport(row.kind, row.gateway);
        SignedIn s(emu());
        NothingOnPath nothing;
        ASSERT_EQ(open(s, row.kind), int(Task::Failure));
        ASSERT_EQ(ui.messages.size(), 1);
        const AuthMessage &m = ui.messages.at(0);
        EXPECT_EQ(m.text.sourceText(), row.text);
        EXPECT_EQ(m.text.untranslated(), row.shown);
        EXPECT_EQ(m.informativeText.untranslated(), row.informative);
        EXPECT_EQ(m.type, AuthMessage::Critical);
        EXPECT_FALSE(steps.contains(W::OpenViewer));
    }
}

TEST_F(ViewerChoice, TheOwnViewerMustBeAtLeastVersionSeven)
{
    struct Row {
        const char *name;
        QString version;  // what the program prints for --version
        bool opens;
        QString current;  // the version the message shows
    };
    const QList<Row> rows{
        {"7.0", "7.0", true, ""},
        {"7.0 with zero segments", "7.0.0.0", true, ""},
        {"7.0.2.26257", "7.0.2.26257", true, ""},
        {"6.9", "6.9", false, "6.9"},
        {"6.9.9.9999", "6.9.9.9999", false, "6.9.9.9999"},
        {"no version", "", false, "not detected"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ui.messages.clear();
        QFile::remove(viewers.path(QStringLiteral("pane-viewer")) + ".args");
        viewers.add(QStringLiteral("pane-viewer"), row.version);
        scriptTransport(QStringLiteral("KSTVSPICETransport"));
        SignedIn s(emu());
        const int result = open(s, QStringLiteral("KSTVSPICETransport"));
        if (row.opens) {
            EXPECT_EQ(result, int(Task::Success));
            EXPECT_TRUE(ui.messages.isEmpty());
            EXPECT_FALSE(viewers.waitArgs(QStringLiteral("pane-viewer")).isEmpty());
            continue;
        }
        EXPECT_EQ(result, int(Task::Failure));
        ASSERT_EQ(ui.messages.size(), 1);
        const AuthMessage &m = ui.messages.at(0);
        EXPECT_EQ(m.text.sourceText(), QByteArray("No compatible version of the %1 was found (requires at least %2)."));
        EXPECT_EQ(m.text.untranslated(),
                  QStringLiteral("No compatible version of the Kestravon Viewer was found (requires at least 7.0)."));
        EXPECT_EQ(m.informativeText.untranslated(),
                  QStringLiteral("The current version: %1. Please update your software and try again.").arg(row.current));
        EXPECT_FALSE(steps.contains(W::OpenViewer));
    }
}

TEST_F(ViewerChoice, TheOwnRdpViewerBelowSevenIsRefusedToo)
{
    viewers.add(QStringLiteral("pane-viewer"), QStringLiteral("6.0"));
    scriptTransport(QStringLiteral("RDPTransport"));
    SignedIn s(emu());
    ASSERT_EQ(open(s, QStringLiteral("RDPTransport"), true), int(Task::Failure));
    ASSERT_EQ(ui.messages.size(), 1);
    EXPECT_EQ(ui.messages.at(0).text.sourceText(),
              QByteArray("No compatible version of the %1 was found (requires at least %2)."));
    EXPECT_EQ(searchLog().first(), QStringLiteral("Find [pane-viewer]"));
}

TEST_F(ViewerChoice, TheTunnelIsLookedForFirstExceptForTheOwnRdpViewer)
{
    viewers.add(QStringLiteral("xfreerdp3"), QString::fromLatin1(kFreeRdpVersion));
    viewers.add(QStringLiteral("pane-proxy"), QStringLiteral("7.0.2.26257"));
    viewers.add(QStringLiteral("pane-viewer"), QStringLiteral("7.1"));
    const QString gateway = QStringLiteral("ws://127.0.0.1:9/gw");
    struct Row {
        const char *name;
        bool ownRdp;
        QStringList finds;  // the programs looked for, in order
        QString started;    // the program started
    };
    const QList<Row> rows{
        {"FreeRDP behind the tunnel", false, {"pane-proxy", "mstsc.exe", "xfreerdp3"}, "pane-proxy"},
        // The own RDP viewer reaches the gateway by itself: no tunnel.
        {"own RDP viewer", true, {"pane-viewer"}, "pane-viewer"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        LogFile::instance().mark();
        for (const char *name : {"xfreerdp3", "pane-viewer", "pane-proxy"})
            QFile::remove(viewers.path(QLatin1String(name)) + ".args");
        scriptTransport(QStringLiteral("WSTRDPTransport"), gateway);
        SignedIn s(emu());
        ASSERT_EQ(open(s, QStringLiteral("WSTRDPTransport"), row.ownRdp), int(Task::Success));
        QStringList finds;
        for (const QString &line : searchLog())
            if (line.startsWith(QLatin1String("Find [")))
                finds << line.mid(6, line.size() - 7);
        EXPECT_EQ(finds, row.finds);
        EXPECT_FALSE(viewers.waitArgs(row.started).isEmpty());
        if (row.ownRdp) {
            EXPECT_FALSE(QFileInfo::exists(viewers.path(QStringLiteral("pane-proxy")) + ".args"));
            EXPECT_EQ(LogFile::instance().lines(QStringLiteral("pane-viewer tunnels by itself")).size(), 1);
        }
        EXPECT_TRUE(ui.messages.isEmpty());
    }
}

TEST_F(ViewerChoice, TheTunnelListensWhereTheSettingsSay)
{
    viewers.add(QStringLiteral("xfreerdp3"), QString::fromLatin1(kFreeRdpVersion));
    viewers.add(QStringLiteral("pane-proxy"), QStringLiteral("7.0.2.26257"));
    setPaneProxyIniHost(QStringLiteral("  localhost "));
    scriptTransport(QStringLiteral("WSTRDPTransport"), QStringLiteral("ws://127.0.0.1:9/gw"));
    SignedIn s(emu());
    s.server->connection()->setGusid(QStringLiteral("session-gusid"));
    ASSERT_EQ(open(s, QStringLiteral("WSTRDPTransport")), int(Task::Success));
    EXPECT_EQ(LogFile::instance().lines("PaneProxyIniHost localhost").size(), 1);
    const QStringList args = viewers.waitArgs(QStringLiteral("pane-proxy"));
    const int c = args.indexOf(QStringLiteral("-c"));
    ASSERT_GE(c, 0) << args.join(' ').toStdString();
    QFile file(args.value(c + 1));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << file.fileName().toStdString();
    const QByteArray ini = file.readAll();
    EXPECT_TRUE(ini.contains("listen = localhost:")) << ini.constData();
    EXPECT_TRUE(ini.contains("proxy = ws://127.0.0.1:9/gw")) << ini.constData();
    EXPECT_TRUE(ini.contains("GUSID = session-gusid")) << ini.constData();
}

TEST_F(ViewerChoice, LoudplayWithoutItsConfigurationIsADataError)
{
    scriptTransport(QStringLiteral("LoudplayDirectTransport"), QString(), QJsonObject{{"configFile", ""}});
    SignedIn s(emu());
    ASSERT_EQ(open(s, QStringLiteral("LoudplayDirectTransport")), int(Task::Failure));
    ASSERT_EQ(ui.messages.size(), 1);
    EXPECT_EQ(ui.messages.at(0).text.sourceText(), QByteArray("Data parsing error."));
    EXPECT_EQ(LogFile::instance().lines("No configFile for LoudplayDirectTransport").size(), 1);
    EXPECT_FALSE(steps.contains(W::FindExecutable));
}

} // namespace

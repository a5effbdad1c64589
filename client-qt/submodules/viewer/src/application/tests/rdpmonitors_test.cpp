// The monitors of an RDP session through the application object and the real
// RDP engine, against the scripted RDP server: the "Monitors" dialog made for
// the session mirrors the connection's monitors and its "Update" reaches the
// server as a display control layout; a mapping applied in it is written to
// the session's monitor settings, places the windows and is followed by full
// screen; a restart makes the dialog again; the policy "enable-multimon" 0
// forbids it. One application object per process.
#include "viewerapp_testmain.h"
#include "viewertesting_support.h"

#include "application/viewerapplication.h"
#include "application/viewerparts.h"
#include "monitor-mapping.h"
#include "monitor-settings.h"
#include "rdp_test_server.h"
#include "windows/monitorareaviewer.h"
#include "windows/monitorareawidget.h"
#include "windows/vieweractions.h"
#include "windows/vmdisplaywidget.h"

#include <QAction>
#include <QLineEdit>
#include <QPointer>
#include <QScreen>
#include <QSettings>
#include <QTest>

using rdptest::RdpTestServer;
using viewertesting::TestLog;
using Action = ViewerActions::Action;

namespace {

const char kServer[] = "s-1";
const QString kProfilePath = QStringLiteral("Servers/s-1/Screens/Default/RDP");

class NoProxy : public InViewerProxy
{
public:
    Error start(const ProxySettings &) override { return StartError; }
    QString address() const override { return QString(); }
    int port() const override { return 0; }
    void stop() override {}
};

class NoSpice : public SpiceSessionLayer
{
public:
    bool start(const SpiceStart &) override { return false; }
    void stop() override {}
};

class NoBus : public BusClient
{
public:
    bool start(const BusIdentity &) override { return true; }
    void sendBye() override {}
};

ViewerApplication &app() { return *ViewerApplication::instance(); }

QAction *action(Action a) { return ViewerActions::instance()->action(a); }

VmDisplayWidget *shownDisplayDialog()
{
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (auto *dialog = qobject_cast<VmDisplayWidget *>(widget))
            if (dialog->isVisible())
                return dialog;
    return nullptr;
}

/** The session's monitor window that shows (RDP sessions here have one monitor). */
MonitorAreaViewer *monitorWindow()
{
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (auto *window = qobject_cast<MonitorAreaViewer *>(widget))
            if (window->monitorWidget().mark() != 0)
                return window;
    return nullptr;
}

class RdpMonitors : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (testkit::findProgram("openssl").empty())
            GTEST_SKIP() << "missing openssl";
        TestLog::instance().mark();
        // The client registered the server: its monitor settings are kept.
        QSettings client(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Zelto"),
                         QStringLiteral("Kestravon Client"));
        client.setValue(QStringLiteral("Servers/%1/Name").arg(QLatin1String(kServer)), QStringLiteral("broker"));
        client.sync();
        ASSERT_TRUE(m_server.start());
        m_server.exportClientEnvironment();
    }
    void TearDown() override
    {
        if (VmDisplayWidget *dialog = shownDisplayDialog())
            dialog->close();
        app().stopRemoteDesktopSession();
        m_server.stop();
    }

    void startSession(const QString &extra = QString())
    {
        app().setSessionType(SESSION_RDP);
        app().setSettingsSourceRdp(
            QStringLiteral("rdp://127.0.0.1:%1?server_id=%2&/sec=tls&/dynamic-resolution&workplaceName=Desk%3")
                .arg(m_server.port())
                .arg(QLatin1String(kServer), extra));
        app().startApp();
        ASSERT_TRUE(RdpTestServer::waitUntil([&] {
            MonitorAreaViewer *window = monitorWindow();
            return m_server.activated() && m_server.disp().opened() && window != nullptr && window->isVisible();
        })) << TestLog::instance().text().toStdString();
    }
    VmDisplayWidget *openDialog()
    {
        action(Action::Monitors)->trigger();
        VmDisplayWidget *dialog = nullptr;
        EXPECT_TRUE(RdpTestServer::waitUntil([&] { return (dialog = shownDisplayDialog()) != nullptr; }));
        return dialog;
    }

    RdpTestServer m_server;
};

} // namespace

TEST_F(RdpMonitors, DialogMirrorsTheConnectionAndItsUpdateReachesTheServer)
{
    startSession();
    ASSERT_NE(app().monitorDialog(), nullptr);
    EXPECT_TRUE(action(Action::Monitors)->isEnabled());
    VmDisplayWidget *dialog = openDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->currentMappingText(), monitorMappingToString(defaultMonitorMapping));

    // The connection's monitor, as the window shows it.
    const QRect area = monitorWindow()->monitorWidget().getMonitorArea();
    ASSERT_NE(dialog->display(0), nullptr);
    EXPECT_EQ(dialog->display(0)->monitorsMax(), 1) << "one host screen here";
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return dialog->display(0)->row(0) != nullptr; }))
        << TestLog::instance().text().toStdString();
    EXPECT_EQ(dialog->display(0)->row(0)->getConfig().geometry, area);
    EXPECT_TRUE(dialog->display(0)->row(0)->getConfig().isPrimary);

    // "Update" asks the server for the typed size, with the host screen's scale.
    m_server.disp().clearRecords();
    dialog->display(0)->row(0)->widthEdit()->setText(QStringLiteral("1024"));
    dialog->display(0)->row(0)->heightEdit()->setText(QStringLiteral("700"));
    dialog->onUpdateClicked();
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return !m_server.disp().layouts().empty(); }))
        << TestLog::instance().text().toStdString();
    const auto layout = m_server.disp().layouts().back();
    ASSERT_EQ(layout.size(), 1u);
    EXPECT_EQ(layout[0].flags & 1u, 1u) << "primary";
    EXPECT_EQ(layout[0].left, area.left());
    EXPECT_EQ(layout[0].top, area.top());
    EXPECT_EQ(layout[0].width, 1024u);
    EXPECT_EQ(layout[0].height, 700u);
    EXPECT_EQ(layout[0].desktopScaleFactor, 100u);
    EXPECT_EQ(layout[0].deviceScaleFactor, 100u);
    EXPECT_EQ(m_server.disp().layouts().size(), 1u) << "one send for one update";
}

TEST_F(RdpMonitors, MappingIsWrittenPlacedAndFollowedByFullScreen)
{
    startSession();
    VmDisplayWidget *dialog = openDialog();
    ASSERT_NE(dialog, nullptr);
    MonitorAreaViewer *window = monitorWindow();
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    window->move(screen.bottomRight() + QPoint(400, 400));

    // Applied: the window goes to its screen and the mapping to the monitor settings.
    ASSERT_NE(app().currentMonitorSettings(), nullptr);
    dialog->newMappingEdit()->setText(QStringLiteral("1:1"));
    dialog->onApplyMappingClicked();
    EXPECT_EQ(window->pos(), screen.topLeft());
    EXPECT_EQ(app().currentMonitorSettings()->readMonitorMapping(kProfilePath), (QMap<int, int>{{1, 1}}));
    dialog->close();
    dialog = openDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->currentMappingText(), monitorMappingToString({{1, 1}})) << "the dialog shows the one in force";

    // Full screen follows the mapping, and a mapping applied in full screen keeps it.
    action(Action::FullScreen)->trigger();
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return window->isFullScreen(); }));
    EXPECT_TRUE(app().isFullScreenMode());
    dialog->newMappingEdit()->setText(QStringLiteral("1:2"));
    dialog->onApplyMappingClicked();
    EXPECT_TRUE(window->isMinimized()) << "no second screen: the monitor has none";
    EXPECT_TRUE(app().isFullScreenMode());
    EXPECT_EQ(app().currentMonitorSettings()->readMonitorMapping(kProfilePath), (QMap<int, int>{{1, 2}}));
    dialog->newMappingEdit()->setText(QStringLiteral("1:1"));
    dialog->onApplyMappingClicked();
    EXPECT_TRUE(RdpTestServer::waitUntil([&] { return window->isFullScreen() && !window->isMinimized(); }));
    action(Action::ExitFullScreen)->trigger();
    EXPECT_FALSE(window->isFullScreen());
    EXPECT_FALSE(app().isFullScreenMode());
}

TEST_F(RdpMonitors, RestartMakesTheDialogAgain)
{
    startSession();
    QPointer<VmDisplayWidget> first = openDialog();
    ASSERT_FALSE(first.isNull());
    first->close();
    app().restartRdpSession();
    ASSERT_TRUE(RdpTestServer::waitUntil([&] {
        MonitorAreaViewer *window = monitorWindow();
        return m_server.connections() >= 2 && m_server.activated() && window != nullptr && window->isVisible() &&
               app().monitorDialog() != nullptr;
    })) << TestLog::instance().text().toStdString();
    EXPECT_TRUE(first.isNull()) << "the stopped session's dialog went with it";
    VmDisplayWidget *dialog = openDialog();
    ASSERT_NE(dialog, nullptr);
    ASSERT_NE(dialog->display(0), nullptr);
    EXPECT_TRUE(RdpTestServer::waitUntil([&] { return dialog->display(0)->row(0) != nullptr; }))
        << "the new connection's monitor";
}

// Last: the restriction holds for the rest of the process.
TEST_F(RdpMonitors, PolicyWithoutMoreMonitorsForbidsTheDialog)
{
    startSession(QStringLiteral("&enable-multimon=0"));
    EXPECT_FALSE(action(Action::Monitors)->isEnabled());
    EXPECT_TRUE(ViewerActions::instance()->isRestricted(action(Action::Monitors)));
    app().showDisplayWidget();
    QTest::qWait(200);
    EXPECT_EQ(shownDisplayDialog(), nullptr);
}

int main(int argc, char **argv)
{
    CliSettings cli;
    cli.credentials.username = QStringLiteral("kstv");
    cli.credentials.password = QStringLiteral("Secret-42");
    ViewerParts parts;
    parts.proxy = std::make_unique<NoProxy>();
    parts.spice = std::make_unique<NoSpice>();
    parts.rdp = makeRdpEngine();
    parts.bus = std::make_unique<NoBus>();
    parts.monitorDialog = &makeMonitorDialog;
    return runViewerAppTests(argc, argv, cli, std::move(parts));
}

// The monitors of an RDP session through the application object and the real
// RDP engine, against the scripted RDP server: the "Monitors" dialog made for
// the session mirrors the connection's monitors and its "Update" reaches the
// server as a display control layout; a mapping applied in it is written to
// the session's monitor settings, places the windows and is followed by full
// screen; a restart makes the dialog again; the policy "enable-multimon" 0
// forbids it. On two X screens (a nested Xephyr joined by Xinerama, under
// openbox) the dialog shows the connection's two monitors, the two windows
// resized together ask for one layout, and a mapping moves the windows between
// the screens. The layout kept for the server is asked
// of it when connecting and restored two seconds after the connection is made,
// or, without one (or after the host's screens changed), the windows are placed
// by the mapping and their layout written. One application object per process.
#include "idle_parts.h"
#include "viewerapp_testmain.h"
#include "monitordialog_support.h"
#include "viewertesting_support.h"
#include "testing/xframe_support.h"

#include "application/viewerapplication.h"
#include "application/viewerparts.h"
#include "monitor-manager.h"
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
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QSettings>
#include <QTest>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <map>
#include <unistd.h>

#include <testkit/skip.h>

using rdptest::RdpTestServer;
using viewertesting::TestLog;
using Action = ViewerActions::Action;
using namespace std::chrono_literals;

namespace {

using viewertesting::shownDisplayDialog;

/** The run on the two X screens, started by the test of the same name. */
bool inner()
{
    return qEnvironmentVariableIsSet("KSTV_RDPMONITORS_INNER_RUN");
}

const char kServer[] = "s-1";
const QString kProfilePath = QStringLiteral("Servers/s-1/Screens/Default/RDP");

ViewerApplication &app() { return *ViewerApplication::instance(); }

QAction *action(Action a) { return ViewerActions::instance()->action(a); }

/** The session's monitor window that shows (RDP sessions here have one monitor). */
MonitorAreaViewer *monitorWindow()
{
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (auto *window = qobject_cast<MonitorAreaViewer *>(widget))
            if (window->monitorWidget().mark() != 0)
                return window;
    return nullptr;
}

/** The session's monitor windows that show, in the order of their displays. */
QVector<MonitorAreaViewer *> shownMonitorWindows()
{
    QVector<MonitorAreaViewer *> windows;
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (auto *window = qobject_cast<MonitorAreaViewer *>(widget))
            if (window->isVisible() && window->monitorWidget().mark() != 0)
                windows << window;
    std::sort(windows.begin(), windows.end(),
              [](MonitorAreaViewer *a, MonitorAreaViewer *b) { return a->displayId() < b->displayId(); });
    return windows;
}

/** Starts @p server and the viewer's RDP session on it with one monitor per screen. */
void startMultimonSession(RdpTestServer &server, const QString &serverId)
{
    ASSERT_TRUE(server.start());
    server.exportClientEnvironment();
    app().setSessionType(SESSION_RDP);
    app().setSettingsSourceRdp(QStringLiteral("rdp://127.0.0.1:%1?server_id=%2&/sec=tls&/multimon&workplaceName=Desk")
                                   .arg(server.port())
                                   .arg(serverId));
    app().startApp();
}

class RdpMonitors : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (inner())
            TESTKIT_SKIP_INNER_CASE() << "not again in the inner run this program makes for another case";
        if (testkit::findProgram("openssl").empty())
            TESTKIT_SKIP_MISSING_TOOL() << "openssl";
        TestLog::instance().mark();
        // The client registered the server: its monitor settings are kept.
        QSettings client(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Zelto"),
                         QStringLiteral("Kestravon Client"));
        client.setValue(QStringLiteral("Servers/%1/Name").arg(QLatin1String(kServer)), QStringLiteral("broker"));
        client.remove(QStringLiteral("Servers/%1/Screens").arg(QLatin1String(kServer)));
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

    /** The layout a session on @p screens left: one primary monitor of @p remote in a window at @p local. */
    static void saveLayout(const QRect &remote, const QRect &local, const QVector<QRect> &screens,
                           const QMap<int, int> &mapping)
    {
        MonitorSettings::Displays displays;
        MonitorSettings::Monitor &monitor = displays[0][0];
        monitor.isPrimary = true;
        monitor.remoteGeometry = remote;
        monitor.localGeometry = local;
        MonitorSettings::writeDisplaySettings(kProfilePath, displays);
        MonitorSettings::writeLocalMonitorSettings(kProfilePath, screens);
        MonitorSettings::writeMultimonFlag(kProfilePath, false);
        MonitorSettings(QLatin1String(kServer), QString(), QStringLiteral("RDP")).writeMonitorMapping(kProfilePath, mapping);
    }
    static std::string savedText()
    {
        std::string text;
        const MonitorSettings::Displays displays = MonitorSettings::readDisplaySettings(kProfilePath);
        for (auto d = displays.cbegin(); d != displays.cend(); ++d)
            for (auto m = d->cbegin(); m != d->cend(); ++m)
                text += QStringLiteral("%1/%2 primary %3 local %4,%5 %6x%7 remote %8x%9; ")
                            .arg(d.key()).arg(m.key()).arg(m->isPrimary)
                            .arg(m->localGeometry.x()).arg(m->localGeometry.y())
                            .arg(m->localGeometry.width()).arg(m->localGeometry.height())
                            .arg(m->remoteGeometry.width()).arg(m->remoteGeometry.height())
                            .toStdString();
        return text;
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

TEST_F(RdpMonitors, SavedLayoutIsAskedForRestoredAndKeptUpToDate)
{
    const QRect remote(0, 0, 1024, 700);
    const QRect local(40, 30, 1024, 700);
    saveLayout(remote, local, ViewerApplication::screensGeometry(), {{1, 1}});
    startSession();
    EXPECT_EQ(m_server.clientDesktopSize(), remote.size()) << "the connection asks for the saved size";
    EXPECT_EQ(app().currentMonitorSettings()->readMonitorMapping(kProfilePath), (QMap<int, int>{{1, 1}}));

    // Two seconds after the connection: the window where it was, and the server asked for the saved layout.
    MonitorAreaViewer *window = monitorWindow();
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return window->geometry() == local; }))
        << window->geometry().x() << "," << window->geometry().y() << " " << window->geometry().width() << "x"
        << window->geometry().height() << "\n" << TestLog::instance().text().toStdString();
    ASSERT_TRUE(RdpTestServer::waitUntil([&] {
        for (const auto &layout : m_server.disp().layouts())
            if (layout.size() == 1 && layout[0].width == 1024u && layout[0].height == 700u && (layout[0].flags & 1u))
                return true;
        return false;
    })) << TestLog::instance().text().toStdString();

    // From then on every move is written, 300 ms after the last one.
    const QRect moved = local.translated(50, 20);
    ASSERT_TRUE(RdpTestServer::waitUntil([&] {
        if (window->geometry() != moved)
            window->setGeometry(moved);
        const MonitorSettings::Displays saved = MonitorSettings::readDisplaySettings(kProfilePath);
        return saved.value(0).value(0).localGeometry == moved;
    })) << savedText();
    const MonitorSettings::Monitor saved = MonitorSettings::readDisplaySettings(kProfilePath).value(0).value(0);
    EXPECT_TRUE(saved.isPrimary);
    EXPECT_EQ(saved.remoteGeometry, window->monitorWidget().getMonitorArea());
    EXPECT_FALSE(saved.windowGeometry.isEmpty());
    EXPECT_EQ(MonitorSettings::readDisplaySettings(kProfilePath).size(), 1);
    EXPECT_EQ(MonitorSettings::readLocalMonitorSettings(kProfilePath), ViewerApplication::screensGeometry());
    EXPECT_FALSE(MonitorSettings::readMultimonFlag(kProfilePath));
}

TEST_F(RdpMonitors, WithoutSavedLayoutTheWindowIsPlacedAndItsLayoutWritten)
{
    ASSERT_FALSE(MonitorSettings::isProfileExist(kProfilePath));
    startSession();
    MonitorAreaViewer *window = monitorWindow();
    ASSERT_TRUE(RdpTestServer::waitUntil([&] {
        const MonitorSettings::Displays saved = MonitorSettings::readDisplaySettings(kProfilePath);
        return saved.value(0).contains(0) && saved.value(0).value(0).localGeometry == window->geometry();
    })) << savedText() << TestLog::instance().text().toStdString();
    EXPECT_TRUE(TestLog::instance().text().contains(QLatin1String("apply default monitors placement")));
    EXPECT_TRUE(MonitorSettings::readDisplaySettings(kProfilePath).value(0).value(0).isPrimary);
    EXPECT_EQ(MonitorSettings::readLocalMonitorSettings(kProfilePath), ViewerApplication::screensGeometry());
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    EXPECT_TRUE(screen.contains(window->pos())) << "placed on its screen";
}

TEST_F(RdpMonitors, ChangedHostScreensClearTheSavedMappingAndTheSavedSizeIsNotAskedFor)
{
    QVector<QRect> before = ViewerApplication::screensGeometry();
    before << QRect(before.last().right() + 1, 0, 800, 600);
    saveLayout(QRect(0, 0, 1024, 700), QRect(40, 30, 1024, 700), before, {{1, 2}});
    startSession();
    EXPECT_NE(m_server.clientDesktopSize(), QSize(1024, 700));
    EXPECT_TRUE(TestLog::instance().text().contains(QLatin1String("local monitors settings differ")));
    EXPECT_TRUE(app().currentMonitorSettings()->readMonitorMapping(kProfilePath).isEmpty());
    // The windows are placed by the default mapping, and the layout of these screens replaces the old one.
    ASSERT_TRUE(RdpTestServer::waitUntil([&] {
        return MonitorSettings::readLocalMonitorSettings(kProfilePath) == ViewerApplication::screensGeometry();
    })) << savedText() << TestLog::instance().text().toStdString();
    EXPECT_EQ(monitorWindow()->geometry(), MonitorSettings::readDisplaySettings(kProfilePath).value(0).value(0).localGeometry);
}

TEST(RdpMonitorsOnTwoScreens, DialogShowsBothMonitorsAndTheMappingMovesTheWindows)
{
    if (inner()) {
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
        QVector<QRect> screens;
        ASSERT_TRUE(RdpTestServer::waitUntil([&] {
            screens.clear();
            for (QScreen *screen : QGuiApplication::screens())
                screens << screen->geometry();
            return screens.size() == 2;
        }));
        ASSERT_EQ(screens, (QVector<QRect>{QRect(0, 0, 800, 600), QRect(800, 0, 800, 600)}));
        RdpTestServer::Options options;
        options.size = QSize(1600, 600);
        RdpTestServer server(options);
        startMultimonSession(server, QStringLiteral("s-1"));
        if (HasFatalFailure())
            return;
        QVector<MonitorAreaViewer *> windows;
        ASSERT_TRUE(RdpTestServer::waitUntil([&] {
            windows = shownMonitorWindows();
            return server.activated() && windows.size() == 2;
        })) << TestLog::instance().text().toStdString();
        // The windows are placed two seconds after the connection (there is no saved layout).
        ASSERT_TRUE(RdpTestServer::waitUntil([&] {
            return TestLog::instance().text().contains(QLatin1String("apply default monitors placement"));
        })) << TestLog::instance().text().toStdString();

        // The dialog: the connection's two monitors side by side.
        action(Action::Monitors)->trigger();
        VmDisplayWidget *dialog = nullptr;
        ASSERT_TRUE(RdpTestServer::waitUntil([&] {
            dialog = shownDisplayDialog();
            return dialog != nullptr && dialog->display(0) != nullptr && dialog->display(0)->row(1) != nullptr;
        }));
        EXPECT_EQ(dialog->display(0)->monitorsMax(), 2);
        EXPECT_EQ(dialog->display(0)->row(0)->getConfig().geometry, QRect(0, 0, 800, 600));
        EXPECT_TRUE(dialog->display(0)->row(0)->getConfig().isPrimary);
        EXPECT_EQ(dialog->display(0)->row(1)->getConfig().geometry, QRect(800, 0, 800, 600));
        dialog->close();

        // Both windows resized together, the first wider than its monitor was: the server is
        // asked for one layout with both sizes, never for one with only one of them, and the
        // monitors of that layout lie side by side, the primary one at the origin.
        server.disp().clearRecords();
        windows[0]->resize(900, 500);
        windows[1]->resize(640, 480);
        auto resized = [](const std::vector<rdptest::DispHook::Monitor> &layout) {
            return layout.size() == 2 && layout[0].width == 900 && layout[0].height == 500 && layout[1].width == 640 &&
                   layout[1].height == 480;
        };
        auto text = [](const std::vector<rdptest::DispHook::Monitor> &layout) {
            std::string out;
            for (const auto &m : layout)
                out += std::to_string(m.width) + "x" + std::to_string(m.height) + "+" + std::to_string(m.left) + "+" +
                       std::to_string(m.top) + ((m.flags & 1) ? " primary; " : "; ");
            return out;
        };
        // Until the layout with both sizes came: one with only the first would have come before it.
        ASSERT_TRUE(RdpTestServer::waitUntil([&] {
            const auto layouts = server.disp().layouts();
            return !layouts.empty() && resized(layouts.back());
        })) << (server.disp().layouts().empty() ? std::string() : text(server.disp().layouts().back())) << "\n"
            << TestLog::instance().text().toStdString();
        for (const auto &layout : server.disp().layouts()) {
            EXPECT_TRUE(resized(layout)) << text(layout);
            ASSERT_EQ(layout.size(), 2u) << text(layout);
            EXPECT_EQ(layout[0].flags & 1, 1u) << text(layout);
            EXPECT_EQ(layout[0].left, 0) << text(layout);
            EXPECT_EQ(layout[0].top, 0) << text(layout);
            // Beside the first, not over it, and touching it along part of its right edge.
            EXPECT_EQ(layout[1].left, 900) << text(layout);
            EXPECT_LT(layout[1].top, 500) << text(layout);
            EXPECT_GT(layout[1].top + 480, 0) << text(layout);
        }

        // Then one window after the other, the second once the server was asked for the first:
        // the second layout keeps the first window's new size.
        server.disp().clearRecords();
        windows[0]->resize(860, 520);
        auto hasFirst = [](const std::vector<rdptest::DispHook::Monitor> &layout) {
            return layout.size() == 2 && layout[0].width == 860 && layout[0].height == 520;
        };
        ASSERT_TRUE(RdpTestServer::waitUntil([&] {
            const auto layouts = server.disp().layouts();
            return !layouts.empty() && hasFirst(layouts.back());
        })) << TestLog::instance().text().toStdString();
        windows[1]->resize(700, 450);
        ASSERT_TRUE(RdpTestServer::waitUntil([&] {
            const auto layouts = server.disp().layouts();
            return !layouts.empty() && layouts.back().size() == 2 && layouts.back()[1].width == 700 &&
                   layouts.back()[1].height == 450;
        })) << TestLog::instance().text().toStdString();
        EXPECT_TRUE(hasFirst(server.disp().layouts().back())) << text(server.disp().layouts().back());

        // The window's frame, title bar included, at the screen's corner and on it, as the X server has it.
        auto onScreen = [&](MonitorAreaViewer *w, int screen) {
            return w->isVisible() && !w->isFullScreen() &&
                   kstvtesting::frameAtCornerOf(w, QGuiApplication::screens().at(screen)) &&
                   w->windowHandle()->screen() == QGuiApplication::screens().at(screen);
        };
        auto where = [&] {
            std::string text;
            for (MonitorAreaViewer *w : windows) {
                std::string frame;
                kstvtesting::frameAtCornerOf(w, w->windowHandle()->screen(), &frame);
                text += std::to_string(w->geometry().x()) + "," + std::to_string(w->geometry().y()) + " frame " +
                        frame + (w->isFullScreen() ? " full; " : "; ");
            }
            return text;
        };
        // Swapped, then back: the windows move between the screens.
        app().applyMonitorMapping({{1, 2}, {2, 1}});
        ASSERT_TRUE(RdpTestServer::waitUntil([&] { return onScreen(windows[0], 1) && onScreen(windows[1], 0); }))
            << where();
        app().applyMonitorMapping({{1, 1}, {2, 2}});
        ASSERT_TRUE(RdpTestServer::waitUntil([&] { return onScreen(windows[0], 0) && onScreen(windows[1], 1); }))
            << where();
        // Full screen covers each monitor's mapped screen, and follows a new mapping.
        action(Action::FullScreen)->trigger();
        ASSERT_TRUE(RdpTestServer::waitUntil([&] {
            return windows[0]->isFullScreen() && windows[1]->isFullScreen() && windows[0]->geometry() == screens[0] &&
                   windows[1]->geometry() == screens[1];
        })) << where();
        app().applyMonitorMapping({{1, 2}, {2, 1}});
        ASSERT_TRUE(RdpTestServer::waitUntil([&] {
            return windows[0]->isFullScreen() && windows[1]->isFullScreen() && windows[0]->geometry() == screens[1] &&
                   windows[1]->geometry() == screens[0];
        })) << where();

        // A monitor added while the dialog edits the monitors goes to its mapped screen at once; left
        // alone, its window would come back where the window manager puts it (the right screen here).
        action(Action::ExitFullScreen)->trigger();
        app().applyMonitorMapping({{1, 2}, {2, 2}});
        ASSERT_TRUE(RdpTestServer::waitUntil([&] {
            return !windows[0]->isFullScreen() && !windows[1]->isFullScreen() && onScreen(windows[0], 1);
        })) << where();
        MonitorManager *model = app().monitorModel();
        ASSERT_NE(model, nullptr);
        const void *editor = app().monitorDialog()->editorToken();
        MonitorData first;
        first.isPrimary = true;
        first.geometry = QRect(0, 0, 800, 600);
        MonitorData second;
        second.geometry = QRect(800, 0, 800, 600);
        auto shownWindows = [] {
            QVector<MonitorAreaViewer *> shown;
            for (QWidget *widget : QApplication::topLevelWidgets())
                if (auto *window = qobject_cast<MonitorAreaViewer *>(widget))
                    if (window->isVisible() && window->monitorWidget().mark() != 0)
                        shown << window;
            return shown;
        };
        // The edit published, held for @p holdMs: the server's last layout has its monitors, even
        // with a window's resize under way (the edit wins over it).
        auto edit = [&](const QMap<int, MonitorData> &monitors, int holdMs) {
            server.disp().clearRecords();
            if (!model->beginEditing(editor))
                return false;
            model->updateMonitors(editor, 0, monitors);
            model->endEditing(editor, holdMs);
            return RdpTestServer::waitUntil([&] {
                const auto layouts = server.disp().layouts();
                return !layouts.empty() && layouts.back().size() == size_t(monitors.size());
            });
        };
        // The second monitor goes; the server settles on one.
        ASSERT_TRUE(edit({{0, first}}, 0)) << TestLog::instance().text().toStdString();
        ASSERT_TRUE(server.resizeDesktop(QSize(800, 600)));
        ASSERT_TRUE(RdpTestServer::waitUntil([&] { return shownWindows().size() == 1; }))
            << TestLog::instance().text().toStdString();
        // It comes back, mapped to the left screen now, while the dialog still edits.
        app().applyMonitorMapping({{1, 2}, {2, 1}});
        ASSERT_TRUE(edit({{0, first}, {1, second}}, 60000)) << TestLog::instance().text().toStdString();
        ASSERT_TRUE(server.resizeDesktop(QSize(1600, 600)));
        MonitorAreaViewer *added = nullptr;
        ASSERT_TRUE(RdpTestServer::waitUntil([&] {
            for (MonitorAreaViewer *window : shownWindows())
                if (window->displayId() == 1)
                    added = window;
            return added != nullptr && onScreen(added, 0);
        })) << (added ? added->geometry().x() : -1) << "," << (added ? added->geometry().y() : -1) << "\n"
            << TestLog::instance().text().toStdString();
        // And stays there once the window manager has placed it (framed and shown).
        ASSERT_TRUE(RdpTestServer::waitUntil([&] {
            return added->windowHandle()->isExposed() && added->frameGeometry() != added->geometry();
        })) << added->geometry().x() << "," << added->geometry().y();
        EXPECT_TRUE(onScreen(added, 0)) << added->geometry().x() << "," << added->geometry().y();
        model->cancelEditing();
        app().stopRemoteDesktopSession();
        return;
    }

    for (const char *program : {"Xvfb", "Xephyr", "openbox", "openssl", "xwininfo", "xprop"})
        if (testkit::findProgram(program).empty())
            TESTKIT_SKIP_MISSING_TOOL() << program << " is not installed";
    testkit::TempDir dir("kstv-rdpmonitors");
    const testkit::TwoScreenDisplay screens(800, 600, dir.path());
    ASSERT_TRUE(screens.ready()) << screens.log();
    const testkit::Openbox wm(screens.display(), dir.path());
    ASSERT_TRUE(wm.ready()) << wm.log();

    testkit::ChildProcess::Options opts;
    opts.env = {{"DISPLAY", screens.display()}, {"KSTV_RDPMONITORS_INNER_RUN", "1"}, {"QT_QPA_PLATFORM", "xcb"},
                {"XDG_RUNTIME_DIR", dir.path()}};
    std::string out;
    EXPECT_EQ(testkit::runSelf("RdpMonitorsOnTwoScreens.*", opts, dir.path(), 150s, &out), 0) << out;
}

// A screen at twice the pixels beside one at the plain ratio: each monitor window shows its
// 800x600 monitor pixel for pixel on the screen it lands on (400x300 on the first, 800x600 on
// the second), whichever screen it was made on.
TEST(RdpMonitorsOnScreensOfTwoRatios, EachWindowIsSizedForTheScreenItLandsOn)
{
    if (inner()) {
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
        ASSERT_TRUE(RdpTestServer::waitUntil([&] { return QGuiApplication::screens().size() == 2; }));
        auto framed = [](MonitorAreaViewer *w) {
            std::string frame;
            kstvtesting::frameAtCornerOf(w, w->windowHandle()->screen(), &frame);
            return "frame " + frame;
        };
        ASSERT_EQ(QGuiApplication::screens().at(0)->devicePixelRatio(), 2.0);
        ASSERT_EQ(QGuiApplication::screens().at(1)->devicePixelRatio(), 1.0);
        RdpTestServer::Options options;
        options.size = QSize(1600, 600);
        RdpTestServer server(options);
        startMultimonSession(server, QStringLiteral("s-2"));
        if (HasFatalFailure())
            return;
        QVector<MonitorAreaViewer *> windows;
        ASSERT_TRUE(RdpTestServer::waitUntil([&] {
            windows = shownMonitorWindows();
            return server.activated() && windows.size() == 2 &&
                   TestLog::instance().text().contains(QLatin1String("apply default monitors placement"));
        })) << TestLog::instance().text().toStdString();
        auto where = [&] {
            std::string text;
            for (MonitorAreaViewer *w : windows)
                text += std::to_string(w->geometry().x()) + "," + std::to_string(w->geometry().y()) + " " +
                        framed(w) + " " +
                        std::to_string(w->width()) + "x" + std::to_string(w->height()) + " screen " +
                        std::to_string(QGuiApplication::screens().indexOf(w->windowHandle()->screen())) + " area " +
                        std::to_string(w->monitorWidget().getMonitorArea().width()) + "x" +
                        std::to_string(w->monitorWidget().getMonitorArea().height()) + "; ";
            return text;
        };
        // Shown pixel for pixel: the window's size in its screen's device pixels is its monitor's.
        // Its frame, title bar included, at the corner of that screen and on it, as the X server has it.
        auto pixelForPixel = [&](MonitorAreaViewer *w, int screen) {
            QScreen *there = QGuiApplication::screens().at(screen);
            const qreal ratio = there->devicePixelRatio();
            const QSize device(qRound(w->monitorWidget().width() * ratio), qRound(w->monitorWidget().height() * ratio));
            return w->isVisible() && w->windowHandle()->screen() == there &&
                   device == w->monitorWidget().getMonitorArea().size() && kstvtesting::frameAtCornerOf(w, there);
        };
        ASSERT_TRUE(RdpTestServer::waitUntil([&] { return pixelForPixel(windows[0], 0) && pixelForPixel(windows[1], 1); }))
            << where() << "\n" << TestLog::instance().text().toStdString();
        EXPECT_EQ(windows[0]->monitorWidget().size(), QSize(400, 300)) << where();
        EXPECT_EQ(windows[1]->monitorWidget().size(), QSize(800, 600)) << where();

        // Swapped, once the window manager has framed both windows where they are: each window is
        // sized for the screen it lands on; the one going to the screen of twice the pixels is not
        // squeezed on the way, and no size is asked of the server for it.
        // The window's size on the X server, as the window manager let it be: the monitor's.
        auto granted = [](MonitorAreaViewer *w) {
            QProcess xdotool;
            xdotool.start(QStringLiteral("xdotool"), {QStringLiteral("getwindowgeometry"), QString::number(w->winId())});
            xdotool.waitForFinished(10000);
            static const QRegularExpression geometry(QStringLiteral("Geometry: (\\d+)x(\\d+)"));
            const QRegularExpressionMatch m = geometry.match(QString::fromUtf8(xdotool.readAllStandardOutput()));
            return w->windowHandle()->isExposed() && m.hasMatch() && m.captured(1).toInt() == 800 &&
                   m.captured(2).toInt() == 600;
        };
        ASSERT_TRUE(RdpTestServer::waitUntil([&] { return granted(windows[0]) && granted(windows[1]); })) << where();
        server.disp().clearRecords();
        app().applyMonitorMapping({{1, 2}, {2, 1}});
        ASSERT_TRUE(RdpTestServer::waitUntil([&] {
            return pixelForPixel(windows[0], 1) && pixelForPixel(windows[1], 0) && granted(windows[0]) &&
                   granted(windows[1]);
        })) << where() << "\n" << TestLog::instance().text().toStdString();
        EXPECT_EQ(windows[0]->monitorWidget().size(), QSize(800, 600)) << where();
        EXPECT_EQ(windows[1]->monitorWidget().size(), QSize(400, 300)) << where();
        // The user's resize after the move: its layout, and every one before it, asks for the
        // other monitor's own size.
        windows[0]->resize(700, 500);
        ASSERT_TRUE(RdpTestServer::waitUntil([&] {
            const auto layouts = server.disp().layouts();
            return !layouts.empty() && layouts.back().size() == 2 && layouts.back()[0].width == 700 &&
                   layouts.back()[0].height == 500;
        })) << where() << "\n" << TestLog::instance().text().toStdString();
        for (const auto &layout : server.disp().layouts()) {
            ASSERT_EQ(layout.size(), 2u);
            EXPECT_EQ(layout[1].width, 800u);
            EXPECT_EQ(layout[1].height, 600u);
        }

        // Full screen, back, and the first mapping again: each window's frame, title bar included,
        // at the corner of its screen and on it (the window manager gave none in full screen).
        action(Action::FullScreen)->trigger();
        ASSERT_TRUE(RdpTestServer::waitUntil([&] { return windows[0]->isFullScreen() && windows[1]->isFullScreen(); }))
            << where();
        action(Action::ExitFullScreen)->trigger();
        app().applyMonitorMapping({{1, 1}, {2, 2}});
        auto atCorner = [&](MonitorAreaViewer *w, int screen) {
            QScreen *there = QGuiApplication::screens().at(screen);
            return !w->isFullScreen() && w->windowHandle()->screen() == there && kstvtesting::frameAtCornerOf(w, there);
        };
        ASSERT_TRUE(RdpTestServer::waitUntil([&] { return atCorner(windows[0], 0) && atCorner(windows[1], 1); }))
            << where() << "\n" << TestLog::instance().text().toStdString();

        app().stopRemoteDesktopSession();
        return;
    }

    for (const char *program : {"Xvfb", "Xephyr", "openbox", "openssl", "xdotool", "xwininfo", "xprop"})
        if (testkit::findProgram(program).empty())
            TESTKIT_SKIP_MISSING_TOOL() << program << " is not installed";
    testkit::TempDir dir("kstv-rdpmonitors-ratios");
    const testkit::TwoScreenDisplay screens(800, 600, dir.path());
    ASSERT_TRUE(screens.ready()) << screens.log();
    const testkit::Openbox wm(screens.display(), dir.path());
    ASSERT_TRUE(wm.ready()) << wm.log();

    testkit::ChildProcess::Options opts;
    opts.env = {{"DISPLAY", screens.display()}, {"KSTV_RDPMONITORS_INNER_RUN", "1"}, {"QT_QPA_PLATFORM", "xcb"},
                {"QT_SCREEN_SCALE_FACTORS", "2;1"}, {"XDG_RUNTIME_DIR", dir.path()}};
    std::string out;
    EXPECT_EQ(testkit::runSelf("RdpMonitorsOnScreensOfTwoRatios.*", opts, dir.path(), 150s, &out), 0) << out;
}

// Last: the restriction holds for the rest of the process.
TEST_F(RdpMonitors, PolicyWithoutMoreMonitorsForbidsTheDialog)
{
    startSession(QStringLiteral("&enable-multimon=0"));
    EXPECT_FALSE(action(Action::Monitors)->isEnabled());
    EXPECT_TRUE(ViewerActions::instance()->isRestricted(action(Action::Monitors)));
    app().showDisplayWidget();
    QCoreApplication::processEvents();
    EXPECT_EQ(shownDisplayDialog(), nullptr);
}

int main(int argc, char **argv)
{
    CliSettings cli;
    cli.credentials.username = QStringLiteral("kstv");
    cli.credentials.password = QStringLiteral("Secret-42");
    ViewerParts parts = viewertesting::rdpOnlyParts(makeRdpEngine());
    parts.monitorDialog = &makeMonitorDialog;
    return runViewerAppTests(argc, argv, cli, std::move(parts));
}

// The RDP session's monitor windows on the offscreen platform, fed by an
// engine that is not connected (the test emits its frames and layouts):
// the toolbars' host names and monitor numbers, full screen asked before and
// after the windows exist, and drops handed on for the server's clipboard;
// the "Monitors" dialog joined to the windows' monitor model, the layout an
// edit asks of the server, and the monitor mapping in both window modes.
#include "windows/monitorareaviewer.h"
#include "windows/monitorareawidget.h"
#include "windows/monitordialogwiring.h"
#include "windows/rdpsessionwindows.h"
#include "windows/vmdisplaywidget.h"

#include "entrypoints.h"
#include "monitor-manager.h"
#include "pretty-toolbar.h"

#include <QAction>
#include <QApplication>
#include <QScreen>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

DISPLAY_CONTROL_MONITOR_LAYOUT monitor(int left, int width, bool primary)
{
    DISPLAY_CONTROL_MONITOR_LAYOUT m = {};
    m.Flags = primary ? DISPLAY_CONTROL_MONITOR_PRIMARY : 0;
    m.Left = left;
    m.Width = UINT32(width);
    m.Height = 600;
    m.DesktopScaleFactor = 100;
    return m;
}

class RdpWindows : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_NE(engine.instance(), nullptr); }
    void showDesktop(int width)
    {
        QImage image(width, 600, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        Q_EMIT engine.primaryImageCreated(image);
    }
    QString hostName(MonitorAreaViewer *window) const
    {
        return window->toolbar()->identifierAction()->text();
    }

    EntryPoints engine;
    RdpSessionWindows windows{&engine, nullptr, [] {}};
};

} // namespace

TEST_F(RdpWindows, ToolbarsNameTheHostAndNumberTheMonitors)
{
    windows.setHostName(QStringLiteral("Room %d"));
    showDesktop(1600);
    Q_EMIT engine.monitorsChanged(0, 2, {monitor(0, 800, true), monitor(800, 800, false)});
    ASSERT_EQ(windows.windows().size(), 2);
    EXPECT_EQ(hostName(windows.windows()[0]), "VW identifier: Room 1");
    EXPECT_EQ(hostName(windows.windows()[1]), "VW identifier: Room 2");
    EXPECT_EQ(windows.windows()[1]->displayId(), 1);
    // No name: "guest", numbered as a name without "%d" is.
    windows.setHostName(QString());
    EXPECT_EQ(hostName(windows.windows()[1]), "VW identifier: guest (2)");
}

TEST_F(RdpWindows, FullScreenAskedBeforeTheWindowsComeAppliesWhenTheyDo)
{
    EXPECT_TRUE(windows.setFullScreen(true)) << "remembered for the windows to come";
    showDesktop(800);
    ASSERT_EQ(windows.windows().size(), 1);
    MonitorAreaViewer *window = windows.windows()[0];
    EXPECT_TRUE(window->windowState() & Qt::WindowFullScreen);
    EXPECT_TRUE(window->isVisible());

    EXPECT_TRUE(windows.setFullScreen(false));
    EXPECT_FALSE(window->windowState() & Qt::WindowFullScreen);
    EXPECT_FALSE(windows.isFullScreen());
}

TEST_F(RdpWindows, OneScreenShowsTheFirstMonitorTheOthersAreMinimised)
{
    ASSERT_EQ(QGuiApplication::screens().size(), 1);
    showDesktop(1600);
    Q_EMIT engine.monitorsChanged(0, 2, {monitor(0, 800, true), monitor(800, 800, false)});
    ASSERT_EQ(windows.windows().size(), 2);
    EXPECT_TRUE(windows.setFullScreen(true));
    EXPECT_TRUE(windows.windows()[0]->windowState() & Qt::WindowFullScreen);
    EXPECT_TRUE(windows.windows()[1]->windowState() & Qt::WindowMinimized);
    EXPECT_TRUE(windows.setFullScreen(false));
    EXPECT_FALSE(windows.windows()[0]->windowState() & Qt::WindowFullScreen);
}

TEST_F(RdpWindows, WindowsResizedTogetherAskForOneLayout)
{
    showDesktop(1600);
    Q_EMIT engine.monitorsChanged(0, 2, {monitor(0, 800, true), monitor(800, 800, false)});
    ASSERT_EQ(windows.windows().size(), 2);
    registerMonitorMetaTypes();
    QSignalSpy published(windows.monitorManager(), &MonitorManager::displaysMonitorsSet);
    Q_EMIT windows.windows()[0]->monitorWidget().sizeUpdated(1024, 700);
    Q_EMIT windows.windows()[1]->monitorWidget().sizeUpdated(640, 480);
    Q_EMIT windows.windows()[0]->monitorWidget().sizeUpdated(1000, 700);
    ASSERT_TRUE(published.wait(2000));
    ASSERT_EQ(published.size(), 1);
    using Layout = QMap<int, QMap<int, MonitorData>>;
    const Layout layout = published.at(0).at(0).value<Layout>();
    // The first monitor grew: the second moves along to stay beside it, not under it,
    // centred on the edge they share as the engine's layout repair places monitors.
    EXPECT_EQ(layout[0][0].geometry, QRect(0, 0, 1000, 700));
    EXPECT_TRUE(layout[0][0].isPrimary);
    EXPECT_EQ(layout[0][1].geometry, QRect(1000, 110, 640, 480));
    EXPECT_FALSE(published.wait(300)) << "nothing left pending";
}

TEST_F(RdpWindows, BeforeTheServersLayoutTheResizedWindowIsThePrimaryMonitor)
{
    showDesktop(800);
    ASSERT_EQ(windows.windows().size(), 1);
    registerMonitorMetaTypes();
    QSignalSpy published(windows.monitorManager(), &MonitorManager::displaysMonitorsSet);
    Q_EMIT windows.windows()[0]->monitorWidget().sizeUpdated(640, 480);
    ASSERT_TRUE(published.wait(2000));
    const auto layout = published.at(0).at(0).value<QMap<int, QMap<int, MonitorData>>>();
    ASSERT_EQ(layout[0].size(), 1);
    EXPECT_EQ(layout[0][0].geometry, QRect(0, 0, 640, 480));
    EXPECT_TRUE(layout[0][0].isPrimary);
}

TEST_F(RdpWindows, DropsGoToTheHandler)
{
    QStringList texts;
    QList<QUrl> files;
    windows.setDropHandler([&](const QString &text, const QList<QUrl> &urls) {
        if (urls.isEmpty())
            texts << text;
        files << urls;
    });
    showDesktop(800);
    ASSERT_EQ(windows.windows().size(), 1);
    MonitorAreaWidget &widget = windows.windows()[0]->monitorWidget();
    Q_EMIT widget.textDropped(QStringLiteral("dropped text"));
    Q_EMIT widget.urlListDropped({});
    Q_EMIT widget.urlListDropped({QUrl::fromLocalFile(QStringLiteral("/tmp/a.txt"))});
    EXPECT_EQ(texts, QStringList{"dropped text"});
    EXPECT_EQ(files, QList<QUrl>{QUrl::fromLocalFile(QStringLiteral("/tmp/a.txt"))}) << "an empty list is no drop";
}


TEST_F(RdpWindows, MonitorsDialogMirrorsTheServersLayoutAndPublishesItsEdits)
{
    // Joined before the connection's first frame, as the application joins it.
    VmDisplayWidget dialog(true);
    const auto connections = connectMonitorDialog(windows.monitorManager(), &dialog);
    ASSERT_FALSE(connections.isEmpty());
    showDesktop(1600);
    Q_EMIT engine.monitorsChanged(0, 2, {monitor(0, 800, true), monitor(800, 800, false)});
    ASSERT_NE(dialog.display(0), nullptr) << "the display is made after the dialog joined";
    EXPECT_EQ(dialog.display(0)->monitorsMax(), 2);
    EXPECT_EQ(dialog.display(0)->widthText(), "width: 1600");
    ASSERT_NE(dialog.display(0)->row(1), nullptr);
    EXPECT_EQ(dialog.display(0)->row(0)->getConfig().geometry, QRect(0, 0, 800, 600));
    EXPECT_TRUE(dialog.display(0)->row(0)->getConfig().isPrimary);
    EXPECT_EQ(dialog.display(0)->row(1)->getConfig().geometry, QRect(800, 0, 800, 600));
    EXPECT_FALSE(dialog.display(0)->row(1)->getConfig().isPrimary);

    // "Update": the model publishes the dialog's layout; the stored one waits for the server.
    QVector<QMap<int, QMap<int, MonitorData>>> published;
    QObject::connect(windows.monitorManager(), &MonitorManager::displaysMonitorsSet, &dialog,
                     [&](const QMap<int, QMap<int, MonitorData>> &d) { published << d; });
    dialog.display(0)->row(1)->widthEdit()->setText(QStringLiteral("1024"));
    dialog.onUpdateClicked();
    ASSERT_EQ(published.size(), 1);
    const auto displays = published.at(0);
    EXPECT_EQ(displays.value(0).value(1).geometry, QRect(800, 0, 1024, 600));
    EXPECT_EQ(windows.windows()[1]->monitorWidget().getMonitorArea(), QRect(800, 0, 800, 600));
    for (const QMetaObject::Connection &c : connections)
        QObject::disconnect(c);
}

TEST(RdpWantedLayout, OneEntryPerMonitorFromTheModelAndTheHostScreen)
{
    QScreen *screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    EXPECT_TRUE(RdpSessionWindows::wantedLayout({}, {}).isEmpty()) << "an empty edit asks nothing";
    QMap<int, QMap<int, MonitorData>> noneChecked;
    noneChecked[0];
    EXPECT_TRUE(RdpSessionWindows::wantedLayout(noneChecked, {}).isEmpty()) << "a display without monitors neither";

    QMap<int, QMap<int, MonitorData>> displays;
    MonitorData primary;
    primary.isPrimary = true;
    primary.geometry = QRect(0, 0, 1024, 768);
    primary.scale = 250;  // the model's own scale, millimetres and orientation are not used
    primary.physicalWidth = 999;
    MonitorData second;
    second.geometry = QRect(-640, 100, 640, 480);
    MonitorData third;
    third.geometry = QRect(1024, 0, 800, 600);
    displays[1][0] = third;
    displays[0][1] = second;
    displays[0][0] = primary;
    QVector<MonitorDataIndex> asked;
    const auto layout = RdpSessionWindows::wantedLayout(displays, [&](const MonitorDataIndex &index) -> QScreen * {
        asked << index;
        return nullptr;  // no window: the primary screen
    });
    ASSERT_EQ(layout.size(), 3);
    ASSERT_EQ(asked.size(), 3);
    EXPECT_TRUE(asked[0] == (MonitorDataIndex{0, 0}) && asked[1] == (MonitorDataIndex{0, 1}) &&
                asked[2] == (MonitorDataIndex{1, 0}))
        << "displays, then monitors, in key order";
    const QRect s = screen->geometry();
    const QSizeF mm = screen->physicalSize();
    struct Want {
        UINT32 flags;
        INT32 left, top;
        UINT32 width, height;
    } want[] = {{DISPLAY_CONTROL_MONITOR_PRIMARY, 0, 0, 1024, 768}, {0, -640, 100, 640, 480}, {0, 1024, 0, 800, 600}};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(layout[i].Flags, want[i].flags);
        EXPECT_EQ(layout[i].Left, want[i].left);
        EXPECT_EQ(layout[i].Top, want[i].top);
        EXPECT_EQ(layout[i].Width, want[i].width);
        EXPECT_EQ(layout[i].Height, want[i].height);
        EXPECT_EQ(layout[i].PhysicalWidth, UINT32(want[i].width * mm.width() / s.width()));
        EXPECT_EQ(layout[i].PhysicalHeight, UINT32(want[i].height * mm.height() / s.height()));
        EXPECT_EQ(layout[i].Orientation, UINT32(EntryPoints::rdpScreenOrientation(screen->orientation())));
        EXPECT_EQ(layout[i].DesktopScaleFactor, UINT32(screen->devicePixelRatio() * 100));
        EXPECT_EQ(layout[i].DeviceScaleFactor, 100u);
    }
}

TEST_F(RdpWindows, MappingPlacesTheWindowsInEitherMode)
{
    ASSERT_EQ(QGuiApplication::screens().size(), 1);
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    showDesktop(1600);
    Q_EMIT engine.monitorsChanged(0, 2, {monitor(0, 800, true), monitor(800, 800, false)});
    ASSERT_EQ(windows.windows().size(), 2);
    MonitorAreaViewer *first = windows.windows()[0];
    MonitorAreaViewer *second = windows.windows()[1];

    // Full screen: the one screen shows the first monitor mapped to it.
    windows.setMonitorMapping({{1, 2}, {2, 1}});
    EXPECT_EQ(windows.monitorMapping(), (QMap<int, int>{{1, 2}, {2, 1}}));
    EXPECT_TRUE(windows.setFullScreen(true));
    EXPECT_TRUE(second->windowState() & Qt::WindowFullScreen);
    EXPECT_TRUE(first->windowState() & Qt::WindowMinimized);
    // A mapping applied in full screen keeps it, on the new screens.
    windows.setMonitorMapping({});
    EXPECT_EQ(windows.monitorMapping().value(2), 2) << "empty: the default mapping";
    EXPECT_TRUE(windows.isFullScreen());
    EXPECT_TRUE(first->windowState() & Qt::WindowFullScreen);
    EXPECT_TRUE(second->windowState() & Qt::WindowMinimized);
    // No monitor mapped to a screen there is: nothing can go full screen.
    windows.setMonitorMapping({{1, 3}, {2, 4}});
    EXPECT_FALSE(windows.setFullScreen(true));

    // Window mode: each window to its screen's corner, an unmapped one to the last screen.
    EXPECT_TRUE(windows.setFullScreen(false));
    first->move(screen.bottomRight() + QPoint(500, 500));
    second->move(screen.bottomRight() + QPoint(900, 500));
    windows.setMonitorMapping({{1, 1}});
    EXPECT_EQ(first->pos(), screen.topLeft());
    EXPECT_EQ(second->pos(), screen.topLeft());
    EXPECT_FALSE(first->windowState() & Qt::WindowFullScreen);
}

int main(int argc, char **argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QTemporaryDir runtime;
    setenv("XDG_RUNTIME_DIR", qPrintable(runtime.path()), 1);
    QTemporaryDir config;
    setenv("XDG_CONFIG_HOME", qPrintable(config.path()), 1);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

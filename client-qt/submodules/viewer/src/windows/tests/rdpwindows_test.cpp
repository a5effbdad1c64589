// The RDP session's monitor windows on the offscreen platform, fed by an
// engine that is not connected (the test emits its frames and layouts):
// the toolbars' host names and monitor numbers, full screen asked before and
// after the windows exist, and drops handed on for the server's clipboard.
#include "windows/monitorareaviewer.h"
#include "windows/monitorareawidget.h"
#include "windows/rdpsessionwindows.h"

#include "entrypoints.h"
#include "pretty-toolbar.h"

#include <QAction>
#include <QApplication>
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

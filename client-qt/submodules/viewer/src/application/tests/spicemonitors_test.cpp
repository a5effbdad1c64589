// The "Monitors" dialog's hidden "Disable align" and "Disable position" boxes
// joined to the SPICE main channel, through the application object and the
// real SPICE session part against the library's scripted SPICE server (a
// guest agent that takes monitor configurations): the boxes start from the
// channel's values, and what the user sets reaches the configuration the
// guest receives. On a screen of twice the pixels beside one of the plain ratio,
// the monitor window of QEMU's guest shows it pixel for pixel on the screen the
// mapping puts it on. One application object per process.
#include "viewerapp_testmain.h"
#include "monitordialog_support.h"
#include "viewertesting_support.h"

#include "application/viewerapplication.h"
#include "application/viewerparts.h"
#include "monitor-manager.h"
#include "qmp_support.h"
#include "session_support.h"
#include "windows/monitorareaviewer.h"
#include "windows/monitorareawidget.h"
#include "windows/vieweractions.h"
#include "windows/vmdisplaywidget.h"

#include <QAction>
#include <QCheckBox>
#include <QLineEdit>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QTest>
#include <QWindow>

#include <testkit/testkit.h>
#include <testkit/skip.h>

#include <chrono>
#include <cstdint>
#include <regex>
#include <string>

using session_test::QemuSpice;
using session_test::ScriptedServer;
using viewertesting::TestLog;

namespace {

using viewertesting::shownDisplayDialog;
using viewertesting::waitFor;

ViewerApplication &app() { return *ViewerApplication::instance(); }

uint32_t le32(const std::string &hex, size_t byte)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--)
        v = (v << 8) | uint32_t(std::stoul(hex.substr(2 * (byte + size_t(i)), 2), nullptr, 16));
    return v;
}

/** The agent monitor configurations the server received: flags and the first monitor's "WxH+X+Y". */
struct Config
{
    uint32_t flags = 0;
    std::string first;
};

std::vector<Config> monitorConfigs(const std::string &report)
{
    std::vector<Config> out;
    static const std::regex line("\"event\": \"agent\", \"type\": 2, \"size\": (\\d+), \"payload\": \"([0-9a-f]*)\"");
    for (auto it = std::sregex_iterator(report.begin(), report.end(), line); it != std::sregex_iterator(); ++it) {
        const std::string payload = (*it)[2];
        if (payload.size() < 2 * 28)
            continue;
        Config c;
        c.flags = le32(payload, 4);
        c.first = std::to_string(le32(payload, 12)) + "x" + std::to_string(le32(payload, 8)) + "+" +
                  std::to_string(int32_t(le32(payload, 20))) + "+" + std::to_string(int32_t(le32(payload, 24)));
        out.push_back(c);
    }
    return out;
}

MonitorAreaViewer *monitorWindow()
{
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (auto *window = qobject_cast<MonitorAreaViewer *>(widget))
            return window;
    return nullptr;
}

VmDisplayWidget *displayDialog()
{
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (auto *dialog = qobject_cast<VmDisplayWidget *>(widget))
            return dialog;
    return nullptr;
}

QCheckBox *box(VmDisplayWidget *dialog, const char *text)
{
    for (QCheckBox *b : dialog->findChildren<QCheckBox *>())
        if (b->text() == QLatin1String(text))
            return b;
    return nullptr;
}

/** The run on the two X screens, started by the test of the same name. */
bool inner()
{
    return qEnvironmentVariableIsSet("KSTV_SPICEMONITORS_INNER_RUN");
}

} // namespace

TEST(SpiceMonitorDialog, AlignAndPositionBoxesFollowAndSetTheMainChannel)
{
    ScriptedServer server("display-agent", {"--linger", "60"});
    ASSERT_TRUE(server.ok()) << server.log();
    SettingsMap settings;
    settings["virt-viewer"]["type"] = "spice";
    settings["virt-viewer"]["host"] = "127.0.0.1";
    settings["virt-viewer"]["port"] = QString::number(server.port());
    settings["kestravon"]["reconnectionAttempts"] = "0";
    app().setSessionType(SESSION_SPICE);
    app().setSettingsSpiceOrva(settings);
    app().startApp();

    // The guest draws; the user widens the window and the guest is told its size: its
    // agent takes configurations.
    ASSERT_TRUE(waitFor([&] {
        MonitorAreaViewer *w = monitorWindow();
        return w != nullptr && w->isVisible() && w->monitorWidget().mark() != 0;
    })) << server.log() << TestLog::instance().text().toStdString();
    monitorWindow()->resize(monitorWindow()->minimumWidth() + 40, 300);
    ASSERT_TRUE(waitFor([&] { return !monitorConfigs(server.report()).empty(); }))
        << server.log() << TestLog::instance().text().toStdString();
    ASSERT_NE(app().monitorDialog(), nullptr);
    VmDisplayWidget *dialog = displayDialog();
    ASSERT_NE(dialog, nullptr);
    QCheckBox *align = box(dialog, "Disable align");
    QCheckBox *position = box(dialog, "Disable position");
    ASSERT_TRUE(align != nullptr && position != nullptr);
    // The channel's own values: the library starts with positions disabled and
    // alignment on, which still lets the guest use the positions.
    EXPECT_FALSE(align->isChecked());
    EXPECT_TRUE(position->isChecked());
    EXPECT_EQ(monitorConfigs(server.report()).back().flags & 1u, 1u);

    ViewerActions::instance()->action(ViewerActions::Action::Monitors)->trigger();
    ASSERT_TRUE(waitFor([&] { return dialog->isVisible() && dialog->display(0) && dialog->display(0)->row(0); }));
    MonitorManager *model = app().monitorModel();
    const void *editor = app().monitorDialog()->editorToken();
    // Sends the dialog's layout with the first monitor at x = 100; the next waits
    // until the dialog's (and the window's) hold on the model is over.
    auto update = [&](const char *what) {
        // The window's resize above holds the model for a moment as well.
        EXPECT_TRUE(waitFor([&] {
            return !model->checkCurrentEditor(editor) && !model->checkCurrentEditor(app().monitorWindows());
        })) << what;
        const size_t before = monitorConfigs(server.report()).size();
        dialog->display(0)->row(0)->xEdit()->setText(QStringLiteral("100"));
        dialog->onUpdateClicked();
        EXPECT_TRUE(waitFor([&] { return monitorConfigs(server.report()).size() > before; })) << what;
        return monitorConfigs(server.report()).back();
    };
    auto x = [](const Config &c) { return c.first.substr(c.first.find('+')); };

    // Aligned by the library: the monitor starts at 0 whatever the dialog asked.
    Config sent = update("aligned");
    EXPECT_EQ(x(sent), "+0+0") << sent.first;
    EXPECT_EQ(sent.flags & 1u, 1u);

    // "Disable align" as well: the guest is told not to use the positions, which go unaligned.
    align->setChecked(true);
    sent = update("align and position disabled");
    EXPECT_EQ(sent.flags & 1u, 0u);
    EXPECT_EQ(x(sent), "+100+0") << sent.first;

    // Positions on again: used, as asked.
    position->setChecked(false);
    sent = update("align disabled");
    EXPECT_EQ(sent.flags & 1u, 1u) << "positions are used while one of the two is off";
    EXPECT_EQ(x(sent), "+100+0") << sent.first;

    // Back as the channel started: aligned again.
    align->setChecked(false);
    position->setChecked(true);
    sent = update("as started");
    EXPECT_EQ(sent.flags & 1u, 1u);
    EXPECT_EQ(x(sent), "+0+0") << sent.first;

    dialog->close();
    app().stopRemoteDesktopSession();
}

int main(int argc, char **argv)
{
    return runViewerAppTests(argc, argv, CliSettings(), makeViewerParts());
}

// A screen at twice the pixels beside one at the plain ratio: the monitor window shows the guest's
// 640x480 monitor pixel for pixel on the screen the mapping puts it on, 240 rows high on the first
// (as wide as that screen lets the toolbar be) and 640x480 on the second, moved there and back,
// and the guest is never asked for a size the window went through on the way.
TEST(SpiceMonitorsOnScreensOfTwoRatios, TheWindowIsSizedForTheScreenItLandsOn)
{
    using namespace std::chrono_literals;
    if (inner()) {
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
        ASSERT_TRUE(waitFor([] { return QGuiApplication::screens().size() == 2; }));
        const QList<QScreen *> screens = QGuiApplication::screens();
        ASSERT_EQ(screens.at(0)->devicePixelRatio(), 2.0);
        ASSERT_EQ(screens.at(1)->devicePixelRatio(), 1.0);
        QemuSpice::Options o;
        o.kernel = testkit::binaryDir() + "/qxl-guest/qxl-guest.elf";
        ASSERT_TRUE(testkit::fileExists(o.kernel)) << o.kernel;
        QemuSpice qemu(o);
        ASSERT_TRUE(qemu.ok());
        Qmp qmp(qemu.qmpSocket());
        ASSERT_TRUE(qmp.ok());
        ASSERT_TRUE(qmp.command("{\"execute\":\"cont\"}"));
        ASSERT_TRUE(waitFor([&] { return testkit::readFile(qemu.serialFile()).find("done\n") != std::string::npos; },
                            90000))
            << testkit::readFile(qemu.serialFile());

        SettingsMap settings;
        settings["virt-viewer"]["type"] = "spice";
        settings["virt-viewer"]["host"] = "127.0.0.1";
        settings["virt-viewer"]["port"] = QString::number(qemu.port());
        settings["kestravon"]["server-id"] = "s-ratios";
        settings["kestravon"]["reconnectionAttempts"] = "0";
        app().setSessionType(SESSION_SPICE);
        app().setSettingsSpiceOrva(settings);
        app().startApp();
        MonitorAreaViewer *window = nullptr;
        ASSERT_TRUE(waitFor([&] {
            window = monitorWindow();
            return window != nullptr && window->isVisible() && window->monitorWidget().mark() != 0 &&
                   window->monitorWidget().getMonitorArea().size() == QSize(640, 480);
        }, 60000)) << TestLog::instance().text().toStdString();

        auto where = [&] {
            const QRect g = window->geometry();
            return std::to_string(g.x()) + "," + std::to_string(g.y()) + " " + std::to_string(g.width()) + "x" +
                   std::to_string(g.height()) + " screen " +
                   std::to_string(QGuiApplication::screens().indexOf(window->windowHandle()->screen()));
        };
        // The window's size on the X server, as the window manager let it be.
        auto granted = [&] {
            QProcess xdotool;
            xdotool.start(QStringLiteral("xdotool"),
                          {QStringLiteral("getwindowgeometry"), QString::number(window->winId())});
            xdotool.waitForFinished(10000);
            static const QRegularExpression geometry(QStringLiteral("Geometry: (\\d+)x(\\d+)"));
            const QRegularExpressionMatch m = geometry.match(QString::fromUtf8(xdotool.readAllStandardOutput()));
            return m.hasMatch() ? QSize(m.captured(1).toInt(), m.captured(2).toInt()) : QSize();
        };
        // On @p screen, the guest's rows one to one, and its columns too: the window has the guest's
        // 640 columns, or more where the toolbar is wider (on the screen of twice the pixels, whose
        // 400 device-independent pixels are narrower than the toolbar, at most that screen's width).
        auto pixelForPixel = [&](int screen) {
            QScreen *there = QGuiApplication::screens().at(screen);
            const qreal ratio = there->devicePixelRatio();
            const QSize widget = window->monitorWidget().size();
            const QSize device(qRound(widget.width() * ratio), qRound(widget.height() * ratio));
            const QSize native = granted();
            const bool columns = ratio == 1.0 ? device.width() == 640 : device.width() >= 640 && device.width() <= 800;
            return window->isVisible() && window->windowHandle()->isExposed() &&
                   window->windowHandle()->screen() == there && columns && device.height() == 480 && native == device;
        };
        // Placed by the first mapping on the screen of twice the pixels, moved to the other one,
        // then back.
        ASSERT_TRUE(waitFor([&] {
            return TestLog::instance().text().contains(QLatin1String("apply default monitors placement")) &&
                   pixelForPixel(0);
        }, 30000)) << where() << "\n" << TestLog::instance().text().toStdString();
        app().applyMonitorMapping({{1, 2}});
        ASSERT_TRUE(waitFor([&] { return pixelForPixel(1); }, 30000))
            << where() << "\n" << TestLog::instance().text().toStdString();
        app().applyMonitorMapping({{1, 1}});
        ASSERT_TRUE(waitFor([&] { return pixelForPixel(0); }, 30000))
            << where() << "\n" << TestLog::instance().text().toStdString();
        // The guest was never asked for a size: the window took its monitor's each time.
        EXPECT_FALSE(TestLog::instance().text().contains(QLatin1String("asks for")))
            << TestLog::instance().text().toStdString();

        app().stopRemoteDesktopSession();
        return;
    }

    for (const char *program : {"Xvfb", "Xephyr", "openbox", "xdotool", "qemu-system-x86_64"})
        if (testkit::findProgram(program).empty())
            TESTKIT_SKIP_MISSING_TOOL() << program << " is not installed";
    {
        QemuSpice::Options o;
        QemuSpice probe(o);
        if (!probe.ok())
            TESTKIT_SKIP_MISSING_TOOL() << "qemu-system-x86_64 with SPICE is not available";
    }
    testkit::TempDir dir("kstv-spicemonitors-ratios");
    const testkit::TwoScreenDisplay screens(800, 600, dir.path());
    ASSERT_TRUE(screens.ready()) << screens.log();
    const testkit::Openbox wm(screens.display(), dir.path());
    ASSERT_TRUE(wm.ready()) << wm.log();

    testkit::ChildProcess::Options opts;
    opts.env = {{"DISPLAY", screens.display()}, {"KSTV_SPICEMONITORS_INNER_RUN", "1"}, {"QT_QPA_PLATFORM", "xcb"},
                {"QT_SCREEN_SCALE_FACTORS", "2;1"}, {"XDG_RUNTIME_DIR", dir.path()}};
    std::string out;
    EXPECT_EQ(testkit::runSelf("SpiceMonitorsOnScreensOfTwoRatios.*", opts, dir.path(), 200s, &out), 0) << out;
}

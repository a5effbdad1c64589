// The viewer's SPICE session through its own in-viewer proxy and websockify
// (the gateway) to QEMU's SPICE server running the QXL guest: the session
// opens, the monitor window shows what QEMU's screendump shows, and each
// channel's gateway socket carries the channel's DSCP mark. The application
// object with the program's own parts; one per process.
#include "viewerapp_testmain.h"
#include "viewertesting_support.h"

#include "application/viewerapplication.h"
#include "application/viewerparts.h"
#include "windows/monitorareaviewer.h"
#include "windows/monitorareawidget.h"

#include "qmp_support.h"
#include "screendump_support.h"
#include "session_support.h"

#include <QApplication>
#include <QSettings>
#include <QTemporaryDir>

#include <testkit/testkit.h>
#include <testkit/skip.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include <set>

using session_test::QemuSpice;
using viewertesting::TestLog;

namespace {

bool pumpUntil(const std::function<bool()> &condition, std::chrono::seconds timeout)
{
    return testkit::waitUntil([&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return condition();
    }, timeout);
}

/** The IPv4 TOS bytes of this process's TCP sockets whose peer is 127.0.0.1:port. */
std::multiset<int> tosOfSocketsTo(int port)
{
    std::multiset<int> found;
    DIR *d = opendir("/proc/self/fd");
    while (dirent *e = readdir(d)) {
        const int fd = atoi(e->d_name);
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        if (fd > 2 && getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
            ntohs(peer.sin_port) == port) {
            int tos = -1;
            socklen_t tlen = sizeof tos;
            getsockopt(fd, IPPROTO_IP, IP_TOS, &tos, &tlen);
            found.insert(tos);
        }
    }
    closedir(d);
    return found;
}

MonitorAreaViewer *monitorWindow()
{
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (auto *viewer = qobject_cast<MonitorAreaViewer *>(w))
            return viewer;
    }
    return nullptr;
}

} // namespace

TEST(Gateway, SpiceSessionThroughTheInViewerProxyShowsTheGuestAndMarksItsChannels)
{
    for (const char *program : {"websockify", "qemu-system-x86_64"}) {
        if (testkit::findProgram(program).empty())
            TESTKIT_SKIP_MISSING_TOOL() << program << " is not installed";
    }
    QemuSpice::Options o;
    o.kernel = testkit::binaryDir() + "/qxl-guest/qxl-guest.elf";
    ASSERT_TRUE(testkit::fileExists(o.kernel)) << o.kernel;
    QemuSpice qemu(o);
    if (!qemu.ok())
        TESTKIT_SKIP_MISSING_TOOL() << "qemu-system-x86_64 with SPICE is not available";
    Qmp qmp(qemu.qmpSocket());
    ASSERT_TRUE(qmp.ok());

    // websockify as the gateway in front of QEMU.
    const int gatewayPort = testkit::freeLoopbackPort();
    testkit::ChildProcess::Options go;
    go.stdoutFile = qemu.dir() + "/websockify.out";
    go.stderrFile = qemu.dir() + "/websockify.err";
    // websockify stopped right after it began to listen may miss the SIGTERM.
    go.sigkillAllowed = true;
    testkit::ChildProcess gateway({testkit::findProgram("websockify"), "127.0.0.1:" + std::to_string(gatewayPort),
                                   "127.0.0.1:" + std::to_string(qemu.port())},
                                  go);
    ASSERT_TRUE(testkit::waitForPort(gatewayPort, std::chrono::seconds(20)));

    SettingsMap settings;
    settings["virt-viewer"]["type"] = "spice";
    settings["virt-viewer"]["host"] = "spice.example";
    settings["virt-viewer"]["port"] = "5900";
    settings["kestravon"]["proxy"] = QStringLiteral("ws://127.0.0.1:%1/").arg(gatewayPort);
    settings["kestravon"]["ssl-verify"] = "0";
    settings["kestravon"]["reconnectionAttempts"] = "0";
    settings["kestravon"]["orva_channels\\main\\dscp"] = "46";
    settings["kestravon"]["orva_channels\\display\\dscp"] = "34";
    ViewerApplication &app = *ViewerApplication::instance();
    app.setSessionType(SESSION_SPICE);
    app.setSettingsSpiceOrva(settings);
    app.startApp();
    ASSERT_EQ(TestLog::instance().lines("IternalPaneProxy has been started!").size(), 1) << TestLog::instance().text().toStdString();

    // The display channel is open once the window shows the guest's surface.
    ASSERT_TRUE(pumpUntil([] {
        MonitorAreaViewer *w = monitorWindow();
        return w != nullptr && w->isVisible() && w->monitorWidget().mark() != 0;
    }, std::chrono::seconds(60)))
        << TestLog::instance().text().toStdString() << testkit::readFile(go.stderrFile);
    ASSERT_TRUE(qmp.command("{\"execute\":\"cont\"}"));
    ASSERT_TRUE(pumpUntil([&] { return testkit::readFile(qemu.serialFile()).find("done\n") != std::string::npos; },
                          std::chrono::seconds(90)))
        << testkit::readFile(qemu.serialFile());
    // The window has every drawing once it shows the guest's last one, its
    // mark (8x8 of 0x12ab34 at (632,472)): the server sends the drawings in
    // the guest's order. Then it shows what QEMU shows, compared once.
    QImage picture;
    ASSERT_TRUE(pumpUntil([&] {
        picture = monitorWindow()->monitorWidget().snapshot();
        if (picture.size() != QSize(640, 480))
            return false;
        for (int y = 472; y < 480; y++)
            for (int x = 632; x < 640; x++)
                if ((picture.pixel(x, y) & 0xffffff) != 0x12ab34u)
                    return false;
        return true;
    }, std::chrono::seconds(30)))
        << "the guest's last drawing never showed";
    const std::string shot = qemu.dir() + "/shot.ppm";
    ASSERT_TRUE(qmp.command("{\"execute\":\"screendump\",\"arguments\":{\"filename\":\"" + shot + "\"}}"));
    const QImage reference(QString::fromStdString(shot));
    ASSERT_EQ(reference.size(), picture.size());
    EXPECT_EQ(compareWithScreendump(picture, reference).diff, 0) << "the window shows what QEMU shows";

    // One WebSocket to the gateway per channel; main and display carry their marks.
    std::multiset<int> marks;
    EXPECT_TRUE(pumpUntil([&] {
        marks = tosOfSocketsTo(gatewayPort);
        return marks.count(46 << 2) == 1 && marks.count(34 << 2) == 1;
    }, std::chrono::seconds(20)))
        << marks.size() << " gateway sockets\n" << TestLog::instance().text().toStdString();
    EXPECT_GE(marks.size(), 3u) << "main, display, inputs, cursor...";
    EXPECT_TRUE(TestLog::instance().lines("can't find tcp socket pair").isEmpty())
        << TestLog::instance().text().toStdString();

    app.stopRemoteDesktopSession();
}

int main(int argc, char **argv)
{
    return runViewerAppTests(argc, argv, CliSettings(), makeViewerParts());
}

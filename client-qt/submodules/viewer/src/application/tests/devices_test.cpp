// Device redirection control of the application object: the policy switch
// of each device action, and a SPICE session through the real session part
// against QEMU, whose printer port is relayed to this test playing the
// guest's print service; the print job lands in a private cupsd's queue.
// One application object per process: the test's main makes it.
#include "viewerapp_testmain.h"
#include "idle_parts.h"
#include "viewertesting_support.h"

#include "application/redirectionsettings.h"
#include "application/viewerapplication.h"
#include "application/viewerparts.h"
#include "cameramanager.h"

#include "cupsd_support.h"
#include "relayguest_support.h"
#include "session_support.h"
#include "spiceprintmanager.h"
#include "vdi_pcsc.h"
#include "vmprinterswidget.h"
#include "vpcd_support.h"
#include "webdav_support.h"
#include "qspicesharingdirwidget.h"
#include "application/qspicepcscwidget.h"
#include "windows/vieweractions.h"
#include "reconnect-window.h"

#include "testing/eventwait.h"

#include <QAction>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>

#include <winscard.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <testkit/skip.h>

using viewertesting::TestLog;

namespace {

ViewerApplication &app() { return *ViewerApplication::instance(); }

using kstvtesting::waitFor;

// The serial-relay guest's kernel (fixtures/qxl-guest), which QEMU boots for the tests that play its guest.
std::string relayGuestKernel() { return testkit::binaryDir() + "/qxl-guest/serial-relay.elf"; }

SettingsMap withKestravon(std::initializer_list<std::pair<const char *, const char *>> values)
{
    SettingsMap s;
    for (const auto &v : values)
        s["kestravon"][QLatin1String(v.first)] = QLatin1String(v.second);
    return s;
}

struct ActionState
{
    bool enabled;
    bool checked;
    QString tooltip;
    bool operator==(const ActionState &o) const
    {
        return enabled == o.enabled && checked == o.checked && tooltip == o.tooltip;
    }
};
std::ostream &operator<<(std::ostream &os, const ActionState &s)
{
    return os << "{enabled " << s.enabled << ", checked " << s.checked << ", \"" << s.tooltip.toStdString() << "\"}";
}
ActionState stateOf(QAction *a) { return {a->isEnabled(), a->isChecked(), a->toolTip()}; }

// A stopped session asks the application to quit. In the program that ends
// the main loop, and the next main loop starts clean; these tests run no main
// loop, so the quit stays pending and every later exec() (a dialog's) would
// return at once. The main loop runs here once to take it.
void takeQuit()
{
    QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
}

void endSession()
{
    app().stopRemoteDesktopSession();
    takeQuit();
}

bool pcscDialogShown()
{
    for (QWidget *w : QApplication::topLevelWidgets())
        if (qobject_cast<QSpicePcscWidget *>(w) != nullptr)
            return true;
    return false;
}

// The guest's WebDAV client on the relay socket of a guest whose serial
// line is the session's WebDAV port: one request of a client and its whole
// response.
// Starts the application's SPICE session on QEMU's @p port, with these items
// of the "kestravon" group.
void startSpiceSession(int port, const QMap<QString, QString> &kestravon = {})
{
    SettingsMap s;
    s["virt-viewer"]["type"] = "spice";
    s["virt-viewer"]["host"] = "127.0.0.1";
    s["virt-viewer"]["port"] = QString::number(port);
    for (auto it = kestravon.cbegin(); it != kestravon.cend(); ++it)
        s["kestravon"][it.key()] = it.value();
    app().setSessionType(SESSION_SPICE);
    app().setSettingsSpiceOrva(s);
    app().startApp();
}

struct GuestDav
{
    explicit GuestDav(int socket) : fd(socket) {}

    webdav_test::HttpResponse exchange(uint64_t id, const std::string &req)
    {
        const std::string bytes = webdav_test::frame(id, req);
        for (size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n > 0)
                done += size_t(n);
            else
                usleep(1000);
        }
        webdav_test::HttpResponse r;
        EXPECT_TRUE(waitFor([&] {
            char buf[65536];
            for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
                inbox.append(buf, size_t(n));
            while (inbox.size() >= 10) {
                uint64_t client = 0;
                for (int i = 7; i >= 0; i--)
                    client = client << 8 | uint8_t(inbox[size_t(i)]);
                const size_t size = uint8_t(inbox[8]) | size_t(uint8_t(inbox[9])) << 8;
                if (inbox.size() < 10 + size)
                    break;
                conns[client].data.append(inbox, 10, size);
                inbox.erase(0, 10 + size);
            }
            return webdav_test::parseResponse(conns[id].data, &r);
        }, 20000)) << conns[id].data.substr(0, 300);
        conns[id].data.erase(0, r.length);
        return r;
    }

    int fd;
    std::string inbox;
    std::map<uint64_t, webdav_test::Conn> conns;
};

} // namespace

TEST(Devices, PolicySwitchOfEachAction)
{
    const DeviceActions &actions = app().deviceActions();
    ASSERT_TRUE(actions.camera && actions.printers && actions.smartcards && actions.microphone);
    EXPECT_EQ(stateOf(actions.printers), (ActionState{false, false, "Channel not available"}));

    struct Case {
        const char *name;
        const char *key;
        const char *value;
        QAction *action;
        std::function<void()> event;
        ActionState want;
        const char *logLine;
    };
    auto webcam = [] { app().webcamOpened(0, true); };
    auto printer = [] { app().printerOpened(1, true); };
    auto smartcard = [] { app().smartcardOpened(2, true); };
    const Case cases[] = {
        {"camera allowed when missing", "x", "", actions.camera, webcam, {true, false, "Webcams forwarding"},
         "ViewerApplication:: activate 'Webcamera' menu button"},
        {"camera 1", "enable-camera", "1", actions.camera, webcam, {true, false, "Webcams forwarding"}, nullptr},
        {"camera 0", "enable-camera", "0", actions.camera, webcam, {false, false, "Restricted by policy"},
         "ViewerApplication:: 'Webcamera' menu button disabled by policies"},
        {"camera not a number restricts", "enable-camera", "no", actions.camera, webcam,
         {false, false, "Restricted by policy"}, nullptr},
        {"printer missing", "x", "", actions.printers, printer, {true, false, "Printers forwarding"},
         "ViewerApplication:: activate 'Printer' menu button"},
        {"printer 0", "enable-printer", "0", actions.printers, printer, {false, false, "Restricted by policy"},
         "ViewerApplication:: 'Printer' menu button disabled by policies"},
        {"printer 1", "enable-printer", "1", actions.printers, printer, {true, false, "Printers forwarding"}, nullptr},
        // A value that is not a policy restricts as "0" does.
        {"printer 5 restricts", "enable-printer", "5", actions.printers, printer, {false, false, "Restricted by policy"},
         "ViewerApplication:: 'Printer' menu button disabled by policies"},
        {"printer 2", "enable-printer", "2", actions.printers, printer, {true, false, "Printers forwarding"}, nullptr},
        {"printer text restricts", "enable-printer", "abc", actions.printers, printer,
         {false, false, "Restricted by policy"}, nullptr},
        {"smart cards 0", "enable-pcsc", "0", actions.smartcards, smartcard, {false, false, "Restricted by policy"},
         "ViewerApplication:: 'Smartcard' menu button disabled by policies"},
        // Allowed, but nothing saved, no filter: nothing starts.
        {"smart cards allowed", "enable-pcsc", "2", actions.smartcards, smartcard,
         {true, false, "Smartcard forwarding"}, "ViewerApplication:: activate 'Smartcard' menu button"},
    };
    for (const Case &c : cases) {
        TestLog::instance().mark();
        app().applySettings(withKestravon({{c.key, c.value}}));
        c.action->setChecked(true);
        c.event();
        EXPECT_EQ(stateOf(c.action).enabled, c.want.enabled) << c.name;
        EXPECT_EQ(stateOf(c.action).tooltip, c.want.tooltip) << c.name;
        if (c.logLine != nullptr) {
            EXPECT_EQ(TestLog::instance().lines(QLatin1String(c.logLine)).size(), 1) << c.name;
        }
    }
    EXPECT_TRUE(TestLog::instance().lines(QStringLiteral("kstv_pcsc_alias is NULL")).isEmpty());

    app().micOpened(true);
    EXPECT_EQ(stateOf(actions.microphone), (ActionState{true, false, "Microphone forwarding"}));
    app().micOpened(false);
    EXPECT_EQ(stateOf(actions.microphone), (ActionState{false, false, "Restricted by policy"}));

    // Without a session the dialogs do not open.
    TestLog::instance().mark();
    app().showPrintersWidget();
    EXPECT_EQ(TestLog::instance().lines(QStringLiteral("Error while opening widget - no session")).size(), 1);
    app().showPcscWidget();
    EXPECT_EQ(TestLog::instance().lines(QStringLiteral("showPcscWidget: kstv_pcsc_alias is NULL")).size(), 1);
}

TEST(Devices, WarningsWaitForAWindow)
{
    TestLog::instance().mark();
    app().appendWarnRedirectDeviceMessages({QStringLiteral("first")});
    app().appendWarnRedirectDeviceMessages({QStringLiteral("second")});
    QWidget window;
    window.show();
    app().checkWarnRedirectDeviceMessages();
    EXPECT_TRUE(app().warnRedirectDeviceMessages().isEmpty());
    EXPECT_EQ(TestLog::instance().lines(QStringLiteral("Show   MessageBox: first")).size(), 1);
    app().checkWarnRedirectDeviceMessages();
    EXPECT_EQ(TestLog::instance().lines(QStringLiteral("Show   MessageBox")).size(), 1);
}

TEST(Devices, CameraDialogWithoutCamerasUnchecksTheAction)
{
    // With a camera the dialog would run modally.
    if (testkit::fileExists("/dev/video0"))
        TESTKIT_SKIP_MACHINE_LACKS() << "a machine without a camera: this one has /dev/video0";
    QAction *camera = app().deviceActions().camera;
    camera->setEnabled(true);
    camera->setChecked(true);
    app().showCameraWidget(true);
    EXPECT_FALSE(camera->isChecked());
    app().showCameraWidget(false);
}

TEST(Devices, SpiceSessionServesTheGuestsPrintService)
{
    PrivateCupsd cupsd;
    ASSERT_TRUE(cupsd.ok());
    ASSERT_TRUE(cupsd.addQueue("Office"));
    ASSERT_TRUE(cupsd.addQueue("Lab"));

    ASSERT_TRUE(testkit::fileExists(relayGuestKernel())) << relayGuestKernel();
    session_test::RelayQemu relay("kstv_printer");
    if (!relay.started())
        TESTKIT_SKIP_MISSING_TOOL() << relay.error();
    ASSERT_TRUE(relay.ok()) << relay.error();
    session_test::QemuSpice &qemu = relay.qemu();
    RelayGuest guest(relay.takeGuestSocket());

    SettingsMap s;
    s["virt-viewer"]["type"] = "spice";
    s["virt-viewer"]["host"] = "127.0.0.1";
    s["virt-viewer"]["port"] = QString::number(qemu.port());
    s["kestravon"]["enable-printer"] = "2";
    app().setSessionType(SESSION_SPICE);
    app().setSettingsSpiceOrva(s);
    app().startApp();
    ASSERT_TRUE(
        waitFor([] { return app().printManager() != nullptr && app().printManager()->getChannelState(); }, 20000))
        << TestLog::instance().text().toStdString();
    QAction *printers = app().deviceActions().printers;
    EXPECT_TRUE(printers->isEnabled());
    EXPECT_EQ(printers->toolTip(), "Printers forwarding");

    EXPECT_EQ(RelayGuest::methodType(guest.take()), "discovery/notification");
    const QByteArray discovery = RelayGuest::frameOf(RelayGuest::message("discovery", "request"));
    // The port may report its name and its opening apart: wait until every
    // notification is in before asking.
    while (RelayGuest::methodType(guest.take(std::chrono::seconds(1))) == "discovery/notification") {
    }
    guest.send(discovery);
    QJsonObject answer = guest.take();
    ASSERT_EQ(RelayGuest::methodType(answer), "discovery/response");
    EXPECT_EQ(RelayGuest::deviceNames(answer), "Lab,Office");

    const QByteArray ps("%!PS\n/Helvetica findfont 24 scalefont setfont 72 700 moveto (Viewer port text) show showpage\n");
    guest.send(RelayGuest::frameOf(RelayGuest::message(
        "sendfile", "notification", RelayGuest::announce(QStringLiteral("v1"), ps.size(), 64, QStringLiteral("Lab"), 1))));
    EXPECT_EQ(RelayGuest::statusOf(guest.serveFile(QStringLiteral("v1"), ps)),
              "200 OK Print job was added successfully (id:v1)");
    const std::string spooled = cupsd.waitJob(1);
    ASSERT_EQ(spooled.compare(0, 5, "%PDF-"), 0);
    testkit::TempDir dir("kstv-devices");
    testkit::writeFile(dir.file("job.pdf"), spooled);
    std::string text;
    if (testkit::runProgram({"pdftotext", dir.file("job.pdf"), "-"}, &text) == 0) {
        EXPECT_NE(text.find("Viewer port text"), std::string::npos) << text;
    }

    // The printers dialog: "Office" unchecked and Ok; the guest is told and
    // no longer finds it.
    // The printers are listed off the GUI thread: the dialog fills once the
    // list arrives.
    QSignalSpy listed(app().printManager(), &SpicePrintManager::updatePrinterList);
    QTimer::singleShot(0, [&listed] {
        auto *dialog = qobject_cast<VmPrintersWidget *>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        if (listed.isEmpty())
            ASSERT_TRUE(listed.wait(30000));
        ASSERT_EQ(dialog->list()->count(), 2);
        for (int i = 0; i < dialog->list()->count(); ++i)
            if (dialog->list()->item(i)->text() == "Office")
                dialog->list()->item(i)->setCheckState(Qt::Unchecked);
        dialog->findChild<QPushButton *>(QStringLiteral("okButton"))->click();
    });
    printers->trigger();
    EXPECT_TRUE(printers->isChecked());
    EXPECT_EQ(RelayGuest::methodType(guest.take()), "discovery/notification");
    guest.send(discovery);
    EXPECT_EQ(RelayGuest::deviceNames(guest.take()), "Lab");

    // The guest closing and opening its port again keeps the user's choice:
    // "Office" stays withdrawn and a job for it is refused. Each event shows
    // the port as it is (QEMU's stays open) with "Lab" offered.
    app().printerOpened(0, false);
    EXPECT_TRUE(printers->isChecked()) << "the port is open and offers Lab";
    app().printerOpened(0, true);
    EXPECT_TRUE(printers->isChecked()) << "the port is open and offers Lab";
    while (RelayGuest::methodType(guest.take(std::chrono::seconds(1))) == "discovery/notification") {
    }
    guest.send(discovery);
    EXPECT_EQ(RelayGuest::deviceNames(guest.take()), "Lab");
    guest.send(RelayGuest::frameOf(RelayGuest::message(
        "sendfile", "notification", RelayGuest::announce(QStringLiteral("v0"), ps.size(), 64, QStringLiteral("Office"), 1))));
    EXPECT_EQ(RelayGuest::statusOf(guest.take()), "400 Send file message data object is not valid : printer is not found");
    EXPECT_EQ(cupsd.jobCount(), 1);

    // Policy 0 from now on: the next port event leaves the printer port. The
    // guest's discovery and a job for a printer it knew get no answer, and
    // nothing reaches the print queue.
    s["kestravon"]["enable-printer"] = "0";
    app().applySettings(s);
    app().printerOpened(0, true);
    EXPECT_FALSE(printers->isEnabled());
    EXPECT_FALSE(printers->isChecked());
    EXPECT_EQ(app().printManager()->getEnablePolicy(), PrinterStorage::AllDisabled);
    EXPECT_FALSE(app().printManager()->getChannelState());
    guest.send(discovery);
    guest.send(RelayGuest::frameOf(RelayGuest::message(
        "sendfile", "notification", RelayGuest::announce(QStringLiteral("v2"), ps.size(), 64, QStringLiteral("Lab"), 1))));
    EXPECT_TRUE(guest.take(std::chrono::seconds(3)).isEmpty());
    EXPECT_EQ(cupsd.jobCount(), 1);

    // Printing allowed again: the port is joined again and offers the printers.
    s["kestravon"]["enable-printer"] = "2";
    app().applySettings(s);
    app().printerOpened(0, true);
    EXPECT_TRUE(printers->isEnabled());
    EXPECT_TRUE(printers->isChecked()) << "the first port event after policy 0 shows the printers offered";
    EXPECT_EQ(RelayGuest::methodType(guest.take()), "discovery/notification");
    guest.send(discovery);
    EXPECT_EQ(RelayGuest::deviceNames(guest.take()), "Lab,Office");

    endSession();
    EXPECT_EQ(app().printManager(), nullptr);
}

// The folder action in a SPICE session against QEMU: the folder chosen in
// the dialog reaches the guest over the WebDAV port (relayed to this test
// playing the guest's WebDAV client), and the dialog offers it again.
TEST(Devices, FolderActionSharesTheChosenFolderWithTheGuest)
{
    using namespace webdav_test;
    ASSERT_TRUE(testkit::fileExists(relayGuestKernel())) << relayGuestKernel();
    session_test::RelayQemu relay("org.spice-space.webdav.0");
    if (!relay.started())
        TESTKIT_SKIP_MISSING_TOOL() << relay.error();
    ASSERT_TRUE(relay.ok()) << relay.error();
    session_test::QemuSpice &qemu = relay.qemu();
    GuestDav dav(relay.guestSocket());  // the socket is closed with the relay
    auto exchange = [&dav](uint64_t id, const std::string &req) { return dav.exchange(id, req); };

    testkit::TempDir picked("kstv-devices-share");
    testkit::writeFile(picked.file("picked.txt"), "picked for the guest\n");
    const QString pickedPath = QString::fromStdString(picked.path());
    startSpiceSession(qemu.port());
    QAction *folder = ViewerActions::instance()->action(ViewerActions::Action::FolderRedirection);
    // The WebDAV channel's opening makes the action usable.
    ASSERT_TRUE(waitFor([&] { return folder->isEnabled(); }, 20000)) << TestLog::instance().text().toStdString();

    QString offered;
    bool cancel = false;
    app().setSharingDirDialogRunner([&](QSpiceSharingDirWidget *dialog) {
        offered = dialog->folderEdit()->text();
        if (cancel) {
            dialog->onRejectClicked();
            return dialog->result();
        }
        dialog->folderEdit()->setText(pickedPath);
        dialog->readOnlyBox()->setChecked(false);
        dialog->onAcceptClicked();
        return dialog->result();
    });
    folder->trigger();
    EXPECT_TRUE(folder->isChecked());
    HttpResponse r = exchange(1, request("GET", "/picked.txt"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "picked for the guest\n");

    // The next dialog offers the folder the session shares now.
    cancel = true;
    folder->trigger();
    EXPECT_EQ(offered, pickedPath);
    EXPECT_TRUE(folder->isChecked());
    for (QWidget *w : QApplication::topLevelWidgets())
        EXPECT_EQ(qobject_cast<QSpiceSharingDirWidget *>(w), nullptr) << "the answered dialog is gone";
    app().setSharingDirDialogRunner(nullptr);
    endSession();
}

// The user's choices in a SPICE session hold when QEMU goes away and comes
// back on its port through the viewer's own reconnection: the folder chosen
// read-only is served to the guest again, read-only, and the microphone the
// user forwards is forwarded again by the new record channel, with the menu
// ticks showing both.
TEST(Devices, ChoicesHoldAcrossAReconnection)
{
    using namespace webdav_test;
    const std::vector<std::string> audio = {"-audiodev", "spice,id=snd0", "-device", "intel-hda",
                                            "-device", "hda-duplex,audiodev=snd0"};
    auto qemu = std::make_unique<session_test::RelayQemu>("org.spice-space.webdav.0", audio);
    if (!qemu->started())
        TESTKIT_SKIP_MISSING_TOOL() << qemu->error();
    ASSERT_TRUE(qemu->ok()) << qemu->error();
    const int port = qemu->qemu().port();

    testkit::TempDir picked("kstv-devices-keep");
    testkit::writeFile(picked.file("kept.txt"), "kept for the guest\n");
    TestLog::instance().mark();
    startSpiceSession(port, {{QStringLiteral("reconnectionAttempts"), QStringLiteral("40")}});
    QAction *folder = ViewerActions::instance()->action(ViewerActions::Action::FolderRedirection);
    QAction *mic = app().deviceActions().microphone;
    ASSERT_NE(mic, nullptr);
    ASSERT_TRUE(waitFor([&] { return folder->isEnabled() && mic->isEnabled(); }, 30000))
        << TestLog::instance().text().toStdString();

    app().setSharingDirDialogRunner([&](QSpiceSharingDirWidget *dialog) {
        dialog->folderEdit()->setText(QString::fromStdString(picked.path()));
        dialog->readOnlyBox()->setChecked(true);
        dialog->onAcceptClicked();
        return dialog->result();
    });
    folder->trigger();
    app().setSharingDirDialogRunner(nullptr);
    mic->trigger();
    ASSERT_TRUE(folder->isChecked());
    ASSERT_TRUE(mic->isChecked());
    const QString forwarded = QStringLiteral("QSpiceRecordChannel::enableMic(bool) true");
    ASSERT_TRUE(waitFor([&] { return TestLog::instance().lines(forwarded).size() == 1; }))
        << TestLog::instance().text().toStdString();
    {
        GuestDav dav(qemu->guestSocket());
        EXPECT_EQ(dav.exchange(1, request("GET", "/kept.txt")).status, 200);
        EXPECT_GE(dav.exchange(2, request("PUT", "/refused.txt", "no\n")).status, 400);
    }

    // QEMU goes; the channels close, and another QEMU takes the port. Nobody
    // answers the reconnect window meanwhile (the tests' answerer would press
    // its Cancel), however many attempts QEMU's start takes.
    viewertesting::BoxCatcher waiting([](QMessageBox *box) {
        if (qobject_cast<ReconnectWindow *>(box) != nullptr)
            box->hide();
    });
    qemu.reset();
    ASSERT_TRUE(waitFor([&] { return !mic->isEnabled(); })) << TestLog::instance().text().toStdString();
    EXPECT_FALSE(mic->isChecked()) << "nothing is forwarded while the session is away";
    qemu = std::make_unique<session_test::RelayQemu>("org.spice-space.webdav.0", audio, port);
    ASSERT_TRUE(qemu->ok()) << qemu->error();
    ASSERT_TRUE(waitFor([&] {
        return !TestLog::instance().lines(QStringLiteral("connection was established again")).isEmpty() &&
               folder->isEnabled() && mic->isEnabled();
    }, 90000)) << TestLog::instance().text().toStdString();

    EXPECT_TRUE(mic->isChecked()) << "the menu shows the microphone forwarded";
    EXPECT_TRUE(waitFor([&] { return TestLog::instance().lines(forwarded).size() == 2; }))
        << "the new record channel is not muted\n" << TestLog::instance().text().toStdString();
    EXPECT_TRUE(folder->isChecked());
    GuestDav dav(qemu->guestSocket());
    const HttpResponse r = dav.exchange(1, request("GET", "/kept.txt"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "kept for the guest\n");
    EXPECT_GE(dav.exchange(2, request("PUT", "/refused.txt", "no\n")).status, 400) << "still read-only";
    EXPECT_FALSE(testkit::fileExists(picked.file("refused.txt")));

    endSession();
}

// The webcam the user forwards in a SPICE session ends its stream with the
// lost connection and streams again, from its service frame, when QEMU comes
// back on its port; the menu ticks it again.
TEST(Devices, WebcamForwardedAgainAfterAReconnectionIsTicked)
{
    auto qemu = std::make_unique<session_test::RelayQemu>("kstv_stream");
    if (!qemu->started())
        TESTKIT_SKIP_MISSING_TOOL() << qemu->error();
    ASSERT_TRUE(qemu->ok()) << qemu->error();
    const int port = qemu->qemu().port();
    TestLog::instance().mark();
    startSpiceSession(port, {{QStringLiteral("reconnectionAttempts"), QStringLiteral("40")}});
    QAction *camera = app().deviceActions().camera;
    CameraManager *manager = app().cameraManager();
    ASSERT_TRUE(camera != nullptr && manager != nullptr);
    ASSERT_TRUE(waitFor([&] { return camera->isEnabled(); }, 30000)) << TestLog::instance().text().toStdString();

    // What the webcam dialog's start does, with GStreamer's test pattern for a camera.
    vdi_video_dev_name name{};
    std::strcpy(name.name, "Test pattern");
    vdi_video_mode mode{};
    mode.width = 160, mode.height = 120, mode.fps = 5, mode.format = VDI_FORMAT_YUY2;
    std::snprintf(mode.source, sizeof mode.source, "videotestsrc is-live=true");
    manager->setCameraName(name);
    manager->setCameraMode(mode);
    manager->setUseGStreamer(true);
    camera->setChecked(true);
    manager->setStartForwarding(true);
    const QString serviceFrame = QStringLiteral("sending vdi_video service frame");
    ASSERT_TRUE(waitFor([&] { return manager->isForwarding(); })) << TestLog::instance().text().toStdString();
    EXPECT_EQ(TestLog::instance().lines(serviceFrame).size(), 1);

    // Nobody answers the reconnect window (the tests' answerer would press its Cancel).
    viewertesting::BoxCatcher waiting([](QMessageBox *box) {
        if (qobject_cast<ReconnectWindow *>(box) != nullptr)
            box->hide();
    });
    qemu.reset();
    ASSERT_TRUE(waitFor([&] { return !manager->isForwarding(); })) << "the stream ends with its port";
    EXPECT_FALSE(camera->isChecked());
    qemu = std::make_unique<session_test::RelayQemu>("kstv_stream", std::vector<std::string>{}, port);
    ASSERT_TRUE(qemu->ok()) << qemu->error();
    ASSERT_TRUE(waitFor([&] { return manager->isForwarding(); }, 90000)) << TestLog::instance().text().toStdString();
    EXPECT_EQ(TestLog::instance().lines(serviceFrame).size(), 2) << "the new port's stream starts afresh";
    EXPECT_TRUE(camera->isChecked()) << "the menu shows the webcam forwarded";
    manager->setStartForwarding(false);
    endSession();
}

// Saved smart cards of this server restored against pcscd with vsmartcard's
// virtual reader: the present card is forwarded, the absent one warned about
// once and given an expiry.
TEST(Devices, SavedSmartCardsRestoredOnceWarned)
{
    using namespace vpcdsupport;
    testkit::TempDir dir("kstv-devices-pcsc");
    int port = 0;
    PcscDaemon pcscd(dir.path(), [&] { return (port = freeVpcdPort()) != 0 ? readerConfig(port) : std::string(); });
    if (!pcscd.skipReason().empty())
        TESTKIT_SKIP_MISSING_TOOL() << pcscd.skipReason();
    ASSERT_NE(port, 0);
    ASSERT_TRUE(pcscd.started());
    VirtualCard card(port);

    pcsc_options opts{};
    pcsc_ext_ctx_s ext{};
    // The daemon takes a moment before it answers.
    ASSERT_TRUE(waitFor([&] { return start_pcsc(&opts, &ext) == 1; }, 10000)) << pcscd.log();
    std::string readerName;
    ASSERT_TRUE(waitFor([&] {
        pcsc_reader_info **readers = get_inf_readers();
        for (pcsc_reader_info **r = readers; r && *r; ++r)
            if ((*r)->atr_length == kAtr.size())
                readerName = (*r)->name;
        free_info_readers(readers);
        return !readerName.empty();
    }, 20000)) << pcscd.log();
    std::vector<char> shortened(readerName.begin(), readerName.end());
    shortened.push_back('\0');
    truncate_name(shortened.data());

    // This server as the client registered it, and two saved cards.
    const QString server = QStringLiteral("5e1b3c2a-0000-4000-8000-00000000c0de");
    {
        QSettings client(ClientSettings().settings()->fileName(), QSettings::IniFormat);
        client.setValue("Servers/" + server + "/Name", "Broker");
    }
    BaseSettings::setServerGroupName(server);
    QVector<SmartcardRedirectInfo> saved(2);
    saved[0].atr = QByteArray(reinterpret_cast<const char *>(kAtr.data()), int(kAtr.size()));
    saved[0].name = QString::fromUtf8(shortened.data());
    saved[0].expiredAt = 12345;
    saved[0].selected = true;
    saved[1].atr = QByteArray("\x3b\x8f\x80", 3);
    saved[1].name = QStringLiteral("Gone Reader");
    saved[1].selected = true;
    SmartcardSettings().syncRedirectedInfoList(std::move(saved));
    ASSERT_EQ(SmartcardSettings().getSavedDevicesCount(), 2);

    TestLog::instance().mark();
    const QStringList before = app().warnRedirectDeviceMessages();
    EXPECT_EQ(app().restoreSmartcardRedirection(2, 0), 1);
    EXPECT_EQ(app().warnRedirectDeviceMessages().size(), before.size() + 1);
    EXPECT_TRUE(app().warnRedirectDeviceMessages().last().contains("Gone Reader"));
    EXPECT_EQ(TestLog::instance().lines(QStringLiteral("PCSC device 'Gone Reader' could not be found")).size(), 1);
    QVector<SmartcardRedirectInfo> stored = SmartcardSettings().readRedirectedInfoList();
    ASSERT_EQ(stored.size(), 2);
    for (const SmartcardRedirectInfo &r : stored) {
        if (r.name == QLatin1String("Gone Reader")) {
            EXPECT_GT(r.expiredAt, qint64(time(nullptr)));
            EXPECT_TRUE(r.userInformed);
        } else {
            EXPECT_EQ(r.expiredAt, 0);
            EXPECT_FALSE(r.userInformed);
        }
    }
    // The present reader is forwarded on slot 0.
    bool forwarded = false;
    pcsc_reader_info **readers = get_inf_readers();
    for (pcsc_reader_info **r = readers; r && *r; ++r)
        forwarded = forwarded || ((*r)->name == readerName && (*r)->slot == 0);
    free_info_readers(readers);
    EXPECT_TRUE(forwarded);

    // The next session: the absent card is not warned about again.
    const int messages = app().warnRedirectDeviceMessages().size();
    app().restoreSmartcardRedirection(2, 0);
    EXPECT_EQ(app().warnRedirectDeviceMessages().size(), messages);
    stop_pcsc();
}

// The "Smartcards" action in a SPICE session against QEMU (its "kstv_pcsc"
// port) with pcscd and vsmartcard's virtual reader: the real reader dialog
// lists the reader, Select forwards it and keeps redirection running, also
// past the restore of the readers remembered for this server (one of them
// unplugged); a later Select with nothing checked stops it.
TEST(Devices, SmartcardActionOpensTheReaderDialogOverTheSessionsPort)
{
    using namespace vpcdsupport;
    testkit::TempDir dir("kstv-devices-pcscwidget");
    int vpcdPort = 0;
    PcscDaemon pcscd(dir.path(),
                     [&] { return (vpcdPort = freeVpcdPort()) != 0 ? readerConfig(vpcdPort) : std::string(); });
    if (!pcscd.skipReason().empty())
        TESTKIT_SKIP_MISSING_TOOL() << pcscd.skipReason();
    ASSERT_NE(vpcdPort, 0);
    ASSERT_TRUE(pcscd.started());
    VirtualCard card(vpcdPort);

    const QString server = QStringLiteral("5e1b3c2a-0000-4000-8000-00000000c0df");
    {
        QSettings client(ClientSettings().settings()->fileName(), QSettings::IniFormat);
        client.setValue("Servers/" + server + "/Name", "Broker");
    }
    BaseSettings::setServerGroupName(server);

    ASSERT_TRUE(testkit::fileExists(relayGuestKernel())) << relayGuestKernel();
    session_test::QemuSpice::Options o;
    o.kernel = relayGuestKernel();
    o.running = true;
    o.extraArgs = {"-chardev", "spiceport,id=pcsc,name=kstv_pcsc", "-serial", "chardev:pcsc"};
    session_test::QemuSpice qemu(o);
    if (!qemu.ok())
        TESTKIT_SKIP_MISSING_TOOL() << "qemu-system-x86_64 with SPICE is not available";
    TestLog::instance().mark();
    startSpiceSession(qemu.port());
    // A reader the user chose in an earlier session of this server and
    // workplace, not plugged now (stored under the groups the session has
    // just taken; its port opens only in the event loop): the opened port
    // schedules the restore of remembered readers.
    QVector<SmartcardRedirectInfo> saved(1);
    saved[0].atr = QByteArray("\x3b\x8f\x80", 3);
    saved[0].name = QStringLiteral("Gone Reader");
    saved[0].selected = true;
    SmartcardSettings().syncRedirectedInfoList(std::move(saved));
    ASSERT_EQ(SmartcardSettings().getSavedDevicesCount(), 1);
    QAction *smartcards = app().deviceActions().smartcards;
    ASSERT_EQ(smartcards, ViewerActions::instance()->action(ViewerActions::Action::Smartcards));
    // The library sees the virtual reader: check it and Select.
    int shown = 0;
    bool check = true;
    bool quitInstead = false;
    // The user answers the modal dialog while it runs.
    QTimer user;
    bool answering = false;
    QObject::connect(&user, &QTimer::timeout, [&] {
        QPointer<QSpicePcscWidget> dialog = qobject_cast<QSpicePcscWidget *>(QApplication::activeModalWidget());
        if (!dialog || answering || !dialog->isVisible())
            return;
        answering = true;
        ++shown;
        if (quitInstead) {
            // The session's main channel closed under the dialog.
            QCoreApplication::quit();
            answering = false;
            return;
        }
        // The first time the user takes a while: the remembered readers are
        // restored (the unplugged one warned about) while the dialog is open.
        const auto restored = [] {
            return !TestLog::instance().lines(QStringLiteral("PCSC device 'Gone Reader' could not be found")).isEmpty();
        };
        if (shown == 1)
            EXPECT_TRUE(waitFor([&] { return dialog.isNull() || restored(); }, 20000))
                << TestLog::instance().text().toStdString();
        // The dialog lists the reader once the library has seen it.
        EXPECT_TRUE(waitFor([&] { return dialog.isNull() || dialog->list()->count() > 0; }, 20000)) << pcscd.log();
        if (dialog.isNull()) {
            ADD_FAILURE() << "the reader dialog went away while the user answered it";
            answering = false;
            return;
        }
        for (int row = 0; row < dialog->list()->count(); ++row)
            dialog->list()->item(row)->setCheckState(check ? Qt::Checked : Qt::Unchecked);
        dialog->findChild<QPushButton *>(QStringLiteral("select"))->click();
        answering = false;
    });
    user.start(20);
    // The action opens the dialog once the session's smart-card port is open.
    ASSERT_TRUE(waitFor([&] {
        return smartcards->isEnabled() &&
               !TestLog::instance().lines(QStringLiteral("activate 'Smartcard' menu button")).isEmpty();
    }, 30000)) << TestLog::instance().text().toStdString();
    smartcards->trigger();
    EXPECT_EQ(shown, 1) << TestLog::instance().text().toStdString();
    EXPECT_TRUE(smartcards->isChecked()) << "a reader is forwarded over the session's port";
    bool forwarded = false;
    pcsc_reader_info **readers = get_inf_readers();
    for (pcsc_reader_info **r = readers; r && *r; ++r)
        forwarded = forwarded || (*r)->slot >= 0;
    free_info_readers(readers);
    EXPECT_TRUE(forwarded);

    // Nothing chosen: redirection stops and the action is unchecked.
    check = false;
    TestLog::instance().mark();
    smartcards->trigger();
    EXPECT_EQ(shown, 2) << TestLog::instance().text().toStdString();
    EXPECT_FALSE(smartcards->isChecked());
    EXPECT_FALSE(pcscDialogShown());

    // The application quits while the dialog is open: the dialog's loop ends
    // and the dialog is gone, not left shown for whatever loop runs next;
    // redirection it started for itself stops.
    quitInstead = true;
    smartcards->trigger();
    EXPECT_EQ(shown, 3);
    EXPECT_FALSE(pcscDialogShown());
    EXPECT_FALSE(smartcards->isChecked());
    takeQuit();
    user.stop();
    endSession();
    stop_pcsc();
}

int main(int argc, char **argv)
{
    setenv("QT_NO_GLIB", "1", 1);
    ViewerParts parts = makeViewerParts();
    parts.bus = std::make_unique<viewertesting::IdleBus>();
    return runViewerAppTests(argc, argv, CliSettings(), std::move(parts));
}

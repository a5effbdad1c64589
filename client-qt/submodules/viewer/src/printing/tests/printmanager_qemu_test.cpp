// The print manager on a real printer port: QEMU's spiceport chardev
// "kstv_printer" feeds the serial line of a tiny guest that relays it to a
// socket of this test, which plays the guest's print service. Frames go
// both ways through the viewer's SPICE session; the print job ends in a
// private cupsd's queue.
#include "cupsd_support.h"
#include "qspiceportchannel.h"
#include "relayguest_support.h"
#include "session_support.h"
#include "spiceprintmanager.h"
#include "viewer_support.h"
#include "vmprinterswidget.h"

#include <QListWidget>
#include <QSignalSpy>

#include <QAction>

#include <gtest/gtest.h>
#include <testkit/skip.h>


#include <string>

using namespace viewer_test;
using session_test::QemuSpice;

TEST(PrintManagerQemu, GuestDiscoversAndPrintsThroughThePrinterPort)
{
    PrivateCupsd cupsd;
    ASSERT_TRUE(cupsd.ok());
    ASSERT_TRUE(cupsd.addQueue("Office"));
    ASSERT_TRUE(cupsd.addQueue("Lab"));

    session_test::RelayQemu relay("kstv_printer");
    if (!relay.started())
        TESTKIT_SKIP_MISSING_TOOL() << relay.error();
    ASSERT_TRUE(relay.ok()) << relay.error();
    QemuSpice &qemu = relay.qemu();
    RelayGuest guest(relay.takeGuestSocket());

    QAction action(QStringLiteral("Printers redirection"), nullptr);
    action.setCheckable(true);
    SessionRunner runner;
    // Made on the viewer's main thread and fed at every printer-port event
    // as the viewer core does.
    SpicePrintManager manager;
    manager.setPrintersAction(&action);
    int events = 0;
    PrinterStorage::EnablePolicy policy = PrinterStorage::PerPrinter;
    auto portEvent = [&](bool opened) {
        QSpicePortChannel *port = nullptr;
        runner.onGlib([&] { port = runner.session()->getKstvPrinterAlias(); });
        manager.createStorage(policy);
        manager.init(port);
        manager.setPrinterChannelState(opened);
        ++events;
    };
    QObject::connect(runner.session(), &QSpiceSession::printerOpened, &manager,
                     [&](int, bool opened) { portEvent(opened); });
    runner.start();
    runner.open(connectSettings(qemu.port()));
    ASSERT_TRUE(waitFor([&] { return events > 0 && manager.getChannelState(); })) << logText();

    // Attaching to the open port asks the guest to discover.
    EXPECT_EQ(RelayGuest::methodType(guest.take()), "discovery/notification");

    // Discovery in two port events.
    const QByteArray discovery = RelayGuest::frameOf(RelayGuest::message("discovery", "request"));
    guest.send(discovery.left(7));
    guest.send(discovery.mid(7));
    QJsonObject answer = guest.take();
    ASSERT_EQ(RelayGuest::methodType(answer), "discovery/response") << logText();
    EXPECT_EQ(RelayGuest::deviceNames(answer), "Lab,Office");

    // The print file, pulled piece by piece over the port.
    const QByteArray ps("%!PS\n/Helvetica findfont 24 scalefont setfont 72 700 moveto (Port page text) show showpage\n");
    guest.send(RelayGuest::frameOf(RelayGuest::message(
        "sendfile", "notification", RelayGuest::announce(QStringLiteral("j1"), ps.size(), 40, QStringLiteral("Office"), 2))));
    int pieces = 0;
    EXPECT_EQ(RelayGuest::statusOf(guest.serveFile(QStringLiteral("j1"), ps, &pieces)),
              "200 OK Print job was added successfully (id:j1)") << logText();
    EXPECT_EQ(pieces, 3);
    std::string copies;
    const std::string spooled = cupsd.waitJob(1, &copies);
    EXPECT_EQ(spooled.compare(0, 5, "%PDF-"), 0);
    EXPECT_EQ(copies, "2\n");

    // Withdrawing a printer in the dialog tells the guest, whose next
    // discovery no longer finds it.
    action.setChecked(true);
    manager.onPrintersWidgetClosing({{QStringLiteral("Office"), false}});
    EXPECT_TRUE(action.isChecked());
    EXPECT_EQ(RelayGuest::methodType(guest.take()), "discovery/notification");
    guest.send(discovery);
    EXPECT_EQ(RelayGuest::deviceNames(guest.take()), "Lab");
    manager.onPrintersWidgetClosing({{QStringLiteral("Lab"), false}});
    EXPECT_FALSE(action.isChecked());
    EXPECT_EQ(RelayGuest::methodType(guest.take()), "discovery/notification");

    // A second attach to the same port keeps one pair of connections: one
    // notification, one answer per request.
    QSpicePortChannel *port = nullptr;
    runner.onGlib([&] { port = runner.session()->getKstvPrinterAlias(); });
    manager.init(port);
    EXPECT_EQ(RelayGuest::methodType(guest.take()), "discovery/notification");
    guest.send(discovery);
    EXPECT_EQ(RelayGuest::methodType(guest.take()), "discovery/response");
    EXPECT_TRUE(guest.take(std::chrono::seconds(2)).isEmpty());

    // The guest closing and opening its port again keeps the user's choices:
    // "Office" stays withdrawn, and a job for it is refused.
    manager.onPrintersWidgetClosing({{QStringLiteral("Lab"), true}});
    EXPECT_EQ(RelayGuest::methodType(guest.take()), "discovery/notification");
    portEvent(false);
    portEvent(true);
    // Each attach to the open port asks the guest to discover again.
    EXPECT_EQ(RelayGuest::methodType(guest.take()), "discovery/notification");
    EXPECT_EQ(RelayGuest::methodType(guest.take()), "discovery/notification");
    guest.send(discovery);
    EXPECT_EQ(RelayGuest::deviceNames(guest.take()), "Lab");
    guest.send(RelayGuest::frameOf(RelayGuest::message(
        "sendfile", "notification", RelayGuest::announce(QStringLiteral("j0"), ps.size(), 40, QStringLiteral("Office"), 1))));
    EXPECT_EQ(RelayGuest::statusOf(guest.take()), "400 Send file message data object is not valid : printer is not found");
    EXPECT_EQ(cupsd.jobCount(), 1);

    // Another policy makes a new storage: every printer is offered.
    policy = PrinterStorage::AllEnabled;
    portEvent(true);
    EXPECT_EQ(RelayGuest::methodType(guest.take()), "discovery/notification");
    guest.send(discovery);
    EXPECT_EQ(RelayGuest::deviceNames(guest.take()), "Lab,Office");
    policy = PrinterStorage::PerPrinter;
    portEvent(true);
    EXPECT_EQ(RelayGuest::methodType(guest.take()), "discovery/notification");
    guest.send(discovery);
    EXPECT_EQ(RelayGuest::deviceNames(guest.take()), "Lab,Office");

    // The printers dialog as the viewer core runs it. Cancel under PerPrinter
    // withdraws every listed printer: two reports (the closing's empty one,
    // then the list), a notification after each.
    auto runDialog = [&](const std::function<void(VmPrintersWidget &)> &finish) {
        VmPrintersWidget dialog(manager.getEnablePolicy() == PrinterStorage::PerPrinter);
        QObject::connect(&dialog, &VmPrintersWidget::printerListRequest, &manager,
                         &SpicePrintManager::onPrinterListRequested);
        QObject::connect(&manager, &SpicePrintManager::updatePrinterList, &dialog,
                         &VmPrintersWidget::onUpdatePrinterList);
        QObject::connect(&dialog, &VmPrintersWidget::acceptState, &manager,
                         &SpicePrintManager::onPrintersWidgetClosing);
        // The printers are listed off the GUI thread: the list arrives later.
        QSignalSpy listed(&manager, &SpicePrintManager::updatePrinterList);
        Q_EMIT dialog.printerListRequest();
        ASSERT_TRUE(listed.wait(30000));
        EXPECT_EQ(dialog.list()->count(), 2);
        dialog.show();
        finish(dialog);
    };
    action.setChecked(true);
    runDialog([](VmPrintersWidget &d) { d.rejectClicked(); });
    EXPECT_FALSE(action.isChecked());
    EXPECT_EQ(RelayGuest::methodType(guest.take()), "discovery/notification");
    EXPECT_EQ(RelayGuest::methodType(guest.take()), "discovery/notification");
    guest.send(discovery);
    EXPECT_EQ(RelayGuest::deviceNames(guest.take()), "");
    // Every printer withdrawn: a job sent to one by its device id anyway is
    // refused as for an unknown printer and never reaches the queue.
    guest.send(RelayGuest::frameOf(RelayGuest::message(
        "sendfile", "notification", RelayGuest::announce(QStringLiteral("j2"), ps.size(), 40, QStringLiteral("Office"), 1))));
    EXPECT_EQ(RelayGuest::statusOf(guest.take()), "400 Send file message data object is not valid : printer is not found");
    EXPECT_EQ(cupsd.jobCount(), 1);
    // Escape changes no printer and sends one notification.
    runDialog([](VmPrintersWidget &d) { d.reject(); });
    EXPECT_EQ(RelayGuest::methodType(guest.take()), "discovery/notification");
    guest.send(discovery);
    EXPECT_EQ(RelayGuest::methodType(guest.take()), "discovery/response");

    // A bad frame gets its status (the serial line may cut it into several
    // port events, each reported).
    guest.send(QByteArray("XXXXXXXXXXXXXXXXXX\n"));
    EXPECT_EQ(RelayGuest::statusOf(guest.take()), "400 Frame is not valid: SOF value is invalid");
    EXPECT_EQ(guest.badFrames(), 0);

    runner.stop();
    // The port is gone: a notification has nowhere to go.
    clearLog();
    manager.sendNotification();
    EXPECT_EQ(logCount("Error sending notification due to missing port to send"), 1);
}

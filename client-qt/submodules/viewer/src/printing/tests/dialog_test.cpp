// The printers dialog, offscreen: list order, policy greying, what Ok,
// Cancel and Escape report, and the remembered geometry; the dialog as the
// viewer runs it with the print manager, against a print server that never
// answers and against a private cupsd.
#include "cupsd_support.h"
#include "session_support.h"
#include "spiceprintmanager.h"
#include "vmprinterswidget.h"

#include "testing/eventwait.h"

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cups/cups.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>

using List = QVector<QPair<QString, bool>>;

class PrintersDialog : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static QTemporaryDir home;
        qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
        static int argc = 1;
        static char name[] = "t";
        static char *argv[] = {name};
        app = new QApplication(argc, argv);
        qRegisterMetaType<List>("QVector<QPair<QString,bool>>");
    }
    // Within main, not among the exit-time destructors: after Qt's own
    // globals had gone, the application could no longer free its fonts.
    static void TearDownTestSuite()
    {
        delete app;
        app = nullptr;
    }
    static QApplication *app;
    const List list{{QStringLiteral("A"), false}, {QStringLiteral("B"), true}, {QStringLiteral("C"), false},
                    {QStringLiteral("D"), true}};
};

QApplication *PrintersDialog::app = nullptr;

static QStringList texts(QListWidget *l)
{
    QStringList out;
    for (int i = 0; i < l->count(); ++i)
        out << l->item(i)->text();
    return out;
}

// The listing cases' cupsd: it has started, and it gets the queues Office and Lab.
static void addOfficeAndLab(PrivateCupsd &cupsd)
{
    ASSERT_TRUE(cupsd.ok());
    ASSERT_TRUE(cupsd.addQueue("Office"));
    ASSERT_TRUE(cupsd.addQueue("Lab"));
}

TEST_F(PrintersDialog, OfferedFirstAndOkReportsChecks)
{
    VmPrintersWidget w(true);
    QSignalSpy spy(&w, &VmPrintersWidget::acceptState);
    w.onUpdatePrinterList(list);
    EXPECT_EQ(texts(w.list()), (QStringList{QStringLiteral("B"), QStringLiteral("D"), QStringLiteral("A"), QStringLiteral("C")}));
    w.list()->item(0)->setCheckState(Qt::Unchecked);
    w.show();
    w.findChild<QPushButton *>(QStringLiteral("okButton"))->click();
    ASSERT_EQ(spy.size(), 1);
    const List expected{{QStringLiteral("B"), false}, {QStringLiteral("D"), true}, {QStringLiteral("A"), false}, {QStringLiteral("C"), false}};
    EXPECT_EQ(spy.at(0).at(0).value<List>(), expected);
    EXPECT_EQ(w.result(), QDialog::Accepted);
}

TEST_F(PrintersDialog, CancelWithdrawsEveryPrinterWhenEditable)
{
    VmPrintersWidget w(true);
    QSignalSpy spy(&w, &VmPrintersWidget::acceptState);
    w.onUpdatePrinterList(list);
    w.show();
    w.findChild<QPushButton *>(QStringLiteral("cancelButton"))->click();
    ASSERT_EQ(spy.size(), 2);   // the closing first, then the Cancel list
    EXPECT_TRUE(spy.at(0).at(0).value<List>().isEmpty());
    for (const auto &pair : spy.at(1).at(0).value<List>())
        EXPECT_FALSE(pair.second);
    EXPECT_EQ(spy.at(1).at(0).value<List>().size(), 4);
}

TEST_F(PrintersDialog, PolicyGreysOutAndCancelKeepsState)
{
    VmPrintersWidget w(false);
    QSignalSpy spy(&w, &VmPrintersWidget::acceptState);
    w.onUpdatePrinterList({{QStringLiteral("A"), true}, {QStringLiteral("B"), true}});
    for (int i = 0; i < w.list()->count(); ++i) {
        EXPECT_FALSE(w.list()->item(i)->flags() & Qt::ItemIsEnabled);
        EXPECT_EQ(w.list()->item(i)->toolTip(), QStringLiteral("Restricted by policy"));
    }
    w.show();
    w.findChild<QPushButton *>(QStringLiteral("cancelButton"))->click();
    ASSERT_EQ(spy.size(), 2);
    for (const auto &pair : spy.at(1).at(0).value<List>())
        EXPECT_TRUE(pair.second);
}

TEST_F(PrintersDialog, EscapeReportsNothingAndGeometryIsRemembered)
{
    {
        VmPrintersWidget w(true);
        QSignalSpy spy(&w, &VmPrintersWidget::acceptState);
        w.setGeometry(40, 50, 321, 234);
        w.show();
        w.reject();
        ASSERT_EQ(spy.size(), 1);
        EXPECT_TRUE(spy.at(0).at(0).value<List>().isEmpty());
    }
    VmPrintersWidget again(true);
    EXPECT_EQ(again.size(), QSize(321, 234));
}

namespace {

// A print server on a loopback port that takes connections (the kernel
// completes them) and never reads or answers.
class SilentPrintServer {
public:
    SilentPrintServer()
    {
        m_fd = session_test::listenOnLoopback(&m_port, 16);
        setenv("CUPS_SERVER", server().c_str(), 1);
        cupsSetServer(server().c_str());   // libcups keeps the first server a thread used
    }
    ~SilentPrintServer()
    {
        unsetenv("CUPS_SERVER");
        cupsSetServer(nullptr);
        ::close(m_fd);
    }
    bool ok() const { return m_port != 0; }
    std::string server() const { return "127.0.0.1:" + std::to_string(m_port); }

private:
    int m_fd = -1;
    int m_port = 0;
};

// The dialog wired to the manager as the viewer's printers action does it.
void wire(VmPrintersWidget &dialog, SpicePrintManager &manager)
{
    QObject::connect(&dialog, &VmPrintersWidget::printerListRequest, &manager, &SpicePrintManager::onPrinterListRequested);
    QObject::connect(&manager, &SpicePrintManager::updatePrinterList, &dialog, &VmPrintersWidget::onUpdatePrinterList);
    QObject::connect(&manager, &SpicePrintManager::printerListFailed, &dialog, &VmPrintersWidget::onPrinterListFailed);
    QObject::connect(&dialog, &VmPrintersWidget::acceptState, &manager, &SpicePrintManager::onPrintersWidgetClosing);
}

using kstvtesting::waitFor;

} // namespace

// A print server that never answers: the dialog shows that it is looking
// for printers, keeps processing events meanwhile, and then says in words
// that the server did not answer; Ok works again afterwards.
TEST_F(PrintersDialog, ListingStaysResponsiveAndReportsASilentServer)
{
    SilentPrintServer server;
    ASSERT_TRUE(server.ok());
    PrintLimits limits;
    limits.printServerStall = std::chrono::seconds(2);
    SpicePrintManager manager(limits);
    VmPrintersWidget dialog(true);
    wire(dialog, manager);
    QSignalSpy state(&dialog, &VmPrintersWidget::acceptState);
    dialog.show();
    auto *status = dialog.findChild<QLabel *>(QStringLiteral("statusLabel"));
    auto *ok = dialog.findChild<QPushButton *>(QStringLiteral("okButton"));
    ASSERT_NE(status, nullptr);
    // Turns of the GUI thread's event loop while the listing is pending.
    int ticks = 0;
    bool firstTurnPending = false;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        if (!ok->isEnabled() && ticks++ == 0)
            firstTurnPending = true;
    });
    ticker.start(0);

    Q_EMIT dialog.printerListRequest();
    // The request came back at once, the listing still to come.
    EXPECT_TRUE(status->isVisible());
    EXPECT_EQ(status->text(), QStringLiteral("Looking for printers…"));
    EXPECT_FALSE(ok->isEnabled());
    ASSERT_TRUE(waitFor([&] { return ok->isEnabled(); }, 30000)) << status->text().toStdString();
    // The GUI thread went on while the server kept silent: its loop turned
    // again and again during the listing. (A machine so loaded that the loop
    // did not turn once within the two seconds shows that only by the
    // request's return above.)
    if (firstTurnPending)
        EXPECT_GE(ticks, 2);
    EXPECT_TRUE(status->isVisible());
    EXPECT_EQ(status->text(),
              QStringLiteral("The printers could not be listed: the print server did not answer within 2 s."));
    EXPECT_EQ(dialog.list()->count(), 0);
    ok->click();
    ASSERT_EQ(state.size(), 1);
    EXPECT_TRUE(state.at(0).at(0).value<List>().isEmpty());
}

// The dialog closed while the listing runs: nothing waits for the silent
// server, the late answer finds no dialog, and the session can end at once.
TEST_F(PrintersDialog, ClosingWhileListingNeitherWaitsNorCrashes)
{
    SilentPrintServer server;
    ASSERT_TRUE(server.ok());
    auto manager = std::make_unique<SpicePrintManager>();   // the default stall of 30 s
    QElapsedTimer timer;
    timer.start();
    {
        VmPrintersWidget dialog(true);
        wire(dialog, *manager);
        dialog.show();
        Q_EMIT dialog.printerListRequest();
        dialog.findChild<QPushButton *>(QStringLiteral("cancelButton"))->click();
    }
    // A second dialog while the first listing still runs is answered by it.
    VmPrintersWidget again(true);
    wire(again, *manager);
    again.show();
    Q_EMIT again.printerListRequest();
    QCoreApplication::processEvents();
    again.reject();
    manager.reset();
    EXPECT_LT(timer.elapsed(), 5000);
}

// A private cupsd: the dialog lists its printers once they arrive.
TEST_F(PrintersDialog, ListingShowsThePrintersOfTheServer)
{
    PrivateCupsd cupsd;
    ASSERT_NO_FATAL_FAILURE(addOfficeAndLab(cupsd));
    SpicePrintManager manager;
    VmPrintersWidget dialog(true);
    wire(dialog, manager);
    dialog.show();
    auto *status = dialog.findChild<QLabel *>(QStringLiteral("statusLabel"));
    Q_EMIT dialog.printerListRequest();
    ASSERT_TRUE(waitFor([&] { return dialog.list()->count() > 0; }, 30000)) << status->text().toStdString();
    EXPECT_EQ(texts(dialog.list()), (QStringList{QStringLiteral("Lab"), QStringLiteral("Office")}));
    EXPECT_FALSE(status->isVisible());
    EXPECT_TRUE(dialog.findChild<QPushButton *>(QStringLiteral("okButton"))->isEnabled());
}

// The Printers menu action through printer-port events, as the viewer core
// feeds the manager at each (the port's state, then the storage under the
// session's policy): checked after every event, it is ticked while the port
// is open and printers are offered, unticked while the port is closed or
// printing is off, and left unticked once the user has withdrawn every
// printer in the dialog, as discovery then offers none; ticked again when the
// user offers one.
TEST_F(PrintersDialog, APortEventShowsTheActionAsThePrintersAreOffered)
{
    PrivateCupsd cupsd;
    ASSERT_NO_FATAL_FAILURE(addOfficeAndLab(cupsd));
    SpicePrintManager manager;
    QAction action(QStringLiteral("Printers redirection"), nullptr);
    action.setCheckable(true);
    manager.setPrintersAction(&action);
    auto portEvent = [&manager](bool open, PrinterStorage::EnablePolicy policy = PrinterStorage::PerPrinter) {
        manager.setPrinterChannelState(open);
        manager.createStorage(policy);
    };
    // The dialog as the printers action opens it, closed by @p finish.
    auto runDialog = [&manager](const std::function<void(VmPrintersWidget &)> &finish) {
        VmPrintersWidget dialog(true);
        wire(dialog, manager);
        dialog.show();
        Q_EMIT dialog.printerListRequest();
        ASSERT_TRUE(waitFor([&] { return dialog.list()->count() == 2; }, 30000));
        finish(dialog);
    };
    // Each event in turn, with the tick it leaves.
    struct Event {
        const char *what;
        bool open;
        PrinterStorage::EnablePolicy policy;
        bool ticked;
    };
    const Event events[] = {
        {"the port opens", true, PrinterStorage::PerPrinter, true},
        {"the guest closes its port", false, PrinterStorage::PerPrinter, false},
        {"the guest opens it again", true, PrinterStorage::PerPrinter, true},
        {"the same open port again", true, PrinterStorage::PerPrinter, true},
        {"printing off by policy", true, PrinterStorage::AllDisabled, false},
        {"printing allowed again", true, PrinterStorage::PerPrinter, true},
        {"every printer offered by policy", true, PrinterStorage::AllEnabled, true},
        {"closed under that policy", false, PrinterStorage::AllEnabled, false},
        {"back to the user's choice, open", true, PrinterStorage::PerPrinter, true},
    };
    for (const Event &e : events) {
        portEvent(e.open, e.policy);
        EXPECT_EQ(action.isChecked(), e.ticked) << e.what;
    }

    // Cancel withdraws every printer.
    runDialog([](VmPrintersWidget &d) { d.findChild<QPushButton *>(QStringLiteral("cancelButton"))->click(); });
    ASSERT_FALSE(action.isChecked());
    portEvent(true);
    EXPECT_FALSE(action.isChecked()) << "the menu offers printers that discovery does not";
    portEvent(false);
    portEvent(true);
    EXPECT_FALSE(action.isChecked()) << "a closed and reopened port offers printers that discovery does not";

    runDialog([](VmPrintersWidget &d) {
        for (int i = 0; i < d.list()->count(); ++i)
            d.list()->item(i)->setCheckState(d.list()->item(i)->text() == QStringLiteral("Lab") ? Qt::Checked
                                                                                               : Qt::Unchecked);
        d.findChild<QPushButton *>(QStringLiteral("okButton"))->click();
    });
    EXPECT_TRUE(action.isChecked());
    portEvent(true);
    EXPECT_TRUE(action.isChecked());
    portEvent(false);
    EXPECT_FALSE(action.isChecked()) << "the guest closed its port";
    portEvent(true);
    EXPECT_TRUE(action.isChecked()) << "the guest opened its port again";
}

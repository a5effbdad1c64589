// USB and folder redirection in the application object, over parts of the
// test's: the RDP USB manager made once from the URL (policy, remembered
// devices, the device list handed to the engine, the one-time warning), the
// USB dialog for RDP and a SPICE session without a manager, and the RDP
// drive redirection restored from the remembered folder.
#include "viewerapp_testmain.h"
#include "idle_parts.h"
#include "viewertesting_support.h"

#include "application/redirectionsettings.h"
#include "application/viewerapplication.h"
#include "application/viewerparts.h"

#include "rdpusbdevicemanager.h"
#include "qspicesharingdirwidget.h"
#include "usbdevicewidget.h"

#include <QAction>
#include <QCheckBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QTemporaryDir>

#include <cstdlib>
#include <functional>
#include <utility>

using viewertesting::TestLog;

namespace {

struct Record
{
    QStringList usbLists;
    QList<QPair<QString, bool>> directories;
    bool spiceHasUsb = false;
    bool spiceHasFolders = false;
    bool homeSharedOnStart = false;
    QString sharedDir;
    QList<QPair<QString, bool>> spiceShares;
    int starts = 0;
    int stops = 0;
    RdpEngine::Events events;
};
Record record;

class QuietProxy : public InViewerProxy
{
public:
    Error start(const ProxySettings &) override { return NoError; }
    QString address() const override { return QStringLiteral("127.0.0.1"); }
    int port() const override { return 5123; }
    void stop() override {}
};

class Spice : public SpiceSessionLayer
{
public:
    bool start(const SpiceStart &) override { return true; }
    void stop() override {}
    bool hasUsbDeviceManager() const override { return record.spiceHasUsb; }
    bool hasSharingDirManager() const override { return record.spiceHasFolders; }
    QString sharedDirectory() const override { return record.sharedDir; }
    void shareDirectory(const QString &folder, bool readOnly) override
    {
        record.spiceShares << qMakePair(folder, readOnly);
        record.sharedDir = folder;
    }
    bool redirectHomeDirectoryOnStart() override { return std::exchange(record.homeSharedOnStart, false); }
};

class Rdp : public RdpEngine
{
public:
    bool start(const QString &, const CliSettings &) override
    {
        ++record.starts;
        return true;
    }
    void stop() override { ++record.stops; }
    void setEvents(Events events) override { record.events = std::move(events); }
    bool redirectUsbDevices(const QString &list) override
    {
        record.usbLists << list;
        return true;
    }
    bool redirectDirectory(const QString &path, bool readOnly) override
    {
        // As FreeRDP's engine: no read-only drives.
        record.directories << qMakePair(path, readOnly);
        return !readOnly || path.isEmpty();
    }
};

class Devices : public UsbEnumerator
{
public:
    QVector<UsbEnumeratedDevice> devices;
    bool isValid() const override { return true; }
    long list(QVector<UsbEnumeratedDevice> &out) override
    {
        out = devices;
        return devices.size();
    }
};
std::shared_ptr<Devices> hostDevices = std::make_shared<Devices>();
int managersMade = 0;
bool confirmRestart = true;
// The driver-key flag the probe reports: a redirection taking or giving back
// a device flips it, and the manager sees the device leave and come again.
bool driverKey = false;

UsbEnumeratedDevice receiver()
{
    UsbEnumeratedDevice d;
    d.vendorId = 0x046d;
    d.productId = 0xc52b;
    d.bus = 1;
    d.address = 5;
    d.ports = {1};
    d.interfaceClasses = {3};
    return d;
}

const QString kServer = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");

ViewerApplication &app() { return *ViewerApplication::instance(); }

/** Runs the event loop until @p done (the USB manager polls every 500 ms while a restart waits). */
bool pump(const std::function<bool()> &done)
{
    return testkit::waitUntil([&] {
        QCoreApplication::processEvents();
        return done();
    }, std::chrono::seconds(20));
}

class Redirection : public ::testing::Test
{
protected:
    void SetUp() override
    {
        record = Record();
        hostDevices->devices.clear();
        TestLog::instance().mark();
        // The client's file has this server, whatever this program calls itself.
        QSettings raw(ClientSettings().settings()->fileName(), QSettings::IniFormat);
        raw.setValue(QStringLiteral("Servers/") + kServer + QStringLiteral("/Name"), QStringLiteral("Broker"));
        raw.sync();
    }
    void TearDown() override { app().stopRemoteDesktopSession(); }
    void startRdp(const QString &query)
    {
        app().setSessionType(SESSION_RDP);
        app().setSettingsSourceRdp(QStringLiteral("rdp://alice@10.0.0.5:3389?server_id=") + kServer +
                                   QStringLiteral("&workplaceName=Desk") + query);
        app().startApp();
    }
    QStringList log(const QString &needle) const { return TestLog::instance().lines(needle); }
};

} // namespace

// Runs first: the manager is made once per process, from the first RDP URL.
TEST_F(Redirection, AbsentRememberedDeviceIsWarnedAboutOnceAndAPresentOneIsHandedToTheEngine)
{
    QAction usbAction(nullptr);
    QAction folderAction(nullptr);
    folderAction.setCheckable(true);
    app().setRedirectionActions(&usbAction, &folderAction);
    // The remembered receiver, not plugged in now.
    BaseSettings::setServerGroupName(kServer);
    BaseSettings::setWorkplaceGroupName(QStringLiteral("b64:RGVzaw=="));
    BaseSettings::setProtocolGroupName(QStringLiteral("RDP"));
    UsbSettings().syncRedirectedInfoList(
        {UsbRedirectInfo{QStringLiteral("(VID:046D PID:C52B)"), QStringLiteral("Receiver"), 0, true, false}});

    QSignalSpy warnings(&app(), &ViewerApplication::redirectionWarnings);
    startRdp(QStringLiteral("&usb-auto-connect=0"));
    ASSERT_NE(app().rdpUsbDeviceManager(), nullptr);
    EXPECT_EQ(managersMade, 1);
    EXPECT_TRUE(usbAction.isEnabled());
    ASSERT_EQ(warnings.count(), 1);
    EXPECT_EQ(warnings.at(0).at(0).toStringList().size(), 1);
    EXPECT_TRUE(app().warnRedirectDeviceMessages().contains(warnings.at(0).at(0).toStringList().value(0)))
        << "the warning joins the list shown once the viewer is in use";
    EXPECT_TRUE(record.usbLists.isEmpty());
    const QVector<UsbRedirectInfo> kept = UsbSettings().readRedirectedInfoList();
    ASSERT_EQ(kept.size(), 1);
    EXPECT_NE(kept[0].expiredAt, 0);
    EXPECT_TRUE(kept[0].userInformed);

    // A restart in the same process: no second manager, no second warning.
    app().stopRemoteDesktopSession();
    startRdp(QString());
    EXPECT_EQ(managersMade, 1);
    EXPECT_EQ(warnings.count(), 1);

    // Plugged in now: the next connection redirects it, and the record is met.
    hostDevices->devices = {receiver()};
    app().initializeRdpUsbDeviceManager();
    EXPECT_EQ(record.usbLists, QStringList({QStringLiteral("046D:C52B")}));
    EXPECT_EQ(UsbSettings().readRedirectedInfoList().value(0).expiredAt, 0);

    // One restart connection, however often the connections are made.
    QSignalSpy restarts(&app(), &ViewerApplication::usbRestartRequested);
    app().makeUsbDeviceManagerConnections();
    app().makeUsbDeviceManagerConnections();
    Q_EMIT app().rdpUsbDeviceManager()->restartSession();
    EXPECT_EQ(restarts.count(), 1);
}

TEST_F(Redirection, RdpUsbDialogTakesTheChoiceAndRemembersIt)
{
    // The receiver is remembered for this workplace and plugged in.
    BaseSettings::setServerGroupName(kServer);
    BaseSettings::setWorkplaceGroupName(QStringLiteral("b64:RGVzaw=="));
    BaseSettings::setProtocolGroupName(QStringLiteral("RDP"));
    UsbSettings().syncRedirectedInfoList(
        {UsbRedirectInfo{QStringLiteral("(VID:046D PID:C52B)"), QStringLiteral("Receiver"), 0, true, false}});
    hostDevices->devices = {receiver()};
    startRdp(QString());
    app().rdpUsbDeviceManager()->updateDeviceList();
    QSignalSpy restarts(&app(), &ViewerApplication::usbRestartRequested);
    int runs = 0;
    app().setUsbDialogRunner([&](UsbDeviceWidget *dialog) {
        ++runs;
        ASSERT_EQ(dialog->list()->count(), 1);
        EXPECT_EQ(dialog->list()->item(0)->checkState(), Qt::Checked) << "redirected by the remembered record";
        dialog->list()->item(0)->setCheckState(Qt::Unchecked);
        dialog->autoconnectBox()->setChecked(false);
        dialog->acceptClicked();
    });
    record.starts = record.stops = 0;
    app().showUsbDevWidget();
    EXPECT_EQ(runs, 1);
    for (QWidget *w : QApplication::topLevelWidgets())
        EXPECT_EQ(qobject_cast<UsbDeviceWidget *>(w), nullptr) << "the answered dialog is gone";
    EXPECT_EQ(restarts.count(), 1) << "the changed set needs a reconnect";
    EXPECT_TRUE(UsbSettings().readRedirectedInfoList().isEmpty()) << "a device no longer wanted is forgotten";
    EXPECT_FALSE(app().rdpUsbDeviceManager()->getIsAutoconnectActivated());
    app().setUsbDialogRunner(nullptr);

    // The restart: the engine stops, the old connection gives the receiver
    // back, the engine starts without it and the restart ends connected.
    RDPUsbDeviceManager *manager = app().rdpUsbDeviceManager();
    EXPECT_EQ(record.stops, 1);
    EXPECT_EQ(manager->restartStage(), RDPUsbDeviceManager::RestartReleasing);
    driverKey = !driverKey;
    ASSERT_TRUE(pump([] { return record.starts == 1; }));
    ASSERT_TRUE(pump([&] { return manager->restartStage() == RDPUsbDeviceManager::RestartNone; }))
        << "nothing to take: the devices are ready at once";
    EXPECT_TRUE(log("RDP restart session finished.").isEmpty());
    record.events.connected();
    EXPECT_EQ(log("RDP restart session finished.").size(), 1);
}

TEST_F(Redirection, SpiceSessionWithoutAUsbManagerOpensNoDialog)
{
    int runs = 0;
    app().setUsbDialogRunner([&](UsbDeviceWidget *) { ++runs; });
    app().setSessionType(SESSION_SPICE);
    app().showUsbDevWidget();
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(log("show Usb Devive Widget error - device manager is null").size(), 1);
    app().setSessionType(SESSION_UNKNOWN);
    app().setUsbDialogRunner(nullptr);
}

TEST_F(Redirection, RememberedDriveIsRestoredOrWarnedAboutOnce)
{
    QAction folderAction(nullptr);
    folderAction.setCheckable(true);
    app().setRedirectionActions(nullptr, &folderAction);
    startRdp(QString());
    QTemporaryDir shared;
    app().onRdpRedirectDirectory(shared.path(), false);
    ASSERT_TRUE(testkit::waitUntil([] {
        QCoreApplication::processEvents();
        return !record.directories.isEmpty();
    }, std::chrono::seconds(5)));
    EXPECT_EQ(record.directories.value(0), qMakePair(shared.path(), false));
    EXPECT_TRUE(folderAction.isChecked());
    // The engine changes drives only when it connects, and the user is told.
    EXPECT_EQ(log("Show   MessageBox: The shared folder changes at the next connection.").size(), 1);

    // The next connection restores it.
    record.directories.clear();
    app().restoreRdpDriveRedirection();
    QCoreApplication::processEvents();
    EXPECT_EQ(record.directories.value(0), qMakePair(shared.path(), false));

    // A folder to be kept read-only, which the engine cannot do: not shared
    // (never writable), the action unchecked, and the user told why, when it
    // is chosen and again when a connection would restore it.
    TestLog::instance().mark();
    record.directories.clear();
    app().onRdpRedirectDirectory(shared.path(), true);
    const QString refused = QStringLiteral("Show   MessageBox: The folder %1 is to be shared read-only").arg(shared.path());
    ASSERT_TRUE(testkit::waitUntil([&] {
        QCoreApplication::processEvents();
        return !log(refused).isEmpty();
    }, std::chrono::seconds(5)));
    EXPECT_EQ(record.directories.value(0), qMakePair(shared.path(), true));
    EXPECT_FALSE(folderAction.isChecked());
    EXPECT_TRUE(log("The shared folder changes at the next connection.").isEmpty());
    app().restoreRdpDriveRedirection();
    EXPECT_TRUE(testkit::waitUntil([&] {
        QCoreApplication::processEvents();
        return log(refused).size() == 2;
    }, std::chrono::seconds(5)));
    EXPECT_FALSE(folderAction.isChecked());

    // A folder that is gone: not redirected, one warning.
    const QString gone = shared.path() + QStringLiteral("/gone");
    app().onRdpRedirectDirectory(gone, false);
    QCoreApplication::processEvents();
    record.directories.clear();
    QSignalSpy warnings(&app(), &ViewerApplication::redirectionWarnings);
    app().restoreRdpDriveRedirection();
    app().restoreRdpDriveRedirection();
    QCoreApplication::processEvents();
    EXPECT_TRUE(record.directories.isEmpty());
    EXPECT_EQ(warnings.count(), 1);
    EXPECT_NE(DriveSettings().readRedirectedInfoList().value(0).expiredAt, 0);

    // An empty choice forgets the folder and unchecks the action (the engine
    // is told within this test, not a later one).
    app().onRdpRedirectDirectory(QString(), false);
    QCoreApplication::processEvents();
    EXPECT_TRUE(DriveSettings().readRedirectedInfoList().isEmpty());
    EXPECT_FALSE(folderAction.isChecked());

    // The home drive redirected by policy: checked, disabled, nothing restored.
    app().setRdpDrivePolicy(false, true);
    app().onRdpDrConnected();
    EXPECT_TRUE(folderAction.isChecked());
    EXPECT_FALSE(folderAction.isEnabled());
    app().onRdpDrDisconnected();
    EXPECT_FALSE(folderAction.isChecked());
    app().setRdpDrivePolicy(false, false);
    app().setRedirectionActions(nullptr, nullptr);
}

// The folder action opens the dialog of the running session's protocol.
TEST_F(Redirection, FolderActionSharesThroughTheSessionsProtocol)
{
    QAction folder(nullptr);
    folder.setCheckable(true);
    app().setRedirectionActions(nullptr, &folder);
    struct Answer
    {
        QString folder;  ///< typed into the dialog; null: Cancel
        bool readOnly = false;
    };
    Answer answer;
    QString shownFolder;
    bool readOnlyShown = false;
    int dialogs = 0;
    app().setSharingDirDialogRunner([&](QSpiceSharingDirWidget *dialog) {
        ++dialogs;
        shownFolder = dialog->folderEdit()->text();
        readOnlyShown = !dialog->readOnlyBox()->isHidden();
        if (answer.folder.isNull()) {
            dialog->onRejectClicked();
            return dialog->result();
        }
        dialog->folderEdit()->setText(answer.folder);
        // A user ticks only the box the dialog shows.
        if (!dialog->readOnlyBox()->isHidden())
            dialog->readOnlyBox()->setChecked(answer.readOnly);
        dialog->show();
        QTest::mouseClick(dialog->okButton(), Qt::LeftButton);
        return dialog->result();
    });
    QTemporaryDir picked;

    // No session yet.
    app().setSessionType(SESSION_SPICE);
    app().showSharingDirWidget(true);
    EXPECT_EQ(log("Error while opening widget - no session").size(), 1);

    SettingsMap settings;
    settings["virt-viewer"]["type"] = "spice";
    settings["virt-viewer"]["host"] = "127.0.0.1";
    settings["virt-viewer"]["port"] = "5900";
    app().setSettingsSpiceOrva(settings);
    app().startApp();
    folder.trigger();
    EXPECT_EQ(dialogs, 0) << "a session without a folder manager opens nothing";
    EXPECT_EQ(log("Show   MessageBox: Error while opening widget").size(), 2);

    // SPICE: the shared folder is offered, the choice shared; the action
    // stays checked whatever the dialog's answer.
    record.spiceHasFolders = true;
    record.sharedDir = QStringLiteral("/srv/earlier");
    answer = {picked.path(), true};
    folder.trigger();
    EXPECT_EQ(shownFolder, QStringLiteral("/srv/earlier"));
    EXPECT_TRUE(readOnlyShown);
    EXPECT_EQ(record.spiceShares, (QList<QPair<QString, bool>>{{picked.path(), true}}));
    EXPECT_TRUE(folder.isChecked());
    answer = Answer();
    folder.trigger();
    EXPECT_EQ(shownFolder, picked.path());
    EXPECT_TRUE(folder.isChecked());
    EXPECT_EQ(record.spiceShares.size(), 1);
    app().stopRemoteDesktopSession();

    // Orva: its guest switches sharing on and off; unchecking stops sharing
    // without a dialog; a cancelled dialog leaves the action unchecked.
    settings["virt-viewer"]["type"] = "orva";
    app().setSessionType(SESSION_ORVA);
    app().setSettingsSpiceOrva(settings);
    app().startApp();
    app().sharingDirEnableStatus(0);
    EXPECT_FALSE(folder.isEnabled());
    record.homeSharedOnStart = true;
    QSignalSpy triggered(&folder, &QAction::triggered);
    app().sharingDirEnableStatus(1);
    EXPECT_TRUE(folder.isEnabled());
    EXPECT_TRUE(folder.isChecked()) << "the home folder shared at the start";
    EXPECT_TRUE(triggered.isEmpty());
    dialogs = 0;
    record.spiceShares.clear();
    folder.trigger();
    EXPECT_EQ(dialogs, 0);
    EXPECT_EQ(record.spiceShares, (QList<QPair<QString, bool>>{{QString(), false}}));
    folder.trigger();
    EXPECT_EQ(dialogs, 1);
    EXPECT_FALSE(folder.isChecked());
    app().stopRemoteDesktopSession();

    // RDP: the remembered drive is offered without the read-only choice; the
    // click itself does not change the check, the shared folder does.
    BaseSettings::setServerGroupName(kServer);
    BaseSettings::setWorkplaceGroupName(QStringLiteral("b64:RGVzaw=="));
    BaseSettings::setProtocolGroupName(QStringLiteral("RDP"));
    DriveSettings().syncRedirectedInfoList({DriveRedirectInfo{picked.path(), 0, false}});
    record.directories.clear();
    startRdp(QString());
    EXPECT_EQ(record.directories, (QList<QPair<QString, bool>>{{picked.path(), false}}))
        << "the remembered drive joins the connection from its start";
    record.directories.clear();
    folder.setChecked(false);
    answer = Answer();
    folder.trigger();
    EXPECT_EQ(shownFolder, picked.path());
    EXPECT_FALSE(readOnlyShown);
    EXPECT_FALSE(folder.isChecked());
    EXPECT_TRUE(record.directories.isEmpty());
    // The read-only choice of the SPICE session above is SPICE's own: the RDP
    // dialog has no box for it, shares the folder writable and leaves that
    // choice as it was.
    const auto spiceReadOnly = [] {
        return QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Zelto"),
                         QStringLiteral("Kestravon Viewer"))
            .value(QStringLiteral("SharingDir/ReadOnly"))
            .toInt();
    };
    ASSERT_EQ(spiceReadOnly(), int(Qt::Checked));
    TestLog::instance().mark();
    answer = {picked.path(), true};
    folder.trigger();
    EXPECT_FALSE(readOnlyShown);
    ASSERT_TRUE(pump([] { return !record.directories.isEmpty(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(record.directories, (QList<QPair<QString, bool>>{{picked.path(), false}}));
    EXPECT_TRUE(folder.isChecked());
    EXPECT_TRUE(log("is to be shared read-only").isEmpty());
    EXPECT_EQ(spiceReadOnly(), int(Qt::Checked));
    record.directories.clear();
    answer = {QStringLiteral(""), false};
    folder.trigger();
    ASSERT_TRUE(pump([] { return !record.directories.isEmpty(); }));
    EXPECT_EQ(record.directories.value(0).first, QString()) << "an empty choice stops sharing";
    EXPECT_TRUE(DriveSettings().readRedirectedInfoList().isEmpty());
    EXPECT_FALSE(folder.isChecked());
    app().stopRemoteDesktopSession();

    // Drives disabled by policy: nothing is handed to the engine.
    DriveSettings().syncRedirectedInfoList({DriveRedirectInfo{picked.path(), 0, false}});
    record.directories.clear();
    startRdp(QStringLiteral("&enable-drives=0"));
    QCoreApplication::processEvents();
    EXPECT_TRUE(record.directories.isEmpty());
    DriveSettings().syncRedirectedInfoList({});
    app().setSharingDirDialogRunner(nullptr);
    app().setRedirectionActions(nullptr, nullptr);
}

// Runs last: the manager keeps the receiver the earlier tests saw.
TEST_F(Redirection, ChangedUsbSetRestartsTheSessionThroughTheDeviceStages)
{
    hostDevices->devices = {receiver()};
    startRdp(QString());
    RDPUsbDeviceManager *manager = app().rdpUsbDeviceManager();
    ASSERT_NE(manager, nullptr);
    manager->updateDeviceList();
    // The user redirects the receiver: the set changed, the session restarts.
    app().setUsbDialogRunner([&](UsbDeviceWidget *dialog) {
        ASSERT_EQ(dialog->list()->count(), 1);
        dialog->list()->item(0)->setCheckState(Qt::Checked);
        dialog->acceptClicked();
    });
    ASSERT_FALSE(manager->devices().value(0).connected) << "given up by the previous test";
    record.starts = record.stops = 0;
    record.usbLists.clear();
    app().showUsbDevWidget();
    app().setUsbDialogRunner(nullptr);
    EXPECT_EQ(record.stops, 1) << "the engine stops at once";
    EXPECT_EQ(manager->restartStage(), RDPUsbDeviceManager::RestartReleasing);

    // Nothing was redirected before: the engine starts again at once, handed
    // the new list, and the manager waits for the new connection to take it.
    ASSERT_TRUE(pump([] { return record.starts == 1; }));
    EXPECT_EQ(record.usbLists, QStringList({QStringLiteral("046D:C52B")}));
    EXPECT_EQ(manager->restartStage(), RDPUsbDeviceManager::RestartAcquiring);

    // Connected, but the device is not taken yet: the restart goes on.
    record.events.connected();
    EXPECT_TRUE(log("RDP restart session finished.").isEmpty());
    driverKey = !driverKey;
    ASSERT_TRUE(pump([&] { return !log("RDP restart session finished.").isEmpty(); }));
    EXPECT_EQ(manager->restartStage(), RDPUsbDeviceManager::RestartNone);
    EXPECT_EQ(log("RDP restart session finished.").size(), 1);
    EXPECT_TRUE(log("Force quit").isEmpty());
    // FreeRDP's own reconnection: the manager releases, then acquires again.
    record.events.reconnection(false);
    EXPECT_EQ(manager->restartStage(), RDPUsbDeviceManager::RestartReleasing);
    record.events.reconnection(true);
    EXPECT_EQ(manager->restartStage(), RDPUsbDeviceManager::RestartAcquiring);
}

int main(int argc, char **argv)
{
    ViewerParts parts;
    parts.proxy = std::make_unique<QuietProxy>();
    parts.spice = std::make_unique<Spice>();
    parts.rdp = std::make_unique<Rdp>();
    parts.bus = std::make_unique<viewertesting::IdleBus>();
    return runViewerAppTests(argc, argv, CliSettings(), std::move(parts), [](ViewerApplication &application) {
        application.setRdpUsbDeviceManagerFactory([] {
            ++managersMade;
            RDPUsbDeviceManager::Services services;
            services.enumerator = hostDevices;
            services.probe = [](quint16, quint16, const unsigned char *, bool *flag) {
                *flag = driverKey;
                return true;
            };
            services.nameOf = [](UsbDeviceIds) { return QStringLiteral("Receiver"); };
            services.forget = [](UsbDeviceIds) {};
            services.confirmRestart = [] { return confirmRestart; };
            return std::make_shared<RDPUsbDeviceManager>(services);
        });
    });
}

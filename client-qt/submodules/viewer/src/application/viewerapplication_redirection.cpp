// USB and folder redirection control: the USB dialog for either protocol, the
// RDP session's USB manager made from the connection URL and the devices
// remembered for this server, and RDP drive redirection restored from the
// remembered folder.
#include "application/viewerapplication.h"

#include "application/redirectionsettings.h"

#include "rdpusbdevicemanager.h"
#include "usbdevicewidget.h"
#include "usbdklibrarymanager.h"
#include "usbredirectstore.h"

#include <liblog/log.hpp>

#include <QAction>
#include <QDir>
#include <QFileInfo>
#include <QTimer>

#include <optional>

namespace {

// The remembered USB redirections in the client's settings, for the SPICE
// session layer (called on its GLib thread: each call opens the file anew).
class SettingsUsbStore : public UsbRedirectStore
{
public:
    QVector<UsbRedirectInfo> readRedirectedInfoList() override { return UsbSettings().readRedirectedInfoList(); }
    void syncRedirectedInfoList(const QVector<UsbRedirectInfo> &list) override
    {
        UsbSettings().syncRedirectedInfoList(list);
    }
    bool containsAutoConnect() override { return UsbSettings().containsAutoConnect(); }
    bool isAutoConnect() override { return UsbSettings().isAutoConnect(); }
    void saveAutoConnect(bool value) override { UsbSettings().saveAutoConnect(value); }
    QString messageUnableToRedirect(const QString &name) override
    {
        return UsbSettings::messageUnableToRedirect(name);
    }
    qint64 expiredTime() override { return UsbSettings::expiredTime(); }
};

/** Whether USB devices can be reached, checked once per process. */
bool usbAccessible(QString *message)
{
    static std::optional<bool> usable;
    static QString text;
    if (!usable) {
        usable = UsbDkLibraryManager::checkUsbDkLoading();
        if (!*usable)
            text = UsbDkLibraryManager::userMessage(UsbDkLibraryManager::check());
    }
    *message = text;
    return *usable;
}

} // namespace

std::shared_ptr<UsbRedirectStore> ViewerApplication::makeUsbRedirectStore() const
{
    return std::make_shared<SettingsUsbStore>();
}

void ViewerApplication::setRdpUsbDeviceManagerFactory(std::function<std::shared_ptr<RDPUsbDeviceManager>()> factory)
{
    m_rdpUsbFactory = std::move(factory);
}

void ViewerApplication::setUsbDialogRunner(std::function<void(UsbDeviceWidget *)> runner)
{
    m_usbDialogRunner = std::move(runner);
}

void ViewerApplication::setRedirectionActions(QAction *usb, QAction *folder, std::function<bool()> folderRestricted)
{
    if (m_usbAction && m_usbAction.data() != usb)
        disconnect(m_usbAction.data(), &QAction::triggered, this, &ViewerApplication::showUsbDevWidget);
    if (m_folderAction && m_folderAction.data() != folder)
        disconnect(m_folderAction.data(), &QAction::triggered, this, &ViewerApplication::folderRedirectionTriggered);
    m_usbAction = usb;
    m_folderAction = folder;
    m_folderRestricted = std::move(folderRestricted);
    if (usb != nullptr)
        connect(usb, &QAction::triggered, this, &ViewerApplication::showUsbDevWidget, Qt::UniqueConnection);
    if (folder != nullptr)
        connect(folder, &QAction::triggered, this, &ViewerApplication::folderRedirectionTriggered,
                Qt::UniqueConnection);
}

void ViewerApplication::setRdpDrivePolicy(bool drivesDisabled, bool homeDriveRedirected)
{
    m_rdpDrivesDisabled = drivesDisabled;
    m_rdpHomeDriveRedirected = homeDriveRedirected;
}

void ViewerApplication::showUsbDevWidget()
{
    const auto run = [this](UsbDeviceWidget *dialog) {
        Q_EMIT dialog->devicesStateRequested();
        if (m_usbDialogRunner)
            m_usbDialogRunner(dialog);
        else
            dialog->exec();
        // Not left shown for a later loop when the quit of a closed session ended exec().
        delete dialog;
    };
    QString problem;
    if (sessionType == SESSION_SPICE || sessionType == SESSION_ORVA) {
        if (!parts.spice || !parts.spice->hasUsbDeviceManager()) {
            KSTV_LOG(LOG_ERROR, "show Usb Devive Widget error - device manager is null\n");
            return;
        }
        if (!usbAccessible(&problem)) {
            showMessageBox(QMessageBox::Warning, problem);
            return;
        }
        auto *dialog = new UsbDeviceWidget;
        if (!parts.spice->connectUsbDialog(dialog)) {
            KSTV_LOG(LOG_ERROR, "show Usb Devive Widget error - device manager is null\n");
            delete dialog;
            return;
        }
        run(dialog);
        return;
    }
    if (sessionType != SESSION_RDP)
        return;
    RDPUsbDeviceManager *manager = m_rdpUsbManager.get();
    if (manager == nullptr) {
        KSTV_LOG(LOG_ERROR, "show Usb Devive Widget error - device manager is null\n");
        return;
    }
    if (!manager->getUsbEnabled())
        return;
    if (manager->isInvalid()) {
        usbAccessible(&problem);
        showMessageBox(QMessageBox::Warning,
                       problem.isEmpty() ? UsbDkLibraryManager::userMessage(UsbDkLibraryManager::check()) : problem);
        return;
    }
    auto *dialog = new UsbDeviceWidget;
    connectUsbDeviceWidget(dialog, manager, this, &ViewerApplication::onRdpUsbAcceptState,
                           &ViewerApplication::onRdpUsbAutoConnectActivated);
    run(dialog);
}

void ViewerApplication::createRdpUsbDeviceManager(const QString &rdpUrl)
{
    if (!m_rdpUsbManager) {
        m_rdpUsbManager = m_rdpUsbFactory ? m_rdpUsbFactory() : std::make_shared<RDPUsbDeviceManager>();
        m_rdpUsbManager->parseUsbSettings(rdpUrl);
        makeUsbDeviceManagerConnections();
        if (!m_rdpUsbManager->getUsbEnabled() && m_usbAction)
            m_usbAction->setEnabled(false);
    }
    initializeRdpUsbDeviceManager();
}

void ViewerApplication::makeUsbDeviceManagerConnections()
{
    RDPUsbDeviceManager *manager = m_rdpUsbManager.get();
    if (manager == nullptr || !manager->getUsbEnabled() || manager->isInvalid())
        return;
    disconnect(manager, &RDPUsbDeviceManager::restartSession, this, &ViewerApplication::usbRestartRequested);
    connect(manager, &RDPUsbDeviceManager::restartSession, this, &ViewerApplication::usbRestartRequested);
}

void ViewerApplication::initializeRdpUsbDeviceManager()
{
    RDPUsbDeviceManager *manager = m_rdpUsbManager.get();
    if (manager == nullptr || manager->isInvalid()) {
        KSTV_LOG(LOG_ERROR, "[usb] error while creating usb device manager\n");
        return;
    }
    const QVector<UsbRedirectInfo> records = UsbSettings().readRedirectedInfoList();
    if (!manager->getUsbEnabled()) {
        UsbSettings().syncRedirectedInfoList(manager->syncDevicesState(records, true));
        KSTV_LOG(LOG_INFO, "[usb] redirection disabled by policy\n");
        return;
    }
    if (manager->getIsAutoconnectEnabled() && UsbSettings().containsAutoConnect())
        manager->setAutoconnectActivated(UsbSettings().isAutoConnect());
    QString list = manager->getDeviceList();
    if (list.isEmpty()) {
        QVector<UsbRedirectInfo> merged = manager->syncDevicesState(records, false);
        QStringList warnings;
        for (UsbRedirectInfo &record : merged) {
            if (!record.enabled || record.expiredAt == 0 || record.userInformed)
                continue;
            warnings.append(UsbSettings::messageUnableToRedirect(record.name));
            record.userInformed = true;
        }
        UsbSettings().syncRedirectedInfoList(merged);
        list = manager->getDeviceList();
        if (!warnings.isEmpty())
            Q_EMIT redirectionWarnings(warnings);
        if (list.isEmpty())
            return;
    }
    if (!parts.rdp || !parts.rdp->redirectUsbDevices(list))
        KSTV_LOG(LOG_ERROR, "[usb] error while redirecting usb devices\n");
}

void ViewerApplication::onRdpUsbAutoConnectActivated(bool on)
{
    if (!m_rdpUsbManager)
        return;
    m_rdpUsbManager->setAutoconnectActivated(on);
    UsbSettings().saveAutoConnect(m_rdpUsbManager->getIsAutoconnectActivated());
}

void ViewerApplication::onRdpUsbAcceptState(const QVector<QPair<QString, bool>> &states)
{
    if (!m_rdpUsbManager)
        return;
    m_rdpUsbManager->onAcceptState(states);
    UsbSettings().syncRedirectedInfoList(m_rdpUsbManager->getUsbRedirectInfoes(states));
}

void ViewerApplication::onRdpRedirectDirectory(const QString &path, bool readOnly)
{
    DriveSettings drives;
    QVector<DriveRedirectInfo> list;
    if (!path.isEmpty())
        list.append(DriveRedirectInfo{path, 0, false});
    drives.syncRedirectedInfoList(list);
    drives.saveReadOnly(readOnly);
    rdpRedirectDirectory(path, readOnly);
    // FreeRDP adds and removes drives only when it connects.
    if (rdpRunning && parts.rdp && !(readOnly && !path.isEmpty()))
        showInfoMessageBox(QCoreApplication::translate("RedirectionSettings",
                                                       "The shared folder changes at the next connection."));
}

void ViewerApplication::rdpRedirectDirectory(const QString &path, bool readOnly)
{
    if (!rdpRunning || !parts.rdp)
        return;
    RdpEngine *engine = parts.rdp.get();
    QTimer::singleShot(0, this, [this, engine, path, readOnly] {
        if (engine != parts.rdp.get() || engine->redirectDirectory(path, readOnly))
            return;
        KSTV_LOG(LOG_ERROR, "[Drive] the RDP engine cannot redirect \"%s\"\n", path.toUtf8().constData());
        if (m_folderAction)
            m_folderAction->setChecked(false);
        if (readOnly)
            showErrorMessageBox(DriveSettings::messageNotSharedReadOnly(path));
    });
    if (m_folderAction)
        m_folderAction->setChecked(!path.isEmpty());
}

void ViewerApplication::onRdpDrConnected()
{
    if (m_rdpDrivesDisabled)
        return;
    if (QAction *folder = m_folderAction.data()) {
        folder->setEnabled(!(m_folderRestricted && m_folderRestricted()));
        folder->setToolTip(QString());
        if (m_rdpHomeDriveRedirected) {
            folder->setEnabled(false);
            folder->setChecked(true);
            folder->setToolTip(QCoreApplication::translate("RedirectionSettings", "Home drive redirected"));
            return;
        }
    } else if (m_rdpHomeDriveRedirected) {
        return;
    }
    QTimer::singleShot(100, this, &ViewerApplication::restoreRdpDriveRedirection);
}

void ViewerApplication::onRdpDrDisconnected()
{
    if (QAction *folder = m_folderAction.data()) {
        folder->setEnabled(false);
        folder->setChecked(false);
    }
}

void ViewerApplication::restoreRdpDriveRedirection()
{
    DriveSettings drives;
    QVector<DriveRedirectInfo> list = drives.readRedirectedInfoList();
    if (list.isEmpty())
        return;
    DriveRedirectInfo &record = list.first();
    const auto stampExpiry = [&] {
        if (record.expiredAt == 0) {
            record.expiredAt = DriveSettings::expiredTime();
            drives.syncRedirectedInfoList(list);
        }
    };
    if (m_rdpDrivesDisabled) {
        KSTV_LOG(LOG_INFO, "[Drive] restore redirection disabled by policy\n");
        stampExpiry();
        return;
    }
    if (m_rdpHomeDriveRedirected) {
        KSTV_LOG(LOG_INFO, "[Drive] restore redirection overlapped by policy \"redirect home drive\"\n");
        stampExpiry();
        return;
    }
    const QString path = QDir::toNativeSeparators(record.path);
    if (QFileInfo(path).isDir()) {
        const bool readOnly = drives.containsReadOnly() ? drives.isReadOnly() : false;
        if (record.expiredAt != 0) {
            record.expiredAt = 0;
            record.userInformed = false;
            drives.syncRedirectedInfoList(list);
        }
        KSTV_LOG(LOG_INFO, "[Drive] redirect drive planned: \"%s\"\n", path.toUtf8().constData());
        rdpRedirectDirectory(path, readOnly);
        return;
    }
    KSTV_LOG(LOG_INFO, "[Drive] can't restore redirection: path \"%s\" is not exists!\n", path.toUtf8().constData());
    bool changed = false;
    if (record.expiredAt == 0) {
        record.expiredAt = DriveSettings::expiredTime();
        changed = true;
    }
    if (!record.userInformed) {
        Q_EMIT redirectionWarnings({DriveSettings::messageUnableToRedirect(path)});
        record.userInformed = true;
        changed = true;
    }
    if (changed)
        drives.syncRedirectedInfoList(list);
}

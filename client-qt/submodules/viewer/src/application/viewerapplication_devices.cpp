// Device redirection control: the session's printer, webcam and smart-card
// ports and the microphone turned into menu state and device services by
// policy, the printers, webcam and smart-card dialogs, the restoring of
// smart cards redirected in earlier sessions, and the collected
// unable-to-redirect warnings.
#include "application/viewerapplication.h"

#include "application/redirectionsettings.h"

#include "cameramanager.h"
#include "camerawidget.h"
#include "printerstorage.h"
#include "qspiceportchannel.h"
#include "qspicesession.h"
#include "spicecontext.h"
#include "spiceprintmanager.h"
#include "vdi_pcsc.h"
#include "vmprinterswidget.h"
#include "windows/vieweractions.h"

#include "application/qspicepcscwidget.h"

#include <handover/threadlinks.h>

#include <liblog/log.hpp>

#include <QAction>
#include <QDialog>
#include <QTimer>
#include <QGuiApplication>
#include <QWindow>

#include <vector>

namespace {

QString actionText(const char *text)
{
    return QCoreApplication::translate("ViewerActions", text);
}

const char kRestricted[] = "Restricted by policy";

void setActionState(QAction *action, bool enabled, const char *tooltip)
{
    if (action == nullptr)
        return;
    action->setChecked(false);
    action->setEnabled(enabled);
    action->setToolTip(actionText(tooltip));
}

} // namespace

void ViewerApplication::initDevices()
{
    m_cameraManager = new CameraManager(this);
    // Not ticked while the stream is away with its port.
    connect(m_cameraManager, &CameraManager::portStreamEnded, this, [this] {
        if (QAction *camera = m_deviceActions.camera.data())
            camera->setChecked(false);
    });
    // The viewer's one action set: the toolbar's menus show these actions,
    // the device events drive their state and their triggers open the dialogs.
    ViewerActions *set = ViewerActions::instance();
    DeviceActions own;
    own.camera = set->action(ViewerActions::Action::WebCamera);
    own.printers = set->action(ViewerActions::Action::PrintersRedirection);
    own.smartcards = set->action(ViewerActions::Action::Smartcards);
    own.microphone = set->action(ViewerActions::Action::Microphone);
    setDeviceActions(own);
    connect(set->action(ViewerActions::Action::SmartCard), &QAction::triggered, this,
            &ViewerApplication::forwardSmartCard, Qt::UniqueConnection);
    QAction *folder = set->action(ViewerActions::Action::FolderRedirection);
    folder->setCheckable(true);
    folder->setEnabled(false);
    folder->setToolTip(actionText("Channel not available"));
    const QPointer<QAction> guardedFolder(folder);
    setRedirectionActions(set->action(ViewerActions::Action::UsbRedirection), folder, [set, guardedFolder] {
        return !guardedFolder.isNull() && set->isRestricted(guardedFolder.data());
    });
    // Remembered devices that could not be redirected are told once the
    // viewer has been in use for a while; a changed RDP USB set restarts the
    // session.
    connect(this, &ViewerApplication::redirectionWarnings, this, &ViewerApplication::appendWarnRedirectDeviceMessages,
            Qt::UniqueConnection);
    connect(this, &ViewerApplication::usbRestartRequested, this, &ViewerApplication::onUsbRestartRequested,
            Qt::UniqueConnection);
}

void ViewerApplication::setDeviceActions(const DeviceActions &actions)
{
    for (QAction *old : {m_deviceActions.camera.data(), m_deviceActions.printers.data(),
                         m_deviceActions.smartcards.data(), m_deviceActions.microphone.data()}) {
        if (old != nullptr)
            disconnect(old, nullptr, this, nullptr);
    }
    m_deviceActions = actions;
    if (QAction *camera = actions.camera.data())
        connect(camera, &QAction::triggered, this, &ViewerApplication::showCameraWidget);
    if (QAction *printers = actions.printers.data())
        connect(printers, &QAction::triggered, this, &ViewerApplication::showPrintersWidget);
    if (QAction *smartcards = actions.smartcards.data())
        connect(smartcards, &QAction::triggered, this, &ViewerApplication::showPcscWidget);
    if (QAction *microphone = actions.microphone.data()) {
        connect(microphone, &QAction::triggered, this, [this](bool on) {
            m_micForwarded = on;
            if (QSpiceSession *session = m_spiceSession.data())
                Q_EMIT session->forwardMic(on);
        });
    }
    if (m_printManager)
        m_printManager->setPrintersAction(actions.printers);
}

SpicePrintManager *ViewerApplication::printManager() const
{
    return m_printManager.data();
}

void ViewerApplication::fillSmartcardJoints(SpiceAppContext &context)
{
    context.startPcsc = [](bool verbose, QSpicePortChannel *port) {
        pcsc_options options{};
        options.verbose = verbose ? 1 : 0;
        pcsc_ext_ctx_s ext{};
        ext.channel_ctx = port;
        ext.write = [](pcsc_ext_ctx_s *ctx, void *data, size_t size) {
            QSpicePortChannel::writePcsc(static_cast<QSpicePortChannel *>(ctx->channel_ctx), data, size);
        };
        return start_pcsc(&options, &ext) == 1;
    };
    context.stopPcsc = [] { stop_pcsc(); };
    context.writeToSmartcard = [](const void *data, int size) { write_data_to_scard(data, size); };
}

void ViewerApplication::bindSpiceDevices(QSpiceSession *session)
{
    // A manager left from an earlier session goes; the camera keeps the
    // session type it was given for this one.
    delete m_printManager.data();
    m_printManager.clear();
    m_spiceSession = session;
    m_micForwarded = false;
    if (session == nullptr)
        return;
    connect(session, &QSpiceSession::portChannelAlias, this, &ViewerApplication::portChannelAlias);
    connect(session, &QSpiceSession::printerOpened, this, &ViewerApplication::printerOpened);
    connect(session, &QSpiceSession::webcamOpened, this, &ViewerApplication::webcamOpened);
    connect(session, &QSpiceSession::smartcardOpened, this, &ViewerApplication::smartcardOpened);
    connect(session, &QSpiceSession::micOpened, this, &ViewerApplication::micOpened);
    connect(session, &QSpiceSession::warnRedirectDevicesMessages, this,
            &ViewerApplication::appendWarnRedirectDeviceMessages);
    m_printManager = new SpicePrintManager(this);
    m_printManager->setPrintersAction(m_deviceActions.printers);
}

void ViewerApplication::releaseSpiceDevices()
{
    // The print manager outlives its session's channels only as long as the
    // session: its worker thread ends here.
    delete m_printManager.data();
    m_printManager.clear();
    m_spiceSession.clear();
    if (m_cameraManager != nullptr)
        m_cameraManager->init(CameraManager::None);
}

void ViewerApplication::portChannelAlias(int id, const QString &alias)
{
    KSTV_LOG(LOG_INFO, "ViewerApplication::portChannelAlias: id: %d -> name: %s\n", id, alias.toUtf8().constData());
    QSpiceSession *session = m_spiceSession.data();
    if (session == nullptr)
        return;
    if (alias.compare(QLatin1String("Web-camera"), Qt::CaseInsensitive) == 0) {
        if (QSpicePortChannel *port = session->getKstvStreamAlias())
            webcamOpened(id, port->isOpened());
    } else if (alias.compare(QLatin1String("Printer"), Qt::CaseInsensitive) == 0) {
        if (QSpicePortChannel *port = session->getKstvPrinterAlias())
            printerOpened(id, port->isOpened());
    }
}

bool ViewerApplication::applyPolicySwitch(PolicyDevice device, const QString &value)
{
    struct Device {
        QAction *action;
        const char *name;
        const char *tooltip;
    };
    const Device d = device == PolicyDevice::Webcam   ? Device{m_deviceActions.camera, "Webcamera", "Webcams forwarding"}
                     : device == PolicyDevice::Printer ? Device{m_deviceActions.printers, "Printer", "Printers forwarding"}
                                                       : Device{m_deviceActions.smartcards, "Smartcard", "Smartcard forwarding"};
    // Not a number counts as 0: a malformed policy value restricts.
    const bool allowed = value.isEmpty() || value.toInt() != 0;
    if (allowed) {
        KSTV_LOG(LOG_INFO, "ViewerApplication:: activate '%s' menu button\n", d.name);
        setActionState(d.action, true, d.tooltip);
    } else {
        KSTV_LOG(LOG_WARNING, "ViewerApplication:: '%s' menu button disabled by policies\n", d.name);
        setActionState(d.action, false, kRestricted);
    }
    return allowed;
}

void ViewerApplication::webcamOpened(int id, bool opened)
{
    Q_UNUSED(id);
    if (!applyPolicySwitch(PolicyDevice::Webcam, settingValue(settings, QStringLiteral("kestravon"),
                                                              QStringLiteral("enable-camera"))))
        return;
    QSpiceSession *session = m_spiceSession.data();
    if (session == nullptr)
        return;
    m_cameraManager->setSpicePortChannel(session->getKstvStreamAlias());
    m_cameraManager->setCameraChannelState(opened);
    // A port a reconnection opens takes up the forwarding the user asked for:
    // the menu shows it again.
    if (opened && m_cameraManager->isForwarding()) {
        if (QAction *camera = m_deviceActions.camera.data())
            camera->setChecked(true);
    }
}

void ViewerApplication::printerOpened(int id, bool opened)
{
    Q_UNUSED(id);
    // A value that is not a known policy restricts like "0".
    const PrinterStorage::EnablePolicy policy = PrinterStorage::policyFromSetting(
        settingValue(settings, QStringLiteral("kestravon"), QStringLiteral("enable-printer")));
    applyPolicySwitch(PolicyDevice::Printer, QString::number(int(policy)));
    SpicePrintManager *manager = m_printManager.data();
    QSpiceSession *session = m_spiceSession.data();
    if (manager == nullptr || session == nullptr)
        return;
    // The port's state as it is now goes first: the storage under the policy
    // then ticks the menu from it, not from the event before.
    QSpicePortChannel *port = session->getKstvPrinterAlias();
    manager->setPrinterChannelState(port != nullptr ? port->isOpened() : opened);
    manager->createStorage(policy);
    // The guest gets the printer port only while printing is allowed.
    if (policy == PrinterStorage::AllDisabled) {
        manager->detach();
        return;
    }
    manager->init(port);
}

void ViewerApplication::smartcardOpened(int id, bool opened)
{
    Q_UNUSED(id);
    Q_UNUSED(opened);
    if (!applyPolicySwitch(PolicyDevice::Smartcard, settingValue(settings, QStringLiteral("kestravon"),
                                                                 QStringLiteral("enable-pcsc"))))
        return;
    QSpiceSession *session = m_spiceSession.data();
    const qulonglong saved = qulonglong(SmartcardSettings().getSavedDevicesCount());
    const QString filterText = settingValue(settings, QStringLiteral("kestravon"), QStringLiteral("pcsc-auto-connect-filter"));
    const QByteArray filter = filterText.isEmpty() ? QByteArray() : filterText.toLocal8Bit();
    // The readers of a previous main channel are not kept by this session
    // layer yet: a reconnection forwards the saved and filtered ones.
    void *previous = nullptr;
    if (saved == 0 && filter.isEmpty() && previous == nullptr)
        return;
    QSpicePortChannel *port = session != nullptr ? session->getKstvPcscAlias() : nullptr;
    if (port == nullptr) {
        KSTV_LOG(LOG_ERROR, "%s: kstv_pcsc_alias is NULL\n", "smartcardOpened");
        return;
    }
    if (!startPcscOn(port)) {
        showErrorMessageBox(QStringLiteral("Smart Card Daemon is not running or is not working properly"));
        return;
    }
    QPointer<QSpicePortChannel> guard(port);
    m_pcscRestorePending = true;
    QTimer::singleShot(500, this, [this, guard, filter, saved, previous] {
        m_pcscRestorePending = false;
        if (guard.isNull())
            return;
        const int restored = smartcardDelayedStep(filter, saved, previous);
        // Readers the user chose in the reader dialog meanwhile stay
        // forwarded: the library says what is forwarded now, not only what
        // this step added.
        const bool forwarding = restored > 0 || anyReaderForwarded();
        KSTV_LOG(LOG_INFO, "[pcsc] remembered readers restored: %d, readers forwarded: %s\n", restored,
                 forwarding ? "yes" : "no");
        if (QSpicePcscWidget *dialog = m_pcscDialog.data()) {
            // The open dialog shows what was restored and decides the rest
            // when it closes.
            if (restored > 0)
                dialog->update();
            return;
        }
        if (forwarding) {
            if (QAction *smartcards = m_deviceActions.smartcards.data())
                smartcards->setChecked(true);
        } else {
            guard->stopPcsc();
            guard->smartcardForwarding = false;
            if (QAction *smartcards = m_deviceActions.smartcards.data())
                smartcards->setChecked(false);
        }
    });
}

bool ViewerApplication::startPcscOn(QSpicePortChannel *port)
{
    const bool verbose =
        settingValue(settings, QStringLiteral("kestravon"), QStringLiteral("pcsc-verbose")).toInt() > 0;
    const bool started = port->startPcsc(verbose);
    port->smartcardForwarding = started;
    return started;
}

int ViewerApplication::smartcardDelayedStep(const QByteArray &filter, qulonglong savedCount, void *previousReaders)
{
    int forwarded = 0;
    if (!filter.isEmpty())
        forwarded = auto_forward_readers_by_filter(filter.constData(), forwarded);
    if (savedCount > 0)
        forwarded = restoreSmartcardRedirection(savedCount, forwarded);
    if (previousReaders != nullptr)
        forwarded = auto_forward_readers_by_prev_session(static_cast<pcsc_reader_info *const *>(previousReaders),
                                                         forwarded);
    return forwarded;
}

int ViewerApplication::restoreSmartcardRedirection(qulonglong count, int forwarded)
{
    Q_UNUSED(count);
    SmartcardSettings store;
    QVector<SmartcardRedirectInfo> records = store.readRedirectedInfoList();
    std::vector<QByteArray> names;
    std::vector<const uint8_t *> atrs;
    std::vector<uint64_t> lengths;
    std::vector<const char *> namePointers;
    names.reserve(size_t(records.size()));
    for (const SmartcardRedirectInfo &record : records) {
        names.push_back(record.name.toUtf8());
        atrs.push_back(reinterpret_cast<const uint8_t *>(record.atr.constData()));
        lengths.push_back(uint64_t(record.atr.size()));
    }
    for (const QByteArray &name : names)
        namePointers.push_back(name.constData());
    std::vector<uint8_t> used(size_t(records.size()), 0);
    if (!records.isEmpty())
        forwarded = auto_forward_readers_by_atr(atrs.data(), lengths.data(), namePointers.data(), size_t(records.size()),
                                                used.data(), forwarded);
    QStringList messages;
    for (int i = 0; i < records.size(); ++i) {
        SmartcardRedirectInfo &record = records[i];
        if (used[size_t(i)] != 0) {
            record.expiredAt = 0;
            record.userInformed = false;
            continue;
        }
        KSTV_LOG(LOG_WARNING, "PCSC device '%s' could not be found, it was probably unplugged\n",
                 record.name.toUtf8().constData());
        if (record.expiredAt == 0)
            record.expiredAt = SmartcardSettings::expiredTime();
        if (!record.userInformed) {
            record.userInformed = true;
            messages << SmartcardSettings::messageUnableToRedirect(record.name);
        }
    }
    store.syncRedirectedInfoList(std::move(records));
    appendWarnRedirectDeviceMessages(messages);
    return forwarded;
}

void ViewerApplication::micOpened(bool opened)
{
    if (!opened) {
        // Nothing is forwarded while the channel is closed; the choice stays
        // for the channel a reconnection opens.
        setActionState(m_deviceActions.microphone, false, kRestricted);
        return;
    }
    setActionState(m_deviceActions.microphone, true, "Microphone forwarding");
    // A new record channel starts muted: one that replaces a lost channel
    // forwards again when the user had the microphone on.
    QSpiceSession *session = m_spiceSession.data();
    if (!m_micForwarded || session == nullptr)
        return;
    if (QAction *microphone = m_deviceActions.microphone.data())
        microphone->setChecked(true);
    Q_EMIT session->forwardMic(true);
}

void ViewerApplication::showCameraWidget(bool checked)
{
    if (!checked) {
        if (m_cameraPortCheck)
            disconnect(m_cameraPortCheck);
        m_cameraPortCheck = QMetaObject::Connection();
        m_cameraManager->stopForwarding();
        m_cameraManager->setStartForwarding(false);
        return;
    }
    CameraManager *manager = m_cameraManager;
    auto *dialog = new CameraWidget(m_cameraResolutions, QString::fromLocal8Bit(cliSettings.videoCodec));
    connect(dialog, &CameraWidget::startPreview, manager, &CameraManager::startPreview);
    connect(dialog, &CameraWidget::stopPreview, manager, &CameraManager::stopPreview);
    connect(dialog, &CameraWidget::cameraNameChanged, manager, &CameraManager::setCameraName);
    connect(dialog, &CameraWidget::cameraModeChanged, manager, &CameraManager::setCameraMode);
    connect(dialog, &CameraWidget::useGstreamer, manager, &CameraManager::setUseGStreamer);
    connect(dialog, &CameraWidget::uncheckCamera, this, [this] {
        if (QAction *camera = m_deviceActions.camera.data())
            camera->setChecked(false);
    });
    connect(dialog, &CameraWidget::errorOccured, this,
            [this](const QString &text) { showMessageBox(QMessageBox::Critical, text); });
    // Emitted on the preview thread as a copy: drawn on this thread. The link
    // is cut before the dialog goes, the preview may still be sending.
    kstv::ThreadLinks preview;
    preview << connect(manager, &CameraManager::previewImageDecoded, dialog, &CameraWidget::drawImage,
                       Qt::QueuedConnection);
    if (m_cameraPortCheck)
        disconnect(m_cameraPortCheck);
    m_cameraPortCheck = connect(manager, &CameraManager::portChannelStateChecked, this, [this](bool state) {
        if (state)
            return;
        showMessageBox(QMessageBox::Warning, QStringLiteral("Video agent is not running or is not working properly"));
        disconnect(m_cameraPortCheck);
        m_cameraPortCheck = QMetaObject::Connection();
    });
    connect(dialog, &CameraWidget::startVideo, manager, [manager] { manager->setStartForwarding(true); });
    if (dialog->init())
        dialog->exec();
    else
        Q_EMIT dialog->uncheckCamera();
    preview.cut();
    delete dialog;
}

void ViewerApplication::showPrintersWidget()
{
    SpicePrintManager *manager = m_printManager.data();
    if (m_spiceSession.isNull() || manager == nullptr) {
        showErrorMessageBox(QStringLiteral("Error while opening widget"));
        KSTV_LOG(LOG_ERROR, "Error while opening widget - %s\n",
                 m_spiceSession.isNull() ? "no session" : "print manager is null");
        return;
    }
    if (!manager->getChannelState()) {
        if (QAction *printers = m_deviceActions.printers.data())
            printers->setChecked(false);
        const QString text = QStringLiteral("Cups service is not running or is not working properly");
        showMessageBox(QMessageBox::Warning, text);
        KSTV_LOG(LOG_ERROR, "%s\n", text.toUtf8().constData());
        return;
    }
    VmPrintersWidget dialog(manager->getEnablePolicy() == PrinterStorage::PerPrinter);
    connect(&dialog, &VmPrintersWidget::printerListRequest, manager, &SpicePrintManager::onPrinterListRequested);
    connect(manager, &SpicePrintManager::updatePrinterList, &dialog, &VmPrintersWidget::onUpdatePrinterList);
    connect(manager, &SpicePrintManager::printerListFailed, &dialog, &VmPrintersWidget::onPrinterListFailed);
    connect(&dialog, &VmPrintersWidget::acceptState, manager, &SpicePrintManager::onPrintersWidgetClosing);
    Q_EMIT dialog.printerListRequest();
    dialog.exec();
}

void ViewerApplication::showPcscWidget()
{
    QSpiceSession *session = m_spiceSession.data();
    QSpicePortChannel *port = session != nullptr ? session->getKstvPcscAlias() : nullptr;
    if (port == nullptr) {
        KSTV_LOG(LOG_ERROR, "%s: kstv_pcsc_alias is NULL\n", "showPcscWidget");
        return;
    }
    QAction *smartcards = m_deviceActions.smartcards.data();
    const bool wasStarted = port->smartcardForwarding.load();
    if (!wasStarted && !startPcscOn(port)) {
        if (smartcards != nullptr)
            smartcards->setChecked(false);
        showErrorMessageBox(QStringLiteral("Smart Card Daemon is not running or is not working properly"));
        return;
    }
    QPointer<QSpicePortChannel> guard(port);
    bool accepted = false;
    bool anySelected = false;
    {
        auto *dialog = new QSpicePcscWidget;
        // The library's reader thread tells the dialog about reader changes.
        // A change it found before the dialog listened is read here: the
        // dialog lists the readers again once it is told.
        pcsc_ext_ctx_s gui{};
        gui.gui_ctx = dialog;
        gui.gui_event = &QSpicePcscWidget::pcscChangeStateCb;
        pcsc_run_gui_event(&gui);
        dialog->fillReaderList();
        m_pcscDialog = dialog;
        accepted = dialog->exec() == QDialog::Accepted;
        m_pcscDialog.clear();
        pcsc_shutdown_gui_event();
        // Gone before any other event loop runs: an exec ended by the
        // application's quit (its session closed) leaves the dialog shown,
        // and a later loop must not find it modal and answer it.
        delete dialog;
        // Select hands the choice to the library and drops the dialog's own
        // reader list; remembered readers may have been restored while the
        // dialog was open: the library says what is forwarded now.
        anySelected = anyReaderForwarded();
    }
    if (guard.isNull())
        return;
    // Nothing forwarded: redirection stops, unless the user closed the
    // dialog without a choice while remembered readers are still to be
    // restored (that step decides then).
    if (!anySelected && (accepted || !m_pcscRestorePending)) {
        guard->stopPcsc();
        guard->smartcardForwarding = false;
    }
    if (smartcards != nullptr)
        smartcards->setChecked(guard->smartcardForwarding.load());
}

bool ViewerApplication::anyReaderForwarded()
{
    pcsc_reader_info **readers = get_inf_readers();
    bool any = false;
    for (pcsc_reader_info **r = readers; r != nullptr && *r != nullptr; ++r)
        any = any || (*r)->slot >= 0;
    free_info_readers(readers);
    return any;
}

void ViewerApplication::forwardSmartCard()
{
}

void ViewerApplication::appendWarnRedirectDeviceMessages(const QStringList &messages)
{
    m_warnRedirectDeviceMessages << messages;
}

void ViewerApplication::checkWarnRedirectDeviceMessages()
{
    if (QGuiApplication::topLevelWindows().isEmpty() || m_warnRedirectDeviceMessages.isEmpty())
        return;
    const QString text = m_warnRedirectDeviceMessages.join(QLatin1Char('\n'));
    m_warnRedirectDeviceMessages.clear();
    showInfoMessageBox(text);
}

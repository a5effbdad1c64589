#pragma once

#include "iusbdevicemanager.h"
#include "usbdevicefilter.h"
#include "usbdeviceids.h"
#include "usbenumerator.h"
#include "usbredirectinfo.h"

#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>

/**
 * The RDP session's USB manager. FreeRDP's USB channel ("urbdrc") takes its
 * device list only when the connection is made, so every change of the
 * redirected set needs a reconnect: the manager polls the host's devices,
 * decides which are redirected (the user's choice, remembered choices,
 * auto-connect, the policy filter), asks the user to reconnect, signals the
 * restart, and follows each redirected device while the old connection gives
 * it back (stage 1, "releasing") and the new one takes it (stage 2,
 * "acquiring") before it lets the application go on.
 *
 * A device is identified by "bus:address vid:pid .ports/driverkey"; a device
 * whose driver binding changes (a redirection takes or gives it back) is
 * removed and added under a new identity, which is how a stage sees it move.
 * Everything runs on the GUI thread, driven by one timer.
 */
class RDPUsbDeviceManager : public QObject, public IUsbDeviceManager
{
    Q_OBJECT
public:
    enum RestartStage { RestartNone = 0, RestartReleasing = 1, RestartAcquiring = 2 };
    enum ActionType { ADDED = 1, REMOVED = 2 };
    struct PendingDevice
    {
        int actions = 0;
        int waited = 0;
        DeviceState state;
    };

    static constexpr int kIdleInterval = 15000;
    static constexpr int kRestartInterval = 500;
    static constexpr int kGiveUpAfter = 9999;     ///< a pending device: its 20th poll
    static constexpr int kStageTimeout = 89999;   ///< a restart stage: its 180th poll

    /** What a poll uses; each empty member takes the host's own. */
    struct Services
    {
        std::shared_ptr<UsbEnumerator> enumerator;
        /** The driver-key probe (RdpUsbDevice::GetDeviceDriverKeyEnabled). */
        std::function<bool(quint16, quint16, const unsigned char *, bool *)> probe;
        /** Names a device (storing it); the name store by default. */
        std::function<QString(UsbDeviceIds)> nameOf;
        /** Forgets a device's names. */
        std::function<void(UsbDeviceIds)> forget;
        /** The reconnect question; the message box by default. */
        std::function<bool()> confirmRestart;
        /** The expiry time of remembered redirections (the viewer core's UsbSettings::expiredTime). */
        std::function<qint64()> expiredTime;
    };

    explicit RDPUsbDeviceManager(QObject *parent = nullptr);
    RDPUsbDeviceManager(Services services, QObject *parent = nullptr);
    ~RDPUsbDeviceManager() override;

    bool getUsbEnabled() const { return m_usbEnabled; }
    bool isInvalid() const { return !m_enumerator || !m_enumerator->isValid(); }
    void parseUsbSettings(const QString &url);
    void setFilter(const QString &filter) override;
    void setAutoconnectFilter(const QString &filter) override;
    QString getDeviceList();
    QVector<UsbRedirectInfo> syncDevicesState(QVector<UsbRedirectInfo> infos, bool disabledByPolicy);
    QVector<UsbRedirectInfo> getUsbRedirectInfoes(const QVector<QPair<QString, bool>> &states);
    bool restartConfirmation();
    void setRestartInProgress(RestartStage stage);
    void waitDevicesBeReady();

    RestartStage restartStage() const { return m_restartStage; }
    int restartWaited() const { return m_restartWaited; }
    /** Sets how long the current stage has waited so far. Each pending device is given up
     *  after 20 polls, so only a stage that keeps gaining devices runs into its own limit;
     *  tests start a stage late with this instead. */
    void setRestartWaited(int waited) { m_restartWaited = waited; }
    const QList<DeviceState> &devices() const { return m_devices; }
    const QList<PendingDevice> &pendingDevices() const { return m_pendingDevices; }
    QTimer *pollTimer() const { return m_pollTimer; }
    /** Whether the poll timer drives updateDeviceList() (restart polling) rather than onAutoconnectUpdate(). */
    bool isRestartPolling() const { return static_cast<bool>(m_restartConnection); }

    /** "bus:address vid:pid .ports/flag", as devices are told apart between polls. */
    static QString identity(const UsbEnumeratedDevice &device, bool driverKey);

public Q_SLOTS:
    void requestDevicesState() override;
    void onAcceptState(const QVector<QPair<QString, bool>> &states) override;
    void setAutoconnectActivated(bool activated) override;
    void setAutoconnectEnabled(bool enabled) override;
    bool getIsAutoconnectEnabled() const override { return m_isAutoconnectEnabled; }
    bool getIsAutoconnectActivated() const override { return m_isAutoconnectActivated; }
    void onReconnectStarted();
    void onReconnectSuccess();
    void onAutoconnectUpdate();
    bool updateDeviceList();

Q_SIGNALS:
    void devicesStateChanged(const QVector<DeviceState> &states) override;
    void closeWidget() override;
    void restartSession();
    void logError(QString text);
    void readyToConnectToVM();
    void allDeviceConnected();

private:
    void finishStage(bool timedOut);

    bool m_usbEnabled = false;
    std::shared_ptr<UsbEnumerator> m_enumerator;
    QTimer *m_pollTimer = nullptr;
    QString m_usbFilterText;
    QString m_autoconnectFilterText;
    bool m_isAutoconnectEnabled = true;
    bool m_isAutoconnectActivated = false;
    QList<DeviceState> m_devices;
    UsbDeviceFilter m_usbFilter;
    UsbDeviceFilter m_autoconnectFilter;
    RestartStage m_restartStage = RestartNone;
    QList<PendingDevice> m_pendingDevices;
    int m_restartWaited = 0;
    Services m_services;
    QMetaObject::Connection m_idleConnection;
    QMetaObject::Connection m_restartConnection;
};

// The viewer's USB redirection manager of one SPICE session: device names and
// dialog rows, the connect and disconnect queues worked off through the
// library's asynchronous calls, the filters and auto-connect, remembered
// redirections, and ending every redirection at shutdown.
#ifndef VIEWER_SPICE_QSPICEUSBDEVICEMANAGER_H
#define VIEWER_SPICE_QSPICEUSBDEVICEMANAGER_H

#include "qspiceobject.h"
#include "spiceusblibrary.h"

#include "iusbdevicemanager.h"
#include "usbredirectinfo.h"

#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>

class QSpiceSession;
class QSpiceUSBRedirChannel;

/**
 * Lives on the thread that drives the library (the GLib main-loop thread: the
 * session makes it its child, so it moves there with the session). Every
 * entry from the dialog or the channels reaches it through queued signals, so
 * queues, counters and filters are only touched on that thread; the two
 * auto-connect flags are atomic because the viewer core reads them from the
 * GUI thread to set up the dialog.
 */
class QSpiceUsbDeviceManager : public QSpiceObject, public IUsbDeviceManager
{
    Q_OBJECT
public:
    static const char kDefaultAutoconnectFilter[];
    /** How long disconnectAllDevices() waits for the library. */
    static constexpr int kDisconnectAllTimeoutMs = 15000;

    /** Over the session's library USB device manager (a SpiceUsbDeviceManager*). */
    QSpiceUsbDeviceManager(QSpiceSession *session, void *usbDeviceManager, QObject *parent = nullptr);
    /** Over any implementation of the library calls (takes ownership; tests). */
    QSpiceUsbDeviceManager(QSpiceSession *session, std::unique_ptr<SpiceUsbLibrary> library,
                           QObject *parent = nullptr);
    ~QSpiceUsbDeviceManager() override;

    /** Where remembered records get their expiry time (the viewer core's UsbSettings::expiredTime). */
    void setExpiredTimeSource(std::function<qint64()> source) { m_expiredTime = std::move(source); }
    /** Whether the server has the Orva extension; by default the session is asked. */
    void setOrvaExtensionProbe(std::function<bool()> probe) { m_hasOrva = std::move(probe); }

    void initAutoconnect(const QString &value);
    bool isDeviceConnected(const QString &name);
    QStringList getDevicesWithFilter(const QString &filter);
    QVector<DeviceState> getDevicesState();
    QVector<UsbRedirectInfo> getUsbRedirectInfoes(const QVector<QPair<QString, bool>> &states);
    QVector<UsbRedirectInfo> addUsbDeviceToConnect(QVector<UsbRedirectInfo> infos, bool disabledByPolicy);
    void disconnectAllDevices();
    void connectDevice(const QString &name);
    void disconnectDevice(const QString &name);
    void processQueuedDevice();
    void autoconnectDevice(const QString &description);
    void autoconnectAllDevices();

    /** The smaller of the channel count and the ready channel count. */
    int limit() const { return qMin(m_channelCount, m_readyChannelCount); }
    int channelCount() const { return m_channelCount; }
    int readyChannelCount() const { return m_readyChannelCount; }
    QStringList connectQueue() const { return m_connectQueue; }
    QStringList disconnectQueue() const { return m_disconnectQueue; }
    QString redirectFilter() const { return m_redirectFilter; }
    QString autoconnectFilter() const { return m_autoconnectFilter; }
    SpiceUsbLibrary *library() const { return m_library.get(); }

    bool getIsAutoconnectEnabled() const override { return m_autoconnectEnabled.load(); }
    bool getIsAutoconnectActivated() const override { return m_autoconnectActivated.load(); }

public Q_SLOTS:
    void requestDevicesState() override;
    void onAcceptState(const QVector<QPair<QString, bool>> &states) override;
    void setFilter(const QString &filter) override;
    void setAutoconnectFilter(const QString &filter) override;
    void setAutoconnectActivated(bool activated) override;
    void setAutoconnectEnabled(bool enabled) override;
    void channelCreated(QSpiceUSBRedirChannel *channel);
    /** Counts one more usbredir channel whose state comes through channelStateChanged(). */
    void countChannel() { m_channelCount++; }
    void channelDestroyed(int id);
    void channelStateChanged(int type, int id, bool opened);

Q_SIGNALS:
    void devicesStateChanged(const QVector<DeviceState> &states) override;
    void closeWidget() override;
    void deviceAdded(QString description);
    void deviceRemoved(QString description);
    void deviceInfo(QString text);
    void deviceErr(QString text);
    void allDeviceDisconnected();

private:
    friend class QSpiceUsbDeviceManagerHelper;
    void setUp();
    QString describe(SpiceUsbLibrary::Device device, const char *format);
    SpiceUsbLibrary::Device findDevice(const QString &name, bool last);
    int connectedCount();
    bool anyConnected();
    void report(const QString &signalText, const QString &logText, int level, bool error);
    static QString errorText(const QString &text, const SpiceUsbLibrary::Error &error);
    bool acceptFilter(const QString &text, QString &target, const char *invalid);

    std::unique_ptr<SpiceUsbLibrary> m_library;
    QStringList m_autoConnectedDevices;
    QStringList m_connectQueue;
    QStringList m_disconnectQueue;
    QString m_redirectFilter;
    std::atomic<bool> m_autoconnectEnabled{true};
    std::atomic<bool> m_autoconnectActivated{false};
    QString m_autoconnectFilter;
    int m_channelCount = 0;
    int m_readyChannelCount = 0;
    QSpiceSession *m_session;
    std::function<qint64()> m_expiredTime;
    std::function<bool()> m_hasOrva;
};

#endif

#include "rdpusbdevicemanager.h"

#include "rdpusbdevice.h"
#include "usbdevicefilterhelper.h"
#include "usbdevicenamesenumerator.h"
#include "winusbdevicenamestorage.h"

#include <QDateTime>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>
#include <QUrlQuery>

#include <liblog/log.h>

#define RLOG(level, fmt, ...) KSTV_LOG(level, "[RDPUsbDeviceManager] " fmt "\n", ##__VA_ARGS__)

namespace {
QByteArray local(const QString &text)
{
    return text.toLocal8Bit();
}

UsbDeviceIds idsOf(const DeviceState &row)
{
    return UsbDeviceIds::fromQString(row.ids, UsbDeviceIds::VID_PID_FORMAT);
}
} // namespace

RDPUsbDeviceManager::RDPUsbDeviceManager(QObject *parent)
    : RDPUsbDeviceManager(Services(), parent)
{
}

RDPUsbDeviceManager::RDPUsbDeviceManager(Services services, QObject *parent)
    : QObject(parent)
    , m_services(std::move(services))
{
    qRegisterMetaType<DeviceState>("DeviceState");
    qRegisterMetaType<QVector<DeviceState>>("QVector<DeviceState>");
    if (!m_services.enumerator)
        m_services.enumerator = std::shared_ptr<UsbEnumerator>(makeLibusbEnumerator());
    if (!m_services.probe)
        m_services.probe = [](quint16 vid, quint16 pid, const unsigned char *path, bool *flag) {
            return RdpUsbDevice::GetDeviceDriverKeyEnabled(vid, pid, path, flag);
        };
    if (!m_services.nameOf)
        m_services.nameOf = [](UsbDeviceIds ids) {
            WinUsbDeviceNameStorage::getInstance()->addDevice(ids);
            return WinUsbDeviceNameStorage::getInstance()->getName(ids);
        };
    if (!m_services.forget)
        m_services.forget = [](UsbDeviceIds ids) { WinUsbDeviceNameStorage::getInstance()->removeDevice(ids); };
    if (!m_services.expiredTime)
        m_services.expiredTime = [] { return QDateTime::currentSecsSinceEpoch() + 2592000; };
    m_enumerator = m_services.enumerator;

    m_pollTimer = new QTimer(this);
    m_pollTimer->setInterval(kIdleInterval);
    m_idleConnection = connect(m_pollTimer, &QTimer::timeout, this, &RDPUsbDeviceManager::onAutoconnectUpdate);
    updateDeviceList();
    m_pollTimer->start();
}

RDPUsbDeviceManager::~RDPUsbDeviceManager()
{
    m_pollTimer->stop();
}

QString RDPUsbDeviceManager::identity(const UsbEnumeratedDevice &device, bool driverKey)
{
    QString ports;
    for (quint8 port : device.ports)
        ports += QLatin1Char('.') + QString::number(port);
    return QStringLiteral("%1:%2 %3:%4 %5/%6")
        .arg(device.bus, 3, 10, QLatin1Char('0'))
        .arg(device.address, 3, 10, QLatin1Char('0'))
        .arg(device.vendorId, 4, 16, QLatin1Char('0'))
        .arg(device.productId, 4, 16, QLatin1Char('0'))
        .arg(ports)
        .arg(driverKey ? 1 : 0);
}

void RDPUsbDeviceManager::parseUsbSettings(const QString &url)
{
    QString usbFilter, autoconnectFilter;
    const QUrl parsed(url);
    const QString scheme = parsed.scheme();
    if (!parsed.isValid() || (scheme != QLatin1String("rdp") && scheme != QLatin1String("file")) ||
        parsed.isLocalFile() || !parsed.hasQuery()) {
        m_usbEnabled = true;
        setFilter(usbFilter);
        setAutoconnectFilter(autoconnectFilter);
        m_isAutoconnectEnabled = true;
        m_isAutoconnectActivated = false;
        return;
    }
    bool enabled = true, autoconnect = true, activated = false;
    const auto items = QUrlQuery(parsed).queryItems(QUrl::FullyDecoded);
    for (const auto &item : items) {
        if (item.second.isEmpty())
            continue;
        bool number = false;
        const int value = item.second.toInt(&number, 10);
        if (item.first == QLatin1String("enable-usb")) {
            if (number && value == 0)
                enabled = false;
        } else if (item.first == QLatin1String("usb-filter")) {
            usbFilter = item.second;
        } else if (item.first == QLatin1String("usb-auto-connect-filter")) {
            autoconnectFilter = item.second;
        } else if (item.first == QLatin1String("usb-auto-connect")) {
            if (number) {
                autoconnect = value != 0;
                activated = value != 0;
            }
        }
    }
    m_usbEnabled = enabled;
    setFilter(usbFilter);
    setAutoconnectFilter(autoconnectFilter);
    m_isAutoconnectEnabled = autoconnect;
    m_isAutoconnectActivated = autoconnect && activated;
}

void RDPUsbDeviceManager::setFilter(const QString &filter)
{
    if (filter.isEmpty())
        return;
    const QString converted = UsbDeviceFilterHelper::usbFilterVersionFloatToBSD(filter);
    if (UsbDeviceFilterHelper::checkUsbFilter(converted)) {
        m_usbFilterText = converted;
        m_usbFilter.setRulesFromQString(m_usbFilterText);
    } else {
        RLOG(LOG_ERROR, "Usb device filter is invalid: %s", local(filter).constData());
    }
    m_devices.clear();
    updateDeviceList();
}

void RDPUsbDeviceManager::setAutoconnectFilter(const QString &filter)
{
    if (filter.isEmpty())
        return;
    const QString converted = UsbDeviceFilterHelper::usbFilterVersionFloatToBSD(filter);
    if (UsbDeviceFilterHelper::checkUsbFilter(converted)) {
        m_autoconnectFilterText = converted;
        m_autoconnectFilter.setRulesFromQString(m_autoconnectFilterText);
    } else {
        RLOG(LOG_ERROR, "Usb device auto-connect-filter is invalid: %s", local(filter).constData());
    }
    if (m_isAutoconnectActivated) {
        m_devices.clear();
        updateDeviceList();
    }
}

void RDPUsbDeviceManager::setAutoconnectEnabled(bool enabled)
{
    if (!enabled && m_isAutoconnectActivated)
        m_isAutoconnectActivated = false;
    m_isAutoconnectEnabled = enabled;
}

void RDPUsbDeviceManager::setAutoconnectActivated(bool activated)
{
    m_isAutoconnectActivated = usbAutoconnectActivatedAfter(m_isAutoconnectEnabled, m_isAutoconnectActivated, activated);
}

bool RDPUsbDeviceManager::updateDeviceList()
{
    const int initialCount = m_devices.size();
    QVector<bool> seen(initialCount, false);
    bool result = false;
    bool changed = false;
    QList<DeviceState> found;
    if (isInvalid())
        return false;
    QVector<UsbEnumeratedDevice> list;
    const long count = m_enumerator->list(list);
    if (count < 0) {
        RLOG(LOG_ERROR, "libusb error while initializing device list - %zd", ssize_t(count));
        return false;
    }
    for (const UsbEnumeratedDevice &device : list) {
        if (!device.descriptorRead || device.deviceClass == 9)
            continue;
        if (device.ports.isEmpty() || device.ports.size() > 7)
            continue;
        unsigned char path[8] = {};
        for (int i = 0; i < device.ports.size(); ++i)
            path[i] = device.ports.at(i);
        bool driverKey = false;
        if (!m_services.probe(device.vendorId, device.productId, path, &driverKey))
            driverKey = false;
        if (device.configError != 0) {
            RLOG(LOG_ERROR, "libusb error while getting config - %d", device.configError);
            continue;
        }
        UsbDeviceIds ids;
        ids.vid = device.vendorId;
        ids.pid = device.productId;
        const QString name = m_services.nameOf(ids).simplified();
        if (name.isEmpty())
            continue;
        const QString id = identity(device, driverKey);
        RLOG(LOG_INFO, "Current device list: %s", local(id).constData());
        UsbDeviceFilterInfo info;
        info.classes = device.interfaceClasses;
        info.version = device.bcdDevice;

        int known = -1;
        for (int i = 0; i < m_devices.size(); ++i) {
            if (m_devices.at(i).description == id) {
                known = i;
                break;
            }
        }
        if (known >= 0) {
            if (known < initialCount)
                seen[known] = true;
            continue;
        }
        DeviceState row;
        row.name = name;
        row.description = id;
        row.ids = UsbDeviceIds::toQString(ids, UsbDeviceIds::VID_PID_FORMAT);
        if (!m_usbFilterText.isEmpty() && !m_usbFilter.applyRules(ids, info))
            row.flags = 1;
        else if (m_isAutoconnectActivated)
            row.connected = m_autoconnectFilterText.isEmpty() || m_autoconnectFilter.applyRules(ids, info);
        if (m_restartStage == RestartNone) {
            m_devices.append(row);
            result |= row.connected;
            RLOG(LOG_INFO, "USB device plugged in: %s", local(id).constData());
        } else {
            found.append(row);
        }
        RLOG(LOG_DEBUG, "new USB device found: %s", local(id).constData());
        changed = true;
    }

    for (int i = initialCount - 1; i >= 0; --i) {
        if (seen[i])
            continue;
        const DeviceState row = m_devices.at(i);
        if (m_restartStage == RestartNone) {
            result |= row.connected;
            m_services.forget(idsOf(row));
            RLOG(LOG_INFO, "USB device unplugged: %s", local(row.description).constData());
            m_devices.removeAt(i);
            changed = true;
            continue;
        }
        PendingDevice *pending = nullptr;
        for (PendingDevice &p : m_pendingDevices) {
            if (p.state.ids == row.ids) {
                pending = &p;
                break;
            }
        }
        if (pending != nullptr) {
            pending->actions |= REMOVED;
            RLOG(LOG_DEBUG, "ActionType REMOVED detected on USB device: %s", local(row.description).constData());
        } else {
            RLOG(LOG_INFO, "USB device unplugged: %s", local(row.description).constData());
            m_devices.removeAt(i);
            changed = true;
        }
    }

    if (m_restartStage != RestartNone) {
        for (const DeviceState &row : found) {
            for (PendingDevice &p : m_pendingDevices) {
                if (p.state.ids != row.ids)
                    continue;
                p.state.description = row.description;
                p.actions |= ADDED;
                RLOG(LOG_DEBUG, "ActionType ADDED detected on USB device: %s", local(row.description).constData());
                break;
            }
        }
        const auto takeIdentity = [this](const PendingDevice &p) {
            for (DeviceState &row : m_devices) {
                if (row.ids == p.state.ids) {
                    row.description = p.state.description;
                    return;
                }
            }
        };
        for (int i = 0; i < m_pendingDevices.size();) {
            if (m_pendingDevices.at(i).actions == (ADDED | REMOVED)) {
                takeIdentity(m_pendingDevices.at(i));
                m_pendingDevices.removeAt(i);
                i = 0;
                continue;
            }
            ++i;
        }
        for (int i = 0; i < m_pendingDevices.size();) {
            PendingDevice &p = m_pendingDevices[i];
            p.waited += kRestartInterval;
            if (p.waited <= kGiveUpAfter) {
                ++i;
                continue;
            }
            RLOG(LOG_WARNING, "USB device manager: giving up waiting for %s, actions %d",
                 local(p.state.description).constData(), p.actions);
            if (p.actions & ADDED) {
                takeIdentity(p);
            } else if (p.actions & REMOVED) {
                for (int k = m_devices.size() - 1; k >= 0; --k) {
                    if (m_devices.at(k).ids == p.state.ids) {
                        m_services.forget(idsOf(m_devices.at(k)));
                        m_devices.removeAt(k);
                        changed = true;
                        break;
                    }
                }
            }
            m_pendingDevices.removeAt(i);
        }
        if (m_pendingDevices.isEmpty()) {
            finishStage(false);
        } else {
            m_restartWaited += kRestartInterval;
            if (m_restartWaited > kStageTimeout) {
                RLOG(LOG_WARNING, "USB device manager: time out waiting to restart. Stage %d", int(m_restartStage));
                finishStage(true);
            }
        }
    }

    // Numbers are given afresh each poll, so a name is never numbered twice.
    for (DeviceState &row : m_devices)
        row.nameSuffix.clear();
    UsbDeviceNamesEnumenator::numberSameNames(m_devices);
    if (changed && m_restartStage == RestartNone)
        Q_EMIT devicesStateChanged(m_devices.toVector());
    return result;
}

void RDPUsbDeviceManager::finishStage(bool timedOut)
{
    m_pollTimer->stop();
    QObject::disconnect(m_restartConnection);
    m_restartConnection = QMetaObject::Connection();
    if (timedOut)
        m_pendingDevices.clear();
    if (m_restartStage == RestartReleasing) {
        if (!timedOut)
            RLOG(LOG_DEBUG, "USB device manager: ready to connect to VM");
        Q_EMIT readyToConnectToVM();
        return;
    }
    if (!timedOut)
        RLOG(LOG_DEBUG, "USB device manager: acquire devices finished");
    setRestartInProgress(RestartNone);
    QObject::disconnect(m_idleConnection);
    m_idleConnection = connect(m_pollTimer, &QTimer::timeout, this, &RDPUsbDeviceManager::onAutoconnectUpdate);
    m_pollTimer->setInterval(kIdleInterval);
    m_pollTimer->start();
    Q_EMIT allDeviceConnected();
}

QString RDPUsbDeviceManager::getDeviceList()
{
    updateDeviceList();
    QStringList entries;
    for (const DeviceState &row : m_devices) {
        if (!row.connected)
            continue;
        const UsbDeviceIds ids = idsOf(row);
        entries.append(QStringLiteral("%1:%2")
                           .arg(ids.vid, 4, 16, QLatin1Char('0'))
                           .arg(ids.pid, 4, 16, QLatin1Char('0'))
                           .toUpper());
    }
    return entries.join(QLatin1Char('#'));
}

QVector<UsbRedirectInfo> RDPUsbDeviceManager::syncDevicesState(QVector<UsbRedirectInfo> infos, bool disabledByPolicy)
{
    QVector<UsbRedirectInfo> out;
    if (infos.isEmpty())
        return out;
    updateDeviceList();
    bool needRestart = false;
    for (UsbRedirectInfo info : infos) {
        if (!info.enabled)
            continue;
        if (info.expiredAt == 0)
            info.expiredAt = m_services.expiredTime();
        const QByteArray id = local(info.id);
        if (disabledByPolicy) {
            RLOG(LOG_DEBUG, "usb redirection disabled by policy: %s", id.constData());
            out.append(info);
            continue;
        }
        DeviceState *device = nullptr;
        for (DeviceState &row : m_devices) {
            if (row.ids == info.id) {
                device = &row;
                break;
            }
        }
        if (device == nullptr) {
            RLOG(LOG_INFO, "can't find usb device, propably was unplugged: %s", id.constData());
            out.append(info);
            continue;
        }
        if (device->flags != 0) {
            RLOG(LOG_INFO, "usb device connection not allowed: %s", id.constData());
            out.append(info);
            continue;
        }
        if (device->connected)
            RLOG(LOG_INFO, "usb device already connected: %s", id.constData());
        else
            needRestart = true;
        RLOG(LOG_INFO, "redirect usb device planned: %s", id.constData());
        info.expiredAt = 0;
        info.userInformed = false;
        device->connected = true;
        out.append(info);
    }
    if (needRestart)
        setRestartInProgress(RestartAcquiring);
    return out;
}

QVector<UsbRedirectInfo> RDPUsbDeviceManager::getUsbRedirectInfoes(const QVector<QPair<QString, bool>> &states)
{
    return redirectInfosForChoice(m_devices, states);
}

void RDPUsbDeviceManager::requestDevicesState()
{
    Q_EMIT devicesStateChanged(m_devices.toVector());
}

void RDPUsbDeviceManager::onAcceptState(const QVector<QPair<QString, bool>> &states)
{
    updateDeviceList();
    const auto deviceOf = [this](const QString &id) -> DeviceState * {
        for (DeviceState &row : m_devices)
            if (row.description == id)
                return &row;
        return nullptr;
    };
    bool differs = false;
    for (const auto &state : states) {
        const DeviceState *row = deviceOf(state.first);
        differs |= row != nullptr && row->connected != state.second;
    }
    if (!differs) {
        Q_EMIT closeWidget();
        return;
    }
    if (!restartConfirmation())
        return;
    for (const auto &state : states)
        if (DeviceState *row = deviceOf(state.first))
            row->connected = state.second;
    Q_EMIT closeWidget();
    Q_EMIT restartSession();
}

void RDPUsbDeviceManager::onAutoconnectUpdate()
{
    if (updateDeviceList() && restartConfirmation())
        Q_EMIT restartSession();
}

bool RDPUsbDeviceManager::restartConfirmation()
{
    if (m_services.confirmRestart)
        return m_services.confirmRestart();
    QMessageBox box(QMessageBox::Question, tr("USB redirection"),
                    tr("USB devices redirection requires reconnection.\nTo apply changes you need to reconnect."),
                    QMessageBox::NoButton, nullptr, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
    QPushButton *reconnect = box.addButton(tr("Reconnect"), QMessageBox::YesRole);
    box.addButton(tr("Cancel"), QMessageBox::NoRole);
    box.setDefaultButton(reconnect);
    box.exec();
    return box.clickedButton() == reconnect;
}

void RDPUsbDeviceManager::setRestartInProgress(RestartStage stage)
{
    RLOG(LOG_DEBUG, "setRestartInProgress %d", int(stage));
    if (stage == m_restartStage)
        return;
    m_restartWaited = 0;
    if (stage != RestartReleasing) {
        m_pendingDevices.clear();
        for (const DeviceState &row : m_devices) {
            if (!row.connected)
                continue;
            PendingDevice p;
            p.state = row;
            m_pendingDevices.append(p);
        }
    }
    m_restartStage = stage;
}

void RDPUsbDeviceManager::waitDevicesBeReady()
{
    RLOG(LOG_DEBUG, "waitDevicesBeReady");
    m_pollTimer->stop();
    m_pollTimer->setInterval(kRestartInterval);
    QObject::disconnect(m_idleConnection);
    m_idleConnection = QMetaObject::Connection();
    QObject::disconnect(m_restartConnection);
    m_restartConnection = connect(m_pollTimer, &QTimer::timeout, this, [this] { updateDeviceList(); });
    m_pollTimer->start();
}

void RDPUsbDeviceManager::onReconnectStarted()
{
    RLOG(LOG_DEBUG, "setRestartInProgress %d", 1);
    if (m_restartStage != RestartReleasing) {
        m_restartWaited = 0;
        m_restartStage = RestartReleasing;
    }
    m_pollTimer->stop();
}

void RDPUsbDeviceManager::onReconnectSuccess()
{
    setRestartInProgress(RestartAcquiring);
    m_pollTimer->start();
}

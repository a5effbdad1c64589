#include "qspiceusbdevicemanager.h"

#include "qspicesession.h"
#include "qspiceusbredirchannel.h"

#include "usbdevicefilterhelper.h"
#include "usbdeviceids.h"
#include "usbdevicenamesenumerator.h"
#include "winusbdevicenamestorage.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QPointer>
#include <QThread>

#include <liblog/log.h>

const char QSpiceUsbDeviceManager::kDefaultAutoconnectFilter[] = "6,-1,-1,-1,1|10,-1,-1,-1,1|-1,-1,-1,-1,0";

namespace {
const char kDescriptionFormat[] = "%s %s %s at %d-%d";
const char kRowFormat[] = "%s %s<||>%s at %d-%d";
const QString kRowMark = QStringLiteral("<||>");
} // namespace

// The library's events, with the manager as their context.
class QSpiceUsbDeviceManagerHelper
{
public:
    static void deviceAdded(QSpiceUsbDeviceManager *self, SpiceUsbLibrary::Device device)
    {
        if (self == nullptr)
            return;
        QString description = self->describe(device, kDescriptionFormat);
        const UsbDeviceIds ids = UsbDeviceIds::fromQString(description, UsbDeviceIds::SPICE_FORMAT);
        WinUsbDeviceNameStorage::getInstance()->addDevice(ids);
        description = self->describe(device, kDescriptionFormat);
        Q_EMIT self->deviceAdded(description);
        self->report(QStringLiteral("Usb plugged in ") + description, QString(), LOG_INFO, false);
        self->autoconnectDevice(description);
        self->requestDevicesState();
    }
    static void deviceRemoved(QSpiceUsbDeviceManager *self, SpiceUsbLibrary::Device device)
    {
        if (self == nullptr)
            return;
        const QString description = self->describe(device, kDescriptionFormat);
        WinUsbDeviceNameStorage::getInstance()->removeDevice(
            UsbDeviceIds::fromQString(description, UsbDeviceIds::SPICE_FORMAT));
        Q_EMIT self->deviceRemoved(description);
        self->report(QStringLiteral("Usb unplugged ") + description, QString(), LOG_INFO, false);
        self->requestDevicesState();
    }
    static void deviceError(QSpiceUsbDeviceManager *self, SpiceUsbLibrary::Device device,
                            const SpiceUsbLibrary::Error &error)
    {
        if (self == nullptr)
            return;
        const QString text = QSpiceUsbDeviceManager::errorText(self->describe(device, kDescriptionFormat), error);
        self->report(text, QString(), LOG_ERROR, true);
        self->requestDevicesState();
    }
    static void asyncConnectFinished(QSpiceUsbDeviceManager *self, bool ok, const SpiceUsbLibrary::Error &error)
    {
        if (self == nullptr)
            return;
        if (!ok && error.set)
            self->report(QSpiceUsbDeviceManager::errorText(QStringLiteral("<unknown>"), error), QString(), LOG_ERROR,
                         true);
        self->processQueuedDevice();
    }
    static void asyncDisconnectFinished(QSpiceUsbDeviceManager *self, bool ok, const SpiceUsbLibrary::Error &error)
    {
        if (self == nullptr)
            return;
        if (!ok && error.set)
            self->report(QSpiceUsbDeviceManager::errorText(QStringLiteral("<unknown>"), error), QString(), LOG_ERROR,
                         true);
        if (!self->anyConnected())
            Q_EMIT self->allDeviceDisconnected();
        self->processQueuedDevice();
    }
};

QSpiceUsbDeviceManager::QSpiceUsbDeviceManager(QSpiceSession *session, void *usbDeviceManager, QObject *parent)
    : QSpiceObject(usbDeviceManager, parent)
    , m_library(newSpiceUsbLibrary(usbDeviceManager))
    , m_session(session)
{
    setUp();
}

QSpiceUsbDeviceManager::QSpiceUsbDeviceManager(QSpiceSession *session, std::unique_ptr<SpiceUsbLibrary> library,
                                               QObject *parent)
    : QSpiceObject(nullptr, parent)
    , m_library(std::move(library))
    , m_session(session)
{
    setUp();
}

void QSpiceUsbDeviceManager::setUp()
{
    qRegisterMetaType<DeviceState>("DeviceState");
    qRegisterMetaType<QVector<DeviceState>>("QVector<DeviceState>");
    qRegisterMetaType<QVector<QPair<QString, bool>>>("QVector<QPair<QString,bool> >");
    m_expiredTime = [] { return QDateTime::currentSecsSinceEpoch() + 2592000; };
    m_hasOrva = [this] { return m_session != nullptr && m_session->hasOrvaExtension(); };
    if (!m_library)
        return;
    // The events hold a guarded pointer: a late event after the manager is
    // gone does nothing.
    QPointer<QSpiceUsbDeviceManager> self(this);
    m_library->onDeviceAdded = [self](SpiceUsbLibrary::Device d) {
        QSpiceUsbDeviceManagerHelper::deviceAdded(self.data(), d);
    };
    m_library->onDeviceRemoved = [self](SpiceUsbLibrary::Device d) {
        QSpiceUsbDeviceManagerHelper::deviceRemoved(self.data(), d);
    };
    m_library->onAutoConnectFailed = [self](SpiceUsbLibrary::Device d, const SpiceUsbLibrary::Error &e) {
        QSpiceUsbDeviceManagerHelper::deviceError(self.data(), d, e);
    };
    m_library->onDeviceError = m_library->onAutoConnectFailed;
}

QSpiceUsbDeviceManager::~QSpiceUsbDeviceManager()
{
    m_autoconnectActivated = false;
    m_autoconnectEnabled = false;
    disconnectAllDevices();
    if (m_library) {
        m_library->onDeviceAdded = nullptr;
        m_library->onDeviceRemoved = nullptr;
        m_library->onAutoConnectFailed = nullptr;
        m_library->onDeviceError = nullptr;
    }
}

QString QSpiceUsbDeviceManager::errorText(const QString &text, const SpiceUsbLibrary::Error &error)
{
    QString out = text + QLatin1Char('\n');
    if (error.set)
        out += QString::number(error.code) + QStringLiteral(": ") + error.message;
    return out;
}

void QSpiceUsbDeviceManager::report(const QString &signalText, const QString &logText, int level, bool error)
{
    const QString line = logText.isNull() ? signalText : logText;
    KSTV_LOG(level, "%s\n", line.toUtf8().constData());
    if (error)
        Q_EMIT deviceErr(signalText);
    else
        Q_EMIT deviceInfo(signalText);
}

QString QSpiceUsbDeviceManager::describe(SpiceUsbLibrary::Device device, const char *format)
{
    if (!m_library || device == nullptr)
        return QString();
    QString text = m_library->description(device, format);
    if (text.isEmpty())
        return QString();
    const UsbDeviceIds ids = UsbDeviceIds::fromQString(text, UsbDeviceIds::SPICE_FORMAT);
    const QString name = ids.isNull() ? QString() : WinUsbDeviceNameStorage::getInstance()->getName(ids);
    if (!name.isEmpty()) {
        const bool row = text.contains(kRowMark);
        const int at = row ? text.indexOf(kRowMark) : text.lastIndexOf(QLatin1Char('['));
        if (at >= 0)
            text = row ? name + text.mid(at) : name + QLatin1Char(' ') + text.mid(at);
    }
    return text;
}

SpiceUsbLibrary::Device QSpiceUsbDeviceManager::findDevice(const QString &name, bool last)
{
    if (!m_library)
        return nullptr;
    QVector<SpiceUsbLibrary::Device> devices;
    if (!m_library->devices(devices))
        return nullptr;
    // A device is named by its full description; the match is exact, so
    // one device never stands for another whose description contains it.
    SpiceUsbLibrary::Device found = nullptr;
    for (SpiceUsbLibrary::Device device : devices) {
        if (describe(device, kDescriptionFormat) != name)
            continue;
        found = device;
        if (!last)
            break;
    }
    return found;
}

int QSpiceUsbDeviceManager::connectedCount()
{
    QVector<SpiceUsbLibrary::Device> devices;
    if (!m_library || !m_library->devices(devices))
        return 0;
    int count = 0;
    for (SpiceUsbLibrary::Device device : devices)
        count += m_library->isConnected(device) ? 1 : 0;
    return count;
}

bool QSpiceUsbDeviceManager::anyConnected()
{
    return connectedCount() > 0;
}

bool QSpiceUsbDeviceManager::acceptFilter(const QString &text, QString &target, const char *invalid)
{
    const QString converted = UsbDeviceFilterHelper::usbFilterVersionFloatToBSD(text);
    if (UsbDeviceFilterHelper::checkUsbFilter(converted)) {
        target = converted;
        return true;
    }
    report(QString::fromLatin1(invalid).arg(text), QString(), LOG_ERROR, true);
    return false;
}

void QSpiceUsbDeviceManager::setFilter(const QString &filter)
{
    if (filter.isEmpty())
        return;
    acceptFilter(filter, m_redirectFilter, "Usb device filter is invalid: %1");
}

void QSpiceUsbDeviceManager::setAutoconnectFilter(const QString &filter)
{
    if (filter.isEmpty()) {
        m_autoconnectFilter = QString::fromLatin1(kDefaultAutoconnectFilter);
        return;
    }
    acceptFilter(filter, m_autoconnectFilter, "Usb autoconnect filter is invalid: %1");
}

void QSpiceUsbDeviceManager::initAutoconnect(const QString &value)
{
    if (value.isEmpty()) {
        m_autoconnectEnabled = true;
        m_autoconnectActivated = false;
        return;
    }
    bool ok = false;
    const int number = value.toInt(&ok, 10);
    if (ok) {
        m_autoconnectEnabled = number != 0;
        m_autoconnectActivated = number != 0;
        return;
    }
    report(QStringLiteral("Error while Usb autoconnect enable parsing: %1. Autoconnect disabled.").arg(value),
           QString(), LOG_ERROR, true);
    m_autoconnectEnabled = false;
    m_autoconnectActivated = false;
}

void QSpiceUsbDeviceManager::setAutoconnectEnabled(bool enabled)
{
    if (!enabled)
        m_autoconnectActivated = false;
    m_autoconnectEnabled = enabled;
}

void QSpiceUsbDeviceManager::setAutoconnectActivated(bool activated)
{
    m_autoconnectActivated = usbAutoconnectActivatedAfter(m_autoconnectEnabled, m_autoconnectActivated, activated);
}

QStringList QSpiceUsbDeviceManager::getDevicesWithFilter(const QString &filter)
{
    QStringList out;
    if (!m_library)
        return out;
    const QVector<SpiceUsbLibrary::Device> devices = m_library->devicesWithFilter(filter.toUtf8());
    for (SpiceUsbLibrary::Device device : devices) {
        const QString description = describe(device, kDescriptionFormat);
        if (!description.isEmpty())
            out.append(description);
    }
    return out;
}

bool QSpiceUsbDeviceManager::isDeviceConnected(const QString &name)
{
    if (name.isEmpty())
        return false;
    SpiceUsbLibrary::Device device = findDevice(name, true);
    return device != nullptr && m_library->isConnected(device);
}

QVector<DeviceState> QSpiceUsbDeviceManager::getDevicesState()
{
    QVector<DeviceState> rows;
    QVector<SpiceUsbLibrary::Device> devices;
    if (!m_library || !m_library->devices(devices))
        return rows;
    const bool orva = m_hasOrva && m_hasOrva();
    QStringList admitted;
    if (!m_redirectFilter.isEmpty()) {
        admitted = getDevicesWithFilter(m_redirectFilter);
        m_library->devices(devices); // the filtered listing replaced the handles
    }
    for (SpiceUsbLibrary::Device device : devices) {
        const QString text = describe(device, kRowFormat);
        if (text.isEmpty())
            continue;
        const QStringList parts = text.split(kRowMark);
        if (parts.size() != 2)
            continue;
        DeviceState row;
        row.name = parts.at(0).simplified();
        row.description = parts.at(0) + QLatin1Char(' ') + parts.at(1);
        row.connected = m_library->isConnected(device);
        row.ids = UsbDeviceIds::toQString(UsbDeviceIds::fromQString(text, UsbDeviceIds::SPICE_FORMAT),
                                          UsbDeviceIds::VID_PID_FORMAT);
        if (orva && !m_library->isAllowed(device))
            row.flags |= 2;
        if (!m_redirectFilter.isEmpty() && !admitted.contains(row.description))
            row.flags |= 1;
        rows.append(row);
    }
    UsbDeviceNamesEnumenator::numberSameNames(rows);
    return rows;
}

void QSpiceUsbDeviceManager::requestDevicesState()
{
    Q_EMIT devicesStateChanged(getDevicesState());
}

void QSpiceUsbDeviceManager::processQueuedDevice()
{
    if (m_readyChannelCount == 0)
        return;
    if (!m_disconnectQueue.isEmpty()) {
        const QString name = m_disconnectQueue.first();
        disconnectDevice(name);
        m_disconnectQueue.removeFirst();
    } else if (!m_connectQueue.isEmpty()) {
        const QString name = m_connectQueue.first();
        connectDevice(name);
        m_connectQueue.removeFirst();
    }
}

void QSpiceUsbDeviceManager::connectDevice(const QString &name)
{
    if (name.isEmpty() || !m_library)
        return;
    SpiceUsbLibrary::Device device = findDevice(name, true);
    if (device == nullptr)
        return;
    SpiceUsbLibrary::Error error;
    if (m_library->canRedirect(device, &error)) {
        if (m_library->isConnected(device)) {
            report(tr("USB device connect to guest already ") + name,
                   QStringLiteral("USB device connect to guest already ") + name, LOG_INFO, false);
            return;
        }
        QPointer<QSpiceUsbDeviceManager> self(this);
        m_library->connectAsync(device, [self](bool ok, const SpiceUsbLibrary::Error &e) {
            QSpiceUsbDeviceManagerHelper::asyncConnectFinished(self.data(), ok, e);
        });
        report(tr("USB device connect to guest ") + name, QStringLiteral("USB device connect to guest ") + name,
               LOG_INFO, false);
        return;
    }
    const QString description = describe(device, kDescriptionFormat);
    if (error.set)
        report(errorText(description, error), QString(), LOG_ERROR, true);
    else
        report(description + QLatin1Char(' ') + tr("Usb connection impossible."),
               description + QStringLiteral(" Usb connection impossible."), LOG_ERROR, true);
}

void QSpiceUsbDeviceManager::disconnectDevice(const QString &name)
{
    if (name.isEmpty() || !m_library)
        return;
    SpiceUsbLibrary::Device device = findDevice(name, true);
    if (device == nullptr)
        return;
    if (m_library->isConnected(device)) {
        QPointer<QSpiceUsbDeviceManager> self(this);
        m_library->disconnectAsync(device, [self](bool ok, const SpiceUsbLibrary::Error &e) {
            QSpiceUsbDeviceManagerHelper::asyncDisconnectFinished(self.data(), ok, e);
        });
        report(tr("USB device disconnect from guest ") + name,
               QStringLiteral("USB device disconnect from guest ") + name, LOG_INFO, false);
        return;
    }
    report(tr("USB device disconnect from guest already ") + name,
           QStringLiteral("USB device disconnect from guest already ") + name, LOG_INFO, false);
}

void QSpiceUsbDeviceManager::channelCreated(QSpiceUSBRedirChannel *channel)
{
    if (channel == nullptr)
        return;
    countChannel();
    connect(channel, &QSpiceChannel::stateChanged, this, &QSpiceUsbDeviceManager::channelStateChanged);
}

void QSpiceUsbDeviceManager::channelDestroyed(int)
{
    m_channelCount = qMax(0, m_channelCount - 1);
    m_readyChannelCount = qMin(m_readyChannelCount, m_channelCount);
}

void QSpiceUsbDeviceManager::channelStateChanged(int, int, bool opened)
{
    if (opened) {
        m_readyChannelCount = qMin(m_readyChannelCount + 1, m_channelCount);
    } else {
        if (m_readyChannelCount == 0)
            return;
        m_readyChannelCount--;
    }
    if (m_readyChannelCount > 0) {
        processQueuedDevice();
        autoconnectAllDevices();
    }
}

void QSpiceUsbDeviceManager::autoconnectDevice(const QString &description)
{
    if (!m_autoconnectEnabled || !m_autoconnectActivated)
        return;
    const int sum = connectedCount() + m_connectQueue.size();
    if (sum >= limit())
        return;
    if (!m_autoconnectFilter.isEmpty() && !getDevicesWithFilter(m_autoconnectFilter).contains(description))
        return;
    if (m_redirectFilter == m_autoconnectFilter || m_redirectFilter.isEmpty() ||
        getDevicesWithFilter(m_redirectFilter).contains(description)) {
        m_connectQueue.append(description);
        m_autoConnectedDevices.append(description);
    }
    processQueuedDevice();
}

void QSpiceUsbDeviceManager::autoconnectAllDevices()
{
    if (!m_autoconnectEnabled || !m_autoconnectActivated)
        return;
    const int sum = connectedCount() + m_connectQueue.size();
    if (sum >= limit() || m_autoconnectFilter.isEmpty())
        return;
    const QStringList candidates = getDevicesWithFilter(m_autoconnectFilter);
    const bool checkRedirect = m_redirectFilter != m_autoconnectFilter && !m_redirectFilter.isEmpty();
    const QStringList admitted = checkRedirect ? getDevicesWithFilter(m_redirectFilter) : QStringList();
    int room = limit() - sum;
    for (const QString &candidate : candidates) {
        if (room <= 0)
            break;
        if (checkRedirect && !admitted.contains(candidate))
            continue;
        if (m_autoConnectedDevices.contains(candidate) || isDeviceConnected(candidate))
            continue;
        m_connectQueue.append(candidate);
        m_autoConnectedDevices.append(candidate);
        room--;
    }
    processQueuedDevice();
}

void QSpiceUsbDeviceManager::onAcceptState(const QVector<QPair<QString, bool>> &states)
{
    int wanted = 0;
    for (const auto &state : states)
        wanted += state.second ? 1 : 0;
    if (wanted > limit()) {
        requestDevicesState();
        const QString text = QStringLiteral("The allowed number of redirected devices has been exceeded.\n"
                                            "The maximum number of redirected devices is %1.");
        const QString translated = tr("The allowed number of redirected devices has been exceeded.\n"
                                      "The maximum number of redirected devices is %1.");
        const QString logText = text.arg(limit()).replace(QLatin1Char('\n'), QLatin1Char(' '));
        KSTV_LOG(LOG_INFO, "%s\n", logText.toUtf8().constData());
        Q_EMIT deviceErr(translated.arg(limit()));
        return;
    }
    Q_EMIT closeWidget();
    for (const auto &state : states) {
        SpiceUsbLibrary::Device device = findDevice(state.first, false);
        if (device == nullptr)
            continue;
        if (m_library->isConnected(device) == state.second)
            continue;
        (state.second ? m_connectQueue : m_disconnectQueue).append(state.first);
    }
    processQueuedDevice();
}

QVector<UsbRedirectInfo> QSpiceUsbDeviceManager::getUsbRedirectInfoes(const QVector<QPair<QString, bool>> &states)
{
    return redirectInfosForChoice(getDevicesState(), states);
}

QVector<UsbRedirectInfo> QSpiceUsbDeviceManager::addUsbDeviceToConnect(QVector<UsbRedirectInfo> infos,
                                                                       bool disabledByPolicy)
{
    const QVector<DeviceState> rows = getDevicesState();
    QVector<UsbRedirectInfo> out;
    for (UsbRedirectInfo info : infos) {
        if (!info.enabled)
            continue;
        if (info.expiredAt == 0)
            info.expiredAt = m_expiredTime();
        const QByteArray id = info.id.toLocal8Bit();
        if (disabledByPolicy) {
            KSTV_LOG(LOG_DEBUG, "usb redirection disabled by policy: %s\n", id.constData());
            out.append(info);
            continue;
        }
        const DeviceState *found = nullptr;
        for (const DeviceState &row : rows) {
            if (row.ids == info.id) {
                found = &row;
                break;
            }
        }
        if (found == nullptr) {
            KSTV_LOG(LOG_INFO, "can't find usb device, propably was unplugged: %s\n", id.constData());
            out.append(info);
            continue;
        }
        if (found->flags != 0) {
            KSTV_LOG(LOG_INFO, "usb device connection not allowed: %s\n", id.constData());
            out.append(info);
            continue;
        }
        KSTV_LOG(LOG_INFO, "redirect usb device planned: %s\n", id.constData());
        info.expiredAt = 0;
        info.userInformed = false;
        out.append(info);
        if (!found->connected)
            m_connectQueue.append(found->description);
        else
            KSTV_LOG(LOG_INFO, "usb device already connected: %s\n", id.constData());
    }
    return out;
}

void QSpiceUsbDeviceManager::disconnectAllDevices()
{
    if (!m_library || !anyConnected())
        return;
    m_connectQueue.clear();
    m_disconnectQueue.clear();
    for (const DeviceState &row : getDevicesState())
        if (row.connected)
            m_disconnectQueue.append(row.description);
    if (m_readyChannelCount == 0) {
        // No open channel carries a redirection that could be ended.
        KSTV_LOG(LOG_DEBUG, "Disconnection of all usb devices interrupted: no USB channel is open\n");
        return;
    }
    bool done = false;
    const QMetaObject::Connection watch =
        connect(this, &QSpiceUsbDeviceManager::allDeviceDisconnected, this, [&done] { done = true; });
    processQueuedDevice();
    // The completions come from the library's main context, which this wait
    // runs itself when it is on the library's thread.
    QElapsedTimer clock;
    clock.start();
    while (!done && clock.elapsed() < kDisconnectAllTimeoutMs) {
        m_library->iterate();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (!done)
            QThread::usleep(500);
    }
    disconnect(watch);
    if (done)
        KSTV_LOG(LOG_DEBUG, "All usb devices disconnected!\n");
    else
        KSTV_LOG(LOG_DEBUG, "Disconnection of all usb devices interrupted by timeout\n");
}

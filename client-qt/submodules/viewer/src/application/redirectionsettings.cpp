#include "application/redirectionsettings.h"

#include <liblog/log.hpp>

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QLockFile>
#include <QSettings>

#include <atomic>
#include <functional>

namespace {

constexpr qint64 kDefaultExpiry = 2592000;  // 30 days
std::atomic<qint64> usbExpiry{kDefaultExpiry};
std::atomic<qint64> driveExpiry{kDefaultExpiry};
std::atomic<qint64> smartcardExpiry{kDefaultExpiry};

const char kUsb[] = "Usb";
const char kDrive[] = "Drive";
const char kSmartcard[] = "Smartcard";
const char kList[] = "List";

// QSettings reads its file again only when the file's size or time differs from
// what it noted at its last read, and a read that raced another process's write
// can note that write's size and time with the older content: a list merged from
// it loses the other process's entries. Under the lock, the time is moved on, so
// the read that follows is a real one.
void moveModificationTimeOn(const QString &fileName)
{
    QFile file(fileName);
    if (!file.exists() || !file.open(QIODevice::ReadOnly))
        return;
    const QDateTime noted = file.fileTime(QFileDevice::FileModificationTime);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    file.setFileTime(noted.isValid() && now <= noted ? noted.addMSecs(1) : now, QFileDevice::FileModificationTime);
}

// Viewers of several sessions may merge their lists into the same file at
// once; QSettings locks only around each write, so a read-merge-write holds
// this lock from the read to the sync.
class ListLock
{
public:
    explicit ListLock(QSettings *settings) : m_lock(settings->fileName() + QStringLiteral(".devices.lock"))
    {
        m_lock.setStaleLockTime(30000);
        if (!m_lock.tryLock(30000))
            KSTV_LOG(LOG_WARNING, "[settings] cannot lock %s; writing without it\n",
                     settings->fileName().toLocal8Bit().constData());
        moveModificationTimeOn(settings->fileName());
        settings->sync();  // what other processes wrote before the lock
    }

private:
    QLockFile m_lock;
};

bool canWrite(const BaseSettings &store, const char *format)
{
    if (store.isServerExists())
        return true;
    KSTV_LOG(LOG_WARNING, format, BaseSettings::serverGroupName().toLocal8Bit().constData(),
             store.settings()->fileName().toLocal8Bit().constData());
    return false;
}

const char kUsbWarning[] = "[usb] can't save settings, server group %s not found in file %s\n";
const char kDriveWarning[] = "[Drive] can't save settings, server group %s not found in file %s\n";
const char kSmartcardWarning[] = "[smartcard] can't save settings, server group %s not found in file %s\n";

template <class Info>
QVector<Info> readList(QSettings *s, const QString &key, const std::function<Info(QSettings *)> &readOne)
{
    QVector<Info> list;
    const int n = s->beginReadArray(key);
    list.reserve(n);
    for (int i = 0; i < n; ++i) {
        s->setArrayIndex(i);
        list.append(readOne(s));
    }
    s->endArray();
    return list;
}

template <class Info>
void writeList(QSettings *s, const QString &key, const QVector<Info> &list,
               const std::function<void(QSettings *, const Info &)> &writeOne)
{
    s->remove(key);
    if (!list.isEmpty()) {
        s->beginWriteArray(key, list.size());
        for (int i = 0; i < list.size(); ++i) {
            s->setArrayIndex(i);
            writeOne(s, list.at(i));
        }
        s->endArray();
    }
    s->sync();
}

UsbRedirectInfo readUsb(QSettings *s)
{
    UsbRedirectInfo i;
    i.id = s->value(QStringLiteral("Id")).toString();
    i.name = s->value(QStringLiteral("Name")).toString();
    i.expiredAt = s->value(QStringLiteral("ExpiredAt"), 0).toLongLong();
    i.enabled = s->value(QStringLiteral("Enabled"), false).toBool();
    i.userInformed = s->value(QStringLiteral("UserInformed"), false).toBool();
    return i;
}

void writeUsb(QSettings *s, const UsbRedirectInfo &i)
{
    s->setValue(QStringLiteral("Id"), i.id);
    s->setValue(QStringLiteral("Name"), i.name);
    s->setValue(QStringLiteral("ExpiredAt"), i.expiredAt);
    s->setValue(QStringLiteral("Enabled"), i.enabled);
    s->setValue(QStringLiteral("UserInformed"), i.userInformed);
}

DriveRedirectInfo readDrive(QSettings *s)
{
    DriveRedirectInfo i;
    i.path = s->value(QStringLiteral("Path")).toString();
    i.expiredAt = s->value(QStringLiteral("ExpiredAt"), 0).toLongLong();
    i.userInformed = s->value(QStringLiteral("UserInformed"), false).toBool();
    return i;
}

void writeDrive(QSettings *s, const DriveRedirectInfo &i)
{
    s->setValue(QStringLiteral("Path"), i.path);
    s->setValue(QStringLiteral("ExpiredAt"), i.expiredAt);
    s->setValue(QStringLiteral("UserInformed"), i.userInformed);
}

SmartcardRedirectInfo readSmartcard(QSettings *s)
{
    SmartcardRedirectInfo i;
    i.atr = s->value(QStringLiteral("Atr")).toByteArray();
    i.name = s->value(QStringLiteral("Name")).toString();
    i.expiredAt = s->value(QStringLiteral("ExpiredAt"), 0).toLongLong();
    i.selected = true;
    i.userInformed = s->value(QStringLiteral("UserInformed"), false).toBool();
    return i;
}

void writeSmartcard(QSettings *s, const SmartcardRedirectInfo &i)
{
    s->setValue(QStringLiteral("Atr"), i.atr);
    s->setValue(QStringLiteral("Name"), i.name);
    s->setValue(QStringLiteral("ExpiredAt"), i.expiredAt);
    s->setValue(QStringLiteral("UserInformed"), i.userInformed);
}

// Keeps entries without expiry or expiring after now (an entry due this very
// second goes).
template <class Info>
QVector<Info> unexpired(const QVector<Info> &list, qint64 now)
{
    QVector<Info> kept;
    for (const Info &i : list) {
        if (i.expiredAt == 0 || i.expiredAt > now)
            kept.append(i);
    }
    return kept;
}

// Given entries first, then stored ones not given (stamped with an expiry
// when they had none), then the entries not chosen dropped.
template <class Info, class Same, class Chosen>
QVector<Info> merged(QVector<Info> given, const QVector<Info> &stored, qint64 expiry, Same same, Chosen chosen)
{
    for (Info s : stored) {
        bool known = false;
        for (const Info &g : given) {
            if (same(g, s)) {
                known = true;
                break;
            }
        }
        if (known)
            continue;
        if (s.expiredAt == 0)
            s.expiredAt = expiry;
        given.append(s);
    }
    QVector<Info> out;
    for (const Info &i : given) {
        if (chosen(i))
            out.append(i);
    }
    return out;
}

} // namespace

RedirectionSettings::RedirectionSettings(const Clock &clock) : m_clock(&clock) {}

QString RedirectionSettings::deviceRedirectionKey(const QString &kind, const QString &name) const
{
    return QStringLiteral("Servers/%1/Devices/%2/%3/%4/%5")
        .arg(serverGroupName(), workplaceGroupName(), protocolGroupName(), kind, name);
}

QString RedirectionSettings::messageUnableToRedirect(const QString &kind, const QString &name)
{
    return QCoreApplication::translate("RedirectionSettings", "Unable to redirect %1 %2 - it's not available.")
        .arg(kind, name);
}

// ---- USB

UsbSettings::UsbSettings(const Clock &clock) : RedirectionSettings(clock) {}

QString UsbSettings::messageUnableToRedirect(const QString &name)
{
    return RedirectionSettings::messageUnableToRedirect(QString::fromLatin1(kUsb), name);
}

void UsbSettings::setExpiredPeriod(qint64 seconds) { usbExpiry = seconds; }

qint64 UsbSettings::expiredTime(const Clock &clock) { return clock.currentSecsSinceEpoch() + usbExpiry; }

bool UsbSettings::containsAutoConnect() const
{
    return m_settings->contains(deviceRedirectionKey(kUsb, QStringLiteral("AutoConnect")));
}

bool UsbSettings::isAutoConnect() const
{
    return m_settings->value(deviceRedirectionKey(kUsb, QStringLiteral("AutoConnect")), false).toBool();
}

void UsbSettings::saveAutoConnect(bool value)
{
    if (!canWrite(*this, kUsbWarning))
        return;
    m_settings->setValue(deviceRedirectionKey(kUsb, QStringLiteral("AutoConnect")), value);
    m_settings->sync();
}

QVector<UsbRedirectInfo> UsbSettings::readRedirectedInfoList() const
{
    return readList<UsbRedirectInfo>(m_settings.get(), deviceRedirectionKey(kUsb, kList), readUsb);
}

void UsbSettings::removeExpired()
{
    if (!canWrite(*this, kUsbWarning))
        return;
    ListLock lock(m_settings.get());
    writeList<UsbRedirectInfo>(m_settings.get(), deviceRedirectionKey(kUsb, kList),
                               unexpired(readRedirectedInfoList(), clock().currentSecsSinceEpoch()), writeUsb);
}

void UsbSettings::syncRedirectedInfoList(QVector<UsbRedirectInfo> list)
{
    if (!canWrite(*this, kUsbWarning))
        return;
    ListLock lock(m_settings.get());
    const QVector<UsbRedirectInfo> out = merged(
        std::move(list), readRedirectedInfoList(), expiredTime(clock()),
        [](const UsbRedirectInfo &a, const UsbRedirectInfo &b) { return a.id == b.id; },
        [](const UsbRedirectInfo &i) { return i.enabled; });
    writeList<UsbRedirectInfo>(m_settings.get(), deviceRedirectionKey(kUsb, kList), out, writeUsb);
}

// ---- drives

DriveSettings::DriveSettings(const Clock &clock) : RedirectionSettings(clock) {}

QString DriveSettings::messageUnableToRedirect(const QString &path)
{
    return RedirectionSettings::messageUnableToRedirect(QCoreApplication::translate("RedirectionSettings", "Drive"),
                                                        path);
}

void DriveSettings::setExpiredPeriod(qint64 seconds) { driveExpiry = seconds; }

qint64 DriveSettings::expiredTime(const Clock &clock) { return clock.currentSecsSinceEpoch() + driveExpiry; }

QString DriveSettings::messageNotSharedReadOnly(const QString &path)
{
    return QCoreApplication::translate("RedirectionSettings",
                                       "The folder %1 is to be shared read-only, which this connection cannot do: "
                                       "it is not shared.")
        .arg(path);
}

bool DriveSettings::containsReadOnly() const
{
    return m_settings->contains(deviceRedirectionKey(kDrive, QStringLiteral("ReadOnly")));
}

bool DriveSettings::isReadOnly() const
{
    return m_settings->value(deviceRedirectionKey(kDrive, QStringLiteral("ReadOnly")), false).toBool();
}

void DriveSettings::saveReadOnly(bool value)
{
    if (!canWrite(*this, kDriveWarning))
        return;
    m_settings->setValue(deviceRedirectionKey(kDrive, QStringLiteral("ReadOnly")), value);
    m_settings->sync();
}

QVector<DriveRedirectInfo> DriveSettings::readRedirectedInfoList() const
{
    return readList<DriveRedirectInfo>(m_settings.get(), deviceRedirectionKey(kDrive, kList), readDrive);
}

void DriveSettings::removeExpired()
{
    if (!canWrite(*this, kDriveWarning))
        return;
    ListLock lock(m_settings.get());
    writeList<DriveRedirectInfo>(m_settings.get(), deviceRedirectionKey(kDrive, kList),
                                 unexpired(readRedirectedInfoList(), clock().currentSecsSinceEpoch()), writeDrive);
}

void DriveSettings::syncRedirectedInfoList(QVector<DriveRedirectInfo> list)
{
    if (!canWrite(*this, kDriveWarning))
        return;
    ListLock lock(m_settings.get());
    writeList<DriveRedirectInfo>(m_settings.get(), deviceRedirectionKey(kDrive, kList), list, writeDrive);
}

// ---- smart cards

SmartcardSettings::SmartcardSettings(const Clock &clock) : RedirectionSettings(clock) {}

QString SmartcardSettings::messageUnableToRedirect(const QString &name)
{
    return RedirectionSettings::messageUnableToRedirect(
        QCoreApplication::translate("RedirectionSettings", "Smart card"), name);
}

void SmartcardSettings::setExpiredPeriod(qint64 seconds) { smartcardExpiry = seconds; }

qint64 SmartcardSettings::expiredTime(const Clock &clock)
{
    return clock.currentSecsSinceEpoch() + smartcardExpiry;
}

QVector<SmartcardRedirectInfo> SmartcardSettings::readRedirectedInfoList() const
{
    return readList<SmartcardRedirectInfo>(m_settings.get(), deviceRedirectionKey(kSmartcard, kList),
                                           readSmartcard);
}

int SmartcardSettings::getSavedDevicesCount() const { return readRedirectedInfoList().size(); }

void SmartcardSettings::removeExpired()
{
    if (!canWrite(*this, kSmartcardWarning))
        return;
    ListLock lock(m_settings.get());
    writeList<SmartcardRedirectInfo>(m_settings.get(), deviceRedirectionKey(kSmartcard, kList),
                                     unexpired(readRedirectedInfoList(), clock().currentSecsSinceEpoch()),
                                     writeSmartcard);
}

void SmartcardSettings::syncRedirectedInfoList(QVector<SmartcardRedirectInfo> &&list)
{
    if (!canWrite(*this, kSmartcardWarning))
        return;
    ListLock lock(m_settings.get());
    const QVector<SmartcardRedirectInfo> out = merged(
        std::move(list), readRedirectedInfoList(), expiredTime(clock()),
        [](const SmartcardRedirectInfo &a, const SmartcardRedirectInfo &b) {
            return a.atr == b.atr && a.name == b.name;
        },
        [](const SmartcardRedirectInfo &i) { return i.selected; });
    writeList<SmartcardRedirectInfo>(m_settings.get(), deviceRedirectionKey(kSmartcard, kList), out,
                                     writeSmartcard);
}

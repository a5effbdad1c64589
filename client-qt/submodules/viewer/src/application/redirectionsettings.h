// Remembered device redirections per server, workplace and protocol.
#ifndef KSTV_VIEWER_REDIRECTIONSETTINGS_H
#define KSTV_VIEWER_REDIRECTIONSETTINGS_H

#include "application/basesettings.h"
#include "application/clock.h"
#include "usb/usbredirectinfo.h"

#include <QByteArray>
#include <QString>
#include <QVector>


struct DriveRedirectInfo
{
    QString path;
    qint64 expiredAt = 0;
    bool userInformed = false;
};

struct SmartcardRedirectInfo
{
    QByteArray atr;
    QString name;
    qint64 expiredAt = 0;
    bool selected = false;  ///< chosen for redirection; not stored (entries read back have it set)
    bool userInformed = false;
};

/**
 * Lists live under "Servers/<server>/Devices/<workplace>/<protocol>/<kind>/<name>".
 * Every write first checks that the client still has the server registered
 * and otherwise writes nothing. A read-merge-write of a list holds a lock
 * file beside the INI file, so viewers writing at once lose nothing.
 */
class RedirectionSettings : public ClientSettings
{
public:
    explicit RedirectionSettings(const Clock &clock);

    QString deviceRedirectionKey(const QString &kind, const QString &name) const;
    static QString messageUnableToRedirect(const QString &kind, const QString &name);

protected:
    const Clock &clock() const { return *m_clock; }

private:
    const Clock *m_clock;
};

class UsbSettings : public RedirectionSettings
{
public:
    explicit UsbSettings(const Clock &clock = Clock::system());

    static QString messageUnableToRedirect(const QString &name);
    static void setExpiredPeriod(qint64 seconds);
    static qint64 expiredTime(const Clock &clock = Clock::system());

    bool containsAutoConnect() const;
    bool isAutoConnect() const;
    void saveAutoConnect(bool value);

    void removeExpired();
    QVector<UsbRedirectInfo> readRedirectedInfoList() const;
    void syncRedirectedInfoList(QVector<UsbRedirectInfo> list);
};

class DriveSettings : public RedirectionSettings
{
public:
    explicit DriveSettings(const Clock &clock = Clock::system());

    /** The folder must stay read-only, which the session cannot do, so it is not shared. */
    static QString messageNotSharedReadOnly(const QString &path);
    static QString messageUnableToRedirect(const QString &path);
    static void setExpiredPeriod(qint64 seconds);
    static qint64 expiredTime(const Clock &clock = Clock::system());

    bool containsReadOnly() const;
    bool isReadOnly() const;
    void saveReadOnly(bool value);

    void removeExpired();
    QVector<DriveRedirectInfo> readRedirectedInfoList() const;
    void syncRedirectedInfoList(QVector<DriveRedirectInfo> list);
};

class SmartcardSettings : public RedirectionSettings
{
public:
    explicit SmartcardSettings(const Clock &clock = Clock::system());

    static QString messageUnableToRedirect(const QString &name);
    static void setExpiredPeriod(qint64 seconds);
    static qint64 expiredTime(const Clock &clock = Clock::system());

    void removeExpired();
    QVector<SmartcardRedirectInfo> readRedirectedInfoList() const;
    int getSavedDevicesCount() const;
    void syncRedirectedInfoList(QVector<SmartcardRedirectInfo> &&list);
};

#endif

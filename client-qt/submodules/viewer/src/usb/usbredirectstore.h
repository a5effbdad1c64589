#pragma once

#include "usbredirectinfo.h"

#include <QString>
#include <QVector>

/**
 * The remembered USB redirections of the current server and workplace, and
 * the user's auto-connect choice, as the session layers read and write them.
 * The viewer core implements it over its client settings; any thread may
 * call it.
 */
class UsbRedirectStore
{
public:
    virtual ~UsbRedirectStore() = default;
    virtual QVector<UsbRedirectInfo> readRedirectedInfoList() = 0;
    /** Replaces the stored list. */
    virtual void syncRedirectedInfoList(const QVector<UsbRedirectInfo> &list) = 0;
    virtual bool containsAutoConnect() = 0;
    virtual bool isAutoConnect() = 0;
    virtual void saveAutoConnect(bool value) = 0;
    /** The warning for a remembered device that could not be redirected. */
    virtual QString messageUnableToRedirect(const QString &name) = 0;
    /** Now plus the expiry period of remembered redirections, in seconds since the epoch. */
    virtual qint64 expiredTime() = 0;
};

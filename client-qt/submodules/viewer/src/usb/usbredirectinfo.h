#pragma once

#include <QMetaType>
#include <QString>
#include <QVector>

/** A remembered USB redirection wish; the viewer core keeps a list per server and workplace. */
struct UsbRedirectInfo
{
    QString id;            ///< "(VID:0A12 PID:3C4D)"
    QString name;          ///< the device name shown in the dialog
    qint64 expiredAt = 0;  ///< seconds since the epoch after which it is forgotten; 0: never (being met)
    bool enabled = false;  ///< the device is to be redirected
    bool userInformed = false;  ///< the user was told it could not be redirected
};

Q_DECLARE_METATYPE(UsbRedirectInfo)

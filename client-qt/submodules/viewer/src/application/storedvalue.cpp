#include "application/storedvalue.h"

#include "core/qblowfish.h"

#include <liblog/log.hpp>

#include <QStringList>

QString decrypt(const QString &value, const QString &key, const char *tag)
{
    if (value.isEmpty()) {
        KSTV_LOG(LOG_ERROR, "%s: encrypted message is empty\n", tag);
        return QString();
    }
    QStringList parts = value.split(QLatin1Char(':'));
    QString type;
    QString data;
    if (parts.size() == 1) {
        data = parts.first();
    } else {
        type = parts.takeFirst();
        data = parts.join(QLatin1Char(':'));
    }

    const QString lower = type.toLower();
    if (lower == QLatin1String("blowfish")) {
        if (data.isEmpty()) {
            KSTV_LOG(LOG_ERROR, "%s: encryption type is [blowfish], but data is empty\n", tag);
            return QString();
        }
        if (key.isEmpty()) {
            KSTV_LOG(LOG_ERROR, "%s: encryption type is [blowfish], but key is empty\n", tag);
            return QString();
        }
        QString cipherKey = key;
        cipherKey.remove(QLatin1Char('-'));
        QBlowfish cipher(cipherKey.toUtf8());
        cipher.setPaddingEnabled(true);
        QByteArray plain = cipher.decrypted(QByteArray::fromHex(data.toUtf8()));
        const int zero = plain.indexOf('\0');
        if (zero >= 0)
            plain.truncate(zero);
        return QString::fromUtf8(plain);
    }
    if (lower == QLatin1String("clear") || lower == QLatin1String("plain") || type.isEmpty()) {
        KSTV_LOG(LOG_INFO, "%s: encryption type is [clear]\n", tag);
        return data;
    }
    KSTV_LOG(LOG_WARNING, "%s: unsupported encryption type [%s]\n", tag, type.toLocal8Bit().constData());
    return QString();
}

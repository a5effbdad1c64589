#include "auth/passtypewrapper.h"

#include "broker-api/kestravonrestapi.h"

#include <QMetaEnum>

#include <liblog/log.hpp>

namespace {

// Built before main() runs, like every other process-wide text table.
const QList<TranslatableText> kPassTypeNames = {
    TranslatableText("PassTypeWrapper", QT_TRANSLATE_NOOP("PassTypeWrapper", "Keyboard Password")),
    TranslatableText("PassTypeWrapper", QT_TRANSLATE_NOOP("PassTypeWrapper", "Touch Memory Password")),
    TranslatableText("PassTypeWrapper", QT_TRANSLATE_NOOP("PassTypeWrapper", "Touch Memory Password (Combo)")),
};

} // namespace

PassTypeWrapper::PassTypeWrapper() = default;

PassTypeWrapper::PassTypeWrapper(const QString &libraryDir, const QString &configDir)
    : m_library(libraryDir, configDir)
{
}

PassTypeWrapper *PassTypeWrapper::instance()
{
    static PassTypeWrapper wrapper;
    return &wrapper;
}

QList<TranslatableText> PassTypeWrapper::passTypeDisplayNames()
{
    return kPassTypeNames;
}

QString PassTypeWrapper::passTypeToKey(int value)
{
    const QMetaObject &mo = staticMetaObject;
    const int index = mo.indexOfEnumerator("PassType");
    if (index < 0) {
        KSTV_LOG(LOG_CRITICAL, "%s\n", "FAILED PassTypeWrapper::PassType indexOfEnumerator");
        return QStringLiteral("Undefined");
    }
    const char *key = mo.enumerator(index).valueToKey(value);
    if (!key) {
        KSTV_LOG(LOG_CRITICAL, "FAILED PassTypeWrapper::PassType valueToKey index %d, value %d\n", index, value);
        return QStringLiteral("Undefined");
    }
    return QString::fromLatin1(key);
}

int PassTypeWrapper::passTypeFromKey(const QString &key)
{
    const QMetaObject &mo = staticMetaObject;
    const int index = mo.indexOfEnumerator("PassType");
    if (index < 0) {
        KSTV_LOG(LOG_CRITICAL, "%s\n", "FAILED PassTypeWrapper::PassType indexOfEnumerator");
        return Undefined;
    }
    bool ok = false;
    const int value = mo.enumerator(index).keyToValue(key.toLocal8Bit().constData(), &ok);
    if (!ok) {
        KSTV_LOG(LOG_CRITICAL, "FAILED PassTypeWrapper::PassType keyToValue index %d, key %s\n", index,
                 key.toUtf8().constData());
        return Undefined;
    }
    return value;
}

QStringList PassTypeWrapper::passTypeNames(const QString &serverVersion) const
{
    if (isWinNetLoaded()) {
        const KestravonRestApi api(serverVersion);
        if (api.isSupported(KestravonRestApi::WinNetPasswordTypes)) {
            QStringList names;
            for (const TranslatableText &name : kPassTypeNames)
                names << name.translated();
            return names;
        }
        if (!serverVersion.isEmpty()) {
            const QByteArray minimum =
                KestravonRestApi::feature(KestravonRestApi::WinNetPasswordTypes).minVersion.toUtf8();
            KSTV_LOG(LOG_WARNING, "Use of the WinNET library is only avalible with server version %s and above\n",
                     minimum.constData());
        }
    }
    return {kPassTypeNames.first().translated()};
}

int PassTypeWrapper::processPassword(const QString &login, const QString &domain, const QString &typedPassword,
                                     int passType, QString &password)
{
    if (passType == Keyboard) {
        password = typedPassword;
        return 0;
    }
    if (!isWinNetLoaded()) {
        KSTV_LOG(LOG_ERROR, "PassTypeWrapper : WinNET library is not loaded\n");
        return 11;
    }
    const QByteArray keyboard = passType == TMOnly ? QByteArray("") : typedPassword.toUtf8();
    QByteArray out;
    const int code = m_library.readDomainPassword(login.toUtf8(), domain.toUtf8(), keyboard, out, false);
    if (code == 0)
        password = QString::fromUtf8(out);
    out.fill('\0');
    return code;
}

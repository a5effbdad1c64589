#include "sslverification.h"

#include "qspicesession.h"

#include <QDir>
#include <QFileInfo>
#include <QTextCodec>

#include <spice-client.h>

namespace {
void setByteArray(GObject *object, const char *name, const QByteArray &bytes)
{
    if (bytes.isEmpty()) {
        g_object_set(object, name, nullptr, nullptr);
        return;
    }
    GByteArray *array = g_byte_array_new();
    g_byte_array_append(array, reinterpret_cast<const guint8 *>(bytes.constData()), (guint)bytes.size());
    g_object_set(object, name, array, nullptr);
    g_byte_array_unref(array);
}
} // namespace

QString defaultCaFile(const QString &systemConfigDir)
{
    return QDir(systemConfigDir).filePath(QStringLiteral("Zelto/orva/sasl/server-cert.pem"));
}

void setupSSLVerification(QSpiceSession *session, const SettingsMap &settings)
{
    GObject *object = session->gobject();
    if (object == nullptr)
        return;
    auto V = [&](const char *key) { return settingValue(settings, QStringLiteral("virt-viewer"), QLatin1String(key)); };

    setByteArray(object, "pubkey", QByteArray::fromHex(V("verify-pubkey").toLatin1()));

    // The client's launcher writes the broker's subject as "host-subject".
    QString subject = V("verify-cert-subject");
    if (subject.isEmpty())
        subject = V("host-subject");
    if (subject.isEmpty())
        g_object_set(object, "cert-subject", nullptr, nullptr);
    else
        session->setGProperty<QString>("cert-subject", subject);

    // Only an explicit 0 turns host-name checking off.
    guint verify = 0;
    g_object_get(object, "verify", &verify, nullptr);
    const QString hostname = V("verify-hostname").trimmed();
    bool isNumber = false;
    const int checkHost = hostname.toInt(&isNumber, 10);
    if (isNumber && checkHost == 0)
        verify &= ~(guint)SPICE_SESSION_VERIFY_HOSTNAME;
    else
        verify |= SPICE_SESSION_VERIFY_HOSTNAME;
    g_object_set(object, "verify", verify, nullptr);

    const QString caFile = V("ca-file");
    if (caFile.isEmpty())
        g_object_set(object, "ca-file", nullptr, nullptr);
    else
        session->setGProperty<QString>("ca-file", caFile);

    const QString ca = V("ca");
    if (ca.isEmpty()) {
        g_object_set(object, "ca", nullptr, nullptr);
    } else {
        QByteArray pem = ca.toLocal8Bit();
        pem.replace("\\n", "\n");
        setByteArray(object, "ca", pem);
    }

    if (caFile.isEmpty() && ca.isEmpty()) {
        const QString candidate = defaultCaFile(session->context().systemConfigDir);
        if (QFileInfo::exists(candidate))
            session->setGProperty<QString>("ca-file", candidate);
    }
}

#include "core/serverauth.h"

#include <QUrl>

namespace {
const int kServerAuthType = qRegisterMetaType<ServerAuth>("ServerAuth");
} // namespace

namespace {

bool checkUrl(const QString &field, const QString &value, QString *error)
{
    const QString text = value.trimmed();
    QString reason;
    if (text.isEmpty()) {
        reason = QStringLiteral("is empty");
    } else {
        const QUrl url(text, QUrl::TolerantMode);
        if (!url.isValid())
            reason = QStringLiteral("is invalid URL");
        else if (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))
            reason = QStringLiteral("is unknown scheme");
        else if (url.host().isEmpty())
            reason = QStringLiteral("is empty host");
    }
    if (reason.isEmpty())
        return true;
    if (error)
        *error = field + QLatin1Char(' ') + reason;
    return false;
}

} // namespace

ServerAuth::ServerAuth(int authId, const QString &authSmallName, const QString &auth, const QString &type,
                       const QString &domainName)
    : m_authId(authId), m_authSmallName(authSmallName), m_auth(auth), m_type(type), m_domainName(domainName)
{
}

bool ServerAuth::isWebAuth() const
{
    return m_type.compare(QLatin1String("SAMLAuthenticator"), Qt::CaseInsensitive) == 0
           || m_type.compare(QLatin1String("OIDCAuth"), Qt::CaseInsensitive) == 0;
}

bool ServerAuth::isValid(QString *error) const
{
    if (isWebAuth()) {
        if (!checkUrl(QStringLiteral("webAuth"), authMeta.webAuth, error)
            || !checkUrl(QStringLiteral("redirectUri"), authMeta.redirectUri, error))
            return false;
    }
    if (isPkinitSupported()) {
        if (!checkUrl(QStringLiteral("pkinit_login"), authMeta.pkinit_login, error)
            || !checkUrl(QStringLiteral("pkinit_finalize"), authMeta.pkinit_finalize, error)
            || !checkUrl(QStringLiteral("pkinit_raw"), authMeta.pkinit_raw, error))
            return false;
    }
    return true;
}

bool ServerAuth::AuthMeta::operator==(const AuthMeta &o) const
{
    return type == o.type && webAuth == o.webAuth && redirectUri == o.redirectUri
           && pkinit_support == o.pkinit_support && pkinit_login == o.pkinit_login
           && pkinit_finalize == o.pkinit_finalize && pkinit_raw == o.pkinit_raw
           && client_callback == o.client_callback && kerberos_support == o.kerberos_support
           && use_otp == o.use_otp && multi_step == o.multi_step;
}

bool ServerAuth::operator==(const ServerAuth &o) const
{
    return authMeta == o.authMeta && m_authId == o.m_authId && m_authSmallName == o.m_authSmallName
           && m_auth == o.m_auth && m_type == o.m_type && m_domainName == o.m_domainName;
}

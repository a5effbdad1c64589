#ifndef KSTV_CORE_SERVERAUTH_H
#define KSTV_CORE_SERVERAUTH_H

#include <QMetaType>
#include <QString>

/** One authenticator of a broker (value type). The authMeta fields keep the
 *  broker's key names; `type` (the record's own type) differs from
 *  `meta_type` (authMeta "type"). */
class ServerAuth
{
public:
    /** The authenticator's "authMeta" values as the broker sends them. */
    struct AuthMeta {
        QString type;
        QString webAuth;
        QString redirectUri;
        QString pkinit_support;
        QString pkinit_login;
        QString pkinit_finalize;
        QString pkinit_raw;
        QString client_callback;
        bool kerberos_support = false;
        bool use_otp = false;
        bool multi_step = false;

        bool operator==(const AuthMeta &o) const;
    };

    /** authId -1, empty texts, false flags. */
    ServerAuth() = default;
    ServerAuth(int authId, const QString &authSmallName, const QString &auth, const QString &type,
               const QString &domainName);

    AuthMeta authMeta;

    int authId() const { return m_authId; }
    QString authSmallName() const { return m_authSmallName; }
    /** The authenticator's key in the broker's list, shown to the user. */
    QString auth() const { return m_auth; }
    /** The record's own type (not authMeta.type). */
    QString type() const { return m_type; }
    QString domainName() const { return m_domainName; }

    void setAuthId(int v) { m_authId = v; }
    void setAuthSmallName(const QString &v) { m_authSmallName = v; }
    void setAuth(const QString &v) { m_auth = v; }
    void setType(const QString &v) { m_type = v; }
    void setDomainName(const QString &v) { m_domainName = v; }

    /** The type is "SAMLAuthenticator" or "OIDCAuth", letter case ignored. */
    bool isWebAuth() const;
    bool isPkinitSupported() const { return authMeta.pkinit_support == QLatin1String("true"); }
    bool isKerberosSupported() const { return authMeta.kerberos_support; }
    bool useOtp() const { return authMeta.use_otp; }
    bool isMultiStep() const { return authMeta.multi_step; }

    /** False when a URL this authenticator needs (webAuth and redirectUri of a
     *  web sign-in; pkinit_login, pkinit_finalize and pkinit_raw of PKINIT) is
     *  empty, invalid, of another scheme than http/https or without host;
     *  @p error, when given, then receives the field's key and the reason. */
    bool isValid(QString *error = nullptr) const;

    bool operator==(const ServerAuth &o) const;
    bool operator!=(const ServerAuth &o) const { return !(*this == o); }

private:
    int m_authId = -1;
    QString m_authSmallName;
    QString m_auth;
    QString m_type;
    QString m_domainName;
};

Q_DECLARE_METATYPE(ServerAuth)

#endif

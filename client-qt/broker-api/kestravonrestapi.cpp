#include "broker-api/kestravonrestapi.h"
#include "core/versionnumber.h"

KestravonRestApi::KestravonRestApi(const QString &apiVersion) : m_apiVersion(apiVersion) {}

KestravonRestApi::~KestravonRestApi() = default;

void KestravonRestApi::setApiVersion(const QString &apiVersion)
{
    if (m_apiVersion != apiVersion)
        m_apiVersion = apiVersion;
}

static VersionNumber parsedVersion(const QString &text)
{
    return VersionNumber::fromString(text).normalized();
}

static bool atLeast(const VersionNumber &s, const char *version)
{
    return VersionNumber::compare(s, parsedVersion(QString::fromLatin1(version))) >= 0;
}

QMap<KestravonRestApi::EndpointId, KestravonRestApi::Endpoint> KestravonRestApi::endpoints() const
{
    using E = EndpointId;
    const QString auth = QStringLiteral("auth"), client = QStringLiteral("client");
    QMap<E, Endpoint> t;
    auto row = [&t](E id, const QString &module, const QString &version, const QString &path) {
        t.insert(id, Endpoint(module, version, path));
    };

    row(E::Discover, QString(), QString(), QStringLiteral("/api/discover"));
    row(E::DiscoverInfo, QString(), QString(), QStringLiteral("/api/discover/info"));
    row(E::Authenticators, auth, QStringLiteral("draft"), QStringLiteral("/api/auth/draft/authenticators"));
    row(E::Login, auth, QStringLiteral("1"), QStringLiteral("/api/auth/v1/legacy/login"));
    row(E::Logout, auth, QStringLiteral("1"), QStringLiteral("/api/auth/v1/legacy/logout"));
    row(E::ServicesList, QString(), QString(), QStringLiteral("/rest/connection"));
    row(E::Enable, QString(), QString(),
        QStringLiteral("/rest/kestravon/enable/___WORKPLACE_ID___/___TRANSPORT_ID___"));
    row(E::PreconnectionInfo, client, QStringLiteral("1.1"),
        QStringLiteral("/api/client/v1.1/preconnectionInfo/___TICKET___"));
    row(E::ConnectionInfo, client, QStringLiteral("1.1"),
        QStringLiteral("/api/client/v1.1/connectionInfo/___TICKET___"));

    if (m_apiVersion.isEmpty())
        return t;

    const VersionNumber s = parsedVersion(m_apiVersion);

    // Current API: every call under the selected API version.
    for (const char *selectable : {"7.0", "6.1", "6.0", "5.1"}) {
        if (!atLeast(s, selectable))
            continue;
        const QString v = QString::fromLatin1(selectable);
        auto cur = [&](E id, const QString &module, const char *templ) {
            row(id, module, v, QString::fromLatin1(templ).replace(QLatin1String("%1"), v));
        };
        cur(E::Settings, auth, "/api/auth/v%1/settings");
        cur(E::Authenticators, auth, "/api/auth/v%1/authenticators");
        cur(E::Login, auth, "/api/auth/v%1/legacy/login");
        cur(E::Logout, auth, "/api/auth/v%1/legacy/logout");
        cur(E::Enable, client, "/api/client/v%1/enable/___WORKPLACE_ID___/___TRANSPORT_ID___");
        cur(E::PreconnectionInfo, client, "/api/client/v%1/preconnectionInfo/___TICKET___");
        cur(E::ConnectionInfo, client, "/api/client/v%1/connectionInfo/___TICKET___");
        cur(E::ServicesList, client, "/api/client/v%1/servicesList");
        cur(E::ComponentInfo, client, "/api/client/v%1/component_info/___TICKET___");
        cur(E::Reconnect, client, "/api/client/v%1/reconnect");
        cur(E::EnableAsync, client, "/api/client/v%1/enable_async/___TASK_ID___");
        if (atLeast(parsedVersion(v), "7")) {
            cur(E::Login, auth, "/api/auth/v%1/login");
            cur(E::Logout, auth, "/api/auth/v%1/logout");
            cur(E::Login2FA, auth, "/api/auth/v%1/login/2fa");
            cur(E::MachineState, client, "/api/client/v%1/service/{uuid}/machine_state");
        }
        return t;
    }

    // Older brokers: the first branch that applies.
    auto fixed = [&](E id, const QString &module, const char *version, const char *path) {
        row(id, module, QString::fromLatin1(version), QString::fromLatin1(path));
    };
    if (atLeast(s, "5")) {
        fixed(E::Settings, auth, "1.4", "/api/auth/v1.4/settings");
        fixed(E::Authenticators, auth, "1.4", "/api/auth/v1.4/authenticators");
        fixed(E::Login, auth, "1.4", "/api/auth/v1.4/legacy/login");
        fixed(E::Logout, auth, "1.4", "/api/auth/v1.4/legacy/logout");
        fixed(E::Enable, client, "1.3", "/api/client/v1.3/enable/___WORKPLACE_ID___/___TRANSPORT_ID___");
        fixed(E::PreconnectionInfo, client, "1.3", "/api/client/v1.3/preconnectionInfo/___TICKET___");
        fixed(E::ConnectionInfo, client, "1.3", "/api/client/v1.3/connectionInfo/___TICKET___");
        fixed(E::ServicesList, client, "1.3", "/api/client/v1.3/servicesList");
    } else if (atLeast(s, "4.3.1")) {
        fixed(E::Settings, auth, "1.3", "/api/auth/v1.3/settings");
        fixed(E::Authenticators, auth, "1.3", "/api/auth/v1.3/authenticators");
        fixed(E::Login, auth, "1.3", "/api/auth/v1.3/legacy/login");
        fixed(E::Logout, auth, "1.3", "/api/auth/v1.3/legacy/logout");
        fixed(E::PreconnectionInfo, client, "1.2", "/api/client/v1.2/preconnectionInfo/___TICKET___");
        fixed(E::ConnectionInfo, client, "1.2", "/api/client/v1.2/connectionInfo/___TICKET___");
        fixed(E::ServicesList, client, "1.2", "/api/client/v1.2/servicesList");
    } else if (atLeast(s, "4.3")) {
        fixed(E::Authenticators, auth, "1.2", "/api/auth/v1.2/authenticators");
        fixed(E::Login, auth, "1.2", "/api/auth/v1.2/legacy/login");
        fixed(E::Logout, auth, "1.2", "/api/auth/v1.2/legacy/logout");
        fixed(E::ServicesList, client, "1.2", "/api/client/v1.2/servicesList");
        fixed(E::PreconnectionInfo, client, "1.2", "/api/client/v1.2/preconnectionInfo/___TICKET___");
        fixed(E::ConnectionInfo, client, "1.2", "/api/client/v1.2/connectionInfo/___TICKET___");
    } else if (atLeast(s, "4.2")) {
        fixed(E::Authenticators, auth, "1.1", "/api/auth/v1.1/authenticators");
    } else if (atLeast(s, "4.1.2")) {
        fixed(E::Authenticators, auth, "1", "/api/auth/v1/authenticators");
    }
    return t;
}

QString KestravonRestApi::endpointPath(EndpointId id) const
{
    return endpoints().value(id).path;
}

QUrl KestravonRestApi::url(const QUrl &serverUrl, EndpointId id, const QMap<QString, QString> &replacements) const
{
    QUrl result(serverUrl);
    QString path = endpointPath(id);
    for (auto it = replacements.cbegin(); it != replacements.cend(); ++it)
        path.replace(it.key(), it.value(), Qt::CaseSensitive);
    result.setPath(serverUrl.path(QUrl::FullyDecoded) + path, QUrl::DecodedMode);
    return result;
}

QList<KestravonRestApi::Endpoint> KestravonRestApi::missingApiList(const QMap<QString, QStringList> &offered) const
{
    QList<Endpoint> missing;
    const QMap<EndpointId, Endpoint> table = endpoints();
    for (const Endpoint &e : table) {
        if (e.module.isEmpty() || e.version.isEmpty())
            continue;
        const auto module = offered.constFind(e.module);
        if (module == offered.cend() || !module.value().contains(e.version, Qt::CaseSensitive))
            missing.append(e);
    }
    return missing;
}

QString KestravonRestApi::endpointToString(const Endpoint &endpoint)
{
    return QStringLiteral("['%1' (%2)(%3)]").arg(endpoint.module, endpoint.version, endpoint.path);
}

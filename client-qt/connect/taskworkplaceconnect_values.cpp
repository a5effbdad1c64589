// Values the steps read: from the workplace and its server in workplace mode,
// from the launch URL and the broker's records in launch-URL mode.
#include "connect/taskworkplaceconnect_p.h"

#include "core/settings.h"

Server *TaskWorkplaceConnect::Private::server() const
{
    return workplace ? workplace->server() : nullptr;
}

ServerConnection *TaskWorkplaceConnect::Private::serverConnection() const
{
    Server *s = server();
    return s ? s->connection() : nullptr;
}

QString TaskWorkplaceConnect::Private::apiVersion(bool preferWorkplace) const
{
    if (mode == 0) {
        if (preferWorkplace && workplace && !workplace->apiVersion().isEmpty())
            return workplace->apiVersion();
        if (Server *s = server())
            return s->version();
        return serverVersion;
    }
    return versions.launchApiVersion.isEmpty() ? serverVersion : versions.launchApiVersion;
}

bool TaskWorkplaceConnect::Private::isFeatureSupported(int flag, bool preferWorkplace) const
{
    const QString v = apiVersion(preferWorkplace);
    return !v.isEmpty() && KestravonRestApi::feature(flag).isSupportedBy(v);
}

QString TaskWorkplaceConnect::Private::token() const
{
    ServerConnection *c = serverConnection();
    return c ? c->token() : QString();
}

QString TaskWorkplaceConnect::Private::lastAggregator() const
{
    if (ServerConnection *c = serverConnection())
        return c->lastAggregator();
    return aggregator;
}

QString TaskWorkplaceConnect::Private::serverUrlText() const
{
    if (Server *s = server())
        return s->fullUrl().toString();
    return serverUrl.toString();
}

QString TaskWorkplaceConnect::Private::displayName() const
{
    if (workplace)
        return workplace->displayName();
    return fromRecords([](const KestravonRestApi_6_1_0_connectionInfoBase &r) {
        return r.service.published_name.isEmpty() ? r.service.name : r.service.published_name;
    });
}

QString TaskWorkplaceConnect::Private::workplaceId() const
{
    if (workplace)
        return workplace->id();
    return fromRecords([](const KestravonRestApi_6_1_0_connectionInfoBase &r) { return r.service.id; });
}

QString TaskWorkplaceConnect::Private::transportId() const
{
    if (mode == 0)
        return transport.id();
    return fromRecords([](const KestravonRestApi_6_1_0_connectionInfoBase &r) { return r.transport_data.uuid; });
}

QString TaskWorkplaceConnect::Private::transportName() const
{
    if (workplace)
        return transport.name();
    return fromRecords([](const KestravonRestApi_6_1_0_connectionInfoBase &r) { return r.transport_data.name; });
}

QString TaskWorkplaceConnect::Private::helpUrl() const
{
    if (workplace && !workplace->helpUrl().isEmpty())
        return workplace->helpUrl();
    return fromRecords([](const KestravonRestApi_6_1_0_connectionInfoBase &r) { return r.service.help_url; });
}

QString TaskWorkplaceConnect::Private::loginName() const
{
    if (ServerConnection *c = serverConnection())
        if (!c->login().isEmpty())
            return c->login();
    const QString named =
        fromRecords([](const KestravonRestApi_6_1_0_connectionInfoBase &r) { return r.user.name; });
    return named.isEmpty() ? userName : named;
}

QString TaskWorkplaceConnect::Private::workplacePassword() const
{
    if (mode == 0) {
        if (ServerConnection *c = serverConnection())
            if (!c->workplacePassword().isEmpty())
                return c->workplacePassword();
    }
    return password;
}

int TaskWorkplaceConnect::Private::reconnectionAttempts() const
{
    if (mode == 1)
        return launchSettings.reconnectionAttempts;
    if (Server *s = server())
        return s->reconnectionAttempts();
    return 5;
}

const KestravonRestApi_6_1_0_connectionInfoBase *TaskWorkplaceConnect::Private::preconnectionRecord() const
{
    return preconnection.preconnectionInfo ? &preconnection.preconnectionInfo->connection_info : nullptr;
}

bool TaskWorkplaceConnect::Private::useKestravonViewerForRdp() const
{
    if (Server *s = server())
        return s->useKestravonViewerForRdp();
    if (launchSettings.rdpViewerMode == 2)
        return false;
    if (launchSettings.rdpViewerMode == 4)
        return true;
    return Settings::instance()->useKestravonRDP();
}

QString TaskWorkplaceConnect::Private::workplacePin() const
{
    if (ServerConnection *c = serverConnection())
        if (!c->workplacePin().isEmpty())
            return c->workplacePin();
    return pin;
}

QString TaskWorkplaceConnect::Private::domainName() const
{
    if (ServerConnection *c = serverConnection())
        return c->serverAuth().domainName();
    return fromRecords([](const KestravonRestApi_6_1_0_connectionInfoBase &r) { return r.auth.domain_name; });
}

bool TaskWorkplaceConnect::Private::isWebAuth() const
{
    if (ServerConnection *c = serverConnection())
        return c->serverAuth().isWebAuth();
    const QString type =
        fromRecords([](const KestravonRestApi_6_1_0_connectionInfoBase &r) { return r.auth.type; });
    return !type.isEmpty() && KestravonRestApi::isWebAuthenticator(type);
}

bool TaskWorkplaceConnect::Private::isKerberosSupported() const
{
    if (ServerConnection *c = serverConnection())
        return c->serverAuth().isKerberosSupported();
    if (connectionInfo)
        return connectionInfo->auth.authMeta.kerberos_support;
    if (const KestravonRestApi_6_1_0_connectionInfoBase *p = preconnectionRecord())
        return p->auth.authMeta.kerberos_support;
    return false;
}

bool TaskWorkplaceConnect::Private::isPkinitSupported() const
{
    if (ServerConnection *c = serverConnection())
        return c->serverAuth().isPkinitSupported();
    const QString value =
        fromRecords([](const KestravonRestApi_6_1_0_connectionInfoBase &r) { return r.auth.authMeta.pkinit_support; });
    return value.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
}

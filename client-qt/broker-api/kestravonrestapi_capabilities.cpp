#include "broker-api/kestravonrestapi.h"
#include "core/versionnumber.h"

namespace {

using R = KestravonRestApi;

struct TransportRow
{
    int flag;
    const char *name;
    bool rdpFamily;
    bool terminalServer;
};

const TransportRow kTransports[] = {
    {R::KSTVSPICETransport, "KSTVSPICETransport", false, false},
    {R::SPICETransport, "SPICETransport", false, false},
    {R::RDPTransport, "RDPTransport", true, false},
    {R::RDSTransport, "RDSTransport", true, true},
    {R::QOVLTransport, "QOVLTransport", true, true},
    {R::WSTRDPTransport, "WSTRDPTransport", true, false},
    {R::RDSWSTRDPTransport, "RDSWSTRDPTransport", true, true},
    {R::QOVLWSTRDPTransport, "QOVLWSTRDPTransport", true, true},
    {R::LoudplayDirectTransport, "LoudplayDirectTransport", false, false},
    {R::ORVATransport, "ORVATransport", false, false},
    {R::TerminalTransport, "TerminalTransport", true, true},
};

// Built once, read-only afterwards.
const QList<R::Feature> &features()
{
    static const QList<R::Feature> table = {
        {R::Api40, QStringLiteral("4.0")},
        {R::Api41, QStringLiteral("4.1")},
        {R::ConnectionInfo, QStringLiteral("4.1")},
        {R::ConnectionPolicies, QStringLiteral("4.3")},
        {R::KstvSpiceConnectionInfo, QStringLiteral("4.3")},
        {R::Settings, QStringLiteral("4.3.1")},
        {R::ClientVersionCheck, QStringLiteral("3.3"), QStringLiteral("4.3")},
        {R::SessionExpiration, QStringLiteral("5")},
        {R::SessionIdentifiers, QStringLiteral("5")},
        {R::AuthenticatorDomain, QStringLiteral("5")},
        {R::WinNetPasswordTypes, QStringLiteral("5")},
        {R::ComponentInfo, QStringLiteral("6.1")},
        {R::PreconnectionFullData, QStringLiteral("6.1")},
        {R::DiscoverInfo, QStringLiteral("7.0")},
        {R::EnableAsync, QStringLiteral("7.0")},
        {R::KSTVSPICETransport, QStringLiteral("3.3")},
        {R::SPICETransport, QStringLiteral("3.3")},
        {R::RDPTransport, QStringLiteral("4.1")},
        {R::RDSTransport, QStringLiteral("4.1")},
        {R::QOVLTransport, QStringLiteral("4.1")},
        {R::WSTRDPTransport, QStringLiteral("4.1")},
        {R::RDSWSTRDPTransport, QStringLiteral("4.1")},
        {R::QOVLWSTRDPTransport, QStringLiteral("4.1")},
        {R::LoudplayDirectTransport, QStringLiteral("5")},
        {R::ORVATransport, QStringLiteral("5")},
        {R::TerminalTransport, QStringLiteral("5")},
    };
    return table;
}

const TransportRow *transportRow(int flag)
{
    for (const TransportRow &row : kTransports) {
        if (row.flag == flag)
            return &row;
    }
    return nullptr;
}

VersionNumber parsed(const QString &text)
{
    return VersionNumber::fromString(text).normalized();
}

QString normalizedProvider(const QString &provider)
{
    return provider.trimmed().toLower();
}

} // namespace

bool KestravonRestApi::Feature::isSupportedBy(const QString &apiVersion) const
{
    if (apiVersion.isEmpty())
        return false;
    const VersionNumber v = parsed(apiVersion);
    if (!minVersion.isEmpty() && VersionNumber::compare(v, parsed(minVersion)) < 0)
        return false;
    if (maxVersion.isEmpty())
        return true;
    return VersionNumber::compare(v, parsed(maxVersion)) < 0;
}

KestravonRestApi::Feature KestravonRestApi::feature(int flag)
{
    for (const Feature &f : features()) {
        if (f.flag == flag)
            return f;
    }
    return Feature();
}

QList<KestravonRestApi::Feature> KestravonRestApi::featureTable()
{
    return features();
}

QHash<int, KestravonRestApi::Feature> KestravonRestApi::supportedFeatures() const
{
    QHash<int, Feature> supported;
    for (const Feature &f : features()) {
        if (f.isSupportedBy(m_apiVersion))
            supported.insert(f.flag, f);
    }
    return supported;
}

bool KestravonRestApi::isSupported(int flag) const
{
    return supportedFeatures().contains(flag);
}

QStringList KestravonRestApi::clientApiVersions()
{
    return {QStringLiteral("7.0"), QStringLiteral("6.1"), QStringLiteral("6.0"), QStringLiteral("5.1"),
            QStringLiteral("5.0")};
}

int KestravonRestApi::transportType(const QString &name)
{
    for (const TransportRow &row : kTransports) {
        if (name == QLatin1String(row.name))
            return row.flag;
    }
    return 0;
}

QString KestravonRestApi::transportName(int flag)
{
    const TransportRow *row = transportRow(flag);
    return row ? QString::fromLatin1(row->name) : QString();
}

bool KestravonRestApi::isRdpFamilyTransport(int flag)
{
    const TransportRow *row = transportRow(flag);
    return row && row->rdpFamily;
}

bool KestravonRestApi::isRdpTransport(const QString &type)
{
    const int flag = transportType(type);
    return flag == RDPTransport || flag == WSTRDPTransport;
}

bool KestravonRestApi::isRdsTransport(const QString &type, const QString &provider)
{
    switch (transportType(type)) {
    case RDSWSTRDPTransport:
    case RDSTransport:
        return true;
    case TerminalTransport:
        return normalizedProvider(provider) == QLatin1String("rds");
    default:
        return false;
    }
}

bool KestravonRestApi::isQovlTransport(const QString &type, const QString &provider)
{
    switch (transportType(type)) {
    case QOVLWSTRDPTransport:
    case QOVLTransport:
        return true;
    case TerminalTransport:
        return normalizedProvider(provider) == QLatin1String("qovl");
    default:
        return false;
    }
}

bool KestravonRestApi::isTerminalServerTransport(const QString &type)
{
    const TransportRow *row = transportRow(transportType(type));
    return row && row->terminalServer;
}

bool KestravonRestApi::hasKnownProvider(const QString &type, const QString &provider)
{
    if (transportType(type) != TerminalTransport)
        return true;
    const QString p = normalizedProvider(provider);
    return p == QLatin1String("rds") || p == QLatin1String("qovl");
}

bool KestravonRestApi::isWebSocketTransport(const QString &type, bool hasProxy)
{
    switch (transportType(type)) {
    case WSTRDPTransport:
    case RDSWSTRDPTransport:
    case QOVLWSTRDPTransport:
        return true;
    case TerminalTransport:
        return hasProxy;
    default:
        return false;
    }
}

bool KestravonRestApi::isWebAuthenticator(const QString &authenticatorType)
{
    static const QStringList web = {QStringLiteral("samlauthenticator"), QStringLiteral("oidcauth")};
    return web.contains(authenticatorType.toLower());
}

QDateTime KestravonRestApi::parseProxyExpiredAt(const QString &text)
{
    if (text.isEmpty())
        return QDateTime();
    // "yyyy-MM-ddTHH:mm:ss.zzzZ"; the digits are UTC time. Date and time are
    // read apart so that no local-time gap or overlap can shift them.
    const int t = text.indexOf(QLatin1Char('T'));
    if (t != 10 || text.size() != 24 || !text.endsWith(QLatin1Char('Z')))
        return QDateTime();
    const QDate date = QDate::fromString(text.left(10), QStringLiteral("yyyy-MM-dd"));
    const QTime time = QTime::fromString(text.mid(11, 12), QStringLiteral("HH:mm:ss.zzz"));
    if (!date.isValid() || !time.isValid())
        return QDateTime();
    return QDateTime(date, time, Qt::UTC);
}

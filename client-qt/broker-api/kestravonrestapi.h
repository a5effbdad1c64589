// What the client knows about the broker's HTTP API by server API version:
// endpoint paths, request set-up, features and transports.
#ifndef KSTV_BROKER_API_KESTRAVONRESTAPI_H
#define KSTV_BROKER_API_KESTRAVONRESTAPI_H

#include "broker-api/networkrequest.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QUrl>

class QNetworkReply;

/**
 * Made on the stack from a broker's API version wherever a call needs it;
 * nothing is cached. An empty or unparsable version selects the oldest
 * behaviour.
 */
class KestravonRestApi
{
public:
    enum class EndpointId {
        Discover = 0,
        Authenticators = 1,
        Login = 2,
        Logout = 3,
        ServicesList = 4,
        Enable = 5,
        PreconnectionInfo = 6,
        ConnectionInfo = 7,
        Settings = 8,
        ComponentInfo = 9,
        Reconnect = 10,
        Login2FA = 11,
        MachineState = 12,
        DiscoverInfo = 13,
        EnableAsync = 14,
    };

    struct Endpoint
    {
        Endpoint() = default;
        Endpoint(const QString &module, const QString &version, const QString &path)
            : module(module), version(version), path(path) {}
        bool operator==(const Endpoint &o) const
        {
            return module == o.module && version == o.version && path == o.path;
        }

        QString module;   ///< "auth", "client", or empty
        QString version;  ///< module API version ("draft", "1", "1.1" ... "7.0"), or empty
        QString path;     ///< absolute path template, possibly with placeholders
    };

    /** Feature bits; never overlap with the transport bits. */
    enum FeatureFlag {
        Api40 = 0x1,
        Api41 = 0x2,
        ConnectionInfo = 0x4,
        ConnectionPolicies = 0x8,
        KstvSpiceConnectionInfo = 0x10,
        Settings = 0x20,
        ClientVersionCheck = 0x40,
        SessionExpiration = 0x80,
        SessionIdentifiers = 0x100,
        AuthenticatorDomain = 0x200,
        WinNetPasswordTypes = 0x400,
        ComponentInfo = 0x800,
        PreconnectionFullData = 0x1000,
        DiscoverInfo = 0x2000,
        EnableAsync = 0x4000,
    };

    enum TransportType {
        KSTVSPICETransport = 0x8000,
        SPICETransport = 0x10000,
        RDPTransport = 0x20000,
        RDSTransport = 0x40000,
        QOVLTransport = 0x80000,
        WSTRDPTransport = 0x100000,
        RDSWSTRDPTransport = 0x200000,
        QOVLWSTRDPTransport = 0x400000,
        LoudplayDirectTransport = 0x800000,
        ORVATransport = 0x1000000,
        TerminalTransport = 0x2000000,
    };

    /** One row of the feature table: available from minVersion, up to (excluding) maxVersion. */
    struct Feature
    {
        Feature() = default;
        Feature(int flag, const QString &minVersion, const QString &maxVersion = QString())
            : flag(flag), minVersion(minVersion), maxVersion(maxVersion) {}
        bool isSupportedBy(const QString &apiVersion) const;

        int flag = 0;
        QString minVersion;
        QString maxVersion;  ///< empty: no upper bound
    };

    explicit KestravonRestApi(const QString &apiVersion = QString());
    virtual ~KestravonRestApi();

    QString apiVersion() const { return m_apiVersion; }
    void setApiVersion(const QString &apiVersion);

    // Endpoints ------------------------------------------------------------

    /** The endpoint table for apiVersion, in ascending identifier order. */
    QMap<EndpointId, Endpoint> endpoints() const;
    /** The path template of @p id, empty when this broker has no such call. */
    QString endpointPath(EndpointId id) const;
    /**
     * The request URL: @p serverUrl with the endpoint's path appended, every
     * placeholder key of @p replacements ("___TICKET___", "{uuid}" ...)
     * replaced by its value; values are percent-encoded by the URL.
     */
    QUrl url(const QUrl &serverUrl, EndpointId id,
             const QMap<QString, QString> &replacements = QMap<QString, QString>()) const;
    /**
     * The versioned endpoints that a discovery map (module id -> API version
     * -> module URL) does not offer, in table order.
     */
    template <class DiscoveryMap>
    QList<Endpoint> missingApis(const DiscoveryMap &discovery) const
    {
        QMap<QString, QStringList> offered;
        for (auto it = discovery.cbegin(); it != discovery.cend(); ++it)
            offered.insert(it.key(), it.value().keys());
        return missingApiList(offered);
    }
    /** Same, with the modules' offered versions listed directly. */
    QList<Endpoint> missingApiList(const QMap<QString, QStringList> &offered) const;

    /** "['module' (version)(path)]" */
    static QString endpointToString(const Endpoint &endpoint);

    // Request set-up -------------------------------------------------------

    /** Sets the method, content negotiation, User-Agent and Accept-Language of @p params. */
    static void initRequest(NetworkRequest::Operation operation, NetworkRequest::Params &params);
    static QString userAgentString();
    static QString osInfo();
    /** The Accept-Language value for the current default locale ("ru-RU,ru,en,*"). */
    static QByteArray acceptLanguage();
    /** The reply's "Last-Aggregator" header; @p found tells whether it was there. */
    static QString lastAggregator(const QNetworkReply *reply, bool *found = nullptr);
    /** Echoes a known aggregator; an empty value changes nothing and gives false. */
    static bool setLastAggregator(QMap<QByteArray, QByteArray> &rawHeaders, const QString &value);

    // Capabilities ---------------------------------------------------------

    static Feature feature(int flag);
    QHash<int, Feature> supportedFeatures() const;
    bool isSupported(int flag) const;
    static QList<Feature> featureTable();

    /** The API versions this client speaks, newest first. */
    static QStringList clientApiVersions();

    static int transportType(const QString &name);
    static QString transportName(int flag);
    static bool isRdpFamilyTransport(int flag);
    static bool isRdpTransport(const QString &type);
    static bool isRdsTransport(const QString &type, const QString &provider);
    static bool isQovlTransport(const QString &type, const QString &provider);
    static bool isTerminalServerTransport(const QString &type);
    static bool hasKnownProvider(const QString &type, const QString &provider);
    /** "WSTRDPTransport", "RDSWSTRDPTransport", "QOVLWSTRDPTransport"; "TerminalTransport" with a proxy. */
    static bool isWebSocketTransport(const QString &type, bool hasProxy);
    static bool isWebAuthenticator(const QString &authenticatorType);
    /**
     * Parses a proxy expiry time "yyyy-MM-ddTHH:mm:ss.zzzZ" as UTC; an empty
     * or malformed text gives an invalid QDateTime.
     */
    static QDateTime parseProxyExpiredAt(const QString &text);

private:
    QString m_apiVersion;
};

inline uint qHash(KestravonRestApi::EndpointId id, uint seed = 0)
{
    return ::qHash(int(id), seed);
}

#endif

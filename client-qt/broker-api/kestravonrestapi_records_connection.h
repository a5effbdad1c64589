// Broker records of the connection information: preconnection and
// connection information with the transport parameters, channel priorities,
// user and transport descriptions, and the component report.
#ifndef KSTV_BROKER_API_KESTRAVONRESTAPI_RECORDS_CONNECTION_H
#define KSTV_BROKER_API_KESTRAVONRESTAPI_RECORDS_CONNECTION_H

#include "broker-api/kestravonrestapi_records_auth.h"
#include "broker-api/kestravonrestapi_records_policies.h"
#include "broker-api/kestravonrestapi_records_workplaces.h"

#include <QDateTime>

// The priority of one Orva channel.
class KestravonRestApi_orva_channel : public JsonGadget
{
    Q_GADGET
    Q_PROPERTY(QString channel_name MEMBER channel_name)
    Q_PROPERTY(int orva_priority MEMBER orva_priority)
    KSTV_JSON_RECORD(KestravonRestApi_orva_channel)

    QString channel_name;
    int orva_priority = 0;
};
Q_DECLARE_METATYPE(KestravonRestApi_orva_channel)

// The parameters with which a launcher prepares the viewer. Every key may be
// missing.
class KestravonRestApi_4_0_0_transportParams : public JsonGadget
{
    Q_GADGET
    Q_PROPERTY(bool fullScreen MEMBER fullScreen)
    Q_PROPERTY(QString width MEMBER width)
    Q_PROPERTY(QString height MEMBER height)
    Q_PROPERTY(QString bpp MEMBER bpp)
    Q_PROPERTY(QString address MEMBER address)
    Q_PROPERTY(QString username MEMBER username)
    Q_PROPERTY(QString domain MEMBER domain)
    Q_PROPERTY(QString password MEMBER password)
    Q_PROPERTY(bool redirectSerials MEMBER redirectSerials)
    Q_PROPERTY(bool redirectPrinters MEMBER redirectPrinters)
    Q_PROPERTY(bool redirectDrives MEMBER redirectDrives)
    Q_PROPERTY(bool redirectSmartcards MEMBER redirectSmartcards)
    Q_PROPERTY(bool redirectAudio MEMBER redirectAudio)
    Q_PROPERTY(bool compression MEMBER compression)
    Q_PROPERTY(bool alsa MEMBER alsa)
    Q_PROPERTY(bool displayConnectionBar MEMBER displayConnectionBar)
    Q_PROPERTY(bool showWallpaper MEMBER showWallpaper)
    Q_PROPERTY(bool multimon MEMBER multimon)
    Q_PROPERTY(bool desktopComposition MEMBER desktopComposition)
    Q_PROPERTY(bool smoothFonts MEMBER smoothFonts)
    Q_PROPERTY(QString printerString MEMBER printerString)
    Q_PROPERTY(QString smartcardString MEMBER smartcardString)
    Q_PROPERTY(bool enablecredsspsupport MEMBER enablecredsspsupport)
    Q_PROPERTY(bool redirectAllPrinters MEMBER redirectAllPrinters)
    Q_PROPERTY(bool remotefx_mode MEMBER remotefx_mode)
    Q_PROPERTY(bool redirect_all_remotefx MEMBER redirect_all_remotefx)
    Q_PROPERTY(QString security_protocol MEMBER security_protocol)
    Q_PROPERTY(QString loadbalanceinfo MEMBER loadbalanceinfo)
    Q_PROPERTY(QString rds_gateway MEMBER rds_gateway)
    Q_PROPERTY(QString remote_app_alias MEMBER remote_app_alias)
    Q_PROPERTY(bool dynamic_resolution MEMBER dynamic_resolution)
    Q_PROPERTY(QString serverCertificate MEMBER serverCertificate)
    Q_PROPERTY(QString proxyUrl MEMBER proxyUrl)
    Q_PROPERTY(QString connectionPassword MEMBER connectionPassword)
    Q_PROPERTY(int tlsPort MEMBER tlsPort)
    Q_PROPERTY(QString hostSubject MEMBER hostSubject)
    Q_PROPERTY(QString secureChannels MEMBER secureChannels)
    Q_PROPERTY(int configFileVersion MEMBER configFileVersion)
    Q_PROPERTY(QString configFile MEMBER configFile)
    Q_PROPERTY(QString provider_type MEMBER provider_type)
    Q_PROPERTY(int udp_port MEMBER udp_port)
    Q_PROPERTY(QString cli MEMBER cli)
    Q_PROPERTY(QList<KestravonRestApi_orva_channel> orva_channels MEMBER orva_channels)
    KSTV_JSON_RECORD(KestravonRestApi_4_0_0_transportParams)

    bool fullScreen = false;
    QString width = QStringLiteral(""); // pixels; empty but not null
    QString height = QStringLiteral("");
    QString bpp = QStringLiteral("");
    QString address;
    QString username;
    QString domain;
    QString password; // masked in logged text
    bool redirectSerials = false;
    bool redirectPrinters = false;
    bool redirectDrives = false;
    bool redirectSmartcards = false;
    bool redirectAudio = true;
    bool compression = true;
    bool alsa = true;
    bool displayConnectionBar = true;
    bool showWallpaper = false;
    bool multimon = false;
    bool desktopComposition = false;
    bool smoothFonts = true;
    QString printerString;
    QString smartcardString;
    bool enablecredsspsupport = false;
    bool redirectAllPrinters = true;
    bool remotefx_mode = false;
    bool redirect_all_remotefx = false;
    QString security_protocol;
    QString loadbalanceinfo;
    QString rds_gateway;
    QString remote_app_alias; // empty for a full desktop
    bool dynamic_resolution = false;
    QString serverCertificate;
    QString proxyUrl;
    QString connectionPassword; // masked in logged text
    int tlsPort = -1; // -1: none
    QString hostSubject;
    QString secureChannels;
    int configFileVersion = 1;
    QString configFile;
    QString provider_type; // for example "rds"
    int udp_port = -1; // -1: none
    QString cli;
    QList<KestravonRestApi_orva_channel> orva_channels;

    QStringList optionalKeys() const override
    {
        return {QStringLiteral("fullScreen"),
                QStringLiteral("width"),
                QStringLiteral("height"),
                QStringLiteral("bpp"),
                QStringLiteral("address"),
                QStringLiteral("username"),
                QStringLiteral("domain"),
                QStringLiteral("password"),
                QStringLiteral("redirectSerials"),
                QStringLiteral("redirectPrinters"),
                QStringLiteral("redirectDrives"),
                QStringLiteral("redirectSmartcards"),
                QStringLiteral("redirectAudio"),
                QStringLiteral("compression"),
                QStringLiteral("alsa"),
                QStringLiteral("displayConnectionBar"),
                QStringLiteral("showWallpaper"),
                QStringLiteral("multimon"),
                QStringLiteral("desktopComposition"),
                QStringLiteral("smoothFonts"),
                QStringLiteral("printerString"),
                QStringLiteral("smartcardString"),
                QStringLiteral("enablecredsspsupport"),
                QStringLiteral("redirectAllPrinters"),
                QStringLiteral("remotefx_mode"),
                QStringLiteral("redirect_all_remotefx"),
                QStringLiteral("security_protocol"),
                QStringLiteral("loadbalanceinfo"),
                QStringLiteral("rds_gateway"),
                QStringLiteral("remote_app_alias"),
                QStringLiteral("dynamic_resolution"),
                QStringLiteral("serverCertificate"),
                QStringLiteral("proxyUrl"),
                QStringLiteral("connectionPassword"),
                QStringLiteral("tlsPort"),
                QStringLiteral("hostSubject"),
                QStringLiteral("secureChannels"),
                QStringLiteral("configFileVersion"),
                QStringLiteral("configFile"),
                QStringLiteral("provider_type"),
                QStringLiteral("udp_port"),
                QStringLiteral("cli"),
                QStringLiteral("orva_channels")};
    }

    KSTV_JSON_CONVERTERS(KestravonRestApi_orva_channel)
    KSTV_JSON_LIST_CONVERTER(KestravonRestApi_orva_channel)
};
Q_DECLARE_METATYPE(KestravonRestApi_4_0_0_transportParams)

// The "user" entry of the connection information.
class KestravonRestApi_6_1_0_user : public JsonGadget
{
    Q_GADGET
    Q_PROPERTY(QString name MEMBER name)
    Q_PROPERTY(QString real_name MEMBER real_name)
    Q_PROPERTY(QString state MEMBER state)
    Q_PROPERTY(bool is_meta MEMBER is_meta)
    KSTV_JSON_RECORD(KestravonRestApi_6_1_0_user)

    QString name;
    QString real_name;
    QString state;
    bool is_meta = false;

    QStringList optionalKeys() const override
    {
        return {QStringLiteral("name"),
                QStringLiteral("real_name"),
                QStringLiteral("state"),
                QStringLiteral("is_meta")};
    }
};
Q_DECLARE_METATYPE(KestravonRestApi_6_1_0_user)

// The "transport_data" entry of the connection information.
class KestravonRestApi_6_1_0_transport_data : public JsonGadget
{
    Q_GADGET
    Q_PROPERTY(QString uuid MEMBER uuid)
    Q_PROPERTY(QString name MEMBER name)
    Q_PROPERTY(QString data_type MEMBER data_type)
    Q_PROPERTY(QString comments MEMBER comments)
    Q_PROPERTY(bool nets_positive MEMBER nets_positive)
    Q_PROPERTY(QString allowed_oss MEMBER allowed_oss)
    KSTV_JSON_RECORD(KestravonRestApi_6_1_0_transport_data)

    QString uuid;
    QString name;
    QString data_type;
    QString comments;
    bool nets_positive = false;
    QString allowed_oss;

    QStringList optionalKeys() const override
    {
        return {QStringLiteral("comments"),
                QStringLiteral("nets_positive"),
                QStringLiteral("allowed_oss")};
    }
};
Q_DECLARE_METATYPE(KestravonRestApi_6_1_0_transport_data)

// The part shared by the connection information and the "connection_info" of
// the preconnection information. Every key may be missing.
class KestravonRestApi_6_1_0_connectionInfoBase : public JsonGadget
{
    Q_GADGET
    Q_PROPERTY(QList<KestravonRestApi_4_3_0_policies> policies MEMBER policies)
    Q_PROPERTY(KestravonRestApi_4_3_0_agent agent MEMBER agent)
    Q_PROPERTY(KestravonRestApi_5_0_0_ssa ssa MEMBER ssa)
    Q_PROPERTY(QString suid MEMBER suid)
    Q_PROPERTY(QString uizr MEMBER uizr)
    Q_PROPERTY(KestravonRestApi_2_0_0_workplace service MEMBER service)
    Q_PROPERTY(QString reconnectToken MEMBER reconnectToken)
    Q_PROPERTY(KestravonRestApi_3_3_auth auth MEMBER auth)
    Q_PROPERTY(KestravonRestApi_6_1_0_transport_data transport_data MEMBER transport_data)
    Q_PROPERTY(KestravonRestApi_6_1_0_user user MEMBER user)
    KSTV_JSON_RECORD(KestravonRestApi_6_1_0_connectionInfoBase)

    QList<KestravonRestApi_4_3_0_policies> policies;
    KestravonRestApi_4_3_0_agent agent;
    KestravonRestApi_5_0_0_ssa ssa;
    QString suid; // the GUSID ("X-KSTV-GUSID")
    QString uizr; // the URSI ("X-KSTV-URSI" to the session agent)
    KestravonRestApi_2_0_0_workplace service;
    QString reconnectToken; // masked in logged text
    KestravonRestApi_3_3_auth auth;
    KestravonRestApi_6_1_0_transport_data transport_data;
    KestravonRestApi_6_1_0_user user;

    QStringList optionalKeys() const override
    {
        return {QStringLiteral("policies"),
                QStringLiteral("agent"),
                QStringLiteral("ssa"),
                QStringLiteral("suid"),
                QStringLiteral("uizr"),
                QStringLiteral("service"),
                QStringLiteral("reconnectToken"),
                QStringLiteral("auth"),
                QStringLiteral("transport_data"),
                QStringLiteral("user")};
    }

    KSTV_JSON_CONVERTERS(KestravonRestApi_4_3_0_policies)
    KSTV_JSON_LIST_CONVERTER(KestravonRestApi_4_3_0_policies)
    KSTV_JSON_CONVERTERS(KestravonRestApi_4_3_0_agent)
    KSTV_JSON_CONVERTERS(KestravonRestApi_5_0_0_ssa)
    KSTV_JSON_CONVERTERS(KestravonRestApi_2_0_0_workplace)
    KSTV_JSON_CONVERTERS(KestravonRestApi_3_3_auth)
    KSTV_JSON_CONVERTERS(KestravonRestApi_6_1_0_transport_data)
    KSTV_JSON_CONVERTERS(KestravonRestApi_6_1_0_user)
};
Q_DECLARE_METATYPE(KestravonRestApi_6_1_0_connectionInfoBase)

// Reply of the connection-information call: one flat JSON object with the
// keys of the base and its own.
class KestravonRestApi_4_0_0_connectionInfo : public KestravonRestApi_6_1_0_connectionInfoBase
{
    Q_GADGET
    Q_PROPERTY(QString host MEMBER host)
    Q_PROPERTY(QString port MEMBER port)
    Q_PROPERTY(QString proxy MEMBER proxy)
    Q_PROPERTY(QString proxy_expired_at MEMBER proxy_expired_at)
    Q_PROPERTY(QString transport MEMBER transport)
    Q_PROPERTY(KestravonRestApi_4_0_0_transportParams transportParams MEMBER transportParams)
    Q_PROPERTY(QString ticket MEMBER ticket)
    KSTV_JSON_RECORD(KestravonRestApi_4_0_0_connectionInfo)

    QString host;
    QString port;
    QString proxy;
    QString proxy_expired_at; // "yyyy-MM-ddTHH:mm:ss.zzzZ" in UTC
    QString transport; // a transport type name such as "RDPTransport"
    KestravonRestApi_4_0_0_transportParams transportParams;
    QString ticket; // a renewed ticket when not empty

    QStringList optionalKeys() const override
    {
        QStringList keys = KestravonRestApi_6_1_0_connectionInfoBase::optionalKeys();
        keys << QStringLiteral("host") << QStringLiteral("port") << QStringLiteral("proxy")
             << QStringLiteral("proxy_expired_at") << QStringLiteral("ticket");
        return keys;
    }

    // Tests on the transport kind (see KestravonRestApi).
    bool isWebSocketTransport() const;
    bool isRdpTransport() const;
    bool isRdsTransport() const;
    bool isQovlTransport() const;
    bool isTerminalServerTransport() const;
    bool hasKnownProvider() const;
    /** "proxy_expired_at" as a UTC time; invalid when empty or not of the expected form. */
    QDateTime proxyExpiredAtTime() const;

    KSTV_JSON_CONVERTERS(KestravonRestApi_4_0_0_transportParams)
};

// Reply of the preconnection-information call. Only "protocol" is required.
class KestravonRestApi_4_1_0_preconnectionInfo : public JsonGadget
{
    Q_GADGET
    Q_PROPERTY(bool retryable MEMBER retryable)
    Q_PROPERTY(QString protocol MEMBER protocol)
    Q_PROPERTY(QString suid MEMBER suid)
    Q_PROPERTY(QString uizr MEMBER uizr)
    Q_PROPERTY(bool proxy_use MEMBER proxy_use)
    Q_PROPERTY(QString provider_type MEMBER provider_type)
    Q_PROPERTY(KestravonRestApi_6_1_0_connectionInfoBase connection_info MEMBER connection_info)
    Q_PROPERTY(QString ticket MEMBER ticket)
    KSTV_JSON_RECORD(KestravonRestApi_4_1_0_preconnectionInfo)

    bool retryable = false; // true: the workplace is not ready yet
    QString protocol; // a transport type name
    QString suid;
    QString uizr;
    bool proxy_use = false;
    QString provider_type;
    KestravonRestApi_6_1_0_connectionInfoBase connection_info;
    QString ticket; // a renewed ticket when not empty

    QStringList optionalKeys() const override
    {
        return {QStringLiteral("retryable"),
                QStringLiteral("suid"),
                QStringLiteral("uizr"),
                QStringLiteral("proxy_use"),
                QStringLiteral("provider_type"),
                QStringLiteral("connection_info"),
                QStringLiteral("ticket")};
    }

    // Tests on the protocol (see KestravonRestApi).
    bool isRdpProtocol() const;
    bool isRdsProtocol() const;
    bool isQovlProtocol() const;
    bool isTerminalServerProtocol() const;
    bool hasKnownProvider() const;

    KSTV_JSON_CONVERTERS(KestravonRestApi_6_1_0_connectionInfoBase)
};

// Body of the component-information call: the client's component versions.
class KestravonRestApi_6_1_0_component_info : public JsonGadget
{
    Q_GADGET
    Q_PROPERTY(QString hostname MEMBER hostname)
    Q_PROPERTY(QString platform MEMBER platform)
    Q_PROPERTY(QString client_version MEMBER client_version)
    Q_PROPERTY(QString viewer_version MEMBER viewer_version)
    KSTV_JSON_RECORD(KestravonRestApi_6_1_0_component_info)

    QString hostname;
    QString platform;
    QString client_version;
    QString viewer_version;
};

// Reply of the component-information call.
class KestravonRestApi_component_info_response : public JsonGadget
{
    Q_GADGET
    Q_PROPERTY(QString ticket MEMBER ticket)
    KSTV_JSON_RECORD(KestravonRestApi_component_info_response)

    QString ticket; // a renewed ticket when not empty

    QStringList optionalKeys() const override
    {
        return {QStringLiteral("ticket")};
    }
};

#endif

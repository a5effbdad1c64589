// Broker records of discovery, authenticators, client settings, sign-in,
// PKINIT and the two error bodies. Properties are the JSON keys as on the wire;
// the request tasks use the public members directly.
#ifndef KSTV_BROKER_API_KESTRAVONRESTAPI_RECORDS_AUTH_H
#define KSTV_BROKER_API_KESTRAVONRESTAPI_RECORDS_AUTH_H

#include "broker-api/jsongadget.h"

// One served version of an API module.
class KestravonRestApi_2_0_0_discover_version : public JsonGadget
{
    Q_GADGET
    Q_PROPERTY(QString version MEMBER version)
    Q_PROPERTY(QString url MEMBER url)
    KSTV_JSON_RECORD(KestravonRestApi_2_0_0_discover_version)

    QString version;
    QString url;
};
Q_DECLARE_METATYPE(KestravonRestApi_2_0_0_discover_version)

// One API module of the discovery document ("auth", "client", ...).
class KestravonRestApi_2_0_0_discover_module : public JsonGadget
{
    Q_GADGET
    Q_PROPERTY(QString id MEMBER id)
    Q_PROPERTY(QList<KestravonRestApi_2_0_0_discover_version> versions MEMBER versions)
    KSTV_JSON_RECORD(KestravonRestApi_2_0_0_discover_module)

    QString id;
    QList<KestravonRestApi_2_0_0_discover_version> versions;

    KSTV_JSON_CONVERTERS(KestravonRestApi_2_0_0_discover_version)
    KSTV_JSON_LIST_CONVERTER(KestravonRestApi_2_0_0_discover_version)
};
Q_DECLARE_METATYPE(KestravonRestApi_2_0_0_discover_module)

// The broker's own description in the discovery document; "version" selects
// the endpoint table and the capabilities.
class KestravonRestApi_2_0_0_discover_server : public JsonGadget
{
    Q_GADGET
    Q_PROPERTY(QString version MEMBER version)
    KSTV_JSON_RECORD(KestravonRestApi_2_0_0_discover_server)

    QString version;
};
Q_DECLARE_METATYPE(KestravonRestApi_2_0_0_discover_server)

// The discovery document.
class KestravonRestApi_2_0_0_discover_api : public JsonGadget
{
    Q_GADGET
    Q_PROPERTY(KestravonRestApi_2_0_0_discover_server server MEMBER server)
    Q_PROPERTY(QList<KestravonRestApi_2_0_0_discover_module> modules MEMBER modules)
    KSTV_JSON_RECORD(KestravonRestApi_2_0_0_discover_api)

    KestravonRestApi_2_0_0_discover_server server;
    QList<KestravonRestApi_2_0_0_discover_module> modules;

    KSTV_JSON_CONVERTERS(KestravonRestApi_2_0_0_discover_server)
    KSTV_JSON_CONVERTERS(KestravonRestApi_2_0_0_discover_module)
    KSTV_JSON_LIST_CONVERTER(KestravonRestApi_2_0_0_discover_module)
};

// The broker's identity.
class KSTVAPI_discover_info_response : public JsonGadget
{
    Q_GADGET
    Q_PROPERTY(QString fqdn MEMBER fqdn)
    Q_PROPERTY(QString portal_name MEMBER portal_name)
    Q_PROPERTY(QString ip_address MEMBER ip_address)
    KSTV_JSON_RECORD(KSTVAPI_discover_info_response)

    QString fqdn;
    QString portal_name;
    QString ip_address;
};

// Client version information of older brokers.
class KestravonRestApi_2_0_0_client_info : public JsonGadget
{
    Q_GADGET
    Q_PROPERTY(QString downloadUrl MEMBER downloadUrl)
    Q_PROPERTY(QString availableVersion MEMBER availableVersion)
    Q_PROPERTY(QString requiredVersion MEMBER requiredVersion)
    KSTV_JSON_RECORD(KestravonRestApi_2_0_0_client_info)

    QString downloadUrl;
    QString availableVersion;
    QString requiredVersion;
};
Q_DECLARE_METATYPE(KestravonRestApi_2_0_0_client_info)

// Reply of the client-version resource of older brokers.
class KestravonRestApi_2_0_0_client : public JsonGadget
{
    Q_GADGET
    Q_PROPERTY(KestravonRestApi_2_0_0_client_info result MEMBER result)
    KSTV_JSON_RECORD(KestravonRestApi_2_0_0_client)

    KestravonRestApi_2_0_0_client_info result;

    KSTV_JSON_CONVERTERS(KestravonRestApi_2_0_0_client_info)
};

// Meta data of an authenticator; every key may be missing.
class KestravonRestApi_4_1_0_authMeta : public JsonGadget
{
    Q_GADGET
    Q_PROPERTY(QString type MEMBER type)
    Q_PROPERTY(QString webAuth MEMBER webAuth)
    Q_PROPERTY(QString redirectUri MEMBER redirectUri)
    Q_PROPERTY(QString pkinit_support MEMBER pkinit_support)
    Q_PROPERTY(QString pkinit_login MEMBER pkinit_login)
    Q_PROPERTY(QString pkinit_finalize MEMBER pkinit_finalize)
    Q_PROPERTY(QString pkinit_raw MEMBER pkinit_raw)
    Q_PROPERTY(QString client_callback MEMBER client_callback)
    Q_PROPERTY(bool kerberos_support MEMBER kerberos_support)
    Q_PROPERTY(bool use_otp MEMBER use_otp)
    Q_PROPERTY(bool multi_step MEMBER multi_step)
    KSTV_JSON_RECORD(KestravonRestApi_4_1_0_authMeta)

    QString type;
    QString webAuth;
    QString redirectUri;
    QString pkinit_support; // "true" when smart-card sign-in by PKINIT is offered
    QString pkinit_login;
    QString pkinit_finalize;
    QString pkinit_raw;
    QString client_callback;
    bool kerberos_support = false;
    bool use_otp = false;
    bool multi_step = false;

    QStringList optionalKeys() const override
    {
        return {QStringLiteral("type"),
                QStringLiteral("webAuth"),
                QStringLiteral("redirectUri"),
                QStringLiteral("pkinit_support"),
                QStringLiteral("pkinit_login"),
                QStringLiteral("pkinit_finalize"),
                QStringLiteral("pkinit_raw"),
                QStringLiteral("client_callback"),
                QStringLiteral("kerberos_support"),
                QStringLiteral("use_otp"),
                QStringLiteral("multi_step")};
    }
};
Q_DECLARE_METATYPE(KestravonRestApi_4_1_0_authMeta)

// One authenticator (sign-in method) that the broker offers.
class KestravonRestApi_3_3_auth : public JsonGadget
{
    Q_GADGET
    Q_PROPERTY(int authId MEMBER authId)
    Q_PROPERTY(QString auth MEMBER auth)
    Q_PROPERTY(QString authSmallName MEMBER authSmallName)
    Q_PROPERTY(QString type MEMBER type)
    Q_PROPERTY(QString authUuid MEMBER authUuid)
    Q_PROPERTY(QString domain_name MEMBER domain_name)
    Q_PROPERTY(KestravonRestApi_4_1_0_authMeta authMeta MEMBER authMeta)
    KSTV_JSON_RECORD(KestravonRestApi_3_3_auth)

    int authId = 0;
    QString auth;
    QString authSmallName;
    QString type;
    QString authUuid;
    QString domain_name;
    KestravonRestApi_4_1_0_authMeta authMeta;

    QStringList optionalKeys() const override
    {
        return {QStringLiteral("authUuid"),
                QStringLiteral("domain_name"),
                QStringLiteral("authMeta")};
    }

    KSTV_JSON_CONVERTERS(KestravonRestApi_4_1_0_authMeta)
};
Q_DECLARE_METATYPE(KestravonRestApi_3_3_auth)

// The list of authenticators: a bare JSON array that fills "result".
class KestravonRestApi_3_3_kestravon_auth_list_response : public JsonGadget
{
    Q_GADGET
    Q_PROPERTY(QList<KestravonRestApi_3_3_auth> result MEMBER result)
    KSTV_JSON_RECORD(KestravonRestApi_3_3_kestravon_auth_list_response)

    QList<KestravonRestApi_3_3_auth> result;

    QString arrayProperty() const override { return QStringLiteral("result"); }

    KSTV_JSON_CONVERTERS(KestravonRestApi_3_3_auth)
    KSTV_JSON_LIST_CONVERTER(KestravonRestApi_3_3_auth)
};

// One authenticator in the older list form.
class KestravonRestApi_2_0_0_auth : public JsonGadget
{
    Q_GADGET
    Q_PROPERTY(int authId MEMBER authId)
    Q_PROPERTY(QString auth MEMBER auth)
    Q_PROPERTY(QString authSmallName MEMBER authSmallName)
    Q_PROPERTY(QString type MEMBER type)
    KSTV_JSON_RECORD(KestravonRestApi_2_0_0_auth)

    int authId = 0;
    QString auth;
    QString authSmallName;
    QString type;
};
Q_DECLARE_METATYPE(KestravonRestApi_2_0_0_auth)

// The older form of the authenticator list.
class KestravonRestApi_2_0_0_kestravon_auth_list_response : public JsonGadget
{
    Q_GADGET
    Q_PROPERTY(QList<KestravonRestApi_2_0_0_auth> result MEMBER result)
    KSTV_JSON_RECORD(KestravonRestApi_2_0_0_kestravon_auth_list_response)

    QList<KestravonRestApi_2_0_0_auth> result;

    KSTV_JSON_CONVERTERS(KestravonRestApi_2_0_0_auth)
    KSTV_JSON_LIST_CONVERTER(KestravonRestApi_2_0_0_auth)
};

// The broker's settings for clients. The initial values are the client's
// defaults for a key that the broker leaves out.
class KestravonRestApi_4_3_1_auth_settings : public JsonGadget
{
    Q_GADGET
    Q_PROPERTY(bool clientKeepUserPassword MEMBER clientKeepUserPassword)
    Q_PROPERTY(bool clientKeepUserLogin MEMBER clientKeepUserLogin)
    Q_PROPERTY(int userSessionLength MEMBER userSessionLength)
    Q_PROPERTY(QString clientConnectionRoaming MEMBER clientConnectionRoaming)
    Q_PROPERTY(QString clientConnectionReconnect MEMBER clientConnectionReconnect)
    Q_PROPERTY(int clientBackgroundResourceListRefreshPeriod MEMBER clientBackgroundResourceListRefreshPeriod)
    Q_PROPERTY(QString clientRefreshResourceListEveryTimeAtAResourceLaunch MEMBER clientRefreshResourceListEveryTimeAtAResourceLaunch)
    Q_PROPERTY(int clientReconnectionAttempts MEMBER clientReconnectionAttempts)
    Q_PROPERTY(int clientAllowServerAddressChange MEMBER clientAllowServerAddressChange)
    Q_PROPERTY(QString farmName MEMBER farmName)
    Q_PROPERTY(QString clientUseKestravonViewerForRdpConnection MEMBER clientUseKestravonViewerForRdpConnection)
    Q_PROPERTY(bool clientUsePasswordWorkplaceAccess MEMBER clientUsePasswordWorkplaceAccess)
    Q_PROPERTY(bool clientUsePinWorkplaceAccess MEMBER clientUsePinWorkplaceAccess)
    KSTV_JSON_RECORD(KestravonRestApi_4_3_1_auth_settings)

    bool clientKeepUserPassword = true;
    bool clientKeepUserLogin = true;
    int userSessionLength = 14400;
    QString clientConnectionRoaming = QStringLiteral("-1"); // -1: not set by the broker
    QString clientConnectionReconnect = QStringLiteral("-1"); // -1: not set by the broker
    int clientBackgroundResourceListRefreshPeriod = -1; // seconds; -1: not set by the broker
    QString clientRefreshResourceListEveryTimeAtAResourceLaunch = QStringLiteral("0");
    int clientReconnectionAttempts = -1; // negative: not set by the broker
    int clientAllowServerAddressChange = -1;
    QString farmName;
    QString clientUseKestravonViewerForRdpConnection;
    bool clientUsePasswordWorkplaceAccess = true;
    bool clientUsePinWorkplaceAccess = true;

    QStringList optionalKeys() const override
    {
        return {QStringLiteral("userSessionLength"),
                QStringLiteral("clientConnectionRoaming"),
                QStringLiteral("clientConnectionReconnect"),
                QStringLiteral("clientBackgroundResourceListRefreshPeriod"),
                QStringLiteral("clientRefreshResourceListEveryTimeAtAResourceLaunch"),
                QStringLiteral("clientReconnectionAttempts"),
                QStringLiteral("clientAllowServerAddressChange"),
                QStringLiteral("farmName"),
                QStringLiteral("clientUseKestravonViewerForRdpConnection"),
                QStringLiteral("clientUsePasswordWorkplaceAccess"),
                QStringLiteral("clientUsePinWorkplaceAccess")};
    }
};

// Body of the password or Kerberos sign-in.
class KestravonRestApi_2_0_0_auth_login_request : public JsonGadget
{
    Q_GADGET
    Q_PROPERTY(QString auth MEMBER auth)
    Q_PROPERTY(QString password MEMBER password)
    Q_PROPERTY(QString username MEMBER username)
    KSTV_JSON_RECORD(KestravonRestApi_2_0_0_auth_login_request)

    QString auth;
    QString password;
    QString username;
};

// Reply of a successful sign-in.
class KestravonRestApi_2_0_0_auth_login_response : public JsonGadget
{
    Q_GADGET
    Q_PROPERTY(QString token MEMBER token)
    Q_PROPERTY(QString result MEMBER result)
    Q_PROPERTY(QString suid MEMBER suid)
    KSTV_JSON_RECORD(KestravonRestApi_2_0_0_auth_login_response)

    QString token; // sent afterwards as "X-Auth-Token"
    QString result;
    QString suid; // the GUSID, sent afterwards as "X-KSTV-GUSID"

    QStringList optionalKeys() const override
    {
        return {QStringLiteral("suid")};
    }
};

// Reply (status 202) that asks for a second factor.
class KSTVAPI_login_response_need_2fa : public JsonGadget
{
    Q_GADGET
    Q_PROPERTY(QString result MEMBER result)
    Q_PROPERTY(QString detail MEMBER detail)
    Q_PROPERTY(QString state MEMBER state)
    KSTV_JSON_RECORD(KSTVAPI_login_response_need_2fa)

    QString result;
    QString detail;
    QString state;

    QStringList optionalKeys() const override
    {
        return {QStringLiteral("detail")};
    }
};

// Body of the second-factor sign-in.
class KSTVAPI_login_2fa_request : public JsonGadget
{
    Q_GADGET
    Q_PROPERTY(QString username MEMBER username)
    Q_PROPERTY(QString otp MEMBER otp)
    Q_PROPERTY(QString auth MEMBER auth)
    Q_PROPERTY(QString state MEMBER state)
    KSTV_JSON_RECORD(KSTVAPI_login_2fa_request)

    QString username;
    QString otp;
    QString auth;
    QString state;
};

// Confirmation of a web sign-in, received by the local sign-in listener.
class KestravonRestApi_4_1_0_WebAuth : public JsonGadget
{
    Q_GADGET
    Q_PROPERTY(QString username MEMBER username)
    Q_PROPERTY(QString token MEMBER token)
    Q_PROPERTY(QString expires_at MEMBER expires_at)
    KSTV_JSON_RECORD(KestravonRestApi_4_1_0_WebAuth)

    QString username;
    QString token;
    QString expires_at;

    QStringList optionalKeys() const override
    {
        return {QStringLiteral("expires_at")};
    }
};

// Body of the first PKINIT exchange.
class KestravonRestApi_5_1_0_pkinit_login : public JsonGadget
{
    Q_GADGET
    Q_PROPERTY(QString certificate MEMBER certificate)
    Q_PROPERTY(QString username MEMBER username)
    KSTV_JSON_RECORD(KestravonRestApi_5_1_0_pkinit_login)

    QString certificate;
    QString username;
};

// Reply of the first PKINIT exchange.
class KestravonRestApi_5_1_0_pkinit_login_response : public JsonGadget
{
    Q_GADGET
    Q_PROPERTY(QString data_to_sign MEMBER data_to_sign)
    Q_PROPERTY(QString kdc_req MEMBER kdc_req)
    KSTV_JSON_RECORD(KestravonRestApi_5_1_0_pkinit_login_response)

    QString data_to_sign;
    QString kdc_req;
};

// Body of the second PKINIT exchange.
class KestravonRestApi_5_1_0_pkinit_finalize : public JsonGadget
{
    Q_GADGET
    Q_PROPERTY(QString signed_authpack MEMBER signed_authpack)
    Q_PROPERTY(QString kdc_req_body MEMBER kdc_req_body)
    KSTV_JSON_RECORD(KestravonRestApi_5_1_0_pkinit_finalize)

    QString signed_authpack;
    QString kdc_req_body;
};

// Reply of the second PKINIT exchange.
class KestravonRestApi_5_1_0_pkinit_finalize_response : public JsonGadget
{
    Q_GADGET
    Q_PROPERTY(QString response MEMBER response)
    KSTV_JSON_RECORD(KestravonRestApi_5_1_0_pkinit_finalize_response)

    QString response;
};

// Error body of the sign-in, PKINIT and enable calls.
class KestravonRestApi_2_0_0_error_response : public JsonGadget
{
    Q_GADGET
    Q_PROPERTY(QString retryable MEMBER retryable)
    Q_PROPERTY(QString result MEMBER result)
    Q_PROPERTY(QString error MEMBER error)
    Q_PROPERTY(QString detail MEMBER detail)
    KSTV_JSON_RECORD(KestravonRestApi_2_0_0_error_response)

    QString retryable;
    QString result; // anything but "ok" marks an error
    QString error;
    QString detail;

    QStringList optionalKeys() const override
    {
        return {QStringLiteral("retryable"),
                QStringLiteral("detail")};
    }
};

// Error body of a refused request (status 4xx or 5xx).
class KestravonRestApi_4_0_0_error : public JsonGadget
{
    Q_GADGET
    Q_PROPERTY(int status_code MEMBER status_code)
    Q_PROPERTY(QString detail MEMBER detail)
    KSTV_JSON_RECORD(KestravonRestApi_4_0_0_error)

    int status_code = -1;
    QString detail; // shown to the user when not empty
};

#endif

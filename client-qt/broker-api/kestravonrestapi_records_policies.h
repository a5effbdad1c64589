// Broker records of the session agents offered with the connection
// information, and the bodies exchanged with a session agent. The policy record
// itself is in connectionpolicy.h.
#ifndef KSTV_BROKER_API_KESTRAVONRESTAPI_RECORDS_POLICIES_H
#define KSTV_BROKER_API_KESTRAVONRESTAPI_RECORDS_POLICIES_H

#include "broker-api/connectionpolicy.h"

// Where the session agent for single sign-on and time-zone redirection
// listens ("agent" of the connection information). Every key may be missing.
class KestravonRestApi_4_3_0_agent : public JsonGadget
{
    Q_GADGET
    Q_PROPERTY(QString api MEMBER api)
    Q_PROPERTY(QString proxy MEMBER proxy)
    Q_PROPERTY(int timeout MEMBER timeout)
    KSTV_JSON_RECORD(KestravonRestApi_4_3_0_agent)

    QString api; // URL of the agent API
    QString proxy; // URL of the WebSocket proxy to the agent
    int timeout = 60; // seconds; 0 or less: the request default

    QStringList optionalKeys() const override
    {
        return {QStringLiteral("api"),
                QStringLiteral("proxy"),
                QStringLiteral("timeout")};
    }
};
Q_DECLARE_METATYPE(KestravonRestApi_4_3_0_agent)

// Where the session agent for session sign-on listens ("ssa" of the
// connection information). Every key may be missing.
class KestravonRestApi_5_0_0_ssa : public JsonGadget
{
    Q_GADGET
    Q_PROPERTY(QString api MEMBER api)
    Q_PROPERTY(QString proxy MEMBER proxy)
    Q_PROPERTY(QString data MEMBER data)
    Q_PROPERTY(int timeout MEMBER timeout)
    Q_PROPERTY(QString transport_token MEMBER transport_token)
    KSTV_JSON_RECORD(KestravonRestApi_5_0_0_ssa)

    QString api;
    QString proxy;
    QString data; // passed on unchanged in the session sign-on
    int timeout = 5; // seconds; 0 or less: the request default
    QString transport_token; // when set, the sign-on carries no password

    QStringList optionalKeys() const override
    {
        return {QStringLiteral("api"),
                QStringLiteral("proxy"),
                QStringLiteral("data"),
                QStringLiteral("timeout"),
                QStringLiteral("transport_token")};
    }
};
Q_DECLARE_METATYPE(KestravonRestApi_5_0_0_ssa)

// Body of the single-sign-on request to the session agent; every key is
// always written, secrets that are not sent as empty strings.
class KestravonRestApi_4_3_0_agent_SSO : public JsonGadget
{
    Q_GADGET
    Q_PROPERTY(QString username MEMBER username)
    Q_PROPERTY(QString password MEMBER password)
    Q_PROPERTY(QString domain MEMBER domain)
    Q_PROPERTY(QString server_id MEMBER server_id)
    Q_PROPERTY(QString pin MEMBER pin)
    Q_PROPERTY(QString client_timezone MEMBER client_timezone)
    Q_PROPERTY(QString kerberos_ticket MEMBER kerberos_ticket)
    KSTV_JSON_RECORD(KestravonRestApi_4_3_0_agent_SSO)

    QString username;
    QString password; // sealed ("blowfish:" and hex digits) or empty
    QString domain;
    QString server_id; // UUID text of the broker server
    QString pin; // sealed or empty
    QString client_timezone; // "IANA_ID:" and the zone, or empty
    QString kerberos_ticket; // sealed or empty
};

// Body of the session sign-on request to the session agent.
class KestravonRestApi_5_0_0_agent_SSA : public JsonGadget
{
    Q_GADGET
    Q_PROPERTY(QString username MEMBER username)
    Q_PROPERTY(QString password MEMBER password)
    Q_PROPERTY(QString domain MEMBER domain)
    Q_PROPERTY(QString server_id MEMBER server_id)
    Q_PROPERTY(QString data MEMBER data)
    KSTV_JSON_RECORD(KestravonRestApi_5_0_0_agent_SSA)

    QString username;
    QString password; // sealed or empty
    QString domain;
    QString server_id;
    QString data; // "data" of the ssa entry
};

// The agent's reply to a session sign-on with status 200 or 201.
class SSA_cookie : public JsonGadget
{
    Q_GADGET
    Q_PROPERTY(QString cookie MEMBER cookie)
    KSTV_JSON_RECORD(SSA_cookie)

    QString cookie;
};

// The agent's reply to a session sign-on with a failure status.
class SSA_detail : public JsonGadget
{
    Q_GADGET
    Q_PROPERTY(QString detail MEMBER detail)
    KSTV_JSON_RECORD(SSA_detail)

    QString detail;
};

#endif

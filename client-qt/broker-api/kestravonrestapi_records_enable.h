// Broker records of enabling a workplace transport (synchronous and
// asynchronous), machine state and reconnect.
#ifndef KSTV_BROKER_API_KESTRAVONRESTAPI_RECORDS_ENABLE_H
#define KSTV_BROKER_API_KESTRAVONRESTAPI_RECORDS_ENABLE_H

#include "broker-api/jsongadget.h"

// Body of the request that starts an asynchronous enable.
class KSTVAPI_enable_async_request : public JsonGadget
{
    Q_GADGET
    Q_PROPERTY(QString service MEMBER service)
    Q_PROPERTY(QString transport MEMBER transport)
    KSTV_JSON_RECORD(KSTVAPI_enable_async_request)

    QString service; // workplace id
    QString transport; // transport id of that workplace
};

// Reply of the asynchronous enable call, to the start and to every poll.
class KSTVAPI_enable_async_response : public JsonGadget
{
    Q_GADGET
    Q_PROPERTY(int delay MEMBER delay)
    Q_PROPERTY(QString uuid MEMBER uuid)
    Q_PROPERTY(QString status MEMBER status)
    Q_PROPERTY(QString service MEMBER service)
    Q_PROPERTY(QString transport MEMBER transport)
    Q_PROPERTY(QString ticket MEMBER ticket)
    Q_PROPERTY(QString scrambler MEMBER scrambler)
    Q_PROPERTY(QString message MEMBER message)
    Q_PROPERTY(QString created_at MEMBER created_at)
    Q_PROPERTY(QString updated_at MEMBER updated_at)
    KSTV_JSON_RECORD(KSTVAPI_enable_async_response)

    int delay = 10; // seconds before the next poll
    QString uuid; // the enable task; replaces "___TASK_ID___" in later polls
    QString status; // "failed" (any case) means the enable failed
    QString service;
    QString transport;
    QString ticket;
    QString scrambler;
    QString message; // shown to the user unchanged
    QString created_at; // kept as text
    QString updated_at; // kept as text

    QStringList optionalKeys() const override
    {
        return {QStringLiteral("delay"),
                QStringLiteral("ticket"),
                QStringLiteral("scrambler"),
                QStringLiteral("message"),
                QStringLiteral("created_at"),
                QStringLiteral("updated_at")};
    }
};

// The connection ticket and its scrambler that every enable yields; the whole
// reply of a synchronous enable from a broker of API version 5 or later.
class KestravonRestApi_2_0_0_ticket_scrambler : public JsonGadget
{
    Q_GADGET
    Q_PROPERTY(QString ticket MEMBER ticket)
    Q_PROPERTY(QString scrambler MEMBER scrambler)
    KSTV_JSON_RECORD(KestravonRestApi_2_0_0_ticket_scrambler)

    QString ticket;
    QString scrambler;
};
Q_DECLARE_METATYPE(KestravonRestApi_2_0_0_ticket_scrambler)

// Reply of the synchronous enable call from a broker of API version below 5.
// All three keys are required.
class KestravonRestApi_2_0_0_kestravon_enable_response : public JsonGadget
{
    Q_GADGET
    Q_PROPERTY(int date MEMBER date)
    Q_PROPERTY(KestravonRestApi_2_0_0_ticket_scrambler result MEMBER result)
    Q_PROPERTY(QString error MEMBER error)
    KSTV_JSON_RECORD(KestravonRestApi_2_0_0_kestravon_enable_response)

    int date = 0;
    KestravonRestApi_2_0_0_ticket_scrambler result;
    QString error;

    KSTV_JSON_CONVERTERS(KestravonRestApi_2_0_0_ticket_scrambler)
};

// Declared by the broker API ("scrabmler" as the broker spells it); no call
// sends or parses it.
class KestravonRestApi_2_0_0_client_ticket_scrabmler : public JsonGadget
{
    Q_GADGET
    Q_PROPERTY(QString result MEMBER result)
    KSTV_JSON_RECORD(KestravonRestApi_2_0_0_client_ticket_scrabmler)

    QString result;
};

// Body of the request that changes the state of the machine behind a workplace.
class KSTVAPI_machine_state_request : public JsonGadget
{
    Q_GADGET
    Q_PROPERTY(QString action MEMBER action)
    KSTV_JSON_RECORD(KSTVAPI_machine_state_request)

    QString action; // for example "reboot"
};

// Reply of the machine-state call.
class KSTVAPI_machine_state_response : public JsonGadget
{
    Q_GADGET
    Q_PROPERTY(QString status MEMBER status)
    Q_PROPERTY(QString message MEMBER message)
    Q_PROPERTY(int timeout MEMBER timeout)
    KSTV_JSON_RECORD(KSTVAPI_machine_state_response)

    QString status;
    QString message;
    int timeout = -1; // seconds; -1: none given

    QStringList optionalKeys() const override
    {
        return {QStringLiteral("timeout")};
    }
};

// Body of the reconnect call.
class KSTVAPI_reconnect_request : public JsonGadget
{
    Q_GADGET
    Q_PROPERTY(QString token MEMBER token)
    KSTV_JSON_RECORD(KSTVAPI_reconnect_request)

    QString token; // the current reconnect token
};

// Reply of the reconnect call: the new reconnect token and proxy address.
class KSTVAPI_reconnect_response : public JsonGadget
{
    Q_GADGET
    Q_PROPERTY(QString reconnectToken MEMBER reconnectToken)
    Q_PROPERTY(QString proxy MEMBER proxy)
    KSTV_JSON_RECORD(KSTVAPI_reconnect_response)

    QString reconnectToken;
    QString proxy;
};

#endif

// Broker records of the workplace list: workplaces with their group and
// transports, and the list replies of the two broker API generations.
#ifndef KSTV_BROKER_API_KESTRAVONRESTAPI_RECORDS_WORKPLACES_H
#define KSTV_BROKER_API_KESTRAVONRESTAPI_RECORDS_WORKPLACES_H

#include "broker-api/jsongadget.h"

// One way of opening a workplace.
class KestravonRestApi_2_0_0_transport : public JsonGadget
{
    Q_GADGET
    Q_PROPERTY(QString id MEMBER id)
    Q_PROPERTY(QString name MEMBER name)
    Q_PROPERTY(QString type MEMBER type)
    KSTV_JSON_RECORD(KestravonRestApi_2_0_0_transport)

    QString id; // sent by the enable requests
    QString name;
    QString type; // a transport type name such as "RDPTransport"

    QStringList optionalKeys() const override
    {
        return {QStringLiteral("type")};
    }
};
Q_DECLARE_METATYPE(KestravonRestApi_2_0_0_transport)

// The group under which a workplace is listed.
class KestravonRestApi_2_0_0_group : public JsonGadget
{
    Q_GADGET
    Q_PROPERTY(int priority MEMBER priority)
    Q_PROPERTY(QString comments MEMBER comments)
    Q_PROPERTY(QString img_url MEMBER img_url)
    Q_PROPERTY(QString img_id MEMBER img_id)
    Q_PROPERTY(QString id MEMBER id)
    Q_PROPERTY(QString name MEMBER name)
    KSTV_JSON_RECORD(KestravonRestApi_2_0_0_group)

    int priority = 0;
    QString comments;
    QString img_url;
    QString img_id;
    QString id;
    QString name;

    QStringList optionalKeys() const override
    {
        return {QStringLiteral("comments"),
                QStringLiteral("img_url"),
                QStringLiteral("img_id")};
    }
};
Q_DECLARE_METATYPE(KestravonRestApi_2_0_0_group)

// One workplace. Only "name", "group" and "id" are required.
class KestravonRestApi_2_0_0_workplace : public JsonGadget
{
    Q_GADGET
    Q_PROPERTY(bool maintenance MEMBER maintenance)
    Q_PROPERTY(QString comments MEMBER comments)
    Q_PROPERTY(QString img_url MEMBER img_url)
    Q_PROPERTY(QString to_be_replaced_text MEMBER to_be_replaced_text)
    Q_PROPERTY(bool in_use MEMBER in_use)
    Q_PROPERTY(bool viewer_connected MEMBER viewer_connected)
    Q_PROPERTY(QList<KestravonRestApi_2_0_0_transport> transports MEMBER transports)
    Q_PROPERTY(QString name MEMBER name)
    Q_PROPERTY(QString published_name MEMBER published_name)
    Q_PROPERTY(KestravonRestApi_2_0_0_group group MEMBER group)
    Q_PROPERTY(bool to_be_replaced MEMBER to_be_replaced)
    Q_PROPERTY(QString help_url MEMBER help_url)
    Q_PROPERTY(QString img_id MEMBER img_id)
    Q_PROPERTY(QString id MEMBER id)
    Q_PROPERTY(bool autorun MEMBER autorun)
    Q_PROPERTY(bool allowed_show_pool MEMBER allowed_show_pool)
    Q_PROPERTY(QString text_error MEMBER text_error)
    Q_PROPERTY(bool workplace_restart_allowed MEMBER workplace_restart_allowed)
    Q_PROPERTY(QString api_version MEMBER api_version)
    KSTV_JSON_RECORD(KestravonRestApi_2_0_0_workplace)

    bool maintenance = false;
    QString comments;
    QString img_url;
    QString to_be_replaced_text;
    bool in_use = false;
    bool viewer_connected = false;
    QList<KestravonRestApi_2_0_0_transport> transports;
    QString name;
    QString published_name;
    KestravonRestApi_2_0_0_group group;
    bool to_be_replaced = false;
    QString help_url;
    QString img_id;
    QString id; // replaces "___WORKPLACE_ID___" in paths
    bool autorun = false;
    bool allowed_show_pool = true;
    QString text_error;
    bool workplace_restart_allowed = false;
    QString api_version;

    QStringList optionalKeys() const override
    {
        return {QStringLiteral("maintenance"),
                QStringLiteral("comments"),
                QStringLiteral("img_url"),
                QStringLiteral("to_be_replaced_text"),
                QStringLiteral("in_use"),
                QStringLiteral("viewer_connected"),
                QStringLiteral("transports"),
                QStringLiteral("published_name"),
                QStringLiteral("to_be_replaced"),
                QStringLiteral("help_url"),
                QStringLiteral("img_id"),
                QStringLiteral("autorun"),
                QStringLiteral("allowed_show_pool"),
                QStringLiteral("text_error"),
                QStringLiteral("workplace_restart_allowed"),
                QStringLiteral("api_version")};
    }

    KSTV_JSON_CONVERTERS(KestravonRestApi_2_0_0_transport)
    KSTV_JSON_LIST_CONVERTER(KestravonRestApi_2_0_0_transport)
    KSTV_JSON_CONVERTERS(KestravonRestApi_2_0_0_group)
};
Q_DECLARE_METATYPE(KestravonRestApi_2_0_0_workplace)

// Workplace list of brokers of API version below 4.3.
class KestravonRestApi_2_0_0_connection_response : public JsonGadget
{
    Q_GADGET
    Q_PROPERTY(QList<KestravonRestApi_2_0_0_workplace> result MEMBER result)
    Q_PROPERTY(int date MEMBER date)
    KSTV_JSON_RECORD(KestravonRestApi_2_0_0_connection_response)

    QList<KestravonRestApi_2_0_0_workplace> result;
    int date = 0;

    QStringList optionalKeys() const override
    {
        return {QStringLiteral("date")};
    }

    KSTV_JSON_CONVERTERS(KestravonRestApi_2_0_0_workplace)
    KSTV_JSON_LIST_CONVERTER(KestravonRestApi_2_0_0_workplace)
};

// Workplace list of brokers of API version 4.3 and later: a bare JSON array
// that fills "result".
class KestravonRestApi_4_3_serviceList_response : public JsonGadget
{
    Q_GADGET
    Q_PROPERTY(QList<KestravonRestApi_2_0_0_workplace> result MEMBER result)
    KSTV_JSON_RECORD(KestravonRestApi_4_3_serviceList_response)

    QList<KestravonRestApi_2_0_0_workplace> result;

    QString arrayProperty() const override { return QStringLiteral("result"); }

    KSTV_JSON_CONVERTERS(KestravonRestApi_2_0_0_workplace)
    KSTV_JSON_LIST_CONVERTER(KestravonRestApi_2_0_0_workplace)
};

#endif

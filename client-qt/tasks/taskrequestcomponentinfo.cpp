#include "tasks/taskrequestcomponentinfo.h"

#include "broker-api/jsongadget.h"
#include "broker-api/kestravonrestapi.h"
#include "broker-api/kestravonrestapi_records_connection.h"
#include "core/versionnumber.h"

#include <liblog/log.h>

#include <QCoreApplication>
#include <QHostInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSysInfo>

namespace {

// The broker reads the keys in declaration order; a QJsonObject would sort them.
QByteArray orderedJson(const KestravonRestApi_6_1_0_component_info &record)
{
    const QJsonObject values = record.toJsonObject();
    QByteArray json("{");
    for (const char *key : {"hostname", "platform", "client_version", "viewer_version"}) {
        if (json.size() > 1)
            json += ',';
        QByteArray value = QJsonDocument(QJsonArray{values.value(QLatin1String(key))}).toJson(QJsonDocument::Compact);
        json += '"' + QByteArray(key) + "\":" + value.mid(1, value.size() - 2);
    }
    return json + '}';
}

} // namespace

TaskRequestComponentInfo::TaskRequestComponentInfo(const Params &params)
    : m_params(params)
{
    addLogSecret(params.ticket);
    m_requestUrl = KestravonRestApi(params.apiVersion)
                       .url(params.serverUrl, KestravonRestApi::EndpointId::ComponentInfo,
                            {{QStringLiteral("___TICKET___"), params.ticket}});
    setUrlName(m_requestUrl);
}

QString TaskRequestComponentInfo::maskLogText(const QString &text) const
{
    return JsonGadget::maskJsonValues(text, {QStringLiteral("ticket")}, QStringLiteral("*****"));
}

void TaskRequestComponentInfo::prepareRequest()
{
    KestravonRestApi_6_1_0_component_info body;
    body.hostname = QHostInfo::localHostName();
    body.platform = QSysInfo::prettyProductName();
    body.client_version = QCoreApplication::applicationVersion();
    body.viewer_version = m_params.viewerVersion;
    NetworkRequest::Params params = requestParams(NetworkRequest::PATCH, m_requestUrl, orderedJson(body));
    KestravonRestApi::setLastAggregator(params.rawHeaders, m_params.lastAggregator);
    sendRequest(params);
}

bool TaskRequestComponentInfo::parseReply()
{
    if (!request || !request->reply() || httpStatusCode() != 200)
        return false;
    KestravonRestApi_component_info_response answer;
    const bool ok = answer.fromJson(request->replyBody());
    if (ok && !answer.ticket.isEmpty()) {
        noteTicketReceived(answer.ticket);
        const QString version = KestravonRestApi(m_params.apiVersion)
                                    .endpoints()
                                    .value(KestravonRestApi::EndpointId::ComponentInfo)
                                    .version;
        if (VersionNumber::compare(VersionNumber::fromString(version).normalized(),
                                   VersionNumber::fromString(QStringLiteral("7.0")).normalized())
            < 0) {
            logStep(QStringLiteral("Ignore ticket change for API [%1]").arg(version), LOG_INFO);
        } else {
            Q_EMIT ticketReceived(answer.ticket);
        }
    }
    return ok;
}

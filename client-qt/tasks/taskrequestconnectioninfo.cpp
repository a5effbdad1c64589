#include "tasks/taskrequestconnectioninfo.h"

#include "broker-api/jsongadget.h"
#include "broker-api/kestravonrestapi.h"
#include "broker-api/kestravonrestapi_records_auth.h"

#include <liblog/log.h>

#include <QCoreApplication>
#include <QHostInfo>
#include <QUrlQuery>

TaskRequestConnectionInfo::TaskRequestConnectionInfo(const Params &params)
    : m_params(params)
{
    addLogSecret(params.ticket);
    addLogSecret(params.scrambler);
    const QMap<QString, QString> placeholders{{QStringLiteral("___TICKET___"), params.ticket},
                                              {QStringLiteral("___SCRAMBLER___"), params.scrambler}};
    m_requestUrl = KestravonRestApi(params.apiVersion)
                       .url(params.serverUrl, KestravonRestApi::EndpointId::ConnectionInfo, placeholders);
    if (!m_requestUrl.hasQuery()) {
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("hostname"), QHostInfo::localHostName());
        query.addQueryItem(QStringLiteral("version"), QCoreApplication::applicationVersion());
        m_requestUrl.setQuery(query);
    }
    setUrlName(m_requestUrl);
}

QString TaskRequestConnectionInfo::maskLogText(const QString &text) const
{
    return JsonGadget::maskJsonValues(text, {QStringLiteral("password"), QStringLiteral("connectionPassword"),
                                       QStringLiteral("reconnectToken"), QStringLiteral("ticket"),
                                       QStringLiteral("scrambler")}, QStringLiteral("*****"));
}

void TaskRequestConnectionInfo::prepareRequest()
{
    NetworkRequest::Params params = requestParams(NetworkRequest::GET, m_requestUrl);
    KestravonRestApi::setLastAggregator(params.rawHeaders, m_params.lastAggregator);
    sendRequest(params);
}

bool TaskRequestConnectionInfo::isStatusAccepted(int status) const
{
    return status == 200 || status == 400 || status == 404 || status == 500;
}

bool TaskRequestConnectionInfo::parseReply()
{
    if (!request || !request->reply())
        return false;
    const QByteArray body = request->replyBody();
    const int status = httpStatusCode();
    if (status == 400 || status == 404 || status == 500) {
        if (status == 500 && !request->isJsonReply()) {
            m_errorDetail = resultText(ServerError).translated();
            return false;
        }
        KestravonRestApi_4_0_0_error refusal;
        if (!refusal.fromJson(body))
            return false;
        m_hasError = true;
        logRecord(refusal);
        setServerErrorDetail(refusal.detail);
        m_errorDetail = refusal.detail;
        return true;
    }
    if (status != 200)
        return false;
    KestravonRestApi_4_0_0_connectionInfo info;
    if (!info.fromJson(body))
        return false;
    logRecord(info);
    m_host = info.host;
    m_port = info.port;
    m_proxy = info.proxy;
    m_transport = info.transport;
    m_transportParams = info.transportParams;
    m_connectionInfo = info;
    const bool identifiers = KestravonRestApi(m_params.apiVersion).isSupported(KestravonRestApi::SessionIdentifiers);
    m_gusid = info.suid;
    if (identifiers && m_gusid.isEmpty())
        logStep(QStringLiteral("No GUSID received"), LOG_WARNING);
    m_ursi = info.uizr;
    if (identifiers && m_ursi.isEmpty())
        logStep(QStringLiteral("No URSI received"), LOG_WARNING);
    if (info.ticket.isEmpty())
        return true;
    addLogSecret(info.ticket);
    logStep(QStringLiteral("Ticket received [%1]").arg(QStringLiteral("*****")), LOG_INFO);
    Q_EMIT ticketReceived(info.ticket);
    return true;
}

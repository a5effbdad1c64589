#include "tasks/taskrequestconnectionbase.h"

#include "broker-api/jsongadget.h"

#include <liblog/log.h>

#include <QCoreApplication>
#include <QHostInfo>
#include <QUrlQuery>

TaskRequestConnectionBase::TaskRequestConnectionBase(const Target &target)
    : m_apiVersion(target.apiVersion), m_lastAggregator(target.lastAggregator)
{
    addLogSecret(target.ticket);
    addLogSecret(target.scrambler);
    const QMap<QString, QString> placeholders{{QStringLiteral("___TICKET___"), target.ticket},
                                              {QStringLiteral("___SCRAMBLER___"), target.scrambler}};
    m_requestUrl = KestravonRestApi(target.apiVersion).url(target.serverUrl, target.endpoint, placeholders);
    if (!m_requestUrl.hasQuery()) {
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("hostname"), QHostInfo::localHostName());
        query.addQueryItem(QStringLiteral("version"), QCoreApplication::applicationVersion());
        for (const auto &item : target.extraQuery)
            query.addQueryItem(item.first, item.second);
        m_requestUrl.setQuery(query);
    }
    setUrlName(m_requestUrl);
}

QString TaskRequestConnectionBase::maskLogText(const QString &text) const
{
    const QString masked = JsonGadget::maskJsonValues(
        text, {QStringLiteral("password"), QStringLiteral("connectionPassword"), QStringLiteral("reconnectToken"),
               QStringLiteral("ticket"), QStringLiteral("scrambler")},
        QStringLiteral("*****"));
    // The gateway URL carries its token in the query.
    return JsonGadget::maskJsonUrlSecrets(masked, {QStringLiteral("proxy")}, QStringLiteral("*****"));
}

void TaskRequestConnectionBase::prepareRequest()
{
    NetworkRequest::Params params = requestParams(NetworkRequest::GET, m_requestUrl);
    KestravonRestApi::setLastAggregator(params.rawHeaders, m_lastAggregator);
    sendRequest(params);
}

bool TaskRequestConnectionBase::parseRefusal()
{
    if (!parseErrorRecord(&m_errorDetail))
        return false;
    m_hasError = true;
    return true;
}

void TaskRequestConnectionBase::takeSessionIdentifiers(const QString &gusid, const QString &ursi)
{
    const bool identifiers = KestravonRestApi(m_apiVersion).isSupported(KestravonRestApi::SessionIdentifiers);
    m_gusid = gusid;
    if (identifiers && m_gusid.isEmpty())
        logStep(QStringLiteral("No GUSID received"), LOG_WARNING);
    m_ursi = ursi;
    if (identifiers && m_ursi.isEmpty())
        logStep(QStringLiteral("No URSI received"), LOG_WARNING);
}

void TaskRequestConnectionBase::takeTicket(const QString &ticket)
{
    if (ticket.isEmpty())
        return;
    noteTicketReceived(ticket);
    Q_EMIT ticketReceived(ticket);
}

#include "tasks/taskrequesttransportdata.h"

#include <liblog/log.h>

#include <QCoreApplication>
#include <QHostInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>

TaskRequestTransportData::TaskRequestTransportData(const Params &params)
    : m_params(params), m_requestUrl(params.serverUrl)
{
    addLogSecret(params.ticket);
    addLogSecret(params.scrambler);
    if (m_requestUrl.path(QUrl::FullyDecoded).isEmpty())
        m_requestUrl.setPath(QStringLiteral("/rest/client/___TICKET___/___SCRAMBLER___"), QUrl::DecodedMode);
    QString path = m_requestUrl.path(QUrl::FullyDecoded);
    path.replace(QStringLiteral("___TICKET___"), params.ticket);
    path.replace(QStringLiteral("___SCRAMBLER___"), params.scrambler);
    m_requestUrl.setPath(path, QUrl::DecodedMode);
    if (!m_requestUrl.hasQuery()) {
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("hostname"), QHostInfo::localHostName());
        query.addQueryItem(QStringLiteral("version"), QCoreApplication::applicationVersion());
        m_requestUrl.setQuery(query);
    }
    setUrlName(m_requestUrl);
}

void TaskRequestTransportData::prepareRequest()
{
    sendRequest(requestParams(NetworkRequest::GET, m_requestUrl));
}

bool TaskRequestTransportData::parseReply()
{
    if (!request)
        return false;
    const QJsonDocument doc = QJsonDocument::fromJson(request->replyBody());
    if (!doc.isObject())
        return false;
    const QJsonObject o = doc.object();
    const QJsonValue result = o.value(QStringLiteral("result"));
    const QJsonValue retryable = o.value(QStringLiteral("retryable"));
    const QJsonValue error = o.value(QStringLiteral("error"));
    if (!result.isString() && !retryable.isString() && !error.isString())
        return false;
    m_result = result.toString();
    m_retryable = retryable.toString();
    m_error = error.toString();
    if (m_result.isEmpty() && m_retryable.isEmpty() && m_error.isEmpty())
        return false;
    logStep(logText(QStringLiteral("Response to text: %1").arg(replyText())), LOG_INFO);
    return true;
}

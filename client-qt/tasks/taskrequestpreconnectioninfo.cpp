#include "tasks/taskrequestpreconnectioninfo.h"

namespace {

QList<QPair<QString, QString>> fullDataQuery(bool fullData)
{
    if (!fullData)
        return {};
    return {{QStringLiteral("full_data"), QStringLiteral("1")}};
}

} // namespace

TaskRequestPreconnectionInfo::TaskRequestPreconnectionInfo(const Params &params)
    : TaskRequestConnectionBase({params.apiVersion, params.serverUrl, KestravonRestApi::EndpointId::PreconnectionInfo,
                                 params.lastAggregator, params.ticket, params.scrambler,
                                 fullDataQuery(params.fullData)})
{
}

bool TaskRequestPreconnectionInfo::isStatusAccepted(int status) const
{
    return status == 200 || status == 400 || status == 404;
}

bool TaskRequestPreconnectionInfo::parseReply()
{
    if (!request || !request->reply())
        return false;
    const int status = httpStatusCode();
    if (status == 400 || status == 404)
        return parseRefusal();
    if (status != 200)
        return false;
    KestravonRestApi_4_1_0_preconnectionInfo info;
    if (!info.fromJson(request->replyBody()))
        return false;
    logRecord(info);
    m_preconnectionInfo = info;
    m_protocol = info.protocol;
    m_isRetryable = info.retryable;
    takeSessionIdentifiers(info.suid, info.uizr);
    if (m_isRetryable)
        m_hasError = true;
    takeTicket(info.ticket);
    return true;
}

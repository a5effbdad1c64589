#include "tasks/taskrequestworkplaces.h"

#include "broker-api/kestravonrestapi.h"
#include "broker-api/kestravonrestapi_records_workplaces.h"
#include "core/workplace.h"

#include <liblog/log.h>

namespace {

WorkplaceInfo toInfo(const KestravonRestApi_2_0_0_workplace &w, bool legacy)
{
    WorkplaceInfo info;
    info.id = w.id;
    info.name = w.name;
    info.imgId = w.img_id;
    info.imgUrl = w.img_url;
    info.helpUrl = w.help_url;
    info.autorun = w.autorun;
    info.maintenance = w.maintenance;
    info.inUse = w.in_use;
    info.toBeReplaced = w.to_be_replaced;
    info.toBeReplacedText = w.to_be_replaced_text;
    info.comments = w.comments;
    if (!legacy) {
        info.publishedName = w.published_name;
        info.viewerConnected = w.viewer_connected;
        info.allowedShowPool = w.allowed_show_pool;
        info.textError = w.text_error;
        info.restartAllowed = w.workplace_restart_allowed;
        info.apiVersion = w.api_version;
    }
    info.group.setId(w.group.id);
    info.group.setName(w.group.name);
    info.group.setPriority(w.group.priority);
    info.group.setComments(w.group.comments);
    info.group.setImgId(w.group.img_id);
    info.group.setImgUrl(w.group.img_url);
    for (const auto &t : w.transports)
        info.transports.append(WorkplaceTransport(t.id, t.name, t.type));
    return info;
}

} // namespace

TaskRequestWorkplaces::TaskRequestWorkplaces(const Params &params)
    : m_params(params)
{
    m_requestUrl = KestravonRestApi(params.apiVersion).url(params.serverUrl, KestravonRestApi::EndpointId::ServicesList);
    setUrlName(m_requestUrl);
}

void TaskRequestWorkplaces::prepareRequest()
{
    NetworkRequest::Params params = requestParams(NetworkRequest::GET, m_requestUrl);
    setSessionHeaders(params, m_params.token, m_params.gusid, m_params.lastAggregator);
    sendRequest(params);
}

bool TaskRequestWorkplaces::parseReply()
{
    if (!request)
        return false;
    const bool legacy = !isApiAtLeast(m_params.apiVersion, QStringLiteral("4.3"));
    QList<KestravonRestApi_2_0_0_workplace> list;
    if (legacy) {
        KestravonRestApi_2_0_0_connection_response record;
        if (!record.fromJson(request->replyBody()))
            return false;
        logRecord(record);
        list = record.result;
    } else {
        KestravonRestApi_4_3_serviceList_response record;
        if (!record.fromJson(request->replyBody()))
            return false;
        logRecord(record);
        list = record.result;
    }
    QList<WorkplaceInfo> workplaces;
    for (const auto &w : qAsConst(list)) {
        const WorkplaceInfo info = toInfo(w, legacy);
        if (!info.helpUrl.isEmpty() && Workplace::checkedHelpUrl(info.helpUrl).isEmpty()) {
            const QByteArray url = info.helpUrl.toUtf8();
            const QByteArray id = info.id.toUtf8();
            const QByteArray name = info.name.toUtf8();
            KSTV_LOG(LOG_WARNING, "Invalid help URL [%s] for [%s][%s]\n", url.constData(), id.constData(),
                     name.constData());
        }
        workplaces.append(info);
    }
    m_workplaces = workplaces;
    return true;
}

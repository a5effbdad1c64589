#include "auth/taskgetserverinfo.h"

#include "broker-api/kestravonrestapi.h"
#include "core/server.h"
#include "core/versionnumber.h"
#include "tasks/taskrequestapidiscover.h"
#include "tasks/taskrequestserverauths.h"
#include "tasks/taskrequestsettings.h"

namespace {

/** The request tasks belong to this task: never deleted by themselves. */
template <class T>
std::shared_ptr<T> makeRequest(T *request)
{
    request->setFlag(Task::DeleteOnFinish, false);
    return std::shared_ptr<T>(request, [](T *r) { r->deleteLater(); });
}

} // namespace

TaskGetServerInfo::TaskGetServerInfo(const QUrl &url, Server *server) : m_url(url), m_server(server)
{
    setName(server ? QStringLiteral("Server=%1").arg(server->id()) : QStringLiteral("URL=%1").arg(url.toString()));
}

TaskGetServerInfo::~TaskGetServerInfo() = default;

void TaskGetServerInfo::endWith(int result)
{
    finishWithResult(result);
    finishStep(result);
}

int TaskGetServerInfo::stepRequestApiDiscover()
{
    m_discoverRequest = makeRequest(new TaskRequestApiDiscover(m_url));
    TaskRequestApiDiscover *request = m_discoverRequest.get();
    connect(request, &Task::finished, this, [this, request](int r) {
        if (!m_discoverRequest || m_discoverRequest.get() != request || !m_server) {
            if (!isFinished())
                endWith(Unknown);
            return;
        }
        if (isFailure(r)) {
            if (request->hasServerError())
                m_errorText = request->errorText();
            endWith(r);
            return;
        }
        m_serverVersion = request->serverVersion();
        m_modules = request->apis();
        finishStep(r);
    }, Qt::QueuedConnection);
    setStepPending(true);
    request->execute();
    return 1;
}

int TaskGetServerInfo::stepCheckServerVersion()
{
    const QString required = QStringLiteral("5.0");
    logStep(QStringLiteral("Server versions: current[%1], required[%2]").arg(m_serverVersion, required), 16);
    const KestravonRestApi api(m_serverVersion);
    if (!api.isSupported(KestravonRestApi::Settings)) {
        removeStep(RequestSettings);
        logStep(QStringLiteral("Allow keep Login and Password"), 16);
        if (m_server) {
            m_server->setKeepLogin(true);
            m_server->setKeepPassword(true);
        }
    }
    if (VersionNumber::compare(VersionNumber::fromString(m_serverVersion).normalized(),
                               VersionNumber::fromString(required).normalized())
        < 0) {
        finishWithResult(UnsupportedServerError);
        return UnsupportedServerError;
    }
    const auto missing = api.missingApis(m_modules);
    for (const auto &endpoint : missing)
        logStep(QStringLiteral("Missed API %1").arg(KestravonRestApi::endpointToString(endpoint)), 1);
    if (!missing.isEmpty()) {
        finishWithResult(UnsupportedServerError);
        return UnsupportedServerError;
    }
    return Success;
}

int TaskGetServerInfo::stepRequestSettings()
{
    if (!KestravonRestApi(m_serverVersion).isSupported(KestravonRestApi::Settings))
        return 0;
    m_settingsRequest = makeRequest(new TaskRequestSettings(TaskRequestSettings::Params{m_serverVersion, m_url}));
    TaskRequestSettings *request = m_settingsRequest.get();
    connect(request, &Task::finished, this, [this, request](int r) {
        if (!m_settingsRequest || m_settingsRequest.get() != request || !m_server) {
            if (!isFinished())
                endWith(Unknown);
            return;
        }
        if (isFailure(r))
            finishWithResult(r);
        else
            request->applyTo(m_server.data());
        finishStep(r);
    }, Qt::QueuedConnection);
    setStepPending(true);
    request->execute();
    return 1;
}

int TaskGetServerInfo::stepRequestServerAuths()
{
    m_auths.clear();
    m_authsRequest = makeRequest(new TaskRequestServerAuths(TaskRequestServerAuths::Params{m_url, m_serverVersion}));
    TaskRequestServerAuths *request = m_authsRequest.get();
    connect(request, &Task::finished, this, [this, request](int r) {
        if (!m_authsRequest || m_authsRequest.get() != request)
            return;
        if (isFailure(r)) {
            finishWithResult(r);
        } else {
            const QList<ServerAuth> list = request->auths();
            if (list.isEmpty()) {
                r = ParseError;
                finishWithResult(ParseError);
            } else {
                m_auths = list;
            }
        }
        finishStep(r);
    }, Qt::QueuedConnection);
    setStepPending(true);
    request->execute();
    return 1;
}

bool TaskGetServerInfo::terminate(int result)
{
    Task *request = nullptr;
    switch (currentStep()) {
    case RequestApiDiscover: request = m_discoverRequest.get(); break;
    case RequestSettings: request = m_settingsRequest.get(); break;
    case RequestServerAuths: request = m_authsRequest.get(); break;
    default: break;
    }
    if (request && isRunning()) {
        request->disconnect(this);
        request->terminate(Unknown);
    }
    return Task::terminate(result);
}

#include "dialogs/serverinforequest.h"

#include "broker-api/kestravonrestapi.h"
#include "tasks/taskownedobjects.h"
#include "tasks/taskrequestapidiscover.h"
#include "tasks/taskrequestserverauths.h"
#include "tasks/taskrequestsettings.h"
#include "tasks/versionnumber.h"

namespace {

ServerInfoRequest::Factory &factory()
{
    static ServerInfoRequest::Factory f;
    return f;
}

} // namespace

void ServerInfoRequest::setFactory(const Factory &f)
{
    factory() = f;
}

ServerInfoRequest *ServerInfoRequest::create(const QUrl &url, Server *server)
{
    if (factory())
        return factory()(url, server);
    return new ServerInfoQuery(url, server);
}

ServerInfoQuery::ServerInfoQuery(const QUrl &url, Server *server) : m_url(url), m_server(server)
{
    setName(server ? QStringLiteral("Server=%1").arg(server->id()) : QStringLiteral("URL=%1").arg(url.toString()));
}

void ServerInfoQuery::runChild(Task *child, const std::function<void(Task *)> &onSuccess)
{
    ownedObjects()->add(child);
    connect(child, &Task::finished, this, [this, child, onSuccess](int result) {
        if (!isRunning())
            return;
        if (!isSuccess(result)) {
            if (auto *request = qobject_cast<TaskNetworkRequest *>(child))
                m_errorText = request->errorText();
            finishWithResult(result >= 101 && result <= 104 ? result : int(NetworkError));
            finishStep(result);
            return;
        }
        onSuccess(child);
        finishStep(Success);
    });
    setStepPending(true);
    child->execute();
}

int ServerInfoQuery::stepRequestApiDiscover()
{
    auto *discover = new TaskRequestApiDiscover(m_url);
    runChild(discover, [this](Task *t) {
        auto *d = static_cast<TaskRequestApiDiscover *>(t);
        m_version = d->serverVersion();
        m_modules = d->apis();
    });
    return Success;
}

int ServerInfoQuery::stepCheckServerVersion()
{
    const KestravonRestApi api(m_version);
    if (m_version.isEmpty() || VersionNumber::fromString(m_version) < VersionNumber::fromString(QStringLiteral("5.0"))
        || !api.missingApis(m_modules).isEmpty()) {
        m_errorText = m_version.isEmpty()
                          ? TranslatableText("ServerSettingsDialog", "Unsupported server version")
                          : TranslatableText("ServerSettingsDialog", "Unsupported server version %1",
                                             {TranslatableText::fromString(m_version)});
        finishWithResult(UnsupportedServerError);
        return UnsupportedServerError;
    }
    return Success;
}

int ServerInfoQuery::stepRequestSettings()
{
    const KestravonRestApi api(m_version);
    if (api.endpointPath(KestravonRestApi::EndpointId::Settings).isEmpty()) {
        if (m_server) {
            m_server->setKeepLogin(true);
            m_server->setKeepPassword(true);
        }
        return Success;
    }
    TaskRequestSettings::Params p;
    p.apiVersion = m_version;
    p.serverUrl = m_url;
    runChild(new TaskRequestSettings(p), [this](Task *t) {
        static_cast<TaskRequestSettings *>(t)->applyTo(m_server);
    });
    return Success;
}

int ServerInfoQuery::stepRequestServerAuths()
{
    TaskRequestServerAuths::Params p;
    p.apiVersion = m_version;
    p.serverUrl = m_url;
    runChild(new TaskRequestServerAuths(p), [this](Task *t) {
        m_auths = static_cast<TaskRequestServerAuths *>(t)->auths();
        if (m_auths.isEmpty()) {
            m_errorText = TranslatableText("ServerSettingsDialog", "Data error");
            finishWithResult(ParseError);
        }
    });
    return Success;
}

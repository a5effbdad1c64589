// Until the session layer, the RDP engine, the in-viewer proxy and the bus
// client join the program, their starts fail loudly: the log names the part
// and the application object ends with its failure exit code.
#include "application/viewerparts.h"

#include "application/viewerapplication.h"
#include "rdp3session.h"
#include "rdp_logs.h"

#include <liblog/log.hpp>

#include <QCoreApplication>

namespace {

class ProxyNotBuilt : public InViewerProxy
{
public:
    Error start(const ProxySettings &) override
    {
        KSTV_LOG(LOG_ERROR, "[wsproxy] the in-viewer proxy is not built into this viewer\n");
        return StartError;
    }
    QString address() const override { return QString(); }
    int port() const override { return 0; }
    void stop() override {}
};

class SpiceNotBuilt : public SpiceSessionLayer
{
public:
    bool start(const SpiceStart &) override
    {
        KSTV_LOG(LOG_ERROR, "[spice session] the SPICE session layer is not built into this viewer\n");
        return false;
    }
    void stop() override {}
};

class Rdp3Engine : public RdpEngine
{
public:
    bool start(const QString &url, const CliSettings &cli) override
    {
        // FreeRDP's log joins the viewer's once the logging library is up.
        static const bool routed = init_rdp_log();
        Q_UNUSED(routed);
        if (!m_session.start(url, {cli.credentials.username, cli.credentials.domain, cli.credentials.password}))
            return false;
        // Until reconnection joins, the end of the session ends the viewer:
        // with the failure code when it never connected.
        QObject::connect(m_session.thread(), &FreeRDPThread::connectFailed, qApp, [](quint32 error) {
            KSTV_LOG(LOG_ERROR, "[FreeRDP] connection failed: 0x%08x\n", unsigned(error));
            ViewerApplication::forceQuit();
            QCoreApplication::exit(1);
        });
        QObject::connect(m_session.thread(), &FreeRDPThread::disconnected, qApp, [] {
            KSTV_LOG(LOG_INFO, "[FreeRDP] session ended\n");
            ViewerApplication::forceQuit();
        });
        return true;
    }
    void stop() override { m_session.stop(); }

private:
    Rdp3Session m_session;
};

class BusNotBuilt : public BusClient
{
public:
    bool start(const BusIdentity &) override
    {
        KSTV_LOG(LOG_ERROR, "[bus] the bus client is not built into this viewer\n");
        return false;
    }
    void sendBye() override {}
};

} // namespace

ViewerParts makeViewerParts()
{
    ViewerParts parts;
    parts.proxy = std::make_unique<ProxyNotBuilt>();
    parts.spice = std::make_unique<SpiceNotBuilt>();
    parts.rdp = std::make_unique<Rdp3Engine>();
    parts.bus = std::make_unique<BusNotBuilt>();
    return parts;
}

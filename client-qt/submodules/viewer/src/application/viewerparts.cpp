// Until the RDP engine, the in-viewer proxy and the bus
// client join the program, their starts fail loudly: the log names the part
// and the application object ends with its failure exit code.
#include "application/viewerparts.h"

#include "windows/spicesessionparts.h"

#include <liblog/log.hpp>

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

class RdpNotBuilt : public RdpEngine
{
public:
    bool start(const QString &, const CliSettings &) override
    {
        KSTV_LOG(LOG_ERROR, "[FreeRDP] the RDP engine is not built into this viewer\n");
        return false;
    }
    void stop() override {}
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
    parts.spice = makeSpiceSessionLayer();
    parts.rdp = std::make_unique<RdpNotBuilt>();
    parts.bus = std::make_unique<BusNotBuilt>();
    return parts;
}

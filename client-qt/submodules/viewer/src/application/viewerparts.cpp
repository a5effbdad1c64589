// Until the session layer, the RDP engine and the in-viewer proxy join the
// program, their starts fail loudly: the log names the part
// and the application object ends with its failure exit code.
#include "application/viewerparts.h"

#include "application/viewerapplication.h"
#include "bus/viewerbus.h"

#include <kstvbus.h>

#include <liblog/log.hpp>

namespace {

using kstv_viewer::KestravonBUS;
using kstv_viewer::ViewerBusHost;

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

// The viewer on the local message bus: the client lists it, asks for its
// details, switches its window mode and disconnects it.
class BusPart : public BusClient, public ViewerBusHost
{
public:
    BusPart(const std::string &frontSub, const std::string &backPub) : frontSub(frontSub), backPub(backPub) {}

    bool start(const BusIdentity &identity) override
    {
        KestravonBUS *bus = KestravonBUS::getInstance(true);
        bus->setServerUrl(identity.serverUrl);
        bus->setWorkplaceID(identity.workplaceId);
        bus->setConnectedUser(identity.connectedUser);
        bus->setTransportID(identity.transportId);
        bus->setHost(ViewerApplication::instance() ? this : nullptr);
        bus->setEndpoints(frontSub, backPub);
        bus->start(identity.busId);
        started = true;
        // A bus that could not start is logged; the session goes on without it.
        return true;
    }
    void sendBye() override
    {
        if (!started)
            return;
        KestravonBUS::getInstance(true)->sendBye(QString());
        KestravonBUS::getInstance(false);
        started = false;
    }

    QString workplaceName() const override { return app() ? app()->workplaceName() : QString(); }
    QString sessionName() const override { return app() ? app()->sessionName() : QString(); }
    QString transportName() const override { return app() ? app()->transportName() : QString(); }
    bool isFullScreenMode() const override
    {
        WindowModes *windows = app() ? app()->windowModes() : nullptr;
        return windows && windows->isFullScreenMode();
    }
    void switchToFullScreen() override
    {
        if (WindowModes *windows = app() ? app()->windowModes() : nullptr)
            windows->switchToFullScreen();
    }
    void switchToWindowMode() override
    {
        if (WindowModes *windows = app() ? app()->windowModes() : nullptr)
            windows->switchToWindowMode();
    }
    void disconnect() override
    {
        if (app())
            ViewerApplication::forceQuit();
    }

private:
    static ViewerApplication *app() { return ViewerApplication::instance(); }
    std::string frontSub;
    std::string backPub;
    bool started = false;
};

class WindowModesStandIn : public WindowModes
{
public:
    bool isFullScreenMode() const override { return fullScreen; }
    void switchToFullScreen() override
    {
        KSTV_LOG(LOG_INFO, "ViewerApplication: switch to full screen mode\n");
        fullScreen = true;
    }
    void switchToWindowMode() override
    {
        KSTV_LOG(LOG_INFO, "ViewerApplication: switch to window mode\n");
        fullScreen = false;
    }

private:
    bool fullScreen = false;
};

} // namespace

ViewerParts makeViewerParts()
{
    ViewerParts parts;
    parts.proxy = std::make_unique<ProxyNotBuilt>();
    parts.spice = std::make_unique<SpiceNotBuilt>();
    parts.rdp = std::make_unique<RdpNotBuilt>();
    parts.bus = makeBusClient(kstv_bus::socket::FrontSub, kstv_bus::socket::BackPub);
    parts.windows = std::make_unique<WindowModesStandIn>();
    return parts;
}

std::unique_ptr<BusClient> makeBusClient(const std::string &frontSub, const std::string &backPub)
{
    return std::make_unique<BusPart>(frontSub, backPub);
}

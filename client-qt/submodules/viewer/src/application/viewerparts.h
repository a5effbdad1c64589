// The parts the application object starts and stops, each behind one small
// interface: the in-viewer proxy, the SPICE session layer, the RDP engine
// and the bus client. makeViewerParts() builds the ones this program has.
#ifndef KSTV_VIEWER_VIEWERPARTS_H
#define KSTV_VIEWER_VIEWERPARTS_H

#include "application/clisettings.h"
#include "application/settingsmap.h"

#include <QString>

#include <functional>
#include <memory>
#include <string>

/** What the in-viewer proxy needs to reach the broker's WebSocket gateway. */
struct ProxySettings
{
    QString url;
    bool sslVerify = true;
    QString ursi;
    QString gusid;
    QString reconnectUrl;
    QString reconnectToken;  ///< still protected; the proxy opens it with the server id
    QString serverId;
};

class InViewerProxy
{
public:
    enum Error { NoError = 0, StartError = 1, StartConnectionError = 2 };
    virtual ~InViewerProxy() = default;
    /** Listens on a local port and opens the gateway; blocks until it knows. */
    virtual Error start(const ProxySettings &settings) = 0;
    /** The local address and port sessions connect to while the proxy runs. */
    virtual QString address() const = 0;
    virtual int port() const = 0;
    /** Ends the proxy (waiting at most 5000 ms); nothing when it does not run. */
    virtual void stop() = 0;
    /** The session lost its connection: renew the gateway URL and reconnect. */
    virtual void startReconnection() {}
    /** Runs @p handler on the GUI thread whenever the gateway's main WebSocket
     *  is connected again; an empty handler stops that. */
    virtual void setReconnectedHandler(std::function<void()> handler) { (void)handler; }
    /** A session channel's TCP connection from local @p port is up: mark its gateway socket. */
    virtual void applyDscp(int channelType, int channelId, int dscp, int priority, int port)
    {
        (void)channelType, (void)channelId, (void)dscp, (void)priority, (void)port;
    }
};

/** What the application object decided for a SPICE or Orva session. */
struct SpiceStart
{
    SettingsMap settings;        ///< connection keys already pointing at the proxy when one runs
    bool multimon = false;
    int reconnectAttempts = 5;
    unsigned keepAliveSeconds = 15;  ///< 0 disables keep-alive
    QString serverFqdn;
    CliSettings cli;
};

class SpiceSessionLayer
{
public:
    virtual ~SpiceSessionLayer() = default;
    /** Creates the session on its thread and opens it; false (reason logged) when it cannot. */
    virtual bool start(const SpiceStart &start) = 0;
    /** Closes the session and ends its thread (at most 1000 ms); nothing when none runs. */
    virtual void stop() = 0;
};

class RdpEngine
{
public:
    virtual ~RdpEngine() = default;
    /** Takes the "rdp://" URL and starts the RDP thread; false (reason logged) when it cannot. */
    virtual bool start(const QString &url, const CliSettings &cli) = 0;
    /** Aborts the connection and ends the thread (at most 6000 ms); nothing when none runs. */
    virtual void stop() = 0;

    /** What the running engine reports, on the GUI thread. Events of a
     *  session that stop() ended are not reported. */
    struct Events
    {
        std::function<void()> connected;
        /** The session ended; @p neverConnected with FreeRDP's error text. */
        std::function<void(bool neverConnected, const QString &error)> ended;
    };
    virtual void setEvents(Events events) { (void)events; }
    /** Monitor windows take input or not (off while a restart runs). */
    virtual void setWindowsEnabled(bool enabled) { (void)enabled; }
};

/** What the viewer tells the client over the bus. */
struct BusIdentity
{
    QString busId;
    QString serverUrl;
    QString workplaceId;
    QString connectedUser;
    QString transportId;
};

class BusClient
{
public:
    virtual ~BusClient() = default;
    /** Joins the bus; false (reason logged) when it cannot. */
    virtual bool start(const BusIdentity &identity) = 0;
    /** Says goodbye to the client; nothing when not started. */
    virtual void sendBye() = 0;
};

/**
 * Full-screen and window mode of the monitor windows, as the bus switches
 * them. Until the monitor windows join the program a stand-in only keeps
 * the mode and logs each switch.
 */
class WindowModes
{
public:
    virtual ~WindowModes() = default;
    virtual bool isFullScreenMode() const = 0;
    virtual void switchToFullScreen() = 0;
    virtual void switchToWindowMode() = 0;
};

struct ViewerParts
{
    std::unique_ptr<InViewerProxy> proxy;
    std::unique_ptr<SpiceSessionLayer> spice;
    std::unique_ptr<RdpEngine> rdp;
    std::unique_ptr<BusClient> bus;
    std::unique_ptr<WindowModes> windows;
};

/** The parts of this build. Those not built yet log so and refuse to start. */
ViewerParts makeViewerParts();

/** The bus part on other endpoints than the bus's fixed ones (tests). */
std::unique_ptr<BusClient> makeBusClient(const std::string &frontSub, const std::string &backPub);

#endif

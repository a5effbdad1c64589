// The parts the application object starts and stops, each behind one small
// interface: the in-viewer proxy, the SPICE session layer, the RDP engine
// and the bus client. makeViewerParts() builds the ones this program has.
#ifndef KSTV_VIEWER_VIEWERPARTS_H
#define KSTV_VIEWER_VIEWERPARTS_H

#include "application/clisettings.h"
#include "application/settingsmap.h"
#include "display-data.h"

#include <QMap>
#include <QPair>
#include <QRect>
#include <QString>
#include <QVector>

#include <functional>
#include <memory>
#include <string>

class UsbDeviceWidget;
class UsbRedirectStore;
class ClipboardFileLoader;
class QSpiceSession;
struct SpiceAppContext;
class MonitorAreaViewersManager;
class MonitorManager;
class MonitorDialog;
class MonitorAreaViewer;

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
    /** Runs @p handler on the GUI thread when the gateway is lost for good
     *  (the renewal of its URL gave up). */
    virtual void setLostHandler(std::function<void()> handler) { (void)handler; }
    /** A session channel's TCP connection from local @p port is up: mark its gateway socket. */
    virtual void applyDscp(int channelType, int channelId, int dscp, int priority, int port)
    {
        (void)channelType, (void)channelId, (void)dscp, (void)priority, (void)port;
    }
};

class QWidget;
class QWindow;

/** How a session ended, which the viewer's exit code tells the client. */
enum class SessionEnd
{
    ByUser,   ///< the user's own choice: Disconnect, No to trying again, Cancel of the reconnection
    Failure,  ///< a connection error, the gateway lost, no TPM, a reconnection given up unanswered
};

/**
 * The application object's side of a running SPICE session, called on the
 * GUI thread: the main channel's agent, time, time-zone and login-session
 * reports, the keyboard channel coming and going, the monitor windows, and
 * the connection events the in-viewer proxy follows.
 */
class SpiceSessionHost
{
public:
    virtual ~SpiceSessionHost() = default;
    /** A main channel was created (first connection or a reconnection). */
    virtual void mainChannelCreated() = 0;
    virtual void agentConnected(bool connected) = 0;
    /** @p capability is the agent's first capability word. */
    virtual void mainAgentConnected(bool connected, int capability) = 0;
    virtual void mainResponseTime(int timestamp) = 0;
    virtual void mainSetupTime(int timestamp) = 0;
    virtual void mainSetupTimeFail(int code) = 0;
    virtual void mainResponseTimezone(const QString &name, const QString &abbreviation, int transitionTime,
                                      int gmtOffset, int isDst) = 0;
    virtual void mainSetupTimezone(int timestamp, const QString &name, const QString &abbreviation,
                                   int transitionTime, int gmtOffset, int isDst) = 0;
    virtual void mainSetupTimezoneFail(int code) = 0;
    virtual void mainLoginSessionNew(const QString &name, bool classKnown, bool isUser) = 0;
    virtual void mainLoginSessionLock(const QString &name, bool classKnown, bool isUser) = 0;
    virtual void mainLoginSessionUnlock(const QString &name, bool classKnown, bool isUser) = 0;
    virtual void mainLoginSessionRemoved(const QString &name, bool classKnown, bool isUser) = 0;
    /** The session has an inputs channel now / lost the one with @p id. */
    virtual void connectInputsToWidget() = 0;
    virtual void disconnectInputsFromWidget(int id) = 0;
    /** A monitor window was made: the host filters its events and answers its close. */
    virtual void bindMonitorWindow(QWidget *window) = 0;
    /** The session lost its connection and starts reconnecting. */
    virtual void reconnectionProcessStarted() = 0;
    /** A channel's TCP connection is up, from local port @p localPort. */
    virtual void channelTcpConnectionEstablished(int channelType, int channelId, int dscp, int priority,
                                                 int localPort) = 0;
    /** The Orva guest says whether folders may be shared (0: not). */
    virtual void sharingDirEnableStatus(unsigned enabled) { (void)enabled; }
    /** The connection failed: the first one, or an authentication refused while
     *  reconnecting; @p event is the channel event. The host tells the user why; the
     *  session is over (the viewer ends with its failure code). */
    virtual void connectionFailed(int event) = 0;
    /** A message of the session for the user (an error, else an information). */
    virtual void sessionMessage(bool error, const QString &text) = 0;
    /** The session ended by itself: it could not be opened, or it was lost and not
     *  restored; ByUser when the user cancelled the reconnection or declined to try again. */
    virtual void sessionEnded(SessionEnd how) = 0;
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
    SpiceSessionHost *host = nullptr;  ///< the application object; a session does not start without it
    int displayBandwidth = 0;          ///< kbit/s asked of each display channel; 0 none
    /** The remembered USB redirections of this server; none: nothing is remembered. */
    std::shared_ptr<UsbRedirectStore> usbStore;
    /** Fills the session's joints to the device services (the smart-card bridge) before it is made. */
    std::function<void(SpiceAppContext &)> deviceJoints;
    /** The session wrapper, just made on the GUI thread and not yet moved to its thread or
     *  opened: the application connects its device events here. */
    std::function<void(QSpiceSession *)> sessionCreated;
    /** The session's monitor model and windows, made and wired by the application object
     *  (connectMonitorWindows), which places the windows; a session does not start without them. */
    std::shared_ptr<MonitorManager> monitors;
    std::shared_ptr<MonitorAreaViewersManager> windows;
    /** The session speaks Orva: folder sharing is switched through its main channel. */
    bool orva = false;
    /** The host name the windows' toolbars show ("virt-viewer"/"title"); the session's own
     *  name wins when it has one, "guest" when neither is known. */
    QString hostName;
};

class SpiceSessionLayer
{
public:
    virtual ~SpiceSessionLayer() = default;
    /** Creates the session on its thread and opens it; false (reason logged) when it cannot. */
    virtual bool start(const SpiceStart &start) = 0;
    /** Closes the session and ends its thread (waiting at most 5000 ms: the session's channels
     *  may take 3000 ms to end there); nothing when none runs. */
    virtual void stop() = 0;

    // The keyboard and the guest services, asked for by the application
    // object on the GUI thread; requests reach the channels queued. Without
    // the channel they need they do nothing.

    /** Whether @p window is one of the session's monitor windows. */
    virtual bool haveWindow(QWindow *window) const
    {
        (void)window;
        return false;
    }
    virtual bool hasInputs() const { return false; }
    virtual bool hasMainChannel() const { return false; }
    /** The session speaks the Orva extension. */
    virtual bool hasOrvaExtension() const { return false; }
    virtual void keyboardHasFocus() {}
    virtual void keyboardLostFocus() {}
    /** The guest's lock keys as its inputs channel reports them; -1 without one. */
    virtual int guestKeyModifiers() const { return -1; }
    /** The guest's last known (country, layout name). */
    virtual QPair<QString, QString> guestKeyboardLayout() const { return {}; }
    virtual void inputsSetKeyLocks(uint locks) { (void)locks; }
    virtual void guestSwitchKeyboardLayout(const QString &country, const QString &name)
    {
        (void)country, (void)name;
    }
    virtual void forcedKeysRelease() {}
    virtual void keysPressAndRelease(const QVector<uint> &codes) { (void)codes; }
    virtual void setupTimezone() {}
    virtual void setupSystemTime() {}
    virtual void setFilecopyBandwidth(int value) { (void)value; }
    virtual void setSessionBandwidth(int value) { (void)value; }
    /** Opens (or raises) the statistics window: 0 channel status, 1 session statistics. */
    virtual void showStateWindow(int mode) { (void)mode; }
    /** The "Clipboard" action: shares the clipboard as the policy allows, or stops sharing it. */
    virtual void setClipboardShared(bool shared) { (void)shared; }
    /** "Transfer file to VW...": asks for files and copies them into the guest. */
    virtual void copyFilesToGuest() {}
    /** Whether the running session has a USB redirection manager. */
    virtual bool hasUsbDeviceManager() const { return false; }
    /** Wires the USB dialog to the session's USB manager and its relays; false without one. */
    virtual bool connectUsbDialog(UsbDeviceWidget *dialog)
    {
        (void)dialog;
        return false;
    }
    /** Whether the running session can share a folder (it has a folder-sharing manager). */
    virtual bool hasSharingDirManager() const { return false; }
    /** The folder the session shares now (its "shared-dir"); empty when none. */
    virtual QString sharedDirectory() const { return QString(); }
    /** Shares @p folder with the guest (an empty one stops sharing). */
    virtual void shareDirectory(const QString &folder, bool readOnly) { (void)folder, (void)readOnly; }
    /** Shares the home folder when the start settings asked for it, once; true when it did. */
    virtual bool redirectHomeDirectoryOnStart() { return false; }
    /** The main channel's "disable-display-align" and "disable-display-position" (false
     *  without a main channel); the setters reach the channel queued. */
    virtual bool displayAlignDisabled() const { return false; }
    virtual bool displayPositionDisabled() const { return false; }
    virtual void setDisableDisplayAlign(bool disable) { (void)disable; }
    virtual void setDisableDisplayPosition(bool disable) { (void)disable; }
};

class RdpEngine
{
public:
    virtual ~RdpEngine() = default;
    /** Takes the "rdp://" URL and starts the RDP thread; false (reason logged) when it cannot. */
    virtual bool start(const QString &url, const CliSettings &cli) = 0;
    /** Aborts the connection and ends the thread (at most 6000 ms); nothing when none runs. */
    virtual void stop() = 0;
    /** Hands FreeRDP's USB channel ("urbdrc") its device list ("VID:PID#VID:PID"); false when
     *  the engine cannot (an engine without run-time channels answers false). */
    virtual bool redirectUsbDevices(const QString &list)
    {
        (void)list;
        return false;
    }
    /** Shares @p path (empty: stops sharing) through the drive channel; false when the engine cannot,
     *  and then nothing is shared (a folder asked for @p readOnly is never shared writable).
     *  An engine whose library cannot change drives during a session applies it at its next start. */
    virtual bool redirectDirectory(const QString &path, bool readOnly)
    {
        (void)path, (void)readOnly;
        return false;
    }

    /** What the running engine reports, on the GUI thread. Events of a
     *  session that stop() ended are not reported. */
    struct Events
    {
        std::function<void()> connected;
        /** The session ended; @p neverConnected with FreeRDP's error text. */
        std::function<void(bool neverConnected, const QString &error)> ended;
        /** The device channel (rdpdr), which carries the redirected drive, came up or went. */
        std::function<void(bool up)> drivesChannel;
        /** FreeRDP's own reconnection began (false) or succeeded (true). */
        std::function<void(bool succeeded)> reconnection;
        /** The user cancelled the reconnection or answered No to trying again. */
        std::function<void()> reconnectionDeclined;
        /** The connection went away and is not made again (reconnection is off); ended follows. */
        std::function<void()> connectionLost;
        /** The connection's URL asked for full screen ("f"); reported after connected. */
        std::function<void()> fullScreenRequested;
        /** The clipboard channel came (@p available) or went; @p hostToGuest: the
         *  connection lets the host's data reach the server; @p shared: the
         *  channel is joined to the host clipboard (the user's choice holds
         *  across connections). Without sharing allowed at all (clipboard 0)
         *  it is never available. */
        std::function<void(bool available, bool hostToGuest, bool shared)> clipboardChanged;
        /** The server's clipboard holds files now, or no longer (false also when the session stops). */
        std::function<void(bool available)> clipboardFilesAvailable;
        /** The list asked for with requestClipboardFiles() arrived; @p loader (on the engine's
         *  thread, gone with the session) waits for start(folder). */
        std::function<void(ClipboardFileLoader *loader)> clipboardFilesOffered;
        /** A clipboard or download problem to show the user. */
        std::function<void(const QString &message)> clipboardError;
        /** The engine is made and has read the URL; the connection starts right after (the
         *  layout to restore is handed over now, with setSavedLayout()). */
        std::function<void()> aboutToConnect;
        /** A monitor window (display 0) shows for the first time. */
        std::function<void(const MonitorDataIndex &index, MonitorAreaViewer *window)> monitorWindowShown;
    };
    virtual void setEvents(Events events) { (void)events; }
    /** Asks the server for the list of the files on its clipboard (reported through
     *  Events::clipboardFilesOffered); nothing while it offers none. */
    virtual void requestClipboardFiles() {}
    /** Loads the dynamic-channel plug-in @p name with @p args into the running session
     *  (and every later connection of it). */
    virtual void loadPlugin(const QString &name, const QVector<QString> &args) { (void)name, (void)args; }
    /** Closes the plug-in's channels and removes it from the session. */
    virtual void unloadPlugin(const QString &name) { (void)name; }
    /** Monitor windows take input or not (off while a restart runs). */
    virtual void setWindowsEnabled(bool enabled) { (void)enabled; }
    /** The "Clipboard" action: shares the clipboard as the connection allows, or stops sharing it. */
    virtual void setClipboardShared(bool shared) { (void)shared; }
    /** "Transfer file to VW...": asks for files and offers them to the server's clipboard. */
    virtual void copyFilesToGuest() {}
    /** Full screen (each monitor window on the host screen of its number) or window mode;
     *  false when no window could go full screen. */
    virtual bool setWindowsFullScreen(bool fullScreen)
    {
        (void)fullScreen;
        return false;
    }
    /** Desktop mode shows the monitor windows; off, while a RemoteApp session shows the
     *  server's application windows, there are none. @p primaryOnly: only the primary
     *  monitor's window (the desktop a RemoteApp session falls back to). */
    virtual void setDesktopMode(bool on, bool primaryOnly) { (void)on, (void)primaryOnly; }
    /** The running session's monitor model (display 0, one monitor per remote monitor), which
     *  the "Monitors" dialog mirrors; an edit it publishes is sent to the server as the wanted
     *  layout. Made by start(), gone with stop(); null without a session. */
    virtual MonitorManager *monitorModel() const { return nullptr; }
    /** Guest monitor number to host screen number for the monitor windows (empty: the default),
     *  kept over restarts; the windows are placed at once in the mode they are in. */
    virtual void setMonitorMapping(const QMap<int, int> &mapping) { (void)mapping; }
    virtual QMap<int, int> monitorMapping() const { return {}; }
    /** For the connection about to be made (Events::aboutToConnect): how many monitors the
     *  saved layout has (0: none) and the remote geometry each host screen (0-based) asks for. */
    virtual void setSavedLayout(int monitorsCount, const QMap<int, QRect> &remoteGeometries)
    {
        (void)monitorsCount, (void)remoteGeometries;
    }
    /** The session shows more than one monitor: asked for (/multimon and the like) with more
     *  than one host screen, or the engine's own choice once it has looked at the screens. */
    virtual bool isMultimonMode() const { return false; }
    /** The monitor windows that show, by (display 0, monitor) index. */
    virtual QMap<MonitorDataIndex, MonitorAreaViewer *> monitorWindows() const { return {}; }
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

/** Full-screen and window mode of the monitor windows, as the bus switches them. */
class WindowModes
{
public:
    virtual ~WindowModes() = default;
    virtual bool isFullScreenMode() const = 0;
    virtual void switchToFullScreen() = 0;
    virtual void switchToWindowMode() = 0;
};

/** Makes a session's monitor configuration dialog, joined to the session's monitor model;
 *  @p applied takes each monitor mapping the user applies in it. */
using MonitorDialogFactory = std::function<std::shared_ptr<MonitorDialog>(
    MonitorManager *model, std::function<void(const QMap<int, int> &)> applied)>;

struct ViewerParts
{
    std::unique_ptr<InViewerProxy> proxy;
    std::unique_ptr<SpiceSessionLayer> spice;
    std::unique_ptr<RdpEngine> rdp;
    std::unique_ptr<BusClient> bus;
    /** Unset: sessions have no monitor dialog ("Monitors" does nothing). */
    MonitorDialogFactory monitorDialog;
};

/** The parts of this build. Those not built yet log so and refuse to start. */
ViewerParts makeViewerParts();

/** The "Monitors" dialog of this build: VmDisplayWidget, joined to @p model both ways. */
std::shared_ptr<MonitorDialog> makeMonitorDialog(MonitorManager *model,
                                                 std::function<void(const QMap<int, int> &)> applied);
/** The RDP engine part of this build alone (tests that need no other real part). */
std::unique_ptr<RdpEngine> makeRdpEngine();

/** The bus part on other endpoints than the bus's fixed ones (tests). */
std::unique_ptr<BusClient> makeBusClient(const std::string &frontSub, const std::string &backPub);

#endif

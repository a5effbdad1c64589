// The viewer's application object: identity, log, language, the start
// settings, and the start and stop of the in-viewer proxy, the session and
// the bus client. Its members are spread over one source file per concern:
//   viewerapplication.cpp           construction and destruction
//   viewerapplication_startparams.cpp  the start source (sealed or refused)
//   viewerapplication_start.cpp     startApp, the proxy and the bus
//   viewerapplication_session.cpp   SPICE and RDP session start and stop
//   viewerapplication_settings.cpp  start settings applied, store groups
//   viewerapplication_messages.cpp  message boxes and the support link
//   viewerapplication_events.cpp    main-channel events: agent, time, time zone, login sessions
//   viewerapplication_keyboard.cpp  keyboard focus, lock keys, layouts, monitor-window events
//   viewerapplication_connection.cpp  session connection events followed by the in-viewer proxy
//   viewerapplication_sessionend.cpp  SPICE session failures told to the user, and its end
//   viewerapplication_windows.cpp   the session's windows opened by actions
//   viewerapplication_redirection.cpp  USB dialog, RDP USB manager, RDP drive redirection
//   viewerapplication_devices.cpp   printers, webcam, smart cards and microphone
//   viewerapplication_monitorsettings.cpp  monitor layouts saved and restored
//   viewerapplication_windowmodes.cpp  full screen, window mode, monitor dialog
//   viewerapplication_rdprestart.cpp  RDP engine events, restart in process
//   viewerapplication_clipboardfiles.cpp  RDP clipboard files copied to a host folder
//   viewerapplication_rdpplugins.cpp  RDP plug-ins the camera switches on and off
#ifndef KSTV_VIEWER_VIEWERAPPLICATION_H
#define KSTV_VIEWER_VIEWERAPPLICATION_H

#include "application/clisettings.h"
#include "application/monitorrecord.h"
#include "application/settingsmap.h"
#include "application/viewerparts.h"

#include <QApplication>
#include <QByteArray>
#include <QImage>
#include <QList>
#include <QPointer>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QWindow>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVector>
#include <QStringList>

#include <functional>
#include <memory>

class QAction;
class QSettings;
class QUrlQuery;
class RDPUsbDeviceManager;
class UsbDeviceWidget;
class UsbRedirectStore;
class CameraManager;
class QAction;
class QDialog;
class QSettings;
class QSpicePortChannel;
class QSpiceSession;
class QSpiceSharingDirWidget;
class QSpicePcscWidget;
class SpicePrintManager;
class RestartInProgressWidget;

/**
 * The menu actions the device events drive: "WEB camera", "Printers
 * redirection", "Smartcards" and "Microphone". The application makes its
 * own until the viewer's action set hands over its actions.
 */
struct DeviceActions
{
    QPointer<QAction> camera;
    QPointer<QAction> printers;
    QPointer<QAction> smartcards;
    QPointer<QAction> microphone;
};

/** The UTC date and time of @p seconds since 1970, "yyyy-MM-dd hh:mm:ss UTC", or "invalid time". */
QString timestampToString(qint64 seconds);

#include <QMap>
#include <QRect>
#include <QVector>

#include <memory>

class MonitorAreaViewer;
class MonitorAreaViewersManager;
class MonitorManager;
class MonitorSettings;
struct MonitorDataIndex;
class QSettings;
class QTimer;
class EntryPoints;
class Rail;
class RailChannel;
class RailWindowsManager;
class ClipboardFileLoader;
class QFileDialog;

/**
 * The monitor configuration dialog as the application uses it: handed the
 * current mapping, then shown. The dialog reports a mapping the user applies
 * through ViewerApplication::applyMonitorMapping().
 */
class MonitorDialog
{
public:
    virtual ~MonitorDialog() = default;
    virtual void setCurrentMonitorMapping(const QMap<int, int> &mapping) = 0;
    virtual void show() = 0;
    /** The token the dialog edits the monitor model with (MonitorManager::beginEditing). */
    virtual const void *editorToken() const { return this; }
    /** The "Disable align" and "Disable position" boxes set from the session's main channel. */
    virtual void setDisableAlignCheckBox(bool checked) { (void)checked; }
    virtual void setDisablePositionCheckBox(bool checked) { (void)checked; }
    /** Where the two boxes' changes go from now on (the last handlers are dropped); empty: nowhere. */
    virtual void setAlignPositionHandlers(std::function<void(bool)> alignToggled,
                                          std::function<void(bool)> positionToggled)
    {
        (void)alignToggled, (void)positionToggled;
    }
};

class ViewerApplication : public QApplication, public SpiceSessionHost, public WindowModes
{
    Q_OBJECT
public:
    /** What the start source turned out to be. */
    struct StartParams
    {
        enum SourceKind { None = 0, LocalFile = 1, Url = 2, Data = 3 };
        /** Largest parameter file read; a larger one is refused unread. */
        static constexpr qint64 MaxParameterBytes = 16 * 1024 * 1024;

        QString source;          ///< the argument as passed
        QString resolvedSource;  ///< after unsealing; for RDP the URL handed on
        QByteArray rawData;      ///< bytes of the parameter file
        QByteArray data;
        SourceKind kind = None;
        bool sealed = false;           ///< came in the client's sealed envelope
        bool decryptionError = false;  ///< the envelope did not open
        SESSION_TYPE type = SESSION_UNKNOWN;
        SettingsMap settings;

        void detectFromSource(const QString &source);
        void detectFromData(const QByteArray &data);
    };

    /**
     * Takes the Qt arguments out of @p argc/@p argv, copies @p cliSettings,
     * moves the log to the viewer's log file and chooses the language.
     * @p parts are the proxy, session and bus parts it starts (ours).
     */
    ViewerApplication(int &argc, char **argv, CliSettings &cliSettings, ViewerParts parts);
    ~ViewerApplication() override;

    static ViewerApplication *instance();

    void setSessionType(SESSION_TYPE type);
    SESSION_TYPE getSessionType() const { return sessionType; }
    QString getSessionTypeName() const { return sessionTypeName(sessionType); }

    void setSettingsSpiceOrva(const SettingsMap &settings);
    void setSettingsSourceRdp(const QString &url);
    SettingsMap getSettings() const { return settings; }
    void applySettings(const SettingsMap &settings);
    void initializeAppSettings();
    /** @p folder + "/logs/Kestravon Viewer.log" (at most 4095 bytes, the same buffer each call). */
    const char *getLogFilename(const char *folder) const;
    static QString formHostname(const QString &name, int number);
    static bool parseOrvaProtocol(const QString &text) { return !text.isEmpty(); }
    /** The one-line log form of a monitor layout. */
    static QString toString(const MonitorLayout &layout);

    /** True on failure. */
    bool startSpiceSession(const SettingsMap &settings);
    /** 0 started, 1 a session already exists, 2 failed. */
    int startRdpSession(const QString &url);
    void stopRdpSession();
    void spiceSessionStop();
    void stopRemoteDesktopSession();

    bool takeIsMainLoopRestartNeeded();
    bool isUsedKestravonBUS() const { return usedKestravonBUS; }
    /** The monitor windows' full-screen and window mode (the bus switches them). */
    WindowModes *windowModes() { return this; }
    /** The bus goodbye, sent once after the last event-loop run. */
    void sendBusBye();

    /** A modal box titled with the workplace name; logged when shown and closed. */
    void showMessageBox(QMessageBox::Icon icon, const QString &text);
    /** The box showMessageBox runs, not yet shown (the caller owns it). */
    QMessageBox *createMessageBox(QMessageBox::Icon icon, const QString &text) const;
    static void openAndRaise(QWidget *widget, bool asDialog);
    void setSupportUrl(const QString &url);
    QString supportUrl() const { return m_supportUrl; }
    QString messageBoxTitle() const;

    // Start settings applied (read by the session parts).
    QString cameraResolutions() const { return m_cameraResolutions; }
    QString busId() const { return m_busId; }
    QString serverId() const { return m_serverId; }
    QString serverUrl() const { return m_serverUrl; }
    QString workplaceId() const { return m_workplaceId; }
    QString workplaceName() const { return m_workplaceName; }
    QString connectedUser() const { return m_connectedUser; }
    QString transportId() const { return m_transportId; }
    QString transportName() const { return m_transportName; }
    QString sessionName() const { return m_sessionName; }
    QString windowTitle() const { return m_windowTitle; }
    /** RDP: the engine's multimonitor mode; SPICE and Orva: start setting "enable-multimon". */
    bool isMultimonMode() const;
    unsigned timeZoneRedirectionMode() const { return timeZoneRedirection; }
    int sessionOnLock() const { return sessionOnLockPolicy; }
    bool isKerberosAuth() const { return kerberosAuth; }
    bool isInitialFullscreen() const { return initialFullscreen; }
    const CliSettings &cli() const { return cliSettings; }

    // Main-channel events (viewerapplication_events.cpp).
    void mainChannelCreated() override;
    void agentConnected(bool connected) override;
    void mainAgentConnected(bool connected, int capability) override;
    void mainResponseTime(int timestamp) override;
    void mainSetupTime(int timestamp) override;
    void mainSetupTimeFail(int code) override;
    void mainResponseTimezone(const QString &name, const QString &abbreviation, int transitionTime, int gmtOffset,
                              int isDst) override;
    void mainSetupTimezone(int timestamp, const QString &name, const QString &abbreviation, int transitionTime,
                           int gmtOffset, int isDst) override;
    void mainSetupTimezoneFail(int code) override;
    void mainLoginSessionNew(const QString &name, bool classKnown, bool isUser) override;
    void mainLoginSessionLock(const QString &name, bool classKnown, bool isUser) override;
    void mainLoginSessionUnlock(const QString &name, bool classKnown, bool isUser) override;
    void mainLoginSessionRemoved(const QString &name, bool classKnown, bool isUser) override;
    void storeLoginSessionData(const QString &name, bool greeter);
    /** The time-zone text the time-zone reports log or show. */
    static QString timezoneDescription(bool withTimestamp, int timestamp, const QString &name,
                                       const QString &abbreviation, int transitionTime, int gmtOffset, int isDst);
    /** The disconnect question now open, if any (tests). */
    QMessageBox *sessionOffQuestion() const { return m_sessionOffBox.data(); }

    // Keyboard and focus (viewerapplication_keyboard.cpp).
    void connectInputsToWidget() override;
    void disconnectInputsFromWidget(int id) override;
    void bindMonitorWindow(QWidget *window) override;
    void checkKeyboardModifiers(bool force);
    void checkKeyboardLayout(bool force);
    void switchKeyboardFocus(bool lost);
    /** The monitor or RemoteApp window that has the keyboard; null while focus is elsewhere. */
    QWindow *lastFocusedWindow() const { return m_focusedWindow.data(); }
    bool isMonitorWindow(QWindow *window) const;
    bool eventFilter(QObject *watched, QEvent *event) override;

    // Connection events (viewerapplication_connection.cpp).
    void reconnectionProcessStarted() override;
    void channelTcpConnectionEstablished(int channelType, int channelId, int dscp, int priority,
                                         int localPort) override;

    // Session failures and the viewer's end (viewerapplication_sessionend.cpp).
    void connectionFailed(int event) override;
    void sessionMessage(bool error, const QString &text) override;
    /** Ends the viewer for a session that ended @p how: the one place that decides
     *  the exit code (0 for the user's own choice, 1 for a failure). */
    void sessionEnded(SessionEnd how) override;
    static int exitCodeOf(SessionEnd how) { return how == SessionEnd::Failure ? 1 : 0; }
    /** SIGTERM (the user's session logs out), SIGINT or SIGHUP: the session closes as on the
     *  user's Disconnect, without its question or any box waiting to be read (nobody is left
     *  to answer), and the viewer ends with the Disconnect's code; a failure already waiting
     *  for its box to be read keeps the failure code. */
    void stopSignalReceived(int sig);
    /** True once the viewer has begun to end (nothing new is to be started or shown). */
    bool isEnding() const { return quitting || m_stopSignal != 0; }

Q_SIGNALS:
    void vmFocusedIn();
    void vmFocusedOut();
    void syncKeyboardLocksRequired(uint locks);
    void syncKeyboardLayoutRequired(QString country, QString layout);
    void orvaSetupTimezone();
    void orvaSetupSystemTime();
    void orvaSetFilecopyBandwidth(int value);
    void orvaSetSessionBandwidth(int value);
    /** A monitor window moved, was resized or changed its state (the layout store saves later). */
    void monitorWindowGeometryChanged();

public:
    // USB and folder redirection (viewerapplication_redirection.cpp).
    /** The RDP session's USB manager, made at the first RDP start and kept for the process. */
    RDPUsbDeviceManager *rdpUsbDeviceManager() const { return m_rdpUsbManager.get(); }
    void createRdpUsbDeviceManager(const QString &rdpUrl);
    void initializeRdpUsbDeviceManager();
    void makeUsbDeviceManagerConnections();
    /** How the RDP USB manager is made (tests script its enumeration); by default over libusb. */
    void setRdpUsbDeviceManagerFactory(std::function<std::shared_ptr<RDPUsbDeviceManager>()> factory);
    /** How the modal USB dialog runs (tests answer it); by default exec(). */
    void setUsbDialogRunner(std::function<void(UsbDeviceWidget *)> runner);
    /** The "USB redirection..." and "Folder redirection" actions, and whether policy restricts the latter. */
    void setRedirectionActions(QAction *usb, QAction *folder, std::function<bool()> folderRestricted = {});
    /** The RDP connection's drive policy: drives disabled, home drive redirected. */
    void setRdpDrivePolicy(bool drivesDisabled, bool homeDriveRedirected);
    /** The remembered USB redirections of the current server, for the SPICE session layer. */
    std::shared_ptr<UsbRedirectStore> makeUsbRedirectStore() const;
    // Device redirection (viewerapplication_devices.cpp).
    /** Replaces the device actions (the action set's own); triggers are joined here. */
    void setDeviceActions(const DeviceActions &actions);
    const DeviceActions &deviceActions() const { return m_deviceActions; }
    CameraManager *cameraManager() const { return m_cameraManager; }
    /** The running SPICE session's print manager; null without one. */
    SpicePrintManager *printManager() const;
    /** Joins a new SPICE session's device events (before it moves to its thread). */
    void bindSpiceDevices(QSpiceSession *session);
    /** The smart-card bridge's joints of a SPICE session (pcsclite through the PC/SC library). */
    static void fillSmartcardJoints(SpiceAppContext &context);
    /** Forwards the saved readers of this server; returns the running forwarded count. */
    int restoreSmartcardRedirection(qulonglong count, int forwarded);
    QStringList warnRedirectDeviceMessages() const { return m_warnRedirectDeviceMessages; }
    // Display objects of the current session (viewerapplication_monitorsettings.cpp).
    /** New monitor model and monitor windows for a session, wired to each other and to the layout store. */
    void resetDisplayObjects();
    void releaseDisplayObjects();
    /** The session's monitor model: SPICE's, or the RDP engine's while it runs; null without. */
    MonitorManager *monitorModel() const;
    MonitorAreaViewersManager *monitorWindows() const { return monitorAreaViewersManager.get(); }
    /** The session's monitor dialog (made by the parts' factory with the display objects); may be null. */
    MonitorDialog *monitorDialog() const { return displayWidget.get(); }

    // Monitor layouts saved and restored per server, profile and protocol.
    MonitorSettings *createMonitorSettings(const QString &serverId, const QString &profile, const QString &protocol);
    MonitorSettings *currentMonitorSettings() const { return monitorSettings; }
    void deleteMonitorSettings();
    bool isRestoreMonitorSettingsNeeded();
    void scheduleRestoreMonitorSettings(int ms);
    /** A restore of the saved layout (or the default placement) is scheduled and has not run yet. */
    bool isMonitorSettingsRestorePending() const;
    void restoreMonitorSettings(int delayMs);
    void enableMonitorSettingsSaving();
    void disableMonitorSettingsSaving();
    bool isMonitorSettingsSavingOn() const { return monitorSettingsSaveTimer != nullptr; }
    void saveMonitorSettings();
    /** The mapping a new window manager starts with: the saved one when a restore follows. */
    QMap<int, int> initialMonitorMapping();
    /** One rectangle per host screen in device pixels, in the order of QGuiApplication::screens(). */
    static QVector<QRect> screensGeometry();

    // Window modes (viewerapplication_windowmodes.cpp).
    bool isFullScreenMode() const override;
    void switchToFullScreen() override { switchToFullScreenMode(); }
    void switchToFullScreenMode();
    void switchToWindowMode() override;
    /** The RDP engine asks for full screen: applied once, 700 ms after its last request of the connection. */
    void requestRdpFullScreen();
    /** A new RDP connection (not a restart) may go full screen once more. */
    void armRdpFullScreen();

public Q_SLOTS:
    void portChannelAlias(int id, const QString &alias);
    void printerOpened(int id, bool opened);
    void webcamOpened(int id, bool opened);
    void smartcardOpened(int id, bool opened);
    void micOpened(bool opened);
    void showCameraWidget(bool checked);
    void showPrintersWidget();
    void showPcscWidget();
    void forwardSmartCard();
    void appendWarnRedirectDeviceMessages(const QStringList &messages);
    void checkWarnRedirectDeviceMessages();

public Q_SLOTS:
    void checkWindowFocus(QWindow *window);
    void processSessionOff(QWidget *widget);
    void startApp();
    static void forceQuit();
    void closeSession();
    void showErrorMessageBox(const QString &text);
    void showInfoMessageBox(const QString &text);
    void openSupportUrl();
    void setSessionName(const QString &name) { m_sessionName = name; }
    /** "Channel status..." and "Session statistics...": the statistics window (SPICE only). */
    void stateWidgetShowStatus();
    void stateWidgetShowStatistic();
    /** The "Clipboard" action checked and unchecked (SPICE). */
    void spiceConnectClipboard();
    void spiceDisconnectClipboard();
    /** "Transfer file to VW...". */
    void copyFiles();
    void showUsbDevWidget();
    void onRdpUsbAutoConnectActivated(bool on);
    void onRdpUsbAcceptState(const QVector<QPair<QString, bool>> &states);
    void onRdpRedirectDirectory(const QString &path, bool readOnly);
    void rdpRedirectDirectory(const QString &path, bool readOnly);
    void restoreRdpDriveRedirection();
    void onRdpDrConnected();
    void onRdpDrDisconnected();

Q_SIGNALS:
    /** Texts about remembered devices that could not be redirected, for the warning list. */
    void redirectionWarnings(QStringList texts);
    /** The RDP USB manager needs the session restarted (its device set changed). */
    void usbRestartRequested();

public Q_SLOTS:
    // The RDP session restarted for its USB devices (viewerapplication_devices_rdpusb.cpp).
    /** Stops the engine, waits for the devices to come back, starts it with the new list. */
    void onUsbRestartRequested();
    /** The old connection gave the devices back: the engine starts again. */
    void onUsbDevicesReleased();
    /** FreeRDP's own reconnection began or succeeded: the USB manager follows its devices. */
    void onRdpReconnection(bool succeeded);

    // Folder sharing (viewerapplication_devices_folders.cpp).
    /** "Folder redirection" triggered: the dialog of the running session's protocol. */
    void folderRedirectionTriggered(bool checked);
    void sharingDirEnableStatus(unsigned enabled) override;
    void showSharingDirWidget(bool checked);
    void rdpShowSharingDirWidget();

public:
    /** How the modal shared-folder dialog runs (tests answer it); by default exec(). */
    void setSharingDirDialogRunner(std::function<int(QSpiceSharingDirWidget *)> runner);
    /** The folder action and its policy for a SPICE session's folder-sharing manager. */
    void fillFolderJoints(SpiceAppContext &context) const;
    /** The RDP URL's drive policy ("enable-drives", "home-drive") and the remembered folder
     *  handed to the engine before it connects. */
    void prepareRdpDrives(const QUrlQuery &query);

public Q_SLOTS:
    void executeRestoreMonitorSettings();
    void restoreLocalGeometry(const QMap<int, QMap<int, MonitorRecord>> &displaySettings);
    void applyDefaultMonitorPlacement();
    void applyInitialFullscreen();
    void onMonitorDestroyed(const MonitorDataIndex &index);
    /** A mapping applied by the user: placed at once (the mode is kept) and written to the layout store. */
    void applyMonitorMapping(const QMap<int, int> &mapping);
    void onMonitorMappingApplied(const QMap<int, int> &mapping);
    void showDisplayWidget();
    /** Stops the RDP engine and starts it again with the same parameters
     *  (through the gateway once it is connected again). */
    void restartRdpSession();

    // RemoteApp mode (viewerapplication_remoteapp.cpp).
    /** Follows @p engine's frames and @p channel's RemoteApp client while they exist; the
     *  RemoteApp windows go with the engine. */
    void attachRemoteApp(EntryPoints *engine, RailChannel *channel);
    void detachRemoteApp();
    void onRailConnect(Rail *rail);
    void onRailDisconnect(const Rail *rail);
    void turnOnRailMode();
    void turnOnDesktopMode();
    /** Tells the user, without waiting for an answer, that windows of the application are
     *  held back for want of memory and come once others close. */
    void tellRailWindowsHeldBack();
    static void setConnection(RailWindowsManager *manager, Rail *rail);
    bool rdpIsInRemoteApplicationMode() const;
    /** Disables and hides the actions an RDP session has no channel for (smart cards,
     *  microphone, smooth display, statistics), in both modes. */
    void rdpHideNotImplemented();
    /** The RemoteApp window manager while the session is in RemoteApp mode, else null. */
    RailWindowsManager *remoteAppWindows() const { return railWindowsManager; }

private:
    bool startProxy(const ProxySettings &proxySettings);
    /** Quits with @p exitCode once no box of showMessageBox is open any more. */
    void endWithCode(int exitCode);
    /** The gateway is gone for good (its renewal gave up): say so, then end. */
    void gatewayLost();
    void startBus();
    void initDevices();
    void releaseSpiceDevices();
    enum class PolicyDevice { Webcam, Printer, Smartcard };
    bool applyPolicySwitch(PolicyDevice device, const QString &value);
    bool startPcscOn(QSpicePortChannel *port);
    /** The forwarding of the smart-card start's delayed step; returns the forwarded count. */
    int smartcardDelayedStep(const QByteArray &filter, qulonglong savedCount, void *previousReaders);
    static bool anyReaderForwarded();
    void wireRdpEngine();
    /** The statistics, clipboard and file-transfer actions joined to this session / let go. */
    void joinSessionActions();
    void leaveSessionActions();
    /** The clipboard and file-transfer actions of an RDP session, which follow its clipboard channel. */
    void joinRdpSessionActions();
    void onRdpClipboardChanged(bool available, bool hostToGuest, bool shared);
    void applyClipboardAction();
    QVector<QMetaObject::Connection> m_sessionActionConnections;
    /** Shown while an RDP restart runs; no parent, deletes itself when closed. */
    QPointer<RestartInProgressWidget> restartInProgressWidget;
    void closeRestartWindow();
    void restartRDPConnection();
    void restartRDPConnectionEnd();
    void onRestartRDPFinished();
    void onRdpSessionEnded(bool neverConnected, const QString &error);
    void restartFailed(const QString &reason);

    SettingsMap settings;
    bool multimonMode = false;
    CliSettings cliSettings;
    QSettings *viewerIni = nullptr;  ///< child of the application
    SESSION_TYPE sessionType = SESSION_UNKNOWN;

    QString m_cameraResolutions;
    QString m_busId;
    QString m_serverId;
    QString m_serverUrl;
    QString m_workplaceId;
    QString m_workplaceName;
    QString m_connectedUser;
    QString m_transportId;
    QString m_transportName;
    QString m_sessionName;
    QString m_windowTitle;
    QString m_supportUrl;

    unsigned timeZoneRedirection = 0;
    int sessionOnLockPolicy = 0;
    bool kerberosAuth = false;
    bool initialFullscreen = false;

    ViewerParts parts;
    int m_openMessageBoxes = 0;         ///< boxes of showMessageBox open now
    int m_endCode = -1;                 ///< the exit code a session end has decided; -1 none yet
    int m_stopSignal = 0;               ///< the stop signal the viewer ends for; 0 none
    int m_stopDeferrals = 0;            ///< times its end waited for a dialog's loop to end
    /** The stop signal's end, from the main loop once the dialogs' loops have ended. */
    void endOnStopSignal();
    int m_exitAfterMessageBoxes = -1;   ///< a session end waiting for them; -1 none
    bool proxyRunning = false;
    bool spiceRunning = false;
    bool rdpRunning = false;
    bool rdpRestarting = false;
    bool rdpReconnecting = false;  ///< FreeRDP's reconnection runs and the user has not declined it
    bool rdpConnectionLost = false;  ///< the connection went away with reconnection off
    bool quitting = false;
    bool mainLoopRestartNeeded = false;
    bool usedKestravonBUS = false;
    SettingsMap spiceOrvaSettings;
    QString rdpSource;
    QString lastRdpSource;

    // Main-channel events and keyboard state.
    QString m_loginSessionName;
    bool m_loginSessionGreeter = false;
    QPointer<QMessageBox> m_sessionOffBox;
    QPointer<QWindow> m_focusedWindow;
    bool m_focusRecorded = false;  ///< a viewer window had the keyboard last
    QVector<QMetaObject::Connection> m_inputsConnections;
    QVector<QMetaObject::Connection> m_mainConnections;
    std::shared_ptr<RDPUsbDeviceManager> m_rdpUsbManager;
    std::function<std::shared_ptr<RDPUsbDeviceManager>()> m_rdpUsbFactory;
    std::function<void(UsbDeviceWidget *)> m_usbDialogRunner;
    QPointer<QAction> m_usbAction;
    QPointer<QAction> m_folderAction;
    std::function<bool()> m_folderRestricted;
    bool m_rdpDrivesDisabled = false;
    bool m_rdpHomeDriveRedirected = false;
    DeviceActions m_deviceActions;
    CameraManager *m_cameraManager = nullptr;  ///< child of the application
    QPointer<QSpiceSession> m_spiceSession;    ///< lives on the session's GLib thread
    QPointer<SpicePrintManager> m_printManager;  ///< child of the application; deleted after its session
    /** The user's microphone choice in this SPICE session: the record channel of a
     *  reconnection forwards again when it was on. */
    bool m_micForwarded = false;
    /** The reader dialog while it runs: it decides what is forwarded when it
     *  closes, and is told about readers forwarded meanwhile. */
    QPointer<QSpicePcscWidget> m_pcscDialog;
    /** The remembered readers of an opened smart-card port are still to be restored. */
    bool m_pcscRestorePending = false;
    QStringList m_warnRedirectDeviceMessages;
    QMetaObject::Connection m_cameraPortCheck;
    QMetaObject::Connection m_usbReleasedConnection;  ///< the USB manager's devices-ready step
    QMetaObject::Connection m_usbAcquiredConnection;  ///< the USB manager's end of a restart
    std::function<int(QSpiceSharingDirWidget *)> m_sharingDirDialogRunner;
    int runSharingDirDialog(QSpiceSharingDirWidget *dialog);
    // Display objects of the current session.
    std::shared_ptr<MonitorManager> monitorManager;
    std::shared_ptr<MonitorAreaViewersManager> monitorAreaViewersManager;
    std::shared_ptr<MonitorDialog> displayWidget;
    MonitorSettings *monitorSettings = nullptr;     ///< child of the application
    QTimer *monitorSettingsSaveTimer = nullptr;     ///< exists only while saving is on
    QTimer *restoreMonitorSettingsTimer = nullptr;  ///< made on first use
    QObject *monitorWindowWatcher = nullptr;        ///< restarts the saving timer on window changes
    QTimer *rdpFullScreenTimer = nullptr;           ///< per RDP connection, until it fired once
    bool rdpStartedFullScreen = false;              ///< the RDP connection switches to full screen: no placement after it
    MonitorLayout getDisplaySettings() const;
    void connectMonitorWindow(MonitorAreaViewer *window);
    /** Display objects and layout store of a SPICE or Orva session. */
    void prepareSpiceDisplays();
    /** The layout store of an RDP session (its windows come with the connection). */
    void prepareRdpMonitorSettings(const QString &monitorsProfile);
    void connectWindowModeActions();
    /** The RDP session's "Monitors" dialog joined to the engine's monitor model, and the
     *  windows' mapping (viewerapplication_rdpmonitors.cpp). */
    void joinRdpMonitors(const QString &enableMultimon);
    /** The saved layout handed to the engine before it connects (nothing without a layout store). */
    void prepareRdpEngineLayout();
    /** An RDP connection is made: a new layout store, and the layout restored (or the windows
     *  placed) 2000 ms later. */
    void onRdpLayoutConnected();
    /** A new RDP monitor window: watched for the layout saving, and placed by the mapping
     *  while the "Monitors" dialog edits the monitors. */
    void onRdpMonitorWindowShown(const MonitorDataIndex &index, MonitorAreaViewer *window);
    /** The session's monitor windows, SPICE's or the RDP engine's (empty without). */
    QMap<MonitorDataIndex, MonitorAreaViewer *> sessionMonitorWindows() const;
    bool haveMonitorWindows() const;
    /** Starts watching @p window's moves, resizes and state changes for the layout saving. */
    void watchMonitorWindow(MonitorAreaViewer *window);
    QString m_monitorsProfile;  ///< the RDP URL's "monitors_profile"
    /** The dialog's align and position boxes joined to the new SPICE main channel. */
    void joinMainChannelDisplayFlags();
    int rdpRestartPendingEvents = 0;
    QTimer *rdpRestartProxyTimer = nullptr;  ///< child of the application; the wait for the gateway
    bool rdpRestartWaitsForProxy = false;

public:
    /** How long a restart waits for the gateway to connect again (60 s; tests shorten it). */
    static int rdpRestartProxyWaitMs;
    // RemoteApp mode: the session image the windows show (display 0), the engine and its channel.
    RailWindowsManager *railWindowsManager = nullptr;  ///< no parent; deleted with deleteLater
    QImage railImage;
    // The session's objects: gone with the session (the application may outlive it or be
    // destroyed around it).
    QPointer<EntryPoints> railEngine;
    QPointer<RailChannel> railChannel;
    QPointer<Rail> rail;
    QList<QMetaObject::Connection> railConnections;

public:
    // RDP clipboard files (viewerapplication_clipboardfiles.cpp).
    /** "Transfer file from VW..." follows whether the server's clipboard holds files. */
    void onRdpClipboardFilesAvailable(bool available);
    /** The server's file list arrived: asks for a folder, then downloads into it with a progress dialog. */
    void onFileDescriptorReady(ClipboardFileLoader *loader);

private:
    void wireRdpClipboardFiles(RdpEngine::Events &events);
    void startClipboardDownload(ClipboardFileLoader *loader, const QString &folder);
    QPointer<ClipboardFileLoader> m_clipboardLoader;  ///< lives on the RDP thread, with its session
    QPointer<QFileDialog> m_clipboardFolderDialog;     ///< deletes itself when answered
    QMetaObject::Connection m_transferFromConnection;
    // RDP plug-ins (viewerapplication_rdpplugins.cpp).
    void wireRdpPlugins();
    QMetaObject::Connection m_rdpPluginConnection;
};

#endif

// The viewer's application object: identity, log, language, the start
// settings, and the start and stop of the in-viewer proxy, the session and
// the bus client. Its members are spread over one source file per concern:
//   viewerapplication.cpp           construction and destruction
//   viewerapplication_startparams.cpp  the start source (sealed or refused)
//   viewerapplication_start.cpp     startApp, the proxy and the bus
//   viewerapplication_session.cpp   SPICE and RDP session start and stop
//   viewerapplication_settings.cpp  start settings applied, store groups
//   viewerapplication_messages.cpp  message boxes and the support link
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
#include <QString>

#include <memory>

class QSettings;
class EntryPoints;
class Rail;
class RailChannel;
class RailWindowsManager;

class ViewerApplication : public QApplication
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
    /** The monitor windows' full-screen and window mode; null in a build without them. */
    WindowModes *windowModes() const { return parts.windows.get(); }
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
    /** No screen a user could answer a dialog on (the offscreen and minimal platforms). */
    bool isHeadless() const;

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
    bool isMultimonMode() const { return multimonMode; }
    unsigned timeZoneRedirectionMode() const { return timeZoneRedirection; }
    int sessionOnLock() const { return sessionOnLockPolicy; }
    bool isKerberosAuth() const { return kerberosAuth; }
    bool isInitialFullscreen() const { return initialFullscreen; }
    const CliSettings &cli() const { return cliSettings; }

public Q_SLOTS:
    void startApp();
    static void forceQuit();
    void closeSession();
    void showErrorMessageBox(const QString &text);
    void showInfoMessageBox(const QString &text);
    void openSupportUrl();
    void setSessionName(const QString &name) { m_sessionName = name; }

    // RemoteApp mode (viewerapplication_remoteapp.cpp).
    /** Follows @p engine's frames and @p channel's RemoteApp client while they exist; the
     *  RemoteApp windows go with the engine. */
    void attachRemoteApp(EntryPoints *engine, RailChannel *channel);
    void detachRemoteApp();
    void onRailConnect(Rail *rail);
    void onRailDisconnect(const Rail *rail);
    void turnOnRailMode();
    void turnOnDesktopMode();
    static void setConnection(RailWindowsManager *manager, Rail *rail);
    bool rdpIsInRemoteApplicationMode() const;
    /** The RemoteApp window manager while the session is in RemoteApp mode, else null. */
    RailWindowsManager *remoteAppWindows() const { return railWindowsManager; }

private:
    bool startProxy(const ProxySettings &proxySettings);
    void startBus();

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
    bool proxyRunning = false;
    bool spiceRunning = false;
    bool rdpRunning = false;
    bool rdpRestarting = false;
    bool quitting = false;
    bool mainLoopRestartNeeded = false;
    bool usedKestravonBUS = false;
    SettingsMap spiceOrvaSettings;
    QString rdpSource;
    QString lastRdpSource;
    // RemoteApp mode: the session image the windows show (display 0), the engine and its channel.
    RailWindowsManager *railWindowsManager = nullptr;  ///< no parent; deleted with deleteLater
    QImage railImage;
    // The session's objects: gone with the session (the application may outlive it or be
    // destroyed around it).
    QPointer<EntryPoints> railEngine;
    QPointer<RailChannel> railChannel;
    QPointer<Rail> rail;
    QList<QMetaObject::Connection> railConnections;
};

#endif

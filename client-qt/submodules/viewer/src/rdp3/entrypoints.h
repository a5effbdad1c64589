#pragma once

// The viewer's RDP engine object: one FreeRDP 3 client instance, its
// callbacks, and the remote desktop copied into QImages. Configured on the
// GUI thread, then moved to the FreeRDP thread, which runs every callback.

#include "rdp_url_options.h"

#include <QImage>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QPoint>
#include <QRect>
#include <QSet>
#include <QStringList>
#include <QVector>

#include <freerdp/channels/disp.h>
#include <freerdp/client.h>
#include <freerdp/client/disp.h>
#include <freerdp/event.h>
#include <freerdp/freerdp.h>
#include <freerdp/graphics.h>
#include <freerdp/settings.h>

#include <atomic>
#include <functional>
#include <memory>

class DvcLoader;

class EntryPoints : public QObject
{
    Q_OBJECT
public:
    /** What the certificate prompt answers: FreeRDP's VerifyCertificateEx codes
     *  (0 reject, 1 trust and remember, 2 trust this session only). */
    using CertificatePrompt = std::function<DWORD(const QString &host, quint16 port, const QString &subject,
                                                  const QString &issuer, const QString &fingerprint, DWORD flags)>;

    /** One certificate as FreeRDP describes it. */
    struct CertificateDetails
    {
        QString subject;
        QString issuer;
        QString fingerprint;
    };
    /** Asked when the server presents another certificate than the one remembered
     *  for it in FreeRDP's known hosts; same answers as CertificatePrompt (1
     *  replaces the remembered certificate). */
    using ChangedCertificatePrompt =
        std::function<DWORD(const QString &host, quint16 port, const CertificateDetails &presented,
                            const CertificateDetails &remembered, DWORD flags)>;

    explicit EntryPoints(QObject *parent = nullptr);
    ~EntryPoints() override;

    freerdp *instance() const;
    rdpContext *context() const;
    rdpSettings *settings() const;

    /** Hands the argument list to FreeRDP's command-line parser. Passwords never
     *  reach the log: the line written is the masked form. */
    bool setArguments(const RdpUrl::ArgumentList &arguments);

    /** The prompt asked when a server certificate is not trusted by the
     *  system's store or FreeRDP's known hosts. Without one the certificate
     *  is rejected: a console prompt cannot answer inside a GUI program. */
    void setCertificatePrompt(CertificatePrompt prompt) { m_certificatePrompt = std::move(prompt); }
    /** The prompt asked when the server's certificate changed; without one the
     *  changed certificate is rejected. */
    void setChangedCertificatePrompt(ChangedCertificatePrompt prompt)
    {
        m_changedCertificatePrompt = std::move(prompt);
    }

    UINT32 getLastError() const;
    /** FreeRDP's text for the last error; empty when there is none. */
    QString getLastErrorText() const;
    /** Cancels a connection or reconnection in progress; callable from any thread. */
    void abortConnection();

    // --- keyboard and mouse (run on the FreeRDP thread) -------------------------
    // Codes are RDP scan codes: the make code, 0x100 for extended keys.
    void keyPress(unsigned scancode);
    void keyRelease(unsigned scancode);
    /** Presses every code in order, then releases them in the same order; an element 0xE0
     *  makes the code after it an extended key. */
    void keysPressAndRelease(const QVector<unsigned> &scancodes);
    /** Releases every key sent down and not yet up (the viewer lost the focus). */
    void forcedKeysRelease();
    void sendLockStates(unsigned flags);
    void sendMouseMove(const QPoint &position);
    void sendMousePress(Qt::MouseButton button);
    void sendMouseRelease(Qt::MouseButton button);
    void sendMousePressRelease();
    /** Sends @p delta (120 per notch) as wheel events of at most 255 each. */
    void sendMouseWheel(int delta, bool vertical, Qt::MouseButtons buttons = Qt::NoButton);
    /** The pointer flags of the wheel events sendMouseWheel sends for @p delta. */
    static QVector<quint16> wheelFlags(int delta, bool vertical);
    /** Keys held down now (read on the FreeRDP thread). */
    QSet<unsigned> pressedKeysForTest() const { return pressedKeys; }
    /** The server said it runs Windows (its general capability set). */
    bool isRemoteWindowsPlatform() const { return serverOsKnown && serverOsMajorType == 1; }

    // --- monitors ---------------------------------------------------------------
    /** Called by preConnect: the local screens the session uses, written into the settings. */
    bool detectMonitors(int *width, int *height);
    void setSavedMonitorsCount(int count) { savedMonitorsCount = count; }
    void appendSavedRemoteScreenGeometry(int index, const QRect &rect) { savedRemoteGeometries[index] = rect; }
    const QVector<DISPLAY_CONTROL_MONITOR_LAYOUT> &getMonitorsLayout() const { return monitorsLayout; }
    const QVector<DISPLAY_CONTROL_MONITOR_LAYOUT> &getLocalMonitorsLayout() const { return localMonitorsLayout; }
    int getMaxNumMonitors() const { return int(maxNumMonitors); }
    /** The numbers of the server's last Display Control Capabilities PDU as it sent them
     *  (all 0 before the first); callable from any thread. */
    struct DisplayControlCaps
    {
        quint32 maxNumMonitors = 0;
        quint32 maxMonitorAreaFactorA = 0;
        quint32 maxMonitorAreaFactorB = 0;
    };
    DisplayControlCaps displayControlCaps() const;
    QPoint getMonitorLocalShift() const { return monitorLocalShift; }
    QPoint getImageOffset() const { return imageOffset; }
    bool isMultimonDetected() const { return multimonDetected; }
    /** Sends @p layout 400 ms after the last of several calls, repaired against the local screens. */
    void sendMonitorsLayoutDeferred(const QVector<DISPLAY_CONTROL_MONITOR_LAYOUT> &layout);
    /** Sends @p layout through the display control channel as it is. */
    void sendMonitorsLayout(const QVector<DISPLAY_CONTROL_MONITOR_LAYOUT> &layout);
    static int rdpScreenOrientation(Qt::ScreenOrientation orientation);

    // --- run-time dynamic channels ----------------------------------------------
    /**
     * Loads a dynamic-channel plug-in into the session: into the running one
     * at once (on the engine's thread) when drdynvc runs, and into every later
     * connection. Its argument vector (argv[0] the name) stays allocated while
     * the plug-in is registered, since the plug-in may read it at any time.
     * Names other than [A-Za-z0-9_-]+ are refused before they become a
     * library name.
     */
    bool load_plugin(const QString &name, const QVector<QString> &args);
    /** Closes the plug-in's channels and removes it (a plug-in drdynvc loaded
     *  itself at the connection stays until the connection ends). */
    void unload_plugin(const QString &name);
    /** Plug-ins loaded into the running session and still registered (engine's thread). */
    QStringList runtimePlugins() const;
    bool isPluginLoaded(const QString &name) const { return loadedPlugins.contains(name); }
    /** The plug-in's argument vector while it is registered, else null. */
    const ADDIN_ARGV *pluginArguments(const QString &name) const { return loadedPlugins.value(name, nullptr); }
    /** The plug-in entry of @p name: FreeRDP's own, else lib<name>-client.so beside the program. */
    static PVIRTUALCHANNELENTRY load_plugin_entry(const char *name);
    /** Adds the urbdrc channel for "VID:PID#VID:PID" devices to the settings before connecting. */
    bool redirectUsbDevices(const QString &devices);

    void timerEvent(QTimerEvent *event) override;

Q_SIGNALS:
    void preConnected();
    void postConnected();
    void postDisconnected();
    void pointerChanged(const QImage &cursorImage, int hotX, int hotY);
    void primaryImageCreated(const QImage &primaryImage);
    void primaryImageInvalidated(int x, int y, const QImage &image);
    void displayInvalidate(int x, int y, int w, int h);
    void monitorsChanged(int id, int monitorsMax, const QVector<DISPLAY_CONTROL_MONITOR_LAYOUT> &monitorsConfig);
    /** The server's display control capabilities changed the monitors the session may have
     *  (at least 1, at most the screens detected). Emitted on the application's thread, like
     *  displayControlCapsChanged and right after it. */
    void monitorsMaxNumberChanged(int id, int monitorsMax);
    /** The server sent its display control capabilities: the last PDU's numbers as it sent
     *  them. Emitted on the application's thread; PDUs that come while a delivery waits for
     *  that thread only replace its numbers (a server sending them again and again queues
     *  one delivery, not one per PDU). */
    void displayControlCapsChanged(quint32 maxNumMonitors, quint32 maxMonitorAreaFactorA,
                                   quint32 maxMonitorAreaFactorB);
    void displayControlConnected();
    void displayControlDisconnected();
    void rdpdrConnected();
    void rdpdrDisconnected();
    /** A layout went to the server (after repair); for logs and tests. */
    void monitorsLayoutSent(const QVector<DISPLAY_CONTROL_MONITOR_LAYOUT> &layout);

private:
    struct ClientContext;
    static BOOL clientNew(freerdp *instance, rdpContext *context);
    static BOOL loadChannels(freerdp *instance);
    static void clientFree(freerdp *instance, rdpContext *context);
    static BOOL preConnect(freerdp *instance);
    static BOOL postConnect(freerdp *instance);
    static void postDisconnect(freerdp *instance);
    static void postFinalDisconnect(freerdp *instance);
    static DWORD verifyCertificateEx(freerdp *instance, const char *host, UINT16 port, const char *commonName,
                                     const char *subject, const char *issuer, const char *fingerprint, DWORD flags);
    static DWORD verifyChangedCertificateEx(freerdp *instance, const char *host, UINT16 port, const char *commonName,
                                            const char *subject, const char *issuer, const char *fingerprint,
                                            const char *oldSubject, const char *oldIssuer, const char *oldFingerprint,
                                            DWORD flags);
    static BOOL updateBeginPaint(rdpContext *context);
    static BOOL updateEndPaint(rdpContext *context);
    static BOOL updateDesktopResize(rdpContext *context);
    static BOOL pointerNew(rdpContext *context, rdpPointer *pointer);
    static void pointerFree(rdpContext *context, rdpPointer *pointer);
    static BOOL pointerSet(rdpContext *context, rdpPointer *pointer);
    static BOOL pointerSetNull(rdpContext *context);
    static BOOL pointerSetDefault(rdpContext *context);
    static BOOL pointerSetPosition(rdpContext *context, UINT32 x, UINT32 y);
    static void onChannelConnected(void *context, const ChannelConnectedEventArgs *e);
    static void onChannelDisconnected(void *context, const ChannelDisconnectedEventArgs *e);
    static void onActivated(void *context, const ActivatedEventArgs *e);
    static void onGraphicsReset(void *context, const GraphicsResetEventArgs *e);
    static UINT onDisplayControlCaps(DispClientContext *context, UINT32 maxNumMonitors, UINT32 factorA,
                                     UINT32 factorB);
    /** Runs on the application's thread: emits the capabilities waiting there. */
    void deliverDisplayControlCaps();
    static EntryPoints *fromInstance(freerdp *instance);
    static EntryPoints *fromContext(rdpContext *context);

    bool copyFrame(int x, int y, int w, int h, QImage *out) const;
    /** Runs @p work now on the engine's thread, or queued from another thread. */
    void runOnEngineThread(const std::function<void()> &work);

    void sendKey(bool down, unsigned scancode);
    rdpInput *input() const { return m_context ? m_context->input : nullptr; }

    rdpContext *m_context = nullptr;
    CertificatePrompt m_certificatePrompt;
    ChangedCertificatePrompt m_changedCertificatePrompt;

    struct MonitorInfo
    {
        QRect geometry;
        QRect remoteGeometry;
        QRect logicalGeometry;
        QRect workArea;
        double physicalWidth = 0;
        double physicalHeight = 0;
        int orientation = 0;
        int scale = 100;
        bool primary = false;
    };
    bool isExistsMonitorWithSameParameters(const MonitorInfo &info) const;
    void syncMonitorsLayout(QVector<DISPLAY_CONTROL_MONITOR_LAYOUT> &layout) const;
    void syncSingleMonitorConfiguration(int *width, int *height, bool useGeometry);

    int layoutTimerId = 0;
    DispClientContext *dispContext = nullptr;
    pcDispCaps chainedDisplayControlCaps = nullptr;
    void *rdpdrContext = nullptr;
    void *drdynvcPlugin = nullptr;
    int savedMonitorsCount = 0;
    /** Written by the display control channel's thread, read by the others. */
    std::atomic<unsigned> maxNumMonitors{16};
    /** The last capabilities and whether a delivery of them waits for the application's thread. */
    mutable QMutex capsMutex;
    DisplayControlCaps lastCaps;
    bool capsDeliveryPending = false;
    quint64 capsReplaced = 0; ///< PDUs whose numbers a later one replaced before their delivery
    quint64 capsWithoutMonitors = 0; ///< PDUs allowing no monitor
    bool capsReceived = false;
    quint64 layoutsRefused = 0; ///< layouts not sent while the server allowed no monitor
    QVector<DISPLAY_CONTROL_MONITOR_LAYOUT> monitorsLayout;
    QVector<DISPLAY_CONTROL_MONITOR_LAYOUT> localMonitorsLayout;
    QVector<DISPLAY_CONTROL_MONITOR_LAYOUT> pendingMonitorsLayout;
    QPoint monitorLocalShift;
    QPoint imageOffset;
    bool multimonDetected = false;
    bool remoteApplicationMode = false;
    QVector<MonitorInfo> monitorInfos;
    int detectedMonitorsCount = 0;
    QMap<int, QRect> savedRemoteGeometries;
    unsigned serverOsMajorType = 0;
    bool serverOsKnown = false;
    QMap<QString, ADDIN_ARGV *> loadedPlugins;
    std::unique_ptr<DvcLoader> m_dvc; ///< freed after the FreeRDP context, whose drdynvc calls into it
    QSet<unsigned> pressedKeys;
    bool rightAltPressed = false;
    QPoint lastMousePosition;
    mutable QMutex pointerMutex;
    rdpPointer *currentPointer = nullptr;
};

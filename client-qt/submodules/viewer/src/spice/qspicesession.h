// The viewer's wrapper of the library's SpiceSession: creation and opening
// from the settings map, one Qt wrapper per announced channel, reconnection
// after a lost connection, statistics and closing.
#ifndef VIEWER_SPICE_QSPICESESSION_H
#define VIEWER_SPICE_QSPICESESSION_H

#include "qspiceobject.h"
#include "qspicesessionstatistics.h"
#include "spicecontext.h"

#include <QAtomicInt>
#include <QMutex>
#include <QPair>
#include <QVector>
#include <QStringList>

#include <memory>

typedef struct _SpiceSession SpiceSession;
typedef struct _SpiceChannel SpiceChannel;

class OrvaHardwareAuthTpm;
class QSpiceChannel;
class QSpiceCursorChannel;
class QSpiceDisplayChannel;
class QSpiceInputsChannel;
class QSpiceMainChannel;
class QSpicePlaybackChannel;
class QSpicePortChannel;
class QSpiceRecordChannel;
class QSpiceSharingDirManager;
class QSpiceUSBRedirChannel;
class QSpiceUsbDeviceManager;
class QSpiceWebDAVChannel;
class QEventLoop;
class QTimer;

/**
 * Created and configured on the Qt thread, then moved to the GLib thread
 * (GLibThread) before the thread starts; openSession() and closeSession()
 * are reached there through queued signals, and every slot runs there.
 * The shared-folder manager stays on the Qt thread.
 */
class QSpiceSession : public QSpiceObject
{
    Q_OBJECT
public:
    static constexpr int kMaxDisplays = 8;
    static constexpr int kMaxPorts = 8;
    static constexpr int kMaxUsbRedir = 16;
    /** How long a deleted session waits, on its thread, for its channels to end. */
    static constexpr int kChannelsEndMs = 3000;

    explicit QSpiceSession(const SpiceAppContext &context = SpiceAppContext());
    ~QSpiceSession() override;

    SpiceSession *session() const { return reinterpret_cast<SpiceSession *>(m_gobject); }
    const SpiceAppContext &context() const { return m_context; }

    bool isInitialized() const { return m_initialized; }
    /** With multi-monitor mode off only display 0 is taken (and linked). */
    void setMultimonModeEnabled(bool enabled);
    bool isMultimonModeEnabled() const { return m_multimonEnabled; }
    void setStartReconnectionDelay(int seconds);
    int startReconnectionDelay() const { return m_startReconnectionDelay.loadAcquire(); }
    void setReconnectAttemptsCount(int count) { m_reconnectAttempts.storeRelease(count); }
    int reconnectAttemptsCount() const { return m_reconnectAttempts.loadAcquire(); }
    int currentAttempt() const { return m_currentAttempt; }
    bool isReconnectCanceled() const { return m_reconnectCanceled.loadAcquire() != 0; }
    /** The user's Cancel, from any thread: true when it counts (a reconnection
     *  is under way), false when the connection was made again first. */
    bool cancelReconnection();
    void setFallbackImpossible() { m_fallbackImpossible.storeRelease(1); }
    bool isFallbackImpossible() const { return m_fallbackImpossible.loadAcquire() != 0; }
    bool isConnectionWasEstablishedEarlier() const { return m_establishedEarlier.loadAcquire() != 0; }
    bool isUsbDisabled() const { return m_usbDisabled; }
    bool hasOrvaExtension() const;

    QSpiceMainChannel *getMainChannel() const { return m_main; }
    QSpiceInputsChannel *getInputs() const { return m_inputs; }
    QSpiceCursorChannel *getCursors(int id) const;
    QSpiceDisplayChannel *getDisplays(int id) const;
    QSpicePlaybackChannel *getPlayback() const { return m_playback; }
    QSpiceRecordChannel *getRecord() const { return m_record; }
    QSpicePortChannel *getPort(int id) const;
    QSpiceUSBRedirChannel *getUsbRedir(int id) const;
    QSpiceWebDAVChannel *getWebDav() const { return m_webdav; }
    QSpiceSharingDirManager *getSharingDirManager() const { return m_sharingDirManager; }
    /** The USB redirection manager; null when the library gave the session none. */
    QSpiceUsbDeviceManager *getUsbDevManager() const { return m_usbManager; }
    /** The smart-card readers of the connection before the main channel last closed
     *  (a pcsc_reader_info snapshot), or null; freeSessionSCReaders() releases it. */
    void *getSessionSCReaders() const { return m_previousReaders; }
    void freeSessionSCReaders();
    OrvaHardwareAuthTpm *getOrvaHardwareAuthTpm() const { return m_tpm.get(); }
    QSpicePortChannel *getKstvStreamAlias() const { return m_webcamPort; }
    QSpicePortChannel *getKstvPrinterAlias() const { return m_printerPort; }
    QSpicePortChannel *getKstvPcscAlias() const { return m_smartcardPort; }

    void disconnectChannels();

    /** Fills the library's per-type channel priorities and DSCP marks from group
     *  "kestravon" and ORVA_CHANNELS_DSCP; on the Qt thread, before the move. */
    void setOrvaChannelsSettings(const SettingsMap &settings);

    /** A stored password "type:data" as plain text. @p ok is false for a type
     *  that is not known, a blowfish value that cannot be decoded (no key,
     *  bad data or padding) or one that decodes to an empty text. */
    static QString decodePassword(const QString &password, const QString &key, bool *ok = nullptr);

    void closeSession();
    void destroyAllChannels();
    /** Closes the session and deletes the wrapper; on its thread. Called while the
     *  wrapper waits for the user's answer after the last reconnection attempt
     *  (a nested event loop), the wait ends as a No and the wrapper is deleted
     *  once it has returned. */
    void release();

public Q_SLOTS:
    bool openSession(const SettingsMap &settings);
    bool openSession(const QString &uri, const QString &password);

Q_SIGNALS:
    void sessionOpeningFailed();
    void agentConnected(bool connected);
    void errorConnecting(int spiceChannelEvent);
    void errMsg(QString message);
    void infoMsg(QString message);
    void warnRedirectDevicesMessages(QStringList messages);
    void mainChannelCreated(QSpiceMainChannel *channel);
    void mainChannelDestroyed();
    void displayChannelCreated(QSpiceDisplayChannel *channel);
    void displayChannelDestroyed(int id);
    void inputsChannelCreated(QSpiceInputsChannel *channel);
    void inputsChannelDestroyed(int id);
    void cursorChannelCreated(QSpiceCursorChannel *channel);
    void cursorChannelDestroyed(int id);
    void usbRedirChannelCreated(QSpiceUSBRedirChannel *channel);
    void usbRedirChannelDestroyed(int id);
    void webDavChannelCreated(QSpiceWebDAVChannel *channel);
    void webDavChannelDestroyed(int id);
    void notifyName(QString name);
    void mainChannelClosed();
    void responseStatistic(QSpiceSessionStatistics value);
    void channelNew(int type, int id);
    void channelStateChanged(int type, int id, bool opened);
    void channelTcpConnectionEstablished(int type, int id, int dscp, int priority, int outgoneTcpPort);
    void portChannelAlias(int id, QString alias);
    void webcamOpened(int id, bool opened);
    void printerOpened(int id, bool opened);
    void smartcardOpened(int id, bool opened);
    void micOpened(bool opened);
    void connectionLost();
    void reconnectAttemptsStatusChanged(int currentAttempt, int amountAttempts);
    void reconnectSuccess();
    void reconnectFailed();
    void mustRepeatReconnectResultReceived(int answer);
    void reconnectionProcessStarted();
    void forwardMic(bool state);

public Q_SLOTS:
    void mainChannelErrorConnectingHl(int event);
    void portChannelName(int id, QString name);
    void portChannelOpened(int id, bool opened);
    void requestStatistic();
    void setReconnectCanceled();
    /** The user's Cancel: a pending reconnection attempt (waiting for its
     *  delay, or for a server that has not answered yet) ends now. */
    void stopPendingAttempt();
    int waitMustRepeatReconnectResult();
    void mainChannelStateChanged(int type, int id, bool opened);
    void executeReconnectAttempt();
    /** Remembered USB redirections, when the main channel opens. */
    void restoreUsbRedirection();
    /** The USB dialog's accepted choice, relayed to the manager and remembered. */
    void onUsbAcceptState(const QVector<QPair<QString, bool>> &states);
    /** The USB dialog's auto-connect switch, relayed to the manager and remembered. */
    void onUsbAutoConnectActivated(bool on);

private:
    friend class QSpiceSessionHelper;
    void init();
    void applyChannelCounts();
    void channelNewHl(SpiceChannel *channel);
    void channelDestroyHl(SpiceChannel *channel);
    void initQtCallbacks(QSpiceChannel *channel);
    void initQtCallbacks(QSpiceMainChannel *channel);
    void initQtCallbacks(QSpicePortChannel *channel);
    void destroyMainChannel();
    void destroyDisplayChannel(int id);
    void destroyCursorChannel(int id);
    void destroyInputsChannel();
    void destroyPlaybackChannel();
    void destroyRecordChannel();
    void destroyPortChannel(int id);
    void destroyUSBRedirChannel(int id);
    void destroyWebDAVChannel();
    void applyTcpKeepAliveParameters();
    void startReconnectTimer();
    void stopReconnectTimer();
    void scheduleReconnectAttemptOrFinishSession();
    /** Runs after the library's pending disconnect (a lower-priority idle source): a reconnection
     *  attempt held back for it starts now. */
    static int disconnectFinished(void *self);
    void failOpening(const QString &message);
    // The device parts of the session (qspicesession_devices.cpp).
    void initDevices();
    void openDevices(const SettingsMap &settings);
    void closeDevices();
    void endUsbRedirection();
    void devicesMainChannelStateChanged(int type, int id, bool opened);

    SpiceAppContext m_context;
    QSpiceMainChannel *m_main = nullptr;
    QSpiceCursorChannel *m_cursors[kMaxDisplays] = {};
    QSpiceDisplayChannel *m_displays[kMaxDisplays] = {};
    QSpiceInputsChannel *m_inputs = nullptr;
    QSpicePlaybackChannel *m_playback = nullptr;
    QSpicePortChannel *m_ports[kMaxPorts] = {};
    QSpicePortChannel *m_webcamPort = nullptr;
    QSpicePortChannel *m_printerPort = nullptr;
    QSpicePortChannel *m_smartcardPort = nullptr;
    QSpiceRecordChannel *m_record = nullptr;
    QSpiceUSBRedirChannel *m_usbRedir[kMaxUsbRedir] = {};
    QSpiceWebDAVChannel *m_webdav = nullptr;
    QSpiceSharingDirManager *m_sharingDirManager = nullptr;
    QSpiceUsbDeviceManager *m_usbManager = nullptr;  ///< child: moves to the GLib thread with the session
    void *m_previousReaders = nullptr;
    std::unique_ptr<OrvaHardwareAuthTpm> m_tpm;
    QAtomicInt m_establishedEarlier{0};
    QAtomicInt m_reconnectCanceled{0};
    // The user's answer after a failed round (1 try again), kept as it is
    // given; none until then.
    static constexpr int kNoAnswer = -1;
    QAtomicInt m_reconnectAnswer{kNoAnswer};
    // The user's Cancel counts for the reconnection under way, from the loss
    // until the connection is made again: one that comes once it is made (it
    // crossed the success) changes nothing, and a later loss is retried. The
    // lock keeps a Cancel from the GUI thread and the success apart.
    QMutex m_cancelLock;
    bool m_reconnecting = false;  ///< under m_cancelLock
    QAtomicInt m_startReconnectionDelay{5};
    QAtomicInt m_reconnectAttempts{10};
    QAtomicInt m_fallbackImpossible{0};
    int m_currentAttempt = 0;
    QTimer *m_reconnectTimer = nullptr;
    // The library refuses a connect while its own disconnect is still pending
    // (an idle callback): the source that follows it, and whether an attempt waits for it.
    unsigned m_disconnectWait = 0;
    bool m_attemptAfterDisconnect = false;
    QEventLoop *m_answerWait = nullptr;  ///< the wait for the user's answer, while it runs
    bool m_releaseRequested = false;
    bool m_initialized = false;
    bool m_usbDisabled = true;
    bool m_multimonEnabled = false;
    bool m_mainOpen = false;  // the main channel is open now
    // Of the main channel's last opening: whether the server has announced
    // its channels since, whether it was the session's first, and the
    // reconnection attempt it ended.
    bool m_serverAnswered = true;
    bool m_firstOpening = false;
    int m_attemptOfOpening = 0;
    bool m_attemptInFlight = false;  // a reconnection attempt's connect runs
};

#endif

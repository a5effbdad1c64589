#include "windows/spicesessionparts.h"

#include "hidpi-helper.h"
#include "keyboard.h"
#include "monitor-manager.h"
#include "reconnect-window.h"
#include "windows/channelhandover.h"
#include "windows/monitorareaviewer.h"
#include "windows/monitorareaviewersmanager.h"
#include "windows/monitorareawidget.h"
#include "windows/viewerclipboard.h"
#include "windows/vm_state_widget.h"

#include "glibthread.h"
#include "monitordata.h"
#include "qspicecursorchannel.h"
#include "qspicedisplaychannel.h"
#include "qspiceinputschannel.h"
#include "qspicemainchannel.h"
#include "qspicesession.h"
#include "qspicesharingdirmanager.h"
#include "qspiceusbdevicemanager.h"
#include "usbdevicewidget.h"
#include "vdi_pcsc.h"

#include <handover/threadlinks.h>
#include <liblog/log.hpp>

#include <QApplication>
#include <QGuiApplication>
#include <QMutex>
#include <QPointer>
#include <QScreen>
#include <QWindow>

#include <functional>
#include <map>
#include <memory>

namespace {

class SpiceSessionParts : public QObject, public SpiceSessionLayer
{
public:
    bool start(const SpiceStart &start) override;
    void stop() override;
    void showStateWindow(int mode) override;
    void setClipboardShared(bool shared) override;
    void copyFilesToGuest() override;
    bool hasUsbDeviceManager() const override;
    bool connectUsbDialog(UsbDeviceWidget *dialog) override;
    bool hasSharingDirManager() const override;
    QString sharedDirectory() const override;
    void shareDirectory(const QString &folder, bool readOnly) override;
    bool redirectHomeDirectoryOnStart() override;
    ~SpiceSessionParts() override
    {
        stop();
        // Its question has returned by now (see stop()).
        delete m_reconnectWindow.data();
    }

    bool haveWindow(QWindow *window) const override;
    bool hasInputs() const override { return m_inputs && m_inputs->alive(); }
    bool hasMainChannel() const override { return m_main && m_main->alive(); }
    bool hasOrvaExtension() const override { return m_orvaExtension.loadAcquire() != 0; }
    void keyboardHasFocus() override;
    void keyboardLostFocus() override;
    int guestKeyModifiers() const override;
    QPair<QString, QString> guestKeyboardLayout() const override;
    void inputsSetKeyLocks(uint locks) override;
    void guestSwitchKeyboardLayout(const QString &country, const QString &name) override;
    void forcedKeysRelease() override;
    void keysPressAndRelease(const QVector<uint> &codes) override;
    void setupTimezone() override;
    void setupSystemTime() override;
    void setFilecopyBandwidth(int value) override;
    void setSessionBandwidth(int value) override;
    bool displayAlignDisabled() const override { return m_displayAlignDisabled.loadAcquire() != 0; }
    bool displayPositionDisabled() const override { return m_displayPositionDisabled.loadAcquire() != 0; }
    void setDisableDisplayAlign(bool disable) override;
    void setDisableDisplayPosition(bool disable) override;

private:
    static bool readMainFlag(QSpiceMainChannel *main, const char *property);
    void wireMain(QSpiceMainChannel *channel);
    void joinKeyboardLayouts();
    template <class Channel, class Work>
    static void queue(const SharedChannel<Channel> &channel, Work work);
    void mainChannelReady(const SharedChannel<QSpiceMainChannel> &handle);
    void inputsChannelReady(const SharedChannel<QSpiceInputsChannel> &handle);
    void startReconnectWindow(const SpiceStart &start);
    void endSession(SessionEnd how);

    DisplayData *display(int id);
    QList<MonitorAreaViewer *> windowsOf(int id) const;
    void bindWindow(const MonitorDataIndex &index);
    void applyHostName(const MonitorDataIndex &index, MonitorAreaViewer *window) const;
    void wireDisplay(QSpiceDisplayChannel *channel, int id);
    void wireCursor(QSpiceCursorChannel *channel, int id);
    void primaryCreated(int id, const QImage &image, const PixelGuardPtr &guard);
    void monitorsChanged(int id, int monitorsMax, const QVector<SpiceDisplayMonitorConfig> &monitors);
    void wireInputs(const SharedChannel<QSpiceInputsChannel> &handle, QSpiceInputsChannel *inputs,
                    const MonitorDataIndex &index, MonitorAreaViewer *window);
    void enrichmentOfDisplaysMonitorsData(QMap<int, QMap<int, MonitorData>> &displays) const;
    void enrichmentOfMonitorData(MonitorData &data, const MonitorDataIndex &index) const;
    void startWindows(const SpiceStart &start);

    QSpiceSession *m_session = nullptr;
    SpiceSessionHost *m_host = nullptr;
    int m_displayBandwidth = 0;
    QAtomicInt m_orvaExtension{0};
    QAtomicInt m_displayAlignDisabled{0};     ///< the main channel's "disable-display-align"
    QAtomicInt m_displayPositionDisabled{0};  ///< and "disable-display-position", as last set
    GLibThread *m_thread = nullptr;
    // The channels the GUI thread knows (set on it), and the live ones as the
    // GLib thread made them (touched only there).
    SharedChannel<QSpiceInputsChannel> m_inputs;
    SharedChannel<QSpiceMainChannel> m_main;
    SharedChannel<QSpiceInputsChannel> m_liveInputs;
    SharedChannel<QSpiceMainChannel> m_liveMain;
    QPointer<ReconnectWindow> m_reconnectWindow;
    bool m_reconnectDeclinedByUser = false;  ///< Cancel, or No to trying again
    std::shared_ptr<MonitorManager> m_monitors;
    std::shared_ptr<MonitorAreaViewersManager> m_windows;
    std::map<int, bool> m_guestMonitors;  // display id -> the guest reported its monitors
    std::unique_ptr<ViewerClipboard> m_clipboard;
    std::unique_ptr<VM_State_Widget> m_stateWidget;
    kstv::ThreadLinks m_stateLinks; ///< the session's links into the statistics window
    QString m_hostName;          ///< the start's host name; the session's own name wins
    QString m_sessionName;       ///< the session's "name" property, as last announced
    ViewerClipboard::Direction m_clipboardDirection = ViewerClipboard::BothWays;
};

bool SpiceSessionParts::start(const SpiceStart &s)
{
    SpiceAppContext context;
    context.debug = s.cli.debug != 0 || !qEnvironmentVariableIsEmpty("KSTV_DEBUG");
    context.hardwareTpm = s.cli.tpmAuth;
    context.credentialsUser = s.cli.credentials.username;
    context.credentialsPassword = s.cli.credentials.password;
    context.credentialsDomain = s.cli.credentials.domain;
    context.audioLatencyMs = s.cli.audioLatency;
    context.settings = s.settings;
    // The host keyboard through XKB: the guest's lock keys and layout switches
    // are mirrored on it, and its own layout switches reach the guest.
    context.setHostKeyboardLocks = [](uint locks) {
        QVector<uint> codes;
        for (quint32 code : keyboard::setKeyboardLocks(keyboard::KeyboardLocks(int(locks))))
            codes << uint(code);
        return codes;
    };
    context.setHostKeyboardLayout = [](const QString &country, const QString &name) {
        keyboard::setKeyboardLayout(keyboard::KeyboardLayout{country, name});
    };
    context.createKeyboardLayoutWatcher = [](QObject *parent, std::function<void(int, QString, QString)> onSwitch) {
        auto *watcher = new keyboard::KeyboardLayoutWatcher(parent);
        QObject::connect(watcher, &keyboard::KeyboardLayoutWatcher::layoutSwitched, watcher,
                         [onSwitch](int group, QString country, QString name) { onSwitch(group, country, name); });
        return static_cast<QObject *>(watcher);
    };
    context.usbStore = s.usbStore;
    // The readers forwarded when the main channel closes are forwarded again after a reconnection.
    context.snapshotSmartcardReaders = [] { return static_cast<void *>(get_inf_readers()); };
    context.freeSmartcardReaders = [](void *list) { free_info_readers(static_cast<pcsc_reader_info **>(list)); };
    if (s.deviceJoints)
        s.deviceJoints(context);

    // The application object answers the windows' close and Disconnect, and
    // ends the viewer: there is no session without it.
    if (s.host == nullptr) {
        KSTV_LOG(LOG_ERROR, "[spice session] no application object to run the session for\n");
        return false;
    }
    // The application object makes the monitor model and windows and places
    // the windows: the session only feeds them.
    if (!s.monitors || !s.windows) {
        KSTV_LOG(LOG_ERROR, "[spice session] no monitor windows to show the session in\n");
        return false;
    }
    m_host = s.host;
    m_hostName = s.hostName;
    m_sessionName.clear();
    m_displayBandwidth = s.displayBandwidth;
    m_monitors = s.monitors;
    m_windows = s.windows;
    // After the manager made the window (connected first).
    connect(m_monitors.get(), &MonitorManager::monitorCreated, this,
            [this](const MonitorDataIndex &index) { bindWindow(index); });
    // Windows resized together ask for their sizes in one layout, which the
    // model publishes (below).
    connectSizeEdits(m_windows.get(), m_monitors.get(), this);
    // A layout the monitor model publishes (the "Monitors" dialog, a restored
    // layout) is what the guest is asked for.
    connect(m_monitors.get(), &MonitorManager::displaysMonitorsSet, this,
            [this](QMap<int, QMap<int, MonitorData>> displays) {
                if (!hasMainChannel() || displays.isEmpty())
                    return;
                enrichmentOfDisplaysMonitorsData(displays);
                queue(m_main, [displays](QSpiceMainChannel *main) { main->displaysMonitorsSet(displays); });
            });

    m_session = new QSpiceSession(context);
    if (!m_session->isInitialized()) {
        delete m_session;
        m_session = nullptr;
        return false;
    }
    // The toolbars show the session's name once it has one.
    connect(m_session, &QSpiceSession::notifyName, this, [this](QString name) {
        m_sessionName = name;
        if (!m_windows)
            return;
        const auto &windows = m_windows->monitors();
        for (auto it = windows.cbegin(); it != windows.cend(); ++it)
            applyHostName(it.key(), it.value());
    });
    if (s.sessionCreated)
        s.sessionCreated(m_session);
    if (QSpiceSharingDirManager *folders = m_session->getSharingDirManager())
        folders->setSessionType(s.orva ? QSpiceSharingDirManager::SESSION_TYPE_ORVA
                                        : QSpiceSharingDirManager::SESSION_TYPE_SPICE);
    m_session->setMultimonModeEnabled(s.multimon);
    m_session->setReconnectAttemptsCount(s.reconnectAttempts);
    g_object_set(m_session->session(), "keepalive-timeout", guint(s.keepAliveSeconds), nullptr);
    // How long a server may take to answer the connection (--timeout or
    // KSTV_TIMEOUT, 60 s unless set); one that stays silent longer is
    // given up on as unreachable.
    const guint connectTimeout = s.cli.timeout >= 1 && s.cli.timeout <= 600 ? guint(s.cli.timeout) : 60u;
    KSTV_LOG(LOG_INFO, "[spice session] connect timeout %u s\n", connectTimeout);
    g_object_set(m_session->session(), "connect-timeout", connectTimeout, nullptr);
    m_session->setOrvaChannelsSettings(s.settings);

    // Channel wrappers are announced on the GLib thread; their signals are
    // connected there, before they can fire, and reach this object queued.
    connect(m_session, &QSpiceSession::displayChannelCreated, m_session,
            [this](QSpiceDisplayChannel *channel) { wireDisplay(channel, channel->channelId()); },
            Qt::DirectConnection);
    connect(m_session, &QSpiceSession::cursorChannelCreated, m_session,
            [this](QSpiceCursorChannel *channel) { wireCursor(channel, channel->channelId()); }, Qt::DirectConnection);
    connect(m_session, &QSpiceSession::mainChannelCreated, m_session,
            [this](QSpiceMainChannel *channel) {
                wireMain(channel);
                joinKeyboardLayouts();
                // The display flags as the new channel starts, read here on its own
                // thread and kept for the GUI thread, which is told of the channel next.
                m_displayAlignDisabled.storeRelease(readMainFlag(channel, "disable-display-align") ? 1 : 0);
                m_displayPositionDisabled.storeRelease(readMainFlag(channel, "disable-display-position") ? 1 : 0);
            },
            Qt::DirectConnection);
    connect(m_session, &QSpiceSession::inputsChannelCreated, m_session, [this] { joinKeyboardLayouts(); },
            Qt::DirectConnection);
    // Whether the server speaks the Orva extension is known once the main
    // channel has linked; read on the GLib thread, kept for the GUI thread.
    connect(m_session, &QSpiceSession::channelStateChanged, m_session,
            [this](int type, int, bool opened) {
                if (type == 1 && opened)
                    m_orvaExtension.storeRelease(m_session->hasOrvaExtension() ? 1 : 0);
            },
            Qt::DirectConnection);
    connect(m_session, &QSpiceSession::inputsChannelDestroyed, this,
            [this](int id) { m_host->disconnectInputsFromWidget(id); });
    startWindows(s);
    // The GUI thread hears of each main and inputs channel through a handle
    // made here, on the GLib thread, while the wrapper surely lives, and
    // emptied here before the wrapper is deleted (the session announces the
    // removal first). A wrapper already gone when the GUI thread gets to it
    // is never used there.
    handOverChannel(m_session, this, &QSpiceSession::mainChannelCreated, &QSpiceSession::mainChannelDestroyed,
                    m_liveMain, [this](const SharedChannel<QSpiceMainChannel> &handle) { mainChannelReady(handle); });
    handOverChannel(m_session, this, &QSpiceSession::inputsChannelCreated, &QSpiceSession::inputsChannelDestroyed,
                    m_liveInputs,
                    [this](const SharedChannel<QSpiceInputsChannel> &handle) { inputsChannelReady(handle); });
    startReconnectWindow(s);
    connect(m_session, &QSpiceSession::sessionOpeningFailed, this, [this] {
        if (m_session == nullptr)
            return;
        if (m_reconnectDeclinedByUser)
            KSTV_LOG(LOG_INFO, "[spice session] the user canceled the reconnection\n");
        else
            KSTV_LOG(LOG_ERROR, "[spice session] opening failed\n");
        endSession(m_reconnectDeclinedByUser ? SessionEnd::ByUser : SessionEnd::Failure);
    });
    // The session reports a connection it gives up on (reconnection
    // included) once; the user is told why, and the viewer then ends with
    // its failure code.
    connect(m_session, &QSpiceSession::errorConnecting, this, [this](int event) {
        if (m_session == nullptr)
            return;
        KSTV_LOG(LOG_ERROR, "[spice session] the session ends: connection error %d\n", event);
        if (m_reconnectWindow)
            m_reconnectWindow->hide();
        m_host->connectionFailed(event);
    });
    SpiceSessionHost *host = m_host;
    connect(m_session, &QSpiceSession::errMsg, this, [host](QString text) { host->sessionMessage(true, text); });
    connect(m_session, &QSpiceSession::infoMsg, this, [host](QString text) { host->sessionMessage(false, text); });
    // What the in-viewer proxy follows.
    connect(m_session, &QSpiceSession::reconnectionProcessStarted, this, [this] { m_host->reconnectionProcessStarted(); });
    connect(m_session, &QSpiceSession::channelTcpConnectionEstablished, this,
            [this](int type, int id, int dscp, int priority, int port) {
                m_host->channelTcpConnectionEstablished(type, id, dscp, priority, port);
            });

    m_thread = new GLibThread;
    m_session->moveToThread(m_thread);
    m_thread->start();
    m_session->setGProperty("server-fqdn", s.serverFqdn);

    QSpiceSession *session = m_session;
    const SettingsMap settings = s.settings;
    QMetaObject::invokeMethod(session, [session, settings] { session->openSession(settings); }, Qt::QueuedConnection);
    return true;
}

// On the GLib thread, as the channel is announced: its reports queue to the
// application object on the GUI thread.
void SpiceSessionParts::wireMain(QSpiceMainChannel *channel)
{
    SpiceSessionHost *host = m_host;
    connect(channel, &QSpiceMainChannel::agentConnected, this, [host](bool on) { host->agentConnected(on); });
    connect(channel, &QSpiceMainChannel::mainAgentConnected, this,
            [host](bool on, int caps) { host->mainAgentConnected(on, caps); });
    connect(channel, &QSpiceMainChannel::mainResponseTime, this, [host](gint32 t) { host->mainResponseTime(t); });
    connect(channel, &QSpiceMainChannel::mainSetupTime, this, [host](gint32 t) { host->mainSetupTime(t); });
    connect(channel, &QSpiceMainChannel::mainSetupTimeFail, this, [host](gint code) { host->mainSetupTimeFail(code); });
    connect(channel, &QSpiceMainChannel::mainResponseTimezone, this,
            [host](QString name, QString abbreviation, gint32 transition, gint offset, gint dst) {
                host->mainResponseTimezone(name, abbreviation, transition, offset, dst);
            });
    connect(channel, &QSpiceMainChannel::mainSetupTimezone, this,
            [host](gint32 t, QString name, QString abbreviation, gint32 transition, gint offset, gint dst) {
                host->mainSetupTimezone(t, name, abbreviation, transition, offset, dst);
            });
    connect(channel, &QSpiceMainChannel::mainSetupTimezoneFail, this,
            [host](gint code) { host->mainSetupTimezoneFail(code); });
    connect(channel, &QSpiceMainChannel::mainLoginSessionNew, this,
            [host](QString name, bool known, bool user) { host->mainLoginSessionNew(name, known, user); });
    connect(channel, &QSpiceMainChannel::mainLoginSessionLock, this,
            [host](QString name, bool known, bool user) { host->mainLoginSessionLock(name, known, user); });
    connect(channel, &QSpiceMainChannel::mainLoginSessionUnlock, this,
            [host](QString name, bool known, bool user) { host->mainLoginSessionUnlock(name, known, user); });
    connect(channel, &QSpiceMainChannel::mainLoginSessionRemoved, this,
            [host](QString name, bool known, bool user) { host->mainLoginSessionRemoved(name, known, user); });
    connect(channel, &QSpiceMainChannel::sharingDirEnableStatus, this,
            [host](guint enabled) { host->sharingDirEnableStatus(unsigned(enabled)); });
}

// On the GLib thread: the guest's own layout switches and its answers to
// ours go from the main channel to the inputs channel, once both exist.
void SpiceSessionParts::joinKeyboardLayouts()
{
    QSpiceMainChannel *main = m_session != nullptr ? m_session->getMainChannel() : nullptr;
    QSpiceInputsChannel *inputs = m_session != nullptr ? m_session->getInputs() : nullptr;
    if (main == nullptr || inputs == nullptr)
        return;
    connect(main, &QSpiceMainChannel::mainChangeKeyboardLayout, inputs, &QSpiceInputsChannel::guestKeyboardLayoutChanged,
            Qt::UniqueConnection);
    connect(main, &QSpiceMainChannel::mainResponseKeyboardLayout, inputs,
            &QSpiceInputsChannel::guestResponseKeyboardLayout, Qt::UniqueConnection);
}

template <class Channel, class Work>
void SpiceSessionParts::queue(const SharedChannel<Channel> &channel, Work work)
{
    if (!channel)
        return;
    channel->with([&work](Channel *target) {
        QPointer<Channel> guard(target);
        QMetaObject::invokeMethod(target, [guard, work] {
            if (guard)
                work(guard.data());
        }, Qt::QueuedConnection);
    });
}

// On the GUI thread, for each main channel the session made.
void SpiceSessionParts::mainChannelReady(const SharedChannel<QSpiceMainChannel> &handle)
{
    if (m_session == nullptr || !handle->alive())
        return;
    m_main = handle;
    // The clipboard is shared as the "Clipboard" action decides (setClipboardShared).
    m_host->mainChannelCreated();
}

// On the GUI thread, for each inputs channel the session made.
void SpiceSessionParts::inputsChannelReady(const SharedChannel<QSpiceInputsChannel> &handle)
{
    if (m_session == nullptr)
        return;
    const bool live = handle->with([this, &handle](QSpiceInputsChannel *inputs) {
        if (m_windows) {
            const auto &windows = m_windows->monitors();
            for (auto it = windows.cbegin(); it != windows.cend(); ++it)
                wireInputs(handle, inputs, it.key(), it.value());
        }
        inputs->attachKeyboardLayoutWatcher(qApp);
    });
    if (!live)
        return;
    m_inputs = handle;
    m_host->connectInputsToWidget();
}

// The reconnect window follows the session's reconnection: the attempts,
// the question after the last one failed (the session waits for its
// answer), and the user's Cancel or No, which end the viewer as the user
// asked. A question left unanswered until the session stops waiting ends
// it as a failure.
void SpiceSessionParts::startReconnectWindow(const SpiceStart &s)
{
    auto *window = ReconnectWindow::following(
        m_session, settingValue(s.settings, QStringLiteral("kestravon"), QStringLiteral("workplaceName")));
    m_reconnectWindow = window;
    m_reconnectDeclinedByUser = false;
    // Each loss starts afresh: a Cancel that came after the last reconnection
    // succeeded (the session went on) is not this one's answer. Nor is one that
    // crossed the success: the session spent it and went on, and a later end
    // without a reconnection (the server's disconnect without fallback) is a
    // failure, not the user's choice.
    connect(m_session, &QSpiceSession::reconnectionProcessStarted, this,
            [this] { m_reconnectDeclinedByUser = false; });
    connect(m_session, &QSpiceSession::reconnectSuccess, this, [this] { m_reconnectDeclinedByUser = false; });
    // Before the session hears the answer (it ends on a No).
    connect(window, &ReconnectWindow::sendMustRepeatReconnectResult, this, [this](int answer) {
        if (m_session == nullptr)
            return;
        KSTV_LOG(LOG_INFO, "[spice session] try again: %s\n", answer == 1 ? "yes" : "no");
        m_reconnectDeclinedByUser = answer != 1;
    });
    connect(window, &ReconnectWindow::cancelReconnect, this, [this] {
        if (m_session == nullptr)
            return;
        // An atomic flag, read by the session on its thread at its next step;
        // an attempt that waits (for its delay or its server) ends at once. A
        // Cancel that comes once the connection was made again counts for nothing.
        if (!m_session->cancelReconnection()) {
            KSTV_LOG(LOG_INFO, "[spice session] reconnection canceled after the connection was made again\n");
            return;
        }
        KSTV_LOG(LOG_INFO, "[spice session] reconnection canceled\n");
        m_reconnectDeclinedByUser = true;
        QSpiceSession *session = m_session;
        QMetaObject::invokeMethod(session, [session] { session->stopPendingAttempt(); }, Qt::QueuedConnection);
    });
}

void SpiceSessionParts::endSession(SessionEnd how)
{
    if (m_reconnectWindow)
        m_reconnectWindow->hide();
    m_host->sessionEnded(how);
}

bool SpiceSessionParts::haveWindow(QWindow *window) const
{
    if (window == nullptr)
        return false;
    if (!m_windows)
        return false;
    for (MonitorAreaViewer *viewer : m_windows->monitors()) {
        if (viewer != nullptr && viewer->windowHandle() == window)
            return true;
    }
    return false;
}

void SpiceSessionParts::keyboardHasFocus()
{
    if (m_inputs)
        m_inputs->with([](QSpiceInputsChannel *inputs) { inputs->keyboardHasFocus(); });
}

void SpiceSessionParts::keyboardLostFocus()
{
    if (m_inputs)
        m_inputs->with([](QSpiceInputsChannel *inputs) { inputs->keyboardLostFocus(); });
}

int SpiceSessionParts::guestKeyModifiers() const
{
    int modifiers = -1;
    if (m_inputs) {
        m_inputs->with([&modifiers](QSpiceInputsChannel *inputs) {
            if (inputs->gobject() == nullptr)
                return;
            guint value = 0;
            g_object_get(inputs->gobject(), "key-modifiers", &value, nullptr);
            modifiers = int(value);
        });
    }
    return modifiers;
}

QPair<QString, QString> SpiceSessionParts::guestKeyboardLayout() const
{
    QPair<QString, QString> layout;
    if (m_inputs)
        m_inputs->with([&layout](QSpiceInputsChannel *inputs) { layout = inputs->getGuestKeyboardLayout(); });
    return layout;
}

// The input entries are called here, on the GUI thread: the wrapper keeps
// them in order with the windows' keys and clicks (see wireInputs).
void SpiceSessionParts::inputsSetKeyLocks(uint locks)
{
    if (m_inputs)
        m_inputs->with([locks](QSpiceInputsChannel *inputs) { inputs->inputsSetKeyLocks(locks); });
}

void SpiceSessionParts::guestSwitchKeyboardLayout(const QString &country, const QString &name)
{
    queue(m_inputs, [country, name](QSpiceInputsChannel *inputs) { inputs->guestSwitchKeyboardLayout(country, name); });
}

void SpiceSessionParts::forcedKeysRelease()
{
    if (m_inputs)
        m_inputs->with([](QSpiceInputsChannel *inputs) { inputs->forcedKeysRelease(); });
}

void SpiceSessionParts::keysPressAndRelease(const QVector<uint> &codes)
{
    if (m_inputs)
        m_inputs->with([&codes](QSpiceInputsChannel *inputs) { inputs->keysPressAndRelease(codes); });
}

void SpiceSessionParts::setupTimezone()
{
    queue(m_main, [](QSpiceMainChannel *main) { main->setupTimezone(); });
}

void SpiceSessionParts::setupSystemTime()
{
    queue(m_main, [](QSpiceMainChannel *main) { main->setupSystemTime(); });
}

void SpiceSessionParts::setFilecopyBandwidth(int value)
{
    queue(m_main, [value](QSpiceMainChannel *main) { main->setFilecopyBandwidth(value); });
}

void SpiceSessionParts::setSessionBandwidth(int value)
{
    queue(m_main, [value](QSpiceMainChannel *main) { main->setSessionBandwidth(value); });
}

bool SpiceSessionParts::readMainFlag(QSpiceMainChannel *main, const char *property)
{
    if (main == nullptr || main->gobject() == nullptr)
        return false;
    gboolean value = FALSE;
    g_object_get(main->gobject(), property, &value, nullptr);
    return value != FALSE;
}

void SpiceSessionParts::setDisableDisplayAlign(bool disable)
{
    m_displayAlignDisabled.storeRelease(disable ? 1 : 0);
    queue(m_main, [disable](QSpiceMainChannel *main) { main->setDisableDisplayAlign(disable); });
}

void SpiceSessionParts::setDisableDisplayPosition(bool disable)
{
    m_displayPositionDisabled.storeRelease(disable ? 1 : 0);
    queue(m_main, [disable](QSpiceMainChannel *main) { main->setDisableDisplayPosition(disable); });
}

bool SpiceSessionParts::hasUsbDeviceManager() const
{
    return m_session != nullptr && m_session->getUsbDevManager() != nullptr;
}

bool SpiceSessionParts::connectUsbDialog(UsbDeviceWidget *dialog)
{
    QSpiceUsbDeviceManager *manager = m_session != nullptr ? m_session->getUsbDevManager() : nullptr;
    if (manager == nullptr)
        return false;
    // The manager and the session live on the GLib thread: the dialog's
    // requests and choices reach them queued, their rows come back queued.
    connectUsbDeviceWidget(dialog, manager, m_session, &QSpiceSession::onUsbAcceptState,
                           &QSpiceSession::onUsbAutoConnectActivated);
    return true;
}

// The folder-sharing manager lives on the GUI thread; it sets the
// session's folder properties on the GLib thread itself.
bool SpiceSessionParts::hasSharingDirManager() const
{
    return m_session != nullptr && m_session->getSharingDirManager() != nullptr;
}

QString SpiceSessionParts::sharedDirectory() const
{
    return hasSharingDirManager() ? m_session->getSharingDirManager()->sharedDir() : QString();
}

void SpiceSessionParts::shareDirectory(const QString &folder, bool readOnly)
{
    if (hasSharingDirManager())
        m_session->getSharingDirManager()->redirectDirectory(folder, readOnly);
}

bool SpiceSessionParts::redirectHomeDirectoryOnStart()
{
    return hasSharingDirManager() && m_session->getSharingDirManager()->redirectHomeDirectoryOnStart();
}

void SpiceSessionParts::stop()
{
    // The reconnect window may be inside its question (a nested event loop
    // that this stop may have been called from): it goes once that returned.
    if (m_reconnectWindow) {
        disconnect(m_reconnectWindow.data(), nullptr, this, nullptr);
        m_reconnectWindow->hide();
        m_reconnectWindow->deleteLater();
    }
    m_main.reset();
    m_inputs.reset();
    if (m_monitors)
        disconnect(m_monitors.get(), nullptr, this, nullptr);
    if (m_windows)
        disconnect(m_windows.get(), nullptr, this, nullptr);
    m_guestMonitors.clear();
    m_windows.reset();
    m_monitors.reset();
    m_clipboard.reset();
    m_stateLinks.cut();
    m_stateWidget.reset();
    if (m_session != nullptr) {
        QSpiceSession *session = m_session;
        m_session = nullptr;
        // release(), not a delete: the session may be waiting for the user's
        // answer in a nested event loop on its thread, which this call reaches.
        QMetaObject::invokeMethod(session, [session] { session->release(); }, Qt::BlockingQueuedConnection);
    }
    if (m_thread != nullptr) {
        GLibThread *thread = m_thread;
        m_thread = nullptr;
        thread->requestInterruption();
        // A session released while it waited for the user's answer is deleted
        // on its thread after this, and its channels may take their whole time
        // to end there: the wait covers that, and a thread that still runs
        // goes once it has ended (Qt aborts on a thread destroyed running).
        if (thread->wait(QSpiceSession::kChannelsEndMs + 2000)) {
            delete thread;
        } else {
            KSTV_LOG(LOG_WARNING, "[spice session] the GLib thread did not end in time; it goes once it has ended\n");
            connect(thread, &QThread::finished, thread, &QObject::deleteLater);
            if (thread->isFinished())
                thread->deleteLater();
        }
    }
}

DisplayData *SpiceSessionParts::display(int id)
{
    return m_monitors ? m_monitors->createDisplay(id) : nullptr;
}

void SpiceSessionParts::applyHostName(const MonitorDataIndex &index, MonitorAreaViewer *window) const
{
    if (window == nullptr)
        return;
    QString name = !m_sessionName.isEmpty() ? m_sessionName : m_hostName;
    if (name.isEmpty())
        name = QStringLiteral("guest");
    window->setHostname(MonitorAreaViewer::formHostname(name, index.displayIndex + index.monitorIndex + 1));
}

QList<MonitorAreaViewer *> SpiceSessionParts::windowsOf(int id) const
{
    QList<MonitorAreaViewer *> out;
    if (!m_windows)
        return out;
    const auto &windows = m_windows->monitors();
    for (auto it = windows.cbegin(); it != windows.cend(); ++it)
        if (it.key().displayIndex == id && it.value() != nullptr)
            out << it.value();
    return out;
}

void SpiceSessionParts::bindWindow(const MonitorDataIndex &index)
{
    MonitorAreaViewer *window = m_windows ? m_windows->getMonitor(index) : nullptr;
    if (window == nullptr)
        return;
    window->setDisplayId(index.displayIndex + index.monitorIndex);
    if (const DisplayData *data = m_monitors ? m_monitors->getDisplay(index.displayIndex) : nullptr)
        window->monitorWidget().setPixelGuard(data->pixelGuard());
    applyHostName(index, window);
    // The application object answers a close and the toolbar's Disconnect (it asks first).
    m_host->bindMonitorWindow(window);
    MonitorAreaWidget *widget = &window->monitorWidget();
    // Dropped text becomes the guest's clipboard, dropped files are copied in.
    if (m_clipboard) {
        connect(widget, &MonitorAreaWidget::textDropped, m_clipboard.get(), &ViewerClipboard::dragText,
                Qt::UniqueConnection);
        connect(widget, &MonitorAreaWidget::urlListDropped, m_clipboard.get(), &ViewerClipboard::dragUrls,
                Qt::UniqueConnection);
    }
    connect(window, &MonitorAreaViewer::takeScreenshot, widget, &MonitorAreaWidget::getScreenshot,
            Qt::UniqueConnection);
    if (m_inputs) {
        const SharedChannel<QSpiceInputsChannel> handle = m_inputs;
        handle->with([this, &handle, &index, window](QSpiceInputsChannel *inputs) {
            wireInputs(handle, inputs, index, window);
        });
    }
}

void SpiceSessionParts::wireDisplay(QSpiceDisplayChannel *channel, int id)
{
    channel->setMultimonModeEnabled(m_session != nullptr && m_session->isMultimonModeEnabled());
    if (m_displayBandwidth != 0) {
        KSTV_LOG(LOG_INFO, "ViewerApplication:: '%s' set to: %d\n", "display-bandwidth", m_displayBandwidth);
        channel->setBandwidth(m_displayBandwidth);
    } else {
        KSTV_LOG(LOG_WARNING, "ViewerApplication:: '%s' no limitation\n", "display-bandwidth");
    }
    // The windows draw from the library's surface itself, under its guard:
    // the viewer keeps no copy of a display's pixels.
    connect(channel, &QSpiceDisplayChannel::primaryImageCreated, this,
            [this, id](QImage image, PixelGuardPtr guard) { primaryCreated(id, image, guard); });
    connect(channel, &QSpiceDisplayChannel::displayInvalidate, this, [this, id](int x, int y, int w, int h) {
        for (MonitorAreaViewer *window : windowsOf(id))
            window->monitorWidget().invalidate(x, y, w, h);
    });
    connect(channel, &QSpiceDisplayChannel::displayMark, this, [this, id](int mark) {
        if (m_monitors)
            m_monitors->updateMark(id, mark);
    });
    connect(channel, &QSpiceDisplayChannel::displayPrimaryDestroy, this, [this, id] {
        for (MonitorAreaViewer *window : windowsOf(id))
            window->monitorWidget().displayPrimaryDestroyHl();
    });
    connect(channel, &QSpiceDisplayChannel::monitorsChanged, this,
            [this](int displayId, int marked, QSize, int monitorsMax, QVector<SpiceDisplayMonitorConfig> monitors) {
                monitorsChanged(displayId, monitorsMax, monitors);
                // Monitors added to a display that already shows are shown too.
                if (marked != 0 && m_monitors)
                    m_monitors->updateMark(displayId, marked);
            });
}

void SpiceSessionParts::wireCursor(QSpiceCursorChannel *channel, int id)
{
    connect(channel, &QSpiceCursorChannel::cursorImageSet, this, [this, id](QImage image, int hotX, int hotY) {
        for (MonitorAreaViewer *window : windowsOf(id))
            window->monitorWidget().setCursorImage(image, hotX, hotY);
    });
}

void SpiceSessionParts::primaryCreated(int id, const QImage &image, const PixelGuardPtr &guard)
{
    DisplayData *data = display(id);
    if (data == nullptr)
        return;
    data->setPrimaryImage(image, guard);
    for (MonitorAreaViewer *window : windowsOf(id))
        window->monitorWidget().setPixelGuard(guard);
    // Until the guest reports its monitors (or when they no longer fit), the
    // display is one monitor showing the whole image.
    bool fits = m_guestMonitors[id] && !data->getMonitorsData().isEmpty();
    for (const MonitorData &monitor : data->getMonitorsData())
        fits = fits && image.rect().contains(monitor.geometry);
    if (!fits) {
        QMap<int, MonitorData> whole;
        whole[0].geometry = image.rect();
        data->updateMonitors(qMax(1, data->getMonitorsDataMax()), whole);
    }
    for (MonitorAreaViewer *window : windowsOf(id))
        window->monitorWidget().update();
}

void SpiceSessionParts::monitorsChanged(int id, int monitorsMax, const QVector<SpiceDisplayMonitorConfig> &monitors)
{
    if (monitors.isEmpty())
        return;
    DisplayData *data = display(id);
    if (data == nullptr)
        return;
    QMap<int, MonitorData> converted;
    for (const SpiceDisplayMonitorConfig &config : monitors) {
        MonitorData &monitor = converted[int(config.id)];
        monitor = MonitorData();
        monitor.geometry = QRect(int(config.x), int(config.y), int(config.width), int(config.height));
    }
    m_guestMonitors[id] = true;
    data->updateMonitors(qMax(monitorsMax, converted.size()), converted);
}

// The window's events reach the inputs channel through its handle (joinInputs).
void SpiceSessionParts::wireInputs(const SharedChannel<QSpiceInputsChannel> &handle, QSpiceInputsChannel *inputs,
                                   const MonitorDataIndex &index, MonitorAreaViewer *window)
{
    if (window == nullptr)
        return;
    joinInputs(handle, inputs, &window->monitorWidget(), index.displayIndex + index.monitorIndex);
}

void SpiceSessionParts::enrichmentOfDisplaysMonitorsData(QMap<int, QMap<int, MonitorData>> &displays) const
{
    for (auto display = displays.begin(); display != displays.end(); ++display)
        for (auto monitor = display->begin(); monitor != display->end(); ++monitor)
            enrichmentOfMonitorData(*monitor, MonitorDataIndex{display.key(), monitor.key()});
}

void SpiceSessionParts::enrichmentOfMonitorData(MonitorData &data, const MonitorDataIndex &index) const
{
    // The screen of the monitor's window, else the primary screen.
    const QScreen *screen = nullptr;
    if (MonitorAreaViewer *window = m_windows ? m_windows->getMonitor(index) : nullptr)
        screen = window->screen();
    if (screen == nullptr)
        screen = QGuiApplication::primaryScreen();
    if (screen == nullptr)
        return;
    describeOnScreen(data, *screen);
}

// The windows around the session: the clipboard and drops, and the
// statistics window.
void SpiceSessionParts::startWindows(const SpiceStart &s)
{
    const SettingsMap settings = s.settings;
    m_clipboardDirection = ViewerClipboard::directionOf(
        settings.value(QStringLiteral("kestravon")).value(QStringLiteral("enable-clipboard")));
    m_clipboard = std::make_unique<ViewerClipboard>([this](QWindow *window) { return haveWindow(window); });
    ViewerClipboard *clipboard = m_clipboard.get();
    // The policy goes onto the channel's model on the GLib thread, before the
    // channel reports anything.
    connect(m_session, &QSpiceSession::mainChannelCreated, m_session,
            [settings](QSpiceMainChannel *channel) { ViewerClipboard::prepareChannel(channel, settings); },
            Qt::DirectConnection);
    connect(clipboard, &ViewerClipboard::errorMessage, qApp, [](QString message) {
        // The application object's error box, where there is one.
        QMetaObject::invokeMethod(qApp, "showErrorMessageBox", Qt::QueuedConnection, Q_ARG(QString, message));
    });
    // The clipboard follows the focus: the guest's clipboard is fetched when
    // the focus leaves the viewer, the host's is offered when it comes back.
    connect(qApp, &QApplication::focusWindowChanged, clipboard, [this, clipboard](QWindow *window) {
        if (window == nullptr)
            Q_EMIT clipboard->vmFocusedOut();
        else if (haveWindow(window))
            Q_EMIT clipboard->vmFocusedIn();
    });

    m_stateWidget = std::make_unique<VM_State_Widget>(s.cli.debug != 0);
    VM_State_Widget *state = m_stateWidget.get();
    QSpiceSession *session = m_session;
    connect(state, &VM_State_Widget::statisticRequested, session, [session] { session->requestStatistic(); });
    // The session sends on the GLib thread: the links are cut before the window goes.
    m_stateLinks << connect(session, &QSpiceSession::responseStatistic, state, &VM_State_Widget::setStatistic)
                 << connect(session, &QSpiceSession::channelStateChanged, state, &VM_State_Widget::channelStateChanged)
                 << connect(session, &QSpiceSession::portChannelAlias, state, &VM_State_Widget::portChannelAlias);
    for (auto opened : {&QSpiceSession::webcamOpened, &QSpiceSession::printerOpened, &QSpiceSession::smartcardOpened})
        m_stateLinks << connect(session, opened, state, &VM_State_Widget::portChannelOpened);
}

void SpiceSessionParts::showStateWindow(int mode)
{
    if (m_stateWidget)
        m_stateWidget->startRefresh(mode);
}

void SpiceSessionParts::setClipboardShared(bool shared)
{
    if (!m_clipboard || !m_main)
        return;
    ViewerClipboard *clipboard = m_clipboard.get();
    if (shared)
        clipboard->connectSpice(m_main, m_clipboardDirection);
    else
        m_main->with([clipboard](QSpiceMainChannel *) { clipboard->disconnectSpice(); });
}

void SpiceSessionParts::copyFilesToGuest()
{
    if (m_clipboard)
        m_clipboard->copyFiles();
}

} // namespace

std::unique_ptr<SpiceSessionLayer> makeSpiceSessionLayer()
{
    return std::make_unique<SpiceSessionParts>();
}

#include "windows/spicesessionparts.h"

#include "hidpi-helper.h"
#include "keyboard.h"
#include "windows/monitorareaviewer.h"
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
#include "qspiceusbdevicemanager.h"
#include "usbdevicewidget.h"
#include "vdi_pcsc.h"

#include <liblog/log.hpp>

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QWindow>

#include <map>

namespace {

/** One display channel's image, patched on the GUI thread from the wrapper's
 *  copies, and the window of its first guest monitor. */
struct DisplayModel
{
    int id = 0;
    QImage image;
    int mark = 0;
    QRect area;  // the monitor's part of the image; the whole image until the guest says otherwise
    QMap<int, MonitorData> monitors;  // the guest's monitors of this display, by monitor id
    MonitorAreaWidget *widget = nullptr;  // owned by the window
    std::unique_ptr<MonitorAreaViewer> window;
};

/** The guest's monitors of one display by monitor id; a later entry with the same id wins. */
QMap<int, MonitorData> monitorConfigConverter(const QVector<SpiceDisplayMonitorConfig> &configs)
{
    QMap<int, MonitorData> monitors;
    for (const SpiceDisplayMonitorConfig &config : configs) {
        MonitorData data;
        data.geometry = QRect(int(config.x), int(config.y), int(config.width), int(config.height));
        monitors[int(config.id)] = data;
    }
    return monitors;
}

/** Ends the session when the user closes a monitor window. */
class CloseWatcher : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Close) {
            KSTV_LOG(LOG_INFO, "monitor window closed: session off\n");
            QCoreApplication::quit();
        }
        return QObject::eventFilter(watched, event);
    }
};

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
    ~SpiceSessionParts() override { stop(); }

    bool haveWindow(QWindow *window) const override;
    bool hasInputs() const override { return !m_inputs.isNull(); }
    bool hasMainChannel() const override { return !m_main.isNull(); }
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

private:
    void wireMain(QSpiceMainChannel *channel);
    void joinKeyboardLayouts();
    template <class Channel, class Work>
    static void queue(const QPointer<Channel> &channel, Work work);

    DisplayModel &display(int id);
    void wireDisplay(QSpiceDisplayChannel *channel, int id);
    void wireCursor(QSpiceCursorChannel *channel, int id);
    void primaryCreated(int id, const QImage &image);
    void monitorsChanged(int id, const QVector<SpiceDisplayMonitorConfig> &monitors);
    void applyArea(DisplayModel &model);
    void wireInputs(DisplayModel &model);
    void sendSize(int id, int w, int h);
    void enrichmentOfDisplaysMonitorsData(QMap<int, QMap<int, MonitorData>> &displays) const;
    void enrichmentOfMonitorData(MonitorData &data, int displayId, int monitorId) const;
    void startWindows(const SpiceStart &start);
    bool isSessionWindow(QWindow *window) const;

    QSpiceSession *m_session = nullptr;
    SpiceSessionHost *m_host = nullptr;
    int m_displayBandwidth = 0;
    QAtomicInt m_orvaExtension{0};
    GLibThread *m_thread = nullptr;
    QPointer<QSpiceInputsChannel> m_inputs;
    QPointer<QSpiceMainChannel> m_main;
    std::map<int, std::unique_ptr<DisplayModel>> m_displays;
    CloseWatcher m_closeWatcher;
    std::unique_ptr<ViewerClipboard> m_clipboard;
    std::unique_ptr<VM_State_Widget> m_stateWidget;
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

    m_host = s.host;
    m_displayBandwidth = s.displayBandwidth;
    m_session = new QSpiceSession(context);
    if (!m_session->isInitialized()) {
        delete m_session;
        m_session = nullptr;
        return false;
    }
    if (s.sessionCreated)
        s.sessionCreated(m_session);
    m_session->setMultimonModeEnabled(s.multimon);
    m_session->setReconnectAttemptsCount(s.reconnectAttempts);
    g_object_set(m_session->session(), "keepalive-timeout", guint(s.keepAliveSeconds), nullptr);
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
    connect(m_session, &QSpiceSession::inputsChannelCreated, this, [this](QSpiceInputsChannel *channel) {
        m_inputs = channel;
        for (auto &entry : m_displays)
            wireInputs(*entry.second);
        channel->attachKeyboardLayoutWatcher(qApp);
        if (m_host != nullptr)
            m_host->connectInputsToWidget();
        else if (QApplication::activeWindow() != nullptr)
            channel->keyboardHasFocus();
    });
    connect(m_session, &QSpiceSession::inputsChannelDestroyed, this, [this](int id) {
        if (m_host != nullptr)
            m_host->disconnectInputsFromWidget(id);
    });
    connect(m_session, &QSpiceSession::mainChannelCreated, this, [this](QSpiceMainChannel *channel) {
        m_main = channel;
        if (m_host != nullptr)
            m_host->mainChannelCreated();
    });
    startWindows(s);
    connect(m_session, &QSpiceSession::sessionOpeningFailed, this, [] {
        KSTV_LOG(LOG_ERROR, "[spice session] opening failed\n");
        QCoreApplication::exit(1);
    });
    // The session reports a connection it gives up on (reconnection
    // included) once; the viewer then ends with its failure code.
    connect(m_session, &QSpiceSession::errorConnecting, this, [](int event) {
        KSTV_LOG(LOG_ERROR, "[spice session] the session ends: connection error %d\n", event);
        QCoreApplication::exit(1);
    });
    connect(m_session, &QSpiceSession::mainChannelClosed, this, [] {
        KSTV_LOG(LOG_INFO, "[spice session] main channel closed\n");
        QCoreApplication::quit();
    });
    // What the in-viewer proxy follows.
    connect(m_session, &QSpiceSession::reconnectionProcessStarted, this, [this] {
        if (m_host != nullptr)
            m_host->reconnectionProcessStarted();
    });
    connect(m_session, &QSpiceSession::channelTcpConnectionEstablished, this,
            [this](int type, int id, int dscp, int priority, int port) {
                if (m_host != nullptr)
                    m_host->channelTcpConnectionEstablished(type, id, dscp, priority, port);
            });
    // Without an application object the keyboard follows any window of ours.
    if (m_host == nullptr) {
        connect(qApp, &QApplication::focusWindowChanged, this, [this](QWindow *window) {
            if (m_inputs.isNull())
                return;
            if (window != nullptr)
                m_inputs->keyboardHasFocus();
            else
                m_inputs->keyboardLostFocus();
        });
    }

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
    if (host == nullptr)
        return;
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
void SpiceSessionParts::queue(const QPointer<Channel> &channel, Work work)
{
    Channel *target = channel.data();
    if (target == nullptr)
        return;
    QPointer<Channel> guard(target);
    QMetaObject::invokeMethod(target, [guard, work] {
        if (guard)
            work(guard.data());
    }, Qt::QueuedConnection);
}

bool SpiceSessionParts::haveWindow(QWindow *window) const
{
    if (window == nullptr)
        return false;
    for (const auto &entry : m_displays) {
        if (entry.second->window && entry.second->window->windowHandle() == window)
            return true;
    }
    return false;
}

void SpiceSessionParts::keyboardHasFocus()
{
    if (QSpiceInputsChannel *inputs = m_inputs.data())
        inputs->keyboardHasFocus();
}

void SpiceSessionParts::keyboardLostFocus()
{
    if (QSpiceInputsChannel *inputs = m_inputs.data())
        inputs->keyboardLostFocus();
}

int SpiceSessionParts::guestKeyModifiers() const
{
    QSpiceInputsChannel *inputs = m_inputs.data();
    if (inputs == nullptr || inputs->gobject() == nullptr)
        return -1;
    guint modifiers = 0;
    g_object_get(inputs->gobject(), "key-modifiers", &modifiers, nullptr);
    return int(modifiers);
}

QPair<QString, QString> SpiceSessionParts::guestKeyboardLayout() const
{
    QSpiceInputsChannel *inputs = m_inputs.data();
    return inputs != nullptr ? inputs->getGuestKeyboardLayout() : QPair<QString, QString>();
}

void SpiceSessionParts::inputsSetKeyLocks(uint locks)
{
    queue(m_inputs, [locks](QSpiceInputsChannel *inputs) { inputs->inputsSetKeyLocks(locks); });
}

void SpiceSessionParts::guestSwitchKeyboardLayout(const QString &country, const QString &name)
{
    queue(m_inputs, [country, name](QSpiceInputsChannel *inputs) { inputs->guestSwitchKeyboardLayout(country, name); });
}

void SpiceSessionParts::forcedKeysRelease()
{
    queue(m_inputs, [](QSpiceInputsChannel *inputs) { inputs->forcedKeysRelease(); });
}

void SpiceSessionParts::keysPressAndRelease(const QVector<uint> &codes)
{
    queue(m_inputs, [codes](QSpiceInputsChannel *inputs) { inputs->keysPressAndRelease(codes); });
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

void SpiceSessionParts::stop()
{
    m_displays.clear();
    m_clipboard.reset();
    m_stateWidget.reset();
    if (m_session != nullptr) {
        QSpiceSession *session = m_session;
        m_session = nullptr;
        QMetaObject::invokeMethod(session, [session] {
            session->closeSession();
            delete session;
        }, Qt::BlockingQueuedConnection);
    }
    if (m_thread != nullptr) {
        m_thread->requestInterruption();
        if (!m_thread->wait(1000))
            KSTV_LOG(LOG_WARNING, "[spice session] the GLib thread did not end in time\n");
        m_thread->deleteLater();
        m_thread = nullptr;
    }
}

DisplayModel &SpiceSessionParts::display(int id)
{
    std::unique_ptr<DisplayModel> &slot = m_displays[id];
    if (!slot) {
        slot = std::make_unique<DisplayModel>();
        slot->id = id;
        slot->widget = new MonitorAreaWidget(slot->image);
        slot->window = std::make_unique<MonitorAreaViewer>(*slot->widget);
        slot->window->setDisplayId(id);
        // The application object answers a close (it asks first); without
        // one, closing a window ends the session.
        if (m_host != nullptr)
            m_host->bindMonitorWindow(slot->window.get());
        else
            slot->window->installEventFilter(&m_closeWatcher);
        // The toolbar's Disconnect ends the session.
        connect(slot->window.get(), &MonitorAreaViewer::sessionOff, this, [] {
            KSTV_LOG(LOG_INFO, "toolbar: session off\n");
            QCoreApplication::quit();
        });
        MonitorAreaWidget *widget = slot->widget;
        connect(widget, &MonitorAreaWidget::sizeUpdated, this, [this, id](int w, int h) { sendSize(id, w, h); });
        // Dropped text becomes the guest's clipboard, dropped files are copied in.
        if (m_clipboard) {
            connect(widget, &MonitorAreaWidget::textDropped, m_clipboard.get(), &ViewerClipboard::dragText,
                    Qt::UniqueConnection);
            connect(widget, &MonitorAreaWidget::urlListDropped, m_clipboard.get(), &ViewerClipboard::dragUrls,
                    Qt::UniqueConnection);
        }
        connect(slot->window.get(), &MonitorAreaViewer::takeScreenshot, widget, &MonitorAreaWidget::getScreenshot);
        wireInputs(*slot);
    }
    return *slot;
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
    connect(channel, &QSpiceDisplayChannel::primaryImageCreated, this,
            [this, id](QImage image) { primaryCreated(id, image); });
    connect(channel, &QSpiceDisplayChannel::primaryImageInvalidated, this, [this, id](int x, int y, QImage patch) {
        DisplayModel &model = display(id);
        QPainter painter(&model.image);
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.drawImage(x, y, patch);
    });
    connect(channel, &QSpiceDisplayChannel::displayInvalidate, this,
            [this, id](int x, int y, int w, int h) { display(id).widget->invalidate(x, y, w, h); });
    connect(channel, &QSpiceDisplayChannel::displayMark, this, [this, id](int mark) {
        DisplayModel &model = display(id);
        model.mark = mark;
        model.widget->setMark(mark);
        if (mark != 0 && !model.window->isVisible())
            model.window->applyWindowState(model.window->windowState());
    });
    connect(channel, &QSpiceDisplayChannel::displayPrimaryDestroy, this,
            [this, id] { display(id).widget->displayPrimaryDestroyHl(); });
    connect(channel, &QSpiceDisplayChannel::monitorsChanged, this,
            [this](int displayId, int, QSize, int, QVector<SpiceDisplayMonitorConfig> monitors) {
                monitorsChanged(displayId, monitors);
            });
}

void SpiceSessionParts::wireCursor(QSpiceCursorChannel *channel, int id)
{
    connect(channel, &QSpiceCursorChannel::cursorImageSet, this, [this, id](QImage image, int hotX, int hotY) {
        display(id).widget->setCursorImage(image, hotX, hotY);
    });
}

void SpiceSessionParts::primaryCreated(int id, const QImage &image)
{
    DisplayModel &model = display(id);
    model.image = image;
    if (model.area.isNull() || !model.image.rect().contains(model.area))
        model.area = model.image.rect();
    applyArea(model);
}

void SpiceSessionParts::monitorsChanged(int id, const QVector<SpiceDisplayMonitorConfig> &monitors)
{
    DisplayModel &model = display(id);
    model.monitors = monitorConfigConverter(monitors);
    if (monitors.isEmpty())
        return;
    const SpiceDisplayMonitorConfig &first = monitors.first();
    model.area = QRect(int(first.x), int(first.y), int(first.width), int(first.height));
    applyArea(model);
}

void SpiceSessionParts::applyArea(DisplayModel &model)
{
    if (model.area.isEmpty())
        return;
    const QScreen *screen = model.widget->screen();
    model.window->setMonitorArea(model.area, qRound((screen ? screen->devicePixelRatio() : 1.0) * 100));
    model.widget->update();
}

void SpiceSessionParts::wireInputs(DisplayModel &model)
{
    QSpiceInputsChannel *inputs = m_inputs.data();
    if (inputs == nullptr)
        return;
    MonitorAreaWidget *w = model.widget;
    const int display = model.id;
    connect(w, &MonitorAreaWidget::mouseMoved, inputs,
            [inputs, display](QPoint pos, Qt::MouseButtons state) { inputs->inputsPosition(pos.x(), pos.y(), display, state); });
    connect(w, &MonitorAreaWidget::mousePressed, inputs,
            [inputs](Qt::MouseButton button, Qt::MouseButtons state) { inputs->inputsQButtonPress(button, state); });
    connect(w, &MonitorAreaWidget::mouseReleased, inputs,
            [inputs](Qt::MouseButton button, Qt::MouseButtons state) { inputs->inputsQButtonRelease(button, state); });
    connect(w, &MonitorAreaWidget::mouseDoubleClicked, inputs, [inputs] { inputs->inputsQButtonPressRelease(); });
    connect(w, &MonitorAreaWidget::mouseWheelScrolled, inputs,
            [inputs](int angle, bool vertical, Qt::MouseButtons state) { inputs->inputsQWheel(angle, vertical, state); });
    // Pause and Num Lock go by their virtual keys.
    auto code = [](uint scanCode, uint virtualKey) -> uint {
        if (virtualKey == 19)
            return 0x146;
        if (virtualKey == 144)
            return 0x45;
        return scanCode;
    };
    connect(w, &MonitorAreaWidget::keyPressed, inputs, [inputs, code](uint scanCode, uint virtualKey) {
        if (const uint c = code(scanCode, virtualKey))
            inputs->keyPress(c);
    });
    connect(w, &MonitorAreaWidget::keyReleased, inputs, [inputs, code](uint scanCode, uint virtualKey) {
        if (const uint c = code(scanCode, virtualKey))
            inputs->keyRelease(c);
    });
}

void SpiceSessionParts::sendSize(int id, int w, int h)
{
    QSpiceMainChannel *main = m_main.data();
    if (main == nullptr)
        return;
    // Every monitor the guest has, the resized one with its new size; a
    // display the guest has told nothing about yet is one monitor at the origin.
    QMap<int, QMap<int, MonitorData>> displays;
    for (const auto &entry : m_displays)
        displays[entry.first] = entry.second->monitors;
    QMap<int, MonitorData> &monitors = displays[id];
    if (!monitors.contains(0))
        monitors[0].geometry = QRect(0, 0, w, h);
    monitors[0].geometry.setSize(QSize(w, h));
    enrichmentOfDisplaysMonitorsData(displays);
    KSTV_LOG(LOG_INFO, "display %d monitor 0 asks for %dx%d\n", id, w, h);
    QMetaObject::invokeMethod(main, [main, displays] { main->displaysMonitorsSet(displays); }, Qt::QueuedConnection);
}

void SpiceSessionParts::enrichmentOfDisplaysMonitorsData(QMap<int, QMap<int, MonitorData>> &displays) const
{
    for (auto display = displays.begin(); display != displays.end(); ++display)
        for (auto monitor = display->begin(); monitor != display->end(); ++monitor)
            enrichmentOfMonitorData(*monitor, display.key(), monitor.key());
}

void SpiceSessionParts::enrichmentOfMonitorData(MonitorData &data, int displayId, int monitorId) const
{
    // The screen of the monitor's window (each display shows its first
    // monitor), else the primary screen.
    const QScreen *screen = nullptr;
    const auto found = m_displays.find(displayId);
    if (monitorId == 0 && found != m_displays.end() && found->second->window)
        screen = found->second->window->screen();
    if (screen == nullptr)
        screen = QGuiApplication::primaryScreen();
    if (screen == nullptr)
        return;
    data.scale = int(screen->devicePixelRatio() * 100);
    const QRect screenGeometry = screen->geometry();
    const int screenHeight = screenGeometry.bottom() - screenGeometry.top() + 1;
    const int screenWidth = screenGeometry.right() - screenGeometry.left() + 1;
    const int height = data.geometry.bottom() - data.geometry.top() + 1;
    const int width = data.geometry.right() - data.geometry.left() + 1;
    if (screenHeight > 0)
        data.physicalHeight = int(height * screen->physicalSize().height() / screenHeight);
    if (screenWidth > 0)
        data.physicalWidth = int(width * screen->physicalSize().width() / screenWidth);
    data.orientation = int(screen->orientation());
}

// The windows around the session: the clipboard and drops, and the
// statistics window.
void SpiceSessionParts::startWindows(const SpiceStart &s)
{
    const SettingsMap settings = s.settings;
    m_clipboardDirection = ViewerClipboard::directionOf(
        settings.value(QStringLiteral("kestravon")).value(QStringLiteral("enable-clipboard")));
    m_clipboard = std::make_unique<ViewerClipboard>([this](QWindow *window) { return isSessionWindow(window); });
    ViewerClipboard *clipboard = m_clipboard.get();
    // The policy goes onto the channel's model on the GLib thread, before the
    // channel reports anything.
    connect(m_session, &QSpiceSession::mainChannelCreated, m_session,
            [settings](QSpiceMainChannel *channel) { ViewerClipboard::prepareChannel(channel, settings); },
            Qt::DirectConnection);
    connect(m_session, &QSpiceSession::mainChannelCreated, clipboard,
            [this, clipboard](QSpiceMainChannel *channel) { clipboard->connectSpice(channel, m_clipboardDirection); });
    connect(clipboard, &ViewerClipboard::errorMessage, qApp, [](QString message) {
        // The application object's error box, where there is one.
        QMetaObject::invokeMethod(qApp, "showErrorMessageBox", Qt::QueuedConnection, Q_ARG(QString, message));
    });
    // The clipboard follows the focus: the guest's clipboard is fetched when
    // the focus leaves the viewer, the host's is offered when it comes back.
    connect(qApp, &QApplication::focusWindowChanged, clipboard, [this, clipboard](QWindow *window) {
        if (window == nullptr)
            Q_EMIT clipboard->vmFocusedOut();
        else if (isSessionWindow(window))
            Q_EMIT clipboard->vmFocusedIn();
    });

    m_stateWidget = std::make_unique<VM_State_Widget>(s.cli.debug != 0);
    VM_State_Widget *state = m_stateWidget.get();
    QSpiceSession *session = m_session;
    connect(state, &VM_State_Widget::statisticRequested, session, [session] { session->requestStatistic(); });
    connect(session, &QSpiceSession::responseStatistic, state, &VM_State_Widget::setStatistic);
    connect(session, &QSpiceSession::channelStateChanged, state, &VM_State_Widget::channelStateChanged);
    connect(session, &QSpiceSession::portChannelAlias, state, &VM_State_Widget::portChannelAlias);
    for (auto opened : {&QSpiceSession::webcamOpened, &QSpiceSession::printerOpened, &QSpiceSession::smartcardOpened})
        connect(session, opened, state, &VM_State_Widget::portChannelOpened);
}

bool SpiceSessionParts::isSessionWindow(QWindow *window) const
{
    for (const auto &entry : m_displays) {
        if (entry.second->window && entry.second->window->windowHandle() == window)
            return true;
    }
    return false;
}

void SpiceSessionParts::showStateWindow(int mode)
{
    if (m_stateWidget)
        m_stateWidget->startRefresh(mode);
}

void SpiceSessionParts::setClipboardShared(bool shared)
{
    if (!m_clipboard || m_main.isNull())
        return;
    if (shared)
        m_clipboard->connectSpice(m_main.data(), m_clipboardDirection);
    else
        m_clipboard->disconnectSpice();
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

#include "windows/spicesessionparts.h"

#include "windows/filecopyprogress.h"
#include "hidpi-helper.h"
#include "monitor-manager.h"
#include "windows/monitorareaviewer.h"
#include "windows/monitorareaviewersmanager.h"
#include "windows/monitorareawidget.h"

#include "glibthread.h"
#include "monitordata.h"
#include "qspicecursorchannel.h"
#include "qspicedisplaychannel.h"
#include "qspiceinputschannel.h"
#include "qspicemainchannel.h"
#include "qspicesession.h"

#include <liblog/log.hpp>

#include <QApplication>
#include <QCloseEvent>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QWindow>

#include <map>

namespace {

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

/**
 * Each display channel feeds its display in the monitor model (image,
 * monitors, mark); the model makes one window per guest monitor through the
 * monitor-window manager, and each new window is bound here to the cursor,
 * inputs and main channels.
 */
class SpiceSessionParts : public QObject, public SpiceSessionLayer
{
public:
    bool start(const SpiceStart &start) override;
    void stop() override;
    ~SpiceSessionParts() override { stop(); }

private:
    DisplayData *display(int id);
    QList<MonitorAreaViewer *> windowsOf(int id) const;
    void bindWindow(const MonitorDataIndex &index);
    void wireDisplay(QSpiceDisplayChannel *channel, int id);
    void wireCursor(QSpiceCursorChannel *channel, int id);
    void primaryCreated(int id, const QImage &image);
    void monitorsChanged(int id, int monitorsMax, const QVector<SpiceDisplayMonitorConfig> &monitors);
    void wireInputs(const MonitorDataIndex &index, MonitorAreaViewer *window);
    void sendSize(const MonitorDataIndex &index, int w, int h);

    QSpiceSession *m_session = nullptr;
    GLibThread *m_thread = nullptr;
    QPointer<QSpiceInputsChannel> m_inputs;
    QPointer<QSpiceMainChannel> m_main;
    std::shared_ptr<MonitorManager> m_monitors;
    std::shared_ptr<MonitorAreaViewersManager> m_windows;
    std::map<int, bool> m_guestMonitors;  // display id -> the guest reported its monitors
    CloseWatcher m_closeWatcher;
    std::unique_ptr<FileCopyProgress> m_fileCopy;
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

    m_monitors = s.monitors ? s.monitors : std::make_shared<MonitorManager>();
    m_windows = s.windows ? s.windows : std::make_shared<MonitorAreaViewersManager>();
    if (!s.monitors || !s.windows) {
        connect(m_monitors.get(), &MonitorManager::monitorCreated, m_windows.get(),
                &MonitorAreaViewersManager::createMonitor);
        connect(m_monitors.get(), &MonitorManager::monitorGeometryUpdated, m_windows.get(),
                &MonitorAreaViewersManager::updateMonitorGeometry);
        connect(m_monitors.get(), &MonitorManager::monitorMarkUpdated, m_windows.get(),
                &MonitorAreaViewersManager::updateMonitorMark);
        connect(m_monitors.get(), &MonitorManager::monitorDestroyed, m_windows.get(),
                &MonitorAreaViewersManager::destroyMonitor);
    }
    // After the manager made the window (connected first).
    connect(m_monitors.get(), &MonitorManager::monitorCreated, this,
            [this](const MonitorDataIndex &index) { bindWindow(index); });

    m_session = new QSpiceSession(context);
    if (!m_session->isInitialized()) {
        delete m_session;
        m_session = nullptr;
        return false;
    }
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
    connect(m_session, &QSpiceSession::inputsChannelCreated, this, [this](QSpiceInputsChannel *channel) {
        m_inputs = channel;
        const auto &windows = m_windows->monitors();
        for (auto it = windows.cbegin(); it != windows.cend(); ++it)
            wireInputs(it.key(), it.value());
        if (QApplication::activeWindow() != nullptr)
            channel->keyboardHasFocus();
    });
    connect(m_session, &QSpiceSession::mainChannelCreated, this, [this](QSpiceMainChannel *channel) {
        m_main = channel;
        // Files dropped on a window go to the guest through its agent.
        m_fileCopy = std::make_unique<FileCopyProgress>();
        FileCopyProgress *progress = m_fileCopy.get();
        connect(channel, &QSpiceMainChannel::newFileTransfer, progress, &FileCopyProgress::newFileTransfer);
        connect(channel, &QSpiceMainChannel::fileTransferProgress, progress, &FileCopyProgress::fileTransferProgress);
        connect(channel, &QSpiceMainChannel::fileTransferIsCompleted, progress, &FileCopyProgress::finished);
        connect(channel, &QSpiceMainChannel::fileTransferIsCancelled, progress, &FileCopyProgress::finished);
        connect(channel, &QSpiceMainChannel::fileTransferErrorOccured, progress, [progress](QString message) {
            KSTV_LOG(LOG_WARNING, "file copy failed: %s\n", message.toUtf8().constData());
            progress->finished();
        });
        connect(progress, &QProgressDialog::canceled, channel, [channel] { channel->cancelFileCopyAsync(); });
    });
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
    // Keyboard focus follows the viewer's windows.
    connect(qApp, &QApplication::focusWindowChanged, this, [this](QWindow *window) {
        if (m_inputs.isNull())
            return;
        if (window != nullptr)
            m_inputs->keyboardHasFocus();
        else
            m_inputs->keyboardLostFocus();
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

void SpiceSessionParts::stop()
{
    if (m_monitors)
        disconnect(m_monitors.get(), nullptr, this, nullptr);
    m_guestMonitors.clear();
    m_windows.reset();
    m_monitors.reset();
    m_fileCopy.reset();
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

DisplayData *SpiceSessionParts::display(int id)
{
    return m_monitors ? m_monitors->createDisplay(id) : nullptr;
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
    window->installEventFilter(&m_closeWatcher);
    MonitorAreaWidget *widget = &window->monitorWidget();
    connect(widget, &MonitorAreaWidget::sizeUpdated, this, [this, index](int w, int h) { sendSize(index, w, h); });
    connect(widget, &MonitorAreaWidget::urlListDropped, this, [this](QList<QUrl> urls) {
        QSpiceMainChannel *main = m_main.data();
        if (main == nullptr || urls.isEmpty())
            return;
        QMetaObject::invokeMethod(main, [main, urls] { main->fileCopyAsync(urls); }, Qt::QueuedConnection);
    });
    wireInputs(index, window);
}

void SpiceSessionParts::wireDisplay(QSpiceDisplayChannel *channel, int id)
{
    channel->setMultimonModeEnabled(m_session != nullptr && m_session->isMultimonModeEnabled());
    connect(channel, &QSpiceDisplayChannel::primaryImageCreated, this,
            [this, id](QImage image) { primaryCreated(id, image); });
    connect(channel, &QSpiceDisplayChannel::primaryImageInvalidated, this, [this, id](int x, int y, QImage patch) {
        DisplayData *data = display(id);
        if (data == nullptr)
            return;
        QPainter painter(&data->getPrimaryImage());
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.drawImage(x, y, patch);
    });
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
            [this](int displayId, int, QSize, int monitorsMax, QVector<SpiceDisplayMonitorConfig> monitors) {
                monitorsChanged(displayId, monitorsMax, monitors);
            });
}

void SpiceSessionParts::wireCursor(QSpiceCursorChannel *channel, int id)
{
    connect(channel, &QSpiceCursorChannel::cursorImageSet, this, [this, id](QImage image, int hotX, int hotY) {
        for (MonitorAreaViewer *window : windowsOf(id))
            window->monitorWidget().setCursorImage(image, hotX, hotY);
    });
}

void SpiceSessionParts::primaryCreated(int id, const QImage &image)
{
    DisplayData *data = display(id);
    if (data == nullptr)
        return;
    data->setPrimaryImage(image);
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

void SpiceSessionParts::wireInputs(const MonitorDataIndex &index, MonitorAreaViewer *window)
{
    QSpiceInputsChannel *inputs = m_inputs.data();
    if (inputs == nullptr || window == nullptr)
        return;
    MonitorAreaWidget *w = &window->monitorWidget();
    const int display = index.displayIndex + index.monitorIndex;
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

void SpiceSessionParts::sendSize(const MonitorDataIndex &index, int w, int h)
{
    QSpiceMainChannel *main = m_main.data();
    if (main == nullptr)
        return;
    QMap<int, QMap<int, MonitorData>> displays;
    MonitorData monitor;
    monitor.isPrimary = true;
    monitor.geometry = QRect(0, 0, w, h);
    MonitorAreaViewer *window = m_windows ? m_windows->getMonitor(index) : nullptr;
    const QScreen *screen = window ? window->monitorWidget().screen() : nullptr;
    monitor.scale = qRound((screen ? screen->devicePixelRatio() : 1.0) * 100);
    if (screen != nullptr && screen->size().width() > 0 && screen->size().height() > 0) {
        monitor.physicalWidth = qRound(w * screen->physicalSize().width() / screen->size().width());
        monitor.physicalHeight = qRound(h * screen->physicalSize().height() / screen->size().height());
    }
    displays[index.displayIndex][index.monitorIndex] = monitor;
    KSTV_LOG(LOG_INFO, "display %d monitor %d asks for %dx%d\n", index.displayIndex, index.monitorIndex, w, h);
    QMetaObject::invokeMethod(main, [main, displays] { main->displaysMonitorsSet(displays); }, Qt::QueuedConnection);
}

} // namespace

std::unique_ptr<SpiceSessionLayer> makeSpiceSessionLayer()
{
    return std::make_unique<SpiceSessionParts>();
}

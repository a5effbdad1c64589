#include "windows/spicesessionparts.h"

#include "windows/filecopyprogress.h"
#include "hidpi-helper.h"
#include "windows/monitorareaviewer.h"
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

/** One display channel's image, patched on the GUI thread from the wrapper's
 *  copies, and the window of its first guest monitor. */
struct DisplayModel
{
    int id = 0;
    QImage image;
    int mark = 0;
    QRect area;  // the monitor's part of the image; the whole image until the guest says otherwise
    MonitorAreaWidget *widget = nullptr;  // owned by the window
    std::unique_ptr<MonitorAreaViewer> window;
};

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
    ~SpiceSessionParts() override { stop(); }

private:
    DisplayModel &display(int id);
    void wireDisplay(QSpiceDisplayChannel *channel, int id);
    void wireCursor(QSpiceCursorChannel *channel, int id);
    void primaryCreated(int id, const QImage &image);
    void monitorsChanged(int id, const QVector<SpiceDisplayMonitorConfig> &monitors);
    void applyArea(DisplayModel &model);
    void wireInputs(DisplayModel &model);
    void sendSize(int id, int w, int h);

    QSpiceSession *m_session = nullptr;
    GLibThread *m_thread = nullptr;
    QPointer<QSpiceInputsChannel> m_inputs;
    QPointer<QSpiceMainChannel> m_main;
    std::map<int, std::unique_ptr<DisplayModel>> m_displays;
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
    if (s.deviceJoints)
        s.deviceJoints(context);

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
    connect(m_session, &QSpiceSession::inputsChannelCreated, this, [this](QSpiceInputsChannel *channel) {
        m_inputs = channel;
        for (auto &entry : m_displays)
            wireInputs(*entry.second);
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
    m_displays.clear();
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

DisplayModel &SpiceSessionParts::display(int id)
{
    std::unique_ptr<DisplayModel> &slot = m_displays[id];
    if (!slot) {
        slot = std::make_unique<DisplayModel>();
        slot->id = id;
        slot->widget = new MonitorAreaWidget(slot->image);
        slot->window = std::make_unique<MonitorAreaViewer>(*slot->widget);
        slot->window->setDisplayId(id);
        slot->window->installEventFilter(&m_closeWatcher);
        MonitorAreaWidget *widget = slot->widget;
        connect(widget, &MonitorAreaWidget::sizeUpdated, this, [this, id](int w, int h) { sendSize(id, w, h); });
        connect(widget, &MonitorAreaWidget::urlListDropped, this, [this](QList<QUrl> urls) {
            QSpiceMainChannel *main = m_main.data();
            if (main == nullptr || urls.isEmpty())
                return;
            QMetaObject::invokeMethod(main, [main, urls] { main->fileCopyAsync(urls); }, Qt::QueuedConnection);
        });
        wireInputs(*slot);
    }
    return *slot;
}

void SpiceSessionParts::wireDisplay(QSpiceDisplayChannel *channel, int id)
{
    channel->setMultimonModeEnabled(m_session != nullptr && m_session->isMultimonModeEnabled());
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
    if (monitors.isEmpty())
        return;
    DisplayModel &model = display(id);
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
    QMap<int, QMap<int, MonitorData>> displays;
    MonitorData monitor;
    monitor.primary = true;
    monitor.geometry = QRect(0, 0, w, h);
    const QScreen *screen = display(id).widget->screen();
    monitor.scale = qRound((screen ? screen->devicePixelRatio() : 1.0) * 100);
    if (screen != nullptr && screen->size().width() > 0 && screen->size().height() > 0) {
        monitor.physicalWidth = qRound(w * screen->physicalSize().width() / screen->size().width());
        monitor.physicalHeight = qRound(h * screen->physicalSize().height() / screen->size().height());
    }
    displays[id][0] = monitor;
    KSTV_LOG(LOG_INFO, "display %d monitor 0 asks for %dx%d\n", id, w, h);
    QMetaObject::invokeMethod(main, [main, displays] { main->displaysMonitorsSet(displays); }, Qt::QueuedConnection);
}

} // namespace

std::unique_ptr<SpiceSessionLayer> makeSpiceSessionLayer()
{
    return std::make_unique<SpiceSessionParts>();
}

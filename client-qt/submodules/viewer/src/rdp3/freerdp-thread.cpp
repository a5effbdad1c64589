#include "freerdp-thread.h"
#include "connection_socket.h"
#include "h264_guard.h"
#include "printer_win.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>

#include <winpr/synch.h>
#include <freerdp/error.h>
#include <freerdp/log.h>

#define TAG "FreeRDPThread"

namespace {
// The graphics subsystem failure a server reports when it loses the client:
// like no reason at all, it means the network went away.
constexpr UINT32 kErrInfoGraphicsSubsystemFailed = 0x112F;
} // namespace

FreeRDPThread::FreeRDPThread(QObject *parent) : QThread(parent)
{
    // Whoever answers, and whenever: the wait reads the answer when it starts
    // listening, so that one given before (the automatic stop where nobody
    // can be asked comes as the round's failure is announced) is not lost.
    connect(this, &FreeRDPThread::mustRepeatReconnectResultReceived, this,
            [this](int answer) { m_reconnectAnswer = answer; }, Qt::DirectConnection);
}

FreeRDPThread::~FreeRDPThread()
{
    stop();
}

bool FreeRDPThread::start(freerdp *instance)
{
    if (!instance || isRunning())
        return false;
    m_instance = instance;
    if (!m_socket || m_socket->context() != instance->context)
        m_socket = std::make_unique<ConnectionSocket>(instance->context);
    m_stopping = 0;
    printer_win_set_stopping(FALSE);
    {
        std::lock_guard<std::mutex> lock(m_cancelMutex);
        m_lossUnderWay = false;
        m_reconnectCanceled = false;
    }
    if (!m_connectWatchdog) {
        m_connectWatchdog = new QTimer(this);
        m_connectWatchdog->setSingleShot(true);
        connect(m_connectWatchdog, &QTimer::timeout, this, [this] {
            // Only the attempt the watchdog was armed for, while it still runs.
            if (m_watchdogSerial == 0 || m_attemptRunning != m_watchdogSerial || !isRunning() || !m_instance
                || !m_instance->context)
                return;
            WLog_ERR(TAG, "no connection within %d ms: giving up", m_connectWatchdog->interval());
            m_attemptTimedOut = true;
            abortAttempt();
        });
    }
    beginAttempt(m_connectTimeoutMs);
    QThread::start();
    return true;
}

void FreeRDPThread::beginAttempt(int ms)
{
    const int serial = ++m_attemptSerial;
    m_attemptTimedOut = false;
    if (m_socket)
        m_socket->forget();
    m_attemptRunning = serial;
    if (ms <= 0)
        return;
    // The timer lives on the GUI thread: it fires while this thread is inside FreeRDP.
    auto arm = [this, serial, ms] {
        m_watchdogSerial = serial;
        m_connectWatchdog->start(ms);
    };
    if (QThread::currentThread() == thread())
        arm();
    else
        QMetaObject::invokeMethod(this, arm, Qt::QueuedConnection);
}

void FreeRDPThread::endAttempt()
{
    m_attemptRunning = 0;
    if (m_socket)
        m_socket->forget();
}

void FreeRDPThread::abortAttempt()
{
    freerdp_abort_connect_context(m_instance->context);
    if (m_attemptRunning != 0 && m_socket && m_socket->shutDown())
        WLog_INFO(TAG, "the connection attempt's socket is shut down");
}

bool FreeRDPThread::attemptCancelled() const
{
    return !m_attemptTimedOut && freerdp_get_last_error(m_instance->context) == FREERDP_ERROR_CONNECT_CANCELLED;
}

bool FreeRDPThread::stop(int ms)
{
    if (!isRunning())
        return true;
    m_stopping = 1;
    // A print job stalled on the print server would hold the channels' end.
    printer_win_set_stopping(TRUE);
    requestInterruption();
    if (m_instance && m_instance->context)
        abortAttempt();
    setReconnectCanceled();
    quit();
    return wait(ms);
}

void FreeRDPThread::setReconnectCanceled()
{
    {
        std::lock_guard<std::mutex> lock(m_cancelMutex);
        if (!m_lossUnderWay && !m_stopping) {
            WLog_INFO(TAG, "The cancel came after the connection was made again: the session goes on");
            return;
        }
        m_reconnectCanceled = true;
        // An attempt under way ends now, not when FreeRDP gives up on it.
        if (m_reconnectInProgress && m_instance && m_instance->context)
            abortAttempt();
    }
    Q_EMIT mustRepeatReconnectResultReceived(0);
}

bool FreeRDPThread::reconnectionUnderWay() const
{
    std::lock_guard<std::mutex> lock(m_cancelMutex);
    return m_lossUnderWay;
}

void FreeRDPThread::clearEventNotifiers()
{
    qDeleteAll(m_notifiers);
    m_notifiers.clear();
}

bool FreeRDPThread::watchEventHandles()
{
    clearEventNotifiers();
    HANDLE handles[MAXIMUM_WAIT_OBJECTS] = {};
    const DWORD count = freerdp_get_event_handles(m_instance->context, handles, ARRAYSIZE(handles));
    if (count == 0) {
        WLog_ERR(TAG, "freerdp_get_event_handles failed");
        return false;
    }
    for (DWORD i = 0; i < count; ++i) {
        const int fd = GetEventFileDescriptor(handles[i]);
        if (fd < 0)
            continue;
        auto *notifier = new QSocketNotifier(fd, QSocketNotifier::Read);
        connect(notifier, &QSocketNotifier::activated, notifier, [this] { checkRDPEvents(); },
                Qt::DirectConnection);
        m_notifiers.append(notifier);
    }
    return !m_notifiers.isEmpty();
}

void FreeRDPThread::leave()
{
    m_leaving = true;
    exit(1);
}

void FreeRDPThread::checkRDPEvents()
{
    // The waits of a reconnection run nested event loops: the sweep timer
    // must not re-enter FreeRDP meanwhile. Nor once the session is ending:
    // the timers of the pass that asked the loop to end still fire, and
    // FreeRDP would wait on a connection that is gone.
    if (m_reconnecting || m_leaving)
        return;
    rdpContext *context = m_instance->context;
    if (m_stopping || isInterruptionRequested() || freerdp_shall_disconnect_context(context)) {
        quit();
        return;
    }
    if (freerdp_check_event_handles(context))
        return;

    const UINT32 errorInfo = freerdp_error_info(m_instance);
    if (errorInfo == 0 || errorInfo == kErrInfoGraphicsSubsystemFailed) {
        if (!m_connected) {
            leave();
            return;
        }
        if (freerdp_get_last_error(context) == FREERDP_ERROR_CONNECT_CANCELLED) {
            WLog_INFO(TAG, "Connection aborted by user");
            leave();
            return;
        }
        WLog_INFO(TAG, "Disconnect detected");
        m_connected = false;
        if (m_reconnectAttemptsCount <= 0) {
            WLog_INFO(TAG, "Reconnect disabled");
            Q_EMIT connectionLost();
            leave();
            return;
        }
        m_reconnecting = true;
        {
            std::lock_guard<std::mutex> lock(m_cancelMutex);
            m_lossUnderWay = true;
        }
        clearEventNotifiers();
        Q_EMIT reconnectionProcessStarted();
        suspendExecutionForTheSpecifiedTime(m_startReconnectionDelay * 1000);
        m_reconnectInProgress = true;
        for (;;) {
            if (loopOfReconnectionAttempts(m_reconnectAttemptsCount)) {
                WLog_INFO(TAG, "Reconnection successful");
                m_connected = true;
                {
                    std::lock_guard<std::mutex> lock(m_cancelMutex);
                    m_lossUnderWay = false;
                    m_reconnectInProgress = false;
                    // A Cancel that crossed the success is spent: the session
                    // goes on, and the next loss is retried like the first.
                    if (m_reconnectCanceled && !m_stopping) {
                        WLog_INFO(TAG, "The connection was made again as the reconnection was canceled: "
                                       "the session goes on");
                        m_reconnectCanceled = false;
                        ResetEvent(freerdp_abort_event(m_instance->context));
                        freerdp_set_last_error(m_instance->context, FREERDP_ERROR_SUCCESS);
                    }
                }
                m_reconnecting = false;
                watchEventHandles();
                Q_EMIT reconnectSuccess();
                return;
            }
            if (m_reconnectCanceled) {
                WLog_INFO(TAG, "The user decided to abort the reconnection process");
                break;
            }
            WLog_INFO(TAG, "Reconnection failed");
            m_reconnectAnswer = kNoAnswer;
            Q_EMIT reconnectFailed();
            if (attemptCancelled()) {
                WLog_INFO(TAG, "Connection aborted by user");
                m_reconnecting = false;
                leave();
                return;
            }
            if (waitMustRepeatReconnectResult() != 1)
                break;
        }
        m_reconnecting = false;
    }
    if (freerdp_get_last_error(context) == 0)
        WLog_ERR(TAG, "Failed to check FreeRDP event handles");
    leave();
}

bool FreeRDPThread::loopOfReconnectionAttempts(int count)
{
    for (int i = 1; i <= count && !m_reconnectCanceled; ++i) {
        WLog_INFO(TAG, "Reconnect attempt %d/%d", i, count);
        Q_EMIT reconnectAttemptsStatusChanged(i, count);
        QElapsedTimer elapsed;
        elapsed.start();
        // Bounded like the first connection: an attempt FreeRDP would wait on
        // for ever is aborted and counts as failed.
        beginAttempt(m_connectTimeoutMs > 0 ? m_connectTimeoutMs : kReconnectAttemptLimitMs);
        const bool reconnected = freerdp_reconnect(m_instance);
        endAttempt();
        if (reconnected)
            return true;
        if (attemptCancelled())
            return false;
        if (m_attemptTimedOut && !m_reconnectCanceled && !m_stopping) {
            // The watchdog's abort ends this attempt only: the next starts afresh.
            WLog_WARN(TAG, "Reconnect attempt %d/%d made no connection in time: the server did not answer within %d ms",
                      i, count, m_connectTimeoutMs > 0 ? m_connectTimeoutMs : kReconnectAttemptLimitMs);
            ResetEvent(freerdp_abort_event(m_instance->context));
            freerdp_set_last_error(m_instance->context, FREERDP_ERROR_SUCCESS);
        }
        const qint64 spent = elapsed.elapsed();
        if (spent < m_attemptSpacingMs)
            suspendExecutionForTheSpecifiedTime(int(m_attemptSpacingMs - spent));
    }
    return false;
}

void FreeRDPThread::suspendExecutionForTheSpecifiedTime(int ms) const
{
    if (ms <= 0)
        return;
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    // A cancel (the user's, or the session's stop) ends the wait at once: it
    // sets the flag, then emits from its own thread, queued to this loop. The
    // flag is read once the loop listens, so that a cancel just before is seen.
    connect(this, &FreeRDPThread::mustRepeatReconnectResultReceived, &loop, &QEventLoop::quit);
    if (m_reconnectCanceled || m_stopping)
        return;
    timer.start(ms);
    loop.exec();
    timer.stop();
}

int FreeRDPThread::waitMustRepeatReconnectResult() const
{
    if (m_reconnectCanceled)
        return 0;
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    connect(this, &FreeRDPThread::mustRepeatReconnectResultReceived, &loop,
            [&loop](int answer) { loop.exit(answer); });
    // Given before the loop listened.
    const int given = m_reconnectAnswer;
    if (given != kNoAnswer)
        return given;
    timer.start(60000);
    const int answer = loop.exec();
    timer.stop();
    return answer;
}

void FreeRDPThread::run()
{
    if (!m_instance || !m_instance->context)
        return;
    WLog_INFO(TAG, "start freerdp thread");
    m_leaving = false;
    // Updates dropped from here on are this connection's.
    unsigned long h264Drops = H264Guard::stallsEnded();
    m_connected = freerdp_connect(m_instance);
    endAttempt();
    if (!m_connected) {
        const quint32 error = freerdp_get_last_error(m_instance->context);
        // The watchdog's abort reads as a cancel to FreeRDP: nobody cancelled, the server was silent.
        if (m_attemptTimedOut)
            WLog_ERR(TAG, "connection failure: the server did not answer within %d ms", m_connectTimeoutMs);
        else
            WLog_ERR(TAG, "connection failure: %s", freerdp_get_last_error_string(error));
        WLog_INFO(TAG, "finish freerdp thread");
        Q_EMIT connectFailed(error);
        return;
    }
    m_connectionWasEstablished = true;
    if (watchEventHandles()) {
        // Data already inside the TLS layer does not wake the socket again: a
        // slow timer makes sure such a remainder is handled too.
        QTimer sweep;
        sweep.setInterval(50);
        // An H.264 update the guard dropped leaves the pictures after it
        // damaged: the server is asked for the whole desktop again.
        connect(&sweep, &QTimer::timeout, &sweep, [this, &h264Drops] {
            checkRDPEvents();
            if (m_connected && !m_reconnecting && !m_leaving)
                H264Guard::refreshAfterDrops(m_instance->context, h264Drops);
        }, Qt::DirectConnection);
        sweep.start();
        exec();
    }
    clearEventNotifiers();
    // Also when the server ended the session: the printer channel's end
    // must not wait for the print server.
    printer_win_set_stopping(TRUE);
    freerdp_disconnect(m_instance);
    m_connected = false;
    if (const unsigned long stalls = H264Guard::stallsEnded())
        WLog_INFO(TAG, "H.264 updates dropped for a decoder that waited for nothing: %lu", stalls);
    WLog_INFO(TAG, "finish freerdp thread");
    Q_EMIT disconnected();
}

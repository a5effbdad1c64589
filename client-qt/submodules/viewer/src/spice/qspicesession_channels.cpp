// QSpiceSession: channel registry, reconnection, closing and statistics.
#include "qspicesession.h"

#include "qspicecursorchannel.h"
#include "qspicedisplaychannel.h"
#include "qspiceinputschannel.h"
#include "qspicemainchannel.h"
#include "qspiceplaybackchannel.h"
#include "qspiceportchannel.h"
#include "qspicerecordchannel.h"
#include "qspiceusbredirchannel.h"
#include "qspicewebdavchannel.h"
#include "glibthread.h"

#include <QEventLoop>
#include <QTimer>

#include <liblog/log.h>

#include <spice-client.h>

#include <sys/socket.h>

#include <utility>

namespace {
int intProperty(gpointer object, const char *name)
{
    gint value = 0;
    g_object_get(object, name, &value, nullptr);
    return value;
}

struct PortAlias {
    const char *name;
    const char *alias;
};
const PortAlias kAliases[] = {{"kstv_stream", "Web-camera"}, {"kstv_printer", "Printer"}, {"kstv_pcsc", "Smartcard"}};
} // namespace

void QSpiceSession::initQtCallbacks(QSpiceChannel *channel)
{
    connect(channel, &QSpiceChannel::stateChanged, this, &QSpiceSession::channelStateChanged);
    connect(channel, &QSpiceChannel::tcpConnectionEstablished, this, &QSpiceSession::channelTcpConnectionEstablished);
}

void QSpiceSession::initQtCallbacks(QSpiceMainChannel *channel)
{
    initQtCallbacks(static_cast<QSpiceChannel *>(channel));
    connect(channel, &QSpiceChannel::errorConnecting, this, &QSpiceSession::mainChannelErrorConnectingHl);
    connect(channel, &QSpiceChannel::stateChanged, this, &QSpiceSession::mainChannelStateChanged);
    connect(channel, &QSpiceMainChannel::agentConnected, this, &QSpiceSession::agentConnected);
    connect(channel, &QSpiceMainChannel::errMsg, this, &QSpiceSession::errMsg);
}

void QSpiceSession::initQtCallbacks(QSpicePortChannel *channel)
{
    initQtCallbacks(static_cast<QSpiceChannel *>(channel));
    connect(channel, &QSpicePortChannel::portChannelName, this, &QSpiceSession::portChannelName);
    connect(channel, &QSpicePortChannel::errMsg, this, &QSpiceSession::errMsg);
    connect(channel, &QSpicePortChannel::portChannelOpened, this, &QSpiceSession::portChannelOpened);
}

void QSpiceSession::channelNewHl(SpiceChannel *channel)
{
    const int type = intProperty(channel, "channel-type");
    const int id = intProperty(channel, "channel-id");
    KSTV_LOG(LOG_INFO2048, "channel-new %s:%d\n", G_OBJECT_TYPE_NAME(channel), id);
    Q_EMIT channelNew(type, id);
    if (type != SPICE_CHANNEL_MAIN)
        m_serverAnswered = true;
    switch (type) {
    case SPICE_CHANNEL_MAIN: {
        m_main = new QSpiceMainChannel(channel, this);
        initQtCallbacks(m_main);
        m_main->connectToChannel();
        Q_EMIT mainChannelCreated(m_main);
        break;
    }
    case SPICE_CHANNEL_DISPLAY: {
        if (id < 0 || id >= kMaxDisplays) {
            KSTV_LOG(LOG_ERROR, "wrong display id %d: it must be into [0, %d] range\n", id, kMaxDisplays - 1);
            break;
        }
        if (id > 0 && !m_multimonEnabled) {
            KSTV_LOG(LOG_INFO,
                     "Multi-monitor mode is disabled. Additional screen has not been created. Display id is %d\n", id);
            break;
        }
        auto *display = new QSpiceDisplayChannel(channel, this);
        display->setMultimonModeEnabled(m_multimonEnabled);
        m_displays[id] = display;
        initQtCallbacks(display);
        display->connectToChannel();
        Q_EMIT displayChannelCreated(display);
        break;
    }
    case SPICE_CHANNEL_INPUTS:
        m_inputs = new QSpiceInputsChannel(channel, this);
        initQtCallbacks(m_inputs);
        m_inputs->connectToChannel();
        Q_EMIT inputsChannelCreated(m_inputs);
        break;
    case SPICE_CHANNEL_CURSOR: {
        if (id < 0 || id >= kMaxDisplays) {
            KSTV_LOG(LOG_ERROR, "wrong cursor id %d: it must be into [0, %d] range\n", id, kMaxDisplays - 1);
            break;
        }
        auto *cursor = new QSpiceCursorChannel(channel, this);
        m_cursors[id] = cursor;
        initQtCallbacks(cursor);
        cursor->connectToChannel();
        Q_EMIT cursorChannelCreated(cursor);
        break;
    }
    case SPICE_CHANNEL_PLAYBACK:
        m_playback = new QSpicePlaybackChannel(channel, this);
        initQtCallbacks(m_playback);
        m_playback->connectToChannel();
        break;
    case SPICE_CHANNEL_RECORD:
        m_record = new QSpiceRecordChannel(channel, this);
        initQtCallbacks(m_record);
        connect(m_record, &QSpiceChannel::stateChanged, this,
                [this](int, int, bool opened) { Q_EMIT micOpened(opened); });
        connect(this, &QSpiceSession::forwardMic, m_record, &QSpiceRecordChannel::enableMic);
        m_record->connectToChannel();
        break;
    case SPICE_CHANNEL_SMARTCARD:
        break;
    case SPICE_CHANNEL_USBREDIR: {
        if (id < 0 || id >= kMaxUsbRedir) {
            KSTV_LOG(LOG_ERROR, "wrong USB redirect id %d: it must be into [0, %d] range\n", id, kMaxUsbRedir - 1);
            break;
        }
        auto *usb = new QSpiceUSBRedirChannel(channel, this);
        m_usbRedir[id] = usb;
        initQtCallbacks(usb);
        Q_EMIT usbRedirChannelCreated(usb);
        usb->connectToChannel();
        break;
    }
    case SPICE_CHANNEL_PORT: {
        if (id < 0 || id >= kMaxPorts)
            break;
        auto *port = new QSpicePortChannel(channel, this);
        m_ports[id] = port;
        initQtCallbacks(port);
        port->connectToChannel();
        break;
    }
    case SPICE_CHANNEL_WEBDAV:
        m_webdav = new QSpiceWebDAVChannel(channel, this);
        initQtCallbacks(m_webdav);
        m_webdav->connectToChannel();
        Q_EMIT webDavChannelCreated(m_webdav);
        break;
    default:
        KSTV_LOG(LOG_ERROR, "error new-channel, unkhown channel type %s:%d\n", G_OBJECT_TYPE_NAME(channel), id);
        break;
    }
}

void QSpiceSession::channelDestroyHl(SpiceChannel *channel)
{
    const int type = intProperty(channel, "channel-type");
    const int id = intProperty(channel, "channel-id");
    KSTV_LOG(LOG_INFO2048, "channel-destroy %s:%d\n", G_OBJECT_TYPE_NAME(channel), id);
    switch (type) {
    case SPICE_CHANNEL_MAIN:
        destroyMainChannel();
        break;
    case SPICE_CHANNEL_DISPLAY:
        destroyDisplayChannel(id);
        break;
    case SPICE_CHANNEL_CURSOR:
        destroyCursorChannel(id);
        break;
    case SPICE_CHANNEL_INPUTS:
        destroyInputsChannel();
        break;
    case SPICE_CHANNEL_PLAYBACK:
        destroyPlaybackChannel();
        break;
    case SPICE_CHANNEL_RECORD:
        destroyRecordChannel();
        break;
    case SPICE_CHANNEL_SMARTCARD:
        break;
    case SPICE_CHANNEL_USBREDIR:
        destroyUSBRedirChannel(id);
        break;
    case SPICE_CHANNEL_PORT:
        destroyPortChannel(id);
        break;
    case SPICE_CHANNEL_WEBDAV:
        destroyWebDAVChannel();
        break;
    default:
        KSTV_LOG(LOG_ERROR, "error destroy-channel, unkhown channel type %s:%d\n", G_OBJECT_TYPE_NAME(channel), id);
        break;
    }
}

// A wrapper's removal is announced before it is deleted (as for every
// channel): a receiver on this thread lets go of it while it still lives.
void QSpiceSession::destroyMainChannel()
{
    if (m_main == nullptr)
        return;
    QSpiceMainChannel *main = m_main;
    m_main = nullptr;
    Q_EMIT mainChannelDestroyed();
    delete main;
}

void QSpiceSession::destroyDisplayChannel(int id)
{
    if (id < 0 || id >= kMaxDisplays || m_displays[id] == nullptr)
        return;
    QSpiceDisplayChannel *display = m_displays[id];
    m_displays[id] = nullptr;
    Q_EMIT displayChannelDestroyed(id);
    delete display;
}

void QSpiceSession::destroyCursorChannel(int id)
{
    if (id < 0 || id >= kMaxDisplays || m_cursors[id] == nullptr)
        return;
    QSpiceCursorChannel *cursor = m_cursors[id];
    m_cursors[id] = nullptr;
    Q_EMIT cursorChannelDestroyed(id);
    delete cursor;
}

void QSpiceSession::destroyInputsChannel()
{
    if (m_inputs == nullptr)
        return;
    QSpiceInputsChannel *inputs = m_inputs;
    m_inputs = nullptr;
    Q_EMIT inputsChannelDestroyed(0);
    delete inputs;
}

// Ending the audio may run this thread's queued calls, so the session lets go
// of the wrapper before it is deleted: a close that runs meanwhile finds none.
void QSpiceSession::destroyPlaybackChannel()
{
    QSpicePlaybackChannel *playback = m_playback;
    m_playback = nullptr;
    delete playback;
}

void QSpiceSession::destroyRecordChannel()
{
    if (m_record == nullptr)
        return;
    QSpiceRecordChannel *record = m_record;
    m_record = nullptr;
    record->stopRecord();
    delete record;
}

void QSpiceSession::destroyPortChannel(int id)
{
    if (id < 0 || id >= kMaxPorts || m_ports[id] == nullptr)
        return;
    QSpicePortChannel *port = m_ports[id];
    if (port == m_smartcardPort)
        port->stopPcsc();
    if (m_webcamPort == port)
        m_webcamPort = nullptr;
    if (m_printerPort == port)
        m_printerPort = nullptr;
    if (m_smartcardPort == port)
        m_smartcardPort = nullptr;
    m_ports[id] = nullptr;
    delete port;
}

void QSpiceSession::destroyUSBRedirChannel(int id)
{
    if (id < 0 || id >= kMaxUsbRedir || m_usbRedir[id] == nullptr)
        return;
    QSpiceUSBRedirChannel *usb = m_usbRedir[id];
    m_usbRedir[id] = nullptr;
    Q_EMIT usbRedirChannelDestroyed(id);
    delete usb;
}

void QSpiceSession::destroyWebDAVChannel()
{
    if (m_webdav == nullptr)
        return;
    QSpiceWebDAVChannel *webdav = m_webdav;
    m_webdav = nullptr;
    Q_EMIT webDavChannelDestroyed(0);
    delete webdav;
}

void QSpiceSession::destroyAllChannels()
{
    for (int id = 0; id < kMaxPorts; id++)
        destroyPortChannel(id);
    destroyWebDAVChannel();
    for (int id = 0; id < kMaxUsbRedir; id++)
        destroyUSBRedirChannel(id);
    destroyRecordChannel();
    destroyPlaybackChannel();
    destroyInputsChannel();
    for (int id = 0; id < kMaxDisplays; id++)
        destroyCursorChannel(id);
    for (int id = 0; id < kMaxDisplays; id++)
        destroyDisplayChannel(id);
    destroyMainChannel();
}

void QSpiceSession::portChannelName(int id, QString name)
{
    if (id < 0 || id >= kMaxPorts)
        return;
    QSpicePortChannel **fields[] = {&m_webcamPort, &m_printerPort, &m_smartcardPort};
    for (int i = 0; i < 3; i++) {
        if (name.compare(QLatin1String(kAliases[i].name), Qt::CaseInsensitive) == 0) {
            *fields[i] = m_ports[id];
            Q_EMIT portChannelAlias(id, QString::fromLatin1(kAliases[i].alias));
            // The library may tell that a port opened before it names it.
            if (m_ports[id] != nullptr && m_ports[id]->isOpened())
                portChannelOpened(id, true);
            return;
        }
    }
}

void QSpiceSession::portChannelOpened(int id, bool opened)
{
    if (id < 0 || id >= kMaxPorts || m_ports[id] == nullptr)
        return;
    QSpicePortChannel *port = m_ports[id];
    if (port == m_webcamPort)
        Q_EMIT webcamOpened(id, opened);
    else if (port == m_printerPort)
        Q_EMIT printerOpened(id, opened);
    else if (port == m_smartcardPort)
        Q_EMIT smartcardOpened(id, opened);
}

void QSpiceSession::applyTcpKeepAliveParameters()
{
    if (m_main == nullptr || m_main->gobject() == nullptr)
        return;
    GSocket *socket = nullptr;
    g_object_get(m_main->gobject(), "socket", &socket, nullptr);
    if (socket == nullptr)
        return;
    const int on = 1;
    if (setsockopt(g_socket_get_fd(socket), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0)
        KSTV_LOG(LOG_INFO, "[QSpiceSession] SO_KEEPALIVE has been set. SO_KEEPALIVE = %u\n", (unsigned)on);
    g_object_unref(socket);
}

void QSpiceSession::mainChannelStateChanged(int type, int id, bool opened)
{
    KSTV_LOG(LOG_INFO, "[spice session] main channel state changed type: %d id: %d\n", type, id);
    m_mainOpen = opened;
    m_attemptInFlight = false;
    if (opened) {
        if (!hasOrvaExtension())
            applyTcpKeepAliveParameters();
        m_attemptOfOpening = m_currentAttempt;
        m_serverAnswered = false;
        m_currentAttempt = 0;
        m_firstOpening = m_establishedEarlier.testAndSetOrdered(0, 1);
        {
            // A Cancel that crossed the success is spent: the session goes on,
            // and the next loss is retried like the first.
            QMutexLocker lock(&m_cancelLock);
            m_reconnecting = false;
            if (m_reconnectCanceled.fetchAndStoreOrdered(0) != 0)
                KSTV_LOG(LOG_INFO, "[spice session] the connection was made again as the reconnection was "
                                   "canceled: the session goes on\n");
        }
        if (!m_firstOpening) {
            KSTV_LOG(LOG_INFO, "[spice session] connection was established again\n");
            Q_EMIT reconnectSuccess();
        } else {
            KSTV_LOG(LOG_INFO, "[spice session] connection was established first time\n");
        }
        return;
    }
    if (!isConnectionWasEstablishedEarlier())
        return;
    const bool fallbackImpossible = isFallbackImpossible();
    KSTV_LOG(LOG_WARNING, "[spice session] connection lost, fallback=%d\n", fallbackImpossible ? 0 : 1);
    Q_EMIT connectionLost();
    disconnectChannels();
    closeSession();
    {
        QMutexLocker lock(&m_cancelLock);
        m_reconnecting = true;
    }
    if (fallbackImpossible) {
        m_reconnectAttempts.storeRelease(-1);
        m_reconnectCanceled.storeRelease(1);
    } else {
        Q_EMIT reconnectionProcessStarted();
    }
    scheduleReconnectAttemptOrFinishSession();
}

void QSpiceSession::mainChannelErrorConnectingHl(int event)
{
    m_attemptInFlight = false;
    // The library gives up with the connection error on a server that
    // linked the main channel and then sent none of its first messages:
    // that opening never became a session, it failed as an unreachable
    // server does.
    if (m_mainOpen && event == SPICE_CHANNEL_ERROR_CONNECT && !m_serverAnswered) {
        KSTV_LOG(LOG_WARNING, "[spice session] the server linked and then did not answer\n");
        m_mainOpen = false;
        m_currentAttempt = m_attemptOfOpening;
        if (m_firstOpening) {
            m_establishedEarlier.storeRelease(0);
        } else {
            // The reconnection goes on: a Cancel counts again.
            QMutexLocker lock(&m_cancelLock);
            m_reconnecting = true;
        }
    }
    // A connection that was up and breaks (the server went away) reports an
    // I/O error rather than a close: it is a loss like any other.
    if (m_mainOpen && event != SPICE_CHANNEL_ERROR_AUTH) {
        mainChannelStateChanged(SPICE_CHANNEL_MAIN, 0, false);
        return;
    }
    m_mainOpen = false;
    if (isConnectionWasEstablishedEarlier()) {
        if (event != SPICE_CHANNEL_ERROR_AUTH) {
            KSTV_LOG(LOG_WARNING, "[spice session] reconnection attempt %d/%d failed\n", m_currentAttempt,
                     reconnectAttemptsCount());
            // The failed attempt's channels go before the next one starts.
            disconnectChannels();
            closeSession();
            scheduleReconnectAttemptOrFinishSession();
            return;
        }
        KSTV_LOG(LOG_WARNING, "[spice session] reconnection cancel\n");
        m_reconnectCanceled.storeRelease(1);
        Q_EMIT errorConnecting(event);
        return;
    }
    KSTV_LOG(LOG_ERROR, "[spice session] connection failed\n");
    m_reconnectCanceled.storeRelease(1);
    Q_EMIT errorConnecting(event);
}

void QSpiceSession::executeReconnectAttempt()
{
    stopReconnectTimer();
    // A cancel that came while the attempt waited stops it too.
    if (isReconnectCanceled()) {
        scheduleReconnectAttemptOrFinishSession();
        return;
    }
    // The last attempt's disconnect has not run yet (no delay between the
    // attempts): the connect waits for it instead of being refused.
    if (m_disconnectWait != 0) {
        KSTV_LOG(LOG_DEBUG, "[spice session] the reconnection attempt waits for the disconnect\n");
        m_attemptAfterDisconnect = true;
        return;
    }
    Q_EMIT reconnectAttemptsStatusChanged(m_currentAttempt, reconnectAttemptsCount());
    m_attemptInFlight = m_gobject != nullptr && spice_session_connect(session());
    if (!m_attemptInFlight)
        scheduleReconnectAttemptOrFinishSession();
}

void QSpiceSession::scheduleReconnectAttemptOrFinishSession()
{
    for (;;) {
        const int attempts = reconnectAttemptsCount();
        if (attempts < 1) {
            KSTV_LOG(LOG_INFO, "[spice session] reconnect disabled\n");
            // Not the user's end: they are told why the session is gone.
            Q_EMIT errMsg(QStringLiteral("The connection to the session was lost and reconnection is not "
                                         "allowed. The session is closed."));
            Q_EMIT sessionOpeningFailed();
            return;
        }
        if (isReconnectCanceled()) {
            KSTV_LOG(LOG_INFO, "[spice session] reconnect canceled\n");
            Q_EMIT sessionOpeningFailed();
            return;
        }
        if (m_currentAttempt < attempts) {
            m_currentAttempt++;
            startReconnectTimer();
            return;
        }
        KSTV_LOG(LOG_INFO, "[spice session] all reconnect attempts (%d) failed\n", attempts);
        m_reconnectAnswer.storeRelease(kNoAnswer);
        Q_EMIT reconnectFailed();
        const int answer = waitMustRepeatReconnectResult();
        // Released while it waited: deleted once this call has unwound, at the
        // latest when the thread ends.
        if (m_releaseRequested) {
            deleteLater();
            return;
        }
        if (answer != 1) {
            Q_EMIT sessionOpeningFailed();
            return;
        }
        Q_EMIT connectionLost();
        m_currentAttempt = 0;
    }
}

void QSpiceSession::startReconnectTimer()
{
    stopReconnectTimer();
    m_reconnectTimer = new QTimer(this);
    m_reconnectTimer->setSingleShot(true);
    m_reconnectTimer->setInterval(startReconnectionDelay() * 1000);
    connect(m_reconnectTimer, &QTimer::timeout, this, &QSpiceSession::executeReconnectAttempt);
    m_reconnectTimer->start();
}

void QSpiceSession::stopReconnectTimer()
{
    if (m_reconnectTimer == nullptr)
        return;
    m_reconnectTimer->stop();
    delete m_reconnectTimer;
    m_reconnectTimer = nullptr;
}

int QSpiceSession::waitMustRepeatReconnectResult()
{
    QEventLoop loop;
    m_answerWait = &loop;
    QTimer timer;
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, &loop, [&loop] { loop.exit(0); });
    auto answer = connect(this, &QSpiceSession::mustRepeatReconnectResultReceived, &loop,
                          [&loop](int result) { loop.exit(result); });
    // Given before the loop listened (an answer at once, from another thread).
    const int given = m_reconnectAnswer.loadAcquire();
    if (given != kNoAnswer) {
        m_answerWait = nullptr;
        disconnect(answer);
        return given;
    }
    timer.start(60000);
    const GLibThread::LetGoWhileWaiting letGo;
    const int result = loop.exec();
    m_answerWait = nullptr;
    timer.stop();
    disconnect(answer);
    return result;
}

void QSpiceSession::release()
{
    m_reconnectCanceled.storeRelease(1);
    stopReconnectTimer();
    closeSession();
    // Inside the wait for the user's answer the wrapper is still on the
    // stack: the wait ends (as a No) and the wrapper goes once it returned.
    if (m_answerWait != nullptr) {
        m_releaseRequested = true;
        m_answerWait->exit(0);
        return;
    }
    delete this;
}

bool QSpiceSession::cancelReconnection()
{
    QMutexLocker lock(&m_cancelLock);
    if (!m_reconnecting)
        return false;
    m_reconnectCanceled.storeRelease(1);
    return true;
}

void QSpiceSession::setReconnectCanceled()
{
    cancelReconnection();
}

void QSpiceSession::stopPendingAttempt()
{
    if (!cancelReconnection()) {
        KSTV_LOG(LOG_INFO, "[spice session] the cancel came after the connection was made again: the session "
                           "goes on\n");
        return;
    }
    if (m_releaseRequested || m_answerWait != nullptr)
        return;
    if (m_reconnectTimer == nullptr && !m_attemptInFlight && !m_attemptAfterDisconnect)
        return;  // no attempt pending: the cancel flag ends the session at its next step
    KSTV_LOG(LOG_INFO, "[spice session] the pending reconnection attempt is stopped\n");
    stopReconnectTimer();
    m_attemptAfterDisconnect = false;
    if (std::exchange(m_attemptInFlight, false))
        closeSession();  // its channels go without reporting their end
    scheduleReconnectAttemptOrFinishSession();
}

void QSpiceSession::closeSession()
{
    KSTV_LOG(LOG_INFO, "[spice session] closeSession()\n");
    endUsbRedirection();
    if (m_gobject != nullptr) {
        spice_session_disconnect(session());
        // The library disconnects from an idle callback and refuses a connect
        // until it has run; a source of lower priority runs only after it.
        if (m_disconnectWait == 0)
            m_disconnectWait = g_idle_add_full(G_PRIORITY_LOW, &disconnectFinished, this, nullptr);
    }
    destroyAllChannels();
}

int QSpiceSession::disconnectFinished(void *self)
{
    auto *session = static_cast<QSpiceSession *>(self);
    session->m_disconnectWait = 0;
    if (std::exchange(session->m_attemptAfterDisconnect, false))
        session->executeReconnectAttempt();
    return G_SOURCE_REMOVE;
}

void QSpiceSession::requestStatistic()
{
    QSpiceSessionStatistics record;
    const bool debug = m_context.debug;
    if (m_gobject != nullptr) {
        GList *channels = spice_session_get_channels(session());
        for (GList *l = channels; l != nullptr; l = l->next) {
            QSpiceSessionStatistics::channel_t c;
            gint type = 0, id = 0, security = 0, transport = 0;
            gulong readBytes = 0, writeBytes = 0;
            guint latency = 0;
            gfloat fer = -1, tcpReturn = -1, udpReport = -1;
            g_object_get(l->data, "channel-type", &type, "channel-id", &id, "total-read-bytes", &readBytes,
                         "total-write-bytes", &writeBytes, "network-security", &security, "transport-status",
                         &transport, "frame-eror-rate", &fer, "tcp-return-threshold", &tcpReturn,
                         "udp-report-threshold", &udpReport, "tcp-latency", &latency, nullptr);
            c.totalReadBytes = (quint32)readBytes;
            c.totalWriteBytes = (quint32)writeBytes;
            c.networkSecurity = security;
            c.transportStatus = transport;
            c.frameErrorRate = fer;
            c.tcpReturnThreshold = tcpReturn;
            c.udpReportThreshold = udpReport;
            c.tcpLatency = latency;
            if (type == SPICE_CHANNEL_PORT) {
                QSpicePortChannel *port = getPort(id);
                c.totalReadBytes = port ? (quint32)port->getTotalBytesWritten(id) : 0;
                c.totalWriteBytes = 0;
            }
            if (type == SPICE_CHANNEL_MAIN) {
                guint bitrate = 0;
                g_object_get(l->data, "tcp-bitrate", &bitrate, nullptr);
                c.tcpBitrate = bitrate;
            }
            if (debug) {
                gint p1 = 0, p2 = 0;
                g_object_get(l->data, "debug-param1", &p1, "debug-param2", &p2, nullptr);
                c.debugParam1 = p1;
                c.debugParam2 = p2;
            }
            record.channels[qMakePair((int)type, (int)id)] = c;
        }
        g_list_free(channels);
    }
    if (m_inputs != nullptr) {
        record.keyboardWriteBytes = m_inputs->getTotalWriteBytesKeyboard();
        record.mouseWriteBytes = m_inputs->getTotalWriteBytesMouse();
    }
    Q_EMIT responseStatistic(record);
}

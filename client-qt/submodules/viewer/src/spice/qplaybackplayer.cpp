#include "qplaybackplayer.h"

#include <QAudioOutput>
#include <QTime>
#include <QTimer>

#include <liblog/log.h>

#include <climits>
#include <vector>

namespace {
const size_t kDefaultLatency = 100;
const int kMaxLatency = 10000;

const char *errorText(QAudio::Error error)
{
    switch (error) {
    case QAudio::OpenError:
        return "An error occurred opening the audio device";
    case QAudio::IOError:
        return "An error occurred during read/write of audio device";
    case QAudio::UnderrunError:
        return "Audio data is not being fed to the audio device at a fast enough rate";
    case QAudio::FatalError:
        return "A non-recoverable error has occurred, the audio device is not usable at this time";
    default:
        return nullptr;
    }
}
} // namespace

QPlaybackPlayer::QPlaybackPlayer(QObject *parent)
    : QObject(parent)
{
}

QPlaybackPlayer::~QPlaybackPlayer()
{
    stopPlay();
}

size_t QPlaybackPlayer::resolveLatency(int cliLatencyMs, const QString &setting, const char **source)
{
    if (cliLatencyMs >= 0 && cliLatencyMs <= kMaxLatency) {
        *source = "cli";
        return (size_t)cliLatencyMs;
    }
    *source = "default";
    if (setting.isNull()) {
        KSTV_LOG(LOG_INFO, "[playback] setting 'audio-buffer-latency' is not set\n");
        return kDefaultLatency;
    }
    bool ok = false;
    const qulonglong value = setting.toULongLong(&ok, 10);
    if (!ok) {
        KSTV_LOG(LOG_WARNING, "[playback] audio-buffer-latency='%s' is not a number, falling back to default\n",
                 setting.toUtf8().constData());
        return kDefaultLatency;
    }
    *source = "settings";
    return (size_t)value;
}

void QPlaybackPlayer::setLatency(size_t latencyMs, const char *source, int cliLatencyMs)
{
    m_latencyMs = latencyMs;
    m_latencySource = source;
    m_cliLatencyMs = cliLatencyMs;
}

void QPlaybackPlayer::setNumberFrames(int frames)
{
    KSTV_LOG(LOG_INFO, "[playback] setNumberFrames: %d -> %d\n", m_numberFrames, frames);
    m_numberFrames = frames;
}

int QPlaybackPlayer::devBufferSize() const
{
    return m_output ? m_output->bufferSize() : -1;
}

int QPlaybackPlayer::devQueued() const
{
    if (m_output == nullptr)
        return -1;
    const int size = m_output->bufferSize();
    const int free = m_output->bytesFree();
    if (size < 0 || free < 0)
        return -1;
    return size - free;
}

void QPlaybackPlayer::startPlay(const QAudioDeviceInfo &device, const QAudioFormat &format)
{
    KSTV_LOG(LOG_INFO, "[playback] startPlay\n");
    // A start while playing replaces the running output instead of leaking it.
    // Ending the output may run this thread's queued calls (see stopPlay()),
    // one of which may delete this player.
    if (m_output != nullptr || m_buffer != nullptr) {
        const QPointer<QPlaybackPlayer> alive(this);
        stopPlay();
        if (alive.isNull()) {
            KSTV_LOG(LOG_INFO, "[playback] the player went away while its last output ended: not started\n");
            return;
        }
    }
    m_device = device;
    m_format = format;
    if (device.isNull() || !format.isValid() || !device.isFormatSupported(format)) {
        KSTV_LOG(LOG_ERROR, "%s::%s Invalid parameters\n", "QPlaybackPlayer", "startPlay");
        return;
    }
    m_sampleRate = format.sampleRate();
    m_channels = format.channelCount();
    m_frameSize = m_channels * 2;
    m_chunkSize = m_numberFrames * m_frameSize;
    m_chunkDurationNs = (m_frameSize < 1 || m_sampleRate < 1)
                            ? 0
                            : (qint64)m_chunkSize * 1000000000ll / m_frameSize / m_sampleRate;
    KSTV_LOG(LOG_INFO, "[playback] buffer latency resolved: %zums (source=%s) cli=%d default=%d max=%d\n",
             m_latencyMs, m_latencySource, m_cliLatencyMs, (int)kDefaultLatency, kMaxLatency);
    if (m_latencyMs > 0) {
        m_buffer = audio_buffer_new((uint64_t)m_chunkSize, (uint64_t)m_sampleRate, (uint64_t)m_frameSize,
                                    (uint64_t)m_channels, (uint64_t)m_latencyMs);
        if (m_buffer == nullptr) {
            KSTV_LOG(LOG_ERROR, "%s::%s Fail buffer\n", "QPlaybackPlayer", "startPlay");
            return;
        }
    } else {
        KSTV_LOG(LOG_WARNING, "[playback] buffering DISABLED (latency=0), data goes straight to the device\n");
    }
    m_lastArrival = -1;
    m_arrivalSum = m_arrivalCount = 0;
    m_arrivalMin = INT_MAX;
    m_arrivalMax = INT_MIN;
    m_appends = m_pushed = m_popped = m_written = m_notifies = m_underruns = 0;
    m_popEmpty = m_deviceFull = m_drops = m_latencyDrops = m_maxAppendGap = m_maxNotifyGap = 0;
    m_lastReport = 0;
    m_pumps = 0;
    m_soundInDevice = false;
    m_runTimer.start();
    m_lastAppend = m_lastNotify = -1;

    m_output = new QAudioOutput(device, format, this);
    m_stream = m_output->start();
    if (m_stream == nullptr) {
        KSTV_LOG(LOG_ERROR, "%s::%s Fail output device start\n", "QPlaybackPlayer", "startPlay");
        return;
    }
    const qint64 chunkMs = m_chunkDurationNs / 1000000;
    const qint64 holds = (m_chunkSize <= 0 || chunkMs < 1) ? 0 : chunkMs * m_output->bufferSize() / m_chunkSize;
    KSTV_LOG(LOG_INFO,
             "[playback] PARAMETERS:\n\t\t\t\t Device name  : %s\n\t\t\t\t Device buffer: %d\n\t\t\t\t Period size  : "
             "%d\n\t\t\t\t Sample rate  : %d\n\t\t\t\t Channels     : %d\n\t\t\t\t Number frames: %d\n\t\t\t\t Chunk "
             "size   : %d\n\t\t\t\t Latency size : %d\n\t\t\t\t Buffer latency, ms: %zu\n\t\t\t\t Chunk duration, "
             "ns: %lld\n\t\t\t\t Chunk duration, ms: %lld\n\t\t\t\t Device buffer holds: %lld ms\n",
             device.deviceName().toUtf8().constData(), m_output->bufferSize(), m_output->periodSize(), m_sampleRate,
             m_channels, m_numberFrames, m_chunkSize, m_buffer ? audio_buffer_latency_size(m_buffer) : 0, m_latencyMs,
             (long long)m_chunkDurationNs, (long long)chunkMs, (long long)holds);
    if (m_buffer != nullptr) {
        int interval = (int)chunkMs;
        if (interval < 1) {
            KSTV_LOG(LOG_WARNING,
                     "[playback] computed notify interval %dms is unusable, using %dms (chunkDurationNs=%lld)\n",
                     interval, 10, (long long)m_chunkDurationNs);
            interval = 10;
        }
        m_output->setNotifyInterval(interval);
        // Made with the output, in the thread that plays: a timer fires only
        // in its own thread's event loop.
        m_pumpTimer = new QTimer(this);
        m_pumpTimer->setSingleShot(true);
        m_pumpTimer->setInterval(2 * interval);
        connect(m_pumpTimer, &QTimer::timeout, this, &QPlaybackPlayer::onPump);
        KSTV_LOG(LOG_INFO, "[playback] notify interval requested=%dms actual=%dms\n", interval,
                 m_output->notifyInterval());
        if (m_output->notifyInterval() < 1)
            KSTV_LOG(LOG_ERROR,
                     "[playback] notify is DISABLED by the backend: the playback pump will only run on incoming "
                     "data\n");
        connect(m_output, &QAudioOutput::notify, this, &QPlaybackPlayer::onAudioNotify);
    }
    connect(m_output, &QAudioOutput::stateChanged, this, &QPlaybackPlayer::onStateChanged);
}

void QPlaybackPlayer::stopPlay()
{
    KSTV_LOG(LOG_INFO, "[playback] stopPlay\n");
    if (m_runTimer.isValid() && m_appends > 0)
        logStats("stop");
    // The PulseAudio back end runs this thread's queued calls while its output
    // is destroyed, and one of them may stop or delete this player (the session
    // closing its channels). So the player lets go of everything first, the
    // output belongs to no one while it goes, and nothing of the player is used
    // after the delete.
    delete m_pumpTimer;
    m_pumpTimer = nullptr;
    QAudioOutput *output = m_output;
    QIODevice *stream = m_stream;
    m_output = nullptr;
    m_stream = nullptr;
    audio_buffer_free(m_buffer);
    m_buffer = nullptr;
    if (output == nullptr)
        return;
    disconnect(output, nullptr, this, nullptr);
    output->setParent(nullptr);
    if (stream != nullptr)
        stream->close();
    output->stop();
    delete output;
}

void QPlaybackPlayer::append(const uchar *chunk)
{
    const qint64 arrival = QTime::currentTime().msecsSinceStartOfDay();
    if (m_lastArrival >= 0) {
        const int interval = (int)(arrival - m_lastArrival);
        m_arrivalSum += interval;
        m_arrivalMin = qMin(m_arrivalMin, interval);
        m_arrivalMax = qMax(m_arrivalMax, interval);
        if (++m_arrivalCount > 1000) {
            KSTV_LOG(LOG_DEBUG, "[playback] arrival stats: average=%.1fms min=%dms max=%dms\n",
                     (double)m_arrivalSum / m_arrivalCount, m_arrivalMin, m_arrivalMax);
            m_arrivalSum = m_arrivalCount = 0;
            m_arrivalMin = INT_MAX;
            m_arrivalMax = INT_MIN;
        }
    }
    m_lastArrival = arrival;
    m_appends++;
    const qint64 t = elapsedMs();
    const qint64 gap = m_lastAppend < 0 ? 0 : t - m_lastAppend;
    m_lastAppend = t;
    m_maxAppendGap = qMax(m_maxAppendGap, gap);
    if (gap >= 40 || m_appends % 25 == 0)
        KSTV_LOG(LOG_DEBUG, "[playback] %s t=%lldms seq=%lld gap=%lldms pending=%lldchunks/%lldms devQueued=%d/%d\n",
                 gap >= 40 ? "APPEND-GAP" : "append", (long long)t, (long long)m_appends, (long long)gap,
                 (long long)pendingChunks(), (long long)pendingMs(), devQueued(), devBufferSize());
    if (m_buffer != nullptr) {
        // The device first takes what it has room for (it may have played
        // since the last notify came through), so that the bound below drops
        // only what the device truly has no room for.
        if (m_output != nullptr && m_stream != nullptr)
            writeSamples();
        const uint64_t droppedBefore = audio_buffer_dropped(m_buffer);
        audio_buffer_push(m_buffer, chunk);
        m_pushed++;
        // The buffer's bound drops the oldest chunk when the device has taken
        // nothing for longer than the buffer holds: say so, with what the
        // device holds, so that a gap in the sound is told from a loss.
        for (uint64_t d = droppedBefore; d < audio_buffer_dropped(m_buffer); d++) {
            m_latencyDrops++;
            KSTV_LOG(LOG_DEBUG, "[playback] LATENCY-DROP t=%lldms free=%d devQueued=%d/%d pending=%lldchunks (total=%lld)\n",
                     (long long)t, m_pumpFree, devQueued(), devBufferSize(),
                     (long long)pendingChunks(), (long long)m_latencyDrops);
        }
        writeSamples();
    } else {
        writeSamplesDirect(chunk);
    }
    if (t - m_lastReport >= 30000) {
        m_lastReport = t;
        logStats("periodic");
    }
}

void QPlaybackPlayer::writeSamples()
{
    if (m_output == nullptr || m_stream == nullptr) {
        KSTV_LOG(LOG_ERROR, "%s::%s Fail audioOutput\n", "QPlaybackPlayer", "writeSamples");
        return;
    }
    if (m_buffer == nullptr) {
        KSTV_LOG(LOG_ERROR, "%s::%s Fail audioBuffer\n", "QPlaybackPlayer", "writeSamples");
        return;
    }
    fillDevice();
    schedulePump();
}

void QPlaybackPlayer::schedulePump()
{
    // Qt's output notifies only while it thinks itself active: gone idle (a
    // starved device, or its underflow crossing a write on a loaded machine)
    // it waits for a write, and sound left in the player or unplayed in the
    // device would stay there once the guest sends no more. The pump restarts
    // at each write attempt, so it fires only when nothing else came.
    if (m_pumpTimer == nullptr)
        return;
    if (m_output != nullptr && m_buffer != nullptr &&
        (pendingChunks() > 0 || (m_soundInDevice && devQueued() > 0)))
        m_pumpTimer->start();
    else
        m_pumpTimer->stop();
}

void QPlaybackPlayer::onPump()
{
    if (m_output == nullptr || m_stream == nullptr || m_buffer == nullptr)
        return;
    m_pumps++;
    const qint64 t = elapsedMs();
    // A buffer still filling that has had no chunk for the whole of its
    // latency is waiting for sound that does not come (a sound shorter than
    // the latency, or the last of one after the buffer ran dry): it plays
    // what it holds.
    if (pendingChunks() > 0 && !audio_buffer_playing(m_buffer) && m_lastAppend >= 0 &&
        t - m_lastAppend >= (qint64)m_latencyMs) {
        KSTV_LOG(LOG_DEBUG, "[playback] PUMP-FLUSH t=%lldms pending=%lldchunks devQueued=%d/%d\n", (long long)t,
                 (long long)pendingChunks(), devQueued(), devBufferSize());
        audio_buffer_play(m_buffer);
    }
    if (m_pumps % 50 == 1)
        KSTV_LOG(LOG_DEBUG, "[playback] PUMP t=%lldms pending=%lldchunks devQueued=%d/%d (total=%lld)\n",
                 (long long)t, (long long)pendingChunks(), devQueued(), devBufferSize(), (long long)m_pumps);
    writeSamples();
}

void QPlaybackPlayer::fillDevice()
{
    if (devQueued() == 0)
        m_soundInDevice = false;  // it played out
    std::vector<uint8_t> chunk((size_t)m_chunkSize);
    const int freeBefore = m_output->bytesFree();
    m_pumpFree = freeBefore;
    int wrote = 0;
    // A chunk that fits exactly is written too: PulseAudio starts a stream only
    // once its buffer is full, and a last chunk held back would leave the
    // device waiting, with the sound piling up in the buffer until its bound
    // drops it.
    while ((m_pumpFree = m_output->bytesFree()) >= m_chunkSize) {
        // While the buffer fills up to its latency, the device gets nothing:
        // it is silent by itself, and silence written into it would queue up
        // ahead of the sound (a whole device buffer, 250 ms on PulseAudio),
        // adding that to the latency and leaving no room for the sound when it
        // comes faster than it plays, which the buffer's bound then drops.
        // The one exception: the buffer fills again after running dry for a
        // second, and the device still holds sound. It would have played that
        // within its 250 ms, so it is waiting: PulseAudio plays again after
        // running dry only once its buffer is full, and the end of a sound
        // would stay there until more comes. The silence the buffer gives
        // while it fills lets that end play out, once: the device full of
        // silence plays what it held, and more silence would only queue up
        // ahead of the next sound.
        if (!audio_buffer_playing(m_buffer) && (!m_soundInDevice || devQueued() <= 0))
            return;
        if (audio_buffer_pop(m_buffer, chunk.data()) == nullptr) {
            m_popEmpty++;
            KSTV_LOG(LOG_DEBUG,
                     "[playback] BUFFER-STARVED t=%lldms wrote=%d freeBefore=%d devQueued=%d/%d "
                     "pending=%lldchunks (total=%lld)\n",
                     (long long)elapsedMs(), wrote, freeBefore, devQueued(), devBufferSize(),
                     (long long)pendingChunks(), (long long)m_popEmpty);
            return;
        }
        const qint64 taken = m_stream->write(reinterpret_cast<const char *>(chunk.data()), m_chunkSize);
        if (taken != m_chunkSize)
            KSTV_LOG(LOG_WARNING, "[playback] DEVICE-SHORT-WRITE t=%lldms took=%lld of %d\n", (long long)elapsedMs(),
                     (long long)taken, m_chunkSize);
        // A pop gives sound while the buffer plays, silence once it fills
        // (the pop that finds it dry for a second included).
        if (audio_buffer_playing(m_buffer)) {
            m_popped++;
            m_soundInDevice = true;
        } else if (m_output->bytesFree() < m_chunkSize) {
            m_soundInDevice = false;
        }
        m_written++;
        wrote++;
    }
    m_deviceFull++;
}

void QPlaybackPlayer::writeSamplesDirect(const uchar *chunk)
{
    if (m_output == nullptr || m_stream == nullptr) {
        KSTV_LOG(LOG_ERROR, "%s::%s Fail audioOutput\n", "QPlaybackPlayer", "writeSamplesDirect");
        return;
    }
    if (m_output->bytesFree() >= m_chunkSize) {
        m_stream->write(reinterpret_cast<const char *>(chunk), m_chunkSize);
        m_written++;
        return;
    }
    m_drops++;
    KSTV_LOG(LOG_INFO, "[playback] DEVICE-OVERFLOW: chunk dropped, free=%d chunk=%d (total drops=%lld)\n",
             m_output->bytesFree(), m_chunkSize, (long long)m_drops);
}

void QPlaybackPlayer::onAudioNotify()
{
    m_notifies++;
    const qint64 t = elapsedMs();
    const qint64 gap = m_lastNotify < 0 ? 0 : t - m_lastNotify;
    m_lastNotify = t;
    m_maxNotifyGap = qMax(m_maxNotifyGap, gap);
    qint64 expected = m_chunkDurationNs / 1000000;
    if (m_chunkDurationNs <= 0)
        expected = 10;
    if (expected >= 1 && gap > 3 * expected)
        KSTV_LOG(LOG_DEBUG, "[playback] NOTIFY-STALL t=%lldms gap=%lldms (expected~%lldms) pending=%lldchunks devQueued=%d/%d\n",
                 (long long)t, (long long)gap, (long long)expected, (long long)pendingChunks(), devQueued(),
                 devBufferSize());
    writeSamples();
}

void QPlaybackPlayer::onStateChanged(QAudio::State newState)
{
    switch (newState) {
    case QAudio::StoppedState:
        KSTV_LOG(LOG_INFO, "[playback] state=Stopped t=%lldms devQueued=%d/%d\n", (long long)elapsedMs(), devQueued(),
                 devBufferSize());
        if (m_output != nullptr && m_output->error() != QAudio::NoError) {
            if (const char *text = errorText(m_output->error()))
                KSTV_LOG(LOG_ERROR, "ERROR State: %s\n", text);
            else
                KSTV_LOG(LOG_ERROR, "ERROR Unknown\n");
        }
        break;
    case QAudio::IdleState:
        m_underruns++;
        KSTV_LOG(LOG_INFO,
                 "[playback] UNDERRUN(Idle) t=%lldms devQueued=%d/%d pending=%lldchunks/%lldms written=%lld "
                 "(total underruns=%lld)\n",
                 (long long)elapsedMs(), devQueued(), devBufferSize(), (long long)pendingChunks(),
                 (long long)pendingMs(), (long long)m_written, (long long)m_underruns);
        if (m_buffer != nullptr)
            writeSamples();
        break;
    default:
        KSTV_LOG(LOG_DEBUG, "[playback] state=%s t=%lldms devQueued=%d/%d pending=%lldchunks\n",
                 newState == QAudio::ActiveState ? "Active"
                                                 : (newState == QAudio::SuspendedState ? "Suspended" : "Unknown"),
                 (long long)elapsedMs(), devQueued(), devBufferSize(), (long long)pendingChunks());
        break;
    }
}

void QPlaybackPlayer::logStats(const char *name)
{
    KSTV_LOG(LOG_INFO,
             "[playback] STATS(%s) t=%lldms appends=%lld written=%lld notify=%lld underruns=%lld popEmpty=%lld "
             "devFull=%lld drops=%lld pumps=%lld pending=%lldchunks/%lldms devQueued=%d/%d maxAppendGap=%lldms "
             "maxNotifyGap=%lldms\n",
             name, (long long)elapsedMs(), (long long)m_appends, (long long)m_written, (long long)m_notifies,
             (long long)m_underruns, (long long)m_popEmpty, (long long)m_deviceFull, (long long)m_drops,
             (long long)m_pumps, (long long)pendingChunks(), (long long)pendingMs(), devQueued(), devBufferSize(),
             (long long)m_maxAppendGap, (long long)m_maxNotifyGap);
    m_maxAppendGap = 0;
    m_maxNotifyGap = 0;
}

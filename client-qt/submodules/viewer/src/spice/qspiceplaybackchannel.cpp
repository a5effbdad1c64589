#include "qspiceplaybackchannel.h"

#include "qplaybackplayer.h"
#include "qspicesession.h"

#include "pcmformat.h"

#include <QAudioDeviceInfo>

#include <liblog/log.h>

#include <spice-client.h>

class QSpicePlaybackChannelHelper
{
public:
    static void extraParams(SpiceChannel *, guint frames, void *data)
    {
        KSTV_LOG(LOG_INFO, "%s frames=%d\n", "static void QSpicePlaybackChannelHelper::extraParams(SpiceChannel*, guint, gpointer)",
                 (int)frames);
        auto *self = static_cast<QSpicePlaybackChannel *>(data);
        if (self == nullptr || self->m_player == nullptr) {
            KSTV_LOG(LOG_ERROR, "%s null object\n", "QSpicePlaybackChannelHelper::extraParams");
            return;
        }
        // A frame count that gives no whole millisecond per chunk (or an absurd
        // one) would break the buffer's arithmetic: the current count stays.
        if (frames < (guint)QSpicePlaybackChannel::kMinFrames || frames > (guint)QSpicePlaybackChannel::kMaxFrames) {
            KSTV_LOG(LOG_ERROR, "[playback] frame count %u refused\n", frames);
            return;
        }
        self->resetSampleBuffer();
        self->m_player->setNumberFrames((int)frames);
    }
    static void playbackData(SpiceChannel *, gpointer bytes, gint size, void *data)
    {
        auto *self = static_cast<QSpicePlaybackChannel *>(data);
        if (self == nullptr)
            return;
        if (bytes == nullptr) {
            KSTV_LOG(LOG_ERROR, "%s null data\n", "QSpicePlaybackChannelHelper::playbackData");
            return;
        }
        if (self->m_converting) {
            const QByteArray converted = self->m_converter.convert(static_cast<const char *>(bytes), size);
            self->appendAligned(reinterpret_cast<const uchar *>(converted.constData()), converted.size());
            return;
        }
        self->appendAligned(static_cast<const uchar *>(bytes), size);
    }
    static void playbackGetDelay(SpiceChannel *, void *)
    {
    }
    static void playbackStart(SpiceChannel *, gint format, gint channels, gint rate, void *data)
    {
        KSTV_LOG(LOG_INFO, "%s format=%d channels=%d rate=%d\n",
                 "static void QSpicePlaybackChannelHelper::playbackStart(SpiceChannel*, gint, gint, gint, gpointer)",
                 format, channels, rate);
        auto *self = static_cast<QSpicePlaybackChannel *>(data);
        if (self == nullptr || self->m_player == nullptr) {
            KSTV_LOG(LOG_ERROR, "%s null object\n", "QSpicePlaybackChannelHelper::playbackStart");
            return;
        }
        self->start(format, channels, rate);
    }
    static void playbackStop(SpiceChannel *, void *data)
    {
        KSTV_LOG(LOG_INFO, "%s\n", "static void QSpicePlaybackChannelHelper::playbackStop(SpiceChannel*, gpointer)");
        auto *self = static_cast<QSpicePlaybackChannel *>(data);
        if (self == nullptr || self->m_player == nullptr) {
            KSTV_LOG(LOG_ERROR, "%s null object\n", "QSpicePlaybackChannelHelper::playbackStop");
            return;
        }
        if (self->m_payloads > 0)
            self->logPayloadStats("stop");
        self->resetSampleBuffer();
        self->m_player->stopPlay();
    }
};

QSpicePlaybackChannel::QSpicePlaybackChannel(void *channel, QSpiceSession *session)
    : QSpiceChannel(channel, session)
    , m_player(new QPlaybackPlayer(this))
{
    if (channel == nullptr)
        return;
    g_signal_connect(channel, "playback-extra-params", G_CALLBACK(QSpicePlaybackChannelHelper::extraParams), this);
    g_signal_connect(channel, "playback-data", G_CALLBACK(QSpicePlaybackChannelHelper::playbackData), this);
    g_signal_connect(channel, "playback-get-delay", G_CALLBACK(QSpicePlaybackChannelHelper::playbackGetDelay), this);
    g_signal_connect(channel, "playback-start", G_CALLBACK(QSpicePlaybackChannelHelper::playbackStart), this);
    g_signal_connect(channel, "playback-stop", G_CALLBACK(QSpicePlaybackChannelHelper::playbackStop), this);
}

QSpicePlaybackChannel::~QSpicePlaybackChannel() = default;

QAudioFormat QSpicePlaybackChannel::playableFormat(const QAudioDeviceInfo &device, const QAudioFormat &wanted)
{
    if (device.isNull())
        return QAudioFormat();
    if (device.isFormatSupported(wanted))
        return wanted;
    const QAudioFormat nearest = device.nearestFormat(wanted);
    // Only a format with the same sample layout plays these samples as they are.
    if (nearest.isValid() && nearest.sampleSize() == 16 && nearest.sampleType() == QAudioFormat::SignedInt &&
        nearest.byteOrder() == QAudioFormat::LittleEndian && nearest.channelCount() > 0 && nearest.sampleRate() > 0)
        return nearest;
    return QAudioFormat();
}

void QSpicePlaybackChannel::start(int format, int channels, int rate)
{
    if (format != 1) {
        KSTV_LOG(LOG_ERROR, "%s unsupported format %d, playback not started\n", "QSpicePlaybackChannel::playbackStart",
                 format);
        return;
    }
    const QAudioFormat wanted = spicePcmFormat(channels, rate);
    const QAudioDeviceInfo device = QAudioDeviceInfo::defaultOutputDevice();
    QAudioFormat playing = wanted;
    if (!device.isNull() && !device.isFormatSupported(wanted)) {
        KSTV_LOG(LOG_WARNING, "%s requested format not supported, using nearest\n",
                 "QSpicePlaybackChannel::playbackStart");
        playing = playableFormat(device, wanted);
        if (!playing.isValid()) {
            // Samples in another layout would play as noise.
            KSTV_LOG(LOG_ERROR, "%s the device takes no 16-bit format, playback not started\n",
                     "QSpicePlaybackChannel::playbackStart");
            return;
        }
    }
    m_converting = playing.channelCount() != channels || playing.sampleRate() != rate;
    m_converter = PcmConverter(channels, rate, playing.channelCount(), playing.sampleRate());
    if (m_converting)
        KSTV_LOG(LOG_WARNING, "[playback] converting %d channels at %d Hz to %d channels at %d Hz\n", channels, rate,
                 playing.channelCount(), playing.sampleRate());
    resetSampleBuffer();
    m_payloadTimer.start();
    m_lastPayload = -1;
    m_payloads = m_bytes = m_blocks = m_mismatches = m_overflows = m_maxGap = 0;
    m_lastReport = 0;
    const SpiceAppContext &context = getSession()->context();
    const QMap<QString, QString> group = context.settings.value(QStringLiteral("kestravon"));
    const auto it = group.constFind(QStringLiteral("audio-buffer-latency"));
    const char *source = "default";
    const size_t latency =
        QPlaybackPlayer::resolveLatency(context.audioLatencyMs, it == group.constEnd() ? QString() : it.value(), &source);
    m_player->setLatency(latency, source, context.audioLatencyMs);
    m_player->startPlay(device, playing);
}

void QSpicePlaybackChannel::resetSampleBuffer()
{
    if (!m_accumulator.isEmpty())
        KSTV_LOG(LOG_DEBUG, "[channel] dropping %d leftover bytes\n", m_accumulator.size());
    m_accumulator.clear();
}

int QSpicePlaybackChannel::appendAligned(const uchar *data, int size)
{
    const int chunk = m_player->getChunkSize();
    if (chunk < 1) {
        KSTV_LOG(LOG_ERROR, "[channel] invalid chunk size %d, dropping %d bytes\n", chunk, size);
        return m_accumulator.size();
    }
    if (size <= 0)
        return m_accumulator.size();
    if (!m_payloadTimer.isValid())
        m_payloadTimer.start();
    const qint64 t = m_payloadTimer.elapsed();
    const qint64 gap = m_lastPayload < 0 ? 0 : t - m_lastPayload;
    m_lastPayload = t;
    m_payloads++;
    m_bytes += size;
    m_maxGap = qMax(m_maxGap, gap);
    if (size != chunk)
        m_mismatches++;
    const qint64 limit = 64ll * chunk;
    if ((qint64)m_accumulator.size() + size > limit) {
        m_overflows++;
        KSTV_LOG(LOG_INFO, "[channel] ACCUMULATOR-OVERFLOW t=%lldms (%d + %d > %d), dropping backlog (total=%lld)\n",
                 (long long)t, m_accumulator.size(), size, (int)limit, (long long)m_overflows);
        m_accumulator.clear();
    }
    m_accumulator.append(reinterpret_cast<const char *>(data), size);
    int offset = 0;
    int handed = 0;
    while (m_accumulator.size() - offset >= chunk) {
        m_player->append(reinterpret_cast<const uchar *>(m_accumulator.constData() + offset));
        offset += chunk;
        handed++;
    }
    m_accumulator.remove(0, offset);
    m_blocks += handed;
    if (gap > 39 || m_payloads % 25 == 0)
        KSTV_LOG(LOG_DEBUG, "[channel] %s t=%lldms seq=%lld gap=%lldms size=%d chunk=%d blocks=%d leftover=%d\n",
                 gap > 39 ? "PAYLOAD-GAP" : "payload", (long long)t, (long long)m_payloads, (long long)gap, size, chunk,
                 handed, m_accumulator.size());
    if (t - m_lastReport >= 30000) {
        m_lastReport = t;
        logPayloadStats("periodic");
        m_maxGap = 0;
    }
    return m_accumulator.size();
}

void QSpicePlaybackChannel::logPayloadStats(const char *name)
{
    KSTV_LOG(LOG_INFO,
             "[channel] STATS(%s) t=%lldms payloads=%lld bytes=%lld blocks=%lld mismatch=%lld overflows=%lld "
             "leftover=%d chunk=%d maxGap=%lldms\n",
             name, (long long)(m_payloadTimer.isValid() ? m_payloadTimer.elapsed() : 0), (long long)m_payloads,
             (long long)m_bytes, (long long)m_blocks, (long long)m_mismatches, (long long)m_overflows,
             m_accumulator.size(), m_player->getChunkSize(), (long long)m_maxGap);
}

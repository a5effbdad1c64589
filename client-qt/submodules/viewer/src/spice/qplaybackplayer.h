// Plays 16-bit PCM chunks on the default output device through Qt
// Multimedia, behind the jitter buffer unless the latency is 0.
#ifndef VIEWER_SPICE_QPLAYBACKPLAYER_H
#define VIEWER_SPICE_QPLAYBACKPLAYER_H

#include "audiobuffer.h"

#include <QAudio>
#include <QAudioDeviceInfo>
#include <QAudioFormat>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>

class QAudioOutput;
class QIODevice;
class QTimer;

class QPlaybackPlayer : public QObject
{
    Q_OBJECT
public:
    /** @p latencyMs: the resolved buffer latency (see resolveLatency()). */
    explicit QPlaybackPlayer(QObject *parent = nullptr);
    ~QPlaybackPlayer() override;

    /** The buffer latency: a command-line value 0..10000 wins; else the setting
     *  "audio-buffer-latency" (a decimal number), else 100 ms. */
    static size_t resolveLatency(int cliLatencyMs, const QString &setting, const char **source);

    void setLatency(size_t latencyMs, const char *source, int cliLatencyMs);
    void startPlay(const QAudioDeviceInfo &device, const QAudioFormat &format);
    void stopPlay();
    void append(const uchar *chunk);
    void setNumberFrames(int frames);
    int getChunkSize() const { return m_chunkSize; }
    // Chunks the jitter buffer holds (neither played nor dropped by its bound).
    qint64 pendingChunks() const { return m_pushed - m_popped - m_latencyDrops; }
    qint64 pendingMs() const { return pendingChunks() * (m_chunkDurationNs / 1000000); }
    qint64 elapsedMs() const { return m_runTimer.isValid() ? m_runTimer.elapsed() : 0; }
    QAudioDeviceInfo getAudioDeviceInfo() const { return m_device; }
    QAudioFormat getAudioFormat() const { return m_format; }
    bool isBuffered() const { return m_buffer != nullptr; }
    QAudioOutput *output() const { return m_output; }
    qint64 written() const { return m_written; }
    qint64 drops() const { return m_drops; }
    // Chunks the jitter buffer's latency bound dropped (the device had no room).
    qint64 latencyDrops() const { return m_latencyDrops; }
    void logStats(const char *name);

public Q_SLOTS:
    void onAudioNotify();
    void onStateChanged(QAudio::State newState);

private:
    void writeSamples();
    void fillDevice();
    void schedulePump();
    void onPump();
    void writeSamplesDirect(const uchar *chunk);
    int devQueued() const;
    int devBufferSize() const;

    QAudioDeviceInfo m_device;
    QAudioFormat m_format;
    QAudioOutput *m_output = nullptr;
    // The audio output's own device: it may delete it first (a failed or
    // restarted stream), so it is watched, not assumed.
    QPointer<QIODevice> m_stream;
    audio_buffer *m_buffer = nullptr;
    size_t m_latencyMs = 100;
    const char *m_latencySource = "default";
    int m_cliLatencyMs = -1;
    int m_sampleRate = 0;
    int m_channels = 0;
    int m_frameSize = 0;
    int m_numberFrames = 480;
    int m_chunkSize = 0;
    qint64 m_chunkDurationNs = 0;
    qint64 m_lastArrival = -1;
    int m_arrivalSum = 0, m_arrivalCount = 0, m_arrivalMin = INT_MAX, m_arrivalMax = INT_MIN;
    qint64 m_appends = 0, m_pushed = 0, m_popped = 0, m_written = 0, m_notifies = 0, m_underruns = 0;
    int m_pumpFree = -1;  // the device's free bytes when the last pump stopped
    qint64 m_popEmpty = 0, m_deviceFull = 0, m_drops = 0, m_latencyDrops = 0, m_maxAppendGap = 0, m_maxNotifyGap = 0;
    qint64 m_lastReport = 0;
    // Runs while sound waits in the player or sits unplayed in the device,
    // and fires only when neither a notify nor a chunk came for two chunks'
    // time: Qt's output sends no notify while it thinks itself idle.
    QTimer *m_pumpTimer = nullptr;
    qint64 m_pumps = 0;
    // The device holds sound the silence of a refill has not pushed out yet.
    bool m_soundInDevice = false;
    QElapsedTimer m_runTimer;
    qint64 m_lastAppend = -1;
    qint64 m_lastNotify = -1;
};

#endif

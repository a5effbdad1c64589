// Wrapper of the playback channel: cuts the library's PCM payloads into
// fixed-size chunks and plays them through QPlaybackPlayer.
#ifndef VIEWER_SPICE_QSPICEPLAYBACKCHANNEL_H
#define VIEWER_SPICE_QSPICEPLAYBACKCHANNEL_H

#include "pcmconverter.h"
#include "qspicechannel.h"

#include <QAudioDeviceInfo>
#include <QAudioFormat>
#include <QByteArray>
#include <QElapsedTimer>

class QPlaybackPlayer;

class QSpicePlaybackChannel : public QSpiceChannel
{
    Q_OBJECT
public:
    /** Frames per chunk below this give chunks shorter than a millisecond at 48 kHz. */
    static constexpr int kMinFrames = 48;
    static constexpr int kMaxFrames = 48000;

    QSpicePlaybackChannel(void *channel, QSpiceSession *session);
    ~QSpicePlaybackChannel() override;

    QPlaybackPlayer *player() const { return m_player; }
    /** Cuts @p data into chunks for the player; returns the leftover byte count. */
    int appendAligned(const uchar *data, int size);
    void resetSampleBuffer();
    qint64 overflows() const { return m_overflows; }
    qint64 blocks() const { return m_blocks; }
    /** The format the device plays when it cannot take @p wanted: 16-bit signed samples
     *  (other channel counts and rates are converted); invalid when none is near. */
    static QAudioFormat playableFormat(const QAudioDeviceInfo &device, const QAudioFormat &wanted);

private:
    friend class QSpicePlaybackChannelHelper;
    void logPayloadStats(const char *name);
    void start(int format, int channels, int rate);

    QPlaybackPlayer *m_player = nullptr;
    PcmConverter m_converter;  // guest format to the device's, when they differ
    bool m_converting = false;
    QByteArray m_accumulator;
    QElapsedTimer m_payloadTimer;
    qint64 m_lastPayload = -1;
    qint64 m_payloads = 0, m_bytes = 0, m_blocks = 0, m_mismatches = 0, m_overflows = 0, m_maxGap = 0;
    qint64 m_lastReport = 0;
};

#endif

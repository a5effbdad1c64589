// The sample format the playback and record channels carry: 16-bit signed
// little-endian PCM at the channel count and rate the guest gives.
#ifndef QSPICE_PCMFORMAT_H
#define QSPICE_PCMFORMAT_H

#include <QAudioFormat>

inline QAudioFormat spicePcmFormat(int channels, int rate)
{
    QAudioFormat format;
    format.setCodec(QStringLiteral("audio/pcm"));
    format.setByteOrder(QAudioFormat::LittleEndian);
    format.setSampleType(QAudioFormat::SignedInt);
    format.setSampleSize(16);
    format.setChannelCount(channels);
    format.setSampleRate(rate);
    return format;
}

#endif

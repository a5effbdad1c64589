// Converts interleaved signed 16-bit PCM between channel counts and sample
// rates, for an output device that does not take the guest's format.
#ifndef VIEWER_SPICE_PCMCONVERTER_H
#define VIEWER_SPICE_PCMCONVERTER_H

#include <QByteArray>
#include <QVector>

class PcmConverter
{
public:
    PcmConverter() = default;
    PcmConverter(int inChannels, int inRate, int outChannels, int outRate);

    bool isIdentity() const { return m_inChannels == m_outChannels && m_inRate == m_outRate; }
    bool isValid() const { return m_inChannels > 0 && m_outChannels > 0 && m_inRate > 0 && m_outRate > 0; }
    /** Converts the next piece of the stream; a trailing partial frame waits for the next piece. */
    QByteArray convert(const char *data, int size);
    void reset();

private:
    int m_inChannels = 0, m_inRate = 0, m_outChannels = 0, m_outRate = 0;
    QByteArray m_partial;       // bytes of an incomplete input frame
    double m_position = 0;      // where the next output frame falls, in input frames from m_previous
    QVector<qint16> m_previous;  // the last input frame of the previous piece (mapped channels)
};

#endif

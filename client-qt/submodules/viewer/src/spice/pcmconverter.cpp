#include "pcmconverter.h"

#include <QVector>

#include <cstring>

PcmConverter::PcmConverter(int inChannels, int inRate, int outChannels, int outRate)
    : m_inChannels(inChannels)
    , m_inRate(inRate)
    , m_outChannels(outChannels)
    , m_outRate(outRate)
{
}

void PcmConverter::reset()
{
    m_partial.clear();
    m_position = 0;
    m_previous.clear();
}

QByteArray PcmConverter::convert(const char *data, int size)
{
    if (!isValid() || size <= 0)
        return QByteArray();
    QByteArray input = m_partial;
    input.append(data, size);
    const int inFrameBytes = m_inChannels * 2;
    const int frames = input.size() / inFrameBytes;
    m_partial = input.mid(frames * inFrameBytes);

    // Channels first: mono is spread over every output channel, several
    // channels go to mono as their mean, otherwise channels are taken in
    // order and missing ones repeat the last.
    QVector<qint16> mapped;
    mapped.reserve((frames + 1) * m_outChannels);
    mapped += m_previous;
    const int base = m_previous.isEmpty() ? 0 : 1;
    for (int f = 0; f < frames; f++) {
        qint16 in[16] = {};
        const int n = qMin(m_inChannels, 16);
        memcpy(in, input.constData() + f * inFrameBytes, size_t(n) * 2);
        if (m_outChannels == 1 && m_inChannels > 1) {
            int sum = 0;
            for (int c = 0; c < n; c++)
                sum += in[c];
            mapped.append(qint16(sum / n));
        } else {
            for (int c = 0; c < m_outChannels; c++)
                mapped.append(in[qMin(c, n - 1)]);
        }
    }
    const int available = base + frames;
    if (available == 0)
        return QByteArray();

    QByteArray out;
    if (m_inRate == m_outRate) {
        out.resize(frames * m_outChannels * 2);
        memcpy(out.data(), mapped.constData() + base * m_outChannels, size_t(out.size()));
        m_previous = mapped.mid((available - 1) * m_outChannels);
        return out;
    }
    // Linear interpolation between neighbouring frames; the position carries
    // over to the next piece, so the stream has no seams.
    const double step = double(m_inRate) / m_outRate;
    QVector<qint16> result;
    double pos = m_position;
    while (pos + 1 < available) {
        const int i = int(pos);
        const double t = pos - i;
        for (int c = 0; c < m_outChannels; c++) {
            const double a = mapped[i * m_outChannels + c];
            const double b = mapped[(i + 1) * m_outChannels + c];
            result.append(qint16(a + (b - a) * t));
        }
        pos += step;
    }
    // Keep the last frame: the next piece interpolates from it.
    m_position = pos - (available - 1);
    m_previous = mapped.mid((available - 1) * m_outChannels);
    out.resize(result.size() * 2);
    memcpy(out.data(), result.constData(), size_t(out.size()));
    return out;
}

#include "printframeassembler.h"

#include <cstring>

QVector<PrintFrameAssembler::Piece> PrintFrameAssembler::append(const void *data, std::size_t size)
{
    QVector<Piece> out;
    if (data && size)
        m_buffer.append(static_cast<const char *>(data), int(size));

    auto reject = [&](PrintProtocolFrame::ErrorCode code) {
        Piece p;
        p.error = code;
        out.append(p);
        m_buffer.clear();
    };

    while (!m_buffer.isEmpty()) {
        const auto *p = reinterpret_cast<const unsigned char *>(m_buffer.constData());
        const std::size_t have = std::size_t(m_buffer.size());
        const std::size_t magic = std::min<std::size_t>(have, 4);
        if (std::memcmp(p, "KSTV", magic) != 0) {
            reject(PrintProtocolFrame::InvalidSof);
            break;
        }
        if (have >= 6 && ((p[4] << 8) | p[5]) > PrintProtocolFrame::JsonMessage) {
            reject(PrintProtocolFrame::InvalidType);
            break;
        }
        if (have < PrintProtocolFrame::HeaderSize)
            break;
        const uint32_t len = (uint32_t(p[6]) << 24) | (uint32_t(p[7]) << 16) | (uint32_t(p[8]) << 8) | p[9];
        if (len > m_maxPayload) {
            reject(PrintProtocolFrame::InvalidPayloadLen);
            break;
        }
        const std::size_t total = std::size_t(len) + PrintProtocolFrame::Overhead;
        if (have < total)
            break;
        Piece piece;
        piece.frame = m_buffer.left(int(total));
        m_buffer.remove(0, int(total));
        out.append(piece);
    }
    return out;
}

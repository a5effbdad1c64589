#pragma once

#include "printprotocolframe.h"

#include <QByteArray>
#include <QVector>

/**
 * Cuts print frames out of the printer port's byte stream. A frame may
 * arrive split over several port events, and one event may carry several
 * frames; the header's length field says where each frame ends.
 *
 * A header that cannot start a frame (wrong magic, type out of range, a
 * length above the limit) is reported once and the buffered bytes are
 * dropped, so the stream starts over with the next event.
 */
class PrintFrameAssembler {
public:
    struct Piece {
        /** Complete frame bytes (header to newline); empty when error is set. */
        QByteArray frame;
        PrintProtocolFrame::ErrorCode error = PrintProtocolFrame::NoError;
    };

    /** Largest payload accepted: a piece of a print file plus its base64 and JSON. */
    static constexpr uint32_t DefaultMaxPayload = 64u * 1024u * 1024u;

    explicit PrintFrameAssembler(uint32_t maxPayload = DefaultMaxPayload) : m_maxPayload(maxPayload) {}

    /** Adds one port event's bytes; returns the frames and errors it completed. */
    QVector<Piece> append(const void *data, std::size_t size);

    std::size_t buffered() const { return std::size_t(m_buffer.size()); }
    void clear() { m_buffer.clear(); }

private:
    uint32_t m_maxPayload;
    QByteArray m_buffer;
};

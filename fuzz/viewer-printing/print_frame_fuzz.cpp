// Printer port input: the first byte picks the event size with which the
// rest is fed to the stream assembler; every frame it completes is parsed,
// and the payload of every type-4 frame is parsed as a JSON message whose
// "data" is read as a print file announcement under the limits, with as
// many transfers in progress as the first byte says. The whole input is
// also parsed as one frame and as one JSON payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "printannouncement.h"
#include "printframeassembler.h"
#include "printprotocolframe.h"
#include "printprotocoljsonmsg.h"

static int g_transfers = 0;

static void readAnnouncement(const QJsonObject &data)
{
    static const PrintLimits limits;
    const qint64 inFlight = qint64(g_transfers) * (limits.maxBytesInFlight / limits.maxTransfers);
    PrintAnnouncement a;
    if (!PrintAnnouncement::read(data, limits, g_transfers, inFlight, &a).isEmpty())
        return;
    // Whatever is taken fits the limits.
    if (a.id.isEmpty() || a.size <= 0 || a.size > limits.maxFileSize || a.mss <= 0 || a.name.isEmpty()
        || a.mimetype.isEmpty() || g_transfers >= limits.maxTransfers || inFlight + a.size > limits.maxBytesInFlight)
        abort();
}

static void parseJson(const void *data, size_t size)
{
    try {
        PrintProtocolJsonMsg msg(const_cast<void *>(data), size);
        readAnnouncement(msg.value(QStringLiteral("data")).toObject());
    } catch (const PrintProtocolJsonMsg::PrintProtocolJsonMsgException &e) {
        if (!e.what())
            abort();
    }
}

static void parseFrame(const uint8_t *data, size_t size)
{
    void *copy = size ? malloc(size) : nullptr;
    if (copy)
        memcpy(copy, data, size);
    try {
        PrintProtocolFrame frame(copy, size);
        if (frame.getLen() + PrintProtocolFrame::Overhead != size)
            abort();
        if (frame.getType() == PrintProtocolFrame::JsonMessage)
            parseJson(frame.getPayload(), frame.getLen());
    } catch (const PrintProtocolFrame::PrintProtocolFrameException &e) {
        free(copy);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t chunk = size_t(data[0] % 32) + 1;
    g_transfers = (data[0] >> 5) + 2;   // 2 to 9: up to one over the limit
    ++data;
    --size;
    parseFrame(data, size);
    parseJson(data, size);

    PrintFrameAssembler assembler(1u << 20);
    for (size_t off = 0; off < size; off += chunk) {
        const size_t n = size - off < chunk ? size - off : chunk;
        for (const auto &piece : assembler.append(data + off, n)) {
            if (piece.error != PrintProtocolFrame::NoError)
                continue;
            parseFrame(reinterpret_cast<const uint8_t *>(piece.frame.constData()), size_t(piece.frame.size()));
        }
    }
    return 0;
}

// Printer port input: the first byte picks the event size with which the
// rest is fed to the stream assembler; every frame it completes is parsed,
// and the payload of every type-4 frame is parsed as a JSON message. The
// whole input is also parsed as one frame and as one JSON payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "printframeassembler.h"
#include "printprotocolframe.h"
#include "printprotocoljsonmsg.h"

static void parseJson(const void *data, size_t size)
{
    try {
        PrintProtocolJsonMsg msg(const_cast<void *>(data), size);
        (void)msg.value(QStringLiteral("data")).toObject().value(QStringLiteral("id")).toString();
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

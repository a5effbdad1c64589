#include "printprotocolframe.h"

#include <liblog/log.h>

#include <cstdlib>
#include <cstring>

namespace {

struct CodeText {
    int code;
    const char *text;
};

const CodeText kFrameErrors[] = {
    {PrintProtocolFrame::NoError, "No error"},
    {PrintProtocolFrame::InvalidSof, "SOF value is invalid"},
    {PrintProtocolFrame::InvalidType, "type value is invalid"},
    {PrintProtocolFrame::FrameTooSmall, "frame size is too small"},
    {PrintProtocolFrame::InvalidPayloadLen, "payload len is invalid"},
    {PrintProtocolFrame::InvalidCrc, "crc value is invalid"},
    {PrintProtocolFrame::MissingEof, "end of frame is missed"},
    {PrintProtocolFrame::UnknownError, "unknown error"},
};

QMap<int, QString> buildFrameErrors()
{
    QMap<int, QString> map;
    for (const CodeText &e : kFrameErrors)
        map.insert(e.code, QString::fromLatin1(e.text));
    return map;
}

uint16_t readBe16(const unsigned char *p) { return uint16_t((p[0] << 8) | p[1]); }
uint32_t readBe32(const unsigned char *p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

} // namespace

const QMap<int, QString> PrintProtocolFrame::errorStr = buildFrameErrors();

PrintProtocolFrame::PrintProtocolFrameException::PrintProtocolFrameException(ErrorCode code)
    : m_code(code), m_text(PrintProtocolFrame::errorStr.value(code).toUtf8())
{
}

const char *PrintProtocolFrame::PrintProtocolFrameException::what() const noexcept
{
    return m_text.constData();
}

PrintProtocolFrame::PrintProtocolFrame(void *buffer, unsigned long long size)
{
    const auto *p = static_cast<const unsigned char *>(buffer);
    auto fail = [this](ErrorCode code) {
        status = code;
        throw PrintProtocolFrameException(code);
    };
    if (!p || size == 0)
        fail(NullBuffer);
    if (size <= 3)
        fail(FrameTooSmall);
    if (std::memcmp(p, "KSTV", 4) != 0)
        fail(InvalidSof);
    if (size == 4)
        fail(FrameTooSmall);
    if (p[size - 1] != 0x0A)
        fail(MissingEof);
    if (size <= 6)
        fail(FrameTooSmall);
    const uint16_t t = readBe16(p + 4);
    if (t > JsonMessage)
        fail(InvalidType);
    type = t;
    if (size <= 14)
        fail(FrameTooSmall);
    const uint32_t n = readBe32(p + 6);
    if (uint64_t(n) != size - Overhead)
        fail(InvalidPayloadLen);
    len = n;
    if (readBe16(p + size - 3) != 0)
        fail(InvalidCrc);
    status = NoError;
    crcType = NoCrc;
    crc = 0;
    raw = buffer;
    rawSize = size;
    payload = p + HeaderSize;
}

PrintProtocolFrame *PrintProtocolFrame::fromRawFrame(void *buffer, unsigned long long size)
{
    return new PrintProtocolFrame(buffer, size);
}

PrintProtocolFrame::~PrintProtocolFrame()
{
    std::free(raw);
}

PrintProtocolFrameCreator::PrintProtocolFrameCreator(FrameType frameType)
{
    type = frameType;
}

void PrintProtocolFrameCreator::setPayload(void *data, unsigned long long size)
{
    payload = data;
    len = uint32_t(size);
}

void PrintProtocolFrameCreator::setCRC(CRCType t)
{
    crcType = t;
    crc = 0;
}

unsigned long long PrintProtocolFrameCreator::getRawFrame(void **out, unsigned long long &size)
{
    *out = nullptr;
    size = 0;
    const uint64_t total = uint64_t(len) + Overhead;
    auto *buf = static_cast<unsigned char *>(std::malloc(total));
    if (!buf) {
        KSTV_LOG(LOG_ERROR, "Error memory allocation for Print Protocol Frame\n");
        return 0;
    }
    std::memcpy(buf, "KSTV", 4);
    buf[4] = uint8_t(type >> 8);
    buf[5] = uint8_t(type);
    buf[6] = uint8_t(len >> 24);
    buf[7] = uint8_t(len >> 16);
    buf[8] = uint8_t(len >> 8);
    buf[9] = uint8_t(len);
    if (payload && len)
        std::memcpy(buf + HeaderSize, payload, len);
    buf[HeaderSize + len] = uint8_t(crc >> 8);
    buf[HeaderSize + len + 1] = uint8_t(crc);
    buf[HeaderSize + len + 2] = 0x0A;
    std::free(raw);
    raw = buf;
    rawSize = total;
    *out = buf;
    size = total;
    return total;
}

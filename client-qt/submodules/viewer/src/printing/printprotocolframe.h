#pragma once

#include <QMap>
#include <QString>

#include <cstdint>
#include <exception>

/**
 * One frame of the printer port: "KSTV", a 16-bit type, a 32-bit payload
 * length, the payload, a 16-bit check field (always 0) and a newline. All
 * integers are big-endian; a frame is payload length + 13 bytes long.
 *
 * A parsed frame owns its raw buffer (malloc'd) from the moment parsing
 * succeeds and frees it when destroyed. On failure the caller keeps it.
 */
class PrintProtocolFrame {
public:
    enum FrameType { Type0 = 0, Type1 = 1, Type2 = 2, Type3 = 3, JsonMessage = 4 };
    enum CRCType { NoCrc = 0 };
    enum ErrorCode {
        NoError = 0,
        NullBuffer = 1,
        InvalidSof = 2,
        InvalidType = 3,
        FrameTooSmall = 4,
        InvalidPayloadLen = 5,
        InvalidCrc = 6,
        MissingEof = 7,
        UnknownError = 8,
    };

    static constexpr std::size_t HeaderSize = 10;
    static constexpr std::size_t Overhead = 13;
    static constexpr std::size_t MinimumSize = 15;

    class PrintProtocolFrameException : public std::exception {
    public:
        explicit PrintProtocolFrameException(ErrorCode code);
        const char *what() const noexcept override;
        ErrorCode code() const { return m_code; }
    private:
        ErrorCode m_code;
        QByteArray m_text;
    };

    /** Name texts of the error codes; code 1 has no entry. */
    static const QMap<int, QString> errorStr;

    /** Parses size bytes at raw; throws PrintProtocolFrameException. */
    PrintProtocolFrame(void *raw, unsigned long long size);
    static PrintProtocolFrame *fromRawFrame(void *raw, unsigned long long size);
    virtual ~PrintProtocolFrame();

    PrintProtocolFrame(const PrintProtocolFrame &) = delete;
    PrintProtocolFrame &operator=(const PrintProtocolFrame &) = delete;

    int getType() const { return type; }
    uint32_t getLen() const { return len; }
    const void *getPayload() const { return payload; }
    ErrorCode getStatus() const { return status; }

protected:
    PrintProtocolFrame() = default;

    int type = -1;
    uint32_t len = 0;
    const void *payload = nullptr;
    CRCType crcType = NoCrc;
    uint16_t crc = 0;
    void *raw = nullptr;
    uint64_t rawSize = 0;
    ErrorCode status = NoError;
};

/** Builds a frame to send; the serialized buffer belongs to the creator. */
class PrintProtocolFrameCreator : public PrintProtocolFrame {
public:
    explicit PrintProtocolFrameCreator(FrameType frameType);
    ~PrintProtocolFrameCreator() override = default;

    /** Records pointer and length; the bytes must live until getRawFrame. */
    void setPayload(void *data, unsigned long long size);
    void setCRC(CRCType t);
    /** Serializes; returns the size (0 on allocation failure). */
    unsigned long long getRawFrame(void **out, unsigned long long &size);
};

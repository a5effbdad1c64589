// Print frames: parsing with its error codes, building, reassembly from a
// stream, and the golden frames the guest side's tests read too.
#include "printframeassembler.h"
#include "printprotocolframe.h"
#include "printprotocoljsonmsg.h"

#include <QFile>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

QByteArray frameBytes(uint16_t type, const QByteArray &payload, uint16_t check = 0, char eof = '\n')
{
    QByteArray f("KSTV");
    f.append(char(type >> 8)).append(char(type));
    const uint32_t n = uint32_t(payload.size());
    f.append(char(n >> 24)).append(char(n >> 16)).append(char(n >> 8)).append(char(n));
    f.append(payload);
    f.append(char(check >> 8)).append(char(check));
    f.append(eof);
    return f;
}

// Parses a malloc'd copy; returns the error code (0 on success).
int parseCode(const QByteArray &bytes, int *type = nullptr, QByteArray *payload = nullptr)
{
    void *copy = bytes.isEmpty() ? nullptr : std::malloc(std::size_t(bytes.size()));
    if (copy)
        std::memcpy(copy, bytes.constData(), std::size_t(bytes.size()));
    try {
        PrintProtocolFrame frame(copy, (unsigned long long)bytes.size());
        if (type)
            *type = frame.getType();
        if (payload)
            *payload = QByteArray(static_cast<const char *>(frame.getPayload()), int(frame.getLen()));
        return 0;   // the frame freed the copy
    } catch (const PrintProtocolFrame::PrintProtocolFrameException &e) {
        std::free(copy);   // not taken over on failure
        EXPECT_EQ(PrintProtocolFrame::errorStr.value(e.code()).toStdString(), e.what());
        return e.code();
    }
}

QByteArray golden(const char *name)
{
    QFile f(QString::fromLocal8Bit(qgetenv("KSTV_PRINT_GOLDEN")) + QLatin1Char('/') + QLatin1String(name));
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << name;
    return f.readAll();
}

QByteArray build(const QJsonObject &msg)
{
    QByteArray payload = PrintProtocolJsonMsg::toRawData(msg);
    PrintProtocolFrameCreator creator(PrintProtocolFrame::JsonMessage);
    creator.setCRC(PrintProtocolFrame::NoCrc);
    creator.setPayload(payload.data(), (unsigned long long)payload.size());
    void *raw = nullptr;
    unsigned long long size = 0;
    EXPECT_EQ(creator.getRawFrame(&raw, size), size);
    return QByteArray(static_cast<const char *>(raw), int(size));
}

} // namespace

TEST(PrintFrame, ParseTable)
{
    const QByteArray two("ab");
    QByteArray twoFrames = frameBytes(4, two) + frameBytes(4, two);
    QByteArray cutNoEof = frameBytes(4, "abcdef").left(16);
    QByteArray cutEof = frameBytes(4, "abcdef").left(16);
    cutEof[15] = '\n';
    QByteArray cutShortEof = frameBytes(4, "abcdef").left(14);
    cutShortEof[13] = '\n';
    struct Case {
        const char *what;
        QByteArray bytes;
        int code;
    } cases[] = {
        {"empty", QByteArray(), 1},
        {"three bytes", QByteArray("KST"), 4},
        {"wrong magic", QByteArray("KSTX") + frameBytes(4, two).mid(4), 2},
        {"zero in magic", QByteArray("KS\0V", 4) + frameBytes(4, two).mid(4), 2},
        {"magic alone", QByteArray("KSTV"), 4},
        {"five bytes without newline", QByteArray("KSTVx"), 7},
        {"six bytes with newline", QByteArray("KSTV\0\n", 6), 4},
        {"type 5", frameBytes(5, two), 3},
        {"type 0xffff", frameBytes(0xffff, two), 3},
        {"empty payload, 13 bytes", frameBytes(4, QByteArray()), 4},
        {"1-byte payload, 14 bytes", frameBytes(4, "a"), 4},
        {"2-byte payload", frameBytes(4, two), 0},
        {"type 0 well formed", frameBytes(0, two), 0},
        {"two frames in one buffer", twoFrames, 5},
        {"cut before newline", cutNoEof, 7},
        {"cut, last byte a newline", cutEof, 5},
        {"cut short, last byte a newline", cutShortEof, 4},
        {"check 0x0001", frameBytes(4, two, 1), 6},
        {"no newline", frameBytes(4, two, 0, 'x'), 7},
    };
    for (const Case &c : cases)
        EXPECT_EQ(parseCode(c.bytes), c.code) << c.what;
}

TEST(PrintFrame, ParsedFieldsAndErrorNames)
{
    int type = -1;
    QByteArray payload;
    ASSERT_EQ(parseCode(frameBytes(4, "hello"), &type, &payload), 0);
    EXPECT_EQ(type, 4);
    EXPECT_EQ(payload, QByteArray("hello"));
    EXPECT_FALSE(PrintProtocolFrame::errorStr.contains(1));
    EXPECT_EQ(PrintProtocolFrame::errorStr.value(7), QStringLiteral("end of frame is missed"));
    EXPECT_STREQ(PrintProtocolFrame::PrintProtocolFrameException(PrintProtocolFrame::NullBuffer).what(), "");
}

TEST(PrintFrame, BuildsFourBytePayload)
{
    char payload[] = {'a', 'b', 'c', 'd'};
    PrintProtocolFrameCreator creator(PrintProtocolFrame::JsonMessage);
    creator.setCRC(PrintProtocolFrame::NoCrc);
    creator.setPayload(payload, 4);
    void *raw = nullptr;
    unsigned long long size = 0;
    ASSERT_EQ(creator.getRawFrame(&raw, size), 17u);
    ASSERT_EQ(size, 17u);
    EXPECT_EQ(QByteArray(static_cast<const char *>(raw), 17),
              QByteArray("KSTV\0\4\0\0\0\4abcd\0\0\n", 17));
}

TEST(PrintFrame, GoldenFrames)
{
    PrintProtocolJsonMsgCreator discovery(PrintProtocolJsonMsg::Discovery, PrintProtocolJsonMsg::Request);
    EXPECT_EQ(build(discovery.getJsonMessage()), golden("discovery_request.frame"));
    PrintProtocolJsonErrorMsgCreator error(400, QStringLiteral("x"), PrintProtocolJsonMsg::Error);
    EXPECT_EQ(build(error.getJsonMessage()), golden("message_error_400.frame"));
    PrintProtocolJsonMsgCreator changed(PrintProtocolJsonMsg::Discovery, PrintProtocolJsonMsg::Notification);
    changed.addJsonValue(QStringLiteral("data"), QJsonObject());
    EXPECT_EQ(build(changed.getJsonMessage()), golden("discovery_notification.frame"));

    // And the goldens parse back to what they carry.
    for (const char *name : {"discovery_request.frame", "message_error_400.frame", "discovery_notification.frame"}) {
        int type = -1;
        QByteArray payload;
        ASSERT_EQ(parseCode(golden(name), &type, &payload), 0) << name;
        EXPECT_EQ(type, 4);
        PrintProtocolJsonMsg msg(payload.data(), (unsigned long long)payload.size());
        EXPECT_NE(msg.getMethod(), PrintProtocolJsonMsg::UnknownMethod) << name;
    }
}

TEST(PrintFrameAssembler, SplitAndJoinedEvents)
{
    const QByteArray a = frameBytes(4, "first-frame");
    const QByteArray b = frameBytes(4, "second");
    const QByteArray stream = a + b + a;
    for (int chunk : {1, 2, 3, 7, 10, 13, 24, 1000}) {
        PrintFrameAssembler assembler;
        QVector<QByteArray> frames;
        for (int i = 0; i < stream.size(); i += chunk) {
            const QByteArray piece = stream.mid(i, chunk);
            for (const auto &p : assembler.append(piece.constData(), std::size_t(piece.size()))) {
                ASSERT_EQ(p.error, PrintProtocolFrame::NoError) << chunk;
                frames.append(p.frame);
            }
        }
        ASSERT_EQ(frames.size(), 3) << chunk;
        EXPECT_EQ(frames[0], a);
        EXPECT_EQ(frames[1], b);
        EXPECT_EQ(frames[2], a);
        EXPECT_EQ(assembler.buffered(), 0u);
    }
}

TEST(PrintFrameAssembler, BadHeadersDropTheBufferAndRecover)
{
    struct Case {
        const char *what;
        QByteArray bytes;
        PrintProtocolFrame::ErrorCode code;
    } cases[] = {
        {"garbage", QByteArray("hello world"), PrintProtocolFrame::InvalidSof},
        {"bad magic early", QByteArray("KX"), PrintProtocolFrame::InvalidSof},
        {"bad type", frameBytes(9, "ab"), PrintProtocolFrame::InvalidType},
        {"absurd length", QByteArray("KSTV\0\4\xff\xff\xff\xff", 10), PrintProtocolFrame::InvalidPayloadLen},
    };
    for (const Case &c : cases) {
        PrintFrameAssembler assembler;
        auto out = assembler.append(c.bytes.constData(), std::size_t(c.bytes.size()));
        ASSERT_EQ(out.size(), 1) << c.what;
        EXPECT_EQ(out[0].error, c.code) << c.what;
        EXPECT_EQ(assembler.buffered(), 0u) << c.what;
        const QByteArray good = frameBytes(4, "ok");
        out = assembler.append(good.constData(), std::size_t(good.size()));
        ASSERT_EQ(out.size(), 1) << c.what;
        EXPECT_EQ(out[0].frame, good) << c.what;
    }
    // A complete frame whose trailer is wrong comes out whole; the parser names the fault.
    PrintFrameAssembler assembler;
    const QByteArray badCrc = frameBytes(4, "ab", 1);
    auto out = assembler.append(badCrc.constData(), std::size_t(badCrc.size()));
    ASSERT_EQ(out.size(), 1);
    EXPECT_EQ(parseCode(out[0].frame), PrintProtocolFrame::InvalidCrc);
}

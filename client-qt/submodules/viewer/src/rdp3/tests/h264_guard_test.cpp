// FreeRDP's own H.264 decoder fed by FreeRDP's own encoder, as a server's
// graphics updates reach it: a picture out of order leaves libavcodec wanting
// more input, and FreeRDP would ask for the frame for ever. The guard ends
// that wait, the update is dropped, the session asks the server to paint the
// desktop again, and the pictures the server sends then are shown as served.
// The guard answers FreeRDP's calls only: another user of libavcodec in the
// process gets libavcodec's own answers. And pane-viewer itself must carry
// the two calls, or FreeRDP's library goes straight to libavcodec.

#include "h264_guard.h"

#include "engine_test_support.h"
#include "entrypoints.h"
#include "freerdp-thread.h"
#include "rdp_test_server.h"

#include <testkit/testkit.h>
#include <testkit/skip.h>

#include <freerdp/codec/color.h>
#include <freerdp/codec/h264.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <dlfcn.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using rdptest::RdpTestServer;

// libavcodec's calls as any program in the process makes them: through the
// program's own definitions, the guard's.
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
extern "C" int avcodec_send_packet(AVCodecContext *context, const AVPacket *packet);
extern "C" int avcodec_receive_frame(AVCodecContext *context, AVFrame *frame);

namespace {

constexpr UINT32 kWidth = 64;
constexpr UINT32 kHeight = 64;
// Mean difference per colour value (of 255) between a served picture and the
// decoded one: the encoder's loss on these pictures is about 2.
constexpr double kLossBound = 8;

struct H264Free
{
    void operator()(H264_CONTEXT *context) const { h264_context_free(context); }
};
using H264 = std::unique_ptr<H264_CONTEXT, H264Free>;
using Picture = std::vector<BYTE>;  // BGRX, kWidth x kHeight

/** The picture a server shows at step @p k: each unlike the last, in
 *  gradients that H.264's halved colour resolution keeps. */
Picture served(int k)
{
    Picture image(kWidth * kHeight * 4);
    for (size_t y = 0; y < kHeight; ++y)
        for (size_t x = 0; x < kWidth; ++x) {
            BYTE *pixel = &image[(y * kWidth + x) * 4];
            pixel[0] = BYTE(x * 2 + size_t(k) * 30);
            pixel[1] = BYTE(y * 3);
            pixel[2] = BYTE(x + y + size_t(k) * 17);
        }
    return image;
}

/** The pictures of @p steps as one encoder makes them, the first an IDR picture; empty without an encoder. */
std::vector<std::vector<BYTE>> encode(const std::vector<int> &steps)
{
    std::vector<std::vector<BYTE>> pictures;
    H264 encoder(h264_context_new(TRUE));
    if (!encoder || !h264_context_reset(encoder.get(), kWidth, kHeight))
        return pictures;
    const RECTANGLE_16 whole = {0, 0, UINT16(kWidth), UINT16(kHeight)};
    for (int k : steps) {
        const Picture image = served(k);
        BYTE *data = nullptr;
        UINT32 size = 0;
        RDPGFX_H264_METABLOCK meta = {};
        const INT32 status = avc420_compress(encoder.get(), image.data(), PIXEL_FORMAT_BGRX32, kWidth * 4, kWidth,
                                             kHeight, &whole, &data, &size, &meta);
        free_h264_metablock(&meta);
        if (status < 0 || size == 0)
            return {};
        pictures.emplace_back(data, data + size);
    }
    return pictures;
}

double meanError(const Picture &a, const Picture &b)
{
    double sum = 0;
    for (size_t i = 0; i < kWidth * kHeight; ++i)
        for (size_t c = 0; c < 3; ++c)
            sum += std::abs(int(a[i * 4 + c]) - int(b[i * 4 + c]));
    return sum / (kWidth * kHeight * 3);
}

struct Decoded
{
    INT32 result;
    Picture picture;
};

/** Feeds @p stream to FreeRDP's decoder @p decoder on a thread of its own. FreeRDP's
 *  loop cannot be interrupted: a decode that never comes back ends the process. */
std::vector<Decoded> decode(H264_CONTEXT *decoder, const std::vector<const std::vector<BYTE> *> &stream)
{
    std::vector<Decoded> out;
    std::atomic<bool> done{false};
    std::thread decoding([&] {
        Picture picture(kWidth * kHeight * 4);
        const RECTANGLE_16 whole = {0, 0, UINT16(kWidth), UINT16(kHeight)};
        for (const auto *data : stream) {
            const INT32 result = avc420_decompress(decoder, data->data(), UINT32(data->size()), picture.data(),
                                                   PIXEL_FORMAT_BGRX32, kWidth * 4, kWidth, kHeight, &whole, 1);
            out.push_back({result, picture});
        }
        done = true;
    });
    if (!testkit::waitUntil([&] { return done.load(); }, std::chrono::seconds(60))) {
        std::fprintf(stderr, "FreeRDP's decoder still waits for a frame\n");
        std::_Exit(1);
    }
    decoding.join();
    return out;
}

/** Makes FreeRDP's decoder drop one update: a picture out of order. */
bool dropOneUpdate()
{
    const auto pictures = encode({0, 1, 2, 3});
    H264 decoder(h264_context_new(FALSE));
    if (pictures.empty() || !decoder || !h264_context_reset(decoder.get(), kWidth, kHeight))
        return false;
    const unsigned long before = H264Guard::stallsEnded();
    decode(decoder.get(), {&pictures[0], &pictures[2], &pictures[1]});
    return H264Guard::stallsEnded() == before + 1;
}

TEST(H264Guard, APictureOutOfOrderIsDroppedAndTheNextDecode)
{
    // The server's first stream, and the one it starts on a request to paint
    // again: a key picture of what it shows now, then a change.
    const auto first = encode({0, 1, 2, 3});
    const auto repainted = encode({3, 0});
    if (first.empty() || repainted.empty())
        TESTKIT_SKIP_MISSING_TOOL() << "libavcodec has no H.264 encoder here";

    const struct
    {
        const char *name;
        std::vector<int> order;
        bool stall;  ///< libavcodec is left wanting input once
    } rows[] = {
        {"in order", {0, 1, 2, 3}, false},
        {"a picture out of order", {0, 2, 1}, true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const unsigned long stallsBefore = H264Guard::stallsEnded();
        unsigned long seen = stallsBefore;
        H264 decoder(h264_context_new(FALSE));
        ASSERT_TRUE(decoder && h264_context_reset(decoder.get(), kWidth, kHeight));
        std::vector<const std::vector<BYTE> *> stream;
        for (int index : row.order)
            stream.push_back(&first[size_t(index)]);
        const auto results = decode(decoder.get(), stream);
        ASSERT_EQ(results.size(), row.order.size());
        EXPECT_GT(results.front().result, 0) << "the first picture decodes";
        EXPECT_LT(meanError(results.front().picture, served(0)), kLossBound);
        if (!row.stall) {
            for (size_t i = 0; i < results.size(); ++i) {
                EXPECT_GT(results[i].result, 0) << i;
                EXPECT_LT(meanError(results[i].picture, served(row.order[i])), kLossBound) << i;
            }
            EXPECT_EQ(H264Guard::stallsEnded(), stallsBefore);
            continue;
        }
        EXPECT_LT(results.back().result, 0) << "the picture that left the decoder waiting is dropped";
        EXPECT_EQ(H264Guard::stallsEnded(), stallsBefore + 1);
        // The session notices the drop once (and asks the server to paint again).
        H264Guard::refreshAfterDrops(nullptr, seen);
        EXPECT_EQ(seen, stallsBefore + 1);
        EXPECT_FALSE(H264Guard::refreshAfterDrops(nullptr, seen)) << "nothing new was dropped";
        // The server's answer decodes as served: the session goes on whole.
        const auto after = decode(decoder.get(), {&repainted[0], &repainted[1]});
        ASSERT_EQ(after.size(), 2u);
        EXPECT_GT(after[0].result, 0);
        EXPECT_LT(meanError(after[0].picture, served(3)), kLossBound);
        EXPECT_GT(after[1].result, 0);
        EXPECT_LT(meanError(after[1].picture, served(0)), kLossBound);
        EXPECT_EQ(H264Guard::stallsEnded(), stallsBefore + 1);
    }
}

// A program may send on one thread and receive on another, its calls kept
// apart by a lock, as libavcodec allows; the receiving side then hears "send
// more input first" as often as it asks before the next input comes.
TEST(H264Guard, ATwoThreadLibavcodecUserGetsLibavcodecsAnswers)
{
    const auto pictures = encode({0, 1, 2, 3});
    if (pictures.empty())
        TESTKIT_SKIP_MISSING_TOOL() << "libavcodec has no H.264 encoder here";
    // libavcodec is loaded with FreeRDP; its set-up calls are taken from it.
    auto symbol = [](const char *name) { return dlsym(RTLD_DEFAULT, name); };
    const auto findDecoder = reinterpret_cast<const void *(*)(const char *)>(symbol("avcodec_find_decoder_by_name"));
    const auto allocContext = reinterpret_cast<AVCodecContext *(*)(const void *)>(symbol("avcodec_alloc_context3"));
    const auto open = reinterpret_cast<int (*)(AVCodecContext *, const void *, void *)>(symbol("avcodec_open2"));
    const auto freeContext = reinterpret_cast<void (*)(AVCodecContext **)>(symbol("avcodec_free_context"));
    const auto allocPacket = reinterpret_cast<AVPacket *(*)()>(symbol("av_packet_alloc"));
    const auto freePacket = reinterpret_cast<void (*)(AVPacket **)>(symbol("av_packet_free"));
    const auto packetFromData = reinterpret_cast<int (*)(AVPacket *, uint8_t *, int)>(symbol("av_packet_from_data"));
    const auto allocFrame = reinterpret_cast<AVFrame *(*)()>(symbol("av_frame_alloc"));
    const auto freeFrame = reinterpret_cast<void (*)(AVFrame **)>(symbol("av_frame_free"));
    const auto unrefFrame = reinterpret_cast<void (*)(AVFrame *)>(symbol("av_frame_unref"));
    const auto allocBytes = reinterpret_cast<void *(*)(size_t)>(symbol("av_mallocz"));
    ASSERT_TRUE(findDecoder && allocContext && open && freeContext && allocPacket && freePacket && packetFromData
                && allocFrame && freeFrame && unrefFrame && allocBytes);
    const void *codec = findDecoder("h264");
    ASSERT_NE(codec, nullptr);
    AVCodecContext *context = allocContext(codec);
    ASSERT_NE(context, nullptr);
    ASSERT_EQ(open(context, codec, nullptr), 0);

    constexpr int kEof = -int('E' | ('O' << 8) | ('F' << 16) | (unsigned(' ') << 24));
    // More "send more input" answers in a row than the guard lets FreeRDP have.
    constexpr int kAsksBeforeInput = 250;
    std::mutex codecLock;
    std::atomic<int> unansweredSinceInput{0};
    std::atomic<bool> receiving{true};
    std::atomic<int> frames{0};
    std::atomic<int> otherAnswer{0};
    std::thread receiver([&] {
        AVFrame *frame = allocFrame();
        for (;;) {
            int status;
            {
                std::lock_guard<std::mutex> lock(codecLock);
                status = avcodec_receive_frame(context, frame);
            }
            if (status == 0) {
                ++frames;
                unrefFrame(frame);
            } else if (status == -EAGAIN) {
                ++unansweredSinceInput;
                std::this_thread::yield();
            } else {
                if (status != kEof)
                    otherAnswer = status;
                break;
            }
        }
        freeFrame(&frame);
        receiving = false;
    });
    int sendFailures = 0;
    for (size_t i = 0; i <= pictures.size(); ++i) {
        // Waits until the receiving side asked often enough with nothing new.
        testkit::waitUntil([&] { return unansweredSinceInput.load() >= kAsksBeforeInput || !receiving.load(); },
                           std::chrono::seconds(60));
        if (!receiving.load())
            break;
        std::lock_guard<std::mutex> lock(codecLock);
        unansweredSinceInput = 0;
        if (i == pictures.size()) {
            if (avcodec_send_packet(context, nullptr) != 0)  // the end: the decoder gives out what it holds
                ++sendFailures;
            break;
        }
        const auto &data = pictures[i];
        // libavcodec reads a little past a packet's end: its buffers carry zeroed padding.
        auto *bytes = static_cast<uint8_t *>(allocBytes(data.size() + 64));
        ASSERT_NE(bytes, nullptr);
        std::memcpy(bytes, data.data(), data.size());
        AVPacket *packet = allocPacket();
        ASSERT_EQ(packetFromData(packet, bytes, int(data.size())), 0);
        if (avcodec_send_packet(context, packet) != 0)
            ++sendFailures;
        freePacket(&packet);
    }
    EXPECT_TRUE(testkit::waitUntil([&] { return !receiving.load(); }, std::chrono::seconds(60)));
    receiver.join();
    freeContext(&context);

    EXPECT_EQ(otherAnswer.load(), 0) << "an answer libavcodec never gave";
    EXPECT_EQ(sendFailures, 0);
    EXPECT_EQ(frames.load(), int(pictures.size())) << "every picture decodes";
}

// The session runs against the scripted server; an update dropped in the
// process makes it ask the server for the whole desktop again.
TEST(H264Guard, AfterADroppedUpdateTheSessionAsksForTheDesktopAgain)
{
    if (testkit::findProgram("openssl").empty())
        TESTKIT_SKIP_MISSING_TOOL() << "openssl";
    if (encode({0}).empty())
        TESTKIT_SKIP_MISSING_TOOL() << "libavcodec has no H.264 encoder here";
    RdpTestServer server;
    ASSERT_TRUE(server.start());
    server.exportClientEnvironment();
    auto engine = std::make_unique<EntryPoints>();
    ASSERT_TRUE(engine->setArguments(rdptest::serverArguments(server)));
    auto thread = std::make_unique<FreeRDPThread>();
    engine->moveToThread(thread.get());
    ASSERT_TRUE(thread->start(engine->instance()));
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return server.activated(); }, std::chrono::seconds(60)));
    const size_t before = server.refreshRequests().size();

    ASSERT_TRUE(dropOneUpdate());
    const QSize desktop = server.clientDesktopSize();
    ASSERT_FALSE(desktop.isEmpty());
    const QRect whole(QPoint(0, 0), QPoint(desktop.width() - 1, desktop.height() - 1));
    EXPECT_TRUE(RdpTestServer::waitUntil([&] {
        const auto asked = server.refreshRequests();
        for (size_t i = before; i < asked.size(); ++i)
            if (asked[i] == whole)
                return true;
        return false;
    }, std::chrono::seconds(60))) << "no request to paint the desktop again";
    rdptest::stopEngine(thread, engine);
    server.stop();
}

// FreeRDP's library reaches the guard only through the program's exports: a
// link that drops them brings the endless wait back without a word.
TEST(H264Guard, PaneViewerCarriesTheGuardsTwoCalls)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    QProcess viewer;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Every symbol bound at start, and each binding told.
    environment.insert(QStringLiteral("LD_BIND_NOW"), QStringLiteral("1"));
    environment.insert(QStringLiteral("LD_DEBUG"), QStringLiteral("bindings"));
    environment.insert(QStringLiteral("LD_DEBUG_OUTPUT"), folder.filePath(QStringLiteral("ld")));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    viewer.setProcessEnvironment(environment);
    viewer.start(QStringLiteral(KSTV_PANE_VIEWER), {QStringLiteral("--version")});
    ASSERT_TRUE(viewer.waitForFinished(120000));
    EXPECT_EQ(viewer.exitCode(), 0) << viewer.readAllStandardError().toStdString();
    QString bindings;
    for (const QString &name : QDir(folder.path()).entryList(QDir::Files)) {
        QFile file(folder.filePath(name));
        if (file.open(QIODevice::ReadOnly))
            bindings += QString::fromLocal8Bit(file.readAll());
    }
    const QString program = QFileInfo(QStringLiteral(KSTV_PANE_VIEWER)).fileName();
    for (const char *call : {"avcodec_send_packet", "avcodec_receive_frame"}) {
        bool bound = false;
        for (const QString &line : bindings.split(QLatin1Char('\n')))
            if (line.contains(QStringLiteral("libfreerdp3.so")) && line.contains(QLatin1Char('`') + QLatin1String(call) + QLatin1Char('\''))
                && line.contains(QStringLiteral(" to ")) && line.section(QStringLiteral(" to "), 1).contains(program))
                bound = true;
        EXPECT_TRUE(bound) << call << " of FreeRDP's library is not bound to " << program.toStdString();
    }
}

} // namespace

int main(int argc, char **argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

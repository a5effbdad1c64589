// The Theora/Ogg encoder and the GStreamer back end, with videotestsrc as
// the camera and libtheora decoding the stream back.
#include "gst_capture.h"
#include "theora_encoder.h"
#include "video_test_support.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Sink {
    std::mutex mutex;
    std::string bytes;
    int pages = 0;
    int result = 0; // 0: accept
};

int collect(void *user, void *block, size_t size)
{
    auto *sink = static_cast<Sink *>(user);
    std::lock_guard<std::mutex> lock(sink->mutex);
    if (sink->result < 0) {
        std::free(block);
        return -1;
    }
    sink->bytes.append(static_cast<char *>(block), size);
    sink->pages++;
    std::free(block);
    return (int)size;
}

template <typename F> bool waitFor(F condition, int seconds = 30)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Raw YUY2 frames from videotestsrc through the GStreamer back end's queue path.
std::vector<std::vector<uint8_t>> testsrcFrames(int width, int height, int count)
{
    vdi_video_mode mode{};
    mode.width = width, mode.height = height, mode.fps = 30, mode.format = VDI_FORMAT_YUY2;
    std::snprintf(mode.source, sizeof mode.source, "videotestsrc pattern=smpte");
    vdi_video_dev_name camera{};
    vdi_queue *queue = queue_create(clear_vdi_buffer);
    int32_t remaining = count;
    gst_capture_context context{};
    context.mode = &mode;
    context.camera = &camera;
    context.remaining_samples = &remaining;
    context.queue = queue;
    std::vector<std::vector<uint8_t>> frames;
    if (gstreamer_start_capturing(&context)) {
        waitFor([&] { return queue_size(queue) >= count; });
        gstreamer_stop_capturing();
    }
    while (auto *b = static_cast<vdi_buffer *>(queue_pop(queue))) {
        if ((int)frames.size() < count)
            frames.emplace_back(static_cast<uint8_t *>(b->data), static_cast<uint8_t *>(b->data) + b->size);
        clear_vdi_buffer(b);
    }
    queue_destroy(queue);
    return frames;
}

TEST(TheoraEncoder, VideotestsrcFramesSurviveEncodingAboveThePsnrFloor)
{
    const int w = 320, h = 240, n = 10;
    auto frames = testsrcFrames(w, h, n);
    ASSERT_EQ((int)frames.size(), n);
    ASSERT_EQ(frames[0].size(), size_t(w) * h * 2);

    Sink sink;
    vdi_encode_params params{};
    ASSERT_EQ(init_encode_params(&params, w, h, 30, VDI_FORMAT_YUY2, &sink, collect), 0);
    ASSERT_EQ(encode_headers(&params), 0);
    EXPECT_EQ(sink.pages, 3); // one page per header
    for (auto &f : frames)
        EXPECT_GT(encode_frame(&params, f.data(), f.size(), nullptr), 0);
    EXPECT_EQ(sink.pages, 3 + n); // one page per frame
    clear_encode_params(&params);

    vdi_test::DecodedStream decoded = vdi_test::decodeTheora(sink.bytes);
    ASSERT_TRUE(decoded.ok);
    ASSERT_EQ((int)decoded.pictures.size(), n);
    EXPECT_EQ(decoded.pixelFormat, TH_PF_422);
    // Square pixels: the picture's 4:3 shape is not a pixel aspect.
    EXPECT_EQ(decoded.aspectNumerator, 1u);
    EXPECT_EQ(decoded.aspectDenominator, 1u);
    EXPECT_EQ(decoded.comments, (std::vector<std::string>{"vendor=kestravon", "application=vdi_video"}));

    const double kPsnrFloor = 30.0; // dB, luma and chroma alike
    for (int i = 0; i < n; i++) {
        std::vector<uint8_t> y(size_t(w) * h), cb(size_t(w / 2) * h), cr(size_t(w / 2) * h);
        for (size_t p = 0; p < size_t(w) * h / 2; p++) {
            y[2 * p] = frames[i][4 * p];
            cb[p] = frames[i][4 * p + 1];
            y[2 * p + 1] = frames[i][4 * p + 2];
            cr[p] = frames[i][4 * p + 3];
        }
        EXPECT_GT(vdi_test::psnr(y, decoded.pictures[i].y), kPsnrFloor) << "frame " << i;
        EXPECT_GT(vdi_test::psnr(cb, decoded.pictures[i].cb), kPsnrFloor) << "frame " << i;
        EXPECT_GT(vdi_test::psnr(cr, decoded.pictures[i].cr), kPsnrFloor) << "frame " << i;
    }
}

TEST(TheoraEncoder, Nv12FramesAreEncodedFromTheirOwnLayout)
{
    const int w = 64, h = 48;
    std::vector<uint8_t> nv12(size_t(w) * h * 3 / 2);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            nv12[size_t(y) * w + x] = uint8_t(40 + x + y);
    for (size_t i = size_t(w) * h; i < nv12.size(); i += 2) {
        nv12[i] = 90;      // Cb
        nv12[i + 1] = 170; // Cr
    }
    Sink sink;
    vdi_encode_params params{};
    ASSERT_EQ(init_encode_params(&params, w, h, 30, VDI_FORMAT_NV12, &sink, collect), 0);
    ASSERT_EQ(encode_headers(&params), 0);
    EXPECT_GT(encode_frame(&params, nv12.data(), nv12.size(), nullptr), 0);
    std::vector<uint8_t> wrong(size_t(w) * h * 2);
    EXPECT_EQ(encode_frame(&params, wrong.data(), wrong.size(), nullptr), -1);
    clear_encode_params(&params);
    auto decoded = vdi_test::decodeTheora(sink.bytes);
    ASSERT_EQ(decoded.pictures.size(), 1u);
    EXPECT_GT(vdi_test::psnr(std::vector<uint8_t>(nv12.begin(), nv12.begin() + w * h), decoded.pictures[0].y), 30.0);
    EXPECT_GT(vdi_test::psnr(std::vector<uint8_t>(size_t(w / 2) * h, 90), decoded.pictures[0].cb), 30.0);
    EXPECT_GT(vdi_test::psnr(std::vector<uint8_t>(size_t(w / 2) * h, 170), decoded.pictures[0].cr), 30.0);
}

TEST(TheoraEncoder, RefusedInputAndFailingWriter)
{
    const int w = 640, h = 480;
    Sink sink;
    vdi_encode_params params{};
    ASSERT_EQ(init_encode_params(&params, w, h, 30, VDI_FORMAT_YUY2, &sink, collect), 0);
    ASSERT_EQ(encode_headers(&params), 0);
    std::vector<uint8_t> frame(size_t(w) * h * 2, 128);
    EXPECT_EQ(encode_frame(&params, frame.data(), frame.size() - 1, nullptr), -1);
    EXPECT_EQ(encode_frame(&params, nullptr, frame.size(), nullptr), -1);
    EXPECT_EQ(encode_frame(nullptr, frame.data(), frame.size(), nullptr), -1);
    sink.result = -1;
    EXPECT_EQ(encode_frame(&params, frame.data(), frame.size(), nullptr), -1);
    clear_encode_params(&params);

    // A size Theora cannot take (not a multiple of 16) fails at set-up.
    vdi_encode_params odd{};
    EXPECT_EQ(init_encode_params(&odd, 630, 470, 30, VDI_FORMAT_YUY2, &sink, collect), -1);
    EXPECT_EQ(init_encode_params(nullptr, 640, 480, 30, VDI_FORMAT_YUY2, &sink, collect), -1);
}

TEST(TheoraEncoder, DisplayAspectTable)
{
    struct Case {
        int w, h, n, d;
    } cases[] = {{640, 480, 4, 3},    {1280, 720, 16, 9}, {1920, 1088, 16, 9},
                 {800, 600, 4, 3},    {1280, 1024, 1, 1}, {1024, 576, 16, 9}};
    for (const Case &c : cases) {
        int n = 0, d = 0;
        vdi_display_aspect(c.w, c.h, &n, &d);
        EXPECT_EQ(n, c.n) << c.w << "x" << c.h;
        EXPECT_EQ(d, c.d) << c.w << "x" << c.h;
    }
}

TEST(GstCapture, PipelineDescriptions)
{
    vdi_video_mode mode{};
    mode.fps = 30;
    std::snprintf(mode.source, sizeof mode.source, "v4l2src");
    std::snprintf(mode.path, sizeof mode.path, "/dev/video0");
    gst_capture_context context{};
    context.mode = &mode;
    char text[1000];
    struct Case {
        const char *what;
        int w, h, format;
        bool encode;
        const char *expected;
    } cases[] = {
        {"YUY2 640x480 encoded", 640, 480, VDI_FORMAT_YUY2, true,
         "v4l2src device=/dev/video0 ! video/x-raw, format=YUY2,  width=640, height=480, framerate=30/1 !    "
         "videoconvert !   theoraenc drop-frames=false quality=50 speed-level=3 ! oggmux!appsink name=snk "
         "emit-signals=true"},
        {"JPEG 1280x720 encoded", 1280, 720, VDI_FORMAT_MJPEG, true,
         "v4l2src device=/dev/video0 ! image/jpeg,  width=1280, height=720, framerate=30/1 ! jpegdec !   "
         "videoconvert !   theoraenc drop-frames=false quality=20 speed-level=3 ! oggmux!appsink name=snk "
         "emit-signals=true"},
        {"JPEG raw", 640, 480, VDI_FORMAT_MJPEG, false,
         "v4l2src device=/dev/video0 ! image/jpeg,  width=640, height=480, framerate=30/1 !   appsink name=snk "
         "emit-signals=true"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        mode.width = c.w, mode.height = c.h, mode.format = c.format;
        context.write = c.encode ? collect : nullptr;
        ASSERT_GT(gstreamer_pipeline_description(&context, text, sizeof text), 0);
        EXPECT_STREQ(text, c.expected);
    }
}

TEST(GstCapture, EncodingPipelineDeliversADecodableOggStream)
{
    vdi_video_mode mode{};
    mode.width = 320, mode.height = 240, mode.fps = 30, mode.format = VDI_FORMAT_YUY2;
    std::snprintf(mode.source, sizeof mode.source, "videotestsrc is-live=true");
    vdi_video_dev_name camera{};
    Sink sink;
    int32_t remaining = -1;
    gst_capture_context context{};
    context.mode = &mode;
    context.camera = &camera;
    context.user = &sink;
    context.write = collect;
    context.remaining_samples = &remaining;
    ASSERT_TRUE(gstreamer_start_capturing(&context));
    bool enough = waitFor([&] {
        std::lock_guard<std::mutex> lock(sink.mutex);
        return vdi_test::decodeTheora(sink.bytes).pictures.size() >= 3;
    });
    gstreamer_stop_capturing();
    EXPECT_TRUE(enough);
    EXPECT_EQ(remaining, -1);
    std::lock_guard<std::mutex> lock(sink.mutex);
    auto decoded = vdi_test::decodeTheora(sink.bytes);
    EXPECT_TRUE(decoded.ok);
    EXPECT_EQ(decoded.pictures.empty() ? 0 : decoded.pictures[0].width, 320);
}

} // namespace

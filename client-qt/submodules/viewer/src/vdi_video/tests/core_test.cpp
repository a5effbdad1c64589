// Queues, worker threads and the JPEG decode of the video library.
#include "vdi_video.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

template <typename F> bool waitFor(F condition, int seconds = 20)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TEST(VdiQueue, FifoOrderAndNullQueues)
{
    EXPECT_EQ(queue_size(nullptr), 0);
    EXPECT_EQ(queue_pop(nullptr), nullptr);
    queue_push(nullptr, nullptr);
    queue_destroy(nullptr);

    vdi_queue *queue = queue_create(clear_vdi_buffer);
    ASSERT_TRUE(queue);
    EXPECT_EQ(queue_pop(queue), nullptr);
    for (int i = 0; i < 5; i++)
        queue_push(queue, vdi_buffer_copy(&i, sizeof i));
    EXPECT_EQ(queue_size(queue), 5);
    for (int i = 0; i < 3; i++) {
        auto *b = static_cast<vdi_buffer *>(queue_pop(queue));
        ASSERT_TRUE(b);
        EXPECT_EQ(*static_cast<int *>(b->data), i);
        clear_vdi_buffer(b);
    }
    queue_destroy(queue); // frees the two left
}

struct Counter {
    std::atomic<int> frames{0};
    std::atomic<int> cleared{0};
    std::vector<int> seen;
};

void *countingInit(vdi_video_mode *, void *user)
{
    return user;
}
void *failingInit(vdi_video_mode *, void *)
{
    return nullptr;
}
int countingFrame(void *codec, const void *data, size_t, void *)
{
    auto *c = static_cast<Counter *>(codec);
    c->seen.push_back(*static_cast<const int *>(data));
    c->frames++;
    return 0;
}
void countingClear(void *codec)
{
    static_cast<Counter *>(codec)->cleared++;
}

vdi_video_handlers handlersFor(Counter &counter, vdi_video_mode &mode, vdi_queue *queue)
{
    vdi_video_handlers h{};
    h.mode = &mode;
    h.init = countingInit;
    h.frame = countingFrame;
    h.clear = countingClear;
    h.user = &counter;
    h.frame_queue = queue;
    return h;
}

TEST(VdiWorkers, EncodeWorkerDropsFramesBehindABacklog)
{
    vdi_video_mode mode{};
    mode.width = 16, mode.height = 16, mode.fps = 30, mode.format = VDI_FORMAT_YUY2;
    vdi_queue *queue = queue_create(clear_vdi_buffer);
    for (int i = 0; i < 25; i++)
        queue_push(queue, vdi_buffer_copy(&i, sizeof i));
    Counter counter;
    vdi_video_handlers h = handlersFor(counter, mode, queue);
    vdi_thread *thread = start_encode_thread(-1, &h);
    ASSERT_TRUE(thread);
    ASSERT_TRUE(waitFor([&] { return queue_size(queue) == 0 && counter.frames == 21; }));
    EXPECT_EQ(stop_encode_thread(thread), 0);
    EXPECT_EQ(counter.cleared, 1);
    ASSERT_EQ(counter.seen.size(), 21u);
    EXPECT_EQ(counter.seen.front(), 4); // frames 0..3 were dropped
    EXPECT_EQ(counter.seen.back(), 24);
    queue_destroy(queue);
}

TEST(VdiWorkers, FailedInitStartsNothingAndNullStopIsRefused)
{
    vdi_video_mode mode{};
    Counter counter;
    vdi_video_handlers h = handlersFor(counter, mode, nullptr);
    h.init = failingInit;
    EXPECT_EQ(start_encode_thread(-1, &h), nullptr);
    EXPECT_EQ(stop_encode_thread(nullptr), -1);
    EXPECT_EQ(stop_decode_thread(nullptr), -1);
    EXPECT_EQ(clone_vdi_video_handlers(nullptr), nullptr);
}

TEST(VdiWorkers, StopAfterTheFrameLimitEndedTheWorkerReturns)
{
    vdi_video_mode mode{};
    mode.width = 16, mode.height = 16;
    vdi_queue *queue = queue_create(clear_vdi_buffer);
    Counter counter;
    vdi_video_handlers h = handlersFor(counter, mode, queue);
    for (int round = 0; round < 20; round++) {
        for (int i = 0; i < 3; i++)
            queue_push(queue, vdi_buffer_copy(&i, sizeof i));
        vdi_thread *thread = start_encode_thread(3, &h);
        ASSERT_TRUE(thread);
        if (round % 2)
            waitFor([&] { return queue_size(queue) == 0; });
        // Whether the worker has already ended on its limit or not, the stop returns.
        EXPECT_EQ(stop_encode_thread(thread), 0);
        while (void *b = queue_pop(queue))
            clear_vdi_buffer(b);
    }
    queue_destroy(queue);
}

std::vector<unsigned char> makeJpeg(int width, int height, int subsamp)
{
    std::vector<unsigned char> rgb(size_t(width) * height * 3);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            unsigned char *p = &rgb[(size_t(y) * width + x) * 3];
            p[0] = uint8_t(x * 255 / width);
            p[1] = uint8_t(y * 255 / height);
            p[2] = 128;
        }
    tjhandle c = tjInitCompress();
    unsigned char *jpeg = nullptr;
    unsigned long size = 0;
    tjCompress2(c, rgb.data(), width, 0, height, TJPF_RGB, &jpeg, &size, subsamp, 95, 0);
    std::vector<unsigned char> out(jpeg, jpeg + size);
    tjFree(jpeg);
    tjDestroy(c);
    return out;
}

TEST(VdiJpeg, EverySubsamplingBecomesPlanar422OfTheModeSize)
{
    const int w = 64, h = 48;
    tjhandle d = tjInitDecompress();
    // Reference: the 4:2:2 JPEG decoded straight into 4:2:2 planes.
    std::vector<unsigned char> reference(size_t(w) * h * 2);
    std::vector<unsigned char> ref422 = makeJpeg(w, h, TJSAMP_422);
    char error[256];
    ASSERT_EQ(vdi_jpeg_to_yuv422(d, ref422.data(), ref422.size(), reference.data(), w, h, error, sizeof error), 0);
    struct Case {
        const char *what;
        int subsamp;
        int width, height;
    } cases[] = {{"4:2:0", TJSAMP_420, w, h}, {"4:4:4", TJSAMP_444, w, h}, {"4:2:2", TJSAMP_422, w, h},
                 {"grey", TJSAMP_GRAY, w, h},  {"larger than the mode", TJSAMP_420, 2 * w, 2 * h}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<unsigned char> jpeg = makeJpeg(c.width, c.height, c.subsamp);
        std::vector<unsigned char> out(size_t(w) * h * 2, 0xEE);
        ASSERT_EQ(vdi_jpeg_to_yuv422(d, jpeg.data(), jpeg.size(), out.data(), w, h, error, sizeof error), 0);
        double diff = 0;
        for (size_t i = 0; i < size_t(w) * h; i++)
            diff += std::abs(int(out[i]) - int(reference[i]));
        EXPECT_LT(diff / (w * h), 12.0) << "luma differs";
        if (c.subsamp == TJSAMP_GRAY) {
            for (size_t i = size_t(w) * h; i < out.size(); i++)
                ASSERT_EQ(out[i], 128);
        } else {
            double cdiff = 0;
            for (size_t i = size_t(w) * h; i < out.size(); i++)
                cdiff += std::abs(int(out[i]) - int(reference[i]));
            EXPECT_LT(cdiff / (w * h), 12.0) << "chroma differs";
        }
    }
    tjDestroy(d);
}

TEST(VdiJpeg, DecodeWorkerPassesAFullBufferForACorruptJpeg)
{
    vdi_video_mode mode{};
    mode.width = 32, mode.height = 16, mode.fps = 30, mode.format = VDI_FORMAT_MJPEG;
    vdi_queue *frames = queue_create(clear_vdi_buffer);
    vdi_queue *jpegs = queue_create(clear_vdi_buffer);
    std::vector<unsigned char> good = makeJpeg(32, 16, TJSAMP_420);
    std::vector<unsigned char> corrupt(good.begin(), good.begin() + good.size() / 3);
    const unsigned char garbage[] = {0xFF, 0xD8, 0x00, 0x01, 0x02};
    queue_push(jpegs, vdi_buffer_copy(corrupt.data(), corrupt.size()));
    queue_push(jpegs, vdi_buffer_copy(garbage, sizeof garbage));
    queue_push(jpegs, vdi_buffer_copy(good.data(), good.size()));
    vdi_video_handlers h{};
    h.mode = &mode;
    h.frame_queue = frames;
    h.decode_queue = jpegs;
    vdi_thread *thread = start_decode_thread(-1, &h);
    ASSERT_TRUE(thread);
    ASSERT_TRUE(waitFor([&] { return queue_size(frames) == 3; }));
    EXPECT_EQ(stop_decode_thread(thread), 0);
    while (auto *b = static_cast<vdi_buffer *>(queue_pop(frames))) {
        EXPECT_EQ(b->size, 32u * 16 * 2);
        clear_vdi_buffer(b);
    }
    queue_destroy(frames);
    queue_destroy(jpegs);
}

} // namespace

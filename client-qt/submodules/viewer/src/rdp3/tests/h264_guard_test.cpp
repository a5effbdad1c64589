// FreeRDP's own H.264 decoder fed by FreeRDP's own encoder, as a server's
// graphics updates reach it: a picture out of order leaves libavcodec wanting
// more input, and FreeRDP would ask for the frame for ever. The guard ends
// that wait, the update is dropped, and the next pictures decode.

#include "h264_guard.h"

#include <testkit/testkit.h>

#include <freerdp/codec/color.h>
#include <freerdp/codec/h264.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr UINT32 kWidth = 64;
constexpr UINT32 kHeight = 64;

struct H264Free
{
    void operator()(H264_CONTEXT *context) const { h264_context_free(context); }
};
using H264 = std::unique_ptr<H264_CONTEXT, H264Free>;

/** Four pictures, each unlike the last, as one encoder makes them: an IDR picture, then three P pictures. */
std::vector<std::vector<BYTE>> encodedPictures()
{
    std::vector<std::vector<BYTE>> pictures;
    H264 encoder(h264_context_new(TRUE));
    if (!encoder || !h264_context_reset(encoder.get(), kWidth, kHeight))
        return pictures;
    const RECTANGLE_16 whole = {0, 0, UINT16(kWidth), UINT16(kHeight)};
    for (int k = 0; k < 4; ++k) {
        std::vector<BYTE> image(kWidth * kHeight * 4);
        for (size_t i = 0; i < kWidth * kHeight; ++i) {
            image[i * 4] = BYTE(i + k * 40);
            image[i * 4 + 1] = BYTE(255 - i);
            image[i * 4 + 2] = BYTE(i * 3 + k * 17);
        }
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

TEST(H264Guard, APictureOutOfOrderIsDroppedAndTheNextDecode)
{
    const auto pictures = encodedPictures();
    if (pictures.empty())
        GTEST_SKIP() << "libavcodec has no H.264 encoder here";

    const struct
    {
        const char *name;
        std::vector<int> order;
        bool stall;  ///< libavcodec is left wanting input once
    } rows[] = {
        {"in order", {0, 1, 2, 3}, false},
        {"a picture out of order", {0, 2, 1, 3}, true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const unsigned long stallsBefore = H264Guard::stallsEnded();
        H264 decoder(h264_context_new(FALSE));
        ASSERT_TRUE(decoder && h264_context_reset(decoder.get(), kWidth, kHeight));
        std::vector<INT32> results;
        std::atomic<bool> done{false};
        // FreeRDP's loop cannot be interrupted: without the guard the decoding
        // thread never comes back, and the test ends the process.
        std::thread decoding([&] {
            std::vector<BYTE> picture(kWidth * kHeight * 4);
            const RECTANGLE_16 whole = {0, 0, UINT16(kWidth), UINT16(kHeight)};
            for (int index : row.order)
                results.push_back(avc420_decompress(decoder.get(), pictures[size_t(index)].data(),
                                                    UINT32(pictures[size_t(index)].size()), picture.data(),
                                                    PIXEL_FORMAT_BGRX32, kWidth * 4, kWidth, kHeight, &whole, 1));
            done = true;
        });
        if (!testkit::waitUntil([&] { return done.load(); }, std::chrono::seconds(60))) {
            std::fprintf(stderr, "FreeRDP's decoder still waits for a frame (%s)\n", row.name);
            std::_Exit(1);
        }
        decoding.join();

        ASSERT_EQ(results.size(), row.order.size());
        EXPECT_GT(results.front(), 0) << "the first picture decodes";
        EXPECT_GT(results.back(), 0) << "the session goes on: the last picture decodes";
        if (row.stall) {
            EXPECT_LT(results[2], 0) << "the picture that left the decoder waiting is dropped";
            EXPECT_EQ(H264Guard::stallsEnded(), stallsBefore + 1);
        } else {
            for (INT32 result : results)
                EXPECT_GT(result, 0);
            EXPECT_EQ(H264Guard::stallsEnded(), stallsBefore);
        }
    }
}

} // namespace

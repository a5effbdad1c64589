// Surface formats and the images the decoders write into.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

extern "C" {
#include "canvas_utils.h"
#include "pixman_utils.h"
}

namespace {

TEST(SurfaceFormats, MapsEveryKnownFormatAndRefusesOthers)
{
    EXPECT_EQ(spice_surface_format_to_pixman(1), PIXMAN_a1);
    EXPECT_EQ(spice_surface_format_to_pixman(8), PIXMAN_a8);
    EXPECT_EQ(spice_surface_format_to_pixman(16), PIXMAN_x1r5g5b5);
    EXPECT_EQ(spice_surface_format_to_pixman(32), PIXMAN_x8r8g8b8);
    EXPECT_EQ(spice_surface_format_to_pixman(80), PIXMAN_r5g6b5);
    EXPECT_EQ(spice_surface_format_to_pixman(96), PIXMAN_a8r8g8b8);
    EXPECT_EQ(spice_surface_format_to_pixman(33), pixman_format_code_t(0));
}

uint8_t *bufferOf(pixman_image_t *img)
{
    return static_cast<uint8_t *>(static_cast<FormatRecord *>(pixman_image_get_destroy_data(img))->buffer);
}

TEST(Surfaces, BottomUpLayout)
{
    pixman_image_t *img = surface_create(PIXMAN_x8r8g8b8, 5, 3, 0);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(pixman_image_get_stride(img), -20);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(pixman_image_get_data(img)) - bufferOf(img), 40);
    pixman_format_code_t f;
    ASSERT_TRUE(spice_pixman_image_get_format(img, &f));
    EXPECT_EQ(f, PIXMAN_x8r8g8b8);
    pixman_image_unref(img);

    // top-down: rows in memory order, the buffer cleared like pixman's own
    img = surface_create(PIXMAN_x8r8g8b8, 5, 3, 1);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(pixman_image_get_stride(img), 20);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(pixman_image_get_data(img)), bufferOf(img));
    for (int i = 0; i < 60; i++)
        EXPECT_EQ(bufferOf(img)[i], 0) << i;
    ASSERT_TRUE(spice_pixman_image_get_format(img, &f));
    EXPECT_EQ(f, PIXMAN_x8r8g8b8);
    pixman_image_unref(img);
}

struct StrideCase {
    pixman_format_code_t format;
    int width;
    int stride;
};

class BottomUpStride : public ::testing::TestWithParam<StrideCase> {};

TEST_P(BottomUpStride, ByFormat)
{
    pixman_image_t *img = surface_create(GetParam().format, GetParam().width, 2, 0);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(pixman_image_get_stride(img), GetParam().stride);
    pixman_image_unref(img);
}

INSTANTIATE_TEST_SUITE_P(Formats, BottomUpStride,
                         ::testing::Values(StrideCase{PIXMAN_r8g8b8, 5, -16}, StrideCase{PIXMAN_x1r5g5b5, 3, -8},
                                           StrideCase{PIXMAN_a8, 1, -4}, StrideCase{PIXMAN_a1, 33, -8},
                                           StrideCase{PIXMAN_a8r8g8b8, 7, -28}));

TEST(Surfaces, LzTargets)
{
    pixman_image_t *slot = nullptr;
    pixman_image_t *img = alloc_lz_image_surface(&slot, PIXMAN_a8r8g8b8, 10, 4, 40, 0);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(slot, img);
    EXPECT_EQ(pixman_image_get_stride(img), -40);
    pixman_image_unref(img);
    for (int topDown : {1, 0}) {
        img = alloc_lz_image_surface(&slot, PIXMAN_a8, 10, 4, 40, topDown);
        ASSERT_NE(img, nullptr);
        EXPECT_EQ(pixman_image_get_stride(img), topDown ? 12 : -12);
        pixman_image_unref(img);
    }
}

TEST(Surfaces, UnusableSizesAreRefused)
{
    pixman_image_t *slot = reinterpret_cast<pixman_image_t *>(1);
    EXPECT_EQ(alloc_lz_image_surface(&slot, PIXMAN_x8r8g8b8, 10, 0, 40, 1), nullptr);
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(alloc_lz_image_surface(&slot, PIXMAN_x8r8g8b8, 0, 4, 40, 1), nullptr);
    EXPECT_EQ(alloc_lz_image_surface(&slot, PIXMAN_x8r8g8b8, 11, 4, 40, 1), nullptr);  // rows shorter than width
    EXPECT_EQ(alloc_lz_image_surface(&slot, PIXMAN_x8r8g8b8, 65536, 65536, 0x7FFFFFFF, 1), nullptr);
    EXPECT_EQ(surface_create_stride(PIXMAN_x8r8g8b8, 100, 100, 4), nullptr);
    EXPECT_EQ(surface_create(PIXMAN_x8r8g8b8, 100000, 100000, 0), nullptr);
    EXPECT_EQ(surface_create(PIXMAN_x8r8g8b8, -1, 5, 1), nullptr);
}

TEST(Surfaces, FormatRecordOnForeignImages)
{
    pixman_image_t *img = pixman_image_create_bits(PIXMAN_a8, 4, 4, nullptr, 0);
    pixman_format_code_t f;
    EXPECT_FALSE(spice_pixman_image_get_format(img, &f));
    spice_pixman_image_set_format(img, PIXMAN_a8);
    ASSERT_TRUE(spice_pixman_image_get_format(img, &f));
    EXPECT_EQ(f, PIXMAN_a8);
    spice_pixman_image_set_format(img, PIXMAN_x8r8g8b8);
    ASSERT_TRUE(spice_pixman_image_get_format(img, &f));
    EXPECT_EQ(f, PIXMAN_x8r8g8b8);
    pixman_image_unref(img);
}

} // namespace

TEST(Surfaces, ReusedBuffersAreClearedWhenAsked)
{
    for (size_t size : {size_t(100), size_t(1) << 20}) {
        auto *a = static_cast<uint8_t *>(canvas_buffer_alloc(size, 1));
        ASSERT_NE(a, nullptr);
        memset(a, 0xAB, size);
        canvas_buffer_free(a, size);
        auto *b = static_cast<uint8_t *>(canvas_buffer_alloc(size, 1));
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(std::count(b, b + size, 0), ptrdiff_t(size)) << size;
        canvas_buffer_free(b, size);
    }
    // images of one size come and go without growing what is kept
    for (int i = 0; i < 100; i++) {
        pixman_image_t *img = surface_create(PIXMAN_x8r8g8b8, 640, 480, i & 1);
        ASSERT_NE(img, nullptr);
        pixman_image_unref(img);
    }
    canvas_buffer_free(nullptr, 1 << 20);
}

// A buffer given back with the range its user may have written: a zeroed
// allocation clears that range, and what lay outside it was zero already.
TEST(Surfaces, PooledBuffersClearTheRangeTheyWereDirtiedIn)
{
    const size_t size = size_t(3) << 20;
    struct Case {
        size_t from, to;  // written and declared
    };
    for (const Case &c : {Case{0, size}, Case{4096, 8192}, Case{size - 10, size}, Case{0, 0}, Case{5000, 5000}}) {
        auto *a = static_cast<uint8_t *>(canvas_buffer_alloc(size, 1));
        ASSERT_NE(a, nullptr);
        ASSERT_EQ(std::count(a, a + size, 0), ptrdiff_t(size));
        memset(a + c.from, 0x5A, c.to - c.from);
        canvas_buffer_free_dirty(a, size, c.from, c.to);
        auto *b = static_cast<uint8_t *>(canvas_buffer_alloc(size, 1));
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(std::count(b, b + size, 0), ptrdiff_t(size)) << c.from << ".." << c.to;
        canvas_buffer_free_dirty(b, size, 0, 0);
    }
    // a range past the end is cut to the buffer
    auto *a = static_cast<uint8_t *>(canvas_buffer_alloc(size, 1));
    ASSERT_NE(a, nullptr);
    memset(a + size - 100, 1, 100);
    canvas_buffer_free_dirty(a, size, size - 100, size * 2);
    auto *b = static_cast<uint8_t *>(canvas_buffer_alloc(size, 1));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(std::count(b, b + size, 0), ptrdiff_t(size));
    canvas_buffer_free(b, size);
}

// Regions against pixman's own region operations and a pixel-by-pixel
// reading; plain bitmaps of every format turned into pixman images.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

extern "C" {
#include "pixman_utils.h"
#include "region.h"
}

namespace {

struct Rgn {
    QRegion r;
    Rgn() { region_init(&r); }
    ~Rgn() { region_destroy(&r); }
    void add(int l, int t, int rr, int b)
    {
        SpiceRect rect = {l, t, rr, b};
        region_add(&r, &rect);
    }
};

void randomRegion(Rgn &rg, std::mt19937 &rng)
{
    int n = rng() % 5;
    for (int i = 0; i < n; i++) {
        int l = rng() % 20, t = rng() % 20;
        rg.add(l, t, l + 1 + rng() % 10, t + 1 + rng() % 10);
    }
}

int pixelTest(const QRegion *a, const QRegion *b)
{
    int flags = 0;
    for (int y = 0; y < 32; y++)
        for (int x = 0; x < 32; x++) {
            bool ia = region_contains_point(a, x, y), ib = region_contains_point(b, x, y);
            if (ia && !ib) flags |= 1;
            if (!ia && ib) flags |= 2;
            if (ia && ib) flags |= 4;
        }
    return flags;
}

TEST(Regions, TestFlagsMatchAPixelByPixelReading)
{
    std::mt19937 rng(7);
    for (int round = 0; round < 400; round++) {
        Rgn a, b;
        randomRegion(a, rng);
        randomRegion(b, rng);
        int expect = pixelTest(&a.r, &b.r);
        for (int q = 0; q < 8; q++)
            ASSERT_EQ(region_test(&a.r, &b.r, q), q ? (expect & q) : expect) << round << " q " << q;
        ASSERT_EQ(region_intersects(&a.r, &b.r), (expect & 4) ? 1 : 0);
        ASSERT_EQ(region_contains(&a.r, &b.r), (expect & 2) ? 0 : 1);
    }
}

TEST(Regions, BooleanOperationsMatchPixman)
{
    std::mt19937 rng(11);
    for (int round = 0; round < 200; round++) {
        Rgn a, b;
        randomRegion(a, rng);
        randomRegion(b, rng);
        pixman_region32_t expect;
        pixman_region32_init(&expect);

        Rgn c;
        region_clone(&c.r, &a.r);  // clone over an initialised region leaks nothing: pixman init
        region_or(&c.r, &b.r);
        pixman_region32_union(&expect, &a.r, &b.r);
        ASSERT_TRUE(region_is_equal(&c.r, &expect));

        region_destroy(&c.r);
        region_clone(&c.r, &a.r);
        region_and(&c.r, &b.r);
        pixman_region32_intersect(&expect, &a.r, &b.r);
        ASSERT_TRUE(region_is_equal(&c.r, &expect));

        region_destroy(&c.r);
        region_clone(&c.r, &a.r);
        region_exclude(&c.r, &b.r);
        pixman_region32_subtract(&expect, &a.r, &b.r);
        ASSERT_TRUE(region_is_equal(&c.r, &expect));

        region_destroy(&c.r);
        region_clone(&c.r, &a.r);
        region_xor(&c.r, &b.r);
        for (int y = 0; y < 32; y++)
            for (int x = 0; x < 32; x++)
                ASSERT_EQ(region_contains_point(&c.r, x, y),
                          region_contains_point(&a.r, x, y) != region_contains_point(&b.r, x, y));
        ASSERT_TRUE(region_is_valid(&c.r));
        pixman_region32_fini(&expect);
    }
}

TEST(Regions, DocumentedCases)
{
    Rgn a, b, c, empty;
    a.add(0, 0, 10, 10);
    b.add(5, 5, 15, 15);
    c.add(2, 2, 8, 8);
    EXPECT_EQ(region_test(&a.r, &b.r, 0), 7);
    EXPECT_EQ(region_test(&a.r, &c.r, 0), 5);
    EXPECT_EQ(region_test(&a.r, &a.r, 0), 4);
    EXPECT_TRUE(region_contains(&a.r, &empty.r));
    EXPECT_FALSE(region_intersects(&a.r, &empty.r));

    Rgn far;
    far.add(100, 100, 101, 101);
    EXPECT_EQ(region_test(&a.r, &far.r, 0), 3);
    EXPECT_EQ(region_test(&a.r, &far.r, 4), 0);

    // Five rectangles into three entries: the last covers the rest.
    Rgn five;
    for (int i = 0; i < 5; i++)
        five.add(i * 10, i * 10, i * 10 + 5, i * 10 + 5);
    SpiceRect out[3];
    region_ret_rects(&five.r, out, 3);
    EXPECT_EQ(out[1].left, 10);
    EXPECT_EQ(out[2].left, 20);
    EXPECT_EQ(out[2].top, 20);
    EXPECT_EQ(out[2].right, 45);
    EXPECT_EQ(out[2].bottom, 45);
    uint32_t n = 0;
    SpiceRect *dup = region_dup_rects(&five.r, &n);
    ASSERT_EQ(n, 5u);
    EXPECT_EQ(dup[4].right, 45);
    free(dup);

    region_offset(&a.r, 3, -2);
    SpiceRect e;
    region_extents(&a.r, &e);
    EXPECT_EQ(e.left, 3);
    EXPECT_EQ(e.top, -2);
    SpiceRect hole = {4, 0, 6, 2};
    region_remove(&a.r, &hole);
    EXPECT_FALSE(region_contains_point(&a.r, 4, 1));
    region_clear(&a.r);
    EXPECT_TRUE(region_is_empty(&a.r));
}

TEST(Regions, DumpOfAnEmptyRegion)
{
    Rgn empty;
    char *buf = nullptr;
    size_t len = 0;
    fflush(stdout);
    FILE *mem = open_memstream(&buf, &len);
    FILE *saved = stdout;
    stdout = mem;
    region_dump(&empty.r, "x ");
    fflush(stdout);
    stdout = saved;
    fclose(mem);
    char expect[64];
    snprintf(expect, sizeof expect, "x REGION: %p, EMPTY\n", (void *)&empty.r);
    EXPECT_STREQ(buf, expect);
    free(buf);
}

// ---- Bitmaps ---------------------------------------------------------

struct Pal {
    std::vector<uint8_t> mem;
    SpicePalette *p;
    explicit Pal(std::vector<uint32_t> ents)
    {
        mem.resize(sizeof(SpicePalette) + ents.size() * 4);
        p = reinterpret_cast<SpicePalette *>(mem.data());
        p->unique = 1;
        p->num_ents = uint16_t(ents.size());
        memcpy(p->ents, ents.data(), ents.size() * 4);
    }
};

uint32_t px32(pixman_image_t *img, int x, int y)
{
    return reinterpret_cast<uint32_t *>(reinterpret_cast<uint8_t *>(pixman_image_get_data(img)) +
                                        y * pixman_image_get_stride(img))[x];
}

uint16_t px16(pixman_image_t *img, int x, int y)
{
    return reinterpret_cast<uint16_t *>(reinterpret_cast<uint8_t *>(pixman_image_get_data(img)) +
                                        y * pixman_image_get_stride(img))[x];
}

TEST(Bitmaps, PaletteFormatsWithShortAndLongPalettes)
{
    // 1-bit, width 11: pixel 8 is bit 7 of the second byte.
    Pal two({0x000000aa, 0x00bbbbbb});
    uint8_t one[2] = {0x80, 0x80};
    pixman_image_t *img = spice_bitmap_to_pixman(nullptr, SPICE_BITMAP_FMT_1BIT_BE,
                                                 SPICE_BITMAP_FLAGS_TOP_DOWN, 11, 1, one, 2, 32, two.p);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(px32(img, 0, 0), 0x00bbbbbbu);
    EXPECT_EQ(px32(img, 1, 0), 0x000000aau);
    EXPECT_EQ(px32(img, 8, 0), 0x00bbbbbbu);
    pixman_image_unref(img);

    // 4-bit, width 7, four bytes a row; indices past a short palette read 0.
    Pal three({0x10, 0x20, 0x30});
    uint8_t four[4] = {0x01, 0x2f, 0x10, 0x20};
    img = spice_bitmap_to_pixman(nullptr, SPICE_BITMAP_FMT_4BIT_BE, SPICE_BITMAP_FLAGS_TOP_DOWN, 7, 1,
                                 four, 4, 32, three.p);
    ASSERT_NE(img, nullptr);
    const uint32_t expect4[7] = {0x10, 0x20, 0x30, 0, 0x20, 0x10, 0x30};
    for (int x = 0; x < 7; x++)
        EXPECT_EQ(px32(img, x, 0), expect4[x]) << x;
    pixman_image_unref(img);

    // 8-bit with a 16-bit palette format: entries' low halves.
    Pal ten({0x00001234, 0xffff8001, 2, 3, 4, 5, 6, 7, 8, 9});
    uint8_t eight[3] = {0, 1, 200};
    img = spice_bitmap_to_pixman(nullptr, SPICE_BITMAP_FMT_8BIT, SPICE_BITMAP_FLAGS_TOP_DOWN, 3, 1,
                                 eight, 4, 16, ten.p);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(px16(img, 0, 0), 0x1234);
    EXPECT_EQ(px16(img, 1, 0), 0x8001);
    EXPECT_EQ(px16(img, 2, 0), 0);
    pixman_image_unref(img);

    // No palette, a 5-6-5 palette format, an unsupported bit order: refused.
    EXPECT_EQ(spice_bitmap_to_pixman(nullptr, SPICE_BITMAP_FMT_8BIT, 0, 3, 1, eight, 4, 32, nullptr), nullptr);
    EXPECT_EQ(spice_bitmap_to_pixman(nullptr, SPICE_BITMAP_FMT_8BIT, 0, 3, 1, eight, 4, 80, ten.p), nullptr);
    EXPECT_EQ(spice_bitmap_to_pixman(nullptr, SPICE_BITMAP_FMT_1BIT_LE, 0, 3, 1, eight, 4, 32, two.p), nullptr);
    EXPECT_EQ(spice_bitmap_to_pixman(nullptr, SPICE_BITMAP_FMT_4BIT_LE, 0, 3, 1, eight, 4, 32, two.p), nullptr);
}

struct FormatCase {
    int format;
    pixman_format_code_t pixman;
};

TEST(Bitmaps, FormatTableZeroToEleven)
{
    const FormatCase cases[] = {
        {0, pixman_format_code_t(0)}, {1, PIXMAN_x8r8g8b8}, {2, PIXMAN_x8r8g8b8},
        {3, PIXMAN_x8r8g8b8}, {4, PIXMAN_x8r8g8b8}, {5, PIXMAN_x8r8g8b8},
        {6, PIXMAN_x1r5g5b5}, {7, PIXMAN_x8r8g8b8}, {8, PIXMAN_x8r8g8b8},
        {9, PIXMAN_a8r8g8b8}, {10, PIXMAN_a8}, {11, pixman_format_code_t(0)},
    };
    for (const auto &c : cases)
        EXPECT_EQ(spice_bitmap_format_to_pixman(c.format, 32), c.pixman) << c.format;
    EXPECT_EQ(spice_bitmap_format_to_pixman(5, 16), PIXMAN_x1r5g5b5);
    uint8_t data[16] = {};
    EXPECT_EQ(spice_bitmap_to_pixman(nullptr, 0, 0, 1, 1, data, 4, 32, nullptr), nullptr);
    EXPECT_EQ(spice_bitmap_to_pixman(nullptr, 11, 0, 1, 1, data, 4, 32, nullptr), nullptr);
}

TEST(Bitmaps, DirectFormatsOrientationAndConversion)
{
    // 24-bit pixel bytes 11 22 33 -> 0x00332211; bottom-up: first row is the last.
    uint8_t rgb[2][8] = {{0x11, 0x22, 0x33}, {0x44, 0x55, 0x66}};
    pixman_image_t *img = spice_bitmap_to_pixman(nullptr, SPICE_BITMAP_FMT_24BIT, 0, 1, 2, &rgb[0][0], 8, 32, nullptr);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(px32(img, 0, 1), 0x00332211u);
    EXPECT_EQ(px32(img, 0, 0), 0x00665544u);
    pixman_image_unref(img);

    // Bottom-up wrap of a 4-row bitmap with stride 16 starts at data + 48.
    uint8_t rows[64] = {};
    img = spice_bitmap_try_as_pixman(SPICE_BITMAP_FMT_32BIT, 0, 4, 4, rows, 16);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(pixman_image_get_data(img)), rows + 48);
    EXPECT_EQ(pixman_image_get_stride(img), -16);
    pixman_image_unref(img);
    EXPECT_EQ(spice_bitmap_try_as_pixman(SPICE_BITMAP_FMT_16BIT, 0, 4, 4, rows, 10), nullptr);

    // RGBA into x8r8g8b8 copies the rows unchanged, alpha byte included.
    uint32_t argb[2] = {0x80102030, 0x01020304};
    img = spice_bitmap_convert_to_pixman(PIXMAN_x8r8g8b8, nullptr, SPICE_BITMAP_FMT_RGBA,
                                         SPICE_BITMAP_FLAGS_TOP_DOWN, 2, 1,
                                         reinterpret_cast<uint8_t *>(argb), 8, 32, nullptr);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(px32(img, 0, 0), 0x80102030u);
    pixman_image_unref(img);

    // 16-bit 1-5-5-5 into x8r8g8b8, with an unaligned stride (10) and a wrapped one (16).
    for (int stride : {10, 16}) {
        std::vector<uint8_t> b16(stride, 0);
        uint16_t v = 0x7c00; // red
        memcpy(b16.data(), &v, 2);
        img = spice_bitmap_convert_to_pixman(PIXMAN_x8r8g8b8, nullptr, SPICE_BITMAP_FMT_16BIT,
                                             SPICE_BITMAP_FLAGS_TOP_DOWN, 1, 1, b16.data(), stride, 32, nullptr);
        ASSERT_NE(img, nullptr);
        EXPECT_EQ(px32(img, 0, 0) & 0xffffff, 0xff0000u) << stride;
        pixman_image_unref(img);
    }

    // 8-bit alpha into x8r8g8b8 goes through a8 first.
    uint8_t a8[4] = {0x7f};
    img = spice_bitmap_convert_to_pixman(PIXMAN_a8r8g8b8, nullptr, SPICE_BITMAP_FMT_8BIT_A,
                                         SPICE_BITMAP_FLAGS_TOP_DOWN, 1, 1, a8, 4, 32, nullptr);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(px32(img, 0, 0) >> 24, 0x7fu);
    pixman_image_unref(img);
}

} // namespace

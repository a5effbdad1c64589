// Drawing commands of the software canvas on small surfaces, each against
// pixels computed by hand.
#include <gtest/gtest.h>

#include "canvas_support.h"

using namespace canvas_test;

namespace {

SpiceQMask noMask() { return SpiceQMask{0, {0, 0}, nullptr}; }

SpiceBrush solid(uint32_t c)
{
    SpiceBrush b{};
    b.type = SPICE_BRUSH_TYPE_SOLID;
    b.u.color = c;
    return b;
}

SpiceBrush pattern(SpiceImage *img, int x, int y)
{
    SpiceBrush b{};
    b.type = SPICE_BRUSH_TYPE_PATTERN;
    b.u.pattern.pat = img;
    b.u.pattern.pos = {x, y};
    return b;
}

TEST(CanvasCreate, FormatsSizesAndRefusals)
{
    struct Case {
        uint32_t format;
        uint32_t shift, mask;
    } cases[] = {{1, 8, 255}, {8, 8, 255}, {16, 5, 31}, {32, 8, 255}, {80, 5, 31}, {96, 8, 255}};
    for (const auto &c : cases) {
        TestCanvas t(8, 4, c.format);
        ASSERT_NE(t.canvas, nullptr) << c.format;
        EXPECT_EQ(t.canvas->color_shift, c.shift);
        EXPECT_EQ(t.canvas->color_mask, c.mask);
        EXPECT_EQ(t.canvas->width, 8);
        EXPECT_EQ(t.canvas->height, 4);
    }
    std::vector<uint8_t> mem(64 * 4);
    EXPECT_EQ(canvas_create_for_data(4, 4, 33, mem.data(), 16, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr), nullptr);
    EXPECT_EQ(canvas_create_for_data(0, 4, 32, mem.data(), 16, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr), nullptr);
    EXPECT_EQ(canvas_create_for_data(4, 4, 32, mem.data(), 8, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr), nullptr);
    EXPECT_EQ(canvas_create_for_data(4, 4, 32, mem.data(), 18, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr), nullptr);
    EXPECT_EQ(canvas_create_for_data(70000, 70000, 32, mem.data(), 280000, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr), nullptr);
}

TEST(CanvasFill, SolidClipRopAndBrushNone)
{
    TestCanvas t(8, 4);
    t.fill(0x00000f0f);
    SpiceFill fill{solid(0x00ff0000), SPICE_ROPD_OP_PUT, noMask()};
    ClipRects clip({rect(0, 0, 2, 4), rect(6, 0, 8, 1)});
    SpiceRect box = rect(1, 0, 7, 2);
    t.canvas->ops->draw_fill(t.canvas, &box, &clip.clip, &fill);
    EXPECT_EQ(t.status(), CANVAS_STATUS_OK);
    EXPECT_EQ(t.px(0, 0), 0x00000f0fu);
    EXPECT_EQ(t.px(1, 0), 0x00ff0000u);
    EXPECT_EQ(t.px(1, 1), 0x00ff0000u);
    EXPECT_EQ(t.px(1, 2), 0x00000f0fu);
    EXPECT_EQ(t.px(3, 0), 0x00000f0fu);
    EXPECT_EQ(t.px(6, 0), 0x00ff0000u);
    EXPECT_EQ(t.px(6, 1), 0x00000f0fu);

    // Xor: brush and destination.
    SpiceFill x{solid(0x000000ff), SPICE_ROPD_OP_XOR, noMask()};
    SpiceClip none = noClip();
    box = rect(0, 3, 8, 4);
    t.canvas->ops->draw_fill(t.canvas, &box, &none, &x);
    EXPECT_EQ(t.px(4, 3), 0x00000ff0u);

    // A brush of type none fills with 0 even for copy.
    SpiceFill n{};
    n.brush.type = SPICE_BRUSH_TYPE_NONE;
    n.rop_descriptor = SPICE_ROPD_OP_PUT;
    box = rect(7, 3, 8, 4);
    t.canvas->ops->draw_fill(t.canvas, &box, &none, &n);
    EXPECT_EQ(t.px(7, 3), 0u);

    // Boxes reaching far outside the canvas are limited to it.
    SpiceFill w{solid(0x123456), SPICE_ROPD_OP_PUT, noMask()};
    box = rect(INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX);
    t.canvas->ops->draw_fill(t.canvas, &box, &none, &w);
    EXPECT_EQ(t.px(7, 3), 0x123456u);
    // An inverted box draws nothing.
    box = rect(5, 5, 1, 1);
    t.canvas->ops->draw_fill(t.canvas, &box, &none, &fill);
    EXPECT_EQ(t.px(3, 3), 0x123456u);
}

TEST(CanvasFill, PatternBrushTilesFromItsPosition)
{
    TestCanvas t(6, 2);
    auto pat = bitmap32(2, 1, {0x111111, 0x222222});
    SpiceFill fill{pattern(&pat->image, 1, 0), SPICE_ROPD_OP_PUT, noMask()};
    SpiceClip none = noClip();
    SpiceRect box = rect(0, 0, 6, 2);
    t.canvas->ops->draw_fill(t.canvas, &box, &none, &fill);
    EXPECT_EQ(t.status(), CANVAS_STATUS_OK);
    EXPECT_EQ(t.px(0, 0), 0x222222u);
    EXPECT_EQ(t.px(1, 0), 0x111111u);
    EXPECT_EQ(t.px(2, 1), 0x222222u);
}

TEST(CanvasFill, BitmapMaskCutsTheRegion)
{
    TestCanvas t(8, 8);
    // 1-bit mask, most significant bit first: 0b10100000 in both rows.
    Image m;
    m.data = {0xa0, 0, 0, 0, 0xa0, 0, 0, 0};
    m.image.descriptor.type = SPICE_IMAGE_TYPE_BITMAP;
    m.image.u.bitmap.format = SPICE_BITMAP_FMT_1BIT_BE;
    m.image.u.bitmap.flags = SPICE_BITMAP_FLAGS_TOP_DOWN;
    m.image.u.bitmap.x = 3;
    m.image.u.bitmap.y = 2;
    m.image.u.bitmap.stride = 4;
    m.image.u.bitmap.data = m.makeChunks();
    SpiceFill fill{solid(0xabcdef), SPICE_ROPD_OP_PUT, SpiceQMask{0, {1, 0}, &m.image}};
    SpiceClip none = noClip();
    SpiceRect box = rect(2, 2, 8, 8);
    t.canvas->ops->draw_fill(t.canvas, &box, &none, &fill);
    // Mask pixel (0,0) lies on (2 - 1, 2): set pixels 0 and 2 -> canvas x 1 and 3,
    // but only x >= 2 is in the box.
    EXPECT_EQ(t.px(1, 2), 0u);
    EXPECT_EQ(t.px(2, 2), 0u);
    EXPECT_EQ(t.px(3, 2), 0xabcdefu);
    EXPECT_EQ(t.px(3, 3), 0xabcdefu);
    EXPECT_EQ(t.px(3, 4), 0u);

    // Inverted: everything in the box but those pixels.
    TestCanvas u(8, 8);
    fill.mask.flags = SPICE_MASK_FLAGS_INVERS;
    u.canvas->ops->draw_fill(u.canvas, &box, &none, &fill);
    EXPECT_EQ(u.px(3, 2), 0u);
    EXPECT_EQ(u.px(2, 2), 0xabcdefu);
    EXPECT_EQ(u.px(2, 3), 0xabcdefu);
    EXPECT_EQ(u.px(4, 3), 0u); // beyond the mask: hidden either way
}

// A mask may sit anywhere relative to its drawing; only the part of the
// mask under the drawing is ever read, and beside the mask nothing is drawn
// (plain or inverted). The 64-pixel-wide mask has its set bits in columns
// 40..47 only, so a drawing that starts inside its second 32-bit word reads
// from a word boundary inside the mask.
struct MaskPlace {
    const char *name;
    int32_t x, y;        // the mask's position (canvas x = box left - x + mask column)
    int firstX, lastX;   // canvas columns drawn, -1 for none
};

class MaskPlacement : public ::testing::TestWithParam<MaskPlace> {};

TEST_P(MaskPlacement, OnlyTheMaskedPartIsDrawn)
{
    const MaskPlace &c = GetParam();
    Image m;
    m.data.assign(8 * 8, 0);
    for (int row = 0; row < 8; row++)
        m.data[size_t(row) * 8 + 5] = 0xff;  // columns 40..47
    m.image.descriptor.type = SPICE_IMAGE_TYPE_BITMAP;
    m.image.u.bitmap.format = SPICE_BITMAP_FMT_1BIT_BE;
    m.image.u.bitmap.flags = SPICE_BITMAP_FLAGS_TOP_DOWN;
    m.image.u.bitmap.x = 64;
    m.image.u.bitmap.y = 8;
    m.image.u.bitmap.stride = 8;
    m.image.u.bitmap.data = m.makeChunks();
    for (uint8_t flags : {uint8_t(0), uint8_t(SPICE_MASK_FLAGS_INVERS)}) {
        SCOPED_TRACE(flags ? "inverted" : "plain");
        TestCanvas t(8, 8);
        SpiceFill fill{solid(0x123456), SPICE_ROPD_OP_PUT, SpiceQMask{flags, {c.x, c.y}, &m.image}};
        SpiceClip none = noClip();
        SpiceRect box = rect(0, 0, 8, 8);
        t.canvas->ops->draw_fill(t.canvas, &box, &none, &fill);
        EXPECT_EQ(t.status(), CANVAS_STATUS_OK);
        for (int x = 0; x < 8; x++) {
            bool under = c.firstX >= 0 && x >= c.firstX && x <= c.lastX;
            // inverted: the mask's clear bits draw, but only inside the mask
            bool insideMask = int64_t(x) + c.x >= 0 && int64_t(x) + c.x < 64 && c.y >= 0 && c.y < 8;
            bool drawn = flags ? insideMask && !under : under;
            EXPECT_EQ(t.px(x, 0), drawn ? 0x123456u : 0u) << "x " << x;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Anywhere, MaskPlacement, ::testing::Values(
    MaskPlace{"over_the_set_columns", 38, 0, 2, 7},
    MaskPlace{"inside_the_second_word", 42, 0, 0, 5},
    MaskPlace{"far_right_of_its_mask", 16777221, 0, -1, -1},
    MaskPlace{"just_right_of_its_mask", 64, 0, -1, -1},
    MaskPlace{"far_left_of_its_mask", -16777221, 0, -1, -1},
    MaskPlace{"below_its_mask", 40, 8, -1, -1},
    MaskPlace{"far_below_its_mask", 40, 16777221, -1, -1},
    MaskPlace{"above_its_mask", 40, -8, -1, -1},
    MaskPlace{"extreme_corner", INT32_MAX, INT32_MIN, -1, -1},
    MaskPlace{"other_extreme_corner", INT32_MIN, INT32_MAX, -1, -1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(CanvasCopy, SameSizeScaledRopAndOtherSurface)
{
    TestCanvas t(6, 4);
    auto src = bitmap32(3, 2, {1, 2, 3, 4, 5, 6});
    SpiceCopy copy{&src->image, rect(1, 0, 3, 2), SPICE_ROPD_OP_PUT, 0, noMask()};
    SpiceClip none = noClip();
    SpiceRect box = rect(2, 1, 4, 3);
    t.canvas->ops->draw_copy(t.canvas, &box, &none, &copy);
    EXPECT_EQ(t.status(), CANVAS_STATUS_OK);
    EXPECT_EQ(t.px(2, 1), 2u);
    EXPECT_EQ(t.px(3, 1), 3u);
    EXPECT_EQ(t.px(2, 2), 5u);
    EXPECT_EQ(t.px(1, 1), 0u);

    // Or with the destination.
    copy.rop_descriptor = SPICE_ROPD_OP_OR;
    t.canvas->ops->draw_copy(t.canvas, &box, &none, &copy);
    EXPECT_EQ(t.px(2, 1), 2u);
    EXPECT_EQ(t.px(3, 2), 6u);

    // Nearest scaling 2x of a 2x1 area into a 4x2 box.
    TestCanvas s(4, 2);
    SpiceCopy scaled{&src->image, rect(0, 0, 2, 1), SPICE_ROPD_OP_PUT,
                     SPICE_IMAGE_SCALE_MODE_NEAREST, noMask()};
    box = rect(0, 0, 4, 2);
    s.canvas->ops->draw_copy(s.canvas, &box, &none, &scaled);
    EXPECT_EQ(s.px(0, 0), 1u);
    EXPECT_EQ(s.px(1, 1), 1u);
    EXPECT_EQ(s.px(2, 0), 2u);
    EXPECT_EQ(s.px(3, 1), 2u);

    // A scale mode the protocol does not define is refused.
    scaled.scale_mode = 7;
    s.fill(9);
    s.canvas->ops->draw_copy(s.canvas, &box, &none, &scaled);
    EXPECT_EQ(s.status(), CANVAS_STATUS_REFUSED);
    EXPECT_EQ(s.px(0, 0), 9u);

    // Source from another surface of the channel.
    t.surfaces.canvases[5] = s.canvas;
    auto other = surfaceImage(5);
    SpiceCopy fromSurface{&other->image, rect(0, 0, 2, 2), SPICE_ROPD_OP_PUT, 0, noMask()};
    box = rect(4, 2, 6, 4);
    t.canvas->ops->draw_copy(t.canvas, &box, &none, &fromSurface);
    EXPECT_EQ(t.px(4, 2), 9u);
    EXPECT_EQ(t.px(5, 3), 9u);

    // Unknown surface: the source cannot be had, the command is refused.
    auto missing = surfaceImage(99);
    fromSurface.src_bitmap = &missing->image;
    t.canvas->ops->draw_copy(t.canvas, &box, &none, &fromSurface);
    EXPECT_EQ(t.status(), CANVAS_STATUS_REFUSED);
}

TEST(CanvasCopy, TheCanvasItselfAsSourceOrPattern)
{
    TestCanvas t(4, 1);
    for (int x = 0; x < 4; x++)
        t.setPx(x, 0, uint32_t(x + 1));
    t.surfaces.canvases[0] = t.canvas;
    auto self = surfaceImage(0);
    // Copy shifted by one onto itself: reads the pixels as they were.
    SpiceCopy copy{&self->image, rect(0, 0, 3, 1), SPICE_ROPD_OP_PUT, 0, noMask()};
    SpiceClip none = noClip();
    SpiceRect box = rect(1, 0, 4, 1);
    t.canvas->ops->draw_copy(t.canvas, &box, &none, &copy);
    EXPECT_EQ(t.status(), CANVAS_STATUS_OK);
    EXPECT_EQ(t.px(1, 0), 1u);
    EXPECT_EQ(t.px(2, 0), 2u);
    EXPECT_EQ(t.px(3, 0), 3u);
    // Its own pixels as the pattern of a fill over itself.
    SpiceFill fill{pattern(&self->image, 1, 0), SPICE_ROPD_OP_PUT, noMask()};
    box = rect(0, 0, 4, 1);
    t.canvas->ops->draw_fill(t.canvas, &box, &none, &fill);
    EXPECT_EQ(t.status(), CANVAS_STATUS_OK);
    EXPECT_EQ(t.px(0, 0), 3u);
    EXPECT_EQ(t.px(1, 0), 1u);
}

TEST(CanvasCopy, CacheFlagsAndRetrievalWithoutDrawing)
{
    TestCanvas t(4, 4);
    auto src = bitmap32(1, 1, {0x00102030}, 42, SPICE_IMAGE_FLAGS_CACHE_ME | SPICE_IMAGE_FLAGS_HIGH_BITS_SET);
    SpiceCopy copy{&src->image, rect(0, 0, 1, 1), SPICE_ROPD_OP_PUT, 0, noMask()};
    ClipRects empty({rect(0, 0, 0, 0)});
    SpiceRect box = rect(0, 0, 1, 1);
    // Nothing to draw: the image is still decoded and cached.
    t.canvas->ops->draw_copy(t.canvas, &box, &empty.clip, &copy);
    ASSERT_EQ(t.cache.puts, 1);
    pixman_image_t *cached = t.cache.entries[42].first;
    EXPECT_EQ(*pixman_image_get_data(cached), 0xff102030u);
    EXPECT_EQ(t.px(0, 0), 0u);

    // From the cache.
    Image fromCache;
    fromCache.image.descriptor.type = SPICE_IMAGE_TYPE_FROM_CACHE;
    fromCache.image.descriptor.id = 42;
    copy.src_bitmap = &fromCache.image;
    SpiceClip none = noClip();
    t.canvas->ops->draw_copy(t.canvas, &box, &none, &copy);
    EXPECT_EQ(t.status(), CANVAS_STATUS_OK);
    EXPECT_EQ(t.px(0, 0) & 0xffffff, 0x102030u);

    // An id the cache does not hold is refused.
    fromCache.image.descriptor.id = 43;
    t.canvas->ops->draw_copy(t.canvas, &box, &none, &copy);
    EXPECT_EQ(t.status(), CANVAS_STATUS_REFUSED);
}

TEST(CanvasCopy, HostileBitmapsAreRefused)
{
    TestCanvas t(4, 4);
    t.fill(7);
    SpiceClip none = noClip();
    SpiceRect box = rect(0, 0, 2, 2);
    struct Case {
        uint32_t x, y, stride;
        uint8_t format;
        size_t bytes;
    } cases[] = {
        {2, 2, 8, SPICE_BITMAP_FMT_32BIT, 12},       // data shorter than the rows
        {2, 2, 4, SPICE_BITMAP_FMT_32BIT, 16},       // stride shorter than a row
        {0, 2, 8, SPICE_BITMAP_FMT_32BIT, 16},       // empty
        {2, 2, 8, 0, 16},                            // invalid format
        {2, 2, 8, 11, 16},                           // beyond the table
        {100000, 1, 400000, SPICE_BITMAP_FMT_32BIT, 16},
        {2, 2, 8, SPICE_BITMAP_FMT_8BIT, 16},        // palette format without palette
    };
    for (const auto &c : cases) {
        Image img;
        img.data.assign(c.bytes, 0x55);
        img.image.descriptor.type = SPICE_IMAGE_TYPE_BITMAP;
        img.image.descriptor.width = c.x;
        img.image.descriptor.height = c.y;
        img.image.u.bitmap.format = c.format;
        img.image.u.bitmap.x = c.x;
        img.image.u.bitmap.y = c.y;
        img.image.u.bitmap.stride = c.stride;
        img.image.u.bitmap.data = img.makeChunks();
        SpiceCopy copy{&img.image, rect(0, 0, 2, 2), SPICE_ROPD_OP_PUT, 0, noMask()};
        t.canvas->ops->draw_copy(t.canvas, &box, &none, &copy);
        EXPECT_EQ(t.status(), CANVAS_STATUS_REFUSED) << c.x << " " << int(c.format);
        EXPECT_EQ(t.px(0, 0), 7u);
    }
}

TEST(CanvasCopy, PaletteBitmapFromThePaletteCacheAndChunks)
{
    TestCanvas t(4, 1);
    Image img;
    img.data = {0x01, 0x00, 0x01, 0x02};
    SpicePalette *pal = img.palette({0x000000aa, 0x00bbbbbb, 0x00cccccc}, 9);
    img.image.descriptor.type = SPICE_IMAGE_TYPE_BITMAP;
    img.image.u.bitmap.format = SPICE_BITMAP_FMT_8BIT;
    img.image.u.bitmap.flags = SPICE_BITMAP_FLAGS_TOP_DOWN | SPICE_BITMAP_FLAGS_PAL_CACHE_ME;
    img.image.u.bitmap.x = 4;
    img.image.u.bitmap.y = 1;
    img.image.u.bitmap.stride = 4;
    img.image.u.bitmap.palette = pal;
    img.image.u.bitmap.data = img.makeChunks(1); // four chunks, joined on retrieval
    SpiceCopy copy{&img.image, rect(0, 0, 4, 1), SPICE_ROPD_OP_PUT, 0, noMask()};
    SpiceClip none = noClip();
    SpiceRect box = rect(0, 0, 4, 1);
    t.canvas->ops->draw_copy(t.canvas, &box, &none, &copy);
    EXPECT_EQ(t.status(), CANVAS_STATUS_OK);
    EXPECT_EQ(t.px(0, 0), 0xbbbbbbu);
    EXPECT_EQ(t.px(1, 0), 0xaau);
    EXPECT_EQ(t.px(3, 0), 0xccccccu);
    ASSERT_EQ(t.palettes.entries.count(9), 1u);

    // Second image takes the palette from the cache and hands it back.
    Image again;
    again.data = {0x02, 0x02, 0x02, 0x02};
    again.image = img.image;
    again.image.u.bitmap.flags = SPICE_BITMAP_FLAGS_TOP_DOWN | SPICE_BITMAP_FLAGS_PAL_FROM_CACHE;
    again.image.u.bitmap.palette = nullptr;
    again.image.u.bitmap.palette_id = 9;
    again.image.u.bitmap.data = again.makeChunks();
    copy.src_bitmap = &again.image;
    t.canvas->ops->draw_copy(t.canvas, &box, &none, &copy);
    EXPECT_EQ(t.px(0, 0), 0xccccccu);
    EXPECT_EQ(t.palettes.releases, 1);
}

TEST(CanvasOpaque, SourceThenBrushWithTheSourceAsDestination)
{
    TestCanvas t(2, 1);
    auto src = bitmap32(2, 1, {0x0f0f0f, 0xf0f0f0});
    SpiceOpaque op{&src->image, rect(0, 0, 2, 1), solid(0x00ff00), SPICE_ROPD_OP_AND, 0, noMask()};
    SpiceClip none = noClip();
    SpiceRect box = rect(0, 0, 2, 1);
    t.canvas->ops->draw_opaque(t.canvas, &box, &none, &op);
    EXPECT_EQ(t.px(0, 0), 0x000f00u);
    EXPECT_EQ(t.px(1, 0), 0x00f000u);
}

TEST(CanvasTransparent, KeyColourSkipsPixels)
{
    TestCanvas t(3, 1);
    t.fill(5);
    auto src = bitmap32(3, 1, {0x00ff8040, 0x00123456, 0x00ff8040});
    SpiceTransparent tr{&src->image, rect(0, 0, 3, 1), 0, 0x00ff8040};
    SpiceClip none = noClip();
    SpiceRect box = rect(0, 0, 3, 1);
    t.canvas->ops->draw_transparent(t.canvas, &box, &none, &tr);
    EXPECT_EQ(t.px(0, 0), 5u);
    EXPECT_EQ(t.px(1, 0), 0x123456u);
    EXPECT_EQ(t.px(2, 0), 5u);

    // On a 5-6-5 surface the key becomes red 31, green 32, blue 8.
    TestCanvas s(1, 1, SPICE_SURFACE_FMT_16_565);
    SpiceTransparent tr16{&src->image, rect(0, 0, 1, 1), 0, 0x00ff8040};
    box = rect(0, 0, 1, 1);
    s.canvas->ops->draw_transparent(s.canvas, &box, &none, &tr16);
    EXPECT_EQ(s.px16(0, 0), 0u); // the converted source equals the key
}

TEST(CanvasAlphaBlend, ConstantAlphaAndAlphaZero)
{
    TestCanvas t(2, 1);
    auto src = bitmap32(2, 1, {0x00ff0000, 0x00ff0000});
    SpiceAlphaBlend ab{0, 128, &src->image, rect(0, 0, 2, 1)};
    SpiceClip none = noClip();
    SpiceRect box = rect(0, 0, 2, 1);
    t.canvas->ops->draw_alpha_blend(t.canvas, &box, &none, &ab);
    EXPECT_EQ(t.status(), CANVAS_STATUS_OK);
    uint32_t red = (t.px(0, 0) >> 16) & 0xff;
    EXPECT_NEAR(int(red), 128, 1);
    ab.alpha = 0;
    t.fill(3);
    t.canvas->ops->draw_alpha_blend(t.canvas, &box, &none, &ab);
    EXPECT_EQ(t.px(0, 0), 3u);
}

TEST(CanvasRop3, ColourPatternClippedBoxAndBadSource)
{
    TestCanvas t(4, 2);
    t.fill(0xAAAAAAAA);
    auto src = bitmap32(4, 2, std::vector<uint32_t>(8, 0xCCCCCCCC));
    SpiceRop3 r{&src->image, rect(0, 0, 4, 2), solid(0xF0F0F0F0), 0x96 /* DPSxx */, 0, noMask()};
    SpiceClip none = noClip();
    SpiceRect box = rect(0, 0, 4, 2);
    t.canvas->ops->draw_rop3(t.canvas, &box, &none, &r);
    EXPECT_EQ(t.status(), CANVAS_STATUS_OK);
    EXPECT_EQ(t.px(3, 1), 0x96969696u);

    // Pattern form; pattern position (box.left - pos.x) mod width.
    t.fill(0);
    auto pat = bitmap32(2, 1, {0x000000ff, 0x0000ff00});
    r.brush = pattern(&pat->image, 1, 0);
    r.rop3 = 0xF0; // P
    t.canvas->ops->draw_rop3(t.canvas, &box, &none, &r);
    EXPECT_EQ(t.px(0, 0), 0x0000ff00u);
    EXPECT_EQ(t.px(1, 0), 0x000000ffu);

    // A box reaching beyond the canvas draws the part inside it.
    t.fill(0);
    auto big = bitmap32(6, 3, std::vector<uint32_t>(18, 0x00010203));
    SpiceRop3 wide{&big->image, rect(0, 0, 6, 3), solid(0), 0xCC /* S */, 0, noMask()};
    box = rect(-2, 0, 4, 3);
    t.canvas->ops->draw_rop3(t.canvas, &box, &none, &wide);
    EXPECT_EQ(t.status(), CANVAS_STATUS_OK);
    EXPECT_EQ(t.px(0, 0), 0x00010203u);
    EXPECT_EQ(t.px(3, 1), 0x00010203u);

    // Scaled source: nearest 2x of a 2x1 area over a box starting left of
    // the canvas; only the visible part is scaled.
    t.fill(0);
    auto two = bitmap32(2, 1, {0x0a, 0x0b});
    SpiceRop3 scaled{&two->image, rect(0, 0, 2, 1), solid(0), 0xCC, SPICE_IMAGE_SCALE_MODE_NEAREST, noMask()};
    box = rect(-1, 0, 3, 2);
    t.canvas->ops->draw_rop3(t.canvas, &box, &none, &scaled);
    EXPECT_EQ(t.status(), CANVAS_STATUS_OK);
    EXPECT_EQ(t.px(0, 0), 0x0au);
    EXPECT_EQ(t.px(1, 1), 0x0bu);
    EXPECT_EQ(t.px(2, 0), 0x0bu);
    EXPECT_EQ(t.px(3, 0), 0u); // beyond the box

    // A source area outside its image is refused without drawing.
    t.fill(4);
    SpiceRop3 bad{&src->image, rect(2, 0, 6, 2), solid(0), 0xCC, 0, noMask()};
    box = rect(0, 0, 4, 2);
    t.canvas->ops->draw_rop3(t.canvas, &box, &none, &bad);
    EXPECT_EQ(t.status(), CANVAS_STATUS_REFUSED);
    EXPECT_EQ(t.px(0, 0), 4u);
}

TEST(CanvasComposite, OverAndRefusedOperators)
{
    TestCanvas t(2, 2, SPICE_SURFACE_FMT_32_ARGB);
    auto src = bitmap32(2, 2, std::vector<uint32_t>(4, 0x80ff0000));
    src->image.u.bitmap.format = SPICE_BITMAP_FMT_RGBA;
    SpiceComposite c{};
    c.flags = PIXMAN_OP_SRC;
    c.src_bitmap = &src->image;
    SpiceClip none = noClip();
    SpiceRect box = rect(0, 0, 2, 2);
    t.canvas->ops->draw_composite(t.canvas, &box, &none, &c);
    EXPECT_EQ(t.status(), CANVAS_STATUS_OK);
    EXPECT_EQ(t.px(1, 1), 0x80ff0000u);

    t.fill(0x11111111);
    for (uint32_t flags : {0x0eu /* no operator */, 0x40u, uint32_t(PIXMAN_OP_OVER | (5u << 8)),
                           uint32_t(PIXMAN_OP_OVER | (6u << 11))}) {
        c.flags = flags;
        t.canvas->ops->draw_composite(t.canvas, &box, &none, &c);
        EXPECT_EQ(t.status(), CANVAS_STATUS_REFUSED) << flags;
        EXPECT_EQ(t.px(0, 0), 0x11111111u);
    }

    // A shared source keeps its transform: a later plain copy is unscaled.
    Image cached;
    cached.image.descriptor.type = SPICE_IMAGE_TYPE_FROM_CACHE;
    cached.image.descriptor.id = 5;
    auto img = bitmap32(2, 2, {1, 2, 3, 4});
    TestCanvas u(2, 2);
    SpiceCopy put{&img->image, rect(0, 0, 2, 2), SPICE_ROPD_OP_PUT, 0, noMask()};
    img->image.descriptor.flags = SPICE_IMAGE_FLAGS_CACHE_ME;
    img->image.descriptor.id = 5;
    u.canvas->ops->draw_copy(u.canvas, &box, &none, &put);
    SpiceComposite scaled{};
    scaled.flags = PIXMAN_OP_SRC | SPICE_COMPOSITE_HAS_SRC_TRANSFORM | (1u << 14);
    scaled.src_bitmap = &cached.image;
    scaled.src_transform = {0x20000, 0, 0, 0, 0x20000, 0};
    u.canvas->ops->draw_composite(u.canvas, &box, &none, &scaled);
    EXPECT_EQ(u.status(), CANVAS_STATUS_OK);
    // Blending composites the cached image itself: unscaled, pixel for pixel.
    u.fill(0);
    SpiceAlphaBlend ab{0, 255, &cached.image, rect(0, 0, 2, 2)};
    u.canvas->ops->draw_alpha_blend(u.canvas, &box, &none, &ab);
    EXPECT_EQ(u.px(1, 0) & 0xffffff, 2u);
    EXPECT_EQ(u.px(1, 1) & 0xffffff, 4u);
}

TEST(CanvasFixedFills, BlacknessWhitenessInvers)
{
    TestCanvas t(3, 1);
    t.fill(0x00123456);
    SpiceClip none = noClip();
    SpiceBlackness b{noMask()};
    SpiceRect box = rect(0, 0, 1, 1);
    t.canvas->ops->draw_blackness(t.canvas, &box, &none, &b);
    box = rect(1, 0, 2, 1);
    t.canvas->ops->draw_whiteness(t.canvas, &box, &none, &b);
    box = rect(2, 0, 3, 1);
    t.canvas->ops->draw_invers(t.canvas, &box, &none, &b);
    EXPECT_EQ(t.px(0, 0), 0u);
    EXPECT_EQ(t.px(1, 0), 0xffffffffu);
    EXPECT_EQ(t.px(2, 0), ~0x00123456u);
}

TEST(CanvasCopyBits, ScrollsWithOverlapAndKeepsTheSourceInside)
{
    TestCanvas t(4, 4);
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++)
            t.setPx(x, y, uint32_t(y * 4 + x));
    SpiceClip none = noClip();
    SpiceRect box = rect(0, 0, 4, 3);
    SpicePoint src = {0, 1};
    t.canvas->ops->copy_bits(t.canvas, &box, &none, &src); // scroll up by one row
    for (int y = 0; y < 3; y++)
        for (int x = 0; x < 4; x++)
            EXPECT_EQ(t.px(x, y), uint32_t((y + 1) * 4 + x));

    // Source partly outside: only the part whose source is inside is copied.
    box = rect(0, 0, 4, 4);
    src = {2, 0};
    t.canvas->ops->copy_bits(t.canvas, &box, &none, &src);
    EXPECT_EQ(t.px(0, 0), 6u);
    EXPECT_EQ(t.px(1, 0), 7u);
    EXPECT_EQ(t.px(2, 0), 6u); // untouched: its source lies outside
}

TEST(CanvasWhole, ReadBitsPutImageClearAndGroup)
{
    TestCanvas t(4, 4);
    t.fill(0x01020304);
    // Read an area reaching beyond the canvas: the inside part lands in place.
    std::vector<uint32_t> out(9, 0xdeadbeef);
    SpiceRect area = rect(2, 2, 5, 5);
    t.canvas->ops->read_bits(t.canvas, reinterpret_cast<uint8_t *>(out.data()), 12, &area);
    EXPECT_EQ(out[0], 0x01020304u);
    EXPECT_EQ(out[4], 0x01020304u);
    EXPECT_EQ(out[2], 0xdeadbeefu);
    EXPECT_EQ(out[8], 0xdeadbeefu);

    // Put a 1x1 image scaled to 2x2.
    uint32_t pixel = 0x00abcdef;
    SpiceRect dest = rect(1, 1, 3, 3);
    t.canvas->ops->put_image(t.canvas, &dest, reinterpret_cast<uint8_t *>(&pixel), 1, 1, 4, nullptr);
    EXPECT_EQ(t.px(1, 1), 0x00abcdefu);
    EXPECT_EQ(t.px(2, 2), 0x00abcdefu);
    EXPECT_EQ(t.px(3, 3), 0x01020304u);

    // Inside a group, drawing outside it changes nothing.
    QRegion group;
    region_init(&group);
    SpiceRect g = rect(0, 0, 1, 1);
    region_add(&group, &g);
    t.canvas->ops->group_start(t.canvas, &group);
    SpiceFill fill{solid(9), SPICE_ROPD_OP_PUT, noMask()};
    SpiceClip none = noClip();
    SpiceRect box = rect(0, 0, 4, 4);
    t.canvas->ops->draw_fill(t.canvas, &box, &none, &fill);
    EXPECT_EQ(t.px(0, 0), 9u);
    EXPECT_EQ(t.px(1, 0), 0x01020304u);
    t.canvas->ops->group_end(t.canvas);
    region_destroy(&group);
    t.canvas->ops->draw_fill(t.canvas, &box, &none, &fill);
    EXPECT_EQ(t.px(3, 3), 9u);

    t.canvas->ops->clear(t.canvas);
    EXPECT_EQ(t.px(2, 2), 0u);
}

TEST(CanvasWhole, GetImageOpaqueAndAsSurface)
{
    TestCanvas argb(2, 2, SPICE_SURFACE_FMT_32_ARGB);
    pixman_image_t *img = argb.canvas->ops->get_image(argb.canvas, 1);
    EXPECT_EQ(pixman_image_get_format(img), PIXMAN_x8r8g8b8);
    EXPECT_EQ(pixman_image_get_data(img), pixman_image_get_data(argb.canvas->image));
    pixman_image_unref(img);
    TestCanvas xrgb(2, 2);
    img = xrgb.canvas->ops->get_image(xrgb.canvas, 1);
    EXPECT_EQ(img, xrgb.canvas->image);
    pixman_image_unref(img);
    img = canvas_get_as_surface(xrgb.canvas, 1);
    EXPECT_EQ(pixman_image_get_format(img), PIXMAN_a8r8g8b8);
    pixman_image_unref(img);
}

TEST(CanvasRopDescriptors, MappingTable)
{
    EXPECT_EQ(ropd_descriptor_to_rop(SPICE_ROPD_OP_OR | SPICE_ROPD_OP_AND, 0, 2), SPICE_ROP_OR);
    EXPECT_EQ(ropd_descriptor_to_rop(0, 0, 2), SPICE_ROP_COPY);
    EXPECT_EQ(ropd_descriptor_to_rop(0x0408, 0, 2), SPICE_ROP_COPY_INVERTED);
    EXPECT_EQ(ropd_descriptor_to_rop(SPICE_ROPD_OP_PUT | SPICE_ROPD_INVERS_BRUSH, 0, 2), SPICE_ROP_COPY);
    EXPECT_EQ(ropd_descriptor_to_rop(SPICE_ROPD_OP_PUT | SPICE_ROPD_INVERS_BRUSH, 1, 2),
              SPICE_ROP_COPY_INVERTED);
    EXPECT_EQ(ropd_descriptor_to_rop(SPICE_ROPD_OP_OR | SPICE_ROPD_INVERS_DEST, 1, 2), SPICE_ROP_OR_REVERSE);
    EXPECT_EQ(ropd_descriptor_to_rop(SPICE_ROPD_OP_AND | SPICE_ROPD_INVERS_BRUSH | SPICE_ROPD_INVERS_DEST |
                                         SPICE_ROPD_INVERS_RES, 1, 2), SPICE_ROP_OR);
    EXPECT_EQ(ropd_descriptor_to_rop(SPICE_ROPD_OP_XOR | SPICE_ROPD_INVERS_SRC, 0, 2), SPICE_ROP_EQUIV);
    EXPECT_EQ(ropd_descriptor_to_rop(SPICE_ROPD_OP_XOR | SPICE_ROPD_INVERS_SRC | SPICE_ROPD_INVERS_RES, 0, 2),
              SPICE_ROP_XOR);
    EXPECT_EQ(ropd_descriptor_to_rop(SPICE_ROPD_OP_BLACKNESS, 0, 2), SPICE_ROP_CLEAR);
    EXPECT_EQ(ropd_descriptor_to_rop(SPICE_ROPD_OP_WHITENESS, 0, 2), SPICE_ROP_SET);
    EXPECT_EQ(ropd_descriptor_to_rop(SPICE_ROPD_OP_INVERS, 0, 2), SPICE_ROP_INVERT);
}

} // namespace

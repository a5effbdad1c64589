// Binary and ternary raster operations and the rectangle primitives, checked
// against a direct evaluation of each operation's truth table.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

extern "C" {
#include "pixman_utils.h"
#include "rop3.h"
}

namespace {

// Bitwise evaluation of a binary raster operation from its truth table.
uint32_t rop2Reference(unsigned code, uint32_t s, uint32_t d)
{
    uint32_t r = 0;
    if (code & 8) r |= ~s & ~d;
    if (code & 4) r |= ~s & d;
    if (code & 2) r |= s & ~d;
    if (code & 1) r |= s & d;
    return r;
}

// Bitwise evaluation of a ternary raster operation from its code.
uint32_t rop3Reference(unsigned code, uint32_t p, uint32_t s, uint32_t d)
{
    uint32_t r = 0;
    for (unsigned i = 0; i < 8; i++) {
        if (!(code & (1u << i)))
            continue;
        uint32_t term = ((i & 4) ? p : ~p) & ((i & 2) ? s : ~s) & ((i & 1) ? d : ~d);
        r |= term;
    }
    return r;
}

struct Image {
    pixman_image_t *img;
    Image(pixman_format_code_t f, int w, int h, int stride = 0)
    {
        img = pixman_image_create_bits(f, w, h, nullptr, stride);
    }
    ~Image() { pixman_image_unref(img); }
    template <typename T> T &at(int x, int y)
    {
        return reinterpret_cast<T *>(reinterpret_cast<uint8_t *>(pixman_image_get_data(img)) +
                                     y * pixman_image_get_stride(img))[x];
    }
    int w() const { return pixman_image_get_width(img); }
    int h() const { return pixman_image_get_height(img); }
};

template <typename T> void fillRandom(Image &im, std::mt19937 &rng)
{
    for (int y = 0; y < im.h(); y++)
        for (int x = 0; x < im.w(); x++)
            im.at<T>(x, y) = static_cast<T>(rng());
}

pixman_format_code_t formatOfBits(int bits)
{
    return bits == 8 ? PIXMAN_a8 : bits == 16 ? PIXMAN_x1r5g5b5 : PIXMAN_x8r8g8b8;
}

template <typename T> void checkRop2AllForms(int bits)
{
    std::mt19937 rng(bits);
    for (unsigned code = 0; code < 16; code++) {
        SCOPED_TRACE(code);
        Image dst(formatOfBits(bits), 7, 3), src(formatOfBits(bits), 7, 3), tile(formatOfBits(bits), 3, 2);
        fillRandom<T>(dst, rng);
        fillRandom<T>(src, rng);
        fillRandom<T>(tile, rng);
        uint32_t colour = rng();
        Image before(formatOfBits(bits), 7, 3);
        for (int y = 0; y < 3; y++)
            for (int x = 0; x < 7; x++)
                before.at<T>(x, y) = dst.at<T>(x, y);

        spice_pixman_fill_rect_rop(dst.img, 1, 0, 5, 3, colour, SpiceROP(code));
        for (int y = 0; y < 3; y++)
            for (int x = 0; x < 7; x++) {
                T expect = (x >= 1 && x < 6) ? T(rop2Reference(code, colour, before.at<T>(x, y)))
                                             : before.at<T>(x, y);
                ASSERT_EQ(dst.at<T>(x, y), expect) << "solid " << x << "," << y;
            }

        for (int y = 0; y < 3; y++)
            for (int x = 0; x < 7; x++)
                dst.at<T>(x, y) = before.at<T>(x, y);
        spice_pixman_tile_rect_rop(dst.img, 0, 0, 7, 3, tile.img, -1, 1, SpiceROP(code));
        for (int y = 0; y < 3; y++)
            for (int x = 0; x < 7; x++) {
                T t = tile.at<T>(((x + 1) % 3 + 3) % 3, ((y - 1) % 2 + 2) % 2);
                ASSERT_EQ(dst.at<T>(x, y), T(rop2Reference(code, t, before.at<T>(x, y))))
                    << "tiled " << x << "," << y;
            }

        for (int y = 0; y < 3; y++)
            for (int x = 0; x < 7; x++)
                dst.at<T>(x, y) = before.at<T>(x, y);
        spice_pixman_blit_rop(dst.img, src.img, 2, 1, 0, 0, 5, 2, SpiceROP(code));
        for (int y = 0; y < 3; y++)
            for (int x = 0; x < 7; x++) {
                T expect = (x < 5 && y < 2) ? T(rop2Reference(code, src.at<T>(x + 2, y + 1),
                                                               before.at<T>(x, y)))
                                            : before.at<T>(x, y);
                ASSERT_EQ(dst.at<T>(x, y), expect) << "copy " << x << "," << y;
            }
    }
}

TEST(BinaryRops, EveryCodeEveryFormEveryWidth)
{
    checkRop2AllForms<uint8_t>(8);
    checkRop2AllForms<uint16_t>(16);
    checkRop2AllForms<uint32_t>(32);
}

TEST(RectPrimitives, FillTileBlitAndColorKey)
{
    Image dst(PIXMAN_x8r8g8b8, 6, 4);
    spice_pixman_fill_rect(dst.img, 0, 0, 6, 4, 0x11223344);
    spice_pixman_fill_rect(dst.img, 1, 1, 2, 2, 0xff00ff00);
    EXPECT_EQ(dst.at<uint32_t>(0, 0), 0x11223344u);
    EXPECT_EQ(dst.at<uint32_t>(2, 2), 0xff00ff00u);
    EXPECT_EQ(dst.at<uint32_t>(3, 2), 0x11223344u);

    // 16-bit fill keeps all sixteen bits, the colourless top bit included.
    Image d16(PIXMAN_x1r5g5b5, 5, 1);
    spice_pixman_fill_rect(d16.img, 0, 0, 5, 1, 0x12348001);
    for (int x = 0; x < 5; x++)
        EXPECT_EQ(d16.at<uint16_t>(x, 0), 0x8001);

    // Tiled fill from a negative origin wraps into the tile.
    Image tile(PIXMAN_x8r8g8b8, 2, 2);
    tile.at<uint32_t>(0, 0) = 1; tile.at<uint32_t>(1, 0) = 2;
    tile.at<uint32_t>(0, 1) = 3; tile.at<uint32_t>(1, 1) = 4;
    spice_pixman_tile_rect(dst.img, 0, 0, 3, 2, tile.img, -1, 0);
    EXPECT_EQ(dst.at<uint32_t>(0, 0), 2u);
    EXPECT_EQ(dst.at<uint32_t>(1, 0), 1u);
    EXPECT_EQ(dst.at<uint32_t>(2, 1), 4u);

    // Source clipping moves the destination with the source.
    Image src(PIXMAN_x8r8g8b8, 3, 3);
    for (int y = 0; y < 3; y++)
        for (int x = 0; x < 3; x++)
            src.at<uint32_t>(x, y) = 0x100 * y + x;
    spice_pixman_fill_rect(dst.img, 0, 0, 6, 4, 0);
    spice_pixman_blit(dst.img, src.img, -1, 0, 0, 0, 3, 3);
    EXPECT_EQ(dst.at<uint32_t>(0, 0), 0u);   // column of the missing source
    EXPECT_EQ(dst.at<uint32_t>(1, 0), 0u);   // src (0,0)
    EXPECT_EQ(dst.at<uint32_t>(2, 1), 0x101u);
    EXPECT_EQ(dst.at<uint32_t>(3, 0), 0u);

    // Colour key: 32-bit compares only the low 24 bits, writes whole pixels.
    src.at<uint32_t>(0, 0) = 0xff123456;
    src.at<uint32_t>(1, 0) = 0x00abcdef;
    spice_pixman_fill_rect(dst.img, 0, 0, 6, 4, 7);
    spice_pixman_blit_colorkey(dst.img, src.img, 0, 0, 0, 0, 2, 1, 0x00123456);
    EXPECT_EQ(dst.at<uint32_t>(0, 0), 7u);
    EXPECT_EQ(dst.at<uint32_t>(1, 0), 0x00abcdefu);
}

// Narrow and wide 32-bit fills, at every offset of a row: exactly the
// rectangle takes the whole 32-bit value, nothing around it changes.
TEST(RectPrimitives, FillsOfEveryWidthStayInTheirRectangle)
{
    const int width = 48, height = 5;
    for (int w = 1; w <= 24; w++) {
        for (int x = 0; x + w <= width; x += 7) {
            Image dst(PIXMAN_x8r8g8b8, width, height);
            for (int yy = 0; yy < height; yy++)
                for (int xx = 0; xx < width; xx++)
                    dst.at<uint32_t>(xx, yy) = 0x01010101u * uint32_t(xx + yy);
            spice_pixman_fill_rect(dst.img, x, 1, w, 3, 0xa5b6c7d8);
            int wrong = 0;
            for (int yy = 0; yy < height; yy++)
                for (int xx = 0; xx < width; xx++) {
                    bool in = xx >= x && xx < x + w && yy >= 1 && yy < 4;
                    wrong += dst.at<uint32_t>(xx, yy) != (in ? 0xa5b6c7d8u : 0x01010101u * uint32_t(xx + yy));
                }
            EXPECT_EQ(wrong, 0) << "width " << w << " at " << x;
        }
    }
}

TEST(RectPrimitives, RectanglesOutsideTheImageAreRefused)
{
    Image dst(PIXMAN_x8r8g8b8, 4, 4);
    spice_pixman_fill_rect(dst.img, 0, 0, 4, 4, 5);
    spice_pixman_fill_rect(dst.img, 2, 2, 3, 1, 9);
    spice_pixman_fill_rect_rop(dst.img, -1, 0, 2, 1, 9, SPICE_ROP_XOR);
    spice_pixman_fill_rect_rop(dst.img, 0, 0, 1, 1, 9, SpiceROP(16));
    spice_pixman_fill_rect(dst.img, 0, 0, 0, 1, 9);
    Image tile16(PIXMAN_x1r5g5b5, 2, 2);
    spice_pixman_tile_rect(dst.img, 0, 0, 2, 2, tile16.img, 0, 0);
    spice_pixman_blit(dst.img, tile16.img, 0, 0, 0, 0, 2, 2);
    Image src(PIXMAN_x8r8g8b8, 4, 4);
    spice_pixman_blit_rop(dst.img, src.img, 0, 0, 3, 3, 2, 2, SPICE_ROP_OR);
    spice_pixman_copy_rect(dst.img, 0, 0, 4, 4, 1, 0);
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++)
            EXPECT_EQ(dst.at<uint32_t>(x, y), 5u) << x << "," << y;
}

TEST(RectPrimitives, CopyRectIsOverlapSafe)
{
    for (int dir = 0; dir < 4; dir++) {
        Image im(PIXMAN_x8r8g8b8, 8, 8);
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 8; x++)
                im.at<uint32_t>(x, y) = y * 8 + x;
        static const int d[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {1, -1}};
        int dx = d[dir][0], dy = d[dir][1];
        spice_pixman_copy_rect(im.img, 2, 2, 4, 4, 2 + dx, 2 + dy);
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++)
                ASSERT_EQ(im.at<uint32_t>(2 + dx + x, 2 + dy + y), uint32_t((2 + y) * 8 + 2 + x))
                    << dir;
    }
}

// ---- Ternary operations -----------------------------------------------

template <typename T> void checkRop3Code(unsigned code, int bits, bool pattern, std::mt19937 &rng)
{
    pixman_format_code_t f = bits == 16 ? PIXMAN_x1r5g5b5 : PIXMAN_x8r8g8b8;
    // Destination rows wider than the drawn area: a view with padding.
    Image backing(f, 6, 3);
    fillRandom<T>(backing, rng);
    pixman_image_t *d = pixman_image_create_bits(f, 4, 3, pixman_image_get_data(backing.img),
                                                 pixman_image_get_stride(backing.img));
    Image s(f, 7, 5), p(f, 3, 2);
    fillRandom<T>(s, rng);
    fillRandom<T>(p, rng);
    std::vector<T> before;
    for (int y = 0; y < 3; y++)
        for (int x = 0; x < 6; x++)
            before.push_back(backing.at<T>(x, y));
    SpicePoint src_pos = {3, 2}, pat_pos = {2, 1};
    uint32_t colour = rng();
    int rc = pattern ? do_rop3_with_pattern(uint8_t(code), d, s.img, &src_pos, p.img, &pat_pos)
                     : do_rop3_with_color(uint8_t(code), d, s.img, &src_pos, colour);
    ASSERT_EQ(rc, 0);
    for (int y = 0; y < 3; y++)
        for (int x = 0; x < 6; x++) {
            T old = before[y * 6 + x];
            if (x >= 4) {
                ASSERT_EQ(backing.at<T>(x, y), old) << "padding touched";
                continue;
            }
            T pv = pattern ? p.at<T>((2 + x) % 3, (1 + y) % 2) : T(colour);
            T expect = T(rop3Reference(code, pv, s.at<T>(x + 3, y + 2), old));
            ASSERT_EQ(backing.at<T>(x, y), expect)
                << "code " << code << " (" << rop3_name(uint8_t(code)) << ") bits " << bits
                << (pattern ? " pattern" : " colour") << " at " << x << "," << y;
        }
    pixman_image_unref(d);
}

TEST(TernaryRops, AllCodesAgainstTheirTruthTable)
{
    std::mt19937 rng(1234);
    for (unsigned code = 0; code < 256; code++) {
        checkRop3Code<uint16_t>(code, 16, false, rng);
        checkRop3Code<uint16_t>(code, 16, true, rng);
        checkRop3Code<uint32_t>(code, 32, false, rng);
        checkRop3Code<uint32_t>(code, 32, true, rng);
    }
}

TEST(TernaryRops, CodeRepeatsInEveryByteForTheStandardOperands)
{
    for (unsigned code = 0; code < 256; code++) {
        Image d(PIXMAN_x8r8g8b8, 2, 1), s(PIXMAN_x8r8g8b8, 2, 1);
        d.at<uint32_t>(0, 0) = d.at<uint32_t>(1, 0) = 0xAAAAAAAA;
        s.at<uint32_t>(0, 0) = s.at<uint32_t>(1, 0) = 0xCCCCCCCC;
        SpicePoint pos = {0, 0};
        ASSERT_EQ(do_rop3_with_color(uint8_t(code), d.img, s.img, &pos, 0xF0F0F0F0), 0);
        EXPECT_EQ(d.at<uint32_t>(1, 0), code * 0x01010101u) << rop3_name(uint8_t(code));
    }
    // 16-bit: all sixteen bits take part and only the colour's low half counts.
    Image d(PIXMAN_x1r5g5b5, 1, 1), s(PIXMAN_x1r5g5b5, 1, 1);
    d.at<uint16_t>(0, 0) = 0;
    s.at<uint16_t>(0, 0) = 0;
    SpicePoint pos = {0, 0};
    do_rop3_with_color(0x01, d.img, s.img, &pos, 0xffff0000);
    EXPECT_EQ(d.at<uint16_t>(0, 0), 0xFFFF);
    EXPECT_STREQ(rop3_name(0xFE), "DPSoo");
}

TEST(TernaryRops, RefusesMismatchedOrShortOperands)
{
    Image d(PIXMAN_x8r8g8b8, 4, 4), s16(PIXMAN_x1r5g5b5, 4, 4), s(PIXMAN_x8r8g8b8, 4, 4);
    Image p(PIXMAN_x8r8g8b8, 2, 2), d8(PIXMAN_a8, 4, 4), s8(PIXMAN_a8, 4, 4);
    spice_pixman_fill_rect(d.img, 0, 0, 4, 4, 0x42);
    SpicePoint origin = {0, 0}, shifted = {1, 0}, negative = {-1, 0}, outside = {2, 0};
    EXPECT_EQ(do_rop3_with_color(0xFE, d.img, s16.img, &origin, 1), -1);
    EXPECT_EQ(do_rop3_with_color(0xFE, d.img, s.img, &shifted, 1), -1);
    EXPECT_EQ(do_rop3_with_color(0xFE, d.img, s.img, &negative, 1), -1);
    EXPECT_EQ(do_rop3_with_pattern(0xFE, d.img, s.img, &origin, p.img, &outside), -1);
    EXPECT_EQ(do_rop3_with_pattern(0xFE, d.img, s.img, &origin, s16.img, &origin), -1);
    EXPECT_EQ(do_rop3_with_color(0xFE, d8.img, s8.img, &origin, 1), -1);
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++)
            EXPECT_EQ(d.at<uint32_t>(x, y), 0x42u);
}

} // namespace

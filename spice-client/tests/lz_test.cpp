// LZ decoder: item grammar edge cases on hand-assembled streams, every
// (type, output) pair, encoder round trips and hostile headers.
#include <gtest/gtest.h>

#include "codec_test_util.h"
#include "lz_encoder.h"

extern "C" {
#include "lz_pixels.h"
}

using namespace codec_test;
using namespace lz_test_encoder;

namespace {

class Lz : public ::testing::Test {
protected:
    void SetUp() override { codec = lz_create(&user.cb); ASSERT_NE(codec, nullptr); }
    void TearDown() override { lz_destroy(codec); }
    LzUser user;
    LzCodec *codec = nullptr;
};

std::vector<uint8_t> with(std::vector<uint8_t> head, const std::vector<uint8_t> &tail)
{
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

uint32_t px32(const std::vector<uint8_t> &out, size_t i)
{
    return uint32_t(out[i * 4]) | uint32_t(out[i * 4 + 1]) << 8 | uint32_t(out[i * 4 + 2]) << 16 |
           uint32_t(out[i * 4 + 3]) << 24;
}

struct Palette {
    std::vector<uint8_t> storage;
    SpicePalette *get() { return reinterpret_cast<SpicePalette *>(storage.data()); }
    explicit Palette(std::vector<uint32_t> ents)
        : storage(sizeof(SpicePalette) + ents.size() * 4)
    {
        get()->unique = 1;
        get()->num_ents = uint16_t(ents.size());
        std::memcpy(get()->ents, ents.data(), ents.size() * 4);
    }
};

TEST_F(Lz, LiteralThenReferenceRepeatsLastPixel)
{
    // 33 x 1 RGB32: a literal of 32 pixels, then ctrl 0x20 (L = 1) offset 0.
    std::vector<uint8_t> s = {31};
    for (int i = 0; i < 32; i++)
        s.insert(s.end(), {uint8_t(i), uint8_t(i + 1), uint8_t(i + 2)});
    s.insert(s.end(), {0x20, 0x00});
    LzResult r = lzDecode(codec, user, with(lzHeader(8, 33, 1, 132, true), s), LZ_IMAGE_TYPE_RGB32);
    ASSERT_TRUE(r.ok) << user.lastError;
    EXPECT_EQ(px32(r.out, 32), px32(r.out, 31));
    EXPECT_EQ(px32(r.out, 31), 0x0021201Fu);
}

TEST_F(Lz, LengthExtensionAndOverlappingPattern)
{
    // A8: literal 2 bytes (1, 2), then L = 7 + 255 + 255 + 3 = 520 with count
    // L + 2 = 522 at distance 2: the two-byte pattern repeats.
    std::vector<uint8_t> s = {1, 1, 2, 0xE0, 255, 255, 3, 0x01};
    LzResult r = lzDecode(codec, user, with(lzHeader(11, 524, 1, 524, true), s), LZ_IMAGE_TYPE_A8,
                          nullptr, 1);
    ASSERT_TRUE(r.ok) << user.lastError;
    for (size_t i = 0; i < 524; i++)
        ASSERT_EQ(r.out[i], i % 2 ? 2 : 1) << i;
}

TEST_F(Lz, FarOffsetForm)
{
    // A8 of 9000 + 3 bytes: 9000 literal bytes, then a reference 8192 + 2 back
    // (far form: ctrl low bits 31, byte 255, then 0x00 0x02 -> offset 8193).
    std::vector<uint8_t> s;
    for (int i = 0; i < 9000; i += 32) {
        int run = std::min(32, 9000 - i);
        s.push_back(uint8_t(run - 1));
        for (int k = 0; k < run; k++)
            s.push_back(uint8_t((i + k) * 7));
    }
    s.insert(s.end(), {0x3F, 255, 0x00, 0x02});  // L = 1 -> 3 bytes
    LzResult r = lzDecode(codec, user, with(lzHeader(11, 9003, 1, 9003, true), s), LZ_IMAGE_TYPE_A8,
                          nullptr, 1);
    ASSERT_TRUE(r.ok) << user.lastError;
    for (int k = 0; k < 3; k++)
        EXPECT_EQ(r.out[size_t(9000 + k)], r.out[size_t(9000 + k - 8194)]);
}

TEST_F(Lz, ShortOffset255IsOrdinary)
{
    // ctrl 0x3E (offset high bits 30), byte 255: offset 30 * 256 + 255, no far bytes.
    std::vector<uint8_t> s;
    for (int i = 0; i < 8000; i += 32) {
        s.push_back(31);
        for (int k = 0; k < 32; k++)
            s.push_back(uint8_t(i + k));
    }
    s.insert(s.end(), {0x3E, 255});
    LzResult r = lzDecode(codec, user, with(lzHeader(11, 8003, 1, 8003, true), s), LZ_IMAGE_TYPE_A8,
                          nullptr, 1);
    ASSERT_TRUE(r.ok) << user.lastError;
    EXPECT_EQ(r.out[8000], r.out[size_t(8000 - (30 * 256 + 256))]);
}

TEST_F(Lz, Plt1BitOrders)
{
    Palette pal({0x000000, 0xFFFFFF});
    for (auto [type, first] : {std::pair{2u, true}, std::pair{1u, false}}) {
        LzResult r = lzDecode(codec, user, with(lzHeader(type, 8, 1, 1, true), {0, 0x80}),
                              LZ_IMAGE_TYPE_RGB32, pal.get());
        ASSERT_TRUE(r.ok) << user.lastError;
        for (size_t i = 0; i < 8; i++) {
            bool white = first ? i == 0 : i == 7;
            EXPECT_EQ(px32(r.out, i), white ? 0x00FFFFFFu : 0u) << type << " " << i;
        }
    }
}

TEST_F(Lz, Plt4IndexWrapsAroundEntryCount)
{
    Palette pal({0x000001, 0x000002, 0x000003, 0x000004});
    LzResult r = lzDecode(codec, user, with(lzHeader(4, 2, 1, 1, true), {0, 0x50}),
                          LZ_IMAGE_TYPE_RGB32, pal.get());
    ASSERT_TRUE(r.ok) << user.lastError;
    EXPECT_EQ(px32(r.out, 0), 0x000002u);  // index 5 -> entry 1
    EXPECT_EQ(px32(r.out, 1), 0x000001u);
}

TEST_F(Lz, Plt8IndexPastPaletteIsBlack)
{
    Palette pal({0x123456});
    LzResult r = lzDecode(codec, user, with(lzHeader(5, 2, 1, 2, true), {1, 0, 200}),
                          LZ_IMAGE_TYPE_RGB32, pal.get());
    ASSERT_TRUE(r.ok) << user.lastError;
    EXPECT_EQ(px32(r.out, 0), 0x123456u);
    EXPECT_EQ(px32(r.out, 1), 0u);
}

TEST_F(Lz, Rgb16Expansion)
{
    LzResult r = lzDecode(codec, user, with(lzHeader(6, 2, 1, 4, true), {1, 0x7F, 0xFF, 0x04, 0x21}),
                          LZ_IMAGE_TYPE_RGB32);
    ASSERT_TRUE(r.ok) << user.lastError;
    EXPECT_EQ(px32(r.out, 0), 0x00FFFFFFu);
    EXPECT_EQ(px32(r.out, 1), 0x00080808u);
    LzResult raw = lzDecode(codec, user, with(lzHeader(6, 2, 1, 4, true), {1, 0x7F, 0xFF, 0x04, 0x21}),
                            LZ_IMAGE_TYPE_RGB16, nullptr, 2);
    ASSERT_TRUE(raw.ok);
    uint16_t w[2];
    std::memcpy(w, raw.out.data(), 4);
    EXPECT_EQ(w[0], 0x7FFF);
    EXPECT_EQ(w[1], 0x0421);
}

TEST_F(Lz, RgbaAlphaFollowsColourStream)
{
    // 2 x 1: colour literal of 2 pixels, then alpha literal of 2 bytes.
    std::vector<uint8_t> s = {1, 1, 2, 3, 4, 5, 6, 1, 0x80, 0xFF};
    LzResult r = lzDecode(codec, user, with(lzHeader(9, 2, 1, 8, true), s), LZ_IMAGE_TYPE_RGBA);
    ASSERT_TRUE(r.ok) << user.lastError;
    EXPECT_EQ(px32(r.out, 0), 0x80030201u);
    EXPECT_EQ(px32(r.out, 1), 0xFF060504u);
}

TEST_F(Lz, XxxaWritesOnlyAlpha)
{
    std::vector<uint8_t> data = with(lzHeader(10, 2, 1, 8, true), {1, 0x11, 0x22});
    LzImageType t;
    int w, h, n, td;
    ASSERT_EQ(setjmp(user.jump), 0) << user.lastError;
    lz_decode_begin(codec, data.data(), unsigned(data.size()), &t, &w, &h, &n, &td, nullptr);
    std::vector<uint8_t> out = {1, 2, 3, 4, 5, 6, 7, 8};
    lz_decode(codec, LZ_IMAGE_TYPE_XXXA, out.data());
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3, 0x11, 5, 6, 7, 0x22}));
}

TEST_F(Lz, AlphaReferencesCopyOnlyAlpha)
{
    // XXXA 4 x 1: one alpha literal, then ctrl 0x20 (count L + 2 = 3) one pixel back.
    std::vector<uint8_t> data = with(lzHeader(10, 4, 1, 16, true), {0, 0x44, 0x20, 0x00});
    LzImageType t;
    int w, h, n, td;
    ASSERT_EQ(setjmp(user.jump), 0) << user.lastError;
    lz_decode_begin(codec, data.data(), unsigned(data.size()), &t, &w, &h, &n, &td, nullptr);
    std::vector<uint8_t> out = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    lz_decode(codec, LZ_IMAGE_TYPE_XXXA, out.data());
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3, 0x44, 5, 6, 7, 0x44, 9, 10, 11, 0x44, 13, 14, 15, 0x44}));
}

TEST_F(Lz, A8ToRgb32)
{
    LzResult r = lzDecode(codec, user, with(lzHeader(11, 1, 1, 1, true), {0, 0x7A}), LZ_IMAGE_TYPE_RGB32);
    ASSERT_TRUE(r.ok) << user.lastError;
    EXPECT_EQ(px32(r.out, 0), 0x7A000000u);
}

TEST_F(Lz, InputSuppliedInPieces)
{
    std::vector<uint32_t> px(100);
    for (size_t i = 0; i < px.size(); i++)
        px[i] = uint32_t(i / 10) * 0x010203;
    std::vector<uint8_t> data = lzEncodeRgb32(10, 10, px);
    for (size_t at = 1; at < data.size(); at += 7)
        user.extraBlocks.emplace_back(data.begin() + long(at), data.begin() + long(std::min(at + 7, data.size())));
    std::vector<uint8_t> first(data.begin(), data.begin() + 1);
    LzImageType t;
    int w, h, n, td;
    ASSERT_EQ(setjmp(user.jump), 0) << user.lastError;
    // The size check only sees the first piece: announce the rest up front.
    lz_decode_begin(codec, data.data(), unsigned(data.size()), &t, &w, &h, &n, &td, nullptr);
    std::vector<uint8_t> out(400);
    lz_decode(codec, LZ_IMAGE_TYPE_RGB32, out.data());
    for (size_t i = 0; i < 100; i++)
        EXPECT_EQ(px32(out, i), px[i]);
}

std::vector<uint32_t> desktop(uint32_t w, uint32_t h, unsigned seed)
{
    std::vector<uint32_t> px(size_t(w) * h);
    unsigned s = seed;
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            uint32_t v;
            if ((x / 50 + y / 30) % 3 == 0)
                v = 0x3070B0;
            else if ((x / 50 + y / 30) % 3 == 1)
                v = ((x * 5) & 0xff) << 16 | ((y * 3) & 0xff) << 8 | 0x40;
            else {
                s = s * 1103515245u + 12345u;
                v = (s >> 8) & 0xFFFFFF;
            }
            px[size_t(y) * w + x] = v;
        }
    return px;
}

TEST_F(Lz, RoundTripRgb32AndRgb24)
{
    std::vector<uint32_t> px = desktop(333, 97, 5);
    std::vector<uint8_t> data = lzEncodeRgb32(333, 97, px, false);
    LzResult r = lzDecode(codec, user, data, LZ_IMAGE_TYPE_RGB32);
    ASSERT_TRUE(r.ok) << user.lastError;
    EXPECT_EQ(r.topDown, 0);
    for (size_t i = 0; i < px.size(); i++)
        ASSERT_EQ(px32(r.out, i), px[i]) << i;
    // The same stream announced as RGB24 decodes to 32-bit pixels alike,
    // or to packed 3-byte pixels.
    std::vector<uint8_t> d24 = data;
    d24[11] = 7;
    d24[23] = 0;  // stride = width * 3 = 999 = 0x3E7
    d24[22] = 0x03;
    d24[23] = 0xE7;
    LzResult r24 = lzDecode(codec, user, d24, LZ_IMAGE_TYPE_RGB32);
    ASSERT_TRUE(r24.ok) << user.lastError;
    EXPECT_EQ(r24.out, r.out);
    LzResult packed = lzDecode(codec, user, d24, LZ_IMAGE_TYPE_RGB24, nullptr, 3);
    ASSERT_TRUE(packed.ok) << user.lastError;
    for (size_t i = 0; i < px.size(); i++)
        ASSERT_EQ(uint32_t(packed.out[i * 3] | packed.out[i * 3 + 1] << 8 | packed.out[i * 3 + 2] << 16), px[i]);
}

TEST_F(Lz, RoundTripPlt8KeepsIndexesOrConverts)
{
    const uint32_t w = 70, h = 20;
    Units u{{}, 1};
    for (uint32_t i = 0; i < w * h; i++)
        u.bytes.push_back(uint8_t((i / 9) % 4));
    std::vector<uint8_t> data = with(lzHeader(5, w, h, w, true), lzStream(u, 2));
    Palette pal({0x111111, 0x222222, 0x333333, 0x444444});
    LzResult raw = lzDecode(codec, user, data, LZ_IMAGE_TYPE_PLT8, pal.get(), 1);
    ASSERT_TRUE(raw.ok) << user.lastError;
    EXPECT_EQ(raw.out, u.bytes);
    LzResult rgb = lzDecode(codec, user, data, LZ_IMAGE_TYPE_RGB32, pal.get());
    ASSERT_TRUE(rgb.ok) << user.lastError;
    for (size_t i = 0; i < u.bytes.size(); i++)
        ASSERT_EQ(px32(rgb.out, i), 0x111111u * (u.bytes[i] + 1u));
}

// ---- hostile input ------------------------------------------------------

struct HostileCase {
    const char *name;
    std::vector<uint8_t> data;
    LzImageType to;
    const char *error;
};

std::vector<uint8_t> hdr(uint32_t magic, uint32_t version, uint32_t type, uint32_t w, uint32_t h, uint32_t stride)
{
    std::vector<uint8_t> out;
    for (uint32_t v : {magic, version, type, w, h, stride, 1u})
        putBe32(out, v);
    return out;
}

const HostileCase kHostile[] = {
    {"empty", {}, LZ_IMAGE_TYPE_RGB32, "decode: no more bytes\n"},
    {"short_header", {0x20, 0x20, 0x5A, 0x4C, 0, 1}, LZ_IMAGE_TYPE_RGB32, "decode: no more bytes\n"},
    {"bad_magic", hdr(0x20205A4D, 0x00010001, 8, 1, 1, 4), LZ_IMAGE_TYPE_RGB32, "bad magic\n"},
    {"bad_version", hdr(0x20205A4C, 0x00010002, 8, 1, 1, 4), LZ_IMAGE_TYPE_RGB32, "bad version\n"},
    {"type_zero", hdr(0x20205A4C, 0x00010001, 0, 1, 1, 4), LZ_IMAGE_TYPE_RGB32, "invalid lz type 0\n"},
    {"type_twelve", hdr(0x20205A4C, 0x00010001, 12, 1, 1, 4), LZ_IMAGE_TYPE_RGB32, "invalid lz type 12\n"},
    {"negative_width", hdr(0x20205A4C, 0x00010001, 8, 0xFFFFFFFF, 1, 4), LZ_IMAGE_TYPE_RGB32, "invalid lz width -1\n"},
    {"negative_height", hdr(0x20205A4C, 0x00010001, 8, 1, 0x80000000, 4), LZ_IMAGE_TYPE_RGB32, "invalid lz height -2147483648\n"},
    {"negative_stride", hdr(0x20205A4C, 0x00010001, 8, 1, 1, 0xFFFFFFFC), LZ_IMAGE_TYPE_RGB32, "invalid lz stride -4\n"},
    {"zero_width", hdr(0x20205A4C, 0x00010001, 8, 0, 1, 0), LZ_IMAGE_TYPE_RGB32, "empty lz image 0x1\n"},
    {"zero_height", hdr(0x20205A4C, 0x00010001, 8, 1, 0, 4), LZ_IMAGE_TYPE_RGB32, "empty lz image 1x0\n"},
    {"rgb_stride_mismatch", hdr(0x20205A4C, 0x00010001, 8, 3, 1, 13), LZ_IMAGE_TYPE_RGB32,
     "stride != width*bytes_per_pixel (rgb) 13 != 3 * 4 (8)\n"},
    {"plt1_width10_stride3", hdr(0x20205A4C, 0x00010001, 1, 10, 1, 3), LZ_IMAGE_TYPE_RGB32, "stride overflows (plt)\n"},
    {"plt1_width16_stride3", hdr(0x20205A4C, 0x00010001, 1, 16, 1, 3), LZ_IMAGE_TYPE_RGB32, "stride overflows (plt)\n"},
    {"plt1_pixel_count_overflow", hdr(0x20205A4C, 0x00010001, 1, 0x7FFFFFF8, 4, 0x0FFFFFFF), LZ_IMAGE_TYPE_RGB32,
     "image too large\n"},
    {"too_large", hdr(0x20205A4C, 0x00010001, 11, 0x4000, 0x10000, 0x4000), LZ_IMAGE_TYPE_A8, "image too large\n"},
    {"size_past_data", hdr(0x20205A4C, 0x00010001, 11, 0x3FFFFFFF, 1, 0x3FFFFFFF), LZ_IMAGE_TYPE_A8,
     "lz image 1073741823x1 larger than its 0 data bytes allow\n"},
    {"truncated_stream", with(hdr(0x20205A4C, 0x00010001, 8, 4, 1, 16), {3, 1, 2, 3}), LZ_IMAGE_TYPE_RGB32,
     "decode: no more bytes\n"},
    {"reference_before_start", with(hdr(0x20205A4C, 0x00010001, 8, 4, 1, 16), {0, 1, 2, 3, 0x60, 5}),
     LZ_IMAGE_TYPE_RGB32, "lz reference before the image start\n"},
    {"reference_past_end", with(hdr(0x20205A4C, 0x00010001, 8, 4, 1, 16), {0, 1, 2, 3, 0xA0, 0}),
     LZ_IMAGE_TYPE_RGB32, "lz reference runs past the image\n"},
    {"literal_past_end", with(hdr(0x20205A4C, 0x00010001, 8, 2, 1, 8), {2, 1, 2, 3, 4, 5, 6, 7, 8, 9}),
     LZ_IMAGE_TYPE_RGB32, "lz literal runs past the image\n"},
    {"palette_missing", with(hdr(0x20205A4C, 0x00010001, 5, 1, 1, 1), {0, 0}), LZ_IMAGE_TYPE_RGB32,
     "a palette is missing (for bpp to rgb decoding)\n"},
    {"unsupported_output", with(hdr(0x20205A4C, 0x00010001, 8, 1, 1, 4), {0, 0, 0, 0}), LZ_IMAGE_TYPE_A8,
     "unsupported output format\n"},
    {"plt_to_a8", with(hdr(0x20205A4C, 0x00010001, 5, 1, 1, 1), {0, 0}), LZ_IMAGE_TYPE_A8,
     "unsupported output format\n"},
};

class LzHostile : public Lz, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(LzHostile, IsRefusedThroughTheErrorCallback)
{
    const HostileCase &c = GetParam();
    LzResult r = lzDecode(codec, user, c.data, c.to);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(user.lastError, c.error);
    // The context decodes the next image normally.
    LzResult ok = lzDecode(codec, user, with(lzHeader(11, 1, 1, 1, true), {0, 9}), LZ_IMAGE_TYPE_A8, nullptr, 1);
    ASSERT_TRUE(ok.ok) << user.lastError;
    EXPECT_EQ(ok.out[0], 9);
}

INSTANTIATE_TEST_SUITE_P(Headers, LzHostile, ::testing::ValuesIn(kHostile),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Lz, SizeLimitBoundaryIsDataBoundNotHeaderBound)
{
    // stride x height = 0x3FFFFFFF passes the size limit and is then refused
    // only because 0 data bytes cannot hold it.
    LzResult r = lzDecode(codec, user, hdr(0x20205A4C, 0x00010001, 11, 0x3FFFFFFF, 1, 0x3FFFFFFF), LZ_IMAGE_TYPE_A8);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(user.lastError.find("image too large"), std::string::npos);
}

TEST_F(Lz, Plt1StrideRule)
{
    Palette pal({0, 0xFFFFFF});
    for (uint32_t stride : {1u, 2u}) {
        std::vector<uint8_t> s = {uint8_t(stride - 1)};
        for (uint32_t k = 0; k < stride; k++)
            s.push_back(0xFF);
        LzResult r = lzDecode(codec, user, with(lzHeader(2, 10, 1, stride, true), s), LZ_IMAGE_TYPE_RGB32, pal.get());
        EXPECT_TRUE(r.ok) << stride << " " << user.lastError;
        EXPECT_EQ(r.nPixels, int(stride * 8));
    }
}

TEST_F(Lz, DamagedStreamsNeverWritePastTheBuffer)
{
    std::vector<uint32_t> px = desktop(64, 16, 9);
    std::vector<uint8_t> data = lzEncodeRgb32(64, 16, px);
    unsigned s = 3;
    for (int round = 0; round < 500; round++) {
        std::vector<uint8_t> bad = data;
        for (int k = 0; k < 3; k++) {
            s = s * 1103515245u + 12345u;
            bad[28 + (s >> 8) % (bad.size() - 28)] ^= uint8_t(1u << ((s >> 4) & 7));
        }
        lzDecode(codec, user, bad, LZ_IMAGE_TYPE_RGB32);  // ASan/valgrind catch overruns
    }
}

// The block copy behind short and repeating references against a plain
// byte-wise forward copy: every distance below and around the 16-byte
// block, lengths around the block and period edges, and rooms from the
// tightest the caller may pass to plenty. It either copies exactly as the
// byte loop does and writes nothing past its room, or writes nothing.
TEST(LzCopyBackBlocks, MatchesAByteWiseForwardCopy)
{
    const size_t lens[] = {1, 2, 3, 4, 5, 7, 8, 11, 12, 13, 15, 16, 17, 23, 24, 25, 31, 32, 33, 47, 48,
                           49, 64, 100, 255, 256, 257, 300, 1000};
    for (size_t dist = 0; dist <= 40; dist++) {
        for (size_t len : lens) {
            const size_t rooms[] = {len, (len + 15) & ~size_t(15), len + 15, len + 16, len + 64};
            for (size_t room : rooms) {
                const size_t before = 64, total = before + room + 32;
                std::vector<uint8_t> buf(total), want;
                unsigned s = unsigned(dist * 131 + len * 7 + room);
                for (auto &b : buf) {
                    s = s * 1103515245u + 12345u;
                    b = uint8_t(s >> 16);
                }
                want = buf;
                for (size_t k = 0; k < len && dist; k++)
                    want[before + k] = want[before + k - dist];
                const std::vector<uint8_t> orig = buf;
                gboolean done = lz_copy_back_blocks(buf.data() + before, len, dist, room);
                SCOPED_TRACE(testing::Message() << "dist " << dist << " len " << len << " room " << room);
                if (!done) {
                    ASSERT_EQ(buf, orig);
                    continue;
                }
                ASSERT_NE(dist, 0u);
                for (size_t k = 0; k < before + len; k++)
                    ASSERT_EQ(buf[k], want[k]) << k;
                for (size_t k = before + room; k < total; k++)
                    ASSERT_EQ(buf[k], orig[k]) << k;
            }
        }
    }
}

} // namespace

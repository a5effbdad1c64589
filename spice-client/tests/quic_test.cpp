// QUIC decoder: known streams with their pixels, header refusals and
// round trips through a reference encoder of the same format.
#include <gtest/gtest.h>

#include <glib.h>

#include <memory>

#include "codec_test_util.h"
#include "quic_encoder.h"
#include "quic_p.h"

using namespace codec_test;

namespace {

class Quic : public ::testing::Test {
protected:
    void SetUp() override { codec = quic_create(&user.cb); ASSERT_NE(codec, nullptr); }
    void TearDown() override { quic_destroy(codec); }
    QuicUser user;
    QuicCodec *codec = nullptr;
};

struct GoldenCase {
    const char *name;
    std::vector<uint32_t> words;
    QuicImageType out;
    int bpp;
    std::vector<uint8_t> pixels;
};

const GoldenCase kGolden[] = {
    {"gray_1x1", {0x43495551, 0, 1, 1, 1, 0x7F000000, 0}, QUIC_IMAGE_TYPE_GRAY, 1, {0x80}},
    {"gray_4x2_run_of_zero",
     {0x43495551, 0, 1, 4, 2, 0xA0848081, 0x50514000, 0},
     QUIC_IMAGE_TYPE_GRAY, 1,
     {0x10, 0x12, 0x12, 0x12, 0x11, 0x12, 0x12, 0x14}},
    {"gray_8x2_run_of_five",
     {0x43495551, 0, 1, 8, 2, 0x8E808449, 0x5BE80000, 0},
     QUIC_IMAGE_TYPE_GRAY, 1,
     std::vector<uint8_t>(16, 7)},
    {"rgb32_2x2",
     {0x43495551, 0, 4, 2, 2, 0x81808089, 0x0038485D, 0},
     QUIC_IMAGE_TYPE_RGB32, 4,
     {0x00, 0x00, 0xFF, 0x00, 0x00, 0x05, 0xFA, 0x00, 0x00, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0x00, 0x00}},
};

class QuicGolden : public Quic, public ::testing::WithParamInterface<GoldenCase> {};

TEST_P(QuicGolden, DecodesKnownStream)
{
    const GoldenCase &c = GetParam();
    QuicResult r = quicDecode(codec, user, c.words, c.out, c.bpp);
    ASSERT_EQ(r.rc, 0) << user.lastError << user.lastWarning;
    EXPECT_EQ(r.pixels, c.pixels);
}

INSTANTIATE_TEST_SUITE_P(Streams, QuicGolden, ::testing::ValuesIn(kGolden),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Quic, Rgb24StreamKindDecodesLikeRgb32)
{
    std::vector<uint32_t> w = kGolden[3].words;
    w[2] = QUIC_IMAGE_TYPE_RGB24;
    QuicResult r = quicDecode(codec, user, w, QUIC_IMAGE_TYPE_RGB32, 4);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.pixels, kGolden[3].pixels);
    // and as 3-byte output
    QuicResult r3 = quicDecode(codec, user, w, QUIC_IMAGE_TYPE_RGB24, 3);
    ASSERT_EQ(r3.rc, 0);
    std::vector<uint8_t> want = {0x00, 0x00, 0xFF, 0x00, 0x05, 0xFA, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00};
    EXPECT_EQ(r3.pixels, want);
}

TEST_F(Quic, NegativeStrideStoresRowsBottomUp)
{
    const GoldenCase &c = kGolden[1];
    QuicImageType type;
    int w, h;
    std::vector<uint32_t> words = c.words;
    ASSERT_EQ(quic_decode_begin(codec, words.data(), unsigned(words.size()), G_MAXINT, G_MAXINT, &type, &w, &h), 0);
    std::vector<uint8_t> buf(8, 0);
    ASSERT_EQ(quic_decode(codec, QUIC_IMAGE_TYPE_GRAY, buf.data() + 4, -4), 0);
    std::vector<uint8_t> want = {0x11, 0x12, 0x12, 0x14, 0x10, 0x12, 0x12, 0x12};
    EXPECT_EQ(buf, want);
}

struct HeaderCase {
    const char *name;
    std::vector<uint32_t> words;
    int rc;              // -1 refused, -2 fatal error
    const char *message; // expected warning or error text
};

const HeaderCase kHeaders[] = {
    {"bad_magic", {0x43495552, 0, 1, 1, 1, 0, 0}, -1, "bad magic\n"},
    {"bad_version", {0x43495551, 1, 1, 1, 1, 0, 0}, -1, "bad version\n"},
    {"zero_width", {0x43495551, 0, 1, 0, 1, 0, 0}, -1, "invalid size\n"},
    {"zero_height", {0x43495551, 0, 1, 1, 0, 0, 0}, -1, "invalid size\n"},
    {"negative_width", {0x43495551, 0, 1, 0x80000000u, 1, 0, 0}, -1, "invalid size\n"},
    {"too_large", {0x43495551, 0, 1, 65536, 8192, 0, 0}, -2, "image too large\n"},
    {"bad_type", {0x43495551, 0, 7, 1, 1, 0, 0}, -2, "bad image type\n"},
    {"type_zero", {0x43495551, 0, 0, 1, 1, 0, 0}, -2, "bad image type\n"},
    {"header_only", {0x43495551, 0, 1, 1, 1}, -2, "more_io_words: no more words\n"},
    {"truncated_rows", {0x43495551, 0, 3, 64, 64, 0x12345678}, -2, "more_io_words: no more words\n"},
};

class QuicHeader : public Quic, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(QuicHeader, IsRefused)
{
    const HeaderCase &c = GetParam();
    QuicResult r = quicDecode(codec, user, c.words, QUIC_IMAGE_TYPE_RGB32, 4);
    if (r.rc == 0) {
        FAIL() << "accepted";
    }
    EXPECT_EQ(r.rc, c.rc);
    EXPECT_EQ(c.rc == -1 ? user.lastWarning : user.lastError, c.message);
    // The context stays usable.
    QuicResult ok = quicDecode(codec, user, kGolden[0].words, QUIC_IMAGE_TYPE_GRAY, 1);
    EXPECT_EQ(ok.rc, 0);
    EXPECT_EQ(ok.pixels, kGolden[0].pixels);
}

INSTANTIATE_TEST_SUITE_P(Hostile, QuicHeader, ::testing::ValuesIn(kHeaders),
                         [](const auto &info) { return std::string(info.param.name); });

// The caller says how large an image it takes; a header beyond that is
// refused before the codec sizes its rows from it, and the codec goes on.
struct ExpectedSizeCase {
    const char *name;
    uint32_t width, height;  // in the header
    int maxWidth, maxHeight; // what the caller takes
    bool accepted;
};

const ExpectedSizeCase kExpectedSizes[] = {
    {"wider_than_expected", 300000000, 1, 64, 64, false},
    {"one_wider_than_expected", 65, 64, 64, 64, false},
    {"taller_than_expected", 1, 300000000, 64, 64, false},
    {"at_the_expected_size", 64, 64, 64, 64, true},
    {"smaller_than_expected", 2, 3, 64, 64, true},
};

class QuicExpectedSize : public Quic, public ::testing::WithParamInterface<ExpectedSizeCase> {};

TEST_P(QuicExpectedSize, HeaderBeyondItIsRefusedBeforeTheRowsAreSized)
{
    const ExpectedSizeCase &c = GetParam();
    std::vector<uint32_t> words = {0x43495551, 0, QUIC_IMAGE_TYPE_RGBA, c.width, c.height, 0, 0};
    QuicImageType t;
    int w = 0, h = 0;
    ASSERT_EQ(setjmp(user.jump), 0) << user.lastError;
    const int rc = quic_decode_begin(codec, words.data(), unsigned(words.size()), c.maxWidth, c.maxHeight, &t, &w, &h);
    if (c.accepted) {
        EXPECT_EQ(rc, 0) << user.lastWarning;
        EXPECT_EQ(w, int(c.width));
        EXPECT_EQ(quic_row_capacity(codec), int(c.width));
    } else {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(user.lastWarning, "image larger than expected\n");
        EXPECT_EQ(quic_row_capacity(codec), 0);
    }
    // The ordinary image decodes afterwards, within its own size.
    QuicResult ok = quicDecode(codec, user, kGolden[3].words, QUIC_IMAGE_TYPE_RGB32, 4);
    ASSERT_EQ(ok.rc, 0);
    EXPECT_EQ(ok.pixels, kGolden[3].pixels);
    EXPECT_EQ(quic_row_capacity(codec), c.accepted ? int(c.width) : 2);
}

INSTANTIATE_TEST_SUITE_P(Headers, QuicExpectedSize, ::testing::ValuesIn(kExpectedSizes),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Quic, EmptyBlockIsRefusedWithoutCallbacks)
{
    QuicImageType t;
    int w, h;
    uint32_t word = 0;
    EXPECT_EQ(quic_decode_begin(codec, &word, 0, G_MAXINT, G_MAXINT, &t, &w, &h), -1);
    EXPECT_EQ(user.moreSpaceCalls, 0);
    EXPECT_TRUE(user.lastWarning.empty());
}

TEST_F(Quic, SizeLimitBoundary)
{
    std::vector<uint32_t> w = {0x43495551, 0, 1, 8192, 65535, 0, 0};
    QuicImageType t;
    int width, height;
    if (setjmp(user.jump) == 0)
        EXPECT_EQ(quic_decode_begin(codec, w.data(), unsigned(w.size()), G_MAXINT, G_MAXINT, &t, &width, &height), 0);
    else
        FAIL() << user.lastError;
}

TEST_F(Quic, OneWordBlockAsksForMoreBeforeJudgingMagic)
{
    user.extraBlocks = {{0x43495552, 0, 0}};
    std::vector<uint32_t> first = {0x43495551};
    QuicImageType t;
    int w, h;
    EXPECT_EQ(quic_decode_begin(codec, first.data(), 1, G_MAXINT, G_MAXINT, &t, &w, &h), -1);  // version word is not 0
    EXPECT_EQ(user.moreSpaceCalls, 1);
    EXPECT_EQ(user.lastWarning, "bad version\n");
}

TEST_F(Quic, InputSplitAcrossBlocks)
{
    const GoldenCase &c = kGolden[2];
    user.extraBlocks.clear();
    for (size_t i = 1; i < c.words.size(); i++)
        user.extraBlocks.push_back({c.words[i]});
    std::vector<uint32_t> first = {c.words[0]};
    QuicImageType t;
    int w, h;
    ASSERT_EQ(setjmp(user.jump), 0) << user.lastError;
    ASSERT_EQ(quic_decode_begin(codec, first.data(), 1, G_MAXINT, G_MAXINT, &t, &w, &h), 0);
    std::vector<uint8_t> px(16);
    ASSERT_EQ(quic_decode(codec, QUIC_IMAGE_TYPE_GRAY, px.data(), 8), 0);
    EXPECT_EQ(px, c.pixels);
}

TEST_F(Quic, UnsupportedOutputWritesNothing)
{
    std::vector<uint32_t> w = kGolden[3].words;
    w[2] = QUIC_IMAGE_TYPE_RGBA;
    QuicImageType t;
    int width, height;
    ASSERT_EQ(setjmp(user.jump), 0);
    ASSERT_EQ(quic_decode_begin(codec, w.data(), unsigned(w.size()), G_MAXINT, G_MAXINT, &t, &width, &height), 0);
    std::vector<uint8_t> px(16, 0xAA);
    EXPECT_EQ(quic_decode(codec, QUIC_IMAGE_TYPE_RGB32, px.data(), 8), -1);
    EXPECT_EQ(user.lastWarning, "unsupported output format\n");
    EXPECT_EQ(px, std::vector<uint8_t>(16, 0xAA));
}

TEST_F(Quic, DecodeWithoutBeginIsAnError)
{
    std::vector<uint8_t> px(4);
    if (setjmp(user.jump) == 0) {
        quic_decode(codec, QUIC_IMAGE_TYPE_GRAY, px.data(), 1);
        FAIL() << "decoded without a header";
    }
    EXPECT_EQ(user.lastError, "bad image type\n");
}

// ---- round trips through the reference encoder --------------------------

std::vector<uint8_t> desktopPicture(int w, int h, int channels, unsigned seed)
{
    std::vector<uint8_t> img(size_t(w) * h * channels);
    unsigned s = seed;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            for (int c = 0; c < channels; c++) {
                uint8_t v;
                if ((x / 37 + y / 23) % 3 == 0)
                    v = uint8_t(40 * c + 30);             // flat window
                else if ((x / 37 + y / 23) % 3 == 1)
                    v = uint8_t((x * 3 + y * (c + 1)) & 0xff);  // gradient
                else {
                    s = s * 1103515245u + 12345u;
                    v = uint8_t(s >> 16);                // text-like noise
                }
                img[(size_t(y) * w + x) * channels + c] = v;
            }
    return img;
}

struct RoundTripCase {
    const char *name;
    QuicImageType kind;
    int width, height;
};

const RoundTripCase kRoundTrips[] = {
    {"gray_width1", QUIC_IMAGE_TYPE_GRAY, 1, 40},
    {"gray_width3", QUIC_IMAGE_TYPE_GRAY, 3, 17},
    {"gray_2048", QUIC_IMAGE_TYPE_GRAY, 2048, 9},
    {"gray_3000", QUIC_IMAGE_TYPE_GRAY, 3000, 5},
    {"rgb32_odd", QUIC_IMAGE_TYPE_RGB32, 301, 77},
    {"rgb24_wide", QUIC_IMAGE_TYPE_RGB24, 2500, 6},
    {"rgb16", QUIC_IMAGE_TYPE_RGB16, 257, 63},
    {"rgba", QUIC_IMAGE_TYPE_RGBA, 199, 51},
};

class QuicRoundTrip : public Quic, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(QuicRoundTrip, DecodesWhatTheEncoderWrote)
{
    const RoundTripCase &c = GetParam();
    int channels = c.kind == QUIC_IMAGE_TYPE_GRAY ? 1 : c.kind == QUIC_IMAGE_TYPE_RGBA ? 4 : 3;
    int depth = c.kind == QUIC_IMAGE_TYPE_RGB16 ? 5 : 8;
    std::vector<uint8_t> src = desktopPicture(c.width, c.height, channels, 7);
    if (depth == 5)
        for (auto &v : src)
            v &= 31;
    std::vector<uint32_t> words = quic_test_encoder::encode(c.kind, c.width, c.height, src);

    // expected output layout
    QuicImageType out = c.kind == QUIC_IMAGE_TYPE_RGB24 ? QUIC_IMAGE_TYPE_RGB32 : c.kind;
    int bpp = out == QUIC_IMAGE_TYPE_GRAY ? 1 : out == QUIC_IMAGE_TYPE_RGB16 ? 2 : 4;
    QuicResult r = quicDecode(codec, user, words, out, bpp);
    ASSERT_EQ(r.rc, 0) << user.lastError << user.lastWarning;
    for (int y = 0; y < c.height; y++)
        for (int x = 0; x < c.width; x++) {
            const uint8_t *s = &src[(size_t(y) * c.width + x) * channels];
            const uint8_t *d = &r.pixels[(size_t(y) * c.width + x) * bpp];
            if (channels == 1) {
                ASSERT_EQ(d[0], s[0]) << x << "," << y;
            } else if (depth == 5) {
                unsigned word = d[0] | d[1] << 8;
                ASSERT_EQ(word, unsigned(s[0] << 10 | s[1] << 5 | s[2])) << x << "," << y;
            } else {
                ASSERT_EQ(d[2], s[0]) << x << "," << y;
                ASSERT_EQ(d[1], s[1]) << x << "," << y;
                ASSERT_EQ(d[0], s[2]) << x << "," << y;
                ASSERT_EQ(d[3], channels == 4 ? s[3] : 0) << x << "," << y;
            }
        }
    if (c.kind == QUIC_IMAGE_TYPE_RGB16) {
        // widened to 32 bits: 5-bit c becomes (c << 3) | (c >> 2)
        QuicResult w = quicDecode(codec, user, words, QUIC_IMAGE_TYPE_RGB32, 4);
        ASSERT_EQ(w.rc, 0);
        for (size_t i = 0; i < size_t(c.width) * c.height; i++)
            for (int ch = 0; ch < 3; ch++) {
                unsigned v = src[i * 3 + ch];
                ASSERT_EQ(w.pixels[i * 4 + 2 - ch], (v << 3) | (v >> 2));
            }
    }
}

INSTANTIATE_TEST_SUITE_P(Images, QuicRoundTrip, ::testing::ValuesIn(kRoundTrips),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Quic, DamagedRowsNeverWritePastTheImage)
{
    std::vector<uint8_t> src = desktopPicture(64, 32, 3, 3);
    std::vector<uint32_t> words = quic_test_encoder::encode(QUIC_IMAGE_TYPE_RGB32, 64, 32, src);
    unsigned s = 1;
    for (int round = 0; round < 200; round++) {
        std::vector<uint32_t> bad = words;
        for (int k = 0; k < 4; k++) {
            s = s * 1103515245u + 12345u;
            size_t at = 5 + (s >> 8) % (bad.size() - 5);
            bad[at] ^= 1u << ((s >> 3) & 31);
        }
        QuicResult r = quicDecode(codec, user, bad, QUIC_IMAGE_TYPE_RGB32, 4);
        EXPECT_NE(r.rc, -1);
    }
}

// Both builds of the row decoders: the codec of the fixture runs the one
// for the CPU's bit instructions where it has them, `baseline` the other.
class QuicBuilds : public Quic {
protected:
    void SetUp() override
    {
        Quic::SetUp();
        baseline = quic_create_with_rows(&baselineUser.cb, QUIC_ROWS_BASELINE);
        ASSERT_NE(baseline, nullptr);
    }
    void TearDown() override
    {
        quic_destroy(baseline);
        Quic::TearDown();
    }
    QuicUser baselineUser;
    QuicCodec *baseline = nullptr;
};

struct Layout {
    QuicImageType kind, out;
    int channels, bpp;
};

const Layout kLayouts[] = {
    {QUIC_IMAGE_TYPE_GRAY, QUIC_IMAGE_TYPE_GRAY, 1, 1},   {QUIC_IMAGE_TYPE_RGB32, QUIC_IMAGE_TYPE_RGB32, 3, 4},
    {QUIC_IMAGE_TYPE_RGB24, QUIC_IMAGE_TYPE_RGB24, 3, 3}, {QUIC_IMAGE_TYPE_RGB16, QUIC_IMAGE_TYPE_RGB16, 3, 2},
    {QUIC_IMAGE_TYPE_RGB16, QUIC_IMAGE_TYPE_RGB32, 3, 4}, {QUIC_IMAGE_TYPE_RGBA, QUIC_IMAGE_TYPE_RGBA, 4, 4},
};

// The pixels a decoder must give for a source picture in an output layout.
std::vector<uint8_t> expectedPixels(const Layout &k, const std::vector<uint8_t> &src, size_t pixels)
{
    std::vector<uint8_t> want(pixels * k.bpp);
    for (size_t i = 0; i < pixels; i++) {
        const uint8_t *s = &src[i * k.channels];
        uint8_t *d = &want[i * k.bpp];
        if (k.channels == 1) {
            d[0] = s[0];
        } else if (k.kind == QUIC_IMAGE_TYPE_RGB16 && k.bpp == 2) {
            unsigned word = unsigned(s[0] << 10 | s[1] << 5 | s[2]);
            d[0] = uint8_t(word);
            d[1] = uint8_t(word >> 8);
        } else {
            for (int c = 0; c < 3; c++)
                d[2 - c] = k.kind == QUIC_IMAGE_TYPE_RGB16 ? uint8_t(s[c] << 3 | s[c] >> 2) : s[c];
            if (k.bpp == 4)
                d[3] = k.channels == 4 ? s[3] : 0;
        }
    }
    return want;
}

// Rows narrower than the three pixels before the first possible run: no
// build reads past them, and both give the source's pixels, in every
// output layout.
TEST_F(QuicBuilds, NarrowRowsDecodeWithinTheirRows)
{
    for (const Layout &k : kLayouts)
        for (int width = 1; width <= 5; width++) {
            SCOPED_TRACE(testing::Message() << "kind " << k.kind << " out " << k.out << " width " << width);
            const int height = 30;
            std::vector<uint8_t> src = desktopPicture(width, height, k.channels, 13);
            if (k.kind == QUIC_IMAGE_TYPE_RGB16)
                for (auto &v : src)
                    v &= 31;
            const std::vector<uint32_t> words = quic_test_encoder::encode(k.kind, width, height, src);
            const std::vector<uint8_t> want = expectedPixels(k, src, size_t(width) * height);
            QuicResult cpu = quicDecode(codec, user, words, k.out, k.bpp, true);
            ASSERT_EQ(cpu.rc, 0) << user.lastError << user.lastWarning;
            EXPECT_EQ(cpu.pixels, want);
            QuicResult base = quicDecode(baseline, baselineUser, words, k.out, k.bpp, true);
            ASSERT_EQ(base.rc, 0) << baselineUser.lastError << baselineUser.lastWarning;
            EXPECT_EQ(base.pixels, want);
        }
}

// RGBA streams of two-pixel rows that a fuzzer made: decoded bottom-up,
// both builds stay inside the rows and agree.
TEST_F(QuicBuilds, FuzzedNarrowStreamsStayInsideTheRows)
{
    const char *names[] = {"rgba_2x16_a.bin", "rgba_2x16_b.bin", "rgba_2x10240.bin"};
    for (const char *name : names) {
        SCOPED_TRACE(name);
        std::vector<uint8_t> bytes = readFile(fixturePath(std::string("quic-narrow/") + name));
        ASSERT_GE(bytes.size(), 20u);
        std::vector<uint32_t> words(bytes.size() / 4);
        std::memcpy(words.data(), bytes.data(), words.size() * 4);
        QuicResult cpu = quicDecode(codec, user, words, QUIC_IMAGE_TYPE_RGBA, 4, true);
        QuicResult base = quicDecode(baseline, baselineUser, words, QUIC_IMAGE_TYPE_RGBA, 4, true);
        EXPECT_EQ(cpu.width, 2);
        EXPECT_EQ(cpu.rc, base.rc);
        EXPECT_EQ(user.lastError, baselineUser.lastError);
        EXPECT_EQ(cpu.pixels, base.pixels);
    }
}

// The build of the row decoders for the CPU's bit instructions and the
// baseline build give the same pixels and the same errors, for every output
// layout, on whole streams and on damaged ones.
TEST_F(QuicBuilds, CpuAndBaselineBuildsDecodeAlike)
{
    for (const Layout &k : kLayouts) {
        std::vector<uint8_t> src = desktopPicture(211, 47, k.channels, 11);
        if (k.kind == QUIC_IMAGE_TYPE_RGB16)
            for (auto &v : src)
                v &= 31;
        const std::vector<uint32_t> words = quic_test_encoder::encode(k.kind, 211, 47, src);
        unsigned s = 5;
        for (int round = 0; round < 40; round++) {
            SCOPED_TRACE(testing::Message() << "kind " << k.kind << " out " << k.out << " round " << round);
            std::vector<uint32_t> input = words;
            for (int flip = 0; round && flip < 3; flip++) {
                s = s * 1103515245u + 12345u;
                input[5 + (s >> 8) % (input.size() - 5)] ^= 1u << ((s >> 3) & 31);
            }
            user.lastError.clear();
            baselineUser.lastError.clear();
            QuicResult base = quicDecode(baseline, baselineUser, input, k.out, k.bpp);
            QuicResult cpu = quicDecode(codec, user, input, k.out, k.bpp);
            ASSERT_EQ(cpu.rc, base.rc);
            ASSERT_EQ(user.lastError, baselineUser.lastError);
            ASSERT_EQ(cpu.pixels, base.pixels);
        }
    }
}

} // namespace

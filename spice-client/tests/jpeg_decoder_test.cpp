// JPEG and zlib decoders: pixels against TurboJPEG decoding the same bytes,
// row order and stride, refusal of corrupt data without ending the program.
#include <gtest/gtest.h>

#include <turbojpeg.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

extern "C" {
#include "jpeg_decoder.h"
#include "zlib_decoder.h"
}

namespace {

std::vector<uint8_t> rgbPicture(int w, int h)
{
    std::vector<uint8_t> px(size_t(w) * h * 3);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            uint8_t *p = &px[(size_t(y) * w + x) * 3];
            bool window = (x / 40 + y / 30) % 2;
            p[0] = window ? 0xE0 : uint8_t(x * 2);
            p[1] = window ? 0xE0 : uint8_t(y * 3);
            p[2] = window ? 0xF0 : uint8_t((x ^ y) & 0xff);
        }
    return px;
}

std::vector<uint8_t> compressJpeg(int w, int h, int subsamp = TJSAMP_420, int quality = 85)
{
    std::vector<uint8_t> rgb = rgbPicture(w, h);
    tjhandle tj = tjInitCompress();
    unsigned char *buf = nullptr;
    unsigned long size = 0;
    EXPECT_EQ(tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &buf, &size, subsamp, quality, 0), 0);
    std::vector<uint8_t> out(buf, buf + size);
    tjFree(buf);
    tjDestroy(tj);
    return out;
}

std::vector<uint8_t> tjDecode(std::vector<uint8_t> jpeg, int w, int h, int pf, int bpp)
{
    tjhandle tj = tjInitDecompress();
    std::vector<uint8_t> out(size_t(w) * h * bpp);
    EXPECT_EQ(tjDecompress2(tj, jpeg.data(), jpeg.size(), out.data(), w, w * bpp, h, pf, 0), 0);
    tjDestroy(tj);
    return out;
}

class Jpeg : public ::testing::Test {
protected:
    void SetUp() override { dec = jpeg_decoder_new(); }
    void TearDown() override { jpeg_decoder_destroy(dec); }
    JpegDecoder *dec = nullptr;
};

struct SizeCase {
    int w, h, subsamp;
};

class JpegAgainstTurbo : public Jpeg, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(JpegAgainstTurbo, SamePixelsAsTurboJpeg)
{
    auto [w, h, ss] = GetParam();
    std::vector<uint8_t> jpeg = compressJpeg(w, h, ss);
    int gw = 0, gh = 0;
    ASSERT_TRUE(dec->ops->begin_decode(dec, jpeg.data(), int(jpeg.size()), &gw, &gh));
    ASSERT_EQ(gw, w);
    ASSERT_EQ(gh, h);
    std::vector<uint8_t> ours(size_t(w) * h * 4, 0x55);
    ASSERT_TRUE(dec->ops->decode(dec, ours.data(), w * 4, JPEG_DECODER_FORMAT_32BIT));
    std::vector<uint8_t> ref = tjDecode(jpeg, w, h, TJPF_BGRX, 4);
    for (size_t i = 0; i < size_t(w) * h; i++) {
        ASSERT_EQ(std::memcmp(&ours[i * 4], &ref[i * 4], 3), 0) << "pixel " << i;
        ASSERT_EQ(ours[i * 4 + 3], 0) << "pixel " << i;
    }
    // 24-bit rows: blue, green, red
    ASSERT_TRUE(dec->ops->begin_decode(dec, jpeg.data(), int(jpeg.size()), &gw, &gh));
    std::vector<uint8_t> ours24(size_t(w) * h * 3);
    ASSERT_TRUE(dec->ops->decode(dec, ours24.data(), w * 3, JPEG_DECODER_FORMAT_24BIT));
    EXPECT_EQ(ours24, tjDecode(jpeg, w, h, TJPF_BGR, 3));
}

INSTANTIATE_TEST_SUITE_P(Sizes, JpegAgainstTurbo,
                         ::testing::Values(SizeCase{64, 48, TJSAMP_420}, SizeCase{333, 77, TJSAMP_422},
                                           SizeCase{1, 1, TJSAMP_444}, SizeCase{17, 300, TJSAMP_420}));

TEST_F(Jpeg, NegativeStrideWritesRowsUpwards)
{
    const int w = 32, h = 24;
    std::vector<uint8_t> jpeg = compressJpeg(w, h);
    int gw, gh;
    ASSERT_TRUE(dec->ops->begin_decode(dec, jpeg.data(), int(jpeg.size()), &gw, &gh));
    std::vector<uint8_t> buf(size_t(w) * h * 4);
    uint8_t *last = buf.data() + size_t(w) * 4 * (h - 1);
    ASSERT_TRUE(dec->ops->decode(dec, last, -w * 4, JPEG_DECODER_FORMAT_32BIT));
    std::vector<uint8_t> ref = tjDecode(jpeg, w, h, TJPF_BGRX, 4);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            ASSERT_EQ(std::memcmp(&buf[(size_t(h - 1 - y) * w + x) * 4], &ref[(size_t(y) * w + x) * 4], 3), 0);
}

TEST_F(Jpeg, SecondBeginAbortsTheFirst)
{
    std::vector<uint8_t> a = compressJpeg(16, 16), b = compressJpeg(40, 8);
    int w, h;
    ASSERT_TRUE(dec->ops->begin_decode(dec, a.data(), int(a.size()), &w, &h));
    ASSERT_TRUE(dec->ops->begin_decode(dec, b.data(), int(b.size()), &w, &h));
    EXPECT_EQ(w, 40);
    std::vector<uint8_t> out(40 * 8 * 4);
    EXPECT_TRUE(dec->ops->decode(dec, out.data(), 160, JPEG_DECODER_FORMAT_32BIT));
}

TEST_F(Jpeg, UnknownFormatWritesNothing)
{
    std::vector<uint8_t> a = compressJpeg(8, 8);
    int w, h;
    ASSERT_TRUE(dec->ops->begin_decode(dec, a.data(), int(a.size()), &w, &h));
    std::vector<uint8_t> out(8 * 8 * 4, 0x77);
    EXPECT_FALSE(dec->ops->decode(dec, out.data(), 32, 6));
    EXPECT_EQ(out, std::vector<uint8_t>(8 * 8 * 4, 0x77));
    // the header is still open: a proper format decodes
    EXPECT_TRUE(dec->ops->decode(dec, out.data(), 32, JPEG_DECODER_FORMAT_32BIT));
}

struct CorruptCase {
    const char *name;
    std::function<void(std::vector<uint8_t> &)> damage;
    bool headerOk;
};

const CorruptCase kCorrupt[] = {
    {"not_jpeg", [](std::vector<uint8_t> &d) { d.assign(64, 0x42); }, false},
    {"header_only", [](std::vector<uint8_t> &d) { d.resize(20); }, false},
    {"truncated_half", [](std::vector<uint8_t> &d) { d.resize(d.size() / 2); }, true},
    {"truncated_before_eoi", [](std::vector<uint8_t> &d) { d.resize(d.size() - 2); }, true},
    {"garbage_in_scan", [](std::vector<uint8_t> &d) { for (size_t i = d.size() / 2; i < d.size() - 2; i++) d[i] = 0xFF; }, true},
    {"huge_dimensions", [](std::vector<uint8_t> &d) {
         // SOF0 height and width fields -> 65000 x 65000
         for (size_t i = 0; i + 8 < d.size(); i++)
             if (d[i] == 0xFF && d[i + 1] == 0xC0) {
                 d[i + 5] = 0xFD; d[i + 6] = 0xE8; d[i + 7] = 0xFD; d[i + 8] = 0xE8;
                 break;
             }
     }, false},
    {"bad_sof_component_count", [](std::vector<uint8_t> &d) {
         for (size_t i = 0; i + 9 < d.size(); i++)
             if (d[i] == 0xFF && d[i + 1] == 0xC0) { d[i + 9] = 0; break; }
     }, false},
};

class JpegCorrupt : public Jpeg, public ::testing::WithParamInterface<CorruptCase> {};

TEST_P(JpegCorrupt, IsRefusedAndTheDecoderGoesOn)
{
    std::vector<uint8_t> data = compressJpeg(128, 96);
    GetParam().damage(data);
    int w = -1, h = -1;
    bool began = dec->ops->begin_decode(dec, data.data(), int(data.size()), &w, &h);
    if (began) {
        std::vector<uint8_t> out(size_t(w) * h * 4);
        bool decoded = dec->ops->decode(dec, out.data(), w * 4, JPEG_DECODER_FORMAT_32BIT);
        // Only damage that libjpeg can mend (garbage it skips) may decode.
        if (std::string(GetParam().name) != "garbage_in_scan") {
            EXPECT_FALSE(decoded);
        }
    } else {
        EXPECT_FALSE(GetParam().headerOk);
        EXPECT_EQ(w, 0);
        EXPECT_EQ(h, 0);
    }
    std::vector<uint8_t> good = compressJpeg(16, 16);
    ASSERT_TRUE(dec->ops->begin_decode(dec, good.data(), int(good.size()), &w, &h));
    std::vector<uint8_t> out(16 * 16 * 4);
    EXPECT_TRUE(dec->ops->decode(dec, out.data(), 64, JPEG_DECODER_FORMAT_32BIT));
}

INSTANTIATE_TEST_SUITE_P(Data, JpegCorrupt, ::testing::ValuesIn(kCorrupt),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Jpeg, MissingDataIsRefused)
{
    int w, h;
    uint8_t byte = 0;
    EXPECT_FALSE(dec->ops->begin_decode(dec, nullptr, 10, &w, &h));
    EXPECT_FALSE(dec->ops->begin_decode(dec, &byte, 0, &w, &h));
    std::vector<uint8_t> out(4);
    EXPECT_FALSE(dec->ops->decode(dec, out.data(), 4, JPEG_DECODER_FORMAT_32BIT));
}

// ---- zlib ---------------------------------------------------------------

std::vector<uint8_t> deflateBytes(const std::vector<uint8_t> &in)
{
    uLongf size = compressBound(uLong(in.size()));
    std::vector<uint8_t> out(size);
    EXPECT_EQ(compress2(out.data(), &size, in.data(), uLong(in.size()), 6), Z_OK);
    out.resize(size);
    return out;
}

class Zlib : public ::testing::Test {
protected:
    void SetUp() override { dec = zlib_decoder_new(); ASSERT_NE(dec, nullptr); }
    void TearDown() override { zlib_decoder_destroy(dec); }
    ZlibDecoder *dec = nullptr;
};

TEST_F(Zlib, InflatesExactlyTheStatedSize)
{
    std::vector<uint8_t> plain(10000);
    for (size_t i = 0; i < plain.size(); i++)
        plain[i] = uint8_t(i * 7 / 13);
    std::vector<uint8_t> z = deflateBytes(plain);
    for (int round = 0; round < 2; round++) {  // the stream is reused
        std::vector<uint8_t> out(plain.size());
        ASSERT_TRUE(dec->ops->decode(dec, z.data(), int(z.size()), out.data(), int(out.size())));
        EXPECT_EQ(out, plain);
    }
}

struct ZCase {
    const char *name;
    int destDelta;  // dest size relative to the plain size
    std::function<void(std::vector<uint8_t> &)> damage;
};

const ZCase kZCases[] = {
    {"dest_too_small", -1, [](std::vector<uint8_t> &) {}},
    {"stream_shorter_than_stated", 100, [](std::vector<uint8_t> &) {}},
    {"truncated", 0, [](std::vector<uint8_t> &z) { z.resize(z.size() / 2); }},
    {"bad_header", 0, [](std::vector<uint8_t> &z) { z[0] = 0x00; }},
    {"bad_checksum", 0, [](std::vector<uint8_t> &z) { z.back() ^= 0xFF; }},
};

class ZlibRefuses : public Zlib, public ::testing::WithParamInterface<ZCase> {};

TEST_P(ZlibRefuses, Damage)
{
    std::vector<uint8_t> plain(5000, 0x33);
    for (size_t i = 0; i < plain.size(); i += 3)
        plain[i] = uint8_t(i);
    std::vector<uint8_t> z = deflateBytes(plain);
    GetParam().damage(z);
    std::vector<uint8_t> out(plain.size() + size_t(GetParam().destDelta));
    EXPECT_FALSE(dec->ops->decode(dec, z.data(), int(z.size()), out.data(), int(out.size())));
    // the next image is fine
    std::vector<uint8_t> good = deflateBytes(plain), back(plain.size());
    EXPECT_TRUE(dec->ops->decode(dec, good.data(), int(good.size()), back.data(), int(back.size())));
    EXPECT_EQ(back, plain);
}

INSTANTIATE_TEST_SUITE_P(Streams, ZlibRefuses, ::testing::ValuesIn(kZCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ZlibSize, PlausibilityBound)
{
    EXPECT_TRUE(zlib_decoder_output_size_plausible(100, 100 * 1000));
    EXPECT_FALSE(zlib_decoder_output_size_plausible(100, 0xFFFFFFFFu));
    EXPECT_FALSE(zlib_decoder_output_size_plausible(100, 0));
}

} // namespace

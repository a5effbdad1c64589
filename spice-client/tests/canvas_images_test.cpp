// Image retrieval through the canvas: LZ4 framing, LZ, GLZ, zlib-wrapped
// GLZ, QUIC, JPEG and JPEG with an alpha plane, with cache flags and
// hostile data.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <lz4.h>
#include <turbojpeg.h>
#include <zlib.h>

#include "canvas_support.h"
#include "lz_encoder.h"
#include "quic_encoder.h"
#include "quic_p.h"

using namespace canvas_test;

namespace {

std::unique_ptr<Image> compressed(uint8_t type, uint32_t w, uint32_t h, std::vector<uint8_t> data,
                                  size_t piece = 0)
{
    auto img = std::make_unique<Image>();
    img->data = std::move(data);
    img->image.descriptor.id = 100;
    img->image.descriptor.type = type;
    img->image.descriptor.width = w;
    img->image.descriptor.height = h;
    SpiceChunks *chunks = img->makeChunks(piece);
    switch (type) {
    case SPICE_IMAGE_TYPE_LZ_PLT:
        img->image.u.lz_plt.data = chunks;
        img->image.u.lz_plt.data_size = uint32_t(img->data.size());
        break;
    case SPICE_IMAGE_TYPE_ZLIB_GLZ_RGB:
        img->image.u.zlib_glz.data = chunks;
        img->image.u.zlib_glz.data_size = uint32_t(img->data.size());
        break;
    case SPICE_IMAGE_TYPE_JPEG_ALPHA:
        img->image.u.jpeg_alpha.data = chunks;
        img->image.u.jpeg_alpha.data_size = uint32_t(img->data.size());
        break;
    default:
        img->image.u.quic.data = chunks;
        img->image.u.quic.data_size = uint32_t(img->data.size());
        break;
    }
    return img;
}

// Draws the image 1:1 at the canvas origin; the canvas's status.
int drawImage(TestCanvas &t, SpiceImage *img, int w, int h)
{
    SpiceCopy copy{img, rect(0, 0, w, h), SPICE_ROPD_OP_PUT, 0, SpiceQMask{0, {0, 0}, nullptr}};
    SpiceClip none = noClip();
    SpiceRect box = rect(0, 0, w, h);
    t.canvas->ops->draw_copy(t.canvas, &box, &none, &copy);
    return t.status();
}

// QUIC's 32-bit words as the bytes of the image's data.
std::vector<uint8_t> bytesOf(const std::vector<uint32_t> &words)
{
    std::vector<uint8_t> bytes(words.size() * 4);
    std::memcpy(bytes.data(), words.data(), bytes.size());
    return bytes;
}

// The QUIC cases' RGB image: pixel i is r i * 10, g i * 5, b 255 - i.
std::vector<uint8_t> quicRgbRamp(int w, int h)
{
    std::vector<uint8_t> src;
    for (int i = 0; i < w * h; i++)
        src.insert(src.end(), {uint8_t(i * 10), uint8_t(i * 5), uint8_t(255 - i)});
    return src;
}

void putBe32(std::vector<uint8_t> &v, uint32_t x)
{
    for (int s = 24; s >= 0; s -= 8)
        v.push_back(uint8_t(x >> s));
}

// LZ4 data: header, then each row range compressed as its own block.
std::vector<uint8_t> lz4Image(uint8_t topDown, uint8_t format, const std::vector<uint8_t> &raw,
                              size_t blockBytes)
{
    std::vector<uint8_t> out = {topDown, format};
    for (size_t off = 0; off < raw.size(); off += blockBytes) {
        size_t n = std::min(blockBytes, raw.size() - off);
        std::vector<char> buf(LZ4_compressBound(int(n)));
        int c = LZ4_compress_default(reinterpret_cast<const char *>(raw.data() + off), buf.data(),
                                     int(n), int(buf.size()));
        putBe32(out, uint32_t(c));
        out.insert(out.end(), buf.begin(), buf.begin() + c);
    }
    return out;
}

TEST(Lz4Images, BlocksOrientationAndRowSpreading)
{
    // 3 x 2 24-bit pixels: rows of 9 bytes spread to a stride of 12.
    std::vector<uint8_t> raw;
    for (int i = 0; i < 6; i++)
        raw.insert(raw.end(), {uint8_t(i), uint8_t(0x10 + i), uint8_t(0x20 + i)});
    for (uint8_t topDown : {1, 0}) {
        TestCanvas t(3, 2);
        auto img = compressed(SPICE_IMAGE_TYPE_LZ4, 3, 2, lz4Image(topDown, SPICE_BITMAP_FMT_24BIT, raw, 9));
        ASSERT_EQ(drawImage(t, &img->image, 3, 2), CANVAS_STATUS_OK);
        int first = topDown ? 0 : 1;
        EXPECT_EQ(t.px(0, first) & 0xffffff, 0x00201000u);
        EXPECT_EQ(t.px(2, first) & 0xffffff, 0x00221202u);
        EXPECT_EQ(t.px(0, 1 - first) & 0xffffff, 0x00231303u);
    }
    // 32-bit in one block split over three chunks.
    std::vector<uint8_t> raw32(4 * 4 * 2);
    for (size_t i = 0; i < raw32.size(); i++)
        raw32[i] = uint8_t(i);
    TestCanvas t(4, 2);
    auto img = compressed(SPICE_IMAGE_TYPE_LZ4, 4, 2, lz4Image(1, SPICE_BITMAP_FMT_32BIT, raw32, 1000), 7);
    ASSERT_EQ(drawImage(t, &img->image, 4, 2), CANVAS_STATUS_OK);
    EXPECT_EQ(t.px(3, 1) & 0xffffff, 0x1e1d1cu);
    EXPECT_EQ(t.px(1, 0) & 0xffffff, 0x060504u);
}

TEST(Lz4Images, BrokenFramingIsRefused)
{
    std::vector<uint8_t> raw(4 * 2 * 2, 0x42);
    std::vector<uint8_t> good = lz4Image(1, SPICE_BITMAP_FMT_32BIT, raw, 1000);
    std::vector<std::vector<uint8_t>> bad = {
        {1, 8},                                          // header only
        {1},                                             // not even a header
        {1, 10, 0, 0, 0, 1, 0},                          // 8-bit alpha is not an LZ4 format
        {1, 8, 0x80, 0, 0, 1, 0},                        // length with its top bit
        {1, 8, 0, 0, 0, 50, 1, 2},                       // length beyond the data
        {1, 8, 0, 0},                                    // length cut short
        std::vector<uint8_t>(good.begin(), good.end() - 3), // block cut short
        lz4Image(1, SPICE_BITMAP_FMT_32BIT, std::vector<uint8_t>(8, 1), 1000), // too few rows
        lz4Image(1, SPICE_BITMAP_FMT_32BIT, std::vector<uint8_t>(64, 1), 1000), // too many
    };
    for (size_t i = 0; i < bad.size(); i++) {
        TestCanvas t(2, 2);
        t.fill(3);
        auto img = compressed(SPICE_IMAGE_TYPE_LZ4, 2, 2, bad[i]);
        EXPECT_EQ(drawImage(t, &img->image, 2, 2), CANVAS_STATUS_REFUSED) << i;
        EXPECT_EQ(t.px(0, 0), 3u) << i;
    }
}

TEST(LzImages, RgbHighBitsCacheAndMismatch)
{
    std::vector<uint32_t> px = {0x102030, 0x405060, 0x708090, 0xa0b0c0, 0x102030, 0x405060};
    TestCanvas t(3, 2, SPICE_SURFACE_FMT_32_ARGB);
    auto img = compressed(SPICE_IMAGE_TYPE_LZ_RGB, 3, 2, lz_test_encoder::lzEncodeRgb32(3, 2, px));
    img->image.descriptor.flags = SPICE_IMAGE_FLAGS_HIGH_BITS_SET | SPICE_IMAGE_FLAGS_CACHE_ME;
    ASSERT_EQ(drawImage(t, &img->image, 3, 2), CANVAS_STATUS_OK);
    EXPECT_EQ(t.px(2, 1), 0x405060u | (t.px(2, 1) & 0xff000000u));
    EXPECT_EQ(t.cache.puts, 1);
    pixman_image_t *cached = t.cache.entries[100].first;
    EXPECT_EQ(pixman_image_get_format(cached), PIXMAN_x8r8g8b8);
    EXPECT_EQ(*pixman_image_get_data(cached) >> 24, 0xffu);

    // Header and descriptor disagree: refused.
    TestCanvas u(3, 2);
    auto wrong = compressed(SPICE_IMAGE_TYPE_LZ_RGB, 3, 3, lz_test_encoder::lzEncodeRgb32(3, 2, px));
    EXPECT_EQ(drawImage(u, &wrong->image, 3, 2), CANVAS_STATUS_REFUSED);
    // Two chunks where one is required: refused.
    auto split = compressed(SPICE_IMAGE_TYPE_LZ_RGB, 3, 2, lz_test_encoder::lzEncodeRgb32(3, 2, px), 10);
    EXPECT_EQ(drawImage(u, &split->image, 3, 2), CANVAS_STATUS_REFUSED);
    // Data cut short: the codec's error returns to the canvas, which refuses.
    std::vector<uint8_t> enc = lz_test_encoder::lzEncodeRgb32(3, 2, px);
    enc.resize(enc.size() - 4);
    auto cut = compressed(SPICE_IMAGE_TYPE_LZ_RGB, 3, 2, enc);
    EXPECT_EQ(drawImage(u, &cut->image, 3, 2), CANVAS_STATUS_REFUSED);
    // The canvas keeps working afterwards.
    auto ok = compressed(SPICE_IMAGE_TYPE_LZ_RGB, 3, 2, lz_test_encoder::lzEncodeRgb32(3, 2, px));
    EXPECT_EQ(drawImage(u, &ok->image, 3, 2), CANVAS_STATUS_OK);
    EXPECT_EQ(u.px(0, 0), 0x102030u);
}

TEST(LzImages, PaletteImagesNeedAUsablePalette)
{
    // LZ palette type 5 (8-bit), 2 x 1: literal run of 2 bytes.
    std::vector<uint8_t> data = lz_test_encoder::lzHeader(5, 2, 1, 2, true);
    data.insert(data.end(), {1, 0, 1});
    TestCanvas t(2, 1);
    auto img = compressed(SPICE_IMAGE_TYPE_LZ_PLT, 2, 1, data);
    img->image.u.lz_plt.palette = img->palette({0x111111, 0x222222});
    ASSERT_EQ(drawImage(t, &img->image, 2, 1), CANVAS_STATUS_OK);
    EXPECT_EQ(t.px(0, 0), 0x111111u);
    EXPECT_EQ(t.px(1, 0), 0x222222u);

    // No palette at all, or a palette from an empty cache: refused before decoding.
    auto none = compressed(SPICE_IMAGE_TYPE_LZ_PLT, 2, 1, data);
    EXPECT_EQ(drawImage(t, &none->image, 2, 1), CANVAS_STATUS_REFUSED);
    none->image.u.lz_plt.flags = SPICE_BITMAP_FLAGS_PAL_FROM_CACHE;
    none->image.u.lz_plt.palette_id = 5;
    EXPECT_EQ(drawImage(t, &none->image, 2, 1), CANVAS_STATUS_REFUSED);

    // On a 16-bit canvas the palette is widened from 5-5-5 first.
    TestCanvas s(2, 1, SPICE_SURFACE_FMT_16_555);
    auto img16 = compressed(SPICE_IMAGE_TYPE_LZ_PLT, 2, 1, data);
    img16->image.u.lz_plt.palette = img16->palette({0x7fff, 0x0001});
    ASSERT_EQ(drawImage(s, &img16->image, 2, 1), CANVAS_STATUS_OK);
    EXPECT_EQ(s.px16(0, 0) & 0x7fff, 0x7fff);
    EXPECT_EQ(s.px16(1, 0) & 0x7fff, 0x0001);
}

TEST(GlzImages, PlainAndZlibWrapped)
{
    std::vector<uint32_t> px = {0x010203, 0x040506, 0x070809, 0x0a0b0c};
    lz_test_encoder::GlzImageSpec glzImage;
    glzImage.width = 2;
    glzImage.height = 2;
    glzImage.id = 1;
    std::vector<uint8_t> glz = lz_test_encoder::glzEncodeRgb32(glzImage, px);
    TestCanvas t(2, 2);
    auto img = compressed(SPICE_IMAGE_TYPE_GLZ_RGB, 2, 2, glz);
    ASSERT_EQ(drawImage(t, &img->image, 2, 2), CANVAS_STATUS_OK);
    EXPECT_EQ(t.px(1, 1), 0x0a0b0cu);

    glzImage.id = 2;
    std::vector<uint8_t> glz2 = lz_test_encoder::glzEncodeRgb32(glzImage, px);
    uLongf zsize = compressBound(glz2.size());
    std::vector<uint8_t> z(zsize);
    ASSERT_EQ(compress(z.data(), &zsize, glz2.data(), glz2.size()), Z_OK);
    z.resize(zsize);
    auto wrapped = compressed(SPICE_IMAGE_TYPE_ZLIB_GLZ_RGB, 2, 2, z);
    wrapped->image.u.zlib_glz.glz_data_size = uint32_t(glz2.size());
    t.fill(0);
    ASSERT_EQ(drawImage(t, &wrapped->image, 2, 2), CANVAS_STATUS_OK);
    EXPECT_EQ(t.px(0, 1), 0x070809u);

    // An inflated size the data cannot reach, or a wrong one: refused.
    wrapped->image.u.zlib_glz.glz_data_size = 0x7fffffff;
    EXPECT_EQ(drawImage(t, &wrapped->image, 2, 2), CANVAS_STATUS_REFUSED);
    wrapped->image.u.zlib_glz.glz_data_size = uint32_t(glz2.size() + 10);
    EXPECT_EQ(drawImage(t, &wrapped->image, 2, 2), CANVAS_STATUS_REFUSED);
}

TEST(QuicImages, ChunkedRgbAndRefusedKinds)
{
    const int w = 5, h = 3;
    const std::vector<uint8_t> bytes = bytesOf(quic_test_encoder::encode(QUIC_IMAGE_TYPE_RGB32, w, h, quicRgbRamp(w, h)));
    TestCanvas t(w, h);
    auto img = compressed(SPICE_IMAGE_TYPE_QUIC, w, h, bytes, 8); // fed chunk by chunk
    ASSERT_EQ(drawImage(t, &img->image, w, h), CANVAS_STATUS_OK);
    EXPECT_EQ(t.px(4, 2), 0x008c46f1u); // pixel 14: r 140, g 70, b 241
    EXPECT_EQ(t.px(0, 0), 0x000000ffu);

    // Descriptor of another size: refused; cut data: the codec error comes back.
    auto other = compressed(SPICE_IMAGE_TYPE_QUIC, w + 1, h, bytes);
    EXPECT_EQ(drawImage(t, &other->image, w, h), CANVAS_STATUS_REFUSED);
    std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + 24);
    auto shortData = compressed(SPICE_IMAGE_TYPE_QUIC, w, h, cut);
    EXPECT_EQ(drawImage(t, &shortData->image, w, h), CANVAS_STATUS_REFUSED);

    // Gray streams have no canvas format.
    std::vector<uint8_t> gray(w * h, 7);
    auto g = compressed(SPICE_IMAGE_TYPE_QUIC, w, h, bytesOf(quic_test_encoder::encode(QUIC_IMAGE_TYPE_GRAY, w, h, gray)));
    EXPECT_EQ(drawImage(t, &g->image, w, h), CANVAS_STATUS_REFUSED);
}

// A QUIC header larger than the image's descriptor is refused before the
// canvas's codec sizes its rows from it (they stay for the canvas's life), as
// is a descriptor beyond the canvas's surfaces; ordinary images go on drawing.
TEST(QuicImages, HeaderBeyondTheDescriptorIsRefusedBeforeTheRowsAreSized)
{
    const int w = 5, h = 3;
    std::vector<uint32_t> words = quic_test_encoder::encode(QUIC_IMAGE_TYPE_RGB32, w, h, quicRgbRamp(w, h));
    TestCanvas t(w, h);
    auto rowCapacity = [&] { return quic_row_capacity(t.canvas->quic_data.quic); };
    auto ordinary = compressed(SPICE_IMAGE_TYPE_QUIC, w, h, bytesOf(words));
    ASSERT_EQ(drawImage(t, &ordinary->image, w, h), CANVAS_STATUS_OK);
    ASSERT_EQ(rowCapacity(), w);

    struct Case {
        const char *name;
        uint32_t headerWidth, headerHeight, width, height;  // the stream's and the descriptor's
    };
    const Case cases[] = {
        {"300 MB rows for a 5x3 image", 300000000, 1, w, h},
        {"one column more", w + 1, h, w, h},
        {"taller", w, 100000000, w, h},
        {"descriptor wider than a surface", 100000, 1, 100000, 1},
    };
    for (const Case &c : cases) {
        std::vector<uint32_t> hostile = words;
        hostile[3] = c.headerWidth;
        hostile[4] = c.headerHeight;
        auto img = compressed(SPICE_IMAGE_TYPE_QUIC, c.width, c.height, bytesOf(hostile));
        EXPECT_EQ(drawImage(t, &img->image, w, h), CANVAS_STATUS_REFUSED) << c.name;
        EXPECT_EQ(rowCapacity(), w) << c.name;
    }

    std::fill(t.pixels.begin(), t.pixels.end(), 0);
    EXPECT_EQ(drawImage(t, &ordinary->image, w, h), CANVAS_STATUS_OK);
    EXPECT_EQ(t.px(4, 2), 0x008c46f1u);
}

// Warnings the library logs (structured, through GLib's writer), kept while
// a capture lives; the writer is installed once per program.
struct WarningCapture {
    std::vector<std::string> lines;
    WarningCapture()
    {
        static bool installed = false;
        if (!installed) {
            installed = true;
            g_log_set_writer_func(&WarningCapture::write, nullptr, nullptr);
        }
        current() = this;
    }
    ~WarningCapture() { current() = nullptr; }
    static WarningCapture *&current()
    {
        static WarningCapture *capture = nullptr;
        return capture;
    }
    static GLogWriterOutput write(GLogLevelFlags level, const GLogField *fields, gsize n, gpointer data)
    {
        if (current() != nullptr && (level & G_LOG_LEVEL_WARNING)) {
            for (gsize i = 0; i < n; i++)
                if (g_strcmp0(fields[i].key, "MESSAGE") == 0)
                    current()->lines.emplace_back(static_cast<const char *>(fields[i].value));
        }
        return g_log_writer_default(level, fields, n, data);
    }
    int count(const std::string &text) const
    {
        return int(std::count_if(lines.begin(), lines.end(),
                                 [&](const std::string &l) { return l.find(text) != std::string::npos; }));
    }
};

// A grey QUIC image has no canvas format: it is refused before the codec
// sizes its rows from the header (the rows stay at the ordinary image's
// width), and a server sending such images without end is told of at the
// 1st, 2nd, 4th, 8th... refusal only: every warning the draws log is
// counted, not only the refusal's own line. Ordinary images go on drawing.
TEST(QuicImages, GreyImagesAreRefusedBeforeTheRowsAreSizedAndSaidAtPowersOfTwo)
{
    const int w = 5, h = 3, greyWidth = 4000;
    TestCanvas t(w, h);
    auto rowCapacity = [&] { return quic_row_capacity(t.canvas->quic_data.quic); };
    auto ordinary = compressed(SPICE_IMAGE_TYPE_QUIC, w, h,
                               bytesOf(quic_test_encoder::encode(QUIC_IMAGE_TYPE_RGB32, w, h, quicRgbRamp(w, h))));
    ASSERT_EQ(drawImage(t, &ordinary->image, w, h), CANVAS_STATUS_OK);
    ASSERT_EQ(rowCapacity(), w);

    std::vector<uint8_t> grey(size_t(greyWidth) * h, 7);
    auto greyImage = compressed(SPICE_IMAGE_TYPE_QUIC, greyWidth, h,
                                bytesOf(quic_test_encoder::encode(QUIC_IMAGE_TYPE_GRAY, greyWidth, h, grey)));
    WarningCapture warnings;
    for (int i = 1; i <= 20; i++) {
        EXPECT_EQ(drawImage(t, &greyImage->image, w, h), CANVAS_STATUS_REFUSED) << i;
        EXPECT_EQ(rowCapacity(), w) << "grey image " << i << " sized the rows";
    }
    // refusals 1, 2, 4, 8 and 16 of 20, each with its reason and count, and
    // nothing else: no line of the draw that found no source
    EXPECT_EQ(warnings.lines.size(), 5u);
    EXPECT_EQ(warnings.count("QUIC image of kind 1 refused"), 5);
    for (const char *n : {"(1 drawing commands refused so far)", "(2 drawing commands refused so far)",
                          "(4 drawing commands refused so far)", "(8 drawing commands refused so far)",
                          "(16 drawing commands refused so far)"})
        EXPECT_EQ(warnings.count(n), 1) << n;

    std::fill(t.pixels.begin(), t.pixels.end(), 0);
    EXPECT_EQ(drawImage(t, &ordinary->image, w, h), CANVAS_STATUS_OK);
    EXPECT_EQ(t.px(4, 2), 0x008c46f1u);
    EXPECT_EQ(warnings.lines.size(), 5u);
}

// Canvases that share a count (the surfaces of one session) count their
// refusals together, whatever the reason: a new canvas does not start the
// warnings again, a decoder's failure and the draw it leaves without a source
// are one refusal, said once with the decoder's reason.
TEST(CanvasRefusals, CanvasesSharingACountSayTheirRefusalsAtPowersOfTwo)
{
    const int w = 5, h = 3;
    CanvasRefusals shared = {};
    std::vector<uint8_t> grey(size_t(w) * h, 7);
    auto greyImage = compressed(SPICE_IMAGE_TYPE_QUIC, w, h,
                                bytesOf(quic_test_encoder::encode(QUIC_IMAGE_TYPE_GRAY, w, h, grey)));
    std::vector<uint8_t> badMagic(64, 0x5a);
    auto badQuic = compressed(SPICE_IMAGE_TYPE_QUIC, w, h, badMagic);
    auto badLz4 = compressed(SPICE_IMAGE_TYPE_LZ4, w, h, std::vector<uint8_t>{1, 8, 0xff, 0xff, 0xff, 0xff});
    auto badJpeg = compressed(SPICE_IMAGE_TYPE_JPEG, w, h, std::vector<uint8_t>{0xff, 0xd8, 0xff, 0x00, 1, 2});
    auto ordinary = compressed(SPICE_IMAGE_TYPE_QUIC, w, h,
                               bytesOf(quic_test_encoder::encode(QUIC_IMAGE_TYPE_RGB32, w, h, quicRgbRamp(w, h))));
    WarningCapture warnings;
    int refused = 0;
    for (int surface = 0; surface < 10; surface++) {
        TestCanvas t(w, h);
        canvas_share_refusals(t.canvas, &shared);
        for (Image *img : {greyImage.get(), badQuic.get(), badLz4.get(), badJpeg.get()}) {
            EXPECT_EQ(drawImage(t, &img->image, w, h), CANVAS_STATUS_REFUSED);
            refused++;
        }
        EXPECT_EQ(drawImage(t, &ordinary->image, w, h), CANVAS_STATUS_OK);
        EXPECT_EQ(t.px(4, 2), 0x008c46f1u);
    }
    EXPECT_EQ(shared.count, uint32_t(refused));
    // refusals 1, 2, 4, 8, 16 and 32 of 40
    EXPECT_EQ(warnings.lines.size(), 6u);
    for (const char *n : {"(1 drawing", "(2 drawing", "(4 drawing", "(8 drawing", "(16 drawing", "(32 drawing"})
        EXPECT_EQ(warnings.count(n), 1) << n;
    EXPECT_EQ(warnings.count("src_image != NULL"), 0);
    // the 2nd refusal is the bad QUIC stream's, with the decoder's reason
    ASSERT_GE(warnings.lines.size(), 2u);
    EXPECT_NE(warnings.lines[1].find("canvas_get_quic"), std::string::npos) << warnings.lines[1];
}

std::vector<uint8_t> jpegOf(int w, int h, uint8_t r, uint8_t g, uint8_t b)
{
    std::vector<uint8_t> rgb;
    for (int i = 0; i < w * h; i++)
        rgb.insert(rgb.end(), {r, g, b});
    tjhandle tj = tjInitCompress();
    unsigned char *buf = nullptr;
    unsigned long size = 0;
    tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &buf, &size, TJSAMP_444, 100, 0);
    std::vector<uint8_t> out(buf, buf + size);
    tjFree(buf);
    tjDestroy(tj);
    return out;
}

TEST(JpegImages, LossyCachingAndAlphaPlane)
{
    TestCanvas t(8, 8, SPICE_SURFACE_FMT_32_ARGB);
    auto img = compressed(SPICE_IMAGE_TYPE_JPEG, 8, 8, jpegOf(8, 8, 200, 100, 50));
    img->image.descriptor.flags = SPICE_IMAGE_FLAGS_CACHE_ME;
    ASSERT_EQ(drawImage(t, &img->image, 8, 8), CANVAS_STATUS_OK);
    EXPECT_NEAR(int((t.px(3, 3) >> 16) & 0xff), 200, 3);
    EXPECT_EQ(t.cache.lossy_puts, 1);
    // A lossy image cannot replace a cache entry.
    img->image.descriptor.flags = SPICE_IMAGE_FLAGS_CACHE_REPLACE_ME;
    EXPECT_EQ(drawImage(t, &img->image, 8, 8), CANVAS_STATUS_REFUSED);
    EXPECT_EQ(t.cache.replaces, 0);

    // JPEG with an LZ alpha plane (type XXXA, all 0x80).
    std::vector<uint8_t> jpeg = jpegOf(8, 8, 10, 20, 30);
    lz_test_encoder::Units u{std::vector<uint8_t>(64, 0x80), 1};
    std::vector<uint8_t> alpha = lz_test_encoder::lzHeader(10, 8, 8, 32, true);
    std::vector<uint8_t> stream = lz_test_encoder::lzStream(u, 2);
    alpha.insert(alpha.end(), stream.begin(), stream.end());
    std::vector<uint8_t> both = jpeg;
    both.insert(both.end(), alpha.begin(), alpha.end());
    auto ja = compressed(SPICE_IMAGE_TYPE_JPEG_ALPHA, 8, 8, both);
    ja->image.u.jpeg_alpha.flags = 1;
    ja->image.u.jpeg_alpha.jpeg_size = uint32_t(jpeg.size());
    TestCanvas a(8, 8, SPICE_SURFACE_FMT_32_ARGB);
    ASSERT_EQ(drawImage(a, &ja->image, 8, 8), CANVAS_STATUS_OK);
    EXPECT_EQ(a.px(5, 5) >> 24, 0x80u);

    // The alpha plane cut short: its codec error is recovered, nothing drawn.
    std::vector<uint8_t> cut(both.begin(), both.end() - 3);
    auto broken = compressed(SPICE_IMAGE_TYPE_JPEG_ALPHA, 8, 8, cut);
    broken->image.u.jpeg_alpha.flags = 1;
    broken->image.u.jpeg_alpha.jpeg_size = uint32_t(jpeg.size());
    TestCanvas b(8, 8, SPICE_SURFACE_FMT_32_ARGB);
    EXPECT_EQ(drawImage(b, &broken->image, 8, 8), CANVAS_STATUS_REFUSED);
    EXPECT_EQ(b.px(5, 5), 0u);
    // Orientation differing from the flag: refused.
    ja->image.u.jpeg_alpha.flags = 0;
    EXPECT_EQ(drawImage(b, &ja->image, 8, 8), CANVAS_STATUS_REFUSED);
    // A JPEG size beyond the data: refused.
    ja->image.u.jpeg_alpha.jpeg_size = uint32_t(both.size() + 1);
    EXPECT_EQ(drawImage(b, &ja->image, 8, 8), CANVAS_STATUS_REFUSED);
}

} // namespace

namespace {

// A plain copy of a whole image may be decoded straight into the canvas; a
// clipped one goes through a decoded image. Either way the box holds the
// decoded image's pixels bit for bit (all 32 bits) and nothing outside the
// box changes, for every image kind and orientation, on a canvas as wide as
// the image (rows back to back) and on a wider one.
TEST(InPlaceDecoding, GivesTheDecodedImageBitForBit)
{
    const int w = 23, h = 9;
    std::vector<uint32_t> px(size_t(w) * h);
    std::vector<uint8_t> rgb;
    for (int i = 0; i < w * h; i++) {
        px[size_t(i)] = uint32_t((i * 2654435761u) >> 8) & 0xffffff;
        rgb.insert(rgb.end(), {uint8_t(px[size_t(i)] >> 16), uint8_t(px[size_t(i)] >> 8), uint8_t(px[size_t(i)])});
    }
    auto quicBytes = [&](QuicImageType kind) {
        std::vector<uint8_t> src = rgb;
        if (kind == QUIC_IMAGE_TYPE_RGB16) {
            src.clear();
            for (uint32_t p : px) {
                uint16_t v = uint16_t(((p >> 19) & 31) << 10 | ((p >> 11) & 31) << 5 | ((p >> 3) & 31));
                src.insert(src.end(), {uint8_t(v), uint8_t(v >> 8)});
            }
        }
        return bytesOf(quic_test_encoder::encode(kind, w, h, src));
    };
    std::vector<uint8_t> plt = lz_test_encoder::lzHeader(5, w, h, w, true);
    // literal runs of at most 32 palette indexes (control byte: run length - 1)
    for (int i = 0; i < w * h; i += 32) {
        int n = std::min(32, w * h - i);
        plt.push_back(uint8_t(n - 1));
        for (int k = 0; k < n; k++)
            plt.push_back(uint8_t((i + k) % 3));
    }
    struct Case {
        const char *name;
        uint8_t type;
        std::vector<uint8_t> data;
    };
    const std::vector<Case> cases = {
        {"quic rgb32", SPICE_IMAGE_TYPE_QUIC, quicBytes(QUIC_IMAGE_TYPE_RGB32)},
        {"quic rgb24", SPICE_IMAGE_TYPE_QUIC, quicBytes(QUIC_IMAGE_TYPE_RGB24)},
        {"quic rgb16", SPICE_IMAGE_TYPE_QUIC, quicBytes(QUIC_IMAGE_TYPE_RGB16)},
        {"lz top-down", SPICE_IMAGE_TYPE_LZ_RGB, lz_test_encoder::lzEncodeRgb32(w, h, px, true)},
        {"lz bottom-up", SPICE_IMAGE_TYPE_LZ_RGB, lz_test_encoder::lzEncodeRgb32(w, h, px, false)},
        {"lz palette", SPICE_IMAGE_TYPE_LZ_PLT, plt},
        {"jpeg", SPICE_IMAGE_TYPE_JPEG, jpegOf(w, h, 200, 100, 50)},
    };
    auto makeImage = [&](const Case &c) {
        auto img = compressed(c.type, w, h, c.data);
        if (c.type == SPICE_IMAGE_TYPE_LZ_PLT)
            img->image.u.lz_plt.palette = img->palette({0xff102030, 0x00405060, 0x80708090});
        return img;
    };
    const uint32_t pattern = 0xdeadbeef;
    for (const Case &c : cases) {
        // the reference: the image decoded on its own
        TestCanvas ref(w, h);
        auto refImg = makeImage(c);
        pixman_image_t *decoded = canvas_get_image_internal(ref.canvas, &refImg->image, 0, 1);
        ASSERT_NE(decoded, nullptr) << c.name;
        for (int canvasWidth : {w, w + 17}) {
            for (bool clipped : {false, true}) {
                TestCanvas t(canvasWidth, h + 8);
                t.fill(pattern);
                auto img = makeImage(c);
                const int left = canvasWidth == w ? 0 : 9, top = 5;
                SpiceRect box = rect(left, top, left + w, top + h);
                SpiceCopy copy{&img->image, rect(0, 0, w, h), SPICE_ROPD_OP_PUT, 0, SpiceQMask{0, {0, 0}, nullptr}};
                // a clip of all the box but its first pixel: drawn through a decoded image
                ClipRects clip({rect(left + 1, top, left + w, top + 1), rect(left, top + 1, left + w, top + h)});
                SpiceClip none = noClip();
                t.canvas->ops->draw_copy(t.canvas, &box, clipped ? &clip.clip : &none, &copy);
                ASSERT_EQ(t.status(), CANVAS_STATUS_OK) << c.name;
                int mismatches = 0;
                for (int y = 0; y < t.height; y++) {
                    for (int x = 0; x < t.width; x++) {
                        bool inBox = x >= left && x < left + w && y >= top && y < top + h &&
                                     !(clipped && x == left && y == top);
                        // signed: a bottom-up image has a negative stride
                        uint32_t want = inBox ? pixman_image_get_data(decoded)[ptrdiff_t(y - top) *
                                                                                   (pixman_image_get_stride(decoded) / 4) +
                                                                               ptrdiff_t(x - left)]
                                              : pattern;
                        mismatches += t.px(x, y) != want;
                    }
                }
                EXPECT_EQ(mismatches, 0) << c.name << " canvas width " << canvasWidth << (clipped ? " clipped" : "");
            }
        }
        pixman_image_unref(decoded);
    }
}

TEST(Retrieval, WithoutProducingOnlySideEffectsHappen)
{
    TestCanvas t(4, 4);
    // A JPEG without cache flags is not even decoded: broken data goes unnoticed.
    auto jpeg = compressed(SPICE_IMAGE_TYPE_JPEG, 4, 4, {1, 2, 3, 4});
    EXPECT_EQ(canvas_get_image_internal(t.canvas, &jpeg->image, 1, 0), nullptr);
    EXPECT_EQ(t.status(), CANVAS_STATUS_OK);

    // A GLZ image is decoded so that the session's window holds it.
    std::vector<uint32_t> px = {1, 2, 3, 4};
    lz_test_encoder::GlzImageSpec glzImage;
    glzImage.width = 2;
    glzImage.height = 2;
    glzImage.id = 7;
    auto glz = compressed(SPICE_IMAGE_TYPE_GLZ_RGB, 2, 2, lz_test_encoder::glzEncodeRgb32(glzImage, px));
    EXPECT_EQ(canvas_get_image_internal(t.canvas, &glz->image, 1, 0), nullptr);
    EXPECT_TRUE(glz_decoder_window_has_image(t.window, 7));

    // Cache-me with produce off: decoded in its own format, cached, none returned.
    auto lz = compressed(SPICE_IMAGE_TYPE_LZ_RGB, 2, 2, lz_test_encoder::lzEncodeRgb32(2, 2, px));
    lz->image.descriptor.flags = SPICE_IMAGE_FLAGS_CACHE_ME;
    lz->image.descriptor.id = 9;
    EXPECT_EQ(canvas_get_image_internal(t.canvas, &lz->image, 0, 0), nullptr);
    ASSERT_EQ(t.cache.entries.count(9), 1u);

    // Cache-replace on a lossless image replaces the lossy entry.
    lz->image.descriptor.flags = SPICE_IMAGE_FLAGS_CACHE_REPLACE_ME;
    pixman_image_t *img = canvas_get_image_internal(t.canvas, &lz->image, 0, 1);
    ASSERT_NE(img, nullptr);
    pixman_image_unref(img);
    EXPECT_EQ(t.cache.replaces, 1);
}

TEST(Retrieval, MaskPositionAnchorsAtTheBox)
{
    // A 1x1 mask with its only pixel set, pos (2, 3), drawing anchored at
    // (10, 10): the pixel lies on canvas (8, 7).
    TestCanvas t(16, 16);
    Image m;
    m.data = {0x80, 0, 0, 0};
    m.image.descriptor.type = SPICE_IMAGE_TYPE_BITMAP;
    m.image.u.bitmap.format = SPICE_BITMAP_FMT_1BIT_BE;
    m.image.u.bitmap.flags = SPICE_BITMAP_FLAGS_TOP_DOWN;
    m.image.u.bitmap.x = 1;
    m.image.u.bitmap.y = 1;
    m.image.u.bitmap.stride = 4;
    m.image.u.bitmap.data = m.makeChunks();
    SpiceQMask mask{0, {2, 3}, &m.image};
    pixman_region32_t region;
    pixman_region32_init_rect(&region, 0, 0, 16, 16);
    canvas_mask_pixman(t.canvas, &region, &mask, 10, 10);
    EXPECT_EQ(pixman_region32_n_rects(&region), 1);
    EXPECT_TRUE(pixman_region32_contains_point(&region, 8, 7, nullptr));
    EXPECT_FALSE(pixman_region32_contains_point(&region, 9, 7, nullptr));
    pixman_region32_fini(&region);

    // A mask that is not one bit per pixel cannot cut a region: refused.
    Image eight;
    eight.data = {0xff, 0, 0, 0};
    eight.image = m.image;
    eight.image.u.bitmap.format = SPICE_BITMAP_FMT_8BIT;
    eight.image.u.bitmap.data = eight.makeChunks();
    SpiceQMask bad{0, {0, 0}, &eight.image};
    pixman_region32_init_rect(&region, 0, 0, 16, 16);
    canvas_mask_pixman(t.canvas, &region, &bad, 0, 0);
    EXPECT_EQ(t.status(), CANVAS_STATUS_REFUSED);
    EXPECT_FALSE(pixman_region32_not_empty(&region)); // nothing is drawn unmasked
    pixman_region32_fini(&region);
}

} // namespace

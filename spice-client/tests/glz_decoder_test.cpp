// GLZ decoder and its window: decoding into surfaces, references into
// earlier images, the window's bookkeeping, refusal of damaged images and
// of everything that depends on them, and the bounded wait for an image
// that another channel decodes (with a fake wait and with real coroutines).
#include <gtest/gtest.h>

#include <functional>

#include "lz_encoder.h"

extern "C" {
#include "canvas_utils.h"
#include "gio-coroutine.h"
#include "glz_decoder.h"
}

using namespace lz_test_encoder;

namespace {

std::vector<uint32_t> picture(uint32_t w, uint32_t h, unsigned seed)
{
    std::vector<uint32_t> px(size_t(w) * h);
    unsigned s = seed;
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            s = s * 1103515245u + 12345u;
            px[size_t(y) * w + x] = ((x / 8 + y / 8) % 2) ? 0x204060 : (s >> 8) & 0xFFFFFF;
        }
    return px;
}

// Pixels of a decoded surface in display order (top row first), top byte kept.
std::vector<uint32_t> pixels(pixman_image_t *img)
{
    int w = pixman_image_get_width(img), h = pixman_image_get_height(img);
    int stride = pixman_image_get_stride(img);
    auto *data = reinterpret_cast<uint8_t *>(pixman_image_get_data(img));
    std::vector<uint32_t> out;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            uint32_t v;
            std::memcpy(&v, data + ptrdiff_t(y) * stride + x * 4, 4);
            out.push_back(v);
        }
    return out;
}

class Glz : public ::testing::Test {
protected:
    void SetUp() override
    {
        window = glz_decoder_window_new();
        glz_decoder_window_set_wait_func(window, &Glz::fakeWait, this);
        decoder = glz_decoder_new(window);
    }
    void TearDown() override
    {
        glz_decoder_destroy(decoder);
        glz_decoder_window_destroy(window);
    }
    // Returns the decoded image (caller's reference) or nullptr.
    pixman_image_t *decode(const std::vector<uint8_t> &data, const SpicePalette *pal = nullptr)
    {
        pixman_image_t *slot = reinterpret_cast<pixman_image_t *>(0x1);
        gboolean ok = decoder->ops->decode(decoder, data.data(), data.size(), pal, &slot);
        EXPECT_EQ(ok != FALSE, slot != nullptr);
        return slot;
    }
    bool decodeAndDrop(const std::vector<uint8_t> &data)
    {
        pixman_image_t *img = decode(data);
        if (img)
            pixman_image_unref(img);
        return img != nullptr;
    }
    static void fakeWait(GlzWindowCondition cond, gpointer data, guint timeout, gpointer self)
    {
        Glz *t = static_cast<Glz *>(self);
        t->waits++;
        t->lastTimeout = timeout;
        if (t->onWait)
            t->onWait();
        (void)cond(data);
    }
    GlzDecoderWindow *window = nullptr;
    GlzDecoder *decoder = nullptr;
    int waits = 0;
    guint lastTimeout = 0;
    std::function<void()> onWait;
};

GlzImageSpec shape(uint64_t id, uint32_t w, uint32_t h, uint32_t dist = 0, bool topDown = true)
{
    GlzImageSpec s;
    s.id = id;
    s.width = w;
    s.height = h;
    s.winHeadDist = dist;
    s.topDown = topDown;
    return s;
}

TEST_F(Glz, DecodesTopDownAndBottomUp)
{
    std::vector<uint32_t> px = picture(37, 11, 1);
    for (bool topDown : {true, false}) {
        pixman_image_t *img = decode(glzEncodeRgb32(shape(topDown ? 0 : 1, 37, 11, 0, topDown), px));
        ASSERT_NE(img, nullptr);
        EXPECT_EQ(pixman_image_get_format(img), PIXMAN_x8r8g8b8);
        EXPECT_EQ(pixman_image_get_stride(img), topDown ? 148 : -148);
        std::vector<uint32_t> got = pixels(img);
        // The stream's first row is the top row of a top-down image and the
        // bottom row of a bottom-up one.
        for (uint32_t y = 0; y < 11; y++)
            for (uint32_t x = 0; x < 37; x++) {
                uint32_t srcRow = topDown ? y : 10 - y;
                ASSERT_EQ(got[y * 37 + x], px[srcRow * 37 + x]) << x << "," << y;
            }
        pixman_image_unref(img);
    }
}

TEST_F(Glz, ReferencesIntoEarlierImages)
{
    std::vector<uint32_t> a = picture(64, 32, 2), b = a;
    for (size_t i = 100; i < 400; i++)
        b[i] = 0x00ABCDEF;
    ASSERT_TRUE(decodeAndDrop(glzEncodeRgb32(shape(10, 64, 32), a)));
    std::vector<uint8_t> enc = glzEncodeRgb32(shape(11, 64, 32, 1), b, &a, 1);
    EXPECT_LT(enc.size(), 200u);  // nearly all of it comes from image 10
    pixman_image_t *img = decode(enc);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(pixels(img), b);
    pixman_image_unref(img);
    EXPECT_EQ(waits, 0);
}

TEST_F(Glz, HandAssembledReferenceForms)
{
    // Image 64 (4 pixels), then image 128 = literal, then a short-form
    // reference 64 images back (B = 0x40, one more byte 0x01) to pixels 1..2,
    // then a long-form reference to the current image with the extra offset
    // byte (offset bits 17+ are 0 here, so it points 1 pixel back).
    std::vector<uint32_t> base = {0x010101, 0x020202, 0x030303, 0x040404};
    ASSERT_TRUE(decodeAndDrop(glzEncodeRgb32(shape(64, 4, 1), base)));
    std::vector<uint8_t> d = glzHeader(shape(128, 4, 1, 64));
    d.insert(d.end(), {0, 0x09, 0x09, 0x09});         // literal 0x090909
    d.insert(d.end(), {0x40 | 1, 0x00, 0x40, 0x01});  // L=2, ofs 1, dist 0 + (1 << 6) = 64
    d.insert(d.end(), {0x20 | 0x10, 0x00, 0x20, 0x00});  // long form, B bit 5: extra byte 0
    pixman_image_t *img = decode(d);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(pixels(img), (std::vector<uint32_t>{0x090909, 0x020202, 0x030303, 0x030303}));
    pixman_image_unref(img);
}

TEST_F(Glz, DistanceByteComesBeforeExtraOffsetByte)
{
    // B = 0x61: n = 1 distance byte, bit 5 (extra offset byte), offset bits 12-16 = 1.
    std::vector<uint32_t> big = picture(70000, 2, 3);
    ASSERT_TRUE(decodeAndDrop(glzEncodeRgb32(shape(5, 70000, 2), big)));
    std::vector<uint8_t> d = glzHeader(shape(6, 2, 1, 1));
    // offset = 0x1000 + (1 << 17) = 135168, distance 1
    d.insert(d.end(), {0x40 | 0x10, 0x00, 0x61, 0x01, 0x01});  // L=2
    pixman_image_t *img = decode(d);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(pixels(img), (std::vector<uint32_t>{big[135168], big[135169]}));
    pixman_image_unref(img);
}

struct Palette {
    std::vector<uint8_t> storage;
    SpicePalette *get() { return reinterpret_cast<SpicePalette *>(storage.data()); }
    explicit Palette(std::vector<uint32_t> ents) : storage(sizeof(SpicePalette) + ents.size() * 4)
    {
        get()->num_ents = uint16_t(ents.size());
        std::memcpy(get()->ents, ents.data(), ents.size() * 4);
    }
};

TEST_F(Glz, PaletteAnd16BitAndAlphaImages)
{
    Palette pal({0x000000, 0xFFFFFF});
    GlzImageSpec s = shape(0, 10, 1);
    s.type = 2;  // PLT1_BE, stride 2 -> 16 decoded pixels per row
    s.stride = 2;
    std::vector<uint8_t> d = glzHeader(s);
    d.insert(d.end(), {1, 0x80, 0x01});
    pixman_image_t *img = decode(d, pal.get());
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(pixman_image_get_stride(img), 64);
    std::vector<uint32_t> got = pixels(img);
    EXPECT_EQ(got[0], 0xFFFFFFu);
    EXPECT_EQ(got[1], 0u);
    EXPECT_EQ(got[7], 0u);
    EXPECT_EQ(got[8], 0u);
    pixman_image_unref(img);
    // Without a palette the same image is refused.
    s.id = 1;
    d = glzHeader(s);
    d.insert(d.end(), {1, 0x80, 0x01});
    EXPECT_EQ(decode(d), nullptr);

    s = shape(2, 2, 1);
    s.type = 6;
    d = glzHeader(s);
    d.insert(d.end(), {1, 0x7F, 0xFF, 0x04, 0x21});
    img = decode(d);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(pixels(img), (std::vector<uint32_t>{0xFFFFFF, 0x080808}));
    pixman_image_unref(img);

    s = shape(3, 2, 1);
    s.type = 9;
    d = glzHeader(s);
    d.insert(d.end(), {1, 1, 2, 3, 4, 5, 6, 1, 0x80, 0xFF});
    img = decode(d);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(pixman_image_get_format(img), PIXMAN_a8r8g8b8);
    EXPECT_EQ(pixels(img), (std::vector<uint32_t>{0x80030201, 0xFF060504}));
    pixman_image_unref(img);
}

TEST_F(Glz, AlphaPassReferencesCopyOnlyAlpha)
{
    GlzImageSpec s = shape(0, 3, 1);
    s.type = 9;
    std::vector<uint8_t> d = glzHeader(s);
    d.insert(d.end(), {2, 1, 2, 3, 4, 5, 6, 7, 8, 9, 2, 0x10, 0x20, 0x30});
    ASSERT_TRUE(decodeAndDrop(d));
    s.id = 1;
    s.winHeadDist = 1;
    d = glzHeader(s);
    // colour: a literal of 3 pixels; alpha: 3 bytes (L = 1, + 2) from image 0, pixel 0
    d.insert(d.end(), {2, 0x41, 0x42, 0x43, 0x51, 0x52, 0x53, 0x61, 0x62, 0x63, 0x20, 0x00, 0x01});
    pixman_image_t *img = decode(d);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(pixels(img), (std::vector<uint32_t>{0x10434241, 0x20535251, 0x30636261}));
    pixman_image_unref(img);
}

TEST_F(Glz, WindowReleasesWhatTheDictionaryNoLongerCovers)
{
    std::vector<uint32_t> px = picture(4, 4, 4);
    ASSERT_TRUE(decodeAndDrop(glzEncodeRgb32(shape(0, 4, 4, 0), px)));
    ASSERT_TRUE(decodeAndDrop(glzEncodeRgb32(shape(1, 4, 4, 1), px)));
    ASSERT_TRUE(decodeAndDrop(glzEncodeRgb32(shape(2, 4, 4, 1), px)));
    EXPECT_FALSE(glz_decoder_window_has_image(window, 0));
    EXPECT_TRUE(glz_decoder_window_has_image(window, 1));
    EXPECT_TRUE(glz_decoder_window_has_image(window, 2));
}

TEST_F(Glz, TailFollowsArrivalOrder)
{
    std::vector<uint32_t> px = picture(4, 4, 4);
    ASSERT_TRUE(decodeAndDrop(glzEncodeRgb32(shape(0, 4, 4, 0), px)));
    EXPECT_EQ(glz_decoder_window_get_tail_gets(window), 1u);
    ASSERT_TRUE(decodeAndDrop(glzEncodeRgb32(shape(2, 4, 4, 2), px)));
    EXPECT_EQ(glz_decoder_window_get_tail_gets(window), 1u);
    ASSERT_TRUE(decodeAndDrop(glzEncodeRgb32(shape(1, 4, 4, 1), px)));
    EXPECT_EQ(glz_decoder_window_get_tail_gets(window), 2u);
    ASSERT_TRUE(decodeAndDrop(glzEncodeRgb32(shape(3, 4, 4, 3), px)));
    EXPECT_EQ(glz_decoder_window_get_tail_gets(window), 4u);
}

TEST_F(Glz, SlotArrayDoublesAndClearKeepsReleasePosition)
{
    std::vector<uint32_t> px = picture(2, 2, 4);
    ASSERT_TRUE(decodeAndDrop(glzEncodeRgb32(shape(0, 2, 2, 0), px)));
    ASSERT_TRUE(decodeAndDrop(glzEncodeRgb32(shape(16, 2, 2, 16), px)));
    EXPECT_EQ(glz_decoder_window_get_n_slots(window), 32u);
    EXPECT_TRUE(glz_decoder_window_has_image(window, 0));
    EXPECT_TRUE(glz_decoder_window_has_image(window, 16));
    ASSERT_TRUE(decodeAndDrop(glzEncodeRgb32(shape(17, 2, 2, 2), px)));  // releases below 15
    guint64 oldest = glz_decoder_window_get_oldest(window);
    glz_decoder_window_clear(window);
    EXPECT_EQ(glz_decoder_window_get_tail_gets(window), 0u);
    EXPECT_EQ(glz_decoder_window_get_oldest(window), oldest);
    EXPECT_EQ(glz_decoder_window_get_n_slots(window), 16u);
    EXPECT_FALSE(glz_decoder_window_has_image(window, 16));
    EXPECT_EQ(glz_decoder_window_get_bytes(window), 0u);
}

TEST_F(Glz, FarReleaseJumpIsBounded)
{
    std::vector<uint32_t> px = picture(2, 2, 4);
    ASSERT_TRUE(decodeAndDrop(glzEncodeRgb32(shape(0, 2, 2, 0), px)));
    // tail stays at 1, so the release is keyed to image 0; then a huge id
    // whose own release would be astronomically far.
    ASSERT_TRUE(decodeAndDrop(glzEncodeRgb32(shape(1, 2, 2, 0), px)));
    ASSERT_TRUE(decodeAndDrop(glzEncodeRgb32(shape(2, 2, 2, 0), px)));
    ASSERT_TRUE(decodeAndDrop(glzEncodeRgb32(shape(1ull << 60, 2, 2, 0), px)));
    EXPECT_TRUE(glz_decoder_window_has_image(window, 1ull << 60));
}

TEST_F(Glz, WindowIsCapped)
{
    glz_decoder_window_set_max_bytes(window, 3 * 64 * 64 * 4);
    std::vector<uint32_t> px = picture(64, 64, 6);
    for (uint64_t id = 0; id < 6; id++)
        ASSERT_TRUE(decodeAndDrop(glzEncodeRgb32(shape(id, 64, 64, uint32_t(id)), px)));
    EXPECT_LE(glz_decoder_window_get_bytes(window), size_t(3 * 64 * 64 * 4));
    EXPECT_FALSE(glz_decoder_window_has_image(window, 0));
    EXPECT_TRUE(glz_decoder_window_has_image(window, 5));
    // An image that still references a dropped one is refused.
    std::vector<uint8_t> d = glzEncodeRgb32(shape(6, 64, 64, 6), px, &px, 6);
    EXPECT_EQ(decode(d), nullptr);
}

TEST_F(Glz, DamagedImageStaysOutAndSpreadsNoFurther)
{
    std::vector<uint32_t> a = picture(32, 8, 7);
    std::vector<uint8_t> good = glzEncodeRgb32(shape(0, 32, 8), a);
    std::vector<uint8_t> cut(good.begin(), good.end() - 5);
    EXPECT_EQ(decode(cut), nullptr);
    EXPECT_FALSE(glz_decoder_window_has_image(window, 0));
    // Image 1 refers to the failed image 0: refused at once, without waiting.
    EXPECT_EQ(decode(glzEncodeRgb32(shape(1, 32, 8, 1), a, &a, 1)), nullptr);
    EXPECT_EQ(waits, 0);
    EXPECT_FALSE(glz_decoder_window_has_image(window, 1));
    // An unrelated image still decodes.
    EXPECT_TRUE(decodeAndDrop(glzEncodeRgb32(shape(2, 32, 8, 0), a)));
}

TEST_F(Glz, MissingImageIsWaitedForWithATimeout)
{
    std::vector<uint32_t> a = picture(16, 4, 8);
    std::vector<uint8_t> second = glzEncodeRgb32(shape(1, 16, 4, 1), a, &a, 1);
    EXPECT_EQ(decode(second), nullptr);
    EXPECT_EQ(waits, 1);
    EXPECT_EQ(lastTimeout, guint(GLZ_WINDOW_WAIT_TIMEOUT_MS));
}

TEST_F(Glz, ImageArrivingDuringTheWaitIsUsed)
{
    std::vector<uint32_t> a = picture(16, 4, 8);
    std::vector<uint8_t> first = glzEncodeRgb32(shape(0, 16, 4), a);
    std::vector<uint8_t> second = glzEncodeRgb32(shape(1, 16, 4, 1), a, &a, 1);
    GlzDecoder *other = glz_decoder_new(window);  // another display channel's
    onWait = [&] {
        pixman_image_t *slot = nullptr;
        ASSERT_TRUE(other->ops->decode(other, first.data(), first.size(), nullptr, &slot));
        pixman_image_unref(slot);
    };
    pixman_image_t *img = decode(second);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(pixels(img), a);
    EXPECT_EQ(waits, 1);
    pixman_image_unref(img);
    glz_decoder_destroy(other);
}

struct HostileCase {
    const char *name;
    std::vector<uint8_t> data;
};

std::vector<uint8_t> header(uint8_t typeByte, uint32_t w, uint32_t h, uint32_t stride, std::vector<uint8_t> tail = {})
{
    std::vector<uint8_t> out;
    putBe32(out, 0x20205A4C);
    putBe32(out, 0x00010001);
    out.push_back(typeByte);
    putBe32(out, w);
    putBe32(out, h);
    putBe32(out, stride);
    putBe32(out, 0);
    putBe32(out, 3);
    putBe32(out, 0);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

const HostileCase kHostile[] = {
    {"empty", {}},
    {"short_header", {0x20, 0x20, 0x5A, 0x4C, 0, 1, 0, 1}},
    {"bad_magic", [] { auto d = header(0x18, 1, 1, 4, {0, 1, 2, 3}); d[0] = 0; return d; }()},
    {"bad_version", [] { auto d = header(0x18, 1, 1, 4, {0, 1, 2, 3}); d[7] = 2; return d; }()},
    {"type_zero", header(0x10, 1, 1, 4, {0, 1, 2, 3})},
    {"type_xxxa", header(0x1A, 1, 1, 4, {0, 1})},
    {"type_a8", header(0x1B, 1, 1, 4, {0, 1})},
    {"zero_width", header(0x18, 0, 1, 0, {0, 1, 2, 3})},
    {"zero_height", header(0x18, 1, 0, 4, {0, 1, 2, 3})},
    {"huge_size", header(0x18, 0xFFFFFFFF, 0xFFFFFFFF, 4, {0, 1, 2, 3})},
    {"size_past_data", header(0x18, 4096, 4096, 16384, {0, 1, 2, 3})},
    {"plt_stride_short", header(0x15, 10, 1, 5, {0, 1})},
    {"truncated_literal", header(0x18, 4, 1, 16, {3, 1, 2, 3})},
    {"truncated_reference", header(0x18, 4, 1, 16, {0, 1, 2, 3, 0x60})},
    {"reference_before_start", header(0x18, 4, 1, 16, {0, 1, 2, 3, 0x60, 0x01, 0x00})},
    {"reference_past_end", header(0x18, 4, 1, 16, {0, 1, 2, 3, 0xE0, 0x00, 0x00, 0x00})},
    {"literal_past_end", header(0x18, 2, 1, 8, {2, 1, 2, 3, 4, 5, 6, 7, 8, 9})},
    {"reference_before_id_zero", header(0x18, 2, 1, 8, {0x40, 0x00, 0x3F})},
    {"missing_image", header(0x18, 2, 1, 8, {0x40, 0x00, 0x01})},
};

class GlzHostile : public Glz, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(GlzHostile, IsRefused)
{
    EXPECT_EQ(decode(GetParam().data), nullptr);
    EXPECT_FALSE(glz_decoder_window_has_image(window, 3));
    // The decoder and window go on working.
    std::vector<uint32_t> px = picture(3, 3, 1);
    pixman_image_t *img = decode(glzEncodeRgb32(shape(4, 3, 3), px));
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(pixels(img), px);
    pixman_image_unref(img);
}

INSTANTIATE_TEST_SUITE_P(Headers, GlzHostile, ::testing::ValuesIn(kHostile),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- real coroutines ----------------------------------------------------

struct ChannelTask {
    GCoroutine co{};
    GlzDecoder *decoder = nullptr;
    std::vector<uint8_t> data;
    pixman_image_t *result = nullptr;
    bool done = false;
};

void *runDecode(void *arg)
{
    auto *t = static_cast<ChannelTask *>(arg);
    t->decoder->ops->decode(t->decoder, t->data.data(), t->data.size(), nullptr, &t->result);
    t->done = true;
    return nullptr;
}

class GlzCoroutine : public ::testing::Test {
protected:
    void SetUp() override { window = glz_decoder_window_new(); }
    void TearDown() override { glz_decoder_window_destroy(window); }
    void start(ChannelTask &t)
    {
        t.co.coroutine.entry = runDecode;
        t.co.coroutine.stack_size = 1 << 20;
        ASSERT_EQ(coroutine_init(&t.co.coroutine), 0);
        coroutine_yieldto(&t.co.coroutine, &t);
    }
    GlzDecoderWindow *window = nullptr;
};

TEST_F(GlzCoroutine, WaitingChannelResumesWhenAnotherDecodesTheImage)
{
    std::vector<uint32_t> a = picture(16, 4, 9);
    ChannelTask waiting;
    waiting.decoder = glz_decoder_new(window);
    waiting.data = glzEncodeRgb32(shape(1, 16, 4, 1), a, &a, 1);
    start(waiting);
    ASSERT_FALSE(waiting.done);  // suspended on image 0

    GlzDecoder *other = glz_decoder_new(window);
    std::vector<uint8_t> first = glzEncodeRgb32(shape(0, 16, 4), a);
    pixman_image_t *slot = nullptr;
    ASSERT_TRUE(other->ops->decode(other, first.data(), first.size(), nullptr, &slot));
    pixman_image_unref(slot);

    gint64 deadline = g_get_monotonic_time() + 2 * G_USEC_PER_SEC;
    while (!waiting.done && g_get_monotonic_time() < deadline)
        g_main_context_iteration(nullptr, TRUE);
    ASSERT_TRUE(waiting.done);
    ASSERT_NE(waiting.result, nullptr);
    EXPECT_EQ(pixels(waiting.result), a);
    pixman_image_unref(waiting.result);
    glz_decoder_destroy(other);
    glz_decoder_destroy(waiting.decoder);
}

TEST_F(GlzCoroutine, WaitForAnImageThatNeverComesEnds)
{
    glz_decoder_window_set_wait_timeout(window, 100);
    std::vector<uint32_t> a = picture(8, 2, 9);
    ChannelTask waiting;
    waiting.decoder = glz_decoder_new(window);
    waiting.data = glzEncodeRgb32(shape(1, 8, 2, 1), a, &a, 1);
    gint64 begin = g_get_monotonic_time();
    start(waiting);
    gint64 deadline = begin + 3 * G_USEC_PER_SEC;
    while (!waiting.done && g_get_monotonic_time() < deadline)
        g_main_context_iteration(nullptr, TRUE);
    ASSERT_TRUE(waiting.done);
    EXPECT_EQ(waiting.result, nullptr);
    EXPECT_GE(g_get_monotonic_time() - begin, 90 * 1000);
    glz_decoder_destroy(waiting.decoder);
}

TEST_F(GlzCoroutine, OutsideACoroutineNothingIsWaitedFor)
{
    std::vector<uint32_t> a = picture(8, 2, 9);
    GlzDecoder *d = glz_decoder_new(window);
    std::vector<uint8_t> data = glzEncodeRgb32(shape(1, 8, 2, 1), a, &a, 1);
    pixman_image_t *slot = nullptr;
    gint64 begin = g_get_monotonic_time();
    EXPECT_FALSE(d->ops->decode(d, data.data(), data.size(), nullptr, &slot));
    EXPECT_LT(g_get_monotonic_time() - begin, 1 * G_USEC_PER_SEC);
    glz_decoder_destroy(d);
}

} // namespace

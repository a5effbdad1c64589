// Decoding speed of the SPICE image decoders on a 1080p desktop-like
// picture, each against a reference decoder of the same pixels in the same
// run:
//   QUIC            vs TurboJPEG decoding a JPEG of the picture (MP/s)
//   LZ, GLZ         vs LZ4_decompress_safe of the same pixels (output MB/s)
//   JPEG (our path) vs tjDecompress2 to BGRX of the same bytes
// The QUIC, LZ and GLZ streams come from the reference encoders of the
// tests (the library itself only decodes).
#include <benchmark/benchmark.h>

#include <lz4.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench_ratio.h"
#include "codec_test_util.h"
#include "lz_encoder.h"
#include "quic_encoder.h"

extern "C" {
#include "glz_decoder.h"
#include "jpeg_decoder.h"
#include "lz.h"
#include "quic.h"
}

namespace {

constexpr int kW = 1920, kH = 1080;

// A desktop: background gradient, windows with title bars and flat panels,
// lines of text-like glyphs, a photo-like smooth area and icons.
const std::vector<uint32_t> &desktop()
{
    static std::vector<uint32_t> px = [] {
        std::vector<uint32_t> p(size_t(kW) * kH);
        for (int y = 0; y < kH; y++)
            for (int x = 0; x < kW; x++)
                p[size_t(y) * kW + x] = uint32_t(0x20 + y / 16) << 16 | uint32_t(0x40 + y / 12) << 8 | 0x90;
        auto rect = [&](int x0, int y0, int x1, int y1, uint32_t c) {
            for (int y = y0; y < y1; y++)
                for (int x = x0; x < x1; x++)
                    p[size_t(y) * kW + x] = c;
        };
        unsigned s = 12345;
        auto rnd = [&] { s = s * 1103515245u + 12345u; return s >> 8; };
        // windows
        const int win[][4] = {{60, 40, 1100, 760}, {900, 300, 1860, 1000}, {200, 600, 800, 1040}};
        for (auto &w : win) {
            rect(w[0], w[1], w[2], w[3], 0xF4F4F4);
            rect(w[0], w[1], w[2], w[1] + 30, 0x2B5797);
            // text lines
            for (int ty = w[1] + 50; ty + 14 < w[3]; ty += 20) {
                int len = int(rnd() % unsigned(w[2] - w[0] - 40));
                for (int tx = w[0] + 20; tx < w[0] + 20 + len; tx += 8) {
                    unsigned glyph = rnd();
                    for (int gy = 0; gy < 12; gy++)
                        for (int gx = 0; gx < 7; gx++)
                            if ((glyph >> ((gy * 7 + gx) % 24)) & 1 && (gy + gx) % 3)
                                p[size_t(ty + gy) * kW + tx + gx] = 0x202020 + (gx == 0 ? 0x404040 : 0);
                }
            }
        }
        // a photo: smooth colour field with mild noise
        for (int y = 80; y < 400; y++)
            for (int x = 1200; x < 1800; x++) {
                int r = 128 + int(100 * std::sin(x * 0.013) * std::cos(y * 0.021)) + int(rnd() % 9) - 4;
                int g = 120 + int(90 * std::sin((x + y) * 0.011)) + int(rnd() % 9) - 4;
                int b = 100 + int(80 * std::cos(x * 0.007 - y * 0.017)) + int(rnd() % 9) - 4;
                p[size_t(y) * kW + x] = uint32_t(std::clamp(r, 0, 255)) << 16 |
                                        uint32_t(std::clamp(g, 0, 255)) << 8 | uint32_t(std::clamp(b, 0, 255));
            }
        // taskbar with icons
        rect(0, kH - 40, kW, kH, 0x1E1E1E);
        for (int i = 0; i < 12; i++)
            rect(10 + i * 44, kH - 34, 38 + i * 44, kH - 6, 0x3080C0 + uint32_t(i) * 0x0A0500);
        return p;
    }();
    return px;
}

std::vector<uint8_t> desktopRgb()
{
    std::vector<uint8_t> rgb;
    rgb.reserve(size_t(kW) * kH * 3);
    for (uint32_t v : desktop()) {
        rgb.push_back(uint8_t(v >> 16));
        rgb.push_back(uint8_t(v >> 8));
        rgb.push_back(uint8_t(v));
    }
    return rgb;
}

const std::vector<uint8_t> &jpegOfDesktop()
{
    static std::vector<uint8_t> jpeg = [] {
        std::vector<uint8_t> rgb = desktopRgb();
        tjhandle tj = tjInitCompress();
        unsigned char *buf = nullptr;
        unsigned long size = 0;
        tjCompress2(tj, rgb.data(), kW, 0, kH, TJPF_RGB, &buf, &size, TJSAMP_420, 85, 0);
        std::vector<uint8_t> out(buf, buf + size);
        tjFree(buf);
        tjDestroy(tj);
        return out;
    }();
    return jpeg;
}

// ---- QUIC ---------------------------------------------------------------

void BM_QuicDecode(benchmark::State &state)
{
    std::vector<uint8_t> rgb = desktopRgb();
    std::vector<uint32_t> words = quic_test_encoder::encode(QUIC_IMAGE_TYPE_RGB32, kW, kH, rgb);
    codec_test::QuicUser user;
    QuicCodec *codec = quic_create(&user.cb);
    std::vector<uint8_t> out(size_t(kW) * kH * 4);
    for (auto _ : state) {
        QuicImageType type;
        int w, h;
        if (setjmp(user.jump) || quic_decode_begin(codec, words.data(), unsigned(words.size()), kW, kH, &type, &w, &h) ||
            quic_decode(codec, QUIC_IMAGE_TYPE_RGB32, out.data() + size_t(kW) * 4 * (kH - 1), -kW * 4)) {
            state.SkipWithError("QUIC decode failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kW * kH);
    state.counters["stream_bytes"] = double(words.size() * 4);
    quic_destroy(codec);
}
BENCHMARK(BM_QuicDecode)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_TurboJpegDecode(benchmark::State &state)
{
    const std::vector<uint8_t> &jpeg = jpegOfDesktop();
    tjhandle tj = tjInitDecompress();
    std::vector<uint8_t> out(size_t(kW) * kH * 4);
    for (auto _ : state) {
        if (tjDecompress2(tj, jpeg.data(), jpeg.size(), out.data(), kW, kW * 4, kH, TJPF_BGRX, 0)) {
            state.SkipWithError("tjDecompress2 failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kW * kH);
    state.SetBytesProcessed(state.iterations() * kW * kH * 4);
    state.counters["stream_bytes"] = double(jpeg.size());
    tjDestroy(tj);
}
BENCHMARK(BM_TurboJpegDecode)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// ---- JPEG through our decoder --------------------------------------------

void BM_JpegDecode(benchmark::State &state)
{
    std::vector<uint8_t> jpeg = jpegOfDesktop();
    JpegDecoder *dec = jpeg_decoder_new();
    std::vector<uint8_t> out(size_t(kW) * kH * 4);
    for (auto _ : state) {
        int w, h;
        if (!dec->ops->begin_decode(dec, jpeg.data(), int(jpeg.size()), &w, &h) ||
            !dec->ops->decode(dec, out.data(), kW * 4, JPEG_DECODER_FORMAT_32BIT)) {
            state.SkipWithError("JPEG decode failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kW * kH);
    state.SetBytesProcessed(state.iterations() * kW * kH * 4);
    jpeg_decoder_destroy(dec);
}
BENCHMARK(BM_JpegDecode)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// ---- LZ, GLZ and LZ4 -------------------------------------------------------

void BM_LzDecode(benchmark::State &state)
{
    std::vector<uint8_t> data = lz_test_encoder::lzEncodeRgb32(kW, kH, desktop());
    codec_test::LzUser user;
    LzCodec *codec = lz_create(&user.cb);
    std::vector<uint8_t> out(size_t(kW) * kH * 4);
    for (auto _ : state) {
        LzImageType type;
        int w, h, n, td;
        if (setjmp(user.jump)) {
            state.SkipWithError("LZ decode failed");
            break;
        }
        lz_decode_begin(codec, data.data(), unsigned(data.size()), &type, &w, &h, &n, &td, nullptr);
        lz_decode(codec, LZ_IMAGE_TYPE_RGB32, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * kW * kH * 4);
    state.counters["stream_bytes"] = double(data.size());
    lz_destroy(codec);
}
BENCHMARK(BM_LzDecode)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_GlzDecode(benchmark::State &state)
{
    lz_test_encoder::GlzImageSpec shape;
    shape.width = kW;
    shape.height = kH;
    std::vector<uint8_t> data = lz_test_encoder::glzEncodeRgb32(shape, desktop());
    GlzDecoderWindow *window = glz_decoder_window_new();
    GlzDecoder *dec = glz_decoder_new(window);
    for (auto _ : state) {
        pixman_image_t *img = nullptr;
        if (!dec->ops->decode(dec, data.data(), data.size(), nullptr, &img)) {
            state.SkipWithError("GLZ decode failed");
            break;
        }
        pixman_image_unref(img);
    }
    state.SetBytesProcessed(state.iterations() * kW * kH * 4);
    state.counters["stream_bytes"] = double(data.size());
    glz_decoder_destroy(dec);
    glz_decoder_window_destroy(window);
}
BENCHMARK(BM_GlzDecode)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// A following frame that mostly repeats the previous one: references into
// the earlier image dominate.
void BM_GlzDecodeNextFrame(benchmark::State &state)
{
    std::vector<uint32_t> first = desktop(), second = first;
    for (int y = 300; y < 500; y++)
        for (int x = 100; x < 700; x++)
            second[size_t(y) * kW + x] ^= 0x00FFFFFF;
    lz_test_encoder::GlzImageSpec shape;
    shape.width = kW;
    shape.height = kH;
    std::vector<uint8_t> d0 = lz_test_encoder::glzEncodeRgb32(shape, first);
    GlzDecoderWindow *window = glz_decoder_window_new();
    GlzDecoder *dec = glz_decoder_new(window);
    pixman_image_t *img = nullptr;
    dec->ops->decode(dec, d0.data(), d0.size(), nullptr, &img);
    pixman_image_unref(img);
    shape.id = 1;
    shape.winHeadDist = 1;
    std::vector<uint8_t> d1 = lz_test_encoder::glzEncodeRgb32(shape, second, &first, 1);
    for (auto _ : state) {
        if (!dec->ops->decode(dec, d1.data(), d1.size(), nullptr, &img)) {
            state.SkipWithError("GLZ decode failed");
            break;
        }
        pixman_image_unref(img);
    }
    state.SetBytesProcessed(state.iterations() * kW * kH * 4);
    state.counters["stream_bytes"] = double(d1.size());
    glz_decoder_destroy(dec);
    glz_decoder_window_destroy(window);
}
BENCHMARK(BM_GlzDecodeNextFrame)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_Lz4Decode(benchmark::State &state)
{
    const std::vector<uint32_t> &px = desktop();
    const int srcSize = int(px.size() * 4);
    std::vector<char> comp(size_t(LZ4_compressBound(srcSize)));
    int compSize = LZ4_compress_default(reinterpret_cast<const char *>(px.data()), comp.data(), srcSize,
                                        int(comp.size()));
    std::vector<char> out(static_cast<size_t>(srcSize));
    for (auto _ : state) {
        if (LZ4_decompress_safe(comp.data(), out.data(), compSize, srcSize) != srcSize) {
            state.SkipWithError("LZ4 decode failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * int64_t(srcSize));
    state.counters["stream_bytes"] = double(compSize);
}
BENCHMARK(BM_Lz4Decode)->Unit(benchmark::kMillisecond)->MinTime(1.0);

} // namespace

int main(int argc, char **argv)
{
    return kstv_bench::runWithRatios(argc, argv,
                                     {{"BM_QuicDecode/min_time:1.000", "BM_TurboJpegDecode/min_time:1.000"},
                                      {"BM_LzDecode/min_time:1.000", "BM_Lz4Decode/min_time:1.000"},
                                      {"BM_GlzDecode/min_time:1.000", "BM_Lz4Decode/min_time:1.000"},
                                      {"BM_GlzDecodeNextFrame/min_time:1.000", "BM_Lz4Decode/min_time:1.000"},
                                      {"BM_JpegDecode/min_time:1.000", "BM_TurboJpegDecode/min_time:1.000"}});
}

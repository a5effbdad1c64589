// Software canvas on a 1920x1080 32-bit surface: solid fill against memset,
// copy against memcpy, every ternary raster operation (colour and pattern)
// against memcpy, a copy-bits scroll against memmove and a text string
// against compositing its precomputed glyph mask.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench_ratio.h"
#include "canvas_support.h"

extern "C" {
#include "rop3.h"
}

using namespace canvas_test;

namespace {

constexpr int W = 1920, H = 1080;
constexpr size_t BYTES = size_t(W) * H * 4;

SpiceQMask noMask() { return SpiceQMask{0, {0, 0}, nullptr}; }

void BM_Memset(benchmark::State &state)
{
    std::vector<uint8_t> buf(BYTES);
    uint8_t v = 0;
    for (auto _ : state) {
        std::memset(buf.data(), v++, BYTES);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * BYTES);
}

void BM_Memcpy(benchmark::State &state)
{
    std::vector<uint8_t> a(BYTES, 1), b(BYTES);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), BYTES);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * BYTES);
}

void BM_Memmove(benchmark::State &state)
{
    std::vector<uint8_t> a(BYTES, 1);
    size_t row = size_t(W) * 4;
    for (auto _ : state) {
        std::memmove(a.data(), a.data() + row, BYTES - row);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * (BYTES - row));
}

void BM_SolidFill(benchmark::State &state)
{
    TestCanvas t(W, H);
    SpiceFill fill{};
    fill.brush.type = SPICE_BRUSH_TYPE_SOLID;
    fill.rop_descriptor = SPICE_ROPD_OP_PUT;
    fill.mask = noMask();
    SpiceClip none = noClip();
    SpiceRect box = rect(0, 0, W, H);
    uint32_t c = 0;
    for (auto _ : state) {
        fill.brush.u.color = c++;
        t.canvas->ops->draw_fill(t.canvas, &box, &none, &fill);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * BYTES);
}

void BM_Copy(benchmark::State &state)
{
    TestCanvas t(W, H), src(W, H);
    t.surfaces.canvases[1] = src.canvas;
    auto img = surfaceImage(1);
    SpiceCopy copy{&img->image, rect(0, 0, W, H), SPICE_ROPD_OP_PUT, 0, noMask()};
    SpiceClip none = noClip();
    SpiceRect box = rect(0, 0, W, H);
    for (auto _ : state) {
        t.canvas->ops->draw_copy(t.canvas, &box, &none, &copy);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * BYTES);
}

// Every code in turn, one full surface per iteration.
void BM_Rop3(benchmark::State &state)
{
    bool pattern = state.range(0) != 0;
    pixman_image_t *d = pixman_image_create_bits(PIXMAN_x8r8g8b8, W, H, nullptr, 0);
    pixman_image_t *s = pixman_image_create_bits(PIXMAN_x8r8g8b8, W, H, nullptr, 0);
    pixman_image_t *p = pixman_image_create_bits(PIXMAN_x8r8g8b8, 8, 8, nullptr, 0);
    SpicePoint origin = {0, 0}, pat = {3, 5};
    unsigned code = 0;
    for (auto _ : state) {
        if (pattern)
            do_rop3_with_pattern(uint8_t(code), d, s, &origin, p, &pat);
        else
            do_rop3_with_color(uint8_t(code), d, s, &origin, 0x00a5a5a5);
        code = (code + 1) & 255;
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * BYTES);
    pixman_image_unref(d);
    pixman_image_unref(s);
    pixman_image_unref(p);
}

void BM_ScrollCopyBits(benchmark::State &state)
{
    TestCanvas t(W, H);
    SpiceClip none = noClip();
    SpiceRect box = rect(0, 0, W, H - 1);
    SpicePoint src = {0, 1};
    for (auto _ : state) {
        t.canvas->ops->copy_bits(t.canvas, &box, &none, &src);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * (BYTES - size_t(W) * 4));
}

// A line of 200 glyphs 8x16, 1 bit per pixel.
struct TextLine {
    std::vector<std::vector<uint8_t>> glyphs;
    std::vector<uint8_t> mem;
    SpiceString *str;
    TextLine()
    {
        for (int i = 0; i < 200; i++) {
            std::vector<uint8_t> g(sizeof(SpiceRasterGlyph) + 16);
            auto *r = reinterpret_cast<SpiceRasterGlyph *>(g.data());
            r->render_pos = {8 + i * 9, 500};
            r->glyph_origin = {0, -12};
            r->width = 8;
            r->height = 16;
            for (int k = 0; k < 16; k++)
                r->data[k] = uint8_t(0x3c ^ (k * 37 + i));
            glyphs.push_back(std::move(g));
        }
        mem.assign(sizeof(SpiceString) + glyphs.size() * sizeof(void *), 0);
        str = reinterpret_cast<SpiceString *>(mem.data());
        str->length = uint16_t(glyphs.size());
        str->flags = SPICE_STRING_FLAGS_RASTER_A1;
        for (size_t i = 0; i < glyphs.size(); i++)
            str->glyphs[i] = reinterpret_cast<SpiceRasterGlyph *>(glyphs[i].data());
    }
};

void BM_Text(benchmark::State &state)
{
    TestCanvas t(W, H);
    TextLine line;
    SpiceText text{};
    text.str = line.str;
    text.fore_brush.type = SPICE_BRUSH_TYPE_SOLID;
    text.fore_brush.u.color = 0x00ffffff;
    text.fore_mode = SPICE_ROPD_OP_PUT;
    SpiceClip none = noClip();
    SpiceRect box = rect(0, 0, W, H);
    for (auto _ : state) {
        t.canvas->ops->draw_text(t.canvas, &box, &none, &text);
        benchmark::ClobberMemory();
    }
}

// The same string's mask made once, composited each time.
void BM_TextMaskComposite(benchmark::State &state)
{
    TestCanvas t(W, H);
    int mw = 200 * 9, mh = 16;
    pixman_image_t *mask = pixman_image_create_bits(PIXMAN_a1, mw, mh, nullptr, 0);
    uint8_t *bits = reinterpret_cast<uint8_t *>(pixman_image_get_data(mask));
    for (int y = 0; y < mh; y++)
        for (int x = 0; x < mw; x += 3)
            bits[y * pixman_image_get_stride(mask) + x / 8] |= uint8_t(1 << (x & 7));
    pixman_color_t white = {0xffff, 0xffff, 0xffff, 0xffff};
    pixman_image_t *fore = pixman_image_create_solid_fill(&white);
    for (auto _ : state) {
        pixman_image_composite32(PIXMAN_OP_OVER, fore, mask, t.canvas->image, 0, 0, 0, 0, 8, 488,
                                 mw, mh);
        benchmark::ClobberMemory();
    }
    pixman_image_unref(fore);
    pixman_image_unref(mask);
}

BENCHMARK(BM_Memset)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Memmove)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SolidFill)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Copy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Rop3)->Arg(0)->Arg(1)->Iterations(512)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScrollCopyBits)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Text)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TextMaskComposite)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    return kstv_bench::runWithRatios(argc, argv,
                                     {{"BM_SolidFill", "BM_Memset"},
                                      {"BM_Copy", "BM_Memcpy"},
                                      {"BM_Rop3/0/iterations:512", "BM_Memcpy"},
                                      {"BM_Rop3/1/iterations:512", "BM_Memcpy"},
                                      {"BM_ScrollCopyBits", "BM_Memmove"},
                                      {"BM_Text", "BM_TextMaskComposite"}});
}

// A software canvas over test memory with in-memory image and palette
// caches and a surface lookup, and builders for the parsed image records.
#ifndef ORVA_TESTS_CANVAS_SUPPORT_H
#define ORVA_TESTS_CANVAS_SUPPORT_H

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

extern "C" {
#include "canvas_base.h"
#include "canvas_utils.h"
#include "glz_decoder.h"
#include "jpeg_decoder.h"
#include "mem.h"
#include "pixman_utils.h"
#include "sw_canvas.h"
#include "zlib_decoder.h"
}

namespace canvas_test {

struct ImageCache {
    SpiceImageCache base;
    std::map<uint64_t, std::pair<pixman_image_t *, bool>> entries; // image, lossy
    int puts = 0, lossy_puts = 0, replaces = 0;

    static ImageCache *self(SpiceImageCache *c) { return reinterpret_cast<ImageCache *>(c); }
    static void store(SpiceImageCache *c, uint64_t id, pixman_image_t *img, bool lossy)
    {
        auto &e = self(c)->entries;
        auto it = e.find(id);
        if (it != e.end())
            pixman_image_unref(it->second.first);
        e[id] = {pixman_image_ref(img), lossy};
    }
    static void put(SpiceImageCache *c, uint64_t id, pixman_image_t *img)
    {
        self(c)->puts++;
        store(c, id, img, false);
    }
    static void putLossy(SpiceImageCache *c, uint64_t id, pixman_image_t *img)
    {
        self(c)->lossy_puts++;
        store(c, id, img, true);
    }
    static void replaceLossy(SpiceImageCache *c, uint64_t id, pixman_image_t *img)
    {
        self(c)->replaces++;
        store(c, id, img, false);
    }
    static pixman_image_t *get(SpiceImageCache *c, uint64_t id)
    {
        auto &e = self(c)->entries;
        auto it = e.find(id);
        return it == e.end() ? nullptr : pixman_image_ref(it->second.first);
    }
    static pixman_image_t *getLossless(SpiceImageCache *c, uint64_t id)
    {
        auto &e = self(c)->entries;
        auto it = e.find(id);
        return it == e.end() || it->second.second ? nullptr : pixman_image_ref(it->second.first);
    }
    ImageCache()
    {
        static const SpiceImageCacheOps ops = {put, get, putLossy, replaceLossy, getLossless};
        base.ops = &ops;
    }
    ~ImageCache()
    {
        for (auto &e : entries)
            pixman_image_unref(e.second.first);
    }
};

struct PaletteCache {
    SpicePaletteCache base;
    std::map<uint64_t, std::vector<uint8_t>> entries;
    int releases = 0;
    static PaletteCache *self(SpicePaletteCache *c) { return reinterpret_cast<PaletteCache *>(c); }
    static void put(SpicePaletteCache *c, SpicePalette *p)
    {
        auto *bytes = reinterpret_cast<uint8_t *>(p);
        self(c)->entries[p->unique] =
            std::vector<uint8_t>(bytes, bytes + sizeof(SpicePalette) + p->num_ents * 4);
    }
    static SpicePalette *get(SpicePaletteCache *c, uint64_t id)
    {
        auto &e = self(c)->entries;
        auto it = e.find(id);
        return it == e.end() ? nullptr : reinterpret_cast<SpicePalette *>(it->second.data());
    }
    static void release(SpicePaletteCache *c, SpicePalette *) { self(c)->releases++; }
    PaletteCache()
    {
        static const SpicePaletteCacheOps ops = {put, get, release};
        base.ops = &ops;
    }
};

struct Surfaces {
    SpiceImageSurfaces base;
    std::map<uint32_t, SpiceCanvas *> canvases;
    static SpiceCanvas *get(SpiceImageSurfaces *s, uint32_t id)
    {
        auto &c = reinterpret_cast<Surfaces *>(s)->canvases;
        auto it = c.find(id);
        return it == c.end() ? nullptr : it->second;
    }
    Surfaces()
    {
        static const SpiceImageSurfacesOps ops = {get};
        base.ops = &ops;
    }
};

// A canvas with its own pixels, caches and decoders.
struct TestCanvas {
    int width, height, stride;
    uint32_t format;
    std::vector<uint8_t> pixels;
    ImageCache cache;
    PaletteCache palettes;
    Surfaces surfaces;
    GlzDecoderWindow *window = nullptr;
    GlzDecoder *glz = nullptr;
    JpegDecoder *jpeg = nullptr;
    ZlibDecoder *zlib = nullptr;
    SpiceCanvas *canvas = nullptr;

    TestCanvas(int w, int h, uint32_t fmt = SPICE_SURFACE_FMT_32_xRGB)
        : width(w), height(h), format(fmt)
    {
        int bpp = PIXMAN_FORMAT_BPP(spice_surface_format_to_pixman(fmt));
        stride = ((w * bpp + 31) / 32) * 4;
        pixels.assign(size_t(stride) * h, 0);
        window = glz_decoder_window_new();
        glz = glz_decoder_new(window);
        jpeg = jpeg_decoder_new();
        zlib = zlib_decoder_new();
        canvas = canvas_create_for_data(w, h, fmt, pixels.data(), stride, &cache.base,
                                        &palettes.base, &surfaces.base, glz, jpeg, zlib);
    }
    ~TestCanvas()
    {
        if (canvas)
            canvas->ops->destroy(canvas);
        glz_decoder_destroy(glz);
        glz_decoder_window_destroy(window);
        jpeg_decoder_destroy(jpeg);
        zlib_decoder_destroy(zlib);
    }
    uint32_t px(int x, int y) const
    {
        uint32_t v;
        std::memcpy(&v, &pixels[size_t(y) * stride + size_t(x) * 4], 4);
        return v;
    }
    uint16_t px16(int x, int y) const
    {
        uint16_t v;
        std::memcpy(&v, &pixels[size_t(y) * stride + size_t(x) * 2], 2);
        return v;
    }
    void setPx(int x, int y, uint32_t v) { std::memcpy(&pixels[size_t(y) * stride + size_t(x) * 4], &v, 4); }
    void fill(uint32_t v)
    {
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++)
                setPx(x, y, v);
    }
    int status() const { return canvas_last_status(canvas); }
};

// Owns a parsed image record with its chunks, palette and data.
struct Image {
    SpiceImage image{};
    std::vector<uint8_t> data;
    std::vector<uint8_t> paletteBytes;
    SpiceChunks *chunks = nullptr;

    Image() = default;
    Image(const Image &) = delete;
    ~Image()
    {
        if (chunks)
            spice_chunks_destroy(chunks);
    }
    // The data split into pieces of at most `piece` bytes (0: one chunk).
    SpiceChunks *makeChunks(size_t piece = 0)
    {
        size_t n = data.empty() ? 1 : (piece ? (data.size() + piece - 1) / piece : 1);
        chunks = spice_chunks_new(uint32_t(n));
        chunks->data_size = uint32_t(data.size());
        size_t off = 0;
        for (size_t i = 0; i < n; i++) {
            size_t len = piece ? std::min(piece, data.size() - off) : data.size();
            chunks->chunk[i].data = data.data() + off;
            chunks->chunk[i].len = uint32_t(len);
            off += len;
        }
        return chunks;
    }
    SpicePalette *palette(const std::vector<uint32_t> &ents, uint64_t id = 77)
    {
        paletteBytes.assign(sizeof(SpicePalette) + ents.size() * 4, 0);
        auto *p = reinterpret_cast<SpicePalette *>(paletteBytes.data());
        p->unique = id;
        p->num_ents = uint16_t(ents.size());
        std::memcpy(p->ents, ents.data(), ents.size() * 4);
        return p;
    }
};

// A 32-bit top-down bitmap image of 0x00RRGGBB pixels.
inline std::unique_ptr<Image> bitmap32(int w, int h, const std::vector<uint32_t> &px, uint64_t id = 1,
                                       uint8_t flags = 0)
{
    auto img = std::make_unique<Image>();
    img->data.resize(px.size() * 4);
    std::memcpy(img->data.data(), px.data(), img->data.size());
    img->image.descriptor.id = id;
    img->image.descriptor.type = SPICE_IMAGE_TYPE_BITMAP;
    img->image.descriptor.flags = flags;
    img->image.descriptor.width = uint32_t(w);
    img->image.descriptor.height = uint32_t(h);
    img->image.u.bitmap.format = SPICE_BITMAP_FMT_32BIT;
    img->image.u.bitmap.flags = SPICE_BITMAP_FLAGS_TOP_DOWN;
    img->image.u.bitmap.x = uint32_t(w);
    img->image.u.bitmap.y = uint32_t(h);
    img->image.u.bitmap.stride = uint32_t(w * 4);
    img->image.u.bitmap.data = img->makeChunks();
    return img;
}

inline std::unique_ptr<Image> surfaceImage(uint32_t surface_id)
{
    auto img = std::make_unique<Image>();
    img->image.descriptor.type = SPICE_IMAGE_TYPE_SURFACE;
    img->image.u.surface.surface_id = surface_id;
    return img;
}

inline SpiceRect rect(int l, int t, int r, int b) { return SpiceRect{l, t, r, b}; }

inline SpiceClip noClip() { return SpiceClip{SPICE_CLIP_TYPE_NONE, nullptr}; }

// A clip of rectangles; keeps the storage alive.
struct ClipRects {
    std::vector<uint8_t> mem;
    SpiceClip clip;
    explicit ClipRects(const std::vector<SpiceRect> &rects)
    {
        mem.resize(sizeof(SpiceClipRects) + rects.size() * sizeof(SpiceRect));
        auto *cr = reinterpret_cast<SpiceClipRects *>(mem.data());
        cr->num_rects = uint32_t(rects.size());
        std::copy(rects.begin(), rects.end(), cr->rects); // memcpy forbids the null data() of an empty vector
        clip = SpiceClip{SPICE_CLIP_TYPE_RECTS, cr};
    }
};

} // namespace canvas_test

#endif

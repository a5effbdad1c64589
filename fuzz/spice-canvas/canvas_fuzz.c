/* Software canvas: the input is a surface format and a sequence of drawing
 * commands whose parsed records (boxes, clips, brushes, masks, images of
 * every type, glyph strings, paths) are built from the bytes, as a server
 * could send them. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "canvas_base.h"
#include "glz_decoder.h"
#include "jpeg_decoder.h"
#include "mem.h"
#include "zlib_decoder.h"

typedef struct {
    const uint8_t *p, *end;
    void *owned[256];
    int n_owned;
    SpiceChunks *chunks[64];
    int n_chunks;
} Reader;

static uint8_t rd8(Reader *r) { return r->p < r->end ? *r->p++ : 0; }
static uint16_t rd16(Reader *r) { uint16_t v = rd8(r); return (uint16_t)(v | (rd8(r) << 8)); }
static uint32_t rd32(Reader *r) { uint32_t v = rd16(r); return v | ((uint32_t)rd16(r) << 16); }
static int32_t coord(Reader *r) { return (int16_t)rd16(r); }

static void *own(Reader *r, size_t size)
{
    void *p = calloc(1, size ? size : 1);
    if (r->n_owned < 256)
        r->owned[r->n_owned++] = p;
    return p;
}

static void release_owned(Reader *r)
{
    for (int i = 0; i < r->n_owned; i++)
        free(r->owned[i]);
    r->n_owned = 0;
    /* Joining chunks gives the list a block of its own. */
    for (int i = 0; i < r->n_chunks; i++)
        spice_chunks_destroy(r->chunks[i]);
    r->n_chunks = 0;
}

/* Bytes from the input (zeros past its end), split into 1..3 chunks. */
static SpiceChunks *chunks_of(Reader *r, uint32_t len)
{
    uint8_t *data = own(r, len);
    for (uint32_t i = 0; i < len; i++)
        data[i] = rd8(r);
    uint32_t n = 1 + rd8(r) % 3;
    if (n > len)
        n = 1;
    SpiceChunks *c;
    if (r->n_chunks < 64) {
        c = spice_chunks_new(n);
        r->chunks[r->n_chunks++] = c;
    } else {
        n = 0; /* an image without data */
        c = own(r, sizeof(SpiceChunks));
    }
    c->data_size = len;
    uint32_t off = 0;
    for (uint32_t i = 0; i < n; i++) {
        uint32_t part = i + 1 == n ? len - off : len / n;
        c->chunk[i].data = data + off;
        c->chunk[i].len = part;
        off += part;
    }
    return c;
}

static SpicePalette *palette_of(Reader *r)
{
    uint8_t n = rd8(r);
    if (n == 0)
        return NULL;
    SpicePalette *p = own(r, sizeof(SpicePalette) + n * 4u);
    p->unique = rd8(r);
    p->num_ents = n;
    for (int i = 0; i < n; i++)
        p->ents[i] = rd32(r);
    return p;
}

static const uint8_t image_types[] = {
    SPICE_IMAGE_TYPE_BITMAP, SPICE_IMAGE_TYPE_QUIC, SPICE_IMAGE_TYPE_LZ_PLT,
    SPICE_IMAGE_TYPE_LZ_RGB, SPICE_IMAGE_TYPE_GLZ_RGB, SPICE_IMAGE_TYPE_FROM_CACHE,
    SPICE_IMAGE_TYPE_SURFACE, SPICE_IMAGE_TYPE_JPEG, SPICE_IMAGE_TYPE_FROM_CACHE_LOSSLESS,
    SPICE_IMAGE_TYPE_ZLIB_GLZ_RGB, SPICE_IMAGE_TYPE_JPEG_ALPHA, SPICE_IMAGE_TYPE_LZ4, 77,
};

static SpiceImage *image_of(Reader *r)
{
    uint8_t sel = rd8(r);
    if (sel == 0xff)
        return NULL;
    SpiceImage *img = own(r, sizeof(SpiceImage));
    img->descriptor.type = image_types[sel % sizeof(image_types)];
    img->descriptor.flags = rd8(r);
    img->descriptor.id = rd8(r) % 8;
    img->descriptor.width = rd8(r);
    img->descriptor.height = rd8(r);
    switch (img->descriptor.type) {
    case SPICE_IMAGE_TYPE_BITMAP:
        img->u.bitmap.format = rd8(r) % 12;
        img->u.bitmap.flags = rd8(r);
        img->u.bitmap.x = rd8(r);
        img->u.bitmap.y = rd8(r);
        img->u.bitmap.stride = rd16(r) % 1024;
        img->u.bitmap.palette = palette_of(r);
        img->u.bitmap.palette_id = rd8(r);
        img->u.bitmap.data = chunks_of(r, rd16(r) % 4096);
        break;
    case SPICE_IMAGE_TYPE_LZ_PLT:
        img->u.lz_plt.flags = rd8(r);
        img->u.lz_plt.palette = palette_of(r);
        img->u.lz_plt.palette_id = rd8(r);
        img->u.lz_plt.data = chunks_of(r, rd16(r) % 4096);
        break;
    case SPICE_IMAGE_TYPE_SURFACE:
        img->u.surface.surface_id = rd8(r) % 3;
        break;
    case SPICE_IMAGE_TYPE_ZLIB_GLZ_RGB:
        img->u.zlib_glz.glz_data_size = rd16(r);
        img->u.zlib_glz.data = chunks_of(r, rd16(r) % 4096);
        break;
    case SPICE_IMAGE_TYPE_JPEG_ALPHA:
        img->u.jpeg_alpha.flags = rd8(r);
        img->u.jpeg_alpha.jpeg_size = rd16(r);
        img->u.jpeg_alpha.data = chunks_of(r, rd16(r) % 8192);
        break;
    case SPICE_IMAGE_TYPE_FROM_CACHE:
    case SPICE_IMAGE_TYPE_FROM_CACHE_LOSSLESS:
    case 77:
        break;
    default:
        img->u.quic.data = chunks_of(r, rd16(r) % 8192);
        break;
    }
    return img;
}

static SpiceRect rect_of(Reader *r)
{
    SpiceRect rc;
    rc.left = coord(r) % 200;
    rc.top = coord(r) % 200;
    rc.right = rc.left + (int8_t)rd8(r);
    rc.bottom = rc.top + (int8_t)rd8(r);
    if (rd8(r) == 0xfe) { /* now and then far out */
        rc.left = (int32_t)rd32(r);
        rc.right = (int32_t)rd32(r);
    }
    return rc;
}

static SpiceClip clip_of(Reader *r)
{
    SpiceClip clip = {rd8(r) % 3, NULL};
    if (clip.type == SPICE_CLIP_TYPE_RECTS) {
        uint32_t n = rd8(r) % 5;
        clip.rects = own(r, sizeof(SpiceClipRects) + n * sizeof(SpiceRect));
        clip.rects->num_rects = n;
        for (uint32_t i = 0; i < n; i++)
            clip.rects->rects[i] = rect_of(r);
    }
    return clip;
}

static SpiceBrush brush_of(Reader *r)
{
    SpiceBrush b;
    memset(&b, 0, sizeof(b));
    b.type = rd8(r) % 4;
    if (b.type == SPICE_BRUSH_TYPE_PATTERN) {
        b.u.pattern.pat = image_of(r);
        b.u.pattern.pos.x = coord(r);
        b.u.pattern.pos.y = coord(r);
    } else {
        b.u.color = rd32(r);
    }
    return b;
}

static SpiceQMask mask_of(Reader *r)
{
    SpiceQMask m;
    m.flags = rd8(r);
    m.pos.x = coord(r) % 64;
    m.pos.y = coord(r) % 64;
    if (m.flags & 0x40) { /* anywhere: far beside the drawing too */
        m.pos.x = (int32_t)rd32(r);
        m.pos.y = (int32_t)rd32(r);
    }
    m.bitmap = (m.flags & 0x80) ? image_of(r) : NULL;
    return m;
}

static SpiceString *string_of(Reader *r)
{
    int n = rd8(r) % 6;
    SpiceString *s = own(r, sizeof(SpiceString) + n * sizeof(SpiceRasterGlyph *));
    s->length = (uint16_t)n;
    s->flags = rd8(r);
    int bpp = (s->flags & 1) ? 1 : (s->flags & 2) ? 4 : 8;
    for (int i = 0; i < n; i++) {
        int w = rd8(r) % 40, h = rd8(r) % 40;
        size_t row = bpp == 1 ? (size_t)(w + 7) / 8 : bpp == 4 ? (size_t)(4 * w + 7) / 8 : (size_t)w;
        SpiceRasterGlyph *g = own(r, sizeof(SpiceRasterGlyph) + row * h);
        g->render_pos.x = coord(r) % 100;
        g->render_pos.y = coord(r) % 100;
        g->glyph_origin.x = (int8_t)rd8(r);
        g->glyph_origin.y = (int8_t)rd8(r);
        g->width = (uint16_t)w;
        g->height = (uint16_t)h;
        for (size_t k = 0; k < row * h; k++)
            g->data[k] = rd8(r);
        s->glyphs[i] = g;
    }
    return s;
}

static SpicePath *path_of(Reader *r)
{
    uint32_t n = rd8(r) % 5;
    SpicePath *p = own(r, sizeof(SpicePath) + n * sizeof(SpicePathSeg *));
    p->num_segments = n;
    for (uint32_t i = 0; i < n; i++) {
        uint32_t count = rd8(r) % 14;
        SpicePathSeg *seg = own(r, sizeof(SpicePathSeg) + count * sizeof(SpicePointFix));
        seg->flags = rd8(r);
        seg->count = count;
        int far = seg->flags & 0x80; /* points anywhere in the fixed-point range */
        for (uint32_t k = 0; k < count; k++) {
            seg->points[k].x = far ? (int32_t)rd32(r) : (int32_t)(int16_t)rd16(r) * 2;
            seg->points[k].y = far ? (int32_t)rd32(r) : (int32_t)(int16_t)rd16(r) * 2;
        }
        p->segments[i] = seg;
    }
    return p;
}

/* ---- Services -------------------------------------------------------- */

typedef struct {
    SpiceImageCache base;
    pixman_image_t *images[8];
    int lossy[8];
} Cache;

static void cache_store(SpiceImageCache *c, uint64_t id, pixman_image_t *img, int lossy)
{
    Cache *cache = (Cache *)c;
    if (cache->images[id % 8])
        pixman_image_unref(cache->images[id % 8]);
    cache->images[id % 8] = pixman_image_ref(img);
    cache->lossy[id % 8] = lossy;
}
static void cache_put(SpiceImageCache *c, uint64_t id, pixman_image_t *img) { cache_store(c, id, img, 0); }
static void cache_put_lossy(SpiceImageCache *c, uint64_t id, pixman_image_t *img) { cache_store(c, id, img, 1); }
static pixman_image_t *cache_get(SpiceImageCache *c, uint64_t id)
{
    pixman_image_t *img = ((Cache *)c)->images[id % 8];
    return img ? pixman_image_ref(img) : NULL;
}
static pixman_image_t *cache_get_lossless(SpiceImageCache *c, uint64_t id)
{
    return ((Cache *)c)->lossy[id % 8] ? NULL : cache_get(c, id);
}
static const SpiceImageCacheOps cache_ops = {cache_put, cache_get, cache_put_lossy, cache_put,
                                             cache_get_lossless};

typedef struct {
    SpicePaletteCache base;
    SpicePalette *palettes[4];
} Palettes;

static void palette_put(SpicePaletteCache *c, SpicePalette *p)
{
    Palettes *pc = (Palettes *)c;
    free(pc->palettes[p->unique % 4]);
    pc->palettes[p->unique % 4] = spice_memdup(p, sizeof(SpicePalette) + p->num_ents * 4u);
}
static SpicePalette *palette_get(SpicePaletteCache *c, uint64_t id) { return ((Palettes *)c)->palettes[id % 4]; }
static void palette_release(SpicePaletteCache *c, SpicePalette *p) {}
static const SpicePaletteCacheOps palette_ops = {palette_put, palette_get, palette_release};

typedef struct {
    SpiceImageSurfaces base;
    SpiceCanvas *canvases[3];
} Surfaces;

static SpiceCanvas *surfaces_get(SpiceImageSurfaces *s, uint32_t id)
{
    return id < 3 ? ((Surfaces *)s)->canvases[id] : NULL;
}
static const SpiceImageSurfacesOps surfaces_ops = {surfaces_get};

static const uint32_t formats[] = {SPICE_SURFACE_FMT_32_xRGB, SPICE_SURFACE_FMT_32_ARGB,
                                   SPICE_SURFACE_FMT_16_555, SPICE_SURFACE_FMT_16_565,
                                   SPICE_SURFACE_FMT_8_A, SPICE_SURFACE_FMT_1_A};

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static GlzDecoderWindow *window;
    static GlzDecoder *glz;
    static JpegDecoder *jpeg;
    static ZlibDecoder *zlib;
    static uint32_t pixels[64 * 48], other_pixels[32 * 32];
    Cache cache = {{&cache_ops}, {0}, {0}};
    Palettes palettes = {{&palette_ops}, {0}};
    Surfaces surfaces = {{&surfaces_ops}, {0}};
    Reader r = {data, data + size, {0}, 0, {0}, 0};

    if (!window) {
        window = glz_decoder_window_new();
        glz_decoder_window_set_wait_timeout(window, 0);
        glz = glz_decoder_new(window);
        jpeg = jpeg_decoder_new();
        zlib = zlib_decoder_new();
    }
    uint32_t format = formats[rd8(&r) % 6], other_format = formats[rd8(&r) % 6];
    memset(pixels, 0, sizeof(pixels));
    memset(other_pixels, 0x5a, sizeof(other_pixels));
    SpiceCanvas *canvas = canvas_create_for_data(64, 48, format, (uint8_t *)pixels, 64 * 4,
                                                 &cache.base, &palettes.base, &surfaces.base, glz,
                                                 jpeg, zlib);
    SpiceCanvas *other = canvas_create_for_data(32, 32, other_format, (uint8_t *)other_pixels,
                                                32 * 4, &cache.base, &palettes.base,
                                                &surfaces.base, glz, jpeg, zlib);
    if (!canvas || !other) {
        if (canvas)
            canvas->ops->destroy(canvas);
        if (other)
            other->ops->destroy(other);
        return 0;
    }
    surfaces.canvases[0] = canvas;
    surfaces.canvases[1] = other;

    for (int n = 0; n < 24 && r.p < r.end; n++) {
        uint8_t op = rd8(&r) % 17;
        SpiceRect box = rect_of(&r);
        SpiceClip clip = clip_of(&r);
        switch (op) {
        case 0: {
            SpiceFill f = {brush_of(&r), rd16(&r), mask_of(&r)};
            canvas->ops->draw_fill(canvas, &box, &clip, &f);
            break;
        }
        case 1:
        case 2: {
            SpiceCopy c;
            c.src_bitmap = image_of(&r);
            c.src_area = rect_of(&r);
            c.rop_descriptor = rd16(&r);
            c.scale_mode = rd8(&r) % 3;
            c.mask = mask_of(&r);
            if (c.src_bitmap)
                (op == 1 ? canvas->ops->draw_copy : canvas->ops->draw_blend)(canvas, &box, &clip, &c);
            break;
        }
        case 3: {
            SpiceOpaque o;
            o.src_bitmap = image_of(&r);
            o.src_area = rect_of(&r);
            o.brush = brush_of(&r);
            o.rop_descriptor = rd16(&r);
            o.scale_mode = rd8(&r) % 3;
            o.mask = mask_of(&r);
            if (o.src_bitmap)
                canvas->ops->draw_opaque(canvas, &box, &clip, &o);
            break;
        }
        case 4: {
            SpicePoint pos = {coord(&r) % 100, coord(&r) % 100};
            canvas->ops->copy_bits(canvas, &box, &clip, &pos);
            break;
        }
        case 5: {
            SpiceText t;
            t.str = string_of(&r);
            t.back_area = rect_of(&r);
            t.fore_brush = brush_of(&r);
            t.back_brush = brush_of(&r);
            t.fore_mode = rd16(&r);
            t.back_mode = rd16(&r);
            canvas->ops->draw_text(canvas, &box, &clip, &t);
            break;
        }
        case 6: {
            SpiceStroke s;
            s.path = path_of(&r);
            s.attr.flags = rd8(&r);
            s.attr.style_nseg = rd8(&r) % 6;
            s.attr.style = own(&r, 6 * sizeof(SPICE_FIXED28_4));
            for (int i = 0; i < s.attr.style_nseg; i++)
                s.attr.style[i] = (int32_t)rd16(&r);
            s.brush = brush_of(&r);
            s.fore_mode = rd16(&r);
            s.back_mode = rd16(&r);
            canvas->ops->draw_stroke(canvas, &box, &clip, &s);
            break;
        }
        case 7: {
            SpiceRop3 o;
            o.src_bitmap = image_of(&r);
            o.src_area = rect_of(&r);
            o.brush = brush_of(&r);
            o.rop3 = rd8(&r);
            o.scale_mode = rd8(&r) % 3;
            o.mask = mask_of(&r);
            if (o.src_bitmap)
                canvas->ops->draw_rop3(canvas, &box, &clip, &o);
            break;
        }
        case 8: {
            SpiceComposite c;
            memset(&c, 0, sizeof(c));
            c.flags = rd32(&r);
            c.src_bitmap = image_of(&r);
            c.mask_bitmap = (c.flags & SPICE_COMPOSITE_HAS_MASK) ? image_of(&r) : NULL;
            c.src_transform.t00 = rd32(&r);
            c.src_transform.t11 = rd32(&r);
            c.src_transform.t02 = rd32(&r);
            c.mask_transform.t00 = rd32(&r);
            c.mask_transform.t11 = rd32(&r);
            c.src_origin.x = (int16_t)rd16(&r);
            c.src_origin.y = (int16_t)rd16(&r);
            c.mask_origin.x = (int16_t)rd16(&r);
            if (c.src_bitmap && (c.mask_bitmap || !(c.flags & SPICE_COMPOSITE_HAS_MASK)))
                canvas->ops->draw_composite(canvas, &box, &clip, &c);
            break;
        }
        case 9:
        case 10:
        case 11: {
            SpiceBlackness b = {mask_of(&r)};
            if (op == 9)
                canvas->ops->draw_blackness(canvas, &box, &clip, &b);
            else if (op == 10)
                canvas->ops->draw_whiteness(canvas, &box, &clip, &b);
            else
                canvas->ops->draw_invers(canvas, &box, &clip, &b);
            break;
        }
        case 12: {
            SpiceTransparent t;
            t.src_bitmap = image_of(&r);
            t.src_area = rect_of(&r);
            t.src_color = rd32(&r);
            t.true_color = rd32(&r);
            if (t.src_bitmap)
                canvas->ops->draw_transparent(canvas, &box, &clip, &t);
            break;
        }
        case 13: {
            SpiceAlphaBlend a;
            a.alpha_flags = rd8(&r);
            a.alpha = rd8(&r);
            a.src_bitmap = image_of(&r);
            a.src_area = rect_of(&r);
            if (a.src_bitmap)
                canvas->ops->draw_alpha_blend(canvas, &box, &clip, &a);
            break;
        }
        case 14: {
            static uint32_t src[16 * 16];
            uint32_t w = rd8(&r) % 17, h = rd8(&r) % 17;
            canvas->ops->put_image(canvas, &box, (uint8_t *)src, w, h, 64, NULL);
            break;
        }
        case 15: {
            static uint8_t out[256 * 256 * 4];
            SpiceRect area = box;
            if ((int64_t)area.right - area.left <= 256 && (int64_t)area.bottom - area.top <= 256 &&
                area.right > area.left && area.bottom > area.top)
                canvas->ops->read_bits(canvas, out, 256 * 4, &area);
            break;
        }
        default: {
            SpiceCopy c = {image_of(&r), rect_of(&r), SPICE_ROPD_OP_PUT, 0, mask_of(&r)};
            if (c.src_bitmap)
                other->ops->draw_copy(other, &box, &clip, &c);
            break;
        }
        }
        release_owned(&r);
    }
    release_owned(&r);
    if (canvas)
        canvas->ops->destroy(canvas);
    if (other)
        other->ops->destroy(other);
    for (int i = 0; i < 8; i++)
        if (cache.images[i])
            pixman_image_unref(cache.images[i]);
    for (int i = 0; i < 4; i++)
        free(palettes.palettes[i]);
    return 0;
}

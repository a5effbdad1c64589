/* Parsers of the server message bodies.
 *
 * Every parser runs twice over the same bytes: a measuring pass that checks
 * the body and adds up the size of the parsed block, and a filling pass that
 * writes into one block of exactly that size.  Both passes take the same
 * decisions, since those depend on the wire bytes only, so the second can
 * never outgrow the block.  During the measuring pass structures are written
 * into throw-away scratch memory; bulk byte payloads are not copied at all.
 *
 * Every length, count and offset read from the body is checked against the
 * bytes that remain before it is used; counts are multiplied in 64 bits. */
#include <stdbool.h>
#include <stdlib.h>
#include <string.h>

#include "generated_client_demarshallers.h"
#include "log.h"

/* Parsed blocks stay below 4 GiB. */
#define MAX_PARSED_SIZE ((uint64_t)UINT32_MAX)
#define BLOCK_ALIGN 8
#define SCRATCH_CHUNK_SIZE 65536

/* ---- Output block --------------------------------------------------------- */

typedef struct ScratchChunk ScratchChunk;
struct ScratchChunk {
    ScratchChunk *next;
    size_t size, used;
    max_align_t data[];
};

typedef struct Parser {
    const uint8_t *start;      /* message body */
    const uint8_t *end;
    bool measuring;
    uint64_t pos;              /* bytes of the block used so far */
    uint8_t *block;            /* filling pass */
    uint64_t block_size;
    ScratchChunk *scratch;     /* measuring pass */
    bool inline_clip;          /* drawing header of a server without the Orva one */
    size_t local_used;         /* measuring pass, small messages */
    max_align_t local[64];
} Parser;

typedef struct Rd {
    const uint8_t *p;
    const uint8_t *end;
} Rd;

static void *
scratch_alloc(Parser *ps, size_t size)
{
    ScratchChunk *c = ps->scratch;

    size = (size + BLOCK_ALIGN - 1) & ~(size_t)(BLOCK_ALIGN - 1);
    if (sizeof(ps->local) - ps->local_used >= size) {
        void *res = (uint8_t *)ps->local + ps->local_used;
        ps->local_used += size;
        memset(res, 0, size);
        return res;
    }
    if (c == NULL || c->size - c->used < size) {
        size_t chunk = size > SCRATCH_CHUNK_SIZE ? size : SCRATCH_CHUNK_SIZE;
        c = malloc(sizeof(ScratchChunk) + chunk);
        if (c == NULL)
            return NULL;
        c->size = chunk;
        c->used = 0;
        c->next = ps->scratch;
        ps->scratch = c;
    }
    void *res = (uint8_t *)c->data + c->used;
    c->used += size;
    memset(res, 0, size);
    return res;
}

static void
scratch_free(Parser *ps)
{
    while (ps->scratch) {
        ScratchChunk *next = ps->scratch->next;
        free(ps->scratch);
        ps->scratch = next;
    }
}

/* Reserves head + tail bytes of the block.  While measuring only the head is
 * backed by memory: the tail is a byte payload written with out_copy(). */
static void *
out_alloc_flex(Parser *ps, uint64_t head, uint64_t tail)
{
    uint64_t start = (ps->pos + BLOCK_ALIGN - 1) & ~(uint64_t)(BLOCK_ALIGN - 1);

    if (head > MAX_PARSED_SIZE || tail > MAX_PARSED_SIZE ||
        start + head + tail > MAX_PARSED_SIZE)
        return NULL;
    ps->pos = start + head + tail;
    if (ps->measuring)
        return scratch_alloc(ps, (size_t)head ? (size_t)head : 1);
    spice_assert(ps->pos <= ps->block_size);
    return ps->block + start;
}

static void *
out_alloc(Parser *ps, uint64_t size)
{
    uint64_t start = (ps->pos + BLOCK_ALIGN - 1) & ~(uint64_t)(BLOCK_ALIGN - 1);

    if (size > MAX_PARSED_SIZE || start + size > MAX_PARSED_SIZE)
        return NULL;
    /* Scratch for whole arrays would double the memory of big messages;
     * arrays of structures are at most a small multiple of the body. */
    return out_alloc_flex(ps, size, 0);
}

static void
out_copy(Parser *ps, void *dst, const void *src, size_t n)
{
    if (!ps->measuring && n)
        memcpy(dst, src, n);
}

/* ---- Reading ---------------------------------------------------------------- */

#define NEED(r, n) \
    do { \
        if ((uint64_t)((r)->end - (r)->p) < (uint64_t)(n)) \
            return false; \
    } while (0)

#define CHECK(x) \
    do { \
        if (!(x)) \
            return false; \
    } while (0)

static inline uint8_t
u8(Rd *r)
{
    return *r->p++;
}

static inline uint16_t
u16(Rd *r)
{
    uint16_t v = (uint16_t)(r->p[0] | (r->p[1] << 8));
    r->p += 2;
    return v;
}

static inline uint32_t
u32(Rd *r)
{
    uint32_t v = (uint32_t)r->p[0] | ((uint32_t)r->p[1] << 8) | ((uint32_t)r->p[2] << 16) |
                 ((uint32_t)r->p[3] << 24);
    r->p += 4;
    return v;
}

static inline uint64_t
u64(Rd *r)
{
    uint64_t lo = u32(r);
    uint64_t hi = u32(r);
    return lo | (hi << 32);
}

static inline size_t
left(const Rd *r)
{
    return (size_t)(r->end - r->p);
}

/* A reader at a pointer field's target; false when it lies outside the body. */
static bool
at_offset(Parser *ps, uint32_t offset, Rd *sub)
{
    if (offset >= (uint64_t)(ps->end - ps->start))
        return false;
    sub->p = ps->start + offset;
    sub->end = ps->end;
    return true;
}

static bool
rd_rect(Rd *r, SpiceRect *rect)
{
    NEED(r, 16);
    rect->top = (int32_t)u32(r);
    rect->left = (int32_t)u32(r);
    rect->bottom = (int32_t)u32(r);
    rect->right = (int32_t)u32(r);
    return true;
}

static bool
rd_point(Rd *r, SpicePoint *pt)
{
    NEED(r, 8);
    pt->x = (int32_t)u32(r);
    pt->y = (int32_t)u32(r);
    return true;
}

static bool
rd_point16(Rd *r, SpicePoint16 *pt)
{
    NEED(r, 4);
    pt->x = (int16_t)u16(r);
    pt->y = (int16_t)u16(r);
    return true;
}

/* ---- Shared structures ----------------------------------------------------- */

/* {u32 count, count rectangles}, read from r. */
static bool
parse_clip_rects(Parser *ps, Rd *r, SpiceClipRects **out)
{
    NEED(r, 4);
    uint32_t n = u32(r);
    NEED(r, (uint64_t)n * 16);
    /* The rectangles are the tail: the measuring pass only counts them
     * (their bytes are all there), the filling pass reads them. */
    SpiceClipRects *rects = out_alloc_flex(ps, sizeof(SpiceClipRects), (uint64_t)n * sizeof(SpiceRect));
    CHECK(rects);
    rects->num_rects = n;
    if (ps->measuring) {
        r->p += (size_t)n * 16;
    } else {
        /* all n were checked above; a local reader keeps the loop in registers */
        Rd in = *r;
        for (uint32_t i = 0; i < n; i++) {
            SpiceRect *rect = &rects->rects[i];
            rect->top = (int32_t)u32(&in);
            rect->left = (int32_t)u32(&in);
            rect->bottom = (int32_t)u32(&in);
            rect->right = (int32_t)u32(&in);
        }
        r->p = in.p;
    }
    *out = rects;
    return true;
}

/* The standard clip: type, then the rectangle list inline. */
static bool
parse_clip_inline(Parser *ps, Rd *r, SpiceClip *clip)
{
    NEED(r, 1);
    clip->type = u8(r);
    clip->rects = NULL;
    if (clip->type == SPICE_CLIP_TYPE_NONE)
        return true;
    if (clip->type != SPICE_CLIP_TYPE_RECTS)
        return false;
    return parse_clip_rects(ps, r, &clip->rects);
}

static bool
parse_palette(Parser *ps, uint32_t offset, SpicePalette **out)
{
    Rd r;
    CHECK(at_offset(ps, offset, &r));
    NEED(&r, 10);
    uint64_t unique = u64(&r);
    uint16_t n = u16(&r);
    NEED(&r, (uint64_t)n * 4);
    SpicePalette *pal = out_alloc(ps, sizeof(SpicePalette) + (uint64_t)n * 4);
    CHECK(pal);
    pal->unique = unique;
    pal->num_ents = n;
    for (uint16_t i = 0; i < n; i++)
        pal->ents[i] = u32(&r);
    *out = pal;
    return true;
}

/* One chunk pointing at size bytes of the body (not copied). */
static bool
parse_chunk_data(Parser *ps, Rd *r, uint64_t size, SpiceChunks **out)
{
    NEED(r, size);
    SpiceChunks *chunks = out_alloc(ps, sizeof(SpiceChunks) + sizeof(SpiceChunk));
    CHECK(chunks);
    chunks->data_size = (uint32_t)size;
    chunks->num_chunks = 1;
    chunks->flags = 0;
    chunks->chunk[0].data = (uint8_t *)r->p;
    chunks->chunk[0].len = (uint32_t)size;
    r->p += size;
    *out = chunks;
    return true;
}

static unsigned
bitmap_bits_per_pixel(uint8_t format)
{
    static const unsigned bpp[SPICE_BITMAP_FMT_ENUM_END] = { 0, 1, 1, 4, 4, 8, 16, 24, 32, 32, 8 };
    return format < SPICE_BITMAP_FMT_ENUM_END ? bpp[format] : 0;
}

static bool
parse_palette_field(Parser *ps, Rd *r, uint8_t flags, bool required,
                    SpicePalette **palette, uint64_t *palette_id)
{
    *palette = NULL;
    *palette_id = 0;
    if (flags & SPICE_BITMAP_FLAGS_PAL_FROM_CACHE) {
        NEED(r, 8);
        *palette_id = u64(r);
        return true;
    }
    NEED(r, 4);
    uint32_t off = u32(r);
    if (off == 0)
        return !required;
    return parse_palette(ps, off, palette);
}

static bool
parse_image(Parser *ps, uint32_t offset, bool required, SpiceImage **out)
{
    Rd r;

    *out = NULL;
    if (offset == 0)
        return !required;
    CHECK(at_offset(ps, offset, &r));
    NEED(&r, 18);

    SpiceImage *img = out_alloc(ps, sizeof(SpiceImage));
    CHECK(img);
    img->descriptor.id = u64(&r);
    img->descriptor.type = u8(&r);
    img->descriptor.flags = u8(&r);
    img->descriptor.width = u32(&r);
    img->descriptor.height = u32(&r);

    switch (img->descriptor.type) {
    case SPICE_IMAGE_TYPE_BITMAP: {
        SpiceBitmap *b = &img->u.bitmap;
        NEED(&r, 14);
        b->format = u8(&r);
        b->flags = u8(&r);
        b->x = u32(&r);
        b->y = u32(&r);
        b->stride = u32(&r);
        unsigned bpp = bitmap_bits_per_pixel(b->format);
        /* An unknown format or rows shorter than the width would make the
         * canvas read outside the pixel data. */
        CHECK(bpp != 0);
        CHECK((uint64_t)b->stride * 8 >= (uint64_t)b->x * bpp);
        CHECK(parse_palette_field(ps, &r, b->flags, false, &b->palette, &b->palette_id));
        CHECK(parse_chunk_data(ps, &r, (uint64_t)b->stride * b->y, &b->data));
        break;
    }
    case SPICE_IMAGE_TYPE_QUIC:
    case SPICE_IMAGE_TYPE_LZ_RGB:
    case SPICE_IMAGE_TYPE_GLZ_RGB:
    case SPICE_IMAGE_TYPE_JPEG:
    case SPICE_IMAGE_TYPE_LZ4: {
        SpiceQUICData *d = &img->u.quic;
        NEED(&r, 4);
        d->data_size = u32(&r);
        CHECK(parse_chunk_data(ps, &r, d->data_size, &d->data));
        break;
    }
    case SPICE_IMAGE_TYPE_LZ_PLT: {
        SpiceLZPLTData *d = &img->u.lz_plt;
        NEED(&r, 5);
        d->flags = u8(&r);
        d->data_size = u32(&r);
        CHECK(parse_palette_field(ps, &r, d->flags, true, &d->palette, &d->palette_id));
        CHECK(parse_chunk_data(ps, &r, d->data_size, &d->data));
        break;
    }
    case SPICE_IMAGE_TYPE_ZLIB_GLZ_RGB: {
        SpiceZlibGlzRGBData *d = &img->u.zlib_glz;
        NEED(&r, 8);
        d->glz_data_size = u32(&r);
        d->data_size = u32(&r);
        CHECK(parse_chunk_data(ps, &r, d->data_size, &d->data));
        break;
    }
    case SPICE_IMAGE_TYPE_JPEG_ALPHA: {
        SpiceJPEGAlphaData *d = &img->u.jpeg_alpha;
        NEED(&r, 9);
        d->flags = u8(&r);
        d->jpeg_size = u32(&r);
        d->data_size = u32(&r);
        CHECK(d->jpeg_size <= d->data_size);
        CHECK(parse_chunk_data(ps, &r, d->data_size, &d->data));
        break;
    }
    case SPICE_IMAGE_TYPE_SURFACE:
        NEED(&r, 4);
        img->u.surface.surface_id = u32(&r);
        break;
    default:
        /* FROM_CACHE, FROM_CACHE_LOSSLESS and unknown types: descriptor only. */
        break;
    }
    *out = img;
    return true;
}

static bool
parse_brush(Parser *ps, Rd *r, SpiceBrush *brush)
{
    NEED(r, 1);
    brush->type = u8(r);
    switch (brush->type) {
    case SPICE_BRUSH_TYPE_NONE:
        return true;
    case SPICE_BRUSH_TYPE_SOLID:
        NEED(r, 4);
        brush->u.color = u32(r);
        return true;
    case SPICE_BRUSH_TYPE_PATTERN: {
        NEED(r, 12);
        uint32_t off = u32(r);
        CHECK(rd_point(r, &brush->u.pattern.pos));
        return parse_image(ps, off, true, &brush->u.pattern.pat);
    }
    default:
        return false;
    }
}

static bool
parse_qmask(Parser *ps, Rd *r, SpiceQMask *mask)
{
    NEED(r, 13);
    mask->flags = u8(r);
    CHECK(rd_point(r, &mask->pos));
    return parse_image(ps, u32(r), false, &mask->bitmap);
}

/* The Orva drawing header; the clip list sits behind an offset. */
static bool
parse_display_base(Parser *ps, Rd *r, SpiceMsgDisplayBase *base)
{
    NEED(r, 4);
    base->surface_id = u16(r);
    base->spare = u8(r);
    base->flags = u8(r);
    if (base->flags & ORVA_DISPLAY_BASE_FLAG_COMPACT) {
        NEED(r, 12);
        base->compact.trace = u32(r);
        base->compact.box.top = u16(r);
        base->compact.box.left = u16(r);
        base->compact.box.bottom = u16(r);
        base->compact.box.right = u16(r);
    } else {
        CHECK(rd_rect(r, &base->box));
    }
    if (ps->inline_clip)
        return parse_clip_inline(ps, r, &base->clip);
    NEED(r, 1);
    base->clip.type = u8(r);
    base->clip.rects = NULL;
    if (base->clip.type == SPICE_CLIP_TYPE_NONE)
        return true;
    CHECK(base->clip.type == SPICE_CLIP_TYPE_RECTS);
    NEED(r, 4);
    uint32_t off = u32(r);
    Rd sub;
    CHECK(off != 0 && at_offset(ps, off, &sub));
    return parse_clip_rects(ps, &sub, &base->clip.rects);
}

static bool
parse_path(Parser *ps, uint32_t offset, SpicePath **out)
{
    Rd r;
    CHECK(offset != 0 && at_offset(ps, offset, &r));
    NEED(&r, 4);
    uint32_t n = u32(&r);
    /* Every segment takes at least 5 bytes: bound the count before the
     * pointer array is sized by it. */
    NEED(&r, (uint64_t)n * 5);
    SpicePath *path = out_alloc(ps, sizeof(SpicePath) + (uint64_t)n * sizeof(SpicePathSeg *));
    CHECK(path);
    path->num_segments = n;
    for (uint32_t i = 0; i < n; i++) {
        NEED(&r, 5);
        uint8_t flags = u8(&r);
        uint32_t count = u32(&r);
        NEED(&r, (uint64_t)count * 8);
        SpicePathSeg *seg = out_alloc(ps, sizeof(SpicePathSeg) + (uint64_t)count * sizeof(SpicePointFix));
        CHECK(seg);
        seg->flags = flags;
        seg->count = count;
        for (uint32_t j = 0; j < count; j++) {
            seg->points[j].x = (int32_t)u32(&r);
            seg->points[j].y = (int32_t)u32(&r);
        }
        path->segments[i] = seg;
    }
    *out = path;
    return true;
}

static bool
parse_line_attr(Parser *ps, Rd *r, SpiceLineAttr *attr)
{
    NEED(r, 1);
    attr->flags = u8(r);
    attr->style_nseg = 0;
    attr->style = NULL;
    if (!(attr->flags & SPICE_LINE_FLAGS_STYLED))
        return true;
    NEED(r, 5);
    attr->style_nseg = u8(r);
    uint32_t off = u32(r);
    if (off == 0)
        return attr->style_nseg == 0;
    Rd sub;
    CHECK(at_offset(ps, off, &sub));
    NEED(&sub, (uint64_t)attr->style_nseg * 4);
    attr->style = out_alloc(ps, (uint64_t)attr->style_nseg * sizeof(SPICE_FIXED28_4));
    CHECK(attr->style || attr->style_nseg == 0);
    for (unsigned i = 0; i < attr->style_nseg; i++)
        attr->style[i] = (int32_t)u32(&sub);
    return true;
}

static bool
parse_string(Parser *ps, uint32_t offset, SpiceString **out)
{
    Rd r;
    unsigned bpp;

    CHECK(offset != 0 && at_offset(ps, offset, &r));
    NEED(&r, 3);
    uint16_t length = u16(&r);
    uint8_t flags = u8(&r);
    switch (flags & (SPICE_STRING_FLAGS_RASTER_A1 | SPICE_STRING_FLAGS_RASTER_A4 |
                     SPICE_STRING_FLAGS_RASTER_A8)) {
    case SPICE_STRING_FLAGS_RASTER_A1: bpp = 1; break;
    case SPICE_STRING_FLAGS_RASTER_A4: bpp = 4; break;
    case SPICE_STRING_FLAGS_RASTER_A8: bpp = 8; break;
    default: return false;
    }
    NEED(&r, (uint64_t)length * 20);
    SpiceString *str = out_alloc(ps, sizeof(SpiceString) + (uint64_t)length * sizeof(SpiceRasterGlyph *));
    CHECK(str);
    str->length = length;
    str->flags = flags;
    for (unsigned i = 0; i < length; i++) {
        SpicePoint render_pos, glyph_origin;
        CHECK(rd_point(&r, &render_pos));
        CHECK(rd_point(&r, &glyph_origin));
        NEED(&r, 4);
        uint16_t w = u16(&r), h = u16(&r);
        uint64_t size = (((uint64_t)w * bpp + 7) / 8) * h;
        NEED(&r, size);
        SpiceRasterGlyph *g = out_alloc_flex(ps, sizeof(SpiceRasterGlyph), size);
        CHECK(g);
        g->render_pos = render_pos;
        g->glyph_origin = glyph_origin;
        g->width = w;
        g->height = h;
        out_copy(ps, g->data, r.p, (size_t)size);
        r.p += size;
        str->glyphs[i] = g;
    }
    *out = str;
    return true;
}

static bool
rd_transform(Rd *r, SpiceTransform *t)
{
    NEED(r, 24);
    t->t00 = u32(r);
    t->t01 = u32(r);
    t->t02 = u32(r);
    t->t10 = u32(r);
    t->t11 = u32(r);
    t->t12 = u32(r);
    return true;
}

/* A NUL-terminated copy of size bytes at a pointer field's target. */
static bool
parse_text_ptr(Parser *ps, uint32_t offset, uint32_t size, bool required, uint8_t **out)
{
    Rd r;

    *out = NULL;
    if (offset == 0)
        return !required;
    CHECK(at_offset(ps, offset, &r));
    NEED(&r, size);
    uint8_t *text = out_alloc_flex(ps, 1, size);
    CHECK(text);
    out_copy(ps, text, r.p, size);
    if (!ps->measuring)
        text[size] = 0;
    *out = text;
    return true;
}

static bool
parse_migration_dst_info(Parser *ps, Rd *r, SpiceMigrationDstInfo *info)
{
    NEED(r, 20);
    info->port = u16(r);
    info->sport = u16(r);
    info->host_size = u32(r);
    uint32_t host_off = u32(r);
    info->cert_subject_size = u32(r);
    uint32_t cert_off = u32(r);
    CHECK(parse_text_ptr(ps, host_off, info->host_size, true, &info->host_data));
    if (info->cert_subject_size == 0)
        cert_off = 0;
    return parse_text_ptr(ps, cert_off, info->cert_subject_size, info->cert_subject_size != 0,
                          &info->cert_subject_data);
}

static bool
parse_cursor(Parser *ps, Rd *r, SpiceCursor *cursor)
{
    NEED(r, 2);
    cursor->flags = u16(r);
    cursor->data_size = 0;
    cursor->data = NULL;
    if (cursor->flags & SPICE_CURSOR_FLAGS_NONE)
        return true;
    NEED(r, 17);
    SpiceCursorHeader *h = &cursor->header;
    h->unique = u64(r);
    h->type = u8(r);
    h->width = u16(r);
    h->height = u16(r);
    h->hot_spot_x = u16(r);
    h->hot_spot_y = u16(r);
    if (cursor->flags & SPICE_CURSOR_FLAGS_FROM_CACHE)
        return true;
    cursor->data_size = (uint32_t)left(r);
    cursor->data = cursor->data_size ? r->p : NULL;
    r->p = r->end;
    /* Shapes whose size follows from the header must be complete. */
    uint64_t need = 0;
    if (h->type == SPICE_CURSOR_TYPE_ALPHA)
        need = (uint64_t)h->width * h->height * 4;
    else if (h->type == SPICE_CURSOR_TYPE_MONO)
        need = (uint64_t)((h->width + 7) / 8) * h->height * 2;
    return cursor->data_size >= need;
}

/* ---- Messages ------------------------------------------------------------------ */

typedef bool (*parse_fn)(Parser *ps, Rd *r);

#define MSG(T) \
    T *m = out_alloc(ps, sizeof(T)); \
    if (!m) \
        return false

static bool
p_empty(Parser *ps, Rd *r)
{
    (void)ps;
    (void)r;
    return true;
}

static bool
p_u32(Parser *ps, Rd *r)
{
    MSG(uint32_t);
    NEED(r, 4);
    *m = u32(r);
    return true;
}

static bool
p_u16(Parser *ps, Rd *r)
{
    MSG(uint16_t);
    NEED(r, 2);
    *m = u16(r);
    return true;
}

static bool
p_u8(Parser *ps, Rd *r)
{
    MSG(uint8_t);
    NEED(r, 1);
    *m = u8(r);
    return true;
}

static bool
p_u64(Parser *ps, Rd *r)
{
    MSG(uint64_t);
    NEED(r, 8);
    *m = u64(r);
    return true;
}

/* n consecutive u32 fields, for structures made only of them. */
static bool
p_u32s(Parser *ps, Rd *r, size_t n)
{
    uint32_t *m = out_alloc(ps, n * 4);
    CHECK(m);
    NEED(r, n * 4);
    for (size_t i = 0; i < n; i++)
        m[i] = u32(r);
    return true;
}

static bool p_2u32(Parser *ps, Rd *r) { return p_u32s(ps, r, 2); }
static bool p_3u32(Parser *ps, Rd *r) { return p_u32s(ps, r, 3); }
static bool p_4u32(Parser *ps, Rd *r) { return p_u32s(ps, r, 4); }
static bool p_5u32(Parser *ps, Rd *r) { return p_u32s(ps, r, 5); }
static bool p_8u32(Parser *ps, Rd *r) { return p_u32s(ps, r, 8); }

static bool
p_ping(Parser *ps, Rd *r)
{
    MSG(SpiceMsgPing);
    NEED(r, 12);
    m->id = u32(r);
    m->timestamp = u64(r);
    m->data_len = (uint32_t)left(r);
    m->data = m->data_len ? r->p : NULL;
    r->p = r->end;
    return true;
}

static bool
p_wait_for_channels(Parser *ps, Rd *r)
{
    NEED(r, 1);
    uint8_t n = u8(r);
    NEED(r, (uint64_t)n * 10);
    SpiceMsgWaitForChannels *m =
        out_alloc(ps, sizeof(SpiceMsgWaitForChannels) + (uint64_t)n * sizeof(SpiceWaitForChannel));
    CHECK(m);
    m->wait_count = n;
    for (unsigned i = 0; i < n; i++) {
        m->wait_list[i].channel_type = u8(r);
        m->wait_list[i].channel_id = u8(r);
        m->wait_list[i].message_serial = u64(r);
    }
    return true;
}

static bool
p_disconnecting(Parser *ps, Rd *r)
{
    MSG(SpiceMsgDisconnect);
    NEED(r, 12);
    m->time_stamp = u64(r);
    m->reason = u32(r);
    return true;
}

static bool
p_notify(Parser *ps, Rd *r)
{
    NEED(r, 24);
    uint64_t ts = u64(r);
    uint32_t severity = u32(r), visibility = u32(r), what = u32(r), len = u32(r);
    NEED(r, len);
    SpiceMsgNotify *m = out_alloc_flex(ps, sizeof(SpiceMsgNotify), (uint64_t)len + 1);
    CHECK(m);
    m->time_stamp = ts;
    m->severity = severity;
    m->visibilty = visibility;
    m->what = what;
    m->message_len = len;
    out_copy(ps, m->message, r->p, len);
    if (!ps->measuring)
        m->message[len] = 0;
    r->p += len;
    return true;
}

static bool
p_pang(Parser *ps, Rd *r)
{
    MSG(OrvaMsgPang);
    NEED(r, 14);
    m->id = u32(r);
    m->timestamp = u64(r);
    m->flags = u16(r);
    if (m->flags & ORVA_PANG_FLAG_LATENCY) {
        NEED(r, 4);
        m->latency = u32(r);
    }
    if (m->flags & ORVA_PANG_FLAG_ROUND_TRIP) {
        NEED(r, 4);
        m->round_trip = u32(r);
    }
    if (m->flags & ORVA_PANG_FLAG_BITRATE) {
        NEED(r, 4);
        m->bitrate = u32(r);
    }
    return true;
}

/* Main */

static bool
p_migrate_begin(Parser *ps, Rd *r)
{
    MSG(SpiceMsgMainMigrationBegin);
    return parse_migration_dst_info(ps, r, &m->dst_info);
}

static bool
p_migrate_begin_seamless(Parser *ps, Rd *r)
{
    MSG(SpiceMsgMainMigrateBeginSeamless);
    CHECK(parse_migration_dst_info(ps, r, &m->dst_info));
    NEED(r, 4);
    m->src_mig_version = u32(r);
    return true;
}

static bool
p_migrate_switch_host(Parser *ps, Rd *r)
{
    MSG(SpiceMsgMainMigrationSwitchHost);
    SpiceMigrationDstInfo info;
    CHECK(parse_migration_dst_info(ps, r, &info));
    m->port = info.port;
    m->sport = info.sport;
    m->host_size = info.host_size;
    m->host_data = info.host_data;
    m->cert_subject_size = info.cert_subject_size;
    m->cert_subject_data = info.cert_subject_data;
    return true;
}

static bool
p_channels_list(Parser *ps, Rd *r)
{
    NEED(r, 4);
    uint32_t n = u32(r);
    NEED(r, (uint64_t)n * 2);
    SpiceMsgChannels *m = out_alloc(ps, sizeof(SpiceMsgChannels) + (uint64_t)n * sizeof(SpiceChannelId));
    CHECK(m);
    m->num_of_channels = n;
    for (uint32_t i = 0; i < n; i++) {
        m->channels[i].type = u8(r);
        m->channels[i].id = u8(r);
    }
    return true;
}

static bool
p_mouse_mode(Parser *ps, Rd *r)
{
    MSG(SpiceMsgMainMouseMode);
    NEED(r, 4);
    m->supported_modes = u16(r);
    m->current_mode = u16(r);
    return true;
}

static bool
p_name(Parser *ps, Rd *r)
{
    NEED(r, 4);
    uint32_t len = u32(r);
    NEED(r, len);
    SpiceMsgMainName *m = out_alloc_flex(ps, sizeof(SpiceMsgMainName), (uint64_t)len + 1);
    CHECK(m);
    m->name_len = len;
    out_copy(ps, m->name, r->p, len);
    if (!ps->measuring)
        m->name[len] = 0;
    r->p += len;
    return true;
}

static bool
p_uuid(Parser *ps, Rd *r)
{
    MSG(SpiceMsgMainUuid);
    NEED(r, 16);
    memcpy(m->uuid, r->p, 16);
    r->p += 16;
    return true;
}

static bool
p_handover_command(Parser *ps, Rd *r)
{
    MSG(OrvaMsgMainHandoverCommand);
    NEED(r, 9);
    m->mode = u8(r);
    m->channel_type = u8(r);
    m->channel_id = u8(r);
    m->tag = u8(r);
    m->flags = u16(r);
    m->port = u16(r);
    m->spare = u8(r);
    size_t alen = (m->flags & ORVA_HANDOVER_CMD_FLAG_IPV4) ? 4 : 16;
    NEED(r, alen);
    memcpy(m->address, r->p, alen);
    r->p += alen;
    if (m->flags & ORVA_HANDOVER_CMD_FLAG_HEARTBEAT) {
        NEED(r, 1);
        m->heartbeat_interval = u8(r);
    }
    return true;
}

static bool
p_handover_failure(Parser *ps, Rd *r)
{
    MSG(OrvaMsgMainHandoverFailure);
    NEED(r, 5);
    m->mode = u8(r);
    m->channel_type = u8(r);
    m->channel_id = u8(r);
    m->tag = u8(r);
    m->error_code = u8(r);
    if (m->error_code == 5 || m->error_code == 6) {
        NEED(r, 2);
        m->value = u16(r);
    }
    return true;
}

static bool
p_handover_indication(Parser *ps, Rd *r)
{
    MSG(OrvaMsgMainHandoverIndication);
    NEED(r, 6);
    m->mode = u8(r);
    m->channel_type = u8(r);
    m->channel_id = u8(r);
    for (int i = 0; i < 3; i++)
        m->reserved[i] = u8(r);
    return true;
}

/* Display */

static bool
p_copy_bits(Parser *ps, Rd *r)
{
    MSG(SpiceMsgDisplayCopyBits);
    CHECK(parse_display_base(ps, r, &m->base));
    return rd_point(r, &m->src_pos);
}

static bool
p_inval_list(Parser *ps, Rd *r)
{
    NEED(r, 2);
    uint16_t n = u16(r);
    NEED(r, (uint64_t)n * 9);
    SpiceResourceList *m = out_alloc(ps, sizeof(SpiceResourceList) + (uint64_t)n * sizeof(SpiceResourceID));
    CHECK(m);
    m->count = n;
    for (unsigned i = 0; i < n; i++) {
        m->resources[i].type = u8(r);
        m->resources[i].id = u64(r);
    }
    return true;
}

static bool
p_stream_create(Parser *ps, Rd *r)
{
    MSG(SpiceMsgDisplayStreamCreate);
    NEED(r, 34);
    m->surface_id = u32(r);
    m->id = u32(r);
    m->flags = u8(r);
    m->codec_type = u8(r);
    m->stamp = u64(r);
    m->stream_width = u32(r);
    m->stream_height = u32(r);
    m->src_width = u32(r);
    m->src_height = u32(r);
    CHECK(rd_rect(r, &m->dest));
    return parse_clip_inline(ps, r, &m->clip);
}

static bool
rd_stream_header(Rd *r, SpiceStreamDataHeader *h)
{
    NEED(r, 8);
    h->id_flags = u32(r);
    h->multi_media_time = u32(r);
    h->mm_offset = 0;
    if (ORVA_STREAM_FLAGS(h->id_flags) & ORVA_STREAM_DATA_FLAG_MM_OFFSET) {
        NEED(r, 2);
        h->mm_offset = u16(r);
    }
    return true;
}

static bool
p_stream_data(Parser *ps, Rd *r)
{
    SpiceStreamDataHeader h;
    CHECK(rd_stream_header(r, &h));
    NEED(r, 4);
    uint32_t size = u32(r);
    CHECK(size < 4294967280u);
    NEED(r, size);
    SpiceMsgDisplayStreamData *m = out_alloc_flex(ps, sizeof(SpiceMsgDisplayStreamData), size);
    CHECK(m);
    m->base = h;
    m->data_size = size;
    out_copy(ps, m->data, r->p, size);
    r->p += size;
    return true;
}

static bool
p_stream_data_sized(Parser *ps, Rd *r)
{
    SpiceStreamDataHeader h;
    uint32_t width, height;
    SpiceRect dest;

    CHECK(rd_stream_header(r, &h));
    NEED(r, 8);
    width = u32(r);
    height = u32(r);
    CHECK(rd_rect(r, &dest));
    NEED(r, 4);
    uint32_t size = u32(r);
    CHECK(size < 4294967256u);
    NEED(r, size);
    SpiceMsgDisplayStreamDataSized *m = out_alloc_flex(ps, sizeof(SpiceMsgDisplayStreamDataSized), size);
    CHECK(m);
    m->base = h;
    m->width = width;
    m->height = height;
    m->dest = dest;
    m->data_size = size;
    out_copy(ps, m->data, r->p, size);
    r->p += size;
    return true;
}

static bool
p_stream_clip(Parser *ps, Rd *r)
{
    MSG(SpiceMsgDisplayStreamClip);
    NEED(r, 4);
    m->id = u32(r);
    return parse_clip_inline(ps, r, &m->clip);
}

static bool
p_draw_fill(Parser *ps, Rd *r)
{
    MSG(SpiceMsgDisplayDrawFill);
    CHECK(parse_display_base(ps, r, &m->base));
    CHECK(parse_brush(ps, r, &m->data.brush));
    NEED(r, 2);
    m->data.rop_descriptor = u16(r);
    return parse_qmask(ps, r, &m->data.mask);
}

static bool
p_draw_opaque(Parser *ps, Rd *r)
{
    MSG(SpiceMsgDisplayDrawOpaque);
    CHECK(parse_display_base(ps, r, &m->base));
    NEED(r, 4);
    uint32_t src = u32(r);
    CHECK(rd_rect(r, &m->data.src_area));
    CHECK(parse_brush(ps, r, &m->data.brush));
    NEED(r, 3);
    m->data.rop_descriptor = u16(r);
    m->data.scale_mode = u8(r);
    CHECK(parse_qmask(ps, r, &m->data.mask));
    return parse_image(ps, src, true, &m->data.src_bitmap);
}

static bool
parse_copy(Parser *ps, Rd *r, SpiceCopy *c)
{
    NEED(r, 4);
    uint32_t src = u32(r);
    CHECK(rd_rect(r, &c->src_area));
    NEED(r, 3);
    c->rop_descriptor = u16(r);
    c->scale_mode = u8(r);
    CHECK(parse_qmask(ps, r, &c->mask));
    return parse_image(ps, src, true, &c->src_bitmap);
}

static bool
p_draw_copy(Parser *ps, Rd *r)
{
    MSG(SpiceMsgDisplayDrawCopy);
    CHECK(parse_display_base(ps, r, &m->base));
    return parse_copy(ps, r, &m->data);
}

static bool
p_draw_blend(Parser *ps, Rd *r)
{
    MSG(SpiceMsgDisplayDrawBlend);
    CHECK(parse_display_base(ps, r, &m->base));
    return parse_copy(ps, r, &m->data);
}

static bool
p_draw_qmask_only(Parser *ps, Rd *r)
{
    MSG(SpiceMsgDisplayDrawBlackness);
    CHECK(parse_display_base(ps, r, &m->base));
    return parse_qmask(ps, r, &m->data.mask);
}

static bool
p_draw_rop3(Parser *ps, Rd *r)
{
    MSG(SpiceMsgDisplayDrawRop3);
    CHECK(parse_display_base(ps, r, &m->base));
    NEED(r, 4);
    uint32_t src = u32(r);
    CHECK(rd_rect(r, &m->data.src_area));
    CHECK(parse_brush(ps, r, &m->data.brush));
    NEED(r, 2);
    m->data.rop3 = u8(r);
    m->data.scale_mode = u8(r);
    CHECK(parse_qmask(ps, r, &m->data.mask));
    return parse_image(ps, src, true, &m->data.src_bitmap);
}

static bool
p_draw_stroke(Parser *ps, Rd *r)
{
    MSG(SpiceMsgDisplayDrawStroke);
    CHECK(parse_display_base(ps, r, &m->base));
    NEED(r, 4);
    uint32_t path = u32(r);
    CHECK(parse_line_attr(ps, r, &m->data.attr));
    CHECK(parse_brush(ps, r, &m->data.brush));
    NEED(r, 4);
    m->data.fore_mode = u16(r);
    m->data.back_mode = u16(r);
    return parse_path(ps, path, &m->data.path);
}

static bool
p_draw_text(Parser *ps, Rd *r)
{
    MSG(SpiceMsgDisplayDrawText);
    CHECK(parse_display_base(ps, r, &m->base));
    NEED(r, 4);
    uint32_t str = u32(r);
    CHECK(rd_rect(r, &m->data.back_area));
    CHECK(parse_brush(ps, r, &m->data.fore_brush));
    CHECK(parse_brush(ps, r, &m->data.back_brush));
    NEED(r, 4);
    m->data.fore_mode = u16(r);
    m->data.back_mode = u16(r);
    return parse_string(ps, str, &m->data.str);
}

static bool
p_draw_transparent(Parser *ps, Rd *r)
{
    MSG(SpiceMsgDisplayDrawTransparent);
    CHECK(parse_display_base(ps, r, &m->base));
    NEED(r, 4);
    uint32_t src = u32(r);
    CHECK(rd_rect(r, &m->data.src_area));
    NEED(r, 8);
    m->data.src_color = u32(r);
    m->data.true_color = u32(r);
    return parse_image(ps, src, true, &m->data.src_bitmap);
}

static bool
p_draw_alpha_blend(Parser *ps, Rd *r)
{
    MSG(SpiceMsgDisplayDrawAlphaBlend);
    CHECK(parse_display_base(ps, r, &m->base));
    NEED(r, 6);
    m->data.alpha_flags = u8(r);
    m->data.alpha = u8(r);
    uint32_t src = u32(r);
    CHECK(rd_rect(r, &m->data.src_area));
    return parse_image(ps, src, true, &m->data.src_bitmap);
}

static bool
p_draw_composite(Parser *ps, Rd *r)
{
    MSG(SpiceMsgDisplayDrawComposite);
    CHECK(parse_display_base(ps, r, &m->base));
    SpiceComposite *c = &m->data;
    NEED(r, 8);
    c->flags = u32(r);
    uint32_t src = u32(r), mask = 0;
    if (c->flags & SPICE_COMPOSITE_HAS_MASK) {
        NEED(r, 4);
        mask = u32(r);
    }
    if (c->flags & SPICE_COMPOSITE_HAS_SRC_TRANSFORM)
        CHECK(rd_transform(r, &c->src_transform));
    if (c->flags & SPICE_COMPOSITE_HAS_MASK_TRANSFORM)
        CHECK(rd_transform(r, &c->mask_transform));
    CHECK(rd_point16(r, &c->src_origin));
    CHECK(rd_point16(r, &c->mask_origin));
    CHECK(parse_image(ps, src, true, &c->src_bitmap));
    return parse_image(ps, mask, (c->flags & SPICE_COMPOSITE_HAS_MASK) != 0, &c->mask_bitmap);
}

static bool
p_monitors_config(Parser *ps, Rd *r)
{
    NEED(r, 4);
    uint16_t count = u16(r), max_allowed = u16(r);
    NEED(r, (uint64_t)count * 28);
    SpiceMsgDisplayMonitorsConfig *m =
        out_alloc(ps, sizeof(SpiceMsgDisplayMonitorsConfig) + (uint64_t)count * sizeof(SpiceHead));
    CHECK(m);
    m->count = count;
    m->max_allowed = max_allowed;
    for (unsigned i = 0; i < count; i++) {
        SpiceHead *h = &m->heads[i];
        h->monitor_id = u32(r);
        h->surface_id = u32(r);
        h->width = u32(r);
        h->height = u32(r);
        h->x = u32(r);
        h->y = u32(r);
        h->flags = u32(r);
    }
    return true;
}

static bool
p_gl_scanout(Parser *ps, Rd *r)
{
    MSG(SpiceMsgDisplayGlScanoutUnix);
    NEED(r, 20);
    m->drm_dma_buf_fd = -1;
    m->width = u32(r);
    m->height = u32(r);
    m->stride = u32(r);
    m->drm_fourcc_format = u32(r);
    m->flags = u32(r);
    return true;
}

static bool
p_display_mm_time(Parser *ps, Rd *r)
{
    MSG(OrvaMsgDisplayMultiMediaTime);
    NEED(r, 6);
    m->value = u32(r);
    m->value2 = u16(r);
    return true;
}

/* Cursor */

static bool
p_cursor_init(Parser *ps, Rd *r)
{
    MSG(SpiceMsgCursorInit);
    CHECK(rd_point16(r, &m->position));
    NEED(r, 5);
    m->trail_length = u16(r);
    m->trail_frequency = u16(r);
    m->visible = u8(r);
    return parse_cursor(ps, r, &m->cursor);
}

static bool
p_cursor_set(Parser *ps, Rd *r)
{
    MSG(SpiceMsgCursorSet);
    CHECK(rd_point16(r, &m->position));
    NEED(r, 1);
    m->visible = u8(r);
    return parse_cursor(ps, r, &m->cursor);
}

static bool
p_cursor_move(Parser *ps, Rd *r)
{
    MSG(SpiceMsgCursorMove);
    return rd_point16(r, &m->position);
}

static bool
p_2u16(Parser *ps, Rd *r)
{
    uint16_t *m = out_alloc(ps, 4);
    CHECK(m);
    NEED(r, 4);
    m[0] = u16(r);
    m[1] = u16(r);
    return true;
}

/* Playback and record */

static bool
p_playback_data(Parser *ps, Rd *r)
{
    MSG(SpiceMsgPlaybackPacket);
    NEED(r, 4);
    m->time = u32(r);
    m->data_size = (uint32_t)left(r);
    m->data = m->data_size ? r->p : NULL;
    r->p = r->end;
    return true;
}

static bool
p_playback_mode(Parser *ps, Rd *r)
{
    MSG(SpiceMsgPlaybackMode);
    NEED(r, 6);
    m->time = u32(r);
    m->mode = u16(r);
    m->data_size = (uint32_t)left(r);
    m->data = m->data_size ? r->p : NULL;
    r->p = r->end;
    return true;
}

static bool
p_playback_start(Parser *ps, Rd *r)
{
    MSG(SpiceMsgPlaybackStart);
    NEED(r, 14);
    m->channels = u32(r);
    m->format = u16(r);
    m->frequency = u32(r);
    m->time = u32(r);
    return true;
}

static bool
p_record_start(Parser *ps, Rd *r)
{
    MSG(SpiceMsgRecordStart);
    NEED(r, 10);
    m->channels = u32(r);
    m->format = u16(r);
    m->frequency = u32(r);
    return true;
}

static bool
p_volume(Parser *ps, Rd *r)
{
    NEED(r, 1);
    uint8_t n = u8(r);
    NEED(r, (uint64_t)n * 2);
    SpiceMsgAudioVolume *m = out_alloc(ps, sizeof(SpiceMsgAudioVolume) + (uint64_t)n * 2);
    CHECK(m);
    m->nchannels = n;
    for (unsigned i = 0; i < n; i++)
        m->volume[i] = u16(r);
    return true;
}

static bool
p_extra_params(Parser *ps, Rd *r)
{
    MSG(OrvaMsgAudioExtraParams);
    NEED(r, 6);
    m->mode = u16(r);
    m->frame_size = u32(r);
    return true;
}

static bool
p_playback_data_ex(Parser *ps, Rd *r)
{
    MSG(OrvaMsgPlaybackDataEx);
    NEED(r, 1);
    m->flags = u8(r);
    if (m->flags & ORVA_AUDIO_DATA_EX_FLAG_TIME) {
        NEED(r, 4);
        m->time = u32(r);
    }
    if (m->flags & ORVA_AUDIO_DATA_EX_FLAG_SEQ) {
        NEED(r, 1);
        m->seq = u8(r);
    }
    m->data_size = (uint32_t)left(r);
    m->data = m->data_size ? r->p : NULL;
    r->p = r->end;
    return true;
}

/* Smart card, Spice-VMC, port */

static bool
p_smartcard_data(Parser *ps, Rd *r)
{
    NEED(r, 12);
    uint32_t type = u32(r), reader = u32(r), len = u32(r);
    NEED(r, len);
    SpiceMsgSmartcard *m = out_alloc_flex(ps, sizeof(SpiceMsgSmartcard), len);
    CHECK(m);
    m->type = type;
    m->reader_id = reader;
    m->length = len;
    out_copy(ps, m->data, r->p, len);
    r->p += len;
    return true;
}

/* LZ4 cannot expand a block by more than this factor. */
#define LZ4_MAX_RATIO 255u

static bool
p_compressed_data(Parser *ps, Rd *r)
{
    MSG(SpiceMsgCompressedData);
    NEED(r, 1);
    m->type = u8(r);
    if (m->type != SPICE_DATA_COMPRESSION_TYPE_NONE) {
        NEED(r, 4);
        m->uncompressed_size = u32(r);
    }
    m->compressed_size = (uint32_t)left(r);
    m->compressed_data = m->compressed_size ? r->p : NULL;
    r->p = r->end;
    if (m->type == SPICE_DATA_COMPRESSION_TYPE_LZ4)
        CHECK((uint64_t)m->uncompressed_size <= (uint64_t)m->compressed_size * LZ4_MAX_RATIO + 16);
    return true;
}

static bool
p_port_init(Parser *ps, Rd *r)
{
    MSG(SpiceMsgPortInit);
    NEED(r, 9);
    m->name_size = u32(r);
    uint32_t off = u32(r);
    m->opened = u8(r);
    return parse_text_ptr(ps, off, m->name_size, true, &m->name);
}

/* ---- Running a parser ----------------------------------------------------------- */

static void
nofree(uint8_t *data)
{
    (void)data;
}

static void
free_block(uint8_t *data)
{
    free(data);
}

static uint8_t *
run_parser(parse_fn fn, uint8_t *start, uint8_t *end, size_t *size_out,
           message_destructor_t *free_message, bool inline_clip)
{
    Parser ps;
    Rd r;
    bool ok;

    if (end < start)
        return NULL;
    ps.start = start;
    ps.end = end;
    ps.pos = 0;
    ps.block = NULL;
    ps.block_size = 0;
    ps.scratch = NULL;
    ps.local_used = 0;
    ps.inline_clip = inline_clip;

    /* Pass 1: check and measure. */
    ps.measuring = true;
    r.p = start;
    r.end = end;
    ok = fn(&ps, &r);
    scratch_free(&ps);
    if (!ok)
        return NULL;

    /* Pass 2: fill one block of the measured size. */
    uint64_t size = ps.pos;
    ps.block_size = size;
    /* malloc and memset rather than calloc: glibc's calloc never takes a
     * block from the thread's cache of freed ones. The allocation is
     * rounded up to BLOCK_ALIGN, which also keeps the compiler from
     * folding the pair back into calloc. */
    ps.block = malloc(((size_t)size + BLOCK_ALIGN) & ~(size_t)(BLOCK_ALIGN - 1));
    if (ps.block == NULL)
        return NULL;
    memset(ps.block, 0, (size_t)size);
    ps.measuring = false;
    ps.pos = 0;
    r.p = start;
    r.end = end;
    ok = fn(&ps, &r);
    /* The same bytes cannot parse differently the second time. */
    spice_assert(ok && ps.pos == size && r.p <= end);

    *size_out = (size_t)size;
    *free_message = free_block;
    return ps.block;
}

static uint8_t *
raw_data(uint8_t *start, uint8_t *end, size_t *size_out, message_destructor_t *free_message)
{
    static uint8_t empty;

    *size_out = (size_t)(end - start);
    *free_message = nofree;
    return start != NULL ? start : &empty;
}

#define RAW ((parse_fn)NULL)

typedef struct {
    uint16_t first;       /* type of entry 0 */
    uint16_t count;
    const parse_fn *fns;  /* RAW marks raw-data messages */
    const uint8_t *raw;   /* 1 for raw-data entries */
} ParserRange;

static const parse_fn common_fns[] = {
    p_u32,              /* 1 migrate */
    RAW,                /* 2 migrate data */
    p_2u32,             /* 3 set ack */
    p_ping,             /* 4 */
    p_wait_for_channels,/* 5 */
    p_disconnecting,    /* 6 */
    p_notify,           /* 7 */
    RAW,                /* 8 list */
    p_2u32,             /* 9 session bandwidth */
    p_u32,              /* 10 session channel present */
    p_empty,            /* 11 forwarding complete */
    p_pang,             /* 12 */
};

static const parse_fn main_fns[] = {
    p_empty,                 /* 100 */
    p_migrate_begin,         /* 101 */
    p_empty,                 /* 102 migrate cancel */
    p_8u32,                  /* 103 init */
    p_channels_list,         /* 104 */
    p_mouse_mode,            /* 105 */
    p_u32,                   /* 106 multimedia time */
    p_empty,                 /* 107 agent connected */
    p_u32,                   /* 108 agent disconnected */
    RAW,                     /* 109 agent data */
    p_u32,                   /* 110 agent token */
    p_migrate_switch_host,   /* 111 */
    p_empty,                 /* 112 migrate end */
    p_name,                  /* 113 */
    p_uuid,                  /* 114 */
    p_u32,                   /* 115 agent connected tokens */
    p_migrate_begin_seamless,/* 116 */
    p_empty,                 /* 117 */
    p_empty,                 /* 118 */
    p_u32,                   /* 119 sharing dir enable */
    p_handover_command,      /* 120 */
    p_handover_failure,      /* 121 */
    p_handover_indication,   /* 122 */
};

static const parse_fn display_fns_a[] = {
    p_empty,            /* 100 */
    p_3u32,             /* 101 mode */
    p_empty,            /* 102 mark */
    p_empty,            /* 103 reset */
    p_copy_bits,        /* 104 */
    p_inval_list,       /* 105 */
    p_wait_for_channels,/* 106 inval all pixmaps */
    p_u64,              /* 107 inval palette */
    p_empty,            /* 108 inval all palettes */
};

static const parse_fn display_fns_b[] = {
    p_stream_create,    /* 122 */
    p_stream_data,      /* 123 */
    p_stream_clip,      /* 124 */
    p_u32,              /* 125 stream destroy */
    p_empty,            /* 126 stream destroy all */
};

static const parse_fn display_fns_c[] = {
    p_draw_fill,         /* 302 */
    p_draw_opaque,       /* 303 */
    p_draw_copy,         /* 304 */
    p_draw_blend,        /* 305 */
    p_draw_qmask_only,   /* 306 blackness */
    p_draw_qmask_only,   /* 307 whiteness */
    p_draw_qmask_only,   /* 308 invers */
    p_draw_rop3,         /* 309 */
    p_draw_stroke,       /* 310 */
    p_draw_text,         /* 311 */
    p_draw_transparent,  /* 312 */
    p_draw_alpha_blend,  /* 313 */
    p_5u32,              /* 314 surface create */
    p_u32,               /* 315 surface destroy */
    p_stream_data_sized, /* 316 */
    p_monitors_config,   /* 317 */
    p_draw_composite,    /* 318 */
    p_4u32,              /* 319 stream activate report */
    p_gl_scanout,        /* 320 */
    p_4u32,              /* 321 gl draw */
    RAW,                 /* 322 Orva data */
    p_display_mm_time,   /* 323 */
};

static const parse_fn inputs_fns_a[] = {
    p_empty,            /* 100 */
    p_u16,              /* 101 init */
    p_u16,              /* 102 key modifiers */
    p_u32,              /* 103 change language */
};
static const parse_fn inputs_fns_b[] = { p_empty /* 111 mouse motion ack */ };

static const parse_fn cursor_fns[] = {
    p_empty,            /* 100 */
    p_cursor_init,      /* 101 */
    p_empty,            /* 102 reset */
    p_cursor_set,       /* 103 */
    p_cursor_move,      /* 104 */
    p_empty,            /* 105 hide */
    p_2u16,             /* 106 trail */
    p_u64,              /* 107 inval one */
    p_empty,            /* 108 inval all */
};

static const parse_fn playback_fns[] = {
    p_empty,            /* 100 */
    p_playback_data,    /* 101 */
    p_playback_mode,    /* 102 */
    p_playback_start,   /* 103 */
    p_empty,            /* 104 stop */
    p_volume,           /* 105 */
    p_u8,               /* 106 mute */
    p_u32,              /* 107 latency */
    p_extra_params,     /* 108 */
    p_playback_data_ex, /* 109 */
};

static const parse_fn record_fns[] = {
    p_empty,            /* 100 */
    p_record_start,     /* 101 */
    p_empty,            /* 102 stop */
    p_volume,           /* 103 */
    p_u8,               /* 104 mute */
    p_extra_params,     /* 105 */
};

static const parse_fn smartcard_fns[] = { p_empty, p_smartcard_data };

static const parse_fn vmc_fns[] = { p_empty, RAW, p_compressed_data };
static const parse_fn port_fns[] = { p_port_init, p_u8 };

#define RANGE(first, fns) { first, (uint16_t)(sizeof(fns) / sizeof(fns[0])), fns, NULL }

typedef struct {
    ParserRange ranges[3];
    unsigned n_ranges;
    unsigned max_type;
} ChannelParsers;

static const ChannelParsers channel_parsers[SPICE_END_CHANNEL] = {
    [SPICE_CHANNEL_MAIN] = { { RANGE(100, main_fns) }, 1, 122 },
    [SPICE_CHANNEL_DISPLAY] = { { RANGE(100, display_fns_a), RANGE(122, display_fns_b),
                                  RANGE(302, display_fns_c) }, 3, 323 },
    [SPICE_CHANNEL_INPUTS] = { { RANGE(100, inputs_fns_a), RANGE(111, inputs_fns_b) }, 2, 111 },
    [SPICE_CHANNEL_CURSOR] = { { RANGE(100, cursor_fns) }, 1, 108 },
    [SPICE_CHANNEL_PLAYBACK] = { { RANGE(100, playback_fns) }, 1, 109 },
    [SPICE_CHANNEL_RECORD] = { { RANGE(100, record_fns) }, 1, 105 },
    [SPICE_CHANNEL_TUNNEL] = { { { 0, 0, NULL, NULL } }, 0, 0 },
    [SPICE_CHANNEL_SMARTCARD] = { { RANGE(100, smartcard_fns) }, 1, 101 },
    [SPICE_CHANNEL_USBREDIR] = { { RANGE(100, vmc_fns) }, 1, 102 },
    [SPICE_CHANNEL_PORT] = { { RANGE(100, vmc_fns), RANGE(201, port_fns) }, 2, 202 },
    [SPICE_CHANNEL_WEBDAV] = { { RANGE(100, vmc_fns), RANGE(201, port_fns) }, 2, 202 },
};

static uint8_t *
dispatch(const ChannelParsers *cp, uint8_t *start, uint8_t *end, uint16_t type,
         size_t *size_out, message_destructor_t *free_message, bool inline_clip)
{
    const parse_fn *fn = NULL;

    if (type >= 1 && type <= 12) {
        fn = &common_fns[type - 1];
    } else {
        for (unsigned i = 0; i < cp->n_ranges; i++) {
            const ParserRange *range = &cp->ranges[i];
            if (type >= range->first && type < range->first + range->count) {
                fn = &range->fns[type - range->first];
                break;
            }
        }
    }
    if (fn == NULL)
        return NULL;
    if (*fn == RAW)
        return raw_data(start, end, size_out, free_message);
    return run_parser(*fn, start, end, size_out, free_message, inline_clip);
}

#define CHANNEL_PARSER(name, channel) \
    static uint8_t *name(uint8_t *start, uint8_t *end, uint16_t type, int minor, \
                         size_t *size_out, message_destructor_t *free_message) \
    { \
        (void)minor; \
        return dispatch(&channel_parsers[channel], start, end, type, size_out, free_message, false); \
    }

CHANNEL_PARSER(parse_main_msg, SPICE_CHANNEL_MAIN)
CHANNEL_PARSER(parse_display_msg, SPICE_CHANNEL_DISPLAY)
CHANNEL_PARSER(parse_inputs_msg, SPICE_CHANNEL_INPUTS)
CHANNEL_PARSER(parse_cursor_msg, SPICE_CHANNEL_CURSOR)
CHANNEL_PARSER(parse_playback_msg, SPICE_CHANNEL_PLAYBACK)
CHANNEL_PARSER(parse_record_msg, SPICE_CHANNEL_RECORD)
CHANNEL_PARSER(parse_smartcard_msg, SPICE_CHANNEL_SMARTCARD)
CHANNEL_PARSER(parse_usbredir_msg, SPICE_CHANNEL_USBREDIR)
CHANNEL_PARSER(parse_port_msg, SPICE_CHANNEL_PORT)
CHANNEL_PARSER(parse_webdav_msg, SPICE_CHANNEL_WEBDAV)

/* Display messages of a server without the Orva drawing header: the clip
 * rectangles follow the clip type inline. */
static uint8_t *
parse_display_msg_standard(uint8_t *start, uint8_t *end, uint16_t type, int minor,
                           size_t *size_out, message_destructor_t *free_message)
{
    (void)minor;
    return dispatch(&channel_parsers[SPICE_CHANNEL_DISPLAY], start, end, type, size_out,
                    free_message, true);
}

spice_parse_channel_func_t
spice_get_standard_display_parser(void)
{
    return parse_display_msg_standard;
}

static uint8_t *
parse_tunnel_msg(uint8_t *start, uint8_t *end, uint16_t type, int minor, size_t *size_out,
                 message_destructor_t *free_message)
{
    (void)start;
    (void)end;
    (void)type;
    (void)minor;
    (void)size_out;
    (void)free_message;
    return NULL;
}

spice_parse_channel_func_t
spice_get_server_channel_parser(uint32_t channel, unsigned int *max_message_type)
{
    static const spice_parse_channel_func_t parsers[SPICE_END_CHANNEL] = {
        NULL,
        parse_main_msg,
        parse_display_msg,
        parse_inputs_msg,
        parse_cursor_msg,
        parse_playback_msg,
        parse_record_msg,
        parse_tunnel_msg,
        parse_smartcard_msg,
        parse_usbredir_msg,
        parse_port_msg,
        parse_webdav_msg,
    };

    if (channel >= SPICE_END_CHANNEL)
        return NULL;
    if (max_message_type != NULL)
        *max_message_type = channel_parsers[channel].max_type;
    return parsers[channel];
}

uint8_t *
spice_parse_msg(uint8_t *message_start, uint8_t *message_end, uint32_t channel,
                uint16_t message_type, int minor, size_t *size_out,
                message_destructor_t *free_message)
{
    spice_parse_channel_func_t func = spice_get_server_channel_parser(channel, NULL);
    if (func == NULL)
        return NULL;
    return func(message_start, message_end, message_type, minor, size_out, free_message);
}

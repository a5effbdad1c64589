/* Theora encoding of captured frames into Ogg pages. */
#include "theora_encoder.h"

#include <liblog/log.h>

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

int init_vdi_yuv(vdi_yuv *yuv, int width, int height, int pixel_format, int allocate)
{
    switch (pixel_format) {
    case TH_PF_420:
        yuv->chroma_width = width / 2;
        yuv->chroma_height = height / 2;
        break;
    case TH_PF_422:
        yuv->chroma_width = width / 2;
        yuv->chroma_height = height;
        break;
    case TH_PF_444:
        yuv->chroma_width = width;
        yuv->chroma_height = height;
        break;
    default:
        KSTV_LOG(LOG_ERROR, "vdi_video: undefined fixelformat %d", pixel_format);
        return -1;
    }
    yuv->size = (uint64_t)width * height + 2ull * yuv->chroma_width * yuv->chroma_height;
    if (allocate) {
        yuv->Y = malloc(yuv->size ? yuv->size : 1);
        if (!yuv->Y) {
            int err = errno;
            KSTV_LOG(LOG_ERROR, "vdi_video: error allocating yuv buffer: (%d): %s", err, strerror(err));
            return -1;
        }
        yuv->Cb = yuv->Y + (size_t)width * height;
        yuv->Cr = yuv->Cb + (size_t)yuv->chroma_width * yuv->chroma_height;
    }
    return 0;
}

void vdi_display_aspect(int width, int height, int *numerator, int *denominator)
{
    float r = height ? (float)width / (float)height : 0.0f;
    if (r > 1.3f && r < 1.4f) {
        *numerator = 4;
        *denominator = 3;
    } else if (r > 1.7f && r < 1.8f) {
        *numerator = 16;
        *denominator = 9;
    } else {
        *numerator = 1;
        *denominator = 1;
    }
}

/* YUY2: Y0 U Y1 V per pixel pair. */
static int transform_yuy2(vdi_encode_params *p, const unsigned char *data, size_t size)
{
    unsigned char *Y = p->yuv.Y, *Cb = p->yuv.Cb, *Cr = p->yuv.Cr;
    for (size_t i = 0; 4 * i + 3 < size; i++) {
        Y[2 * i] = data[4 * i];
        Cb[i] = data[4 * i + 1];
        Y[2 * i + 1] = data[4 * i + 2];
        Cr[i] = data[4 * i + 3];
    }
    return 0;
}

/* NV12: Y plane, then interleaved UV at half height; every chroma row is
 * used for the two picture rows it covers. */
static int transform_nv12(vdi_encode_params *p, const unsigned char *data, size_t size)
{
    (void)size;
    size_t luma = (size_t)p->width * p->height;
    memcpy(p->yuv.Y, data, luma);
    const unsigned char *uv = data + luma;
    int cw = p->yuv.chroma_width;
    for (int y = 0; y < p->height; y++) {
        const unsigned char *row = uv + (size_t)(y / 2) * p->width;
        unsigned char *cb = p->yuv.Cb + (size_t)y * cw, *cr = p->yuv.Cr + (size_t)y * cw;
        for (int x = 0; x < cw; x++) {
            cb[x] = row[2 * x];
            cr[x] = row[2 * x + 1];
        }
    }
    return 0;
}

static int transform_planar(vdi_encode_params *p, const unsigned char *data, size_t size)
{
    (void)size;
    size_t luma = (size_t)p->width * p->height;
    size_t chroma = (size_t)p->yuv.chroma_width * p->yuv.chroma_height;
    p->picture[0].data = (unsigned char *)data;
    p->picture[1].data = (unsigned char *)data + luma;
    p->picture[2].data = (unsigned char *)data + luma + chroma;
    return 0;
}

int init_encode_params(vdi_encode_params *params, int width, int height, int fps, int format, void *user,
                       vdi_write_callback write)
{
    if (!params) {
        KSTV_LOG(LOG_ERROR, "vdi_video: error init encode params, Bad args");
        return -1;
    }
    params->encoder = NULL;
    params->ogg_ready = 0;
    params->user = user;
    params->write = write;
    params->width = width;
    params->height = height;
    if (width <= 0 || height <= 0 || fps <= 0 || init_vdi_yuv(&params->yuv, width, height, TH_PF_422, 1) != 0)
        return -1;

    int an, ad;
    vdi_display_aspect(width, height, &an, &ad);

    th_info_init(&params->info);
    params->info.frame_width = width;
    params->info.frame_height = height;
    params->info.pic_width = width;
    params->info.pic_height = height;
    params->info.pic_x = 0;
    params->info.pic_y = 0;
    params->info.fps_numerator = fps;
    params->info.fps_denominator = 1;
    /* Theora's aspect fields are the pixel's shape, not the picture's. */
    params->info.aspect_numerator = 1;
    params->info.aspect_denominator = 1;
    params->info.colorspace = TH_CS_UNSPECIFIED;
    params->info.pixel_fmt = TH_PF_422;
    params->info.target_bitrate = 0;
    params->info.keyframe_granule_shift = 6;
    switch (format) {
    case VDI_FORMAT_MJPEG:
        params->info.quality = 19;
        params->transform = transform_planar;
        break;
    case VDI_FORMAT_YUY2:
        params->info.quality = 53;
        params->transform = transform_yuy2;
        break;
    case VDI_FORMAT_NV12:
        params->info.quality = 53;
        params->transform = transform_nv12;
        break;
    default:
        params->info.quality = 0;
        params->transform = NULL;
        break;
    }
    params->format = format;

    params->encoder = th_encode_alloc(&params->info);
    KSTV_LOG(LOG_INFO, "vdi_video: aspect_ratio %d %d", an, ad);
    if (!params->encoder) {
        KSTV_LOG(LOG_ERROR, "vdi_video: error in initializing theora encoder");
        th_info_clear(&params->info);
        free(params->yuv.Y);
        params->yuv.Y = NULL;
        return -1;
    }
    int serial = (int)(((unsigned)time(NULL) ^ (unsigned)(uintptr_t)params ^ (unsigned)clock()) & 0x7FFFFFFF);
    if (ogg_stream_init(&params->ogg, serial) != 0) {
        KSTV_LOG(LOG_ERROR, "vdi_video: error initializing ogg_stream");
        th_encode_free(params->encoder);
        params->encoder = NULL;
        th_info_clear(&params->info);
        free(params->yuv.Y);
        params->yuv.Y = NULL;
        return -1;
    }
    params->ogg_ready = 1;
    return 0;
}

static int write_page(vdi_encode_params *params, const ogg_page *page)
{
    size_t total = (size_t)page->header_len + (size_t)page->body_len;
    unsigned char *block = malloc(total);
    if (!block) {
        int err = errno;
        KSTV_LOG(LOG_ERROR, "allocate error: (%d): %s", err, strerror(err));
        return -1;
    }
    memcpy(block, page->header, page->header_len);
    memcpy(block + page->header_len, page->body, page->body_len);
    KSTV_LOG(LOG_DEBUG, "vdi_video: write %zu (%ld+%ld) bytes", total, page->header_len, page->body_len);
    return params->write(params->user, block, total);
}

static int add_page(vdi_encode_params *params)
{
    if (!params) {
        KSTV_LOG(LOG_ERROR, "vdi_video: error adding page: Bad args");
        return -1;
    }
    ogg_page page;
    if (ogg_stream_flush(&params->ogg, &page) == 0) {
        KSTV_LOG(LOG_ERROR, "vdi_video: error flush-ing packet (%d)", 0);
        return -1;
    }
    if (params->user && params->write)
        return write_page(params, &page);
    return 0;
}

int encode_headers(vdi_encode_params *params)
{
    if (!params || !params->encoder) {
        KSTV_LOG(LOG_ERROR, "vdi_video: error encoding headers: Bad args");
        return -1;
    }
    th_comment comment;
    th_comment_init(&comment);
    th_comment_add(&comment, "vendor=kestravon");
    th_comment_add(&comment, "application=vdi_video");
    for (;;) {
        ogg_packet packet;
        int rc = th_encode_flushheader(params->encoder, &comment, &packet);
        if (rc == 0)
            break;
        int failed = rc < 0;
        if (!failed && ogg_stream_packetin(&params->ogg, &packet) != 0) {
            KSTV_LOG(LOG_ERROR, "vdi_video: error packetin-ing packet (%d)", -1);
            failed = 1;
        }
        if (!failed && add_page(params) < 0)
            failed = 1;
        if (failed) {
            KSTV_LOG(LOG_INFO, "vdi_video: error in flushing header packet ");
            th_comment_clear(&comment);
            return -1;
        }
    }
    th_comment_clear(&comment);
    return 0;
}

int encode_frame(vdi_encode_params *params, const void *data, size_t size, void *extra)
{
    (void)extra;
    if (!params || !data || !params->encoder) {
        KSTV_LOG(LOG_ERROR, "vdi_video: error encoding frame: Bag args");
        return -1;
    }
    size_t expected = 0;
    switch (params->format) {
    case VDI_FORMAT_YUY2:
        expected = (size_t)params->width * params->height * 2;
        break;
    case VDI_FORMAT_NV12:
        expected = (size_t)params->width * params->height * 3 / 2;
        break;
    case VDI_FORMAT_MJPEG:
        /* Planar 4:2:2 from the decode worker, read in place. */
        expected = (size_t)params->yuv.size;
        break;
    default:
        KSTV_LOG(LOG_ERROR, "vdi_video: frame format %d cannot be encoded", params->format);
        return -1;
    }
    if (size != expected) {
        KSTV_LOG(LOG_ERROR, "vdi_video: frame len is wrong %zu != %zu", size, expected);
        return -1;
    }
    params->picture[0].width = params->info.pic_width;
    params->picture[0].height = params->info.pic_height;
    params->picture[0].stride = params->info.pic_width;
    params->picture[0].data = params->yuv.Y;
    for (int i = 1; i < 3; i++) {
        params->picture[i].width = params->yuv.chroma_width;
        params->picture[i].height = params->yuv.chroma_height;
        params->picture[i].stride = params->yuv.chroma_width;
    }
    params->picture[1].data = params->yuv.Cb;
    params->picture[2].data = params->yuv.Cr;
    params->transform(params, data, size);
    th_ycbcr_buffer picture;
    memcpy(picture, params->picture, sizeof picture);
    int rc = th_encode_ycbcr_in(params->encoder, picture);
    if (rc != 0) {
        KSTV_LOG(LOG_ERROR, "vdi_video: th_encode_ycbcr_in() error res = %d", rc);
        return rc;
    }
    ogg_packet packet;
    rc = th_encode_packetout(params->encoder, 0, &packet);
    if (rc <= 0) {
        KSTV_LOG(LOG_ERROR, "vdi_video: th_encode_packet_out() error, res = %d", 0);
        return 0;
    }
    if (ogg_stream_packetin(&params->ogg, &packet) != 0) {
        KSTV_LOG(LOG_ERROR, "vdi_video: error packetin-ing packet (%d)", -1);
        return -1;
    }
    return add_page(params);
}

void clear_encode_params(vdi_encode_params *params)
{
    if (!params) {
        KSTV_LOG(LOG_ERROR, "vdi_video: error clear encode params, Bad args");
        return;
    }
    if (params->ogg_ready)
        ogg_stream_clear(&params->ogg);
    params->ogg_ready = 0;
    if (params->encoder) {
        th_info_clear(&params->info);
        th_encode_free(params->encoder);
    }
    params->encoder = NULL;
    free(params->yuv.Y);
    memset(&params->yuv, 0, sizeof params->yuv);
    params->user = NULL;
    params->write = NULL;
}

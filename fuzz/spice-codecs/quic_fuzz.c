/* QUIC decoder on arbitrary words: the input is the whole stream. Every
 * stream is decoded twice, by the build of the row decoders for the CPU's
 * bit instructions and by the baseline build, and both must give the same
 * result and the same pixels. The bytes past the last whole word pick the
 * other output layout a stream type allows (RGB24 for RGB24 and RGB32
 * streams, RGB32 for RGB16 ones). Headers are held to the largest image
 * the canvas takes, as the canvas holds them to an image's descriptor. */
#include <setjmp.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quic_p.h"
#include "sw_canvas.h"

typedef struct {
    QuicUsrCallbacks cb;
    jmp_buf jump;
} User;

static void on_error(QuicUsrCallbacks *usr, const char *fmt, ...) { longjmp(((User *)usr)->jump, 1); }
static void on_note(QuicUsrCallbacks *usr, const char *fmt, ...) {}
static void *on_malloc(QuicUsrCallbacks *usr, int size) { return malloc((size_t)size); }
static void on_free(QuicUsrCallbacks *usr, void *p) { free(p); }
static int on_more_space(QuicUsrCallbacks *usr, uint32_t **io, int rows) { return 0; }
static int on_more_lines(QuicUsrCallbacks *usr, uint8_t **lines) { return 0; }

enum { DECODED = 0, REFUSED = -1, FAILED = -2 };

/* Decodes into *out: rows of exactly the layout's bytes, so that a read
 * past a row's end leaves the buffer, bottom-up as the canvas writes them
 * (the first row decoded is the last in memory), filled with one byte first
 * so that both builds start alike. */
static int decode(QuicCodec *codec, User *user, const uint8_t *stream, size_t n, int other_layout,
                  uint8_t **out, size_t *out_size)
{
    uint32_t *words = malloc(n * 4);
    uint8_t *volatile buf = NULL;
    volatile int rc = REFUSED;
    QuicImageType type;
    int w, h;

    memcpy(words, stream, n * 4);
    if (setjmp(user->jump) == 0) {
        if (quic_decode_begin(codec, words, (unsigned)n, CANVAS_MAX_SIDE, CANVAS_MAX_SIDE, &type, &w, &h) == 0 &&
            (uint64_t)w * (uint64_t)h <= (1u << 20)) {
            QuicImageType layout = type;
            size_t row;
            if (type == QUIC_IMAGE_TYPE_RGB24 || type == QUIC_IMAGE_TYPE_RGB32)
                layout = other_layout ? QUIC_IMAGE_TYPE_RGB24 : QUIC_IMAGE_TYPE_RGB32;
            else if (type == QUIC_IMAGE_TYPE_RGB16 && other_layout)
                layout = QUIC_IMAGE_TYPE_RGB32;
            row = (size_t)w * (layout == QUIC_IMAGE_TYPE_GRAY    ? 1
                               : layout == QUIC_IMAGE_TYPE_RGB16 ? 2
                               : layout == QUIC_IMAGE_TYPE_RGB24 ? 3
                                                                 : 4);
            *out_size = row * (size_t)h;
            buf = malloc(*out_size);
            memset(buf, 0x5a, *out_size);
            rc = quic_decode(codec, layout, buf + row * (size_t)(h - 1), -(int)row) == 0 ? DECODED : REFUSED;
        }
    } else {
        rc = FAILED;
    }
    free(words);
    *out = buf;
    return rc;
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static User user = {.cb = {on_error, on_note, on_note, on_malloc, on_free, on_more_space, on_more_lines}};
    static User baseline_user = {.cb = {on_error, on_note, on_note, on_malloc, on_free, on_more_space, on_more_lines}};
    static QuicCodec *codec, *baseline;
    size_t n = size / 4, cpu_size = 0, base_size = 0;
    uint8_t *cpu_px, *base_px;
    int cpu_rc, base_rc;

    if (!codec) {
        codec = quic_create(&user.cb);
        baseline = quic_create_with_rows(&baseline_user.cb, QUIC_ROWS_BASELINE);
    }
    if (n == 0)
        return 0;
    cpu_rc = decode(codec, &user, data, n, size % 4 != 0, &cpu_px, &cpu_size);
    base_rc = decode(baseline, &baseline_user, data, n, size % 4 != 0, &base_px, &base_size);
    if (cpu_rc != base_rc || cpu_size != base_size || (cpu_px && memcmp(cpu_px, base_px, cpu_size) != 0)) {
        fprintf(stderr, "QUIC builds differ: result %d and %d (baseline)\n", cpu_rc, base_rc);
        abort();
    }
    free(cpu_px);
    free(base_px);
    return 0;
}

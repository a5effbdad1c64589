/* QUIC decoder on arbitrary words: the input is the whole stream. */
#include <setjmp.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "quic.h"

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

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static User user = {.cb = {on_error, on_note, on_note, on_malloc, on_free, on_more_space, on_more_lines}};
    static QuicCodec *codec;
    uint8_t *volatile buf = NULL;
    uint32_t *words;
    size_t n = size / 4;
    QuicImageType type;
    int w, h;

    if (!codec)
        codec = quic_create(&user.cb);
    if (n == 0)
        return 0;
    words = malloc(n * 4);
    memcpy(words, data, n * 4);
    if (setjmp(user.jump) == 0 && quic_decode_begin(codec, words, (unsigned)n, &type, &w, &h) == 0 &&
        (uint64_t)w * (uint64_t)h <= (1u << 20)) {
        QuicImageType out = type == QUIC_IMAGE_TYPE_RGB24 ? QUIC_IMAGE_TYPE_RGB32 : type;
        buf = malloc((size_t)w * (size_t)h * 4);
        /* bottom-up, as the canvas writes */
        quic_decode(codec, out, buf + (size_t)w * 4 * (size_t)(h - 1), -w * 4);
    }
    free(buf);
    free(words);
    return 0;
}

/* LZ decoder: byte 0 picks the output (header type or 32-bit pixels), the
 * rest is the image. */
#include <setjmp.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "lz.h"

typedef struct {
    LzUsrCallbacks cb;
    jmp_buf jump;
} User;

static void on_error(LzUsrCallbacks *usr, const char *fmt, ...) { longjmp(((User *)usr)->jump, 1); }
static void on_note(LzUsrCallbacks *usr, const char *fmt, ...) {}
static void *on_malloc(LzUsrCallbacks *usr, int size) { return malloc((size_t)size); }
static void on_free(LzUsrCallbacks *usr, void *p) { free(p); }
static int on_more_space(LzUsrCallbacks *usr, uint8_t **io) { return 0; }
static int on_more_lines(LzUsrCallbacks *usr, uint8_t **lines) { return 0; }

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static User user = {.cb = {on_error, on_note, on_note, on_malloc, on_free, on_more_space, on_more_lines}};
    static LzCodec *codec;
    static union {
        SpicePalette p;
        uint8_t bytes[sizeof(SpicePalette) + 16 * 4];
    } pal;
    uint8_t *volatile out = NULL;
    uint8_t *copy;
    LzImageType type;
    int w, h, n, top_down;

    if (!codec) {
        codec = lz_create(&user.cb);
        pal.p.num_ents = 16;
        for (int i = 0; i < 16; i++)
            pal.p.ents[i] = 0x111111u * (uint32_t)i;
    }
    if (size < 1)
        return 0;
    copy = malloc(size);
    memcpy(copy, data + 1, size - 1);
    if (setjmp(user.jump) == 0) {
        LzImageType to;
        size_t bytes;

        lz_decode_begin(codec, copy, (unsigned)(size - 1), &type, &w, &h, &n, &top_down,
                        data[0] & 2 ? NULL : &pal.p);
        to = (data[0] & 1) ? LZ_IMAGE_TYPE_RGB32 : type;
        if (to == type && IS_IMAGE_TYPE_PLT[type])
            bytes = (size_t)n / (size_t)PLT_PIXELS_PER_BYTE[type];
        else
            bytes = (size_t)n * (to == LZ_IMAGE_TYPE_A8 ? 1 : to == LZ_IMAGE_TYPE_RGB16 ? 2 : to == LZ_IMAGE_TYPE_RGB24 ? 3 : 4);
        if (bytes <= (8u << 20)) {
            out = malloc(bytes ? bytes : 1);
            lz_decode(codec, to, out);
        }
    }
    free(out);
    free(copy);
    return 0;
}

/* JPEG decoder on arbitrary bytes, to 4-byte pixels. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "jpeg_decoder.h"

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static JpegDecoder *dec;
    uint8_t *copy;
    int w, h;

    if (!dec)
        dec = jpeg_decoder_new();
    if (size == 0 || size > (1u << 24))
        return 0;
    copy = malloc(size);
    memcpy(copy, data, size);
    if (dec->ops->begin_decode(dec, copy, (int)size, &w, &h) && (uint64_t)w * (uint64_t)h <= (1u << 22)) {
        uint8_t *out = malloc((size_t)w * (size_t)h * 4);
        dec->ops->decode(dec, out, w * 4, JPEG_DECODER_FORMAT_32BIT);
        free(out);
    }
    free(copy);
    return 0;
}

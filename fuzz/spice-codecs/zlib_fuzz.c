/* zlib decoder: 3 bytes of output size (little-endian), then the stream. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "zlib_decoder.h"

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static ZlibDecoder *dec;
    uint32_t dest_size;
    uint8_t *copy, *out;

    if (!dec)
        dec = zlib_decoder_new();
    if (size < 4)
        return 0;
    dest_size = (uint32_t)data[0] | (uint32_t)data[1] << 8 | (uint32_t)data[2] << 16;
    if (dest_size == 0 || !zlib_decoder_output_size_plausible(size - 3, dest_size))
        return 0;
    copy = malloc(size - 3);
    memcpy(copy, data + 3, size - 3);
    out = malloc(dest_size);
    dec->ops->decode(dec, copy, (int)(size - 3), out, (int)dest_size);
    free(out);
    free(copy);
    return 0;
}

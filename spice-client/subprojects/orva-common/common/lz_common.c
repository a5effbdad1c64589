#include "lz_pixels.h"

const int IS_IMAGE_TYPE_PLT[LZ_IMAGE_TYPE_COUNT] = {0, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0};
const int PLT_PIXELS_PER_BYTE[LZ_IMAGE_TYPE_COUNT] = {0, 8, 8, 2, 2, 1, 0, 0, 0, 0, 0, 0};
const int RGB_BYTES_PER_PIXEL[LZ_IMAGE_TYPE_COUNT] = {0, 1, 1, 1, 1, 1, 2, 3, 4, 4, 4, 1};

void
lz_palette_to_rgb32 (LzImageType type, const SpicePalette *p, uint32_t pal[256])
{
    unsigned int n = p->num_ents;

    memset (pal, 0, 256 * sizeof (uint32_t));
    if (type == LZ_IMAGE_TYPE_PLT4_BE || type == LZ_IMAGE_TYPE_PLT4_LE) {
        for (unsigned int i = 0; n && i < 16; i++)
            pal[i] = p->ents[i % n] & 0x00ffffffu;
    } else {
        for (unsigned int i = 0; i < n && i < 256; i++)
            pal[i] = p->ents[i] & 0x00ffffffu;
    }
}

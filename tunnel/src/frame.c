#include "frame.h"

#include <string.h>

/* 32 bytes per step in a generic vector (two SSE registers, or one AVX). */
typedef uint64_t mask_vector __attribute__((vector_size(32)));

void tunnel_frame_mask(uint8_t *bytes, size_t len, const uint8_t key[4])
{
    uint8_t key8[8];
    memcpy(key8, key, 4);
    memcpy(key8 + 4, key, 4);
    uint64_t wide;
    memcpy(&wide, key8, 8);
    mask_vector wide4 = {wide, wide, wide, wide};
    size_t i = 0;
    for (; i + 32 <= len; i += 32) {
        mask_vector v;
        memcpy(&v, bytes + i, 32);
        v ^= wide4;
        memcpy(bytes + i, &v, 32);
    }
    for (; i + 8 <= len; i += 8) {
        uint64_t v;
        memcpy(&v, bytes + i, 8);
        v ^= wide;
        memcpy(bytes + i, &v, 8);
    }
    for (; i < len; i++)
        bytes[i] ^= key[i & 3];
}

uint8_t *tunnel_frame_binary(uint8_t *payload, size_t len, uint32_t mask)
{
    uint8_t header[TUNNEL_FRAME_MAX_HEADER];
    size_t n = 0;
    header[n++] = 0x80 | 0x2; /* FIN, binary */
    if (len < 126) {
        header[n++] = 0x80 | (uint8_t)len;
    } else if (len <= 0xffff) {
        header[n++] = 0x80 | 126;
        header[n++] = (uint8_t)(len >> 8);
        header[n++] = (uint8_t)len;
    } else {
        header[n++] = 0x80 | 127;
        for (int shift = 56; shift >= 0; shift -= 8)
            header[n++] = (uint8_t)((uint64_t)len >> shift);
    }
    uint8_t key[4] = {(uint8_t)(mask >> 24), (uint8_t)(mask >> 16), (uint8_t)(mask >> 8), (uint8_t)mask};
    memcpy(header + n, key, 4);
    n += 4;
    tunnel_frame_mask(payload, len, key);
    memcpy(payload - n, header, n);
    return payload - n;
}

/* The webcam stream's 40-byte service frame. */
#include "vdi_video.h"

#include <stdlib.h>
#include <string.h>

static const uint8_t sf_magic[4] = {'K', 'S', 'T', 'V'};

uint8_t *sf_form(const service_frame_info *info)
{
    if (!info)
        return NULL;
    uint8_t *frame = malloc(SERVICE_FRAME_LENGTH);
    if (!frame)
        return NULL;
    memset(frame, 0, SERVICE_FRAME_LENGTH);
    memcpy(frame, sf_magic, sizeof sf_magic);
    frame[4] = info->version_major;
    frame[5] = info->version_minor;
    frame[6] = info->version_patch;
    frame[7] = info->encoder;
    frame[8] = info->marker;
    unsigned sum = 0;
    for (int i = 0; i < 16; i++)
        sum += frame[i];
    frame[39] = (uint8_t)(sum & 0xff);
    return frame;
}

int sf_get_length(void)
{
    return SERVICE_FRAME_LENGTH;
}

/* A frame whose last two bytes are both set carries a 12-bit signed sum of
 * its first 37 bytes. */
static int sf_checksum_ok(const uint8_t *frame)
{
    int16_t sum = 0;
    for (int i = 0; i < 37; i++)
        sum = (int16_t)(sum + (int8_t)frame[i]);
    /* The high part is signed: multiplied rather than shifted, since a left
     * shift of a negative value is undefined. */
    int16_t expected = (int16_t)(((int)(int8_t)frame[38] * 16) | (int)(int8_t)frame[39]);
    return sum == expected;
}

int sf_parse(const uint8_t *data, int32_t length, service_frame_info *info)
{
    if (!data || !info)
        return -4;
    if (length < SERVICE_FRAME_LENGTH)
        return -3;
    int32_t start = -1;
    for (int32_t i = 0; i + 4 <= length; i++) {
        if (memcmp(data + i, sf_magic, sizeof sf_magic) == 0) {
            start = i;
            break;
        }
    }
    if (start < 0)
        return -1;
    /* The whole frame must lie within the given bytes. */
    if (length - start < SERVICE_FRAME_LENGTH)
        return -3;
    const uint8_t *frame = data + start;
    if (frame[38] != 0 && frame[39] != 0 && !sf_checksum_ok(frame))
        return -2;
    info->encoder = frame[7];
    info->marker = frame[8];
    info->version_major = frame[4];
    info->version_minor = frame[5];
    info->version_patch = frame[6];
    return start;
}

const char *sf_parse_error_code(int code)
{
    switch (code) {
    case 0:
        return "success";
    case -1:
        return "error in magic sequence";
    case -2:
        return "error in checksum";
    case -3:
        return "error in frame length";
    case -4:
        return "internal error";
    default:
        return "unrecognized error";
    }
}

/* The MJPEG decode of the video library on arbitrary bytes: whatever the
 * JPEG claims about its size and subsampling, the output stays within the
 * mode's 4:2:2 buffer. */
#include "vdi_video.h"

#include <stdlib.h>
#include <string.h>
#include <turbojpeg.h>

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static tjhandle decompressor;
    if (!decompressor)
        decompressor = tjInitDecompress();
    if (size < 2)
        return 0;
    /* The first byte picks the mode size, the rest is the JPEG. */
    static const int sizes[][2] = {{32, 16}, {64, 48}, {16, 16}, {48, 32}};
    const int *mode = sizes[data[0] % 4];
    size_t out_size = (size_t)mode[0] * mode[1] * 2;
    unsigned char *out = malloc(out_size);
    uint8_t *jpeg = malloc(size - 1);
    if (out && jpeg) {
        memcpy(jpeg, data + 1, size - 1);
        char error[256];
        vdi_jpeg_to_yuv422(decompressor, jpeg, size - 1, out, mode[0], mode[1], error, sizeof error);
    }
    free(jpeg);
    free(out);
    return 0;
}

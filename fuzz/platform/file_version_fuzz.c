/* The version-section reader on arbitrary file images: it finds a short
 * printable text or nothing, and reads nothing outside the image. */
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <platform/fileversion.h>

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    /* A copy of exactly `size` bytes, so that an over-read is caught. */
    uint8_t *image = malloc(size ? size : 1);
    if (!image)
        return 0;
    memcpy(image, data, size);
    char version[PLATFORM_VERSION_SECTION_MAX + 1];
    const int rc = platform_image_version(image, size, version, sizeof version);
    if (rc == 0) {
        const size_t length = strlen(version);
        if (length == 0 || length > PLATFORM_VERSION_SECTION_MAX)
            abort();
        for (size_t i = 0; i < length; i++) {
            if ((unsigned char)version[i] < 0x20 || (unsigned char)version[i] > 0x7e)
                abort();
        }
    } else if (rc != -ENODATA || version[0] != '\0') {
        abort();
    }
    free(image);
    return 0;
}

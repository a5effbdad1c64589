#include "platform/dataprotect.h"

#include <stdlib.h>

int platform_protect_for_user(const void *data, size_t size, unsigned char **blob, size_t *blob_size)
{
    (void)data;
    (void)size;
    if (blob)
        *blob = NULL;
    if (blob_size)
        *blob_size = 0;
    return PLATFORM_PROTECT_UNAVAILABLE;
}

void platform_protect_free(unsigned char *blob)
{
    free(blob);
}

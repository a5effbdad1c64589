/* The webcam service-frame reader on arbitrary bytes: a frame it reports
 * lies wholly inside the input and carries the magic. */
#include "vdi_video.h"

#include <stdlib.h>
#include <string.h>

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1 << 20)
        return 0;
    /* An exact-size heap copy, so reads past the end are caught. */
    uint8_t *copy = malloc(size ? size : 1);
    if (!copy)
        return 0;
    if (size)
        memcpy(copy, data, size);
    service_frame_info info;
    int rc = sf_parse(copy, (int32_t)size, &info);
    if (rc >= 0) {
        if ((size_t)rc + 40 > size || memcmp(copy + rc, "KSTV", 4) != 0)
            abort();
        uint8_t *formed = sf_form(&info);
        service_frame_info again;
        if (!formed || sf_parse(formed, 40, &again) != 0 || memcmp(&info, &again, sizeof info) != 0)
            abort();
        free(formed);
    } else if (rc < -4) {
        abort();
    }
    (void)sf_parse_error_code(rc);
    free(copy);
    return 0;
}

#include <stddef.h>
#include <string.h>

#include "rop3.h"
#include "log.h"
#include "pixman_utils.h"

#define ROP3_LOC "subprojects/orva-common/common/rop3"

typedef void (*rop3_color_handler_t)(pixman_image_t *d, pixman_image_t *s, SpicePoint *src_pos,
                                     uint32_t rgb);
typedef void (*rop3_pattern_handler_t)(pixman_image_t *d, pixman_image_t *s, SpicePoint *src_pos,
                                       pixman_image_t *p, SpicePoint *pat_pos);

#include "rop3_handlers.h"

#define ROP3_CHECK(cond)                                                                         \
    G_STMT_START {                                                                               \
        if (G_UNLIKELY (!(cond))) {                                                              \
            spice_log (G_LOG_LEVEL_CRITICAL, ROP3_LOC, __FUNCTION__, "assertion `%s' failed",    \
                       #cond);                                                                   \
            return -1;                                                                           \
        }                                                                                        \
    } G_STMT_END

const char *
rop3_name (uint8_t rop3)
{
    return rop3_names[rop3];
}

/* The source covers the destination from the source position. */
static int
source_covers (pixman_image_t *d, pixman_image_t *s, const SpicePoint *src_pos)
{
    return src_pos->x >= 0 && src_pos->y >= 0 &&
           (int64_t) pixman_image_get_width (s) - src_pos->x >= pixman_image_get_width (d) &&
           (int64_t) pixman_image_get_height (s) - src_pos->y >= pixman_image_get_height (d);
}

int
do_rop3_with_pattern (uint8_t rop3, pixman_image_t *d, pixman_image_t *s, SpicePoint *src_pos,
                      pixman_image_t *p, SpicePoint *pat_pos)
{
    int bpp = spice_pixman_image_get_bpp (d);

    ROP3_CHECK (bpp == spice_pixman_image_get_bpp (s));
    ROP3_CHECK (bpp == spice_pixman_image_get_bpp (p));
    ROP3_CHECK (bpp == 16 || bpp == 32);
    ROP3_CHECK (source_covers (d, s, src_pos));
    ROP3_CHECK (pat_pos->x >= 0 && pat_pos->x < pixman_image_get_width (p));
    ROP3_CHECK (pat_pos->y >= 0 && pat_pos->y < pixman_image_get_height (p));
    if (bpp == 32)
        rop3_with_pattern_handlers_32[rop3](d, s, src_pos, p, pat_pos);
    else
        rop3_with_pattern_handlers_16[rop3](d, s, src_pos, p, pat_pos);
    return 0;
}

int
do_rop3_with_color (uint8_t rop3, pixman_image_t *d, pixman_image_t *s, SpicePoint *src_pos,
                    uint32_t rgb)
{
    int bpp = spice_pixman_image_get_bpp (d);

    ROP3_CHECK (bpp == spice_pixman_image_get_bpp (s));
    ROP3_CHECK (bpp == 16 || bpp == 32);
    ROP3_CHECK (source_covers (d, s, src_pos));
    if (bpp == 32)
        rop3_with_color_handlers_32[rop3](d, s, src_pos, rgb);
    else
        rop3_with_color_handlers_16[rop3](d, s, src_pos, rgb);
    return 0;
}

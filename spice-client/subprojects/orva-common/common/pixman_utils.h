/* Pixman helpers of the software canvas. */
#ifndef ORVA_COMMON_PIXMAN_UTILS_H
#define ORVA_COMMON_PIXMAN_UTILS_H

#include <pixman.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Pixman format of a surface format number (1, 8, 16, 32, 80, 96); 0 with a
 * warning for any other number, which comes from the server and means the
 * surface is refused. */
pixman_format_code_t spice_surface_format_to_pixman(uint32_t surface_format);

#ifdef __cplusplus
}
#endif

#endif

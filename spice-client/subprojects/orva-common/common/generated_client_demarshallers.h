/* Parsers of every server message body (client side).
 *
 * A parser takes the body [message_start, message_end), the message type and
 * the server's minor version, and returns the parsed block (see messages.h),
 * its size and the function that frees it; NULL when the body is malformed:
 * too short, an optional part or array that does not fit, a pointer that is
 * 0 where required or lies outside the body, or a size that overflows.
 * Parsers never read outside the body, never log and keep no state.
 *
 * Raw-data messages (migrate data, list, agent data, Spice-VMC data, Orva
 * display data) return message_start itself with size = body length and a
 * free function that does nothing. */
#ifndef ORVA_COMMON_GENERATED_CLIENT_DEMARSHALLERS_H
#define ORVA_COMMON_GENERATED_CLIENT_DEMARSHALLERS_H

#include <stddef.h>
#include <stdint.h>

#include "messages.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*message_destructor_t)(uint8_t *message);

typedef uint8_t *(*spice_parse_channel_func_t)(uint8_t *message_start, uint8_t *message_end,
                                               uint16_t message_type, int minor,
                                               size_t *size_out,
                                               message_destructor_t *free_message);

/* The parser of a channel type (NULL for type 0 or above 11); *max_message_type
 * (optional) receives the highest message type it accepts. */
spice_parse_channel_func_t spice_get_server_channel_parser(uint32_t channel,
                                                           unsigned int *max_message_type);

/* The display parser for a server that did not announce the Orva extension:
 * its drawing header carries the clip rectangles inline (the published
 * layout) instead of behind an offset. */
spice_parse_channel_func_t spice_get_standard_display_parser(void);

uint8_t *spice_parse_msg(uint8_t *message_start, uint8_t *message_end, uint32_t channel,
                         uint16_t message_type, int minor, size_t *size_out,
                         message_destructor_t *free_message);

#ifdef __cplusplus
}
#endif

#endif /* ORVA_COMMON_GENERATED_CLIENT_DEMARSHALLERS_H */

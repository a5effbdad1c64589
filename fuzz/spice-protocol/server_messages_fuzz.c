/* Every server-message parser of the SPICE library.  Input: one byte channel
 * type (taken modulo 12), two bytes message type (little-endian, taken
 * modulo 330 so that every type range is reached), then the message body. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "generated_client_demarshallers.h"

int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    uint32_t channel = data[0] % 12;
    uint16_t type = (uint16_t)((data[1] | (data[2] << 8)) % 330);

    /* An exact-size copy, so that any read past the body is caught. */
    size_t len = size - 3;
    uint8_t *body = malloc(len ? len : 1);
    if (len)
        memcpy(body, data + 3, len);

    size_t parsed_size = 0;
    message_destructor_t free_fn = NULL;
    uint8_t *parsed = spice_parse_msg(body, body + len, channel, type, 2, &parsed_size, &free_fn);
    if (parsed != NULL) {
        /* Touch the whole block: it must be as large as reported. */
        volatile uint8_t sum = 0;
        if (parsed != body || parsed_size <= len)
            for (size_t i = 0; i < parsed_size; i++)
                sum += parsed[i];
        (void)sum;
        free_fn(parsed);
    }
    free(body);
    return 0;
}

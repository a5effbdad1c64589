/* Protecting a secret for the current user (the Windows data-protection
 * place): the result can only be opened by the same user on the same
 * computer. Linux has no facility that produces a blob another program
 * (a Remote Desktop client) could open this way, so protection is reported
 * as unavailable and callers take their path for a missing blob. */
#ifndef KSTV_PLATFORM_DATAPROTECT_H
#define KSTV_PLATFORM_DATAPROTECT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum platform_protect_result {
    PLATFORM_PROTECT_OK = 0,
    PLATFORM_PROTECT_UNAVAILABLE = -1, /* no user-bound protection on this system */
};

/* On PLATFORM_PROTECT_OK *blob is a new buffer of *blob_size bytes for
 * platform_protect_free. On failure *blob is NULL and *blob_size 0. */
int platform_protect_for_user(const void *data, size_t size, unsigned char **blob, size_t *blob_size);

void platform_protect_free(unsigned char *blob);

#ifdef __cplusplus
}
#endif

#endif

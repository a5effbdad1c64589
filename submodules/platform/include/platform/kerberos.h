/* A Kerberos service token for HTTP Negotiate (the Windows build asks SSPI's
 * "Kerberos" package): GSSAPI with the krb5 mechanism of MIT Kerberos, from
 * the user's default credential cache. */
#ifndef KSTV_PLATFORM_KERBEROS_H
#define KSTV_PLATFORM_KERBEROS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Makes the first context token for the host-based service
 * "<service>@<host>" with the krb5 mechanism and no flags beyond the
 * defaults. On success returns 0 and stores a malloc'ed token in *token
 * (free it with platform_kerberos_free_token) and its size in *size.
 * On failure returns -1, sets *token to NULL and writes the GSSAPI status
 * texts (major, then minor) into @error (at most @error_size bytes,
 * terminated). A context that needs a further round trip counts as a
 * failure (the Negotiate login is one request). */
int platform_kerberos_service_token(const char *service, const char *host, unsigned char **token,
                                    size_t *size, char *error, size_t error_size);

/* Wipes and frees a token of platform_kerberos_service_token; NULL is ignored. */
void platform_kerberos_free_token(unsigned char *token, size_t size);

#ifdef __cplusplus
}
#endif

#endif

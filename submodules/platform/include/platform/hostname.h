/* The computer's fully qualified DNS name (the Windows
 * ComputerNameDnsFullyQualified place): the host name, completed by the
 * resolver's canonical name when that is longer and starts with it. */
#ifndef KSTV_PLATFORM_HOSTNAME_H
#define KSTV_PLATFORM_HOSTNAME_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 0 and a zero-terminated name in `name`, or a negative errno (-ENAMETOOLONG
 * when the buffer is too small, -EINVAL for bad arguments). */
int platform_fqdn(char *name, size_t size);

#ifdef __cplusplus
}
#endif

#endif

#define _GNU_SOURCE
#include "platform/hostname.h"

#include <errno.h>
#include <netdb.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int platform_fqdn(char *name, size_t size)
{
    char host[256];
    if (!name || size == 0)
        return -EINVAL;
    if (gethostname(host, sizeof(host)) != 0)
        return -errno;
    host[sizeof(host) - 1] = '\0';

    const char *best = host;
    struct addrinfo hints;
    struct addrinfo *info = NULL;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_CANONNAME;
    if (getaddrinfo(host, NULL, &hints, &info) == 0 && info && info->ai_canonname) {
        const char *canon = info->ai_canonname;
        size_t hl = strlen(host);
        /* A canonical name that extends the host name by a domain. */
        if (strlen(canon) > hl && strncasecmp(canon, host, hl) == 0 && canon[hl] == '.')
            best = canon;
    }
    size_t len = strlen(best);
    int rc = 0;
    if (len + 1 > size) {
        rc = -ENAMETOOLONG;
    } else {
        memcpy(name, best, len + 1);
    }
    if (info)
        freeaddrinfo(info);
    return rc;
}

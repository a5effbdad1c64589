#include "platform/service.h"

#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

/* Parses a whole decimal number; 0 for anything else, so that a malformed
 * value counts as "no session". */
static unsigned long parse_id(const char *text)
{
    if (!text)
        return 0;
    while (*text == ' ' || *text == '\t')
        text++;
    if (*text < '0' || *text > '9')
        return 0;
    errno = 0;
    char *end = NULL;
    unsigned long long value = strtoull(text, &end, 10);
    if (errno != 0 || end == text)
        return 0;
    while (*end == ' ' || *end == '\t' || *end == '\n')
        end++;
    if (*end != '\0' || value >= PLATFORM_SESSION_ID_UNSET)
        return 0;
    return (unsigned long)value;
}

static unsigned long read_audit_session(void)
{
    FILE *f = fopen("/proc/self/sessionid", "r");
    if (!f)
        return 0;
    char buf[32] = {0};
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    return parse_id(buf);
}

/* logind puts each session's processes below "session-<id>.scope". */
static unsigned long read_cgroup_session(void)
{
    FILE *f = fopen("/proc/self/cgroup", "r");
    if (!f)
        return 0;
    char line[1024];
    unsigned long id = 0;
    while (!id && fgets(line, sizeof line, f)) {
        const char *p = strstr(line, "/session-");
        if (!p)
            continue;
        p += strlen("/session-");
        const char *dot = strstr(p, ".scope");
        if (!dot || dot == p || (size_t)(dot - p) >= 16)
            continue;
        char digits[16];
        memcpy(digits, p, (size_t)(dot - p));
        digits[dot - p] = '\0';
        id = parse_id(digits);
    }
    fclose(f);
    return id;
}

int platform_process_session_id(unsigned int *session_id)
{
    unsigned long id = 0;
    const char *own = getenv("KSTV_SESSION_ID");
    if (own) {
        id = parse_id(own);
    } else {
        id = read_audit_session();
        if (!id)
            id = parse_id(getenv("XDG_SESSION_ID"));
        if (!id)
            id = read_cgroup_session();
    }
    if (session_id)
        *session_id = (unsigned int)id;
    return id ? 0 : -1;
}

int platform_service_manager_present(void)
{
    const char *path = getenv("NOTIFY_SOCKET");
    return path && (path[0] == '/' || path[0] == '@');
}

int platform_service_notify(enum platform_service_state state)
{
    const char *text = state == PLATFORM_SERVICE_RUNNING ? "READY=1" : "STOPPING=1";
    const char *path = getenv("NOTIFY_SOCKET");
    if (!platform_service_manager_present())
        return -1;
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    size_t len = strlen(path);
    if (len >= sizeof addr.sun_path)
        return -1;
    memcpy(addr.sun_path, path, len);
    if (addr.sun_path[0] == '@')
        addr.sun_path[0] = '\0'; /* abstract namespace */
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    socklen_t addr_len = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + len);
    ssize_t sent = sendto(fd, text, strlen(text), MSG_NOSIGNAL, (struct sockaddr *)&addr, addr_len);
    close(fd);
    return sent == (ssize_t)strlen(text) ? 0 : -1;
}

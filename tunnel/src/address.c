#include "tunnel/address.h"

#include <ctype.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

static int fail(char *err, size_t err_size, const char *format, ...) __attribute__((format(printf, 3, 4)));

static int fail(char *err, size_t err_size, const char *format, ...)
{
    if (err != NULL && err_size > 0) {
        va_list args;
        va_start(args, format);
        vsnprintf(err, err_size, format, args);
        va_end(args);
    }
    return -EINVAL;
}

/* Decimal digits only, no sign, no blanks; -1 when not a number in range. */
static int parse_port(const char *text, size_t len)
{
    if (len == 0 || len > 5)
        return -1;
    int value = 0;
    for (size_t i = 0; i < len; i++) {
        if (text[i] < '0' || text[i] > '9')
            return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value <= 65535 ? value : -1;
}

/* Letters, digits, '-', '.', '_' for names and IPv4; hex digits, ':' and
 * '.' (and a '%' zone) inside brackets for IPv6. */
static int host_chars_ok(const char *host, size_t len, int bracketed)
{
    if (len == 0)
        return 0;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)host[i];
        if (bracketed) {
            if (!(isxdigit(c) || c == ':' || c == '.' || c == '%' || isalnum(c)))
                return 0;
        } else if (!(isalnum(c) || c == '-' || c == '.' || c == '_')) {
            return 0;
        }
    }
    return 1;
}

/* Splits "host:port" / "[v6]:port" / "host" (no port) into its parts. */
static int split_host_port(const char *text, size_t len, const char **host, size_t *host_len, const char **port,
                           size_t *port_len, int *bracketed)
{
    *port = NULL;
    *port_len = 0;
    *bracketed = 0;
    if (len > 0 && text[0] == '[') {
        const char *close = memchr(text, ']', len);
        if (close == NULL)
            return -1;
        *bracketed = 1;
        *host = text + 1;
        *host_len = (size_t)(close - text - 1);
        size_t rest = len - (size_t)(close - text) - 1;
        if (rest == 0)
            return 0;
        if (close[1] != ':')
            return -1;
        *port = close + 2;
        *port_len = rest - 1;
        return 0;
    }
    const char *colon = memchr(text, ':', len);
    if (colon != NULL && memchr(colon + 1, ':', len - (size_t)(colon - text) - 1) != NULL)
        return -1; /* a bare IPv6 address needs brackets */
    *host = text;
    *host_len = colon != NULL ? (size_t)(colon - text) : len;
    if (colon != NULL) {
        *port = colon + 1;
        *port_len = len - *host_len - 1;
    }
    return 0;
}

int tunnel_endpoint_parse(const char *text, int allow_zero, tunnel_endpoint *out, char *err, size_t err_size)
{
    if (text == NULL || out == NULL)
        return fail(err, err_size, "no listen address");
    memset(out, 0, sizeof *out);
    size_t len = strlen(text);
    const char *host, *port;
    size_t host_len, port_len;
    int bracketed;
    if (split_host_port(text, len, &host, &host_len, &port, &port_len, &bracketed) != 0)
        return fail(err, err_size, "listen address \"%s\" is not host:port", text);
    if (port == NULL)
        return fail(err, err_size, "listen address \"%s\" has no port", text);
    if (!host_chars_ok(host, host_len, bracketed) || host_len >= sizeof out->host)
        return fail(err, err_size, "listen address \"%s\" has no valid host", text);
    int value = parse_port(port, port_len);
    if (value < 0 || (value == 0 && !allow_zero))
        return fail(err, err_size, "listen address \"%s\" has no valid port (1 to 65535)", text);
    memcpy(out->host, host, host_len);
    out->host[host_len] = '\0';
    out->port = value;
    return 0;
}

int tunnel_url_parse(const char *text, tunnel_url *out, char *err, size_t err_size)
{
    if (text == NULL || out == NULL)
        return fail(err, err_size, "no gateway URL");
    memset(out, 0, sizeof *out);
    const char *rest;
    if (strncasecmp(text, "ws://", 5) == 0) {
        rest = text + 5;
    } else if (strncasecmp(text, "wss://", 6) == 0) {
        rest = text + 6;
        out->secure = 1;
    } else {
        return fail(err, err_size, "gateway URL does not start with ws:// or wss://");
    }
    for (const char *c = text; *c; c++) {
        if ((unsigned char)*c <= ' ' || *c == 0x7f)
            return fail(err, err_size, "gateway URL holds a blank or a control character");
    }
    size_t authority_len = strcspn(rest, "/?#");
    const char *tail = rest + authority_len;
    if (memchr(rest, '@', authority_len) != NULL)
        return fail(err, err_size, "gateway URL carries user information, which is not supported");
    const char *host, *port;
    size_t host_len, port_len;
    int bracketed;
    if (split_host_port(rest, authority_len, &host, &host_len, &port, &port_len, &bracketed) != 0 ||
        !host_chars_ok(host, host_len, bracketed) || host_len >= sizeof out->host)
        return fail(err, err_size, "gateway URL has no valid host");
    memcpy(out->host, host, host_len);
    out->host[host_len] = '\0';
    if (port != NULL) {
        int value = parse_port(port, port_len);
        if (value <= 0)
            return fail(err, err_size, "gateway URL has no valid port (1 to 65535)");
        out->port = value;
        out->port_given = 1;
    } else {
        out->port = out->secure ? 443 : 80;
    }
    /* The fragment never goes on the wire. */
    size_t path_len = strcspn(tail, "#");
    if (path_len + 2 > sizeof out->path)
        return fail(err, err_size, "gateway URL path is too long");
    size_t at = 0;
    if (path_len == 0 || tail[0] != '/')
        out->path[at++] = '/';
    memcpy(out->path + at, tail, path_len);
    out->path[at + path_len] = '\0';
    return 0;
}

static void append(char *out, size_t out_size, size_t *at, const char *text, size_t len)
{
    if (out_size == 0)
        return;
    for (size_t i = 0; i < len && *at + 1 < out_size; i++)
        out[(*at)++] = text[i];
    out[*at] = '\0';
}

void tunnel_url_mask(const char *text, char *out, size_t out_size)
{
    size_t at = 0;
    if (out_size == 0)
        return;
    out[0] = '\0';
    if (text == NULL)
        return;
    const char *scheme_end = strstr(text, "://");
    const char *authority = scheme_end != NULL ? scheme_end + 3 : text;
    append(out, out_size, &at, text, (size_t)(authority - text));
    size_t authority_len = strcspn(authority, "/?#");
    const char *user_end = NULL;
    for (size_t i = 0; i < authority_len; i++) {
        if (authority[i] == '@')
            user_end = authority + i;
    }
    if (user_end != NULL) {
        append(out, out_size, &at, "***@", 4);
        append(out, out_size, &at, user_end + 1, (size_t)(authority + authority_len - user_end - 1));
    } else {
        append(out, out_size, &at, authority, authority_len);
    }
    const char *p = authority + authority_len;
    size_t path_len = strcspn(p, "?#");
    append(out, out_size, &at, p, path_len);
    p += path_len;
    if (*p == '?') {
        append(out, out_size, &at, "?", 1);
        p++;
        /* Keep the parameter names, hide every value. */
        while (*p != '\0' && *p != '#') {
            size_t field = strcspn(p, "&#");
            size_t name = strcspn(p, "=&#");
            append(out, out_size, &at, p, name);
            if (name < field || name > 0)
                append(out, out_size, &at, "=***", 4);
            p += field;
            if (*p == '&') {
                append(out, out_size, &at, "&", 1);
                p++;
            }
        }
    }
    /* A fragment is dropped: it may carry a token as well. */
}

void tunnel_secret_mask(const char *value, char *out, size_t out_size)
{
    if (out_size == 0)
        return;
    if (value == NULL || value[0] == '\0')
        out[0] = '\0';
    else
        snprintf(out, out_size, "*** (%zu bytes)", strlen(value));
}

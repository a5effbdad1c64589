#include "config.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

static int fail(char *err, size_t err_size, int code, const char *format, ...) __attribute__((format(printf, 4, 5)));

static int fail(char *err, size_t err_size, int code, const char *format, ...)
{
    if (err != NULL && err_size > 0) {
        va_list args;
        va_start(args, format);
        vsnprintf(err, err_size, format, args);
        va_end(args);
    }
    return code;
}

static int is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

static void trim(const char **start, const char **end)
{
    while (*start < *end && is_blank(**start))
        (*start)++;
    while (*end > *start && is_blank((*end)[-1]))
        (*end)--;
}

static char *copy(const char *start, const char *end)
{
    size_t len = (size_t)(end - start);
    char *s = malloc(len + 1);
    if (s != NULL) {
        memcpy(s, start, len);
        s[len] = '\0';
    }
    return s;
}

static void tunnel_config_clear(proxy_tunnel_config *t)
{
    free(t->section);
    free(t->listen);
    free(t->proxy);
    free(t->gusid);
    free(t->ursi);
    memset(t, 0, sizeof *t);
}

void proxy_config_free(proxy_config *config)
{
    if (config == NULL)
        return;
    for (size_t i = 0; i < config->count; i++)
        tunnel_config_clear(&config->tunnels[i]);
    free(config->tunnels);
    config->tunnels = NULL;
    config->count = 0;
}

enum key_id { KEY_LISTEN, KEY_PROXY, KEY_SSL_VERIFY, KEY_GUSID, KEY_URSI, KEY_COUNT };
static const char *const key_names[KEY_COUNT] = {"listen", "proxy", "ssl-verify", "GUSID", "URSI"};

/* Checks what one finished section holds. */
static int finish_section(proxy_tunnel_config *t, const int *seen, char *err, size_t err_size)
{
    char reason[256];
    if (!seen[KEY_LISTEN])
        return fail(err, err_size, -EINVAL, "section [%s]: the key \"listen\" is missing", t->section);
    if (!seen[KEY_PROXY])
        return fail(err, err_size, -EINVAL, "section [%s]: the key \"proxy\" is missing", t->section);
    if (tunnel_endpoint_parse(t->listen, 0, &t->endpoint, reason, sizeof reason) != 0)
        return fail(err, err_size, -EINVAL, "section [%s]: %s", t->section, reason);
    tunnel_url url;
    if (tunnel_url_parse(t->proxy, &url, reason, sizeof reason) != 0)
        return fail(err, err_size, -EINVAL, "section [%s]: %s", t->section, reason);
    return 0;
}

int proxy_config_parse(const char *text, size_t len, proxy_config *out, char *err, size_t err_size)
{
    memset(out, 0, sizeof *out);
    if (err != NULL && err_size > 0)
        err[0] = '\0';
    if (text == NULL)
        return fail(err, err_size, -EINVAL, "no configuration text");
    if (len > PROXY_CONFIG_MAX_BYTES)
        return fail(err, err_size, -EINVAL, "the configuration is larger than %d bytes", PROXY_CONFIG_MAX_BYTES);
    if (memchr(text, '\0', len) != NULL)
        return fail(err, err_size, -EINVAL, "the configuration holds a zero byte");

    proxy_config cfg = {0};
    proxy_tunnel_config *current = NULL;
    int seen[KEY_COUNT] = {0};
    int rc = 0;
    const char *p = text, *end = text + len;
    if (len >= 3 && memcmp(p, "\xEF\xBB\xBF", 3) == 0)
        p += 3;
    for (int line = 1; p < end && rc == 0; line++) {
        const char *eol = memchr(p, '\n', (size_t)(end - p));
        if (eol == NULL)
            eol = end;
        const char *s = p, *e = eol;
        p = eol < end ? eol + 1 : end;
        trim(&s, &e);
        if (s == e || *s == ';' || *s == '#')
            continue;
        if (*s == '[') {
            if (e[-1] != ']' || e - s < 3) {
                rc = fail(err, err_size, -EINVAL, "line %d: a section header must be \"[name]\"", line);
                break;
            }
            const char *ns = s + 1, *ne = e - 1;
            trim(&ns, &ne);
            int control = 0;
            for (const char *c = ns; c < ne; c++)
                control |= (unsigned char)*c < 0x20 || *c == 0x7f;
            if (ns == ne || control || memchr(ns, '[', (size_t)(ne - ns)) || memchr(ns, ']', (size_t)(ne - ns))) {
                rc = fail(err, err_size, -EINVAL, "line %d: a section header must be \"[name]\"", line);
                break;
            }
            if (current != NULL && (rc = finish_section(current, seen, err, err_size)) != 0)
                break;
            for (size_t i = 0; i < cfg.count; i++) {
                if ((size_t)(ne - ns) == strlen(cfg.tunnels[i].section) &&
                    strncasecmp(cfg.tunnels[i].section, ns, (size_t)(ne - ns)) == 0) {
                    rc = fail(err, err_size, -EINVAL, "line %d: section [%s] appears twice", line,
                              cfg.tunnels[i].section);
                    break;
                }
            }
            if (rc != 0)
                break;
            if (cfg.count >= PROXY_CONFIG_MAX_TUNNELS) {
                rc = fail(err, err_size, -EINVAL, "line %d: more than %d sections", line, PROXY_CONFIG_MAX_TUNNELS);
                break;
            }
            proxy_tunnel_config *grown = realloc(cfg.tunnels, (cfg.count + 1) * sizeof *grown);
            if (grown == NULL) {
                rc = fail(err, err_size, -ENOMEM, "out of memory");
                break;
            }
            cfg.tunnels = grown;
            current = &cfg.tunnels[cfg.count++];
            memset(current, 0, sizeof *current);
            current->ssl_verify = 1;
            memset(seen, 0, sizeof seen);
            if ((current->section = copy(ns, ne)) == NULL)
                rc = fail(err, err_size, -ENOMEM, "out of memory");
            continue;
        }
        const char *eq = memchr(s, '=', (size_t)(e - s));
        if (eq == NULL) {
            rc = fail(err, err_size, -EINVAL, "line %d: expected \"key = value\"", line);
            break;
        }
        const char *ks = s, *ke = eq, *vs = eq + 1, *ve = e;
        trim(&ks, &ke);
        trim(&vs, &ve);
        int key = -1;
        for (int k = 0; k < KEY_COUNT; k++) {
            if ((size_t)(ke - ks) == strlen(key_names[k]) && strncasecmp(ks, key_names[k], (size_t)(ke - ks)) == 0)
                key = k;
        }
        if (key < 0) {
            /* The name is printed only when it is short and printable: it is ours, not a value. */
            int printable = ke - ks <= 40;
            for (const char *c = ks; printable && c < ke; c++)
                printable = *c > ' ' && *c < 0x7f;
            rc = fail(err, err_size, -EINVAL, "line %d: unknown key \"%.*s\"", line, printable ? (int)(ke - ks) : 1,
                      printable ? ks : "?");
            break;
        }
        if (current == NULL) {
            rc = fail(err, err_size, -EINVAL, "line %d: the key \"%s\" comes before any section", line,
                      key_names[key]);
            break;
        }
        if (seen[key]) {
            rc = fail(err, err_size, -EINVAL, "line %d: the key \"%s\" appears twice in section [%s]", line,
                      key_names[key], current->section);
            break;
        }
        seen[key] = 1;
        /* A value goes into request headers and log lines: a control
         * character (a CR in a GUSID, an escape in a URL) is never sound. */
        for (const char *c = vs; c < ve; c++) {
            if ((unsigned char)*c < 0x20 || *c == 0x7f) {
                rc = fail(err, err_size, -EINVAL, "line %d: the value of \"%s\" holds a control character", line,
                          key_names[key]);
                break;
            }
        }
        if (rc != 0)
            break;
        char *value = copy(vs, ve);
        if (value == NULL) {
            rc = fail(err, err_size, -ENOMEM, "out of memory");
            break;
        }
        switch (key) {
        case KEY_LISTEN:
            current->listen = value;
            break;
        case KEY_PROXY:
            current->proxy = value;
            break;
        case KEY_GUSID:
            current->gusid = value;
            break;
        case KEY_URSI:
            current->ursi = value;
            break;
        case KEY_SSL_VERIFY:
            if (strcmp(value, "0") == 0) {
                current->ssl_verify = 0;
            } else if (strcmp(value, "1") == 0) {
                current->ssl_verify = 1;
            } else {
                rc = fail(err, err_size, -EINVAL, "line %d: \"ssl-verify\" must be 0 or 1", line);
            }
            free(value);
            break;
        }
    }
    if (rc == 0 && current != NULL)
        rc = finish_section(current, seen, err, err_size);
    if (rc == 0 && cfg.count == 0)
        rc = fail(err, err_size, -EINVAL, "no tunnel section (such as [section_1]) in the configuration");
    if (rc != 0) {
        proxy_config_free(&cfg);
        return rc;
    }
    *out = cfg;
    return 0;
}

int proxy_config_read_file(const char *path, proxy_config *out, char *err, size_t err_size)
{
    memset(out, 0, sizeof *out);
    if (path == NULL)
        return fail(err, err_size, -EINVAL, "no configuration file given");
    FILE *f = fopen(path, "rb");
    if (f == NULL) {
        int code = errno;
        return fail(err, err_size, -code, "cannot read the configuration file %s: %s", path, strerror(code));
    }
    char *text = malloc(PROXY_CONFIG_MAX_BYTES + 1);
    if (text == NULL) {
        fclose(f);
        return fail(err, err_size, -ENOMEM, "out of memory");
    }
    size_t len = fread(text, 1, PROXY_CONFIG_MAX_BYTES + 1, f);
    int read_error = ferror(f);
    fclose(f);
    int rc;
    if (read_error)
        rc = fail(err, err_size, -EIO, "cannot read the configuration file %s", path);
    else
        rc = proxy_config_parse(text, len, out, err, err_size);
    free(text);
    return rc;
}

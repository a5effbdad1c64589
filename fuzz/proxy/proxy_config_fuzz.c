/* The proxy's INI reader on arbitrary bytes: it either refuses with a
 * reason or gives tunnels whose every field is set and checked. */
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "config.h"

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    proxy_config cfg;
    char err[256];
    int rc = proxy_config_parse((const char *)data, size, &cfg, err, sizeof err);
    if (rc != 0) {
        if (err[0] == '\0' || cfg.count != 0 || cfg.tunnels != NULL)
            abort();
        return 0;
    }
    if (cfg.count == 0 || cfg.count > PROXY_CONFIG_MAX_TUNNELS)
        abort();
    for (size_t i = 0; i < cfg.count; i++) {
        const proxy_tunnel_config *t = &cfg.tunnels[i];
        if (t->section == NULL || t->listen == NULL || t->proxy == NULL)
            abort();
        if (t->endpoint.port < 1 || t->endpoint.port > 65535 || t->endpoint.host[0] == '\0')
            abort();
        if (t->ssl_verify != 0 && t->ssl_verify != 1)
            abort();
        /* No value and no section name holds a control character: they go
         * into request headers and log lines. */
        const char *texts[] = {t->section, t->listen, t->proxy, t->gusid, t->ursi};
        for (size_t k = 0; k < sizeof texts / sizeof texts[0]; k++) {
            for (const char *c = texts[k]; c != NULL && *c; c++) {
                if ((unsigned char)*c < 0x20 || *c == 0x7f)
                    abort();
            }
        }
        char masked[2 * TUNNEL_PATH_MAX];
        tunnel_url_mask(t->proxy, masked, sizeof masked);
        tunnel_url parsed;
        if (tunnel_url_parse(t->proxy, &parsed, NULL, 0) != 0 || parsed.path[0] != '/')
            abort();
        /* A masked URL never holds a query value: every "=" of the query is
         * followed by "***" and then the next field or the end. */
        const char *q = strchr(masked, '?');
        for (const char *eq = q != NULL ? strchr(q, '=') : NULL; eq != NULL; eq = strchr(eq + 1, '=')) {
            if (strncmp(eq, "=***", 4) != 0 || (eq[4] != '\0' && eq[4] != '&'))
                abort();
        }
    }
    proxy_config_free(&cfg);
    return 0;
}

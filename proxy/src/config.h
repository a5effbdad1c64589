/*
 * The proxy program's INI file: one tunnel per section.
 *
 *   [section_1]
 *   listen = 0.0.0.0:5000
 *   proxy = wss://gateway.example/ws?token=...
 *   ssl-verify = 1
 *   GUSID = ...
 *   URSI = ...
 *
 * Keys are matched without regard to case; blanks around "=" and at both
 * ends of a line are ignored; lines starting with ";" or "#" are comments;
 * CR LF line ends and a UTF-8 byte-order mark are accepted. "listen" and
 * "proxy" are required; "ssl-verify" ("0" or "1") defaults to 1. Values and
 * section names holding a control character (below 0x20, or 0x7f; a tab
 * inside a value too) are refused: they end up in request headers and logs.
 */
#ifndef KSTV_PROXY_CONFIG_H
#define KSTV_PROXY_CONFIG_H

#include <stddef.h>

#include <tunnel/address.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PROXY_CONFIG_MAX_BYTES (1024 * 1024)
#define PROXY_CONFIG_MAX_TUNNELS 64

typedef struct proxy_tunnel_config {
    char *section;
    char *listen; /* as written */
    tunnel_endpoint endpoint;
    char *proxy;  /* gateway URL as written; may carry a token */
    int ssl_verify;
    char *gusid;  /* NULL when absent */
    char *ursi;   /* NULL when absent */
} proxy_tunnel_config;

typedef struct proxy_config {
    proxy_tunnel_config *tunnels;
    size_t count;
} proxy_config;

/* Parses INI text. Returns 0, or -EINVAL (bad content) / -ENOMEM with a
 * reason in err ("line 3: unknown key ..."). On failure *out is empty. */
int proxy_config_parse(const char *text, size_t len, proxy_config *out, char *err, size_t err_size);
/* Reads and parses a file; -errno when it cannot be read. */
int proxy_config_read_file(const char *path, proxy_config *out, char *err, size_t err_size);
void proxy_config_free(proxy_config *config);

#ifdef __cplusplus
}
#endif

#endif

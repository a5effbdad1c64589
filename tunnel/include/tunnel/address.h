/*
 * Text forms the tunnel takes from its configuration, parsed without I/O:
 * the local listen address ("host:port", "[v6]:port") and the gateway URL
 * ("ws://" or "wss://"). Also the masked forms that may reach a log.
 */
#ifndef KSTV_TUNNEL_ADDRESS_H
#define KSTV_TUNNEL_ADDRESS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TUNNEL_HOST_MAX 256
#define TUNNEL_PATH_MAX 4096

typedef struct tunnel_endpoint {
    char host[TUNNEL_HOST_MAX]; /* without brackets */
    int port;                   /* 1..65535, or 0 where the caller allows it */
} tunnel_endpoint;

typedef struct tunnel_url {
    int secure;                 /* 1 for wss:// */
    char host[TUNNEL_HOST_MAX]; /* without brackets */
    int port;                   /* explicit, or 80 / 443 */
    int port_given;             /* the URL named the port */
    char path[TUNNEL_PATH_MAX]; /* path and query, always starting with "/" */
} tunnel_url;

/* "host:port" or "[v6 address]:port". The port is decimal, 1..65535, or 0
 * when allow_zero is set (any free port). Returns 0, or -EINVAL with the
 * reason in err. */
int tunnel_endpoint_parse(const char *text, int allow_zero, tunnel_endpoint *out, char *err, size_t err_size);

/* "ws://host[:port][/path][?query]" or "wss://...". User information
 * ("user:secret@") is refused: credentials never travel in the URL here.
 * Returns 0, or -EINVAL with the reason in err. */
int tunnel_url_parse(const char *text, tunnel_url *out, char *err, size_t err_size);

/* A copy of a URL fit for a log: user information and every query value
 * (tokens travel there) become "***". Always NUL-terminates. */
void tunnel_url_mask(const char *text, char *out, size_t out_size);

/* A secret fit for a log: "***" for a non-empty value, "" for an empty one,
 * and its length, e.g. "*** (36 bytes)". */
void tunnel_secret_mask(const char *value, char *out, size_t out_size);

#ifdef __cplusplus
}
#endif

#endif

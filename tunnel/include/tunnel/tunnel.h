/*
 * The WebSocket tunnel: a local TCP listener whose every accepted connection
 * is carried over a WebSocket of its own to a gateway (ws:// or wss://), as
 * binary messages, unchanged, in both directions.
 *
 *   tunnel_options o = {0};
 *   o.listen_host = "127.0.0.1"; o.listen_port = 5000;
 *   o.url = "wss://gw.example/ws?token=..."; o.ssl_verify = 1;
 *   tunnel *t = tunnel_create(&o);          // binds the listener
 *   if (t == NULL || t->err) ...            // t->errstr says why
 *   tunnel_start(t);                        // its own service thread
 *   ...
 *   tunnel_stop(t);                         // closes cleanly, joins
 *   tunnel_free(t);
 *
 * A TCP connection is read only once its WebSocket is up; until then the
 * system holds the bytes. A gateway that refuses, fails or drops a WebSocket
 * closes only the TCP connection it carried. Each direction of each
 * connection holds at most about buffer_limit bytes: a slow reader stops the
 * other side from being read. A side that closes closes its partner after
 * the bytes still in flight towards it are delivered. A local side that
 * only half-closes (shutdown(SHUT_WR)) still gets the gateway's answer: a
 * WebSocket cannot be half-closed, so it stays open until the gateway closes
 * it or stays silent for half_close_timeout_ms.
 *
 * Functions return 0 or a negative errno and log the reason; the object keeps
 * the code and the text in err / errstr.
 */
#ifndef KSTV_TUNNEL_TUNNEL_H
#define KSTV_TUNNEL_TUNNEL_H

#include <stddef.h>

#include "tunnel/address.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TUNNEL_DEFAULT_BUFFER_LIMIT (1024 * 1024)

typedef struct tunnel_options {
    const char *name;        /* shown in log lines; NULL: "tunnel" */
    const char *listen_host; /* numeric address or name; NULL: "127.0.0.1" */
    int listen_port;         /* 0: any free port (see tunnel_port) */
    int listen_port_last;    /* > listen_port: the first free port of the range, inclusive */
    const char *url;         /* gateway, ws:// or wss:// */
    int ssl_verify;          /* non-zero: verify the chain and the host name */
    const char *ca_file;     /* PEM file of trusted CAs; NULL: the system's */
    const char *gusid;       /* "X-KSTV-GUSID" request header; NULL/"" omits it */
    const char *ursi;        /* "X-KSTV-URSI" request header; NULL/"" omits it */
    const char *user_agent;  /* "User-Agent" request header; NULL omits it */
    size_t buffer_limit;     /* bytes per direction per connection; 0: default */
    int half_close_timeout_ms; /* after the local side finished sending, how long the gateway may
                                  stay silent before its WebSocket is closed; 0: 10 s */
} tunnel_options;

/* Counters, read with tunnel_get_stats from any thread. */
typedef struct tunnel_stats {
    unsigned long accepted;        /* TCP connections accepted */
    unsigned long gateway_opened;  /* WebSockets that came up */
    unsigned long gateway_failed;  /* WebSockets refused or unreachable */
    unsigned long open_pairs;      /* connections alive now */
    unsigned long long to_gateway; /* bytes sent to the gateway */
    unsigned long long from_gateway;
} tunnel_stats;

typedef struct tunnel {
    int err;           /* 0, or the negative errno of the last failure */
    char errstr[512];  /* why; meaningful while err != 0 */
    struct tunnel_impl *impl;
} tunnel;

/* Checks the options, resolves and binds the listener. Returns the object
 * even when that failed (err set); NULL only when out of memory. */
tunnel *tunnel_create(const tunnel_options *options);
/* Starts accepting and relaying on a thread of the tunnel's own. */
int tunnel_start(tunnel *t);
/* Stops accepting, lets each connection deliver what is in flight (for at
 * most grace_ms), closes the WebSockets with a normal closure and joins the
 * thread. Safe to call twice and on a tunnel that never started. */
void tunnel_stop(tunnel *t, int grace_ms);
/* Stops when needed and frees. NULL is ignored. */
void tunnel_free(tunnel *t);

/* The port the listener is bound to (useful with listen_port 0). */
int tunnel_port(const tunnel *t);
void tunnel_get_stats(const tunnel *t, tunnel_stats *out);

#ifdef __cplusplus
}
#endif

#endif

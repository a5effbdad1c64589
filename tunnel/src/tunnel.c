/*
 * The tunnel's I/O. Everything of one tunnel runs on its service thread, in
 * one libwebsockets context: the listening socket and the accepted TCP
 * connections are adopted as plain descriptors (we read and write them
 * ourselves, so a half-closed connection can still be written to), and the
 * gateway WebSockets are libwebsockets client connections.
 *
 * One pair per accepted connection:
 *
 *   TCP fd --read--> to_ws  --binary messages--> WebSocket
 *   TCP fd <-write-- to_tcp <------------------- WebSocket
 *
 * Each queue reads its source only while it holds less than the limit; when
 * it is full the source's reading is paused (rx flow control) until the sink
 * has drained it to half.
 */
#define _GNU_SOURCE
#include "tunnel/tunnel.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libwebsockets.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <liblog/log.h>

#include "frame.h"
#include "queue.h"

#define PROTOCOL_NAME "kstv-tunnel"
#define RX_CHUNK (1024 * 1024)
#define WS_SEND_CHUNK (1024 * 1024)
#define WS_RX_BUFFER (256 * 1024) /* libwebsockets' receive buffer, per connection */
#define DRAIN_TIMEOUT_S 10
#define HALF_CLOSE_TIMEOUT_MS 10000

typedef struct pair {
    struct tunnel_impl *owner;
    struct pair *prev, *next;
    unsigned id;
    int fd;             /* the accepted socket until the TCP side is adopted or closed */
    struct lws *tcp;    /* adopted TCP side */
    struct lws *ws;     /* gateway side */
    int tcp_adopted;    /* the TCP side was handed to libwebsockets */
    int tcp_gone;       /* the TCP side is closed */
    int tcp_eof;        /* the local peer has finished sending */
    int tcp_paused;
    int tcp_draining;   /* answer delivered, write side shut, waiting for the peer's end */
    int ws_open;        /* handshake done */
    int ws_gone;        /* the WebSocket is closed or never came up */
    int ws_paused;
    int ws_closing;     /* a normal closure is due once to_ws is empty */
    int opening;        /* inside pair_open: the caller frees on failure */
    lws_sorted_usec_list_t half_close_timer; /* local side done, gateway still answering */
    kstv_queue to_ws;
    kstv_queue to_tcp;
} pair;

struct tunnel_impl {
    tunnel *pub;
    char name[64];
    tunnel_url url;
    char url_text[TUNNEL_PATH_MAX + 300];
    char url_masked[TUNNEL_PATH_MAX + 300];
    char host_header[TUNNEL_HOST_MAX + 16];
    char *gusid, *ursi, *user_agent, *ca_file;
    int ssl_verify;
    size_t limit;
    int listen_fd;
    int port;
    struct lws_context *context;
    struct lws_vhost *vhost;
    SSL_CTX *ssl_ctx; /* ours, handed to libwebsockets for the gateway connections */
    struct lws *listener;
    pthread_t thread;
    int thread_running;
    atomic_int stop_requested;
    int grace_ms;
    int half_close_ms; /* how long a gateway may stay silent after the local side finished sending */
    int stopping;  /* service thread only */
    atomic_int finished;
    lws_sorted_usec_list_t stop_timer;
    lws_sorted_usec_list_t accept_timer;
    pair *pairs;
    unsigned next_id;
    atomic_ulong accepted, gateway_opened, gateway_failed, open_pairs;
    atomic_ullong to_gateway, from_gateway;
};

static const char *tag(const struct tunnel_impl *t) { return t->name; }

static int set_error(tunnel *t, int code, const char *format, ...) __attribute__((format(printf, 3, 4)));

static int set_error(tunnel *t, int code, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vsnprintf(t->errstr, sizeof t->errstr, format, args);
    va_end(args);
    t->err = code;
    KSTV_LOG(LOG_ERROR, "[tunnel] %s: %s\n", t->impl != NULL ? t->impl->name : "tunnel", t->errstr);
    return code;
}

/* libwebsockets' own lines go to the debug level of our log. */
static void lws_log_emit(int level, const char *line)
{
    KSTV_LOG(LOG_DEBUG, "[tunnel] lws: %s%s", line, (line[0] && line[strlen(line) - 1] == '\n') ? "" : "\n");
}

static void lws_log_setup_once(void)
{
    lws_set_log_level(LLL_ERR | LLL_WARN, lws_log_emit);
}

/* ---- pairs ---------------------------------------------------------------- */

static void pair_free(pair *p)
{
    struct tunnel_impl *t = p->owner;
    if (p->prev != NULL)
        p->prev->next = p->next;
    else
        t->pairs = p->next;
    if (p->next != NULL)
        p->next->prev = p->prev;
    if (!p->tcp_adopted && p->fd >= 0)
        close(p->fd);
    lws_sul_cancel(&p->half_close_timer);
    kstv_queue_free(&p->to_ws);
    kstv_queue_free(&p->to_tcp);
    atomic_fetch_sub(&t->open_pairs, 1);
    KSTV_LOG(LOG_DEBUG, "[tunnel] %s: connection %u closed\n", tag(t), p->id);
    free(p);
}

static void check_finished(struct tunnel_impl *t)
{
    if (t->stopping && t->pairs == NULL && t->listener == NULL && !atomic_load(&t->finished)) {
        atomic_store(&t->finished, 1);
        lws_cancel_service(t->context); /* wake the service loop to see it */
    }
}

/* Frees the pair once neither side is left. */
static void pair_release_if_done(pair *p)
{
    if (p->opening)
        return;
    if ((p->ws != NULL) || (p->tcp != NULL))
        return;
    if (!p->ws_gone)
        return;
    if (p->tcp_adopted && !p->tcp_gone)
        return;
    struct tunnel_impl *t = p->owner;
    pair_free(p);
    check_finished(t);
}

static void kill_async(struct lws *wsi)
{
    if (wsi != NULL)
        lws_set_timeout(wsi, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_ASYNC);
}

static void tcp_pause(pair *p, int pause)
{
    if (p->tcp == NULL || p->tcp_paused == pause)
        return;
    p->tcp_paused = pause;
    lws_rx_flow_control(p->tcp, pause ? 0 : 1);
}

static void ws_pause(pair *p, int pause)
{
    if (p->ws == NULL || p->ws_paused == pause)
        return;
    p->ws_paused = pause;
    lws_rx_flow_control(p->ws, pause ? 0 : 1);
}

/* The local side has nothing more to send: the WebSocket closes normally
 * once what it has read is delivered. */
static void pair_local_done(pair *p)
{
    p->ws_closing = 1;
    if (p->ws != NULL) {
        if (p->ws_open)
            lws_callback_on_writable(p->ws);
        else
            kill_async(p->ws);
    }
}

/* The local peer has finished sending but may still read. A WebSocket
 * cannot be half-closed, so it stays open: the gateway's answer still comes
 * back, until the gateway closes or stays silent for half_close_ms. */
static void half_close_expired(lws_sorted_usec_list_t *sul)
{
    pair *p = lws_container_of(sul, pair, half_close_timer);
    KSTV_LOG(LOG_DEBUG, "[tunnel] %s: connection %u: the gateway said nothing more after the local end; closing\n",
             tag(p->owner), p->id);
    pair_local_done(p);
}

static void half_close_arm(pair *p)
{
    if (p->ws == NULL || p->ws_closing)
        return;
    lws_sul_schedule(p->owner->context, 0, &p->half_close_timer, half_close_expired,
                     (lws_usec_t)p->owner->half_close_ms * LWS_US_PER_MS);
}

/* The cause of a failed WebSocket in words a user can act on, from what
 * libwebsockets reports: a name that does not resolve, a certificate that
 * does not verify (with OpenSSL's reason), or its own text. */
static void describe_failure(const struct tunnel_impl *t, struct lws *wsi, const char *why, char *out,
                             size_t out_size)
{
    out[0] = '\0';
    /* libwebsockets only says that the handshake failed; OpenSSL knows why. */
    SSL *ssl = (t->url.secure && t->ssl_verify && wsi != NULL) ? lws_get_ssl(wsi) : NULL;
    if (ssl != NULL) {
        long result = SSL_get_verify_result(ssl);
        if (result != X509_V_OK) {
            snprintf(out, out_size, "certificate verify failed: %s", X509_verify_cert_error_string(result));
            return;
        }
    }
    if (why == NULL || why[0] == '\0')
        return;
    const char *x509 = strstr(why, "X509_V_ERR = ");
    if (x509 != NULL) {
        long code = strtol(x509 + strlen("X509_V_ERR = "), NULL, 10);
        snprintf(out, out_size, "certificate verify failed: %s", X509_verify_cert_error_string(code));
        return;
    }
    if (strstr(why, "getaddrinfo") != NULL || strstr(why, "resolve") != NULL || strstr(why, "DNS") != NULL) {
        snprintf(out, out_size, "cannot resolve %s", t->url.host);
        return;
    }
    snprintf(out, out_size, "%s", why);
    /* libwebsockets' texts may end in a line break. */
    size_t len = strlen(out);
    while (len > 0 && (out[len - 1] == '\n' || out[len - 1] == '\r' || out[len - 1] == ' '))
        out[--len] = '\0';
}

/* The WebSocket has gone: deliver what it brought, then end the TCP side. */
static void pair_ws_gone(pair *p, struct lws *wsi, const char *why)
{
    struct tunnel_impl *t = p->owner;
    if (p->ws != wsi || p->ws_gone)
        return;
    lws_set_opaque_user_data(wsi, NULL); /* its last callbacks must not reach the pair */
    p->ws = NULL;
    p->ws_gone = 1;
    p->ws_paused = 0;
    kstv_queue_clear(&p->to_ws);
    if (!p->ws_open) {
        char cause[300];
        describe_failure(t, wsi, why, cause, sizeof cause);
        atomic_fetch_add(&t->gateway_failed, 1);
        KSTV_LOG(LOG_WARNING, "[tunnel] %s: connection %u: the gateway %s could not be reached%s%s; closing the "
                              "local connection\n",
                 tag(t), p->id, t->url_masked, cause[0] ? ": " : "", cause);
    } else {
        KSTV_LOG(LOG_DEBUG, "[tunnel] %s: connection %u: the gateway closed its WebSocket\n", tag(t), p->id);
    }
    if (p->tcp != NULL)
        lws_callback_on_writable(p->tcp);
    pair_release_if_done(p);
}

static void pair_tcp_gone(pair *p, struct lws *wsi)
{
    if (p->tcp != wsi || p->tcp_gone)
        return;
    lws_set_opaque_user_data(wsi, NULL);
    p->tcp = NULL;
    p->tcp_gone = 1;
    p->tcp_paused = 0;
    kstv_queue_clear(&p->to_tcp);
    /* Take the rest of the WebSocket (and its closing handshake) in; it is dropped. */
    ws_pause(p, 0);
    pair_local_done(p);
    pair_release_if_done(p);
}

static int adopt_tcp(pair *p)
{
    struct tunnel_impl *t = p->owner;
    lws_adopt_desc_t desc;
    memset(&desc, 0, sizeof desc);
    desc.vh = t->vhost;
    desc.type = LWS_ADOPT_RAW_FILE_DESC;
    desc.fd.filefd = p->fd;
    desc.vh_prot_name = PROTOCOL_NAME;
    desc.opaque = p;
    p->tcp_adopted = 1; /* from here on libwebsockets closes the descriptor */
    p->tcp = lws_adopt_descriptor_vhost_via_info(&desc);
    if (p->tcp == NULL) {
        KSTV_LOG(LOG_ERROR, "[tunnel] %s: connection %u: cannot watch the local connection\n", tag(t), p->id);
        p->tcp_adopted = 0;
        p->tcp_gone = 1;
        return -1;
    }
    p->fd = -1;
    return 0;
}

static void pair_open(struct tunnel_impl *t, int fd)
{
    pair *p = calloc(1, sizeof *p);
    if (p == NULL || kstv_queue_init(&p->to_ws, t->limit + LWS_PRE, LWS_PRE) != 0 ||
        kstv_queue_init(&p->to_tcp, t->limit, 0) != 0) {
        KSTV_LOG(LOG_ERROR, "[tunnel] %s: out of memory for a new connection\n", tag(t));
        if (p != NULL) {
            kstv_queue_free(&p->to_ws);
            kstv_queue_free(&p->to_tcp);
            free(p);
        }
        close(fd);
        return;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    p->owner = t;
    p->fd = fd;
    p->id = ++t->next_id;
    p->next = t->pairs;
    if (t->pairs != NULL)
        t->pairs->prev = p;
    t->pairs = p;
    atomic_fetch_add(&t->open_pairs, 1);
    atomic_fetch_add(&t->accepted, 1);

    struct lws_client_connect_info info;
    memset(&info, 0, sizeof info);
    info.context = t->context;
    info.vhost = t->vhost;
    info.address = t->url.host;
    info.port = t->url.port;
    info.path = t->url.path;
    info.host = t->host_header;
    info.origin = t->host_header;
    info.protocol = NULL; /* no subprotocol: plain binary messages */
    info.local_protocol_name = PROTOCOL_NAME;
    info.ietf_version_or_minus_one = -1;
    info.opaque_user_data = p;
    info.pwsi = &p->ws;
    info.alpn = "http/1.1";
    if (t->url.secure) {
        info.ssl_connection = LCCSCF_USE_SSL;
        if (!t->ssl_verify)
            info.ssl_connection |= LCCSCF_ALLOW_SELFSIGNED | LCCSCF_SKIP_SERVER_CERT_HOSTNAME_CHECK |
                                   LCCSCF_ALLOW_EXPIRED | LCCSCF_ALLOW_INSECURE;
    }
    KSTV_LOG(LOG_DEBUG, "[tunnel] %s: connection %u accepted, opening %s\n", tag(t), p->id, t->url_masked);
    p->opening = 1;
    struct lws *wsi = lws_client_connect_via_info(&info);
    p->opening = 0;
    if (wsi == NULL && !p->ws_gone) {
        /* Refused before any callback: nothing else refers to the pair. */
        p->ws = NULL;
        p->ws_gone = 1;
        atomic_fetch_add(&t->gateway_failed, 1);
        /* libwebsockets resolved the name on this thread and says nothing of
         * the outcome: asking once more tells a name that does not resolve. */
        char cause[TUNNEL_HOST_MAX + 200] = "";
        struct addrinfo hints, *found = NULL;
        memset(&hints, 0, sizeof hints);
        hints.ai_socktype = SOCK_STREAM;
        int rc = getaddrinfo(t->url.host, NULL, &hints, &found);
        if (rc != 0)
            snprintf(cause, sizeof cause, ": cannot resolve %s: %s", t->url.host, gai_strerror(rc));
        else
            freeaddrinfo(found);
        KSTV_LOG(LOG_WARNING, "[tunnel] %s: connection %u: cannot open a WebSocket to %s%s; closing the local "
                              "connection\n",
                 tag(t), p->id, t->url_masked, cause);
    }
    pair_release_if_done(p);
}

/* ---- the listener --------------------------------------------------------- */

static void accept_resume(lws_sorted_usec_list_t *sul)
{
    struct tunnel_impl *t = lws_container_of(sul, struct tunnel_impl, accept_timer);
    if (t->listener != NULL && !t->stopping)
        lws_rx_flow_control(t->listener, 1);
}

static void accept_all(struct tunnel_impl *t)
{
    for (;;) {
        int fd = accept4(t->listen_fd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            /* Out of descriptors or memory: pause accepting for a moment rather than spin. */
            KSTV_LOG(LOG_ERROR, "[tunnel] %s: accept failed: %s\n", tag(t), strerror(errno));
            lws_rx_flow_control(t->listener, 0);
            lws_sul_schedule(t->context, 0, &t->accept_timer, accept_resume, 200 * LWS_US_PER_MS);
            return;
        }
        pair_open(t, fd);
    }
}

/* quiet: a taken port is not reported (another port of a range follows). */
static int bind_listener(tunnel *pub, const char *host, int port, int quiet)
{
    struct tunnel_impl *t = pub->impl;
    struct addrinfo hints, *list = NULL;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    char service[16];
    snprintf(service, sizeof service, "%d", port);
    int rc = getaddrinfo(host, service, &hints, &list);
    if (rc != 0)
        return set_error(pub, -EINVAL, "cannot resolve the listen address %s: %s", host, gai_strerror(rc));
    int last_errno = EADDRNOTAVAIL;
    for (struct addrinfo *ai = list; ai != NULL; ai = ai->ai_next) {
        int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            last_errno = errno;
            continue;
        }
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && listen(fd, SOMAXCONN) == 0) {
            struct sockaddr_storage ss;
            socklen_t len = sizeof ss;
            getsockname(fd, (struct sockaddr *)&ss, &len);
            t->port = ntohs(ss.ss_family == AF_INET6 ? ((struct sockaddr_in6 *)&ss)->sin6_port
                                                     : ((struct sockaddr_in *)&ss)->sin_port);
            t->listen_fd = fd;
            freeaddrinfo(list);
            return 0;
        }
        last_errno = errno;
        close(fd);
    }
    freeaddrinfo(list);
    if (quiet && last_errno == EADDRINUSE)
        return -EADDRINUSE;
    return set_error(pub, -last_errno, "cannot listen on %s port %d: %s", host, port, strerror(last_errno));
}

/* ---- stopping --------------------------------------------------------------- */

static void stop_deadline(lws_sorted_usec_list_t *sul)
{
    struct tunnel_impl *t = lws_container_of(sul, struct tunnel_impl, stop_timer);
    if (t->pairs != NULL)
        KSTV_LOG(LOG_WARNING, "[tunnel] %s: connections still busy at shutdown are cut\n", tag(t));
    atomic_store(&t->finished, 1);
    lws_cancel_service(t->context);
}

static void begin_stop(struct tunnel_impl *t)
{
    if (t->stopping)
        return;
    KSTV_LOG(LOG_DEBUG, "[tunnel] %s: stopping\n", tag(t));
    t->stopping = 1;
    if (t->listener != NULL)
        kill_async(t->listener);
    for (pair *p = t->pairs; p != NULL; p = p->next) {
        if (p->tcp != NULL) {
            p->tcp_eof = 1;
            tcp_pause(p, 1);
        }
        pair_local_done(p);
    }
    lws_sul_schedule(t->context, 0, &t->stop_timer, stop_deadline, (lws_usec_t)t->grace_ms * LWS_US_PER_MS);
    check_finished(t);
}

/* ---- TCP side ----------------------------------------------------------------- */

static int ws_send_some(pair *p, struct lws *wsi);

static int tcp_readable(pair *p)
{
    struct tunnel_impl *t = p->owner;
    int fd = lws_get_socket_fd(p->tcp);
    if (p->tcp_draining) {
        /* The answer is delivered and our side is shut; wait for the peer's end. */
        char sink[4096];
        ssize_t n = read(fd, sink, sizeof sink);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return -1;
        return 0;
    }
    if (p->tcp_eof) {
        tcp_pause(p, 1);
        return 0;
    }
    size_t room = kstv_queue_room(&p->to_ws, t->limit);
    if (room == 0) {
        tcp_pause(p, 1);
        return 0;
    }
    if (room > RX_CHUNK)
        room = RX_CHUNK;
    uint8_t *tail = kstv_queue_tail(&p->to_ws, room);
    if (tail == NULL) {
        KSTV_LOG(LOG_ERROR, "[tunnel] %s: connection %u: out of memory\n", tag(t), p->id);
        return -1;
    }
    ssize_t n = read(fd, tail, room);
    if (n > 0) {
        kstv_queue_commit(&p->to_ws, (size_t)n);
        /* Send at once when the gateway's socket takes it; saves a poll round. */
        if (p->ws != NULL && !lws_send_pipe_choked(p->ws)) {
            if (ws_send_some(p, p->ws) != 0)
                kill_async(p->ws);
        } else if (p->ws != NULL) {
            lws_callback_on_writable(p->ws);
        }
        if (kstv_queue_len(&p->to_ws) >= t->limit)
            tcp_pause(p, 1);
        return 0;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return 0;
    if (n < 0) {
        KSTV_LOG(LOG_DEBUG, "[tunnel] %s: connection %u: local read failed: %s\n", tag(t), p->id, strerror(errno));
        return -1;
    }
    /* The local peer has finished sending (it may still read). */
    KSTV_LOG(LOG_DEBUG, "[tunnel] %s: connection %u: local end finished sending\n", tag(t), p->id);
    p->tcp_eof = 1;
    tcp_pause(p, 1);
    if (p->ws == NULL && kstv_queue_len(&p->to_tcp) == 0)
        return -1;
    half_close_arm(p);
    return 0;
}

static int tcp_writable(pair *p)
{
    struct tunnel_impl *t = p->owner;
    int fd = lws_get_socket_fd(p->tcp);
    while (kstv_queue_len(&p->to_tcp) > 0) {
        ssize_t n = send(fd, kstv_queue_head(&p->to_tcp), kstv_queue_len(&p->to_tcp), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            kstv_queue_consume(&p->to_tcp, (size_t)n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            lws_callback_on_writable(p->tcp);
            break;
        }
        KSTV_LOG(LOG_DEBUG, "[tunnel] %s: connection %u: local write failed: %s\n", tag(t), p->id,
                 n < 0 ? strerror(errno) : "nothing written");
        return -1;
    }
    if (p->ws_paused && kstv_queue_len(&p->to_tcp) <= t->limit / 2)
        ws_pause(p, 0);
    if (kstv_queue_len(&p->to_tcp) == 0 && p->ws_gone && !p->tcp_draining) {
        if (p->tcp_eof || t->stopping)
            return -1;
        /* Tell the local peer we are done, then let it finish: closing with
         * unread bytes would reset the connection and could lose the answer. */
        shutdown(fd, SHUT_WR);
        p->tcp_draining = 1;
        tcp_pause(p, 0);
        lws_set_timeout(p->tcp, PENDING_TIMEOUT_USER_OK, DRAIN_TIMEOUT_S);
    }
    return 0;
}

/* ---- WebSocket side ------------------------------------------------------------ */

/* Sends one frame of what the queue holds; asks for the next chance when
 * more is left or a closure is due. 0, or -1 when the connection failed. */
static int ws_send_some(pair *p, struct lws *wsi)
{
    struct tunnel_impl *t = p->owner;
    size_t len = kstv_queue_len(&p->to_ws);
    size_t chunk = len < WS_SEND_CHUNK ? len : WS_SEND_CHUNK;
    /* The frame is built here rather than by libwebsockets, whose masking
     * goes byte by byte: header in the queue's headroom, payload masked
     * in place (it is consumed right after), sent as it stands. */
    uint8_t *payload = kstv_queue_head(&p->to_ws);
    uint8_t *frame = tunnel_frame_binary(payload, chunk, arc4random());
    size_t frame_len = (size_t)(payload - frame) + chunk;
    int n = lws_write(wsi, frame, frame_len, LWS_WRITE_RAW);
    if (n < (int)frame_len) {
        KSTV_LOG(LOG_DEBUG, "[tunnel] %s: connection %u: gateway write failed\n", tag(t), p->id);
        return -1;
    }
    kstv_queue_consume(&p->to_ws, chunk);
    atomic_fetch_add(&t->to_gateway, chunk);
    if (p->tcp_paused && !p->tcp_eof && kstv_queue_len(&p->to_ws) <= t->limit / 2)
        tcp_pause(p, 0);
    if (kstv_queue_len(&p->to_ws) > 0 || p->ws_closing)
        lws_callback_on_writable(wsi);
    return 0;
}

static int ws_writable(pair *p, struct lws *wsi)
{
    if (kstv_queue_len(&p->to_ws) > 0)
        return ws_send_some(p, wsi);
    if (p->ws_closing) {
        lws_close_reason(wsi, LWS_CLOSE_STATUS_NORMAL, NULL, 0);
        return -1;
    }
    return 0;
}

static int ws_received(pair *p, struct lws *wsi, const void *data, size_t len)
{
    struct tunnel_impl *t = p->owner;
    atomic_fetch_add(&t->from_gateway, len);
    if (p->tcp_eof && !p->tcp_gone)
        half_close_arm(p); /* the gateway is still talking: give it the full time again */
    if (p->tcp_gone || len == 0)
        return 0;
    if (kstv_queue_push(&p->to_tcp, data, len) != 0) {
        KSTV_LOG(LOG_ERROR, "[tunnel] %s: connection %u: out of memory\n", tag(t), p->id);
        return -1;
    }
    if (p->tcp != NULL) {
        /* Write at once; what the socket does not take waits for POLLOUT. */
        if (tcp_writable(p) != 0)
            kill_async(p->tcp);
    }
    if (kstv_queue_len(&p->to_tcp) >= t->limit)
        ws_pause(p, 1);
    return 0;
}

static int ws_append_headers(struct tunnel_impl *t, struct lws *wsi, unsigned char **pos, size_t room)
{
    unsigned char *end = *pos + room;
    struct {
        const char *name;
        const char *value;
    } headers[] = {
        {"User-Agent:", t->user_agent},
        {"X-KSTV-GUSID:", t->gusid},
        {"X-KSTV-URSI:", t->ursi},
    };
    for (size_t i = 0; i < sizeof headers / sizeof headers[0]; i++) {
        if (headers[i].value == NULL || headers[i].value[0] == '\0')
            continue;
        if (lws_add_http_header_by_name(wsi, (const unsigned char *)headers[i].name,
                                        (const unsigned char *)headers[i].value, (int)strlen(headers[i].value),
                                        pos, end))
            return -1;
    }
    return 0;
}

/* ---- the callback ---------------------------------------------------------------- */

static int callback(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in, size_t len)
{
    struct lws_context *context = lws_get_context(wsi);
    struct tunnel_impl *t = context != NULL ? lws_context_user(context) : NULL;
    pair *p = (pair *)lws_get_opaque_user_data(wsi);

    switch (reason) {
    case LWS_CALLBACK_EVENT_WAIT_CANCELLED:
        if (t != NULL && atomic_load(&t->stop_requested))
            begin_stop(t);
        return 0;

    /* Local side: the listener (no pair) and the accepted connections. */
    case LWS_CALLBACK_RAW_RX_FILE:
        if (p == NULL) {
            if (t != NULL && wsi == t->listener && !t->stopping)
                accept_all(t);
            return 0;
        }
        return p->tcp == wsi ? tcp_readable(p) : 0;
    case LWS_CALLBACK_RAW_WRITEABLE_FILE:
        return (p != NULL && p->tcp == wsi) ? tcp_writable(p) : 0;
    case LWS_CALLBACK_RAW_CLOSE_FILE:
        if (p == NULL) {
            if (t != NULL && wsi == t->listener) {
                t->listener = NULL;
                t->listen_fd = -1; /* closed by libwebsockets */
                check_finished(t);
            }
            return 0;
        }
        pair_tcp_gone(p, wsi);
        return 0;

    /* Gateway side. */
    case LWS_CALLBACK_CLIENT_APPEND_HANDSHAKE_HEADER:
        return t != NULL ? ws_append_headers(t, wsi, (unsigned char **)in, len) : 0;
    case LWS_CALLBACK_CLIENT_ESTABLISHED:
        if (p == NULL || p->ws != wsi)
            return -1;
        p->ws_open = 1;
        atomic_fetch_add(&t->gateway_opened, 1);
        KSTV_LOG(LOG_DEBUG, "[tunnel] %s: connection %u: WebSocket open\n", tag(t), p->id);
        if (p->ws_closing || adopt_tcp(p) != 0) {
            p->ws_closing = 1;
            lws_callback_on_writable(wsi);
        }
        return 0;
    case LWS_CALLBACK_CLIENT_RECEIVE:
        return (p != NULL && p->ws == wsi) ? ws_received(p, wsi, in, len) : 0;
    case LWS_CALLBACK_CLIENT_WRITEABLE:
        return (p != NULL && p->ws == wsi) ? ws_writable(p, wsi) : 0;
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
        if (p != NULL)
            pair_ws_gone(p, wsi, in != NULL ? (const char *)in : NULL);
        return 0;
    case LWS_CALLBACK_CLIENT_CLOSED:
        if (p != NULL)
            pair_ws_gone(p, wsi, NULL);
        return 0;
    case LWS_CALLBACK_WSI_DESTROY:
        /* The last word on any connection: nothing may point at it any more. */
        if (p == NULL && t != NULL && wsi == t->listener) {
            t->listener = NULL;
            t->listen_fd = -1;
            check_finished(t);
        } else if (p != NULL) {
            if (p->ws == wsi)
                pair_ws_gone(p, wsi, NULL);
            else if (p->tcp == wsi)
                pair_tcp_gone(p, wsi);
        }
        return 0;
    default:
        return 0;
    }
}

static const struct lws_protocols protocols[] = {
    {PROTOCOL_NAME, callback, 0, WS_RX_BUFFER, 0, NULL, 0},
    {NULL, NULL, 0, 0, 0, NULL, 0},
};

/* ---- the service thread ------------------------------------------------------------- */

static void *service_main(void *arg)
{
    struct tunnel_impl *t = arg;
    while (!atomic_load(&t->finished)) {
        if (lws_service(t->context, 0) < 0)
            break;
    }
    return NULL;
}

/* ---- public functions ------------------------------------------------------------------ */

static char *dup_or_null(const char *s)
{
    return (s != NULL && s[0] != '\0') ? strdup(s) : NULL;
}

tunnel *tunnel_create(const tunnel_options *o)
{
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, lws_log_setup_once);

    tunnel *pub = calloc(1, sizeof *pub);
    if (pub == NULL)
        return NULL;
    struct tunnel_impl *t = calloc(1, sizeof *t);
    if (t == NULL) {
        free(pub);
        return NULL;
    }
    pub->impl = t;
    t->pub = pub;
    t->listen_fd = -1;
    snprintf(t->name, sizeof t->name, "%s", (o != NULL && o->name != NULL) ? o->name : "tunnel");
    if (o == NULL) {
        set_error(pub, -EINVAL, "no options");
        return pub;
    }
    char reason[256];
    if (tunnel_url_parse(o->url, &t->url, reason, sizeof reason) != 0) {
        set_error(pub, -EINVAL, "%s", reason);
        return pub;
    }
    snprintf(t->url_text, sizeof t->url_text, "%s", o->url);
    tunnel_url_mask(o->url, t->url_masked, sizeof t->url_masked);
    int bracket = strchr(t->url.host, ':') != NULL;
    if (t->url.port_given)
        snprintf(t->host_header, sizeof t->host_header, "%s%s%s:%d", bracket ? "[" : "", t->url.host,
                 bracket ? "]" : "", t->url.port);
    else
        snprintf(t->host_header, sizeof t->host_header, "%s%s%s", bracket ? "[" : "", t->url.host,
                 bracket ? "]" : "");
    if (o->listen_port < 0 || o->listen_port > 65535) {
        set_error(pub, -EINVAL, "listen port %d is out of range", o->listen_port);
        return pub;
    }
    t->gusid = dup_or_null(o->gusid);
    t->ursi = dup_or_null(o->ursi);
    t->user_agent = dup_or_null(o->user_agent);
    t->ca_file = dup_or_null(o->ca_file);
    t->ssl_verify = o->ssl_verify;
    t->limit = o->buffer_limit > 0 ? o->buffer_limit : TUNNEL_DEFAULT_BUFFER_LIMIT;
    t->grace_ms = 2000;
    t->half_close_ms = o->half_close_timeout_ms > 0 ? o->half_close_timeout_ms : HALF_CLOSE_TIMEOUT_MS;

    const char *host = o->listen_host != NULL ? o->listen_host : "127.0.0.1";
    int last = o->listen_port_last > o->listen_port && o->listen_port > 0 ? o->listen_port_last : o->listen_port;
    if (last > 65535) {
        set_error(pub, -EINVAL, "listen port %d is out of range", last);
        return pub;
    }
    for (int port = o->listen_port; port <= last; port++) {
        int rc = bind_listener(pub, host, port, port < last);
        if (rc == 0 || rc != -EADDRINUSE)
            break;
    }
    if (t->listen_fd < 0)
        return pub;

    struct lws_context_creation_info info;
    memset(&info, 0, sizeof info);
    info.port = CONTEXT_PORT_NO_LISTEN;
    info.protocols = protocols;
    info.user = t;
    info.pt_serv_buf_size = WS_RX_BUFFER;
    if (t->url.secure) {
        /* Our own client TLS context: the trusted CAs are ours to choose, and
         * it is freed with the tunnel. Chain and host name are checked per
         * connection unless ssl-verify is off. */
        t->ssl_ctx = SSL_CTX_new(TLS_client_method());
        if (t->ssl_ctx == NULL) {
            set_error(pub, -ENOMEM, "cannot create the TLS context");
            return pub;
        }
        SSL_CTX_set_min_proto_version(t->ssl_ctx, TLS1_2_VERSION);
        int loaded = t->ca_file != NULL ? SSL_CTX_load_verify_locations(t->ssl_ctx, t->ca_file, NULL)
                                        : SSL_CTX_set_default_verify_paths(t->ssl_ctx);
        if (loaded != 1) {
            set_error(pub, -EINVAL, "cannot load the trusted certificates%s%s", t->ca_file != NULL ? " from " : "",
                      t->ca_file != NULL ? t->ca_file : "");
            return pub;
        }
        SSL_CTX_set_verify(t->ssl_ctx, SSL_VERIFY_PEER, NULL);
        info.options = LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
        info.provided_client_ssl_ctx = t->ssl_ctx;
    }
    info.timeout_secs = 20;
    info.connect_timeout_secs = 20;
    t->context = lws_create_context(&info);
    if (t->context == NULL) {
        set_error(pub, -ENOMEM, "cannot create the WebSocket context");
        return pub;
    }
    t->vhost = lws_get_vhost_by_name(t->context, "default");
    lws_adopt_desc_t desc;
    memset(&desc, 0, sizeof desc);
    desc.vh = t->vhost;
    desc.type = LWS_ADOPT_RAW_FILE_DESC;
    desc.fd.filefd = t->listen_fd;
    desc.vh_prot_name = PROTOCOL_NAME;
    t->listener = lws_adopt_descriptor_vhost_via_info(&desc);
    if (t->listener == NULL) {
        set_error(pub, -ENOMEM, "cannot watch the listening socket");
        return pub;
    }
    KSTV_LOG(LOG_INFO, "[tunnel] %s: listening on %s port %d for %s\n", tag(t), host, t->port, t->url_masked);
    if (t->url.secure && !t->ssl_verify)
        KSTV_LOG(LOG_WARNING, "[tunnel] %s: TLS certificates of the gateway are NOT verified (ssl-verify = 0)\n",
                 tag(t));
    return pub;
}

int tunnel_start(tunnel *pub)
{
    if (pub == NULL)
        return -EINVAL;
    struct tunnel_impl *t = pub->impl;
    if (pub->err)
        return pub->err;
    if (t->thread_running)
        return 0;
    int rc = pthread_create(&t->thread, NULL, service_main, t);
    if (rc != 0)
        return set_error(pub, -rc, "cannot start the service thread: %s", strerror(rc));
    t->thread_running = 1;
    return 0;
}

void tunnel_stop(tunnel *pub, int grace_ms)
{
    if (pub == NULL || pub->impl == NULL)
        return;
    struct tunnel_impl *t = pub->impl;
    if (!t->thread_running)
        return;
    t->grace_ms = grace_ms > 0 ? grace_ms : 1;
    atomic_store(&t->stop_requested, 1);
    lws_cancel_service(t->context);
    pthread_join(t->thread, NULL);
    t->thread_running = 0;
    KSTV_LOG(LOG_INFO, "[tunnel] %s: stopped\n", tag(t));
}

void tunnel_free(tunnel *pub)
{
    if (pub == NULL)
        return;
    struct tunnel_impl *t = pub->impl;
    if (t != NULL) {
        tunnel_stop(pub, 2000);
        if (t->context != NULL) {
            lws_sul_cancel(&t->stop_timer);
            lws_sul_cancel(&t->accept_timer);
            for (pair *p = t->pairs; p != NULL; p = p->next)
                lws_sul_cancel(&p->half_close_timer);
            /* Closes whatever is left; the callbacks free the pairs. */
            lws_context_destroy(t->context);
        }
        while (t->pairs != NULL)
            pair_free(t->pairs);
        SSL_CTX_free(t->ssl_ctx);
        if (t->listen_fd >= 0 && t->listener == NULL)
            close(t->listen_fd);
        free(t->gusid);
        free(t->ursi);
        free(t->user_agent);
        free(t->ca_file);
        free(t);
    }
    free(pub);
}

int tunnel_port(const tunnel *pub)
{
    return (pub != NULL && pub->impl != NULL) ? pub->impl->port : 0;
}

void tunnel_get_stats(const tunnel *pub, tunnel_stats *out)
{
    memset(out, 0, sizeof *out);
    if (pub == NULL || pub->impl == NULL)
        return;
    struct tunnel_impl *t = pub->impl;
    out->accepted = atomic_load(&t->accepted);
    out->gateway_opened = atomic_load(&t->gateway_opened);
    out->gateway_failed = atomic_load(&t->gateway_failed);
    out->open_pairs = atomic_load(&t->open_pairs);
    out->to_gateway = atomic_load(&t->to_gateway);
    out->from_gateway = atomic_load(&t->from_gateway);
}

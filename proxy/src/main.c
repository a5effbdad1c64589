/*
 * pane-proxy [--debug] -c <ini> <viewer> [viewer arguments...]
 *
 * Opens one tunnel per section of the INI file, starts the viewer as its
 * child and, when the child ends, closes the tunnels and exits with the
 * child's exit status (128 + signal number when a signal ended it).
 * SIGINT, SIGTERM and SIGHUP are passed on to the child, and the proxy
 * ends when the child does: a logout's SIGTERM ends the pair as the user's
 * close of the viewer does, with the viewer's code (0 from pane-viewer,
 * which ends on it as on a Disconnect).
 *
 * Exit codes of its own: 2 bad command line or INI file, 3 a tunnel cannot
 * be opened, 127 the viewer cannot be started. Nothing is started before the
 * whole INI file has been checked and every listener is bound. The INI file
 * is removed once read (it carries the gateway's token), also when it is
 * refused.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <liblog/log.h>
#include <platform/paths.h>
#include <tunnel/tunnel.h>

#include "config.h"

#define PROGRAM_NAME "Kestravon Proxy"
#define PROGRAM_VERSION "7.0.2.26257"
#define USER_AGENT "Kestravon Proxy/" PROGRAM_VERSION
#define EXIT_USAGE 2
#define EXIT_TUNNEL 3
#define EXIT_SPAWN 127

extern char **environ;

typedef struct options {
    int debug;
    int version;
    int help;
    const char *ini;
    char **viewer_argv; /* NULL-terminated, starts with the viewer */
} options;

static void print_usage(FILE *out)
{
    fprintf(out, "Usage:\n"
                 "  pane-proxy [--debug] -c <ini file> <viewer> [viewer arguments...]\n"
                 "  pane-proxy --version\n"
                 "\n"
                 "Tunnels local TCP connections over WebSockets, one tunnel per section of the\n"
                 "INI file, while the viewer runs; exits with the viewer's exit status.\n"
                 "\n"
                 "Options:\n"
                 "  -c, --config <file>  INI file with the tunnels (removed once read)\n"
                 "  -d, --debug          Debug messages in the log\n"
                 "  -v, --version        Print the version and exit\n"
                 "  -h, --help           Show this help\n");
}

/* Options end at the first argument that is not one of ours (the viewer)
 * or after "--". Returns 0, or -1 with a message on stderr. */
static int parse_options(int argc, char **argv, options *o)
{
    memset(o, 0, sizeof *o);
    int i = 1;
    for (; i < argc; i++) {
        const char *a = argv[i];
        if (strcmp(a, "--") == 0) {
            i++;
            break;
        }
        if (strcmp(a, "--debug") == 0 || strcmp(a, "-d") == 0) {
            o->debug = 1;
        } else if (strcmp(a, "--version") == 0 || strcmp(a, "-v") == 0) {
            o->version = 1;
        } else if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
            o->help = 1;
        } else if (strcmp(a, "-c") == 0 || strcmp(a, "--config") == 0) {
            if (i + 1 >= argc) {
                fprintf(stderr, "pane-proxy: %s needs the INI file's path\n", a);
                return -1;
            }
            o->ini = argv[++i];
        } else if (strncmp(a, "--config=", 9) == 0) {
            o->ini = a + 9;
        } else if (a[0] == '-' && a[1] != '\0') {
            fprintf(stderr, "pane-proxy: unknown option %s\n", a);
            return -1;
        } else {
            break;
        }
    }
    o->viewer_argv = i < argc ? argv + i : NULL;
    return 0;
}

/* mkdir -p for the folder of a file path. */
static void make_parent_dirs(const char *file)
{
    char *path = strdup(file);
    if (path == NULL)
        return;
    for (char *c = path + 1; *c; c++) {
        if (*c == '/') {
            *c = '\0';
            mkdir(path, 0700);
            *c = '/';
        }
    }
    free(path);
}

/* The log sits beside the client's: "<user app data>/Zelto/logs/Kestravon Proxy.log". */
static char *start_logging(int debug)
{
    char *path = NULL;
    if (asprintf(&path, "%s/Zelto/logs/%s.log", platform_user_appdata_dir(), PROGRAM_NAME) < 0)
        path = NULL;
    if (path != NULL)
        make_parent_dirs(path);
    log_params params;
    get_default_log_params(&params);
    params.path = path;
    params.level = LOG_CRITICAL | LOG_ERROR | LOG_WARNING | LOG_INFO | LOG_INFO2048 | (debug ? LOG_DEBUG : 0);
    if (init_logger(&params) != 0 && path != NULL) {
        fprintf(stderr, "pane-proxy: cannot open the log %s; logging to standard output\n", path);
        params.path = NULL;
        init_logger(&params);
    }
    return path;
}

/* Errors the user must see: on stderr and in the log. */
static void report(const char *format, ...) __attribute__((format(printf, 1, 2)));

static void report(const char *format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    fprintf(stderr, "pane-proxy: %s\n", text);
    KSTV_LOG(LOG_ERROR, "%s\n", text);
}

static void log_tunnel_config(const proxy_tunnel_config *c)
{
    char url[TUNNEL_PATH_MAX + 300], gusid[64], ursi[64];
    tunnel_url_mask(c->proxy, url, sizeof url);
    tunnel_secret_mask(c->gusid, gusid, sizeof gusid);
    tunnel_secret_mask(c->ursi, ursi, sizeof ursi);
    KSTV_LOG(LOG_INFO, "[%s] listen = %s, proxy = %s, ssl-verify = %d, GUSID = %s, URSI = %s\n", c->section,
             c->listen, url, c->ssl_verify, gusid[0] ? gusid : "(none)", ursi[0] ? ursi : "(none)");
}

static void free_tunnels(tunnel **tunnels, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        if (tunnels[i] != NULL)
            tunnel_stop(tunnels[i], 2000);
    }
    for (size_t i = 0; i < count; i++)
        tunnel_free(tunnels[i]);
    free(tunnels);
}

/* Creates and starts every tunnel; all or nothing. */
static tunnel **open_tunnels(const proxy_config *cfg)
{
    tunnel **tunnels = calloc(cfg->count, sizeof *tunnels);
    if (tunnels == NULL) {
        report("out of memory");
        return NULL;
    }
    for (size_t i = 0; i < cfg->count; i++) {
        const proxy_tunnel_config *c = &cfg->tunnels[i];
        tunnel_options o = {0};
        o.name = c->section;
        o.listen_host = c->endpoint.host;
        o.listen_port = c->endpoint.port;
        o.url = c->proxy;
        o.ssl_verify = c->ssl_verify;
        o.ca_file = NULL; /* the system's, or $SSL_CERT_FILE / $SSL_CERT_DIR as OpenSSL reads them */
        o.gusid = c->gusid;
        o.ursi = c->ursi;
        o.user_agent = USER_AGENT;
        tunnels[i] = tunnel_create(&o);
        if (tunnels[i] == NULL || tunnels[i]->err != 0 || tunnel_start(tunnels[i]) != 0) {
            report("section [%s]: cannot open the tunnel: %s", c->section,
                   tunnels[i] != NULL ? tunnels[i]->errstr : "out of memory");
            free_tunnels(tunnels, i + 1);
            return NULL;
        }
    }
    return tunnels;
}

static int status_to_exit_code(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 1;
}

/* Runs the viewer and waits for it, passing stop signals on. */
static int run_child(char **argv, sigset_t *waited, const sigset_t *original)
{
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setsigmask(&attr, original);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGHUP);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], NULL, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        report("cannot start the viewer %s: %s", argv[0], strerror(rc));
        return EXIT_SPAWN;
    }
    int count = 0;
    while (argv[count] != NULL)
        count++;
    KSTV_LOG(LOG_INFO, "Viewer started: %s with %d argument(s), pid %d\n", argv[0], count - 1, (int)pid);
    for (;;) {
        int sig = 0;
        if (sigwait(waited, &sig) != 0)
            continue;
        if (sig == SIGCHLD) {
            int status = 0;
            pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                int code = status_to_exit_code(status);
                KSTV_LOG(LOG_INFO, "Viewer ended with exit status %d\n", code);
                return code;
            }
            if (done < 0 && errno == ECHILD) {
                report("the viewer process is gone");
                return 1;
            }
            continue;
        }
        KSTV_LOG(LOG_INFO, "Signal %d received; passing it to the viewer\n", sig);
        kill(pid, sig);
    }
}

int main(int argc, char **argv)
{
    options o;
    if (parse_options(argc, argv, &o) != 0) {
        print_usage(stderr);
        return EXIT_USAGE;
    }
    if (o.version) {
        printf("%s\n", PROGRAM_VERSION);
        return 0;
    }
    if (o.help) {
        print_usage(stdout);
        return 0;
    }
    if (o.ini == NULL || o.viewer_argv == NULL) {
        fprintf(stderr, "pane-proxy: %s\n", o.ini == NULL ? "no INI file given (-c)" : "no viewer given");
        print_usage(stderr);
        return EXIT_USAGE;
    }

    /* Stop signals and the child's end are taken by sigwait, from before any
     * thread starts (the tunnels' threads inherit the mask). */
    sigset_t waited, original;
    sigemptyset(&waited);
    sigaddset(&waited, SIGCHLD);
    sigaddset(&waited, SIGINT);
    sigaddset(&waited, SIGTERM);
    sigaddset(&waited, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &waited, &original);
    signal(SIGPIPE, SIG_IGN);

    char *log_path = start_logging(o.debug);
    KSTV_LOG(LOG_INFO, "Starting: %s, version: %s\n", PROGRAM_NAME, PROGRAM_VERSION);
    KSTV_LOG(LOG_INFO, "Log file path: %s\n", log_path != NULL ? log_path : "NO LOG");
    KSTV_LOG(LOG_INFO, "Configuration file: %s\n", o.ini);

    int exit_code;
    proxy_config cfg;
    char reason[512];
    int read_rc = proxy_config_read_file(o.ini, &cfg, reason, sizeof reason);
    /* The file carries the gateway's token: once read, it goes, whatever it held. */
    if (unlink(o.ini) == 0)
        KSTV_LOG(LOG_INFO, "Configuration file removed: %s\n", o.ini);
    else if (errno != ENOENT)
        KSTV_LOG(LOG_WARNING, "Cannot remove the configuration file %s: %s\n", o.ini, strerror(errno));
    if (read_rc != 0) {
        report("bad configuration %s: %s", o.ini, reason);
        exit_code = EXIT_USAGE;
    } else {
        for (size_t i = 0; i < cfg.count; i++)
            log_tunnel_config(&cfg.tunnels[i]);
        tunnel **tunnels = open_tunnels(&cfg);
        if (tunnels == NULL) {
            exit_code = EXIT_TUNNEL;
        } else {
            exit_code = run_child(o.viewer_argv, &waited, &original);
            free_tunnels(tunnels, cfg.count);
            KSTV_LOG(LOG_INFO, "Tunnels closed\n");
        }
        proxy_config_free(&cfg);
    }
    KSTV_LOG(LOG_INFO, "Exiting: %s, version: %s, with code %d\n", PROGRAM_NAME, PROGRAM_VERSION, exit_code);
    deinit_logger();
    free(log_path);
    return exit_code;
}

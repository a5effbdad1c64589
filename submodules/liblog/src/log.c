#define _GNU_SOURCE
#include "liblog/log.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

/* One logger per process. Every field is read and written under `lock`, but
 * for the flags read on the hot path, which are plain ints set at init. */
static struct {
    pthread_mutex_t lock;
    char *path;
    FILE *out;            /* NULL: standard output */
    long size;            /* bytes in the current file */
    long max_size;
    int rotate_count;
    int newline_first;
    int zone_once;
    int echo;
    char zone[8];         /* "+hhmm", computed once when zone_once is on */
} L = { .lock = PTHREAD_MUTEX_INITIALIZER };

static volatile int g_mask;      /* 0 until initialised: nothing is written */
static volatile int g_cli_mode;
static int g_cli_opened;         /* cli_log opened its file */

void get_default_log_params(log_params *params)
{
    if (!params)
        return;
    memset(params, 0, sizeof(*params));
    params->path = NULL;
    params->level = LOG_DEFAULT_MASK;
    params->max_size = 10485760;
    params->close_delay = 10000;
    params->rotate_count = 3;
    params->newline_first = 0;
    params->zone_once = 1;
    params->cli_mode = 0;
    params->echo = 0;
}

const char *log_level_name(int level)
{
    switch (level) {
    case LOG_CRITICAL: return "CRITICAL";
    case LOG_ERROR: return "ERROR";
    case LOG_WARNING: return "WARNING";
    case LOG_INFO8:
    case LOG_INFO:
    case LOG_INFO2048: return "INFO";
    case LOG_DEBUG: return "DEBUG";
    default: return "UNKNOWN";
    }
}

static void format_zone(const struct tm *tm, char out[8])
{
    long off = tm->tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    if (off < 0)
        off = -off;
    snprintf(out, 8, "%c%02ld%02ld", sign, (off / 3600) % 100, (off / 60) % 60);
}

int log_prefix(char *buffer, size_t size, int level)
{
    if (!buffer || size == 0)
        return 0;
    struct timeval tv;
    gettimeofday(&tv, NULL);
    time_t secs = tv.tv_sec;
    struct tm tm;
    if (!localtime_r(&secs, &tm))
        return 0;
    long ms = (long)(tv.tv_usec / 1000);
    int n;
    if (L.zone_once) {
        char zone[8];
        pthread_mutex_lock(&L.lock);
        if (!L.zone[0])
            format_zone(&tm, L.zone);
        memcpy(zone, L.zone, sizeof zone);
        pthread_mutex_unlock(&L.lock);
        n = snprintf(buffer, size, "%s[%04d-%02d-%02d %02d:%02d:%02d.%03ld %s] [PID:%d] [%s] ",
                     L.newline_first ? "\n" : "", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms, zone, (int)getpid(),
                     log_level_name(level));
    } else {
        long off = tm.tm_gmtoff;
        char sign = off < 0 ? '-' : '+';
        if (off < 0)
            off = -off;
        n = snprintf(buffer, size, "[%04d-%02d-%02d %02d:%02d:%02d.%03ld %c%02d%02d] [PID:%d] [%s] ",
                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     ms, sign, (int)((off / 3600) % 100), (int)((off / 60) % 60), (int)getpid(),
                     log_level_name(level));
    }
    if (n < 0 || (size_t)n >= size)
        return 0;
    return n;
}

int check_log_level(int level)
{
    int mask = g_mask;
    if (level == 0)
        return 0;
    return (level & mask) == level ? level : 0;
}

int is_log_cli_mode(void)
{
    return g_cli_mode != 0;
}

void log_calc_args(int level, ...)
{
    (void)level;
}

/* mkdir -p for the folder that holds `path`. 0 or a negative errno. */
static int make_parent_dirs(const char *path)
{
    char *copy = strdup(path);
    if (!copy)
        return -ENOMEM;
    char *slash = strrchr(copy, '/');
    if (!slash || slash == copy) {
        free(copy);
        return 0;
    }
    *slash = '\0';
    for (char *p = copy + 1; *p; p++) {
        if (*p != '/')
            continue;
        *p = '\0';
        if (mkdir(copy, 0755) != 0 && errno != EEXIST) {
            int err = errno;
            free(copy);
            return -err;
        }
        *p = '/';
    }
    int rc = 0;
    if (mkdir(copy, 0755) != 0 && errno != EEXIST)
        rc = -errno;
    free(copy);
    return rc;
}

/* Opens L.path for appending; lock held. */
static int open_log_file_locked(void)
{
    int rc = make_parent_dirs(L.path);
    if (rc < 0)
        return rc;
    FILE *f = fopen(L.path, "a");
    if (!f)
        return -errno;
    setvbuf(f, NULL, _IOLBF, 0);
    struct stat st;
    L.size = fstat(fileno(f), &st) == 0 ? (long)st.st_size : 0;
    L.out = f;
    return 0;
}

static void close_log_file_locked(void)
{
    if (L.out) {
        fclose(L.out);
        L.out = NULL;
    }
}

/* Rotation: path -> path.0, a fresh file under path, then the copies shift
 * up (k-1 -> k for k = count .. 1), the oldest removed first, so that the
 * newest copy is path.1. Lock held. */
static void rotate_locked(void)
{
    if (!L.path || !L.out)
        return;
    size_t len = strlen(L.path) + 16;
    char *from = malloc(len), *to = malloc(len);
    if (!from || !to) {
        free(from);
        free(to);
        return;
    }
    fflush(L.out);
    snprintf(to, len, "%s.0", L.path);
    if (rename(L.path, to) != 0) {
        free(from);
        free(to);
        return; /* keep writing to the current file */
    }
    close_log_file_locked();
    if (open_log_file_locked() != 0)
        L.out = NULL; /* falls back to standard output */
    int count = L.rotate_count < 0 ? 0 : L.rotate_count;
    snprintf(to, len, "%s.%d", L.path, count);
    unlink(to);
    for (int k = count; k >= 1; k--) {
        snprintf(from, len, "%s.%d", L.path, k - 1);
        snprintf(to, len, "%s.%d", L.path, k);
        rename(from, to);
    }
    L.size = 0;
    free(from);
    free(to);
}

static void account_locked(long written)
{
    if (written < 0)
        written = 0;
    if (!L.out || L.max_size <= 0)
        return;
    L.size += written;
    if (L.size >= L.max_size)
        rotate_locked();
}

int check_log_rotate(long written)
{
    pthread_mutex_lock(&L.lock);
    account_locked(written);
    pthread_mutex_unlock(&L.lock);
    return 0;
}

FILE *get_log_output(void)
{
    pthread_mutex_lock(&L.lock);
    FILE *f = L.out;
    pthread_mutex_unlock(&L.lock);
    return f ? f : stdout;
}

void log_flush(void)
{
    pthread_mutex_lock(&L.lock);
    fflush(L.out ? L.out : stdout);
    pthread_mutex_unlock(&L.lock);
}

static void reset_locked(void)
{
    close_log_file_locked();
    free(L.path);
    L.path = NULL;
    L.size = 0;
    L.zone[0] = '\0';
    g_cli_opened = 0;
}

int init_logger(const log_params *params)
{
    if (!params)
        return -EINVAL;
    pthread_mutex_lock(&L.lock);
    reset_locked();
    L.max_size = params->max_size;
    L.rotate_count = params->rotate_count < 0 ? 0 : params->rotate_count;
    L.newline_first = params->newline_first;
    L.zone_once = params->zone_once;
    L.echo = params->echo;
    int rc = 0;
    if (params->path && params->path[0]) {
        L.path = strdup(params->path);
        if (!L.path)
            rc = -ENOMEM;
    }
    if (rc == 0 && L.path && !params->cli_mode)
        rc = open_log_file_locked();
    g_cli_mode = params->cli_mode != 0;
    g_mask = params->level == -1 ? LOG_DEFAULT_MASK : params->level;
    pthread_mutex_unlock(&L.lock);
    return rc;
}

void deinit_logger(void)
{
    pthread_mutex_lock(&L.lock);
    reset_locked();
    g_cli_mode = 0;
    g_mask = 0;
    pthread_mutex_unlock(&L.lock);
}

static void write_line_locked(FILE *out, const char *prefix, const char *format, va_list args)
{
    int n = fprintf(out, "%s", prefix);
    int m = vfprintf(out, format, args);
    if (out != stdout)
        account_locked((n < 0 ? 0 : n) + (m < 0 ? 0 : m));
}

void log_line_v(int level, const char *format, va_list args)
{
    if (!check_log_level(level) || !format)
        return;
    char prefix[LOG_PREFIX_SIZE] = {0};
    log_prefix(prefix, sizeof prefix, level);
    pthread_mutex_lock(&L.lock);
    write_line_locked(L.out ? L.out : stdout, prefix, format, args);
    pthread_mutex_unlock(&L.lock);
}

void log_line(int level, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    log_line_v(level, format, args);
    va_end(args);
}

void cli_log(int level, const char *format, ...)
{
    if (!check_log_level(level) || !format)
        return;
    char prefix[LOG_PREFIX_SIZE] = {0};
    log_prefix(prefix, sizeof prefix, level);
    pthread_mutex_lock(&L.lock);
    if (!g_cli_opened) {
        g_cli_opened = 1;
        if (L.path && !L.out)
            open_log_file_locked();
    }
    /* Rotate first, so the line lands in the fresh file. */
    if (L.out && L.max_size > 0 && L.size >= L.max_size)
        rotate_locked();
    va_list args;
    if (L.out) {
        va_start(args, format);
        write_line_locked(L.out, prefix, format, args);
        va_end(args);
    }
    if (L.echo || !L.out) {
        va_start(args, format);
        fprintf(stdout, "%s", prefix);
        vfprintf(stdout, format, args);
        fflush(stdout);
        va_end(args);
    }
    pthread_mutex_unlock(&L.lock);
}

/* The length of the UTF-8 sequence at @p p (at most @p left bytes) and its
 * code point; 0 when the bytes are no well-formed sequence. */
static size_t utf8_sequence(const unsigned char *p, size_t left, unsigned long *code)
{
    size_t n;
    unsigned long c;
    if (p[0] < 0x80) {
        *code = p[0];
        return 1;
    }
    if (p[0] >= 0xC2 && p[0] <= 0xDF) {
        n = 2;
        c = p[0] & 0x1F;
    } else if (p[0] >= 0xE0 && p[0] <= 0xEF) {
        n = 3;
        c = p[0] & 0x0F;
    } else if (p[0] >= 0xF0 && p[0] <= 0xF4) {
        n = 4;
        c = p[0] & 0x07;
    } else {
        return 0;
    }
    if (n > left)
        return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        c = (c << 6) | (p[i] & 0x3F);
    }
    /* Overlong forms, surrogates and code points past Unicode's last. */
    if ((n == 3 && c < 0x800) || (n == 4 && (c < 0x10000 || c > 0x10FFFF)) || (c >= 0xD800 && c <= 0xDFFF))
        return 0;
    *code = c;
    return n;
}

/* Code points that end a line or change how the rest of it reads. */
static int escaped_code(unsigned long c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || (c >= 0x200E && c <= 0x200F)
           || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

const char *log_peer_text(char *out, const char *text, size_t length)
{
    return log_peer_text_max(out, text, length, KSTV_LOG_PEER_TEXT_MAX);
}

const char *log_peer_text_max(char *out, const char *text, size_t length, size_t max)
{
    static const char hex[] = "0123456789abcdef";
    if (text == NULL) {
        snprintf(out, KSTV_LOG_PEER_TEXT_ROOM(max), "(none)");
        return out;
    }
    const unsigned char *p = (const unsigned char *)text;
    size_t at = 0;
    size_t w = 0;
    while (at < length) {
        unsigned long code = 0;
        size_t n = utf8_sequence(p + at, length - at, &code);
        const int escape = n == 0 || escaped_code(code);
        if (n == 0)
            n = 1;
        if (at + n > max)
            break;
        for (size_t i = 0; i < n; ++i) {
            const unsigned char b = p[at + i];
            if (escape) {
                out[w++] = '\\';
                out[w++] = 'x';
                out[w++] = hex[b >> 4];
                out[w++] = hex[b & 15];
            } else if (b == '\\') {
                out[w++] = '\\';
                out[w++] = '\\';
            } else {
                out[w++] = (char)b;
            }
        }
        at += n;
    }
    out[w] = '\0';
    if (at < length)
        snprintf(out + w, KSTV_LOG_PEER_TEXT_ROOM(max) - w, "... (%zu bytes more)", length - at);
    return out;
}

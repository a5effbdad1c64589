/*
 * The suite's logging library.
 *
 * A program fills a log_params record (get_default_log_params, then its own
 * changes), starts the logger with init_logger and writes lines with KSTV_LOG.
 * Lines carry the prefix
 *   "[YYYY-MM-DD hh:mm:ss.mmm +hhmm] [PID:n] [LEVEL] "
 * and the file rotates by size into path.1 (newest) ... path.N.
 *
 * Threads: KSTV_LOG (and KSTV_LOGT), log_line, log_line_v, cli_log,
 * check_log_level, check_log_rotate, log_prefix, log_level_name,
 * is_log_cli_mode, log_calc_args and log_flush are safe to call from any
 * thread at any time; that is the path for every line. init_logger and
 * deinit_logger may run beside them (they take the same lock).
 * get_log_output hands out the current stream itself: a rotation, a new
 * init_logger or deinit_logger on another thread closes it, so use it only
 * while no other thread can log (start-up, shut-down, single-threaded
 * tests); log_flush is the safe way to push pending lines to the file.
 */
#ifndef KSTV_LIBLOG_LOG_H
#define KSTV_LIBLOG_LOG_H

#include <stddef.h>
#include <stdarg.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Level bits. A line is written when every bit of its level is in the mask. */
enum log_level {
    LOG_CRITICAL = 1,
    LOG_ERROR = 2,
    LOG_WARNING = 4,
    LOG_INFO8 = 8,
    LOG_INFO = 16,
    LOG_DEBUG = 1024,
    LOG_INFO2048 = 2048,
};

#define LOG_DEFAULT_MASK 23
#define LOG_PREFIX_SIZE 100

typedef struct log_params {
    const char *path;  /* log file; NULL or "" writes to standard output */
    int level;         /* level mask; -1 means LOG_DEFAULT_MASK */
    int max_size;      /* rotate when the file reaches this many bytes; <= 0 never */
    int close_delay;   /* microseconds; kept for callers, files close synchronously */
    int rotate_count;  /* rotated copies kept; negative counts as 0 */
    int newline_first; /* the prefix starts with "\n" (zone-once form only) */
    int zone_once;     /* the time-zone offset text is computed once */
    int cli_mode;      /* lines go through cli_log */
    int echo;          /* cli_log also writes the line to standard output */
} log_params;

void get_default_log_params(log_params *params);

/* 0, or a negative errno (-EINVAL for a NULL record). May be called again to
 * move the log elsewhere; the previous file is closed. */
int init_logger(const log_params *params);
void deinit_logger(void);

int is_log_cli_mode(void);
void cli_log(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

int check_log_level(int level);
/* Writes the line prefix for `level`; returns its length, 0 on failure. */
int log_prefix(char *buffer, size_t size, int level);
const char *log_level_name(int level);
/* The current stream (standard output when there is no file). Valid until
 * the next rotation, init_logger or deinit_logger: not for use while other
 * threads log (see above). */
FILE *get_log_output(void);
/* Flushes the current stream under the library's lock; safe from any thread. */
void log_flush(void);
int check_log_rotate(long written);
void log_calc_args(int level, ...);

/* Prefix, message and rotation as one step under the library's lock, so that
 * lines from many threads never interleave and rotation never loses one. */
void log_line(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void log_line_v(int level, const char *format, va_list args);

/*
 * A text that a peer chose (a server, a guest, a print job) made fit for
 * one log line: at most KSTV_LOG_PEER_TEXT_MAX bytes of it are kept, a cut
 * is marked with the number of bytes left out, and every byte that could
 * start a line of the peer's own or change how the line reads (control
 * characters, line and paragraph separators, direction overrides, bytes
 * that are no UTF-8) is written as \xNN, a backslash as \\. So a guest can
 * neither flood the log through one text nor write a line that looks like
 * the viewer's. @p text may be NULL ("(none)"); NUL bytes within @p length
 * are escaped too. Writes into @p out, KSTV_LOG_PEER_TEXT_SIZE bytes, and
 * returns it.
 */
#define KSTV_LOG_PEER_TEXT_MAX 256
#define KSTV_LOG_PEER_TEXT_SIZE (KSTV_LOG_PEER_TEXT_MAX * 4 + 48)
const char *log_peer_text(char *out, const char *text, size_t length);
/* The same with a bound of the caller's: at most @p max bytes of @p text
 * kept; @p out holds KSTV_LOG_PEER_TEXT_ROOM(max) bytes. */
#define KSTV_LOG_PEER_TEXT_ROOM(max) ((max) * 4 + 48)
const char *log_peer_text_max(char *out, const char *text, size_t length, size_t max);

#ifdef __cplusplus
}
#endif

/*
 * The log statement. Format strings end in "\n".
 * Arguments of a disabled line are still evaluated (log_calc_args), as at
 * every call site of the suite.
 */
#define KSTV_LOG(level, ...)                                  \
    do {                                                      \
        if (is_log_cli_mode()) {                              \
            cli_log((level), __VA_ARGS__);                    \
        } else if (check_log_level(level)) {                  \
            log_line((level), __VA_ARGS__);                   \
        } else {                                              \
            log_calc_args((level), __VA_ARGS__);              \
        }                                                     \
    } while (0)

#endif

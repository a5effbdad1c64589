/* Logging of the protocol and image code, in the log domain "Orva".
 *
 * Levels: spice_error() logs and ends the process (use it only for
 * conditions that cannot come from the peer: failed allocation, broken
 * internal invariants); spice_critical() logs and RETURNS, so a critical
 * condition caused by remote data must be followed by dropping the message;
 * spice_warning(), spice_info() and spice_debug() only log. */
#ifndef ORVA_COMMON_LOG_H
#define ORVA_COMMON_LOG_H

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <glib.h>

G_BEGIN_DECLS

#define SPICE_LOG_DOMAIN "Orva"

#define SPICE_STRLOC __FILE__ ":" G_STRINGIFY(__LINE__)

void spice_log(GLogLevelFlags log_level, const char *strloc, const char *function,
               const char *format, ...) G_GNUC_PRINTF(4, 5);
void spice_logv(const char *log_domain, GLogLevelFlags log_level, const char *strloc,
                const char *function, const char *format, va_list args) G_GNUC_PRINTF(5, 0);
void spice_backtrace(void);

/* The image decoders' reasons for refusing their input are not logged where
 * they arise: each decoder leaves its reason on its thread, and the canvas
 * that called it says it with its own refusal, which it counts for the
 * session. A new reason replaces one never taken. */
void spice_decoder_reason(const char *format, ...) G_GNUC_PRINTF(1, 2);
/* The reason left on this thread, and none from then on ("" when none):
 * a buffer of the thread's, valid until its next reason. */
const char *spice_decoder_take_reason(void);

#define spice_printerr(format, ...) \
    fprintf(stderr, "%s: " format "\n", __FUNCTION__, ##__VA_ARGS__)

#define spice_log_at(level, format, ...) \
    spice_log((level), SPICE_STRLOC, __FUNCTION__, format, ##__VA_ARGS__)

#define spice_debug(format, ...) spice_log_at(G_LOG_LEVEL_DEBUG, format, ##__VA_ARGS__)
#define spice_info(format, ...) spice_log_at(G_LOG_LEVEL_INFO, format, ##__VA_ARGS__)
#define spice_warning(format, ...) spice_log_at(G_LOG_LEVEL_WARNING, format, ##__VA_ARGS__)
#define spice_critical(format, ...) spice_log_at(G_LOG_LEVEL_CRITICAL, format, ##__VA_ARGS__)
#define spice_error(format, ...) \
    G_STMT_START { \
        spice_log_at(G_LOG_LEVEL_ERROR, format, ##__VA_ARGS__); \
        abort(); \
    } G_STMT_END

#define spice_return_if_fail(x) \
    G_STMT_START { \
        if G_LIKELY (x) { } else { \
            spice_log_at(G_LOG_LEVEL_CRITICAL, "condition `%s' failed", #x); \
            return; \
        } \
    } G_STMT_END

#define spice_return_val_if_fail(x, val) \
    G_STMT_START { \
        if G_LIKELY (x) { } else { \
            spice_log_at(G_LOG_LEVEL_CRITICAL, "condition `%s' failed", #x); \
            return (val); \
        } \
    } G_STMT_END

#define spice_warn_if_reached() \
    spice_log_at(G_LOG_LEVEL_WARNING, "should not be reached")

#define spice_warn_if_fail(x) \
    G_STMT_START { \
        if G_LIKELY (x) { } else { \
            spice_log_at(G_LOG_LEVEL_WARNING, "condition `%s' failed", #x); \
        } \
    } G_STMT_END

/* Internal invariant: ends the process.  Never for a property of peer data. */
#define spice_assert(x) \
    G_STMT_START { \
        if G_LIKELY (x) { } else { \
            spice_error("assertion `%s' failed", #x); \
        } \
    } G_STMT_END

G_END_DECLS

#endif /* ORVA_COMMON_LOG_H */

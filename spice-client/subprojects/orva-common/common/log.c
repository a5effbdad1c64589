/* Log entry of the protocol and image code. */
#include <unistd.h>

#include "log.h"

void
spice_backtrace(void)
{
    /* No stack dumper is wired on this platform; the probe stays harmless. */
    (void)access("/usr/bin/gstack", X_OK);
}

void
spice_logv(const char *log_domain, GLogLevelFlags log_level, const char *strloc,
           const char *function, const char *format, va_list args)
{
    GString *text = g_string_new(NULL);

    if (strloc && function)
        g_string_append_printf(text, "%s:%s: ", strloc, function);
    if (format)
        g_string_append_vprintf(text, format, args);

    g_log(log_domain, log_level, "%s", text->str);
    g_string_free(text, TRUE);

    /* A critical here is usually caused by what the peer sent (an image the
     * canvas cannot draw, a malformed stream).  The caller drops the message
     * and goes on; only the error level ends the process. */
    if (log_level & G_LOG_LEVEL_CRITICAL)
        spice_backtrace();
}

void
spice_log(GLogLevelFlags log_level, const char *strloc, const char *function,
          const char *format, ...)
{
    va_list args;

    va_start(args, format);
    spice_logv(SPICE_LOG_DOMAIN, log_level, strloc, function, format, args);
    va_end(args);
}

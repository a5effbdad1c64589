/* Log entry of the protocol and image code. */
#include <string.h>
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

static _Thread_local char decoder_reason[256];
static _Thread_local char decoder_reason_taken[256];

void
spice_decoder_reason(const char *format, ...)
{
    va_list args;

    va_start(args, format);
    g_vsnprintf(decoder_reason, sizeof(decoder_reason), format, args);
    va_end(args);
}

const char *
spice_decoder_take_reason(void)
{
    memcpy(decoder_reason_taken, decoder_reason, sizeof(decoder_reason_taken));
    decoder_reason[0] = '\0';
    return decoder_reason_taken;
}

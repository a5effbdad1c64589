#include "gliblogger.h"

#include <liblog/log.hpp>

int glib_level_to_log_level(GLogLevelFlags log_level, const char **name)
{
    // GLib adds its fatal and recursion flags to the level; only the level
    // itself chooses the line's level.
    switch (log_level & G_LOG_LEVEL_MASK) {
    case G_LOG_LEVEL_ERROR:
        *name = "ERROR";
        return LOG_ERROR;
    case G_LOG_LEVEL_CRITICAL:
        *name = "CRITICAL";
        return LOG_CRITICAL;
    case G_LOG_LEVEL_WARNING:
        *name = "WARNING";
        return LOG_WARNING;
    case G_LOG_LEVEL_MESSAGE:
        *name = "MESSAGE";
        return LOG_INFO;
    case G_LOG_LEVEL_DEBUG:
        *name = "DEBUG";
        return LOG_DEBUG;
    default:
        *name = "INFO";
        return LOG_INFO;
    }
}

// The SPICE library's messages carry what the server and the guest sent
// (port names, QMP lines, agent texts, names of the server's certificate):
// each message goes to the log as a peer's text, cut and escaped.
void glib_logger(const char *log_domain, GLogLevelFlags log_level, const char *message, void *)
{
    const char *name = "INFO";
    const int level = glib_level_to_log_level(log_level, &name);
    if (!is_log_cli_mode() && !check_log_level(level))
        return;
    KSTV_LOG(level, "[%s-%s] %s\n", log_domain ? log_domain : "", name, kstv::peerText(message ? message : "").c_str());
}

namespace {
GLogWriterOutput structuredWriter(GLogLevelFlags log_level, const GLogField *fields, gsize n, gpointer)
{
    const char *domain = nullptr;
    const char *message = nullptr;
    for (gsize i = 0; i < n; i++) {
        if (fields[i].length >= 0)
            continue;
        if (g_strcmp0(fields[i].key, "MESSAGE") == 0)
            message = static_cast<const char *>(fields[i].value);
        else if (g_strcmp0(fields[i].key, "GLIB_DOMAIN") == 0)
            domain = static_cast<const char *>(fields[i].value);
    }
    glib_logger(domain, log_level, message, nullptr);
    return G_LOG_WRITER_HANDLED;
}
} // namespace

void init_glib_log()
{
    // Plain g_log() calls reach the default handler; the SPICE library logs
    // structured, which goes to the writer.
    g_log_set_default_handler(glib_logger, nullptr);
    g_log_set_writer_func(structuredWriter, nullptr, nullptr);
}

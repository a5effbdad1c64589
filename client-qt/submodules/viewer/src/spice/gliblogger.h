// Routes what GLib-based libraries log into the viewer's log file.
#ifndef VIEWER_SPICE_GLIBLOGGER_H
#define VIEWER_SPICE_GLIBLOGGER_H

#include <glib.h>

/** Installs glib_logger for plain and structured GLib logging; once, at start-up. */
void init_glib_log();
/** Writes "[domain-LEVEL] message" at the log level of the GLib level. */
void glib_logger(const char *log_domain, GLogLevelFlags log_level, const char *message, void *user_data);
/** The log-library level bit and name of a GLib level (flag bits ignored). */
int glib_level_to_log_level(GLogLevelFlags log_level, const char **name);

#endif

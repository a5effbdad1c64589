#pragma once

// FreeRDP and WinPR log through WLog; the viewer sends every WLog message into
// its own log as a "[FreeRDP]" line.

#include <winpr/wlog.h>

/** Sets up the routing once, after the logging library and before any session. */
bool init_rdp_log();

/** The logging library's level bit for a WLog level (0: never written). */
int rdp_log_level(DWORD wlogLevel);

BOOL message_cb(const wLogMessage *message);
BOOL data_cb(const wLogMessage *message);
BOOL image_cb(const wLogMessage *message);
BOOL package_cb(const wLogMessage *message);

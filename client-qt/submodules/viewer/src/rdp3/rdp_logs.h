#pragma once

// FreeRDP and WinPR log through WLog; the viewer sends every WLog message into
// its own log as a "[FreeRDP]" line. What FreeRDP logs is mostly what a server
// made it say (a malformed PDU, a request for no device), and a server can say
// it again and again: each place in FreeRDP that logs is written at its 1st,
// 2nd, 4th, 8th... line, with its count. The engine's own lines (its tags are
// listed in rdp_logs.cpp) bound themselves where they are written.

#include <winpr/wlog.h>

/** Sets up the routing once, after the logging library and before any session. */
bool init_rdp_log();

/** The logging library's level bit for a WLog level (0: never written). */
int rdp_log_level(DWORD wlogLevel);

BOOL message_cb(const wLogMessage *message);

/** Whether @p module is a WLog tag of the engine's own code (written whole). */
bool rdp_log_is_engine_module(const char *module);

/** The places in FreeRDP counted so far (each its own doublings; past
 *  kRdpLogMaxPlaces the rest share one count). */
size_t rdp_log_places();
constexpr size_t kRdpLogMaxPlaces = 4096;
BOOL data_cb(const wLogMessage *message);
BOOL image_cb(const wLogMessage *message);
BOOL package_cb(const wLogMessage *message);

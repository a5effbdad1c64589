#pragma once

// FreeRDP 3.10's sound-output channel ("rdpsnd") hands every PDU of the server
// to a thread of its own, and when the connection ends it frees its audio
// device and the server's formats without waiting for that thread: a PDU still
// queued then (formats, a wave) is handled through a null device or freed
// memory and the viewer dies. The guard sits between FreeRDP's channel layer
// and that channel: before the channel hears that the connection ended, it
// queues a marker behind the server's PDUs and waits until the channel's
// thread reached it (or ended). Only the static channel is guarded: the
// dynamic one ("AUDIO_PLAYBACK_DVC") frees the same way and is not loaded.

#include <freerdp/freerdp.h>
#include <winpr/wtsapi.h>

namespace RdpsndGuard {

/**
 * The channel entry FreeRDP's loader gives for @p name / @p subsystem /
 * @p flags, wrapped when it is the static sound channel's; any other entry
 * comes back unchanged.
 */
PVIRTUALCHANNELENTRY wrapEntry(const char *name, const char *subsystem, DWORD flags, PVIRTUALCHANNELENTRY entry);

/**
 * Before FreeRDP loads the channels: the sound channel is the static one
 * (FreeRDP's silent device when the session asked for no sound, as FreeRDP
 * itself would add it), never the dynamic one.
 */
bool prepareSettings(rdpSettings *settings);

/** Markers the guard queued and saw handled since the program started (tests). */
int markersHandled();

} // namespace RdpsndGuard

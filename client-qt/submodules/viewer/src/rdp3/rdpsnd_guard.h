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
//
// The same queue holds every wave the server sends ahead of what the device
// has taken: a device that takes audio at its own pace (PulseAudio whose sink
// does not play, a device stuck in a call) keeps the channel's thread inside
// its play call while the waves pile up behind it. The guard counts the bytes
// of the waves it handed on and the channel has not confirmed yet; a wave
// that would take them past the bound (waveBound()) is not handed on: the
// guard answers it with a Wave Confirm of its own, as a client that could not
// play it, so that the server's flow of sound goes on, and says so at the 1st,
// 2nd, 4th... refusal. Once the device takes audio again, the channel's
// confirms free room and the waves play again.

#include <freerdp/freerdp.h>
#include <winpr/wtsapi.h>

#include <cstdint>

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

/** Never less than this for the waves of a channel: 256 KiB, so that a server
 *  whose formats announce little (or nothing yet) still has a few waves of
 *  any size it sends on their way. */
constexpr uint64_t kWaveFloor = uint64_t(256) << 10;
/** Never more: 8 MiB (two seconds of 8 channels of 32 bits at 192 kHz are
 *  12 MiB, a rate no sound server sends; 48 kHz stereo needs 375 KiB). */
constexpr uint64_t kWaveCeiling = uint64_t(8) << 20;

/**
 * The bytes of waves the channel may hold not yet confirmed: two seconds of
 * @p bytesPerSecond, the fastest format the client announced to the server
 * (a server keeps some hundred milliseconds ahead of what plays), within
 * kWaveFloor and kWaveCeiling.
 */
uint64_t waveBound(uint64_t bytesPerSecond);

/** Waves the guard answered itself instead of handing them on, since the program started. */
unsigned long wavesRefused();

} // namespace RdpsndGuard

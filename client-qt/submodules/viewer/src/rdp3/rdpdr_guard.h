#pragma once

// FreeRDP 3.10's device redirection channel ("rdpdr") hands every Device I/O
// Request of the server to the device it names. Two things a server can do
// there hold the session's memory without a bound:
// - a request whose fixed part is cut short for its major function makes
//   FreeRDP's drive device end its thread (the request itself is lost): every
//   later request to that drive then waits in the drive's queue, unanswered,
//   until the session ends; a request to a device the client never announced
//   stops the whole channel the same way;
// - requests sent ahead to a device that does not answer (a drive whose thread
//   waits in a file, a stopped one) wait in that device's queue.
// The guard sits between FreeRDP's channel layer and that channel. A request
// cut short where FreeRDP's drive would misread it is answered by the guard
// (STATUS_INVALID_PARAMETER: the request's own parameters are wrong, the
// device is fine), as is one to no device (STATUS_NO_SUCH_DEVICE), and
// neither is handed on. Every other request is counted, with its bytes,
// until the channel writes its completion back, and one that would take the
// session's requests waiting for an answer past kWaitingBytes is answered by
// the guard (STATUS_INSUFFICIENT_RESOURCES: the client lacks room now; a
// later request is taken again once answers freed room). So is a read of
// more than kMaxReadLength.

#include <freerdp/freerdp.h>
#include <winpr/wtsapi.h>

#include <cstddef>
#include <cstdint>

namespace RdpdrGuard {

/**
 * The bytes of a session's device requests handed to FreeRDP and not yet
 * answered: 128 MiB. A server that waits for each answer has one request out
 * per device at a time (one write's data at most); one that writes ahead
 * sends far more at once, and 64 MiB of writes of 64 KiB sent without waiting
 * is an ordinary load the drive answers (those wait in the drive's queue only
 * until its thread writes them). The bound is twice that, about what the
 * graphics pipeline's cache of a session may hold (100 MiB); only devices
 * that stopped answering get there. A printer stays under it by its own
 * bounds (printer_win: 32 MiB of a job and 4 MiB of other requests); a smart
 * card's waits on the readers are a few hundred bytes each.
 */
constexpr size_t kWaitingBytes = size_t(128) << 20;

/**
 * The most a read may ask for: 16 MiB. FreeRDP's drive makes room for the
 * whole Length a read asks for, whatever the file holds, and keeps that room
 * for reuse once answered (a read of 1 GiB from a 10-byte file left 2 GiB in
 * use). A server's reads ask for far less (a file is read in pieces of some
 * KiB); a read of more is answered with STATUS_INSUFFICIENT_RESOURCES and not
 * handed on, and a read waiting for its answer counts with the room it asks.
 */
constexpr uint32_t kMaxReadLength = uint32_t(16) << 20;

/**
 * What a request costs beside its bytes while it waits: FreeRDP's record of
 * it (136 bytes) and the stream it is answered in, rounded up.
 */
constexpr size_t kRequestOverhead = 512;

/**
 * The channel entry FreeRDP's loader gives for @p name / @p subsystem /
 * @p flags, wrapped when it is the static device redirection channel's; any
 * other entry comes back unchanged.
 */
PVIRTUALCHANNELENTRY wrapEntry(const char *name, const char *subsystem, DWORD flags, PVIRTUALCHANNELENTRY entry);

/**
 * The least parameter bytes (after the 24-byte request header) of a request
 * of @p major / @p minor that FreeRDP's drive reads: fewer end the drive's
 * thread (0: the device answers any length itself). Create, write and a
 * directory query also need the path or data their fixed part announces.
 */
size_t leastParameters(uint32_t major, uint32_t minor);

} // namespace RdpdrGuard

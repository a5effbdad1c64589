#pragma once

// FreeRDP 3.10's smart-card device (the "smartcard" device service of the
// device redirection channel) establishes a PC/SC context of the machine's
// service for every context the server asks for, and keeps it, with a thread
// of its own in the viewer and one in pcscd, until the server releases it or
// the session ends. pcscd serves at most 200 contexts for the whole machine
// (its default): a server that establishes contexts and never releases them
// takes them all, and then every other program on the machine (a browser, the
// user's own login token, another session) is refused its own until the
// session ends.
//
// The guard sits between the device redirection channel and that device: a
// context the server asks for past kMaxContexts contexts of the session
// (established and not released, or still being established) is refused at
// once with SCARD_E_NO_MEMORY in the form FreeRDP answers a refused context,
// and never reaches PC/SC. Every other request goes on unchanged; the bytes of
// requests waiting for their answer are the device redirection guard's.

#include <freerdp/freerdp.h>
#include <winpr/wtsapi.h>

#include <cstddef>
#include <cstdint>

namespace SmartcardGuard {

/**
 * PC/SC contexts a session may hold: 32. A Windows session keeps one or two
 * for each process that uses a card (logon, certificate propagation, a
 * browser, a signing agent): under ten. Each costs a thread of FreeRDP's and
 * one of pcscd's 200; 32 leave pcscd 168 for the rest of the machine.
 */
constexpr size_t kMaxContexts = 32;

/**
 * The entry FreeRDP's loader gives for @p name / @p subsystem / @p type,
 * wrapped when it is the smart-card device service's; any other entry comes
 * back unchanged.
 */
PVIRTUALCHANNELENTRY wrapEntry(const char *name, const char *subsystem, const char *type,
                               PVIRTUALCHANNELENTRY entry);

/** Contexts the guard refused since the program started. */
unsigned long refused();

/** Contexts the session of the newest smart-card device holds now, as the guard counts them. */
size_t contextsHeld();

} // namespace SmartcardGuard

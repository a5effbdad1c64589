#pragma once
// The viewer's own printer back end for FreeRDP's printer redirection
// channel, over the local print system (CUPS on Linux): the local printers
// listed for the server with the default one marked, and each print job
// written to its queue as the data arrives.
//
// FreeRDP asks its add-in loader for the channel's back end; the add-in
// provider below, registered with FreeRDP before the channels load, answers
// that request with this back end and passes every other request on to
// FreeRDP's own static add-in table.

#include <freerdp/addin.h>
#include <freerdp/client/printer.h>

#ifdef __cplusplus
extern "C" {
#endif

/** The universal driver name announced when KSTV_RDP_PRT_UNIVERSAL is set. */
#define PRINTER_WIN_UNIVERSAL_DRIVER "Microsoft Software Printer Driver"

/**
 * The add-in provider: "printer" with the subsystem "win" (or "cups", the
 * back end FreeRDP asks for by default on Linux), no type and flags 0 give
 * this back end's entry; anything else FreeRDP's static add-in table, and
 * what that table lacks the viewer's own add-ins beside the program (as
 * Windows finds a plug-in DLL beside the program).
 */
PVIRTUALCHANNELENTRY improved_freerdp_channels_load_static_addin_entry(LPCSTR name, LPCSTR subsystem, LPCSTR type,
                                                                       DWORD flags);
/** Registers the provider with FreeRDP (process-wide). */
void printer_win_register_addin_provider(void);

/**
 * Where the provider looks for the viewer's own add-ins that FreeRDP's static
 * table lacks (the webcam channel plug-in, the "wasapi" audio-input device):
 * folders separated by ':', each searched for lib<name>-client[-<subsystem>].so.
 * By default the program's folder and its ../lib/freerdp3. NULL restores that.
 */
void kstv_addin_set_search_folders(const char *folders);

/** Hands out the process's back end with one more reference: 0, 87 without
 *  @p driver, 14 out of memory. */
UINT win_freerdp_printer_client_subsystem_entry(rdpPrinterDriver **driver);

/**
 * While set, every print server call of the back end (a listing, a job's
 * start, write or end) is abandoned within a poll step. The RDP engine sets
 * it as it stops, before FreeRDP's channels end (their end waits for the
 * printer thread), and clears it as it starts; one engine runs per process.
 * Listings are also bounded to two seconds without an answer, as they hold
 * up the connection.
 *
 * The back end also watches FreeRDP's printer devices: when they are torn
 * down (the connection ended, also to be made again) the jobs' calls are
 * given up the same way until the next connection makes its devices, and a
 * job the server did not close is not printed. A job whose print server does
 * not take its data may hold 32 MiB of it; past that the job fails.
 */
void printer_win_set_stopping(BOOL stopping);

/** The document name of job @p id made at the local time @p when (a time_t). */
void printer_win_document_name(char *out, size_t size, long long when, unsigned long id);

#ifdef __cplusplus
}
#endif

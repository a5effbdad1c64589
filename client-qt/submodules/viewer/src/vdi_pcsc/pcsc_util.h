/*
 * Helpers of the smart-card redirection library that hold no PC/SC state:
 * error texts, the table that tracks up to 16 reader names, APDU traces,
 * the bounded queue of packets waiting for a slot and the count that keeps a
 * guest's refused packets from flooding the log.
 */
#ifndef KSTV_VDI_PCSC_UTIL_H
#define KSTV_VDI_PCSC_UTIL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PCSC_MAX_READERS 16

/* The text of a PC/SC result code, in a 128-byte buffer of the calling thread (valid until its next call). */
const char *pcsc_stringify_error(long code);

/*
 * Brings the tracking table up to date with a reader listing: names no longer
 * listed are freed and their positions emptied; new names take the lowest
 * empty position. Readers beyond the 16 positions stay untracked.
 * Returns the number of listed readers left untracked, or -1 without memory
 * (the table is then still consistent; the names not copied stay untracked).
 */
int pcsc_track_readers(char *tracked[PCSC_MAX_READERS], const char *const *listed, size_t count);
/* The position of @p name in the table, or -1 (an untracked reader's events touch no context). */
int pcsc_tracked_index(char *const tracked[PCSC_MAX_READERS], const char *name);
void pcsc_track_clear(char *tracked[PCSC_MAX_READERS]);

/*
 * The trace text of an APDU, into @p out (capacity @p size): for a command
 * ("C-") its four header bytes and the length, for a response ("R-") the status
 * word and the length. Card data (PINs, keys, documents) never reaches the log.
 */
void pcsc_apdu_trace(char *out, size_t size, int response, const uint8_t *bytes, size_t n);

/* Packets waiting for one slot; beyond it a guest's packets are refused. */
#define PCSC_QUEUE_MAX 32

typedef struct pcsc_queued {
    struct pcsc_queued *next;
    uint32_t length;
    uint8_t bytes[];
} pcsc_queued;

typedef struct pcsc_queue {
    pcsc_queued *head, *tail;
    unsigned count;
} pcsc_queue;

enum { PCSC_QUEUE_OK = 0, PCSC_QUEUE_FULL = 1, PCSC_QUEUE_NOMEM = 2 };

/* Queues a copy of @p packet; PCSC_QUEUE_FULL when PCSC_QUEUE_MAX packets wait. */
int pcsc_queue_push(pcsc_queue *queue, const uint8_t *packet, uint32_t length);
/* The oldest packet (the caller frees it), or NULL. */
pcsc_queued *pcsc_queue_pop(pcsc_queue *queue);
void pcsc_queue_clear(pcsc_queue *queue);

/*
 * Counts one more refused packet in @p count (safe from any thread; the count
 * stops at UINT32_MAX) and says whether this one is to be logged: 1 for the
 * 1st, 2nd, 4th, 8th ... A guest writes what it likes on its port, so a
 * stream of refused packets gets a line per doubling, not a line per packet.
 * The count reached goes to @p seen when given.
 */
int pcsc_refusal_logged(uint32_t *count, uint32_t *seen);

#ifdef __cplusplus
}
#endif

#endif

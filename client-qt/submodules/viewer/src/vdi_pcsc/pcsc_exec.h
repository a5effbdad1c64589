/*
 * Execution of one slot request on a local reader through PC/SC (pcsclite):
 * the control codes and APDUs of the smart-card port, one answer each.
 */
#ifndef KSTV_VDI_PCSC_EXEC_H
#define KSTV_VDI_PCSC_EXEC_H

#include <stddef.h>
#include <stdint.h>

#include <winscard.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct pcsc_slot_card {
    SCARDCONTEXT context;  /* the slot's own PC/SC context */
    const char *reader;    /* bound reader, borrowed; NULL: none */
    SCARDHANDLE handle;
    DWORD protocol;
    int connected;
    int service_lost;      /* a call found the smart-card service gone: renew the context */
} pcsc_slot_card;

/* 1 for the results that mean the smart-card service stopped or cannot be reached. */
int pcsc_service_error(LONG rc);

/*
 * Executes @p payload (a one-byte control code, or an APDU) and returns the
 * answer payload in a malloc'ed buffer (*answer, owned by the caller). Every
 * request gets an answer; CTRL_REJECT when it cannot be executed.
 * Returns 0, or -1 without memory (no answer).
 */
int pcsc_execute(pcsc_slot_card *card, const uint8_t *payload, size_t n, uint8_t **answer, size_t *answerLength);
void pcsc_card_disconnect(pcsc_slot_card *card);

/*
 * Failed PC/SC calls are logged by doublings of each kind (the 1st, 2nd,
 * 4th... since the port started): the port's start counts them afresh.
 */
void pcsc_exec_reset_counts(void);

/*
 * Makes sure @p card has a valid PC/SC context: establishes one when it has
 * none, and when that one is not valid releases it and tries again every
 * 200 ms until it is, or until *@p interrupted is set. @p slot names the
 * slot in the log. Returns 1 with a valid context, 0 when interrupted.
 */
int pcsc_card_context(pcsc_slot_card *card, int slot, const int *interrupted);
/*
 * After a request found the service gone (service_lost): the card handle
 * died with the context; releases the context and pauses 200 ms, so the next
 * request starts on a fresh one.
 */
void pcsc_card_renew(pcsc_slot_card *card, int slot);

#ifdef __cplusplus
}
#endif

#endif

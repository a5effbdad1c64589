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
} pcsc_slot_card;

/*
 * Executes @p payload (a one-byte control code, or an APDU) and returns the
 * answer payload in a malloc'ed buffer (*answer, owned by the caller). Every
 * request gets an answer; CTRL_REJECT when it cannot be executed.
 * Returns 0, or -1 without memory (no answer).
 */
int pcsc_execute(pcsc_slot_card *card, const uint8_t *payload, size_t n, uint8_t **answer, size_t *answerLength);
void pcsc_card_disconnect(pcsc_slot_card *card);

#ifdef __cplusplus
}
#endif

#endif

#include "pcsc_exec.h"

#include "pcsc_proto.h"
#include "pcsc_util.h"

#include <liblog/log.h>

#include <stdlib.h>
#include <string.h>
#include <time.h>

int
pcsc_service_error (LONG rc)
{
    return rc == SCARD_F_COMM_ERROR || rc == SCARD_E_NO_SERVICE || rc == SCARD_E_SERVICE_STOPPED;
}

/* Records a service error of any call, so the slot renews its context. */
static LONG
checked (pcsc_slot_card *card, LONG rc)
{
    if (pcsc_service_error (rc)) {
        card->service_lost = 1;
        card->connected = 0;
    }
    return rc;
}

/* Failed calls since the smart-card port started, each kind logged by
 * doublings (pcsc_refusal_logged): a guest meets one with each packet it
 * likes (a reader without a card fails every connection), so a line per
 * packet would let it roll the log away. */
static struct {
    uint32_t context;
    uint32_t renew;
    uint32_t disconnect;
    uint32_t connect;
    uint32_t atr;
    uint32_t transmit;
} failures;

void
pcsc_exec_reset_counts (void)
{
    __atomic_store_n (&failures.context, 0, __ATOMIC_RELAXED);
    __atomic_store_n (&failures.renew, 0, __ATOMIC_RELAXED);
    __atomic_store_n (&failures.disconnect, 0, __ATOMIC_RELAXED);
    __atomic_store_n (&failures.connect, 0, __ATOMIC_RELAXED);
    __atomic_store_n (&failures.atr, 0, __ATOMIC_RELAXED);
    __atomic_store_n (&failures.transmit, 0, __ATOMIC_RELAXED);
}

static void
pause_ms (long ms)
{
    struct timespec ts = { ms / 1000, (ms % 1000) * 1000000L };
    nanosleep (&ts, NULL);
}

int
pcsc_card_context (pcsc_slot_card *card, int slot, const int *interrupted)
{
    if (card->context == 0 && SCardEstablishContext (SCARD_SCOPE_SYSTEM, NULL, NULL, &card->context) != SCARD_S_SUCCESS)
        card->context = 0;
    if (card->context != 0 && SCardIsValidContext (card->context) == SCARD_S_SUCCESS)
        return 1;
    if (card->context != 0)
        SCardReleaseContext (card->context);
    card->context = 0;
    card->connected = 0;
    uint32_t seen = 0;
    if (pcsc_refusal_logged (&failures.context, &seen))
        KSTV_LOG (LOG_ERROR, "[pcsc] [%d] %s: fail scard context; %u such so far\n", slot, "transmit_thread_fun", seen);
    while (!__atomic_load_n (interrupted, __ATOMIC_ACQUIRE)) {
        pause_ms (200);
        if (SCardEstablishContext (SCARD_SCOPE_SYSTEM, NULL, NULL, &card->context) != SCARD_S_SUCCESS) {
            card->context = 0;
            continue;
        }
        if (SCardIsValidContext (card->context) == SCARD_S_SUCCESS) {
            KSTV_LOG (LOG_INFO, "[pcsc] [%d] %s: scard context established\n", slot, "transmit_thread_fun");
            return 1;
        }
        SCardReleaseContext (card->context);
        card->context = 0;
    }
    return 0;
}

void
pcsc_card_renew (pcsc_slot_card *card, int slot)
{
    card->service_lost = 0;
    card->connected = 0;
    if (card->context != 0)
        SCardReleaseContext (card->context);
    card->context = 0;
    uint32_t seen = 0;
    if (pcsc_refusal_logged (&failures.renew, &seen))
        KSTV_LOG (LOG_ERROR, "[pcsc] [%d] %s: smart-card service lost, renewing the context; %u such so far\n", slot,
                  "scard_connect", seen);
    pause_ms (200);
}

static int
answer_byte (uint8_t code, uint8_t **answer, size_t *length)
{
    *answer = malloc (1);
    if (*answer == NULL)
        return -1;
    (*answer)[0] = code;
    *length = 1;
    return 0;
}

static int
card_present (pcsc_slot_card *card)
{
    if (card->reader == NULL)
        return 0;
    SCARD_READERSTATE state;
    memset (&state, 0, sizeof state);
    state.szReader = card->reader;
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    if (checked (card, SCardGetStatusChange (card->context, 0, &state, 1)) != SCARD_S_SUCCESS)
        return 0;
    return (state.dwEventState & SCARD_STATE_PRESENT) && !(state.dwEventState & SCARD_STATE_MUTE);
}

void
pcsc_card_disconnect (pcsc_slot_card *card)
{
    if (!card->connected)
        return;
    card->connected = 0;
    const LONG rc = checked (card, SCardDisconnect (card->handle, SCARD_RESET_CARD));
    uint32_t seen = 0;
    if (rc != SCARD_S_SUCCESS && pcsc_refusal_logged (&failures.disconnect, &seen))
        KSTV_LOG (LOG_ERROR, "[pcsc] SCardDisconnect: (0x%lx) %s; %u such so far\n", (unsigned long) rc,
                  pcsc_stringify_error (rc), seen);
}

static int
card_connect (pcsc_slot_card *card)
{
    if (card->reader == NULL)
        return 0;
    const LONG rc = checked (card, SCardConnect (card->context, card->reader, SCARD_SHARE_SHARED,
                                                 SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card->handle, &card->protocol));
    if (rc != SCARD_S_SUCCESS) {
        uint32_t seen = 0;
        if (pcsc_refusal_logged (&failures.connect, &seen))
            KSTV_LOG (LOG_ERROR, "[pcsc] SCardConnect: fail reader: (0x%lx) %s; %u such so far\n", (unsigned long) rc,
                      pcsc_stringify_error (rc), seen);
        card->connected = 0;
        return 0;
    }
    card->connected = 1;
    return 1;
}

static int
answer_atr (pcsc_slot_card *card, uint8_t **answer, size_t *length)
{
    BYTE atr[MAX_ATR_SIZE];
    DWORD atrLength = sizeof atr;
    DWORD state = 0;
    DWORD protocol = 0;
    const LONG rc = checked (card, SCardStatus (card->handle, NULL, NULL, &state, &protocol, atr, &atrLength));
    if (rc != SCARD_S_SUCCESS || atrLength == 0) {
        uint32_t seen = 0;
        if (pcsc_refusal_logged (&failures.atr, &seen))
            KSTV_LOG (LOG_ERROR, "[pcsc] send_atr: NO ATR; %u such so far\n", seen);
        return answer_byte (CTRL_REJECT, answer, length);
    }
    *answer = malloc (atrLength);
    if (*answer == NULL)
        return -1;
    memcpy (*answer, atr, atrLength);
    *length = atrLength;
    return 0;
}

static int
transmit (pcsc_slot_card *card, const uint8_t *apdu, size_t n, uint8_t **answer, size_t *length)
{
    char trace[64];
    pcsc_apdu_trace (trace, sizeof trace, 0, apdu, n);
    KSTV_LOG (LOG_DEBUG, "[pcsc] C-APDU: %s\n", trace);
    DWORD capacity = 1024;
    for (int attempt = 0; attempt < 2; ++attempt) {
        uint8_t *buffer = malloc (capacity);
        if (buffer == NULL)
            return answer_byte (CTRL_REJECT, answer, length);
        DWORD received = capacity;
        const SCARD_IO_REQUEST pci = { card->protocol, sizeof (SCARD_IO_REQUEST) };
        const LONG rc = checked (card, SCardTransmit (card->handle, &pci, apdu, (DWORD) n, NULL, buffer, &received));
        if (rc == SCARD_E_INSUFFICIENT_BUFFER && attempt == 0 && received > capacity) {
            free (buffer);
            capacity = received;
            continue;
        }
        if (rc != SCARD_S_SUCCESS) {
            free (buffer);
            uint32_t seen = 0;
            if (pcsc_refusal_logged (&failures.transmit, &seen))
                KSTV_LOG (LOG_ERROR, "[pcsc] write_apdu_to_scard: SCardTransmit: (0x%lx) %s; %u such so far\n",
                          (unsigned long) rc, pcsc_stringify_error (rc), seen);
            pcsc_card_disconnect (card);
            return answer_byte (CTRL_REJECT, answer, length);
        }
        if (received == 0) {
            free (buffer);
            return answer_byte (CTRL_PRESENT, answer, length);
        }
        /* The packet's length field holds at most 65535 payload bytes. */
        if (received > 65535) {
            free (buffer);
            return answer_byte (CTRL_REJECT, answer, length);
        }
        pcsc_apdu_trace (trace, sizeof trace, 1, buffer, received);
        KSTV_LOG (LOG_DEBUG, "[pcsc] R-APDU: %s\n", trace);
        *answer = buffer;
        *length = received;
        return 0;
    }
    return answer_byte (CTRL_REJECT, answer, length);
}

int
pcsc_execute (pcsc_slot_card *card, const uint8_t *payload, size_t n, uint8_t **answer, size_t *answerLength)
{
    *answer = NULL;
    *answerLength = 0;
    if (card->reader == NULL)
        return answer_byte (CTRL_REJECT, answer, answerLength);
    if (n == 1) {
        switch (payload[0]) {
        case CTRL_OFF:
            pcsc_card_disconnect (card);
            return answer_byte (CTRL_OFF, answer, answerLength);
        case CTRL_RESET:
            pcsc_card_disconnect (card);
            return answer_byte (CTRL_RESET, answer, answerLength);
        case CTRL_ON:
            pcsc_card_disconnect (card);
            if (!card_connect (card))
                return answer_byte (CTRL_REJECT, answer, answerLength);
            return answer_atr (card, answer, answerLength);
        case CTRL_ATR:
            if (!card_present (card) || (!card->connected && !card_connect (card)))
                return answer_byte (CTRL_REJECT, answer, answerLength);
            return answer_atr (card, answer, answerLength);
        case CTRL_PRESENT:
            return answer_byte (card_present (card) ? CTRL_PRESENT : CTRL_REJECT, answer, answerLength);
        default:
            break; /* a one-byte APDU */
        }
    }
    if (!card->connected && !card_connect (card))
        return answer_byte (CTRL_REJECT, answer, answerLength);
    return transmit (card, payload, n, answer, answerLength);
}

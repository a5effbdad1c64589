#include "pcsc_util.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct error_text {
    unsigned long code;
    const char *text;
};

static const struct error_text error_texts[] = {
    { 0x00000000UL, "Command successful." },
    { 0x80100001UL, "Internal error." },
    { 0x80100002UL, "Command cancelled." },
    { 0x80100003UL, "Invalid handle." },
    { 0x80100004UL, "Invalid parameter given." },
    { 0x80100005UL, "Invalid target given." },
    { 0x80100006UL, "Not enough memory." },
    { 0x80100007UL, "Waited too long." },
    { 0x80100008UL, "Insufficient buffer." },
    { 0x80100009UL, "Unknown reader specified." },
    { 0x8010000AUL, "Command timeout." },
    { 0x8010000BUL, "Sharing violation." },
    { 0x8010000CUL, "No smart card inserted." },
    { 0x8010000DUL, "Unknown card." },
    { 0x8010000EUL, "Cannot dispose handle." },
    { 0x8010000FUL, "Card protocol mismatch." },
    { 0x80100010UL, "Subsystem not ready." },
    { 0x80100011UL, "Invalid value given." },
    { 0x80100012UL, "System cancelled." },
    { 0x80100013UL, "RPC transport error." },
    { 0x80100014UL, "Unknown error." },
    { 0x80100015UL, "Invalid ATR." },
    { 0x80100016UL, "Transaction failed." },
    { 0x80100017UL, "Reader is unavailable." },
    { 0x80100019UL, "PCI struct too small." },
    { 0x8010001AUL, "Reader is unsupported." },
    { 0x8010001BUL, "Reader already exists." },
    { 0x8010001CUL, "Card is unsupported." },
    { 0x8010001DUL, "Service not available." },
    { 0x8010001EUL, "Service was stopped." },
    { 0x80100022UL, "Feature not supported." },
    { 0x8010002EUL, "Cannot find a smart card reader." },
    { 0x80100065UL, "Card is not supported." },
    { 0x80100066UL, "Card is unresponsive." },
    { 0x80100067UL, "Card is unpowered." },
    { 0x80100068UL, "Card was reset." },
    { 0x80100069UL, "Card was removed." },
    { 0x8010006AUL, "Access denied." },
};

const char *
pcsc_stringify_error (long code)
{
    static __thread char buffer[128];
    const unsigned long value = (unsigned long) code & 0xffffffffUL;
    for (size_t i = 0; i < sizeof error_texts / sizeof error_texts[0]; ++i) {
        if (error_texts[i].code == value) {
            snprintf (buffer, sizeof buffer, "%s", error_texts[i].text);
            return buffer;
        }
    }
    snprintf (buffer, sizeof buffer, "Unknown error: 0x%08lX", value);
    return buffer;
}

int
pcsc_tracked_index (char *const tracked[PCSC_MAX_READERS], const char *name)
{
    if (name == NULL)
        return -1;
    for (int i = 0; i < PCSC_MAX_READERS; ++i) {
        if (tracked[i] != NULL && strcmp (tracked[i], name) == 0)
            return i;
    }
    return -1;
}

int
pcsc_track_readers (char *tracked[PCSC_MAX_READERS], const char *const *listed, size_t count)
{
    for (int i = 0; i < PCSC_MAX_READERS; ++i) {
        if (tracked[i] == NULL)
            continue;
        int still = 0;
        for (size_t j = 0; j < count && !still; ++j)
            still = listed[j] != NULL && strcmp (listed[j], tracked[i]) == 0;
        if (!still) {
            free (tracked[i]);
            tracked[i] = NULL;
        }
    }
    int untracked = 0;
    int nomem = 0;
    for (size_t j = 0; j < count; ++j) {
        if (listed[j] == NULL || pcsc_tracked_index (tracked, listed[j]) >= 0)
            continue;
        int free_at = -1;
        for (int i = 0; i < PCSC_MAX_READERS && free_at < 0; ++i) {
            if (tracked[i] == NULL)
                free_at = i;
        }
        if (free_at < 0) {
            ++untracked;
            continue;
        }
        tracked[free_at] = strdup (listed[j]);
        if (tracked[free_at] == NULL)
            nomem = 1;
    }
    return nomem ? -1 : untracked;
}

void
pcsc_track_clear (char *tracked[PCSC_MAX_READERS])
{
    for (int i = 0; i < PCSC_MAX_READERS; ++i) {
        free (tracked[i]);
        tracked[i] = NULL;
    }
}

void
pcsc_apdu_trace (char *out, size_t size, int response, const uint8_t *bytes, size_t n)
{
    if (size == 0)
        return;
    if (response) {
        if (n >= 2)
            snprintf (out, size, "SW %02X %02X (%zu bytes)", bytes[n - 2], bytes[n - 1], n);
        else
            snprintf (out, size, "(%zu bytes)", n);
        return;
    }
    if (n >= 4)
        snprintf (out, size, "%02X %02X %02X %02X (%zu bytes)", bytes[0], bytes[1], bytes[2], bytes[3], n);
    else
        snprintf (out, size, "(%zu bytes)", n);
}

int
pcsc_queue_push (pcsc_queue *queue, const uint8_t *packet, uint32_t length)
{
    if (queue->count >= PCSC_QUEUE_MAX)
        return PCSC_QUEUE_FULL;
    pcsc_queued *item = malloc (sizeof *item + length);
    if (item == NULL)
        return PCSC_QUEUE_NOMEM;
    item->next = NULL;
    item->length = length;
    memcpy (item->bytes, packet, length);
    if (queue->tail != NULL)
        queue->tail->next = item;
    else
        queue->head = item;
    queue->tail = item;
    ++queue->count;
    return PCSC_QUEUE_OK;
}

pcsc_queued *
pcsc_queue_pop (pcsc_queue *queue)
{
    pcsc_queued *item = queue->head;
    if (item == NULL)
        return NULL;
    queue->head = item->next;
    if (queue->head == NULL)
        queue->tail = NULL;
    --queue->count;
    item->next = NULL;
    return item;
}

void
pcsc_queue_clear (pcsc_queue *queue)
{
    pcsc_queued *item;
    while ((item = pcsc_queue_pop (queue)) != NULL)
        free (item);
}

int
pcsc_refusal_logged (uint32_t *count, uint32_t *seen)
{
    uint32_t now = __atomic_load_n (count, __ATOMIC_RELAXED);
    do {
        if (now == UINT32_MAX) {
            if (seen != NULL)
                *seen = now;
            return 0;
        }
    } while (!__atomic_compare_exchange_n (count, &now, now + 1, 0, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
    ++now;
    if (seen != NULL)
        *seen = now;
    return (now & (now - 1)) == 0;
}

#include "queue.h"

#include <stdlib.h>
#include <string.h>

int kstv_queue_init(kstv_queue *q, size_t initial, size_t headroom)
{
    memset(q, 0, sizeof *q);
    q->headroom = headroom;
    q->head = headroom;
    /* Start small; a busy connection grows the buffer up to its limit. */
    size_t cap = headroom + (initial < 16384 ? initial : 16384);
    q->data = malloc(cap);
    if (q->data == NULL)
        return -1;
    q->cap = cap;
    return 0;
}

void kstv_queue_free(kstv_queue *q)
{
    free(q->data);
    memset(q, 0, sizeof *q);
}

void kstv_queue_clear(kstv_queue *q)
{
    q->head = q->headroom;
    q->len = 0;
}

size_t kstv_queue_room(const kstv_queue *q, size_t limit)
{
    return q->len >= limit ? 0 : limit - q->len;
}

uint8_t *kstv_queue_tail(kstv_queue *q, size_t want)
{
    if (q->len == 0)
        q->head = q->headroom;
    if (q->head + q->len + want <= q->cap)
        return q->data + q->head + q->len;
    if (q->headroom + q->len + want <= q->cap) {
        memmove(q->data + q->headroom, q->data + q->head, q->len);
        q->head = q->headroom;
        return q->data + q->head + q->len;
    }
    size_t need = q->headroom + q->len + want;
    size_t cap = q->cap * 2;
    while (cap < need)
        cap *= 2;
    uint8_t *grown = malloc(cap);
    if (grown == NULL)
        return NULL;
    memcpy(grown + q->headroom, q->data + q->head, q->len);
    free(q->data);
    q->data = grown;
    q->cap = cap;
    q->head = q->headroom;
    return q->data + q->head + q->len;
}

void kstv_queue_commit(kstv_queue *q, size_t n)
{
    q->len += n;
}

int kstv_queue_push(kstv_queue *q, const void *bytes, size_t n)
{
    uint8_t *tail = kstv_queue_tail(q, n);
    if (tail == NULL)
        return -1;
    memcpy(tail, bytes, n);
    q->len += n;
    return 0;
}

void kstv_queue_consume(kstv_queue *q, size_t n)
{
    if (n >= q->len) {
        q->head = q->headroom;
        q->len = 0;
    } else {
        q->head += n;
        q->len -= n;
    }
}

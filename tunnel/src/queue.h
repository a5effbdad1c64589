/* A byte queue for one direction of a connection: contiguous bytes with a
 * fixed headroom kept in front of the head (room for a frame header), grown
 * on demand and compacted instead of wrapped. */
#ifndef KSTV_TUNNEL_QUEUE_H
#define KSTV_TUNNEL_QUEUE_H

#include <stddef.h>
#include <stdint.h>

typedef struct kstv_queue {
    uint8_t *data;
    size_t cap;      /* bytes allocated */
    size_t headroom; /* bytes always free before head */
    size_t head;     /* offset of the first byte */
    size_t len;      /* bytes queued */
} kstv_queue;

int kstv_queue_init(kstv_queue *q, size_t initial, size_t headroom);
void kstv_queue_free(kstv_queue *q);
void kstv_queue_clear(kstv_queue *q);
static inline size_t kstv_queue_len(const kstv_queue *q) { return q->len; }
static inline uint8_t *kstv_queue_head(kstv_queue *q) { return q->data + q->head; }
/* Room left below limit bytes queued. */
size_t kstv_queue_room(const kstv_queue *q, size_t limit);
/* A place for up to want more bytes after the tail (compacting or growing);
 * NULL when out of memory. kstv_queue_commit adds what was written there. */
uint8_t *kstv_queue_tail(kstv_queue *q, size_t want);
void kstv_queue_commit(kstv_queue *q, size_t n);
/* Copies n bytes in; 0 or -1 when out of memory. */
int kstv_queue_push(kstv_queue *q, const void *bytes, size_t n);
void kstv_queue_consume(kstv_queue *q, size_t n);

#endif

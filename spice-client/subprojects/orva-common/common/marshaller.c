/* Message builder: small fields share 4080-byte buffers, large payloads are
 * referenced, pointer fields are patched when the message is flushed. */
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "log.h"
#include "marshaller.h"
#include "mem.h"

#define MARSHALLER_BUFFER_SIZE SPICE_MARSHALLER_BUFFER_SIZE
#define N_STATIC_ITEMS 4
/* A reservation larger than half a buffer that does not fit in the current
 * one gets its own allocation rather than wasting the rest of a new buffer. */
#define MAX_SHARED_RESERVATION (MARSHALLER_BUFFER_SIZE / 2)

typedef struct MarshallerItem {
    uint8_t *data;
    size_t len;
    spice_marshaller_item_free_func free_data;
    void *opaque;
} MarshallerItem;

typedef struct MarshallerRef {
    SpiceMarshaller *marshaller;
    int item_nr;
    int is_64bit;
    size_t offset;
} MarshallerRef;

typedef struct MarshallerBuffer MarshallerBuffer;
struct MarshallerBuffer {
    MarshallerBuffer *next;
    uint8_t data[MARSHALLER_BUFFER_SIZE];
};

typedef struct SpiceMarshallerData SpiceMarshallerData;

struct SpiceMarshaller {
    size_t total_size;
    SpiceMarshallerData *data;
    SpiceMarshaller *next;
    MarshallerRef pointer_ref;
    int n_items;
    int items_size;
    MarshallerItem *items;
    MarshallerItem static_items[N_STATIC_ITEMS];
    int has_fd;
    int fd;
};

struct SpiceMarshallerData {
    size_t total_size;
    size_t base;
    SpiceMarshaller *last_marshaller;
    size_t current_buffer_position;
    MarshallerBuffer *current_buffer;
    /* the item that owns the tail of the current buffer, by position, since
     * item arrays move when they grow */
    SpiceMarshaller *tail_marshaller;
    int tail_item_nr;
    SpiceMarshaller *marshallers;   /* the root */
    SpiceMarshaller static_marshaller;
    MarshallerBuffer buffers;
};

static void
spice_marshaller_init(SpiceMarshaller *m, SpiceMarshallerData *data)
{
    m->data = data;
    m->total_size = 0;
    m->next = NULL;
    m->pointer_ref.marshaller = NULL;
    m->n_items = 0;
    m->items_size = N_STATIC_ITEMS;
    m->items = m->static_items;
    m->has_fd = 0;
    m->fd = -1;
}

SpiceMarshaller *
spice_marshaller_new(void)
{
    SpiceMarshallerData *d = spice_new0(SpiceMarshallerData, 1);
    SpiceMarshaller *m = &d->static_marshaller;

    d->last_marshaller = d->marshallers = m;
    d->current_buffer = &d->buffers;
    d->current_buffer_position = 0;
    d->tail_marshaller = NULL;
    d->buffers.next = NULL;
    spice_marshaller_init(m, d);
    return m;
}

static void
free_item_data(SpiceMarshaller *m)
{
    for (int i = 0; i < m->n_items; i++) {
        MarshallerItem *item = &m->items[i];
        if (item->free_data != NULL)
            item->free_data(item->data, item->opaque);
    }
}

static void
free_items(SpiceMarshaller *m)
{
    free_item_data(m);
    if (m->items != m->static_items)
        free(m->items);
}

void
spice_marshaller_reset(SpiceMarshaller *m)
{
    SpiceMarshaller *m2, *next;
    SpiceMarshallerData *d;

    spice_assert(m->data->marshallers == m);

    for (m2 = m; m2 != NULL; m2 = next) {
        next = m2->next;
        if (m2->has_fd && m2->fd >= 0)
            close(m2->fd);
        m2->has_fd = 0;
        m2->fd = -1;
        if (m2 == m) {
            free_item_data(m2);
        } else {
            free_items(m2);
            free(m2);
        }
    }
    m->next = NULL;
    m->n_items = 0;
    m->total_size = 0;

    d = m->data;
    d->last_marshaller = d->marshallers;
    d->total_size = 0;
    d->base = 0;
    d->tail_marshaller = NULL;
    d->current_buffer = &d->buffers;
    d->current_buffer_position = 0;
}

void
spice_marshaller_destroy(SpiceMarshaller *m)
{
    MarshallerBuffer *buf, *next;
    SpiceMarshallerData *d;

    spice_assert(m->data->marshallers == m);
    spice_marshaller_reset(m);
    if (m->items != m->static_items)
        free(m->items);
    d = m->data;
    for (buf = d->buffers.next; buf != NULL; buf = next) {
        next = buf->next;
        free(buf);
    }
    free(d);
}

static MarshallerItem *
spice_marshaller_add_item(SpiceMarshaller *m)
{
    MarshallerItem *item;

    if (m->n_items == m->items_size) {
        int items_size = m->items_size * 2;
        if (m->items == m->static_items) {
            m->items = spice_new(MarshallerItem, items_size);
            memcpy(m->items, m->static_items, sizeof(MarshallerItem) * m->n_items);
        } else {
            m->items = spice_renew(MarshallerItem, m->items, items_size);
        }
        m->items_size = items_size;
    }
    item = &m->items[m->n_items++];
    item->free_data = NULL;
    item->opaque = NULL;
    return item;
}

static size_t
remaining_buffer_size(SpiceMarshallerData *d)
{
    return MARSHALLER_BUFFER_SIZE - d->current_buffer_position;
}

static void
release_free(uint8_t *data, void *opaque)
{
    (void)opaque;
    free(data);
}

uint8_t *
spice_marshaller_reserve_space(SpiceMarshaller *m, size_t size)
{
    SpiceMarshallerData *d = m->data;
    MarshallerItem *item;
    uint8_t *res;

    if (size == 0)
        return NULL;

    /* Extend the item that owns the tail of the current buffer when it is
     * this marshaller's last one. */
    if (d->tail_marshaller == m && d->tail_item_nr == m->n_items - 1 &&
        remaining_buffer_size(d) >= size) {
        spice_assert(m->n_items >= 1);
        item = &m->items[m->n_items - 1];
        res = item->data + item->len;
        item->len += size;
        d->current_buffer_position += size;
        d->total_size += size;
        m->total_size += size;
        return res;
    }

    item = spice_marshaller_add_item(m);
    if (remaining_buffer_size(d) >= size) {
        item->data = d->current_buffer->data + d->current_buffer_position;
        item->len = size;
        d->current_buffer_position += size;
        d->tail_marshaller = m;
        d->tail_item_nr = m->n_items - 1;
    } else if (size > MAX_SHARED_RESERVATION) {
        item->data = spice_malloc(size);
        item->len = size;
        item->free_data = release_free;
        item->opaque = NULL;
    } else {
        if (d->current_buffer->next == NULL) {
            MarshallerBuffer *buf = spice_new(MarshallerBuffer, 1);
            buf->next = NULL;
            d->current_buffer->next = buf;
        }
        d->current_buffer = d->current_buffer->next;
        d->current_buffer_position = size;
        d->tail_marshaller = m;
        d->tail_item_nr = m->n_items - 1;
        item->data = d->current_buffer->data;
        item->len = size;
    }
    m->total_size += size;
    d->total_size += size;
    return item->data;
}

void
spice_marshaller_unreserve_space(SpiceMarshaller *m, size_t size)
{
    MarshallerItem *item;

    if (m->n_items == 0 || size == 0)
        return;
    item = &m->items[m->n_items - 1];
    spice_assert(item->len >= size);
    item->len -= size;
    if (m->data->tail_marshaller == m && m->data->tail_item_nr == m->n_items - 1)
        m->data->current_buffer_position -= size;
    m->total_size -= size;
    m->data->total_size -= size;
}

uint8_t *
spice_marshaller_add(SpiceMarshaller *m, const uint8_t *data, size_t size)
{
    uint8_t *ptr = spice_marshaller_reserve_space(m, size);
    if (ptr)
        memcpy(ptr, data, size);
    return ptr;
}

uint8_t *
spice_marshaller_add_by_ref_full(SpiceMarshaller *m, uint8_t *data, size_t size,
                                 spice_marshaller_item_free_func release, void *opaque)
{
    MarshallerItem *item;

    if (data == NULL || size == 0)
        return NULL;
    item = spice_marshaller_add_item(m);
    item->data = data;
    item->len = size;
    item->free_data = release;
    item->opaque = opaque;
    m->total_size += size;
    m->data->total_size += size;
    return data;
}

uint8_t *
spice_marshaller_add_by_ref(SpiceMarshaller *m, const uint8_t *data, size_t size)
{
    return spice_marshaller_add_by_ref_full(m, (uint8_t *)data, size, NULL, NULL);
}

static inline void
put_le(uint8_t *p, uint64_t v, int n)
{
    for (int i = 0; i < n; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

#define ADD_INT(name, type, n) \
    void *spice_marshaller_add_##name(SpiceMarshaller *m, type v) \
    { \
        uint8_t *ptr = spice_marshaller_reserve_space(m, n); \
        put_le(ptr, (uint64_t)v, n); \
        return ptr; \
    }

ADD_INT(uint64, uint64_t, 8)
ADD_INT(int64, int64_t, 8)
ADD_INT(uint32, uint32_t, 4)
ADD_INT(int32, int32_t, 4)
ADD_INT(uint16, uint16_t, 2)
ADD_INT(int16, int16_t, 2)
ADD_INT(uint8, uint8_t, 1)
ADD_INT(int8, int8_t, 1)

void
spice_marshaller_set_uint32(SpiceMarshaller *m, void *ref, uint32_t v)
{
    (void)m;
    put_le(ref, v, 4);
}

static SpiceMarshaller *
new_submarshaller(SpiceMarshaller *m)
{
    SpiceMarshallerData *d = m->data;
    SpiceMarshaller *m2 = spice_new(SpiceMarshaller, 1);

    spice_marshaller_init(m2, d);
    d->last_marshaller->next = m2;
    d->last_marshaller = m2;
    return m2;
}

SpiceMarshaller *
spice_marshaller_get_submarshaller(SpiceMarshaller *m)
{
    return new_submarshaller(m);
}

SpiceMarshaller *
spice_marshaller_get_ptr_submarshaller(SpiceMarshaller *m)
{
    SpiceMarshaller *m2;
    uint8_t *p = spice_marshaller_reserve_space(m, 4);

    memset(p, 0, 4);
    m2 = new_submarshaller(m);
    m2->pointer_ref.marshaller = m;
    m2->pointer_ref.item_nr = m->n_items - 1;
    m2->pointer_ref.offset = m->items[m->n_items - 1].len - 4;
    m2->pointer_ref.is_64bit = 0;
    return m2;
}

void
spice_marshaller_set_base(SpiceMarshaller *m, size_t base)
{
    spice_assert(m->data->marshallers == m);
    m->data->base = base;
}

size_t
spice_marshaller_get_offset(SpiceMarshaller *m)
{
    size_t offset = 0;
    for (SpiceMarshaller *m2 = m->data->marshallers; m2 != m; m2 = m2->next)
        offset += m2->total_size;
    return offset - m->data->base;
}

void
spice_marshaller_flush(SpiceMarshaller *m)
{
    size_t offset = 0;

    spice_assert(m->data->marshallers == m);
    for (SpiceMarshaller *m2 = m; m2 != NULL; m2 = m2->next) {
        if (m2->pointer_ref.marshaller != NULL && m2->total_size > 0) {
            MarshallerItem *item = &m2->pointer_ref.marshaller->items[m2->pointer_ref.item_nr];
            put_le(item->data + m2->pointer_ref.offset, (uint32_t)(offset - m->data->base), 4);
        }
        offset += m2->total_size;
    }
}

size_t
spice_marshaller_get_size(SpiceMarshaller *m)
{
    return m->total_size;
}

size_t
spice_marshaller_get_total_size(SpiceMarshaller *m)
{
    return m->data->total_size;
}

uint8_t *
spice_marshaller_linearize(SpiceMarshaller *m, size_t skip_bytes, size_t *len, int *free_res)
{
    uint8_t *res, *p;
    size_t total;

    spice_assert(m->data->marshallers == m);

    if (m->n_items == 1 && m->next == NULL) {
        *free_res = 0;
        if (m->items[0].len <= skip_bytes) {
            *len = 0;
            return NULL;
        }
        *len = m->items[0].len - skip_bytes;
        return m->items[0].data + skip_bytes;
    }

    *free_res = 1;
    total = m->data->total_size > skip_bytes ? m->data->total_size - skip_bytes : 0;
    res = spice_malloc(total ? total : 1);
    *len = total;
    p = res;
    for (SpiceMarshaller *m2 = m; m2 != NULL; m2 = m2->next) {
        for (int i = 0; i < m2->n_items; i++) {
            MarshallerItem *item = &m2->items[i];
            if (skip_bytes >= item->len) {
                skip_bytes -= item->len;
                continue;
            }
            memcpy(p, item->data + skip_bytes, item->len - skip_bytes);
            p += item->len - skip_bytes;
            skip_bytes = 0;
        }
    }
    return res;
}

int
spice_marshaller_fill_iovec(SpiceMarshaller *m, SpiceMarshallerIov *vec, int n_vec,
                            size_t skip_bytes)
{
    int v = 0;

    for (SpiceMarshaller *m2 = m; m2 != NULL && v < n_vec; m2 = m2->next) {
        for (int i = 0; i < m2->n_items && v < n_vec; i++) {
            MarshallerItem *item = &m2->items[i];
            if (skip_bytes >= item->len) {
                skip_bytes -= item->len;
                continue;
            }
            vec[v].iov_base = item->data + skip_bytes;
            vec[v].iov_len = item->len - skip_bytes;
            skip_bytes = 0;
            v++;
        }
    }
    return v;
}

int
spice_marshaller_add_fd(SpiceMarshaller *m, int fd)
{
    if (m->has_fd)
        return 0;
    m->has_fd = 1;
    m->fd = fd;
    return 1;
}

int
spice_marshaller_get_fd(SpiceMarshaller *m)
{
    return m->has_fd ? m->fd : -1;
}

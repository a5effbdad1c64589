/* SpiceMarshaller: builds one outgoing message from small fields written
 * into shared 4 KiB buffers and large payloads added by reference, with
 * sub-marshallers whose start offset is patched into a 32-bit pointer field
 * of their parent when the message is flushed.  Little-endian throughout. */
#ifndef ORVA_COMMON_MARSHALLER_H
#define ORVA_COMMON_MARSHALLER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SpiceMarshaller SpiceMarshaller;
typedef void (*spice_marshaller_item_free_func)(uint8_t *data, void *opaque);

#define SPICE_MARSHALLER_BUFFER_SIZE 4080

SpiceMarshaller *spice_marshaller_new(void);
void spice_marshaller_reset(SpiceMarshaller *m);      /* root only */
void spice_marshaller_destroy(SpiceMarshaller *m);    /* root only */

/* size writable bytes at the end of m (NULL for size 0). */
uint8_t *spice_marshaller_reserve_space(SpiceMarshaller *m, size_t size);
/* Gives back the last n bytes reserved (at most the last item). */
void spice_marshaller_unreserve_space(SpiceMarshaller *m, size_t size);

uint8_t *spice_marshaller_add(SpiceMarshaller *m, const uint8_t *data, size_t size);
/* Adds caller-owned data without copying; release(data, opaque) runs once at
 * reset or destroy.  NULL data or size 0 adds nothing and returns NULL. */
uint8_t *spice_marshaller_add_by_ref_full(SpiceMarshaller *m, uint8_t *data, size_t size,
                                          spice_marshaller_item_free_func release, void *opaque);
uint8_t *spice_marshaller_add_by_ref(SpiceMarshaller *m, const uint8_t *data, size_t size);

void *spice_marshaller_add_uint64(SpiceMarshaller *m, uint64_t v);
void *spice_marshaller_add_int64(SpiceMarshaller *m, int64_t v);
void *spice_marshaller_add_uint32(SpiceMarshaller *m, uint32_t v);
void *spice_marshaller_add_int32(SpiceMarshaller *m, int32_t v);
void *spice_marshaller_add_uint16(SpiceMarshaller *m, uint16_t v);
void *spice_marshaller_add_int16(SpiceMarshaller *m, int16_t v);
void *spice_marshaller_add_uint8(SpiceMarshaller *m, uint8_t v);
void *spice_marshaller_add_int8(SpiceMarshaller *m, int8_t v);

/* Rewrites a field returned by the add functions above. */
void spice_marshaller_set_uint32(SpiceMarshaller *m, void *ref, uint32_t v);

/* Adds a zeroed u32 pointer field to m and returns a new marshaller whose
 * start offset (minus the base) is written there by spice_marshaller_flush(),
 * provided it received data. */
SpiceMarshaller *spice_marshaller_get_ptr_submarshaller(SpiceMarshaller *m);
SpiceMarshaller *spice_marshaller_get_submarshaller(SpiceMarshaller *m);

void spice_marshaller_set_base(SpiceMarshaller *m, size_t base);  /* root only */
void spice_marshaller_flush(SpiceMarshaller *m);                  /* root only */

size_t spice_marshaller_get_size(SpiceMarshaller *m);        /* this marshaller only */
size_t spice_marshaller_get_offset(SpiceMarshaller *m);      /* start within the message */
size_t spice_marshaller_get_total_size(SpiceMarshaller *m);  /* whole message */

/* The message from byte skip on.  When the message is one item the result
 * points into it and *free_res is 0; otherwise it is a new buffer to free(). */
uint8_t *spice_marshaller_linearize(SpiceMarshaller *m, size_t skip_bytes,
                                    size_t *len, int *free_res);

/* Fills vec (struct iovec-like pairs) with the items; returns the count. */
typedef struct SpiceMarshallerIov { void *iov_base; size_t iov_len; } SpiceMarshallerIov;
int spice_marshaller_fill_iovec(SpiceMarshaller *m, SpiceMarshallerIov *vec, int n_vec,
                                size_t skip_bytes);

/* A file descriptor sent with the message (Unix sockets); the marshaller
 * owns it and closes it at reset.  Returns 0 when one is already set. */
int spice_marshaller_add_fd(SpiceMarshaller *m, int fd);
int spice_marshaller_get_fd(SpiceMarshaller *m);   /* -1 when none; ownership stays */

#ifdef __cplusplus
}
#endif

#endif /* ORVA_COMMON_MARSHALLER_H */

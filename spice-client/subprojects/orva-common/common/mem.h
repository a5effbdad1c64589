/* Allocation helpers of the protocol and image code.
 *
 * spice_malloc() and friends never return NULL for a non-zero request: on
 * failure or size overflow they log at error level, which ends the process.
 * Never hand them a size that comes from the server without checking it
 * first against the data present and the documented limits; for such sizes
 * use the spice_try_* variants, which return NULL instead. */
#ifndef ORVA_COMMON_MEM_H
#define ORVA_COMMON_MEM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__) || defined(__clang__)
#define SPICE_GNUC_MALLOC __attribute__((__malloc__))
#else
#define SPICE_GNUC_MALLOC
#endif

void *spice_malloc(size_t n_bytes) SPICE_GNUC_MALLOC;
void *spice_malloc0(size_t n_bytes) SPICE_GNUC_MALLOC;
void *spice_realloc(void *mem, size_t n_bytes);
void *spice_malloc_n(size_t n_blocks, size_t n_block_bytes) SPICE_GNUC_MALLOC;
void *spice_malloc0_n(size_t n_blocks, size_t n_block_bytes) SPICE_GNUC_MALLOC;
void *spice_realloc_n(void *mem, size_t n_blocks, size_t n_block_bytes);
void *spice_memdup(const void *mem, size_t n_bytes) SPICE_GNUC_MALLOC;
char *spice_strdup(const char *str) SPICE_GNUC_MALLOC;
char *spice_strndup(const char *str, size_t n_bytes) SPICE_GNUC_MALLOC;

/* Non-fatal forms for sizes that the peer chose: NULL on overflow or when
 * the memory cannot be had (and for a zero-size request). */
void *spice_try_malloc(size_t n_bytes) SPICE_GNUC_MALLOC;
void *spice_try_malloc0(size_t n_bytes) SPICE_GNUC_MALLOC;
void *spice_try_malloc_n(size_t n_blocks, size_t n_block_bytes) SPICE_GNUC_MALLOC;
void *spice_try_malloc0_n(size_t n_blocks, size_t n_block_bytes) SPICE_GNUC_MALLOC;

/* TRUE-ish (1) when a * b overflows size_t. */
int spice_mul_overflows(size_t a, size_t b);

#define spice_new(struct_type, n_structs) \
    ((struct_type *)spice_malloc_n((n_structs), sizeof(struct_type)))
#define spice_new0(struct_type, n_structs) \
    ((struct_type *)spice_malloc0_n((n_structs), sizeof(struct_type)))
#define spice_renew(struct_type, mem, n_structs) \
    ((struct_type *)spice_realloc_n((mem), (n_structs), sizeof(struct_type)))

/* Image data split into pieces (the canvas reads bitmaps through this). */
typedef struct SpiceChunk {
    uint8_t *data;
    uint32_t len;
} SpiceChunk;

enum {
    SPICE_CHUNKS_FLAGS_UNSTABLE = (1 << 0),
    SPICE_CHUNKS_FLAGS_FREE = (1 << 1)   /* the chunk data belongs to the record */
};

typedef struct SpiceChunks {
    uint32_t data_size;
    uint32_t num_chunks;
    uint32_t flags;
    SpiceChunk chunk[];
} SpiceChunks;

SpiceChunks *spice_chunks_new(uint32_t count);
void spice_chunks_destroy(SpiceChunks *chunks);
/* Joins two or more chunks into one owned buffer; fewer than 2: no change. */
void spice_chunks_linearize(SpiceChunks *chunks);

#ifdef __cplusplus
}
#endif

#endif /* ORVA_COMMON_MEM_H */

/* Allocation helpers: fatal on failure, with non-fatal forms for sizes the
 * peer chose. */
#include <stdlib.h>
#include <string.h>

#include "log.h"
#include "mem.h"

int
spice_mul_overflows(size_t a, size_t b)
{
    size_t r;
    return __builtin_mul_overflow(a, b, &r);
}

void *
spice_malloc(size_t n_bytes)
{
    void *mem;

    if (n_bytes == 0)
        return NULL;
    mem = malloc(n_bytes);
    if (mem == NULL)
        spice_error("unable to allocate %lu bytes", (unsigned long)n_bytes);
    return mem;
}

void *
spice_malloc0(size_t n_bytes)
{
    void *mem;

    if (n_bytes == 0)
        return NULL;
    mem = calloc(1, n_bytes);
    if (mem == NULL)
        spice_error("unable to allocate %lu bytes", (unsigned long)n_bytes);
    return mem;
}

void *
spice_realloc(void *mem, size_t n_bytes)
{
    void *res;

    if (n_bytes == 0) {
        free(mem);
        return NULL;
    }
    res = realloc(mem, n_bytes);
    if (res == NULL)
        spice_error("unable to allocate %lu bytes", (unsigned long)n_bytes);
    return res;
}

void *
spice_malloc_n(size_t n_blocks, size_t n_block_bytes)
{
    if (spice_mul_overflows(n_blocks, n_block_bytes))
        spice_error("overflow allocating %lu*%lu bytes",
                    (unsigned long)n_blocks, (unsigned long)n_block_bytes);
    return spice_malloc(n_blocks * n_block_bytes);
}

void *
spice_malloc0_n(size_t n_blocks, size_t n_block_bytes)
{
    if (spice_mul_overflows(n_blocks, n_block_bytes))
        spice_error("overflow allocating %lu*%lu bytes",
                    (unsigned long)n_blocks, (unsigned long)n_block_bytes);
    return spice_malloc0(n_blocks * n_block_bytes);
}

void *
spice_realloc_n(void *mem, size_t n_blocks, size_t n_block_bytes)
{
    if (spice_mul_overflows(n_blocks, n_block_bytes))
        spice_error("spice_realloc_n: overflow allocating %lu*%lu bytes",
                    (unsigned long)n_blocks, (unsigned long)n_block_bytes);
    return spice_realloc(mem, n_blocks * n_block_bytes);
}

void *
spice_memdup(const void *mem, size_t n_bytes)
{
    void *copy;

    if (mem == NULL || n_bytes == 0)
        return NULL;
    copy = spice_malloc(n_bytes);
    memcpy(copy, mem, n_bytes);
    return copy;
}

char *
spice_strdup(const char *str)
{
    if (str == NULL)
        return NULL;
    return spice_memdup(str, strlen(str) + 1);
}

char *
spice_strndup(const char *str, size_t n_bytes)
{
    char *copy;

    if (str == NULL)
        return NULL;
    copy = spice_malloc(n_bytes + 1);
    strncpy(copy, str, n_bytes);
    copy[n_bytes] = 0;
    return copy;
}

void *
spice_try_malloc(size_t n_bytes)
{
    return n_bytes ? malloc(n_bytes) : NULL;
}

void *
spice_try_malloc0(size_t n_bytes)
{
    return n_bytes ? calloc(1, n_bytes) : NULL;
}

void *
spice_try_malloc_n(size_t n_blocks, size_t n_block_bytes)
{
    if (spice_mul_overflows(n_blocks, n_block_bytes))
        return NULL;
    return spice_try_malloc(n_blocks * n_block_bytes);
}

void *
spice_try_malloc0_n(size_t n_blocks, size_t n_block_bytes)
{
    if (spice_mul_overflows(n_blocks, n_block_bytes))
        return NULL;
    return spice_try_malloc0(n_blocks * n_block_bytes);
}

SpiceChunks *
spice_chunks_new(uint32_t count)
{
    SpiceChunks *chunks = spice_malloc0(sizeof(SpiceChunks) + sizeof(SpiceChunk) * (size_t)count);
    chunks->flags = 0;
    chunks->num_chunks = count;
    return chunks;
}

void
spice_chunks_destroy(SpiceChunks *chunks)
{
    if (chunks == NULL)
        return;
    if (chunks->flags & SPICE_CHUNKS_FLAGS_FREE) {
        for (uint32_t i = 0; i < chunks->num_chunks; i++)
            free(chunks->chunk[i].data);
    }
    free(chunks);
}

void
spice_chunks_linearize(SpiceChunks *chunks)
{
    uint8_t *data, *p;

    if (chunks->num_chunks < 2)
        return;
    data = spice_malloc(chunks->data_size);
    for (uint32_t i = 0, p_off = 0; i < chunks->num_chunks; i++) {
        p = data + p_off;
        /* Never write past the recorded total, whatever the pieces claim. */
        uint32_t len = chunks->chunk[i].len;
        if (len > chunks->data_size - p_off)
            len = chunks->data_size - p_off;
        if (len)
            memcpy(p, chunks->chunk[i].data, len);
        p_off += len;
    }
    if (chunks->flags & SPICE_CHUNKS_FLAGS_FREE) {
        for (uint32_t i = 0; i < chunks->num_chunks; i++)
            free(chunks->chunk[i].data);
    }
    chunks->num_chunks = 1;
    chunks->flags |= SPICE_CHUNKS_FLAGS_FREE;
    chunks->flags &= ~SPICE_CHUNKS_FLAGS_UNSTABLE;
    chunks->chunk[0].data = data;
    chunks->chunk[0].len = chunks->data_size;
}

#include "pcsc_proto.h"
#include "pcsc_util.h"

#include <liblog/log.h>

#include <stdlib.h>
#include <string.h>

/* CRC-16/XMODEM: polynomial 0x1021, MSB first, initial value 0. */
static uint16_t crc16tab[256];
static int crc16tab_ready;

static void
crc16_init (void)
{
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t crc = (uint16_t) (i << 8);
        for (int b = 0; b < 8; ++b)
            crc = (uint16_t) ((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        crc16tab[i] = crc;
    }
    __atomic_store_n (&crc16tab_ready, 1, __ATOMIC_RELEASE);
}

uint16_t
crc16 (const uint8_t *data, size_t length)
{
    /* Filling the table twice from two threads writes the same values. */
    if (!__atomic_load_n (&crc16tab_ready, __ATOMIC_ACQUIRE))
        crc16_init ();
    uint16_t crc = 0;
    for (size_t i = 0; i < length; ++i)
        crc = (uint16_t) ((crc << 8) ^ crc16tab[((crc >> 8) ^ data[i]) & 0xff]);
    return crc;
}

static uint32_t
read_be32 (const uint8_t *p)
{
    return ((uint32_t) p[0] << 24) | ((uint32_t) p[1] << 16) | ((uint32_t) p[2] << 8) | p[3];
}

int
size_of_proto_pack (const proto_pack *pack, uint16_t payloadLength)
{
    (void) pack;
    return (int) payloadLength + (int) PCSC_PACK_OVERHEAD;
}

int
size_of_proto_apdu (const proto_pack *pack)
{
    return (int) pack->size - (int) PCSC_PACK_OVERHEAD;
}

int
wrap_pack (const proto_pack *pack, uint8_t **out)
{
    const uint16_t n = (uint16_t) (pack->size - PCSC_PACK_OVERHEAD);
    const uint32_t size = (uint32_t) n + PCSC_PACK_OVERHEAD;
    uint8_t *buf = malloc (size);
    *out = buf;
    if (buf == NULL)
        return 1;
    buf[0] = (uint8_t) (size >> 24);
    buf[1] = (uint8_t) (size >> 16);
    buf[2] = (uint8_t) (size >> 8);
    buf[3] = (uint8_t) size;
    buf[4] = (uint8_t) (pack->slot >> 8);
    buf[5] = (uint8_t) pack->slot;
    if (n > 0)
        memcpy (buf + 6, pack->payload, n);
    const uint16_t crc = crc16 (buf, size - 2);
    buf[size - 2] = (uint8_t) (crc >> 8);
    buf[size - 1] = (uint8_t) crc;
    return 0;
}

int
unwrap_pack (const uint8_t *packet, uint32_t length, proto_pack *out)
{
    out->payload = NULL;
    out->size = length >= 4 ? read_be32 (packet) : 0;
    if (length < PCSC_PACK_OVERHEAD || length > PCSC_PACK_MAX || out->size != length)
        return PCSC_UNWRAP_LENGTH;
    out->slot = (uint16_t) ((packet[4] << 8) | packet[5]);
    const uint32_t n = length - PCSC_PACK_OVERHEAD;
    out->crc = (uint16_t) ((packet[length - 2] << 8) | packet[length - 1]);
    if (crc16 (packet, length - 2) != out->crc)
        return PCSC_UNWRAP_CRC;
    /* One byte at least, so that an empty APDU still has a buffer the caller frees. */
    uint8_t *payload = malloc (n > 0 ? n : 1);
    if (payload == NULL)
        return PCSC_UNWRAP_NOMEM;
    memcpy (payload, packet + 6, n);
    out->payload = payload;
    return PCSC_UNWRAP_OK;
}

uint8_t *
pcsc_build_control (uint16_t slot, uint8_t code, uint32_t *length)
{
    proto_pack pack = { 0 };
    pack.size = (uint32_t) size_of_proto_pack (&pack, 1);
    pack.slot = slot;
    pack.payload = &code;
    uint8_t *out = NULL;
    if (wrap_pack (&pack, &out) != 0)
        return NULL;
    if (length != NULL)
        *length = pack.size;
    return out;
}

void
pcsc_receiver_init (pcsc_receiver *r, pcsc_packet_fn dispatch, void *user)
{
    r->dispatch = dispatch;
    r->user = user;
    r->dropped = 0;
    r->refused = 0;
    pcsc_receiver_reset (r);
}

void
pcsc_receiver_reset (pcsc_receiver *r)
{
    r->partial = 0;
    r->expected = 0;
    r->cached = 0;
}

static int
length_in_bounds (uint32_t length)
{
    return length >= PCSC_PACK_OVERHEAD && length <= PCSC_PACK_MAX;
}

static void
drop_rest (pcsc_receiver *r, uint32_t length, size_t rest)
{
    /* The guest writes what it likes on its port: a stream of bad lengths
     * is told of in a line per doubling, not a line per chunk. */
    uint32_t seen = 0;
    if (pcsc_refusal_logged (&r->refused, &seen))
        KSTV_LOG (LOG_ERROR, "[pcsc] %s: invalid packet size (%u); %u such so far, the rest of each dropped\n",
                  "push_data_for_scard", length, seen);
    r->dropped += rest;
    pcsc_receiver_reset (r);
}

void
push_data_for_scard (pcsc_receiver *r, const uint8_t *data, size_t n)
{
    while (n > 0) {
        if (!r->partial) {
            if (n < 4) {
                /* The header's start: kept, so the packet survives any chunking. */
                memcpy (r->cache, data, n);
                r->cached = (uint32_t) n;
                r->expected = 0;
                r->partial = 1;
                return;
            }
            const uint32_t length = read_be32 (data);
            if (!length_in_bounds (length)) {
                drop_rest (r, length, n);
                return;
            }
            if (n < length) {
                memcpy (r->cache, data, n);
                r->cached = (uint32_t) n;
                r->expected = length;
                r->partial = 1;
                return;
            }
            r->dispatch (r->user, data, length);
            data += length;
            n -= length;
            continue;
        }

        if (r->expected == 0) {
            const size_t take = n < 4 - r->cached ? n : 4 - r->cached;
            memcpy (r->cache + r->cached, data, take);
            r->cached += (uint32_t) take;
            data += take;
            n -= take;
            if (r->cached < 4)
                return;
            const uint32_t length = read_be32 (r->cache);
            if (!length_in_bounds (length)) {
                drop_rest (r, length, n + 4);
                return;
            }
            r->expected = length;
            if (n == 0)
                return;
        }
        if (r->cached >= r->expected) {
            KSTV_LOG (LOG_ERROR, "[pcsc] %s: invalid partial packet state\n", "push_data_for_scard");
            r->dropped += n;
            pcsc_receiver_reset (r);
            return;
        }
        const uint32_t missing = r->expected - r->cached;
        if (n < missing) {
            memcpy (r->cache + r->cached, data, n);
            r->cached += (uint32_t) n;
            return;
        }
        memcpy (r->cache + r->cached, data, missing);
        data += missing;
        n -= missing;
        const uint32_t length = r->expected;
        pcsc_receiver_reset (r);
        r->dispatch (r->user, r->cache, length);
    }
}

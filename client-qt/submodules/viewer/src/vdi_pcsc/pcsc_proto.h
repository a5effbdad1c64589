/*
 * Packets of the smart-card port: a big-endian 32-bit total length, a 16-bit
 * slot, the payload (a one-byte control code or card data) and a CRC-16/XMODEM
 * of everything before it. pcsc_receiver cuts the port's byte stream into
 * whole packets, whatever the chunk borders.
 */
#ifndef KSTV_VDI_PCSC_PROTO_H
#define KSTV_VDI_PCSC_PROTO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    CTRL_OFF = 0x00,
    CTRL_ON = 0x01,
    CTRL_RESET = 0x02,
    CTRL_ATR = 0x04,
    CTRL_PRESENT = 0x80,
    CTRL_REJECT = 0xFF,
};

#define PCSC_PACK_OVERHEAD 8u                 /* length, slot and check value */
#define PCSC_PACK_MAX (65535u + PCSC_PACK_OVERHEAD)
#define PCSC_CACHE_SIZE 66560u                /* the receiver's packet cache */
#define PCSC_SLOT_COUNT 3u

typedef struct proto_pack {
    uint32_t size;     /* total length on the wire */
    uint16_t slot;
    uint8_t *payload;  /* size - 8 bytes; owned by whoever filled the record */
    uint16_t crc;      /* check value read by unwrap_pack */
} proto_pack;

/* Results of unwrap_pack. */
enum {
    PCSC_UNWRAP_OK = 0,
    PCSC_UNWRAP_NOMEM = 1,
    PCSC_UNWRAP_LENGTH = 2,   /* length field differs from the length given, or below 8 */
    PCSC_UNWRAP_CRC = 3,
};

uint16_t crc16(const uint8_t *data, size_t length);
int size_of_proto_pack(const proto_pack *pack, uint16_t payloadLength);
int size_of_proto_apdu(const proto_pack *pack);
/* Builds the wire form into a malloc'ed buffer (*out, owned by the caller). 0, or 1 without memory. */
int wrap_pack(const proto_pack *pack, uint8_t **out);
/* Parses one whole packet; on 0 the caller owns out->payload (free), otherwise it is NULL. */
int unwrap_pack(const uint8_t *packet, uint32_t length, proto_pack *out);
/* A whole one-byte reply (CTRL_*) in a malloc'ed buffer of 9 bytes; NULL without memory. */
uint8_t *pcsc_build_control(uint16_t slot, uint8_t code, uint32_t *length);

/* Called with each whole packet (length within 8..PCSC_PACK_MAX); the bytes are borrowed. */
typedef void (*pcsc_packet_fn)(void *user, const uint8_t *packet, uint32_t length);

typedef struct pcsc_receiver {
    int partial;        /* 0 idle; 1 a packet (or its header) is being assembled */
    uint32_t expected;  /* length of the packet being assembled; 0 while its header is incomplete */
    uint32_t cached;    /* bytes in cache */
    uint8_t cache[PCSC_CACHE_SIZE];
    pcsc_packet_fn dispatch;
    void *user;
    uint64_t dropped;   /* bytes dropped on bad lengths, for tests and the log */
    uint32_t refused;   /* bad lengths met; the log tells of the 1st, 2nd, 4th, 8th ... */
} pcsc_receiver;

void pcsc_receiver_init(pcsc_receiver *r, pcsc_packet_fn dispatch, void *user);
void pcsc_receiver_reset(pcsc_receiver *r);
/*
 * Feeds one chunk of port data. A length field outside 8..PCSC_PACK_MAX drops
 * the rest of the chunk and the receiver starts again at the next chunk.
 */
void push_data_for_scard(pcsc_receiver *r, const uint8_t *data, size_t n);

#ifdef __cplusplus
}
#endif

#endif

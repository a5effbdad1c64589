/* Client-to-gateway WebSocket data frames, built in place (no I/O): the
 * header goes into the headroom before the payload and the payload is
 * masked eight bytes at a time. */
#ifndef KSTV_TUNNEL_FRAME_H
#define KSTV_TUNNEL_FRAME_H

#include <stddef.h>
#include <stdint.h>

#define TUNNEL_FRAME_MAX_HEADER 14

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the header of one final binary frame carrying len bytes at payload
 * into the TUNNEL_FRAME_MAX_HEADER bytes before it, masks the payload with
 * mask, and returns the frame's first byte (payload minus the header size). */
uint8_t *tunnel_frame_binary(uint8_t *payload, size_t len, uint32_t mask);

/* XORs bytes with the 4-byte mask (first byte of the key first). */
void tunnel_frame_mask(uint8_t *bytes, size_t len, const uint8_t key[4]);

#ifdef __cplusplus
}
#endif

#endif

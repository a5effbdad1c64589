/* Constant tables of the QUIC model: bit masks, run lengths, wait-mask
 * triggers and the pseudo-random sequence that picks model updates. Kept
 * apart from quic.h so that the test encoder follows the decoder's model
 * from the very same tables. */
#ifndef ORVA_COMMON_QUIC_TABLES_H
#define ORVA_COMMON_QUIC_TABLES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Library-internal: hidden, so that the decoder reaches them directly. */
#define QUIC_TABLE extern __attribute__((visibility("hidden")))

/* quic_bppmask[n]: the low n bits set (n = 0..32). */
QUIC_TABLE const uint32_t quic_bppmask[33];
/* Bits of a run-length code for each run state. */
QUIC_TABLE const int quic_run_bits[32];
/* Wait-mask trigger for each wait-mask index (the last one repeats). */
QUIC_TABLE const uint16_t quic_wm_trigger[11];
/* Pseudo-random sequence deciding which pixels update the model. */
QUIC_TABLE const uint32_t quic_tabrand[256];

#ifdef __cplusplus
}
#endif

#endif

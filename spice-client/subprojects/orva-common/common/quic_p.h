/* Internal QUIC entry points, for the codec's own tests and fuzz harness:
 * not part of the library's interface. */
#ifndef ORVA_COMMON_QUIC_P_H
#define ORVA_COMMON_QUIC_P_H

#include "quic.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Which build of the row decoders a codec runs. */
typedef enum {
    QUIC_ROWS_FOR_CPU,  /* the CPU's bit instructions where it has them, as quic_create picks */
    QUIC_ROWS_BASELINE, /* the baseline build, whatever the CPU */
} QuicRowBuild;

/* quic_create with the row decoders' build named, so that both builds can be
 * compared on the same streams. */
QuicCodec *quic_create_with_rows (QuicUsrCallbacks *usr, QuicRowBuild build);

/* The widest image row the codec's working rows hold now (they grow with the
 * widest image accepted and stay for the codec's life). */
int quic_row_capacity (const QuicCodec *quic);

#ifdef __cplusplus
}
#endif

#endif

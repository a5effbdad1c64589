/* Test access to the shared-memory transport. */
#ifndef SHM_TRANSPORT_PRIV_H
#define SHM_TRANSPORT_PRIV_H

#include <glib.h>
#include "shm-transport.h"

G_BEGIN_DECLS

/* Takes the lock of ring 0 or 1 and keeps it (for a peer that dies holding it). */
G_GNUC_INTERNAL int shm_test_hold_ring_lock (ShmThread *handle, int ring);

G_END_DECLS

#endif

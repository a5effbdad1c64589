/* Library-internal state of SpiceCursorChannel: its bounds, the cursors it
 * keeps for the server and the last shape it showed. */
#ifndef SPICE_CHANNEL_CURSOR_PRIV_H
#define SPICE_CHANNEL_CURSOR_PRIV_H

#include "channel-cursor.h"
#include "spice-channel-priv.h"
#include "display-cache.h"

G_BEGIN_DECLS

/* Largest cursor accepted, in pixels (width x height): 4 MiB of pixels, the
 * largest pointer a desktop draws with room to spare. A larger one is
 * refused before anything is allocated for it (said at the 1st, 2nd, 4th...
 * refusal); the cursor is hidden until the next one comes. */
#define CURSOR_MAX_PIXELS (1024u * 1024u)
/* The cursors kept for the server, in bytes of pixels and head. The client
 * announces no size for them; a guest's cursors are 32x32 to 256x256 (4 to
 * 256 KiB): 64 MiB hold hundreds of those, or 16 of the largest accepted.
 * Past it a cursor is not kept (said at the 1st, 2nd, 4th... refusal). */
#define CURSOR_CACHE_BYTES (64u * 1024u * 1024u)

typedef struct {
  SpiceCursorHeader hdr;
  gint32 default_cursor;
  guint32 refcount;
  guint32 data[];
} DisplayCursor;

struct _SpiceCursorChannelPrivate {
  DisplayCache *cursors;  /* of DisplayCursor, bounded by CURSOR_CACHE_BYTES */
  gboolean init_done;
  SpiceCursorShape last_cursor;
  guint missing;    /* cursors asked from the cache and not there, for warnings at the 1st, 2nd, 4th... */
  guint oversized;  /* cursors refused past CURSOR_MAX_PIXELS, for warnings at the 1st, 2nd, 4th... */
};

G_END_DECLS

#endif

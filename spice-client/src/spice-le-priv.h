/* Little-endian integers at any alignment, read from and written into byte
 * buffers: the wire order of the SPICE protocol, the USB redirection packets
 * and USB mass-storage blocks. */
#ifndef SPICE_LE_PRIV_H
#define SPICE_LE_PRIV_H

#include <string.h>
#include <glib.h>

G_BEGIN_DECLS

static inline guint16
spice_read_le16 (const guint8 *p)
{
  guint16 v;
  memcpy (&v, p, 2);
  return GUINT16_FROM_LE (v);
}

static inline guint32
spice_read_le32 (const guint8 *p)
{
  guint32 v;
  memcpy (&v, p, 4);
  return GUINT32_FROM_LE (v);
}

static inline void
spice_write_le16 (guint8 *p, guint16 v)
{
  v = GUINT16_TO_LE (v);
  memcpy (p, &v, 2);
}

static inline void
spice_write_le32 (guint8 *p, guint32 v)
{
  v = GUINT32_TO_LE (v);
  memcpy (p, &v, 4);
}

G_END_DECLS

#endif /* SPICE_LE_PRIV_H */

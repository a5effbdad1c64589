/* SpiceCursorChannel: the guest's mouse pointer shape, position and
 * visibility. */
#ifndef SPICE_CHANNEL_CURSOR_H
#define SPICE_CHANNEL_CURSOR_H

#include "spice-channel.h"

G_BEGIN_DECLS

#define SPICE_TYPE_CURSOR_CHANNEL (spice_cursor_channel_get_type ())
#define SPICE_CURSOR_CHANNEL(obj) \
  (G_TYPE_CHECK_INSTANCE_CAST ((obj), SPICE_TYPE_CURSOR_CHANNEL, SpiceCursorChannel))
#define SPICE_IS_CURSOR_CHANNEL(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), SPICE_TYPE_CURSOR_CHANNEL))

#define SPICE_TYPE_CURSOR_SHAPE (spice_cursor_shape_get_type ())

typedef struct _SpiceCursorChannel SpiceCursorChannel;
typedef struct _SpiceCursorChannelClass SpiceCursorChannelClass;
typedef struct _SpiceCursorChannelPrivate SpiceCursorChannelPrivate;

struct _SpiceCursorChannel {
  SpiceChannel parent;
  SpiceCursorChannelPrivate *priv;
};

struct _SpiceCursorChannelClass {
  SpiceChannelClass parent_class;

  void (*cursor_set) (SpiceCursorChannel *channel, gint width, gint height, gint hot_x, gint hot_y,
                      gpointer rgba);
  void (*cursor_move) (SpiceCursorChannel *channel, gint x, gint y);
  void (*cursor_hide) (SpiceCursorChannel *channel);
  void (*cursor_reset) (SpiceCursorChannel *channel);

  gchar _spice_reserved[6 * sizeof (void *)];
};

/* A cursor image: width x height 32-bit pixels. */
typedef struct _SpiceCursorShape {
  guint32 type;
  guint16 width;
  guint16 height;
  guint16 hot_spot_x;
  guint16 hot_spot_y;
  gpointer data;
} SpiceCursorShape;

GType spice_cursor_channel_get_type (void);
GType spice_cursor_shape_get_type (void);

G_END_DECLS

#endif

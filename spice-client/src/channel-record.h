/* SpiceRecordChannel: the client's microphone to the guest. */
#ifndef SPICE_RECORD_CHANNEL_H
#define SPICE_RECORD_CHANNEL_H

#include "spice-channel.h"

G_BEGIN_DECLS

#define SPICE_TYPE_RECORD_CHANNEL (spice_record_channel_get_type ())
#define SPICE_RECORD_CHANNEL(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), SPICE_TYPE_RECORD_CHANNEL, SpiceRecordChannel))
#define SPICE_IS_RECORD_CHANNEL(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), SPICE_TYPE_RECORD_CHANNEL))

typedef struct _SpiceRecordChannel SpiceRecordChannel;
typedef struct _SpiceRecordChannelClass SpiceRecordChannelClass;
typedef struct _SpiceRecordChannelPrivate SpiceRecordChannelPrivate;

struct _SpiceRecordChannel {
  SpiceChannel parent;
  SpiceRecordChannelPrivate *priv;
};

struct _SpiceRecordChannelClass {
  SpiceChannelClass parent_class;
  void (*record_start) (SpiceRecordChannel *channel, gint format, gint channels, gint freq);
  void (*record_data) (SpiceRecordChannel *channel, gpointer *data, gint size);
  void (*record_stop) (SpiceRecordChannel *channel);
  void (*record_extra_params) (SpiceRecordChannel *channel, guint frame_size);
  gchar _spice_reserved[4 * sizeof (void *)];
};

GType spice_record_channel_get_type (void);
void spice_record_channel_send_data (SpiceRecordChannel *channel, gpointer data, gsize bytes, guint32 time);
/* older name of the same operation */
void spice_record_send_data (SpiceRecordChannel *channel, gpointer data, gsize bytes, guint32 time);

G_END_DECLS

#endif

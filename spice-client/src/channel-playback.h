/* SpicePlaybackChannel: the guest's audio output as 16-bit PCM. */
#ifndef SPICE_PLAYBACK_CHANNEL_H
#define SPICE_PLAYBACK_CHANNEL_H

#include "spice-channel.h"

G_BEGIN_DECLS

#define SPICE_TYPE_PLAYBACK_CHANNEL (spice_playback_channel_get_type ())
#define SPICE_PLAYBACK_CHANNEL(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), SPICE_TYPE_PLAYBACK_CHANNEL, SpicePlaybackChannel))
#define SPICE_IS_PLAYBACK_CHANNEL(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), SPICE_TYPE_PLAYBACK_CHANNEL))

typedef struct _SpicePlaybackChannel SpicePlaybackChannel;
typedef struct _SpicePlaybackChannelClass SpicePlaybackChannelClass;
typedef struct _SpicePlaybackChannelPrivate SpicePlaybackChannelPrivate;

struct _SpicePlaybackChannel {
  SpiceChannel parent;
  SpicePlaybackChannelPrivate *priv;
};

struct _SpicePlaybackChannelClass {
  SpiceChannelClass parent_class;
  void (*playback_start) (SpicePlaybackChannel *channel, gint format, gint channels, gint freq);
  void (*playback_data) (SpicePlaybackChannel *channel, gpointer data, gint size);
  void (*playback_stop) (SpicePlaybackChannel *channel);
  void (*playback_extra_params) (SpicePlaybackChannel *channel, guint frame_size);
  gchar _spice_reserved[4 * sizeof (void *)];
};

GType spice_playback_channel_get_type (void);
void spice_playback_channel_set_delay (SpicePlaybackChannel *channel, guint32 delay_ms);

G_END_DECLS

#endif

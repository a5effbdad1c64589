/* Library-internal queries of the playback channel, used by the session for
 * audio and video synchronisation. */
#ifndef SPICE_PLAYBACK_CHANNEL_PRIV_H
#define SPICE_PLAYBACK_CHANNEL_PRIV_H

#include "channel-playback.h"

G_BEGIN_DECLS

G_GNUC_INTERNAL gboolean spice_playback_channel_is_active (SpicePlaybackChannel *channel);
G_GNUC_INTERNAL guint32 spice_playback_channel_get_latency (SpicePlaybackChannel *channel);
G_GNUC_INTERNAL void spice_playback_channel_sync_latency (SpicePlaybackChannel *channel);

G_END_DECLS

#endif

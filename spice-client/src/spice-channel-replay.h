/* Server messages handed to a channel without a connection. */
#ifndef SPICE_CHANNEL_REPLAY_H
#define SPICE_CHANNEL_REPLAY_H

#include "spice-channel-priv.h"

G_BEGIN_DECLS

/* Readies an unconnected channel to take messages: the server's Orva
 * extension and channel capabilities as the link would have set them. */
G_GNUC_INTERNAL void spice_channel_replay_prepare (SpiceChannel *channel, gboolean orva_extension,
                                                   const guint32 *caps, guint ncaps);
/* Parses one message body of the given type and runs the channel's handler
 * on it, as a read from the wire would; FALSE when the body did not parse. */
G_GNUC_INTERNAL gboolean spice_channel_replay_msg (SpiceChannel *channel, guint16 type, const guint8 *body,
                                                   guint32 size);
/* The messages the channel queued to send since the last call, each as the
 * 16-bit type (host order) followed by the body. */
G_GNUC_INTERNAL GPtrArray *spice_channel_replay_take_sent (SpiceChannel *channel);

G_END_DECLS

#endif

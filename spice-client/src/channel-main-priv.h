/* Library-internal operations of SpiceMainChannel. */
#ifndef SPICE_CHANNEL_MAIN_PRIV_H
#define SPICE_CHANNEL_MAIN_PRIV_H

#include "channel-main.h"

G_BEGIN_DECLS

/* Largest agent message accepted from the guest: the default maximum
 * clipboard (100 MiB) plus room for headers. A larger one closes the channel. */
#define SPICE_MAIN_AGENT_MAX_MESSAGE_SIZE (100u * 1024u * 1024u + 4096u)

G_GNUC_INTERNAL void agent_msg_queue_many (SpiceMainChannel *channel, int type, const void *data, ...);
G_GNUC_INTERNAL gboolean spice_main_channel_agent_feed (SpiceMainChannel *channel, const guint8 *data,
                                                        gsize len);

G_GNUC_INTERNAL int shaper_controller_sender (SpiceMainChannel *main_channel, int session_speed,
                                              int local_speed);

G_END_DECLS

#endif

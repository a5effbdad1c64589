/* Library-internal operations of SpiceMainChannel. */
#ifndef SPICE_CHANNEL_MAIN_PRIV_H
#define SPICE_CHANNEL_MAIN_PRIV_H

#include "channel-main.h"

G_BEGIN_DECLS

/* Largest agent message accepted from the guest: the default maximum
 * clipboard (100 MiB) plus room for headers. A larger one closes the channel. */
#define SPICE_MAIN_AGENT_MAX_MESSAGE_SIZE (100u * 1024u * 1024u + 4096u)

/* What a message to the agent costs while it waits for the agent's tokens:
 * its bytes as sent in chunks of 2048 (the agent's header first), each
 * chunk with its message header and SPICE_MAIN_AGENT_CHUNK_RECORD bytes for
 * its outgoing message, marshaller and link in the queue. */
#define SPICE_MAIN_AGENT_CHUNK_RECORD 256u
#define SPICE_MAIN_AGENT_MESSAGE_COST(payload, msg_header) \
  ((guint64) (payload) + 20u + \
   ((guint64) (payload) + 20u + 2047u) / 2048u * ((guint64) (msg_header) + SPICE_MAIN_AGENT_CHUNK_RECORD))
/* Messages wait for the agent's tokens within this many bytes: the largest
 * message (a clipboard at the default maximum, the bound of the agent's own
 * messages, with 18-byte message headers) and 1 MiB for the small ones
 * beside it (grabs, monitor configurations, file copy blocks). A message that
 * would pass it is refused; the agent gets it whole or not at all. */
#define SPICE_MAIN_AGENT_QUEUE_BYTES (SPICE_MAIN_AGENT_MESSAGE_COST (SPICE_MAIN_AGENT_MAX_MESSAGE_SIZE, 18u) + (1u << 20))

/* Queues one agent message whose payload is the concatenation of the
 * (data, size) pairs, NULL-terminated. FALSE, with a warning at the 1st,
 * 2nd, 4th... time, when it would pass SPICE_MAIN_AGENT_QUEUE_BYTES: nothing
 * of it is queued. */
G_GNUC_INTERNAL gboolean agent_msg_queue_many (SpiceMainChannel *channel, int type, const void *data, ...);
G_GNUC_INTERNAL gboolean spice_main_channel_agent_feed (SpiceMainChannel *channel, const guint8 *data,
                                                        gsize len);

G_GNUC_INTERNAL int shaper_controller_sender (SpiceMainChannel *main_channel, int session_speed,
                                              int local_speed);

G_END_DECLS

#endif

/* Orva transport hand-over: a channel moves its latency-sensitive traffic
 * from its TCP connection to the datagram transport and back. */
#ifndef ORVA_HANDOVER_H
#define ORVA_HANDOVER_H

#include <glib.h>

G_BEGIN_DECLS

typedef struct _SpiceChannel SpiceChannel;

/* Per-request hand-over options. */
typedef struct {
  gboolean fer_check;            /* evaluate loss and return to TCP */
  gfloat tcp_return_threshold;   /* frame-error rate (percent) above which to return to TCP */
  gfloat udp_report_threshold;   /* second threshold sent to the server (percent) */
} SpiceDgramOptions;

gboolean spice_channel_request_handover_tcp2udp (SpiceChannel *channel, const SpiceDgramOptions *options);
gboolean spice_channel_request_handover_udp2tcp (SpiceChannel *channel);
guint spice_channel_suspend_handover_to_udp (SpiceChannel *channel, guint ms);
void spice_channel_reject_handover_to_udp (SpiceChannel *channel);
void spice_channel_switch_mode_to_tcp (SpiceChannel *channel);
void spice_channel_notify_forwarding (SpiceChannel *channel);
gboolean spice_channel_is_handover_requested (SpiceChannel *channel);
gboolean spice_channel_is_handover_performed (SpiceChannel *channel);
gboolean spice_channel_is_forwarding_completed (SpiceChannel *channel);

G_END_DECLS

#endif

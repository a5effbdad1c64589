/* Orva datagram transport: a channel's UDP path to the server, optionally
 * protected by DTLS, with the "ORVA"/"OSVA" framing, sequence numbers, loss
 * accounting, heartbeats and the hand-over confirmation. */
#ifndef ORVA_DATAGRAM_H
#define ORVA_DATAGRAM_H

#include <gio/gio.h>
#include <openssl/ssl.h>

#include "orva-handover.h"

G_BEGIN_DECLS

typedef struct _SpiceChannel SpiceChannel;
typedef struct _SpiceMsgIn SpiceMsgIn;

#define ORVA_DGRAM_MAGIC "ORVA"
#define ORVA_DGRAM_SECURE_MAGIC "OSVA"
#define ORVA_DGRAM_HEADER_SIZE 8        /* magic, length, type */
#define ORVA_DGRAM_RECV_SIZE 1472       /* largest datagram read */
#define ORVA_DGRAM_DTLS_MTU 1468        /* largest DTLS record written */
#define ORVA_DGRAM_CONFIRM_SIZE 13
#define ORVA_DGRAM_SEQ_RESET 31
#define ORVA_DGRAM_SLOTS 6

/* datagram types */
enum {
  ORVA_DGRAM_HANDOVER_CONFIRM = 0,
  ORVA_DGRAM_DATA_IND = 1,
  ORVA_DGRAM_QUALITY_REPORT = 2,
  ORVA_DGRAM_HEARTBIT = 3,
  ORVA_DGRAM_HEARTBIT_ACK = 4,
  ORVA_DGRAM_HANDOVER_NOTIFY = 100,
  ORVA_DGRAM_SRV_DATA_IND = 101,
  ORVA_DGRAM_SRV_QUALITY_REPORT = 102,
  ORVA_DGRAM_SRV_QUALITY_REPORT_RESET = 103,
  ORVA_DGRAM_SRV_HEARTBIT = 104,
  ORVA_DGRAM_SRV_SEQUENCE = 105,
};

/* hand-over failure reasons */
enum {
  ORVA_HANDOVER_FAILURE_REJECT_1 = 1,
  ORVA_HANDOVER_FAILURE_TIMEOUT = 2,
  ORVA_HANDOVER_FAILURE_ADDRESS = 3,
  ORVA_HANDOVER_FAILURE_MIGRATION = 4,
  ORVA_HANDOVER_FAILURE_SOCKET = 5,
  ORVA_HANDOVER_FAILURE_FORWARDING = 6,
  ORVA_HANDOVER_FAILURE_MODE = 7,
  ORVA_HANDOVER_FAILURE_REJECT_9 = 9,
  ORVA_HANDOVER_FAILURE_TAG = 10,
  ORVA_HANDOVER_FAILURE_DTLS = 12,
};

/* step codes of a failed local set-up (reason 5) and forwarding (reason 6) */
enum {
  ORVA_HANDOVER_STEP_ADDRESS = 3383,
  ORVA_HANDOVER_STEP_SOCKET = 3392,
  ORVA_HANDOVER_STEP_BIND = 3402,
  ORVA_HANDOVER_STEP_IO_CHANNEL = 3410,
  ORVA_HANDOVER_STEP_INIT = 3422,
  ORVA_HANDOVER_STEP_CONFIRM = 3433,
  ORVA_HANDOVER_STEP_NOTIFY = 4833,
  ORVA_HANDOVER_STEP_FLUSH = 4896,
};

typedef struct {
  guint16 received;
  guint16 lost;
} OrvaDgramSlot;

typedef struct _OrvaDgramDtls OrvaDgramDtls;

/* Datagram and hand-over state of one channel (inside its private data). */
typedef struct {
  /* hand-over exchange */
  guint request_id;             /* pending TCP-to-UDP request timer */
  guint8 rand;                  /* tag of the current exchange */
  guint confirm_id;             /* confirmation retransmission timer */
  gint confirm_ticks;
  guint8 *confirm;              /* ORVA_DGRAM_CONFIRM_SIZE bytes, or NULL */
  gboolean notified;
  gboolean forwarding_notified;
  gboolean forwarding_in_progress;
  /* forwarding completed is the channel's own flag (set by the server's
   * forwarding-complete message); a message that comes before the channel
   * has finished its own stages waits here until they end */
  gboolean complete_pending;

  /* network */
  GSocket *sock;
  GSocketAddress *addr;
  GIOChannel *io;
  guint watch_id;
  OrvaDgramDtls *dtls;
  gboolean dtls_wanted;

  /* sequence and loss accounting */
  guint8 send_seq;
  guint16 srv_received;
  guint16 srv_lost;
  gfloat srv_fer;
  guint8 loss_prev;             /* loss indicator of the previous cycle, sent back */
  guint8 loss_cur;              /* loss count of the current cycle */
  guint8 last_seq;
  guint32 slot;
  OrvaDgramSlot slots[ORVA_DGRAM_SLOTS];
  gfloat client_fer;
  guint quality_report_id;
  guint quality_shift_id;

  /* heartbeat */
  guint8 heartbeat_period;      /* seconds, 0: none */
  guint heartbeat_id;
  gint32 heartbeat_count;
  gint64 last_rx_time;          /* monotonic µs of the last datagram from the server */
  guint silence_id;             /* watches for a silent server while heartbeats run */

  /* hand-over gates (kept over a switch to TCP) */
  gboolean rejected;
  guint suspend_id;
  gint backoff;
  SpiceDgramOptions options;

  /* counters (tests, statistics) */
  guint64 datagrams_sent;
  guint64 datagrams_received;
  guint64 datagrams_dropped;
} OrvaDgram;

/* Parsed view of one received plaintext datagram (without the magic). */
typedef struct {
  guint16 type;
  const guint8 *body;
  gsize body_len;
} OrvaDgramFrame;

/* Result of checking the framing of one received datagram. */
typedef enum {
  ORVA_DGRAM_FRAME_OK = 0,
  ORVA_DGRAM_FRAME_SHORT,        /* dropped silently */
  ORVA_DGRAM_FRAME_BAD_MAGIC,
  ORVA_DGRAM_FRAME_BAD_SIZE,
} OrvaDgramFrameResult;

G_GNUC_INTERNAL void orva_dgram_state_init (OrvaDgram *d);
/* Frames `data` (a whole UDP payload when `secure` is FALSE, else the DTLS
 * plaintext that starts at the length field). */
G_GNUC_INTERNAL OrvaDgramFrameResult orva_dgram_parse_frame (const guint8 *data, gsize len, gboolean secure,
                                                             OrvaDgramFrame *frame);
/* Accounts the 5-bit sequence `s` of a numbered datagram; returns the number of
 * datagrams counted as lost. `count` adds the result to the current slot. */
G_GNUC_INTERNAL guint orva_dgram_account_sequence (OrvaDgram *d, guint8 s, gboolean count);
/* The sequence word of the next numbered datagram (advances the sequence). */
G_GNUC_INTERNAL guint16 orva_dgram_next_sequence_word (OrvaDgram *d);
/* Sums of the six slots. */
G_GNUC_INTERNAL void orva_dgram_slot_sums (const OrvaDgram *d, guint16 *received, guint16 *lost);
/* Whether `received`/`lost` with `fer` ask for the return to TCP. */
G_GNUC_INTERNAL gboolean orva_dgram_should_return (guint16 received, guint16 lost, gfloat fer, gfloat threshold);
/* Confirmation retransmission: whether tick `k` of the 10 ms timer sends. */
G_GNUC_INTERNAL gboolean orva_dgram_confirm_tick_sends (gint k);
/* Handles one framed datagram, as the receive dispatcher does. */
G_GNUC_INTERNAL void orva_dgram_dispatch (SpiceChannel *channel, const OrvaDgramFrame *frame);

G_GNUC_INTERNAL gboolean orva_datagram_init (SpiceChannel *channel, GSocket *sock, GIOChannel *io,
                                             GSocketAddress *addr, guint8 mode, guint8 channel_type,
                                             guint8 channel_id, guint8 rand);
G_GNUC_INTERNAL gboolean orva_datagram_send_handover_confirm (SpiceChannel *channel);
G_GNUC_INTERNAL gboolean orva_datagram_retransmit_handover_confirm_cb (gpointer channel);
G_GNUC_INTERNAL gssize orva_datagram_send_data_ind (SpiceChannel *channel, const void *data, gsize len,
                                                    GError **error);
G_GNUC_INTERNAL gssize orva_datagram_send_heartbit_ack (SpiceChannel *channel);
G_GNUC_INTERNAL gboolean orva_datagram_resend_heartbit_cb (gpointer channel);
G_GNUC_INTERNAL gboolean orva_datagram_quality_request_cb (gpointer channel);
G_GNUC_INTERNAL void orva_datagram_init_ssl (SpiceChannel *channel, GCancellable *cancellable,
                                             GAsyncReadyCallback callback, gpointer user_data);
G_GNUC_INTERNAL gboolean orva_datagram_init_ssl_finish (SpiceChannel *channel, GAsyncResult *result,
                                                        GError **error);
G_GNUC_INTERNAL void orva_datagram_dtls_free (OrvaDgramDtls *dtls);
G_GNUC_INTERNAL gssize orva_datagram_sendto (OrvaDgram *d, const void *data, gsize len, GError **error);
G_GNUC_INTERNAL gssize orva_datagram_recv (OrvaDgram *d, void *buffer, gsize len, GError **error);
G_GNUC_INTERNAL gboolean orva_datagram_receive_dgram_cb (GIOChannel *source, GIOCondition condition,
                                                         gpointer channel);
/* Starts the heartbeat of the switch to UDP (period from the command). */
G_GNUC_INTERNAL void orva_datagram_start_heartbeat (SpiceChannel *channel);
/* Releases every timer, the watch, the DTLS state, the socket and the address,
 * and zeroes the counters (the gates stay). */
G_GNUC_INTERNAL void orva_datagram_teardown (SpiceChannel *channel);
/* Whether the channel's datagram path is protected by DTLS. */
G_GNUC_INTERNAL gboolean orva_datagram_is_secure (SpiceChannel *channel);
/* Whether messages marked for datagrams go over the datagram path now. */
G_GNUC_INTERNAL gboolean orva_datagram_ready (SpiceChannel *channel);

/* the options of the channels that ask for a hand-over */
G_GNUC_INTERNAL extern const SpiceDgramOptions spice_inputs_dgram_options;
G_GNUC_INTERNAL extern const SpiceDgramOptions spice_playback_dgram_options;
G_GNUC_INTERNAL extern const SpiceDgramOptions spice_record_dgram_options;

/* Hand-over routing through the session and its main channel. */
typedef struct _SpiceSession SpiceSession;
typedef struct _SpiceMainChannel SpiceMainChannel;
G_GNUC_INTERNAL gboolean spice_session_request_handover_tcp2udp (SpiceSession *session, SpiceChannel *channel);
G_GNUC_INTERNAL gboolean spice_session_request_handover_udp2tcp (SpiceSession *session, SpiceChannel *channel);
G_GNUC_INTERNAL void spice_session_failure_handover (SpiceSession *session, SpiceChannel *channel, guint8 reason,
                                                    gint detail);
G_GNUC_INTERNAL gboolean spice_main_channel_request_handover_tcp2udp (SpiceMainChannel *main_channel,
                                                                      SpiceChannel *target);
G_GNUC_INTERNAL gboolean spice_main_channel_request_handover_udp2tcp (SpiceMainChannel *main_channel,
                                                                      SpiceChannel *target);
G_GNUC_INTERNAL void spice_main_channel_failure_handover (SpiceMainChannel *main_channel, SpiceChannel *target,
                                                          guint8 reason, gint detail);
/* handlers of the server's main messages 120, 121 and 122 */
G_GNUC_INTERNAL void orva_main_handle_handover_cmd (SpiceChannel *main_channel, SpiceMsgIn *in);
G_GNUC_INTERNAL void orva_main_handle_handover_failure (SpiceChannel *main_channel, SpiceMsgIn *in);
G_GNUC_INTERNAL void orva_main_handle_handover_ind (SpiceChannel *main_channel, SpiceMsgIn *in);
/* ORVA_UDP_FAILURE_TIMEOUT and ORVA_UDP_QUALITY_TIMEOUT (milliseconds) */
G_GNUC_INTERNAL guint orva_handover_failure_timeout (void);
G_GNUC_INTERNAL guint orva_handover_quality_timeout (void);
G_GNUC_INTERNAL guint orva_handover_parse_timeout (const char *value, guint fallback);

G_END_DECLS

#endif

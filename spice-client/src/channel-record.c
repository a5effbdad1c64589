/* SpiceRecordChannel: PCM from the recorder cut into frames, Opus-encoded
 * unless the server asked for raw PCM, and sent to the guest. */
#include "channel-record.h"
#include "orva-opus.h"
#include "spice-channel-priv.h"
#include "spice-audio-priv.h"
#include "orva-datagram.h"
#include "spice-session-priv.h"

#define RECORD_PACKET_MAX 480
#define DATA_EX_FLAG_SEQ 0x02

struct _SpiceRecordChannelPrivate {
  int mode;
  gboolean started;
  SndCodec codec;
  gsize frame_bytes;
  guint8 *last_frame;
  gsize last_frame_current;
  guint8 nchannels;
  guint16 *volume;
  guint8 mute;
  gboolean codec_error;
  int frame_size;
  guint8 seq;
  guint32 handover_count;
};

G_DEFINE_TYPE_WITH_PRIVATE (SpiceRecordChannel, spice_record_channel, SPICE_TYPE_CHANNEL)

enum { PROP_0, PROP_NCHANNELS, PROP_VOLUME, PROP_MUTE };
enum { SPICE_RECORD_START, SPICE_RECORD_STOP, SPICE_RECORD_EXTRA_PARAMS, SPICE_RECORD_LAST_SIGNAL };
static guint signals[SPICE_RECORD_LAST_SIGNAL];

#define HANDOVER_ASK_EVERY 200

static void
spice_record_channel_init (SpiceRecordChannel *channel)
{
  channel->priv = spice_record_channel_get_instance_private (channel);
  channel->priv->mode = SPICE_AUDIO_DATA_MODE_OPUS;
  channel->priv->frame_size = 480;
}

static void
spice_record_channel_constructed (GObject *object)
{
  SpiceChannel *channel = SPICE_CHANNEL (object);
  SpiceSession *s = spice_channel_get_session (channel);

  if (g_getenv ("SPICE_DISABLE_OPUS") == NULL)
    spice_caps_set (channel->priv->caps, SPICE_RECORD_CAP_OPUS, "SPICE_RECORD_CAP_OPUS");
  spice_caps_set (channel->priv->caps, SPICE_RECORD_CAP_VOLUME, "SPICE_RECORD_CAP_VOLUME");
  if (s != NULL && spice_session_has_orva_remote_extension (s)) {
    spice_caps_set (channel->priv->common_caps, ORVA_COMMON_CAP_HANDOVER_TCP2UDP, "ORVA_COMMON_CAP_HANDOVER_TCP2UDP");
    spice_caps_set (channel->priv->common_caps, ORVA_COMMON_CAP_HANDOVER_UDP2TCP, "ORVA_COMMON_CAP_HANDOVER_UDP2TCP");
    spice_caps_set (channel->priv->common_caps, ORVA_COMMON_CAP_DTLS_OVER_UDP, "ORVA_COMMON_CAP_DTLS_OVER_UDP");
  }
  G_OBJECT_CLASS (spice_record_channel_parent_class)->constructed (object);
}

static void
spice_record_channel_finalize (GObject *object)
{
  SpiceRecordChannelPrivate *c = SPICE_RECORD_CHANNEL (object)->priv;
  g_clear_pointer (&c->last_frame, g_free);
  snd_codec_destroy (&c->codec);
  g_clear_pointer (&c->volume, g_free);
  G_OBJECT_CLASS (spice_record_channel_parent_class)->finalize (object);
}

static void
spice_record_channel_get_property (GObject *gobject, guint prop_id, GValue *value, GParamSpec *pspec)
{
  SpiceRecordChannelPrivate *c = SPICE_RECORD_CHANNEL (gobject)->priv;
  switch (prop_id) {
  case PROP_VOLUME: g_value_set_pointer (value, c->volume); break;
  case PROP_NCHANNELS: g_value_set_uint (value, c->nchannels); break;
  case PROP_MUTE: g_value_set_boolean (value, c->mute); break;
  default: G_OBJECT_WARN_INVALID_PROPERTY_ID (gobject, prop_id, pspec); break;
  }
}

static void
spice_record_channel_set_property (GObject *gobject, guint prop_id, const GValue *value, GParamSpec *pspec)
{
  (void) value;
  switch (prop_id) {
  case PROP_VOLUME:
  case PROP_MUTE:
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID (gobject, prop_id, pspec);
    break;
  }
}

static void
record_stop (SpiceRecordChannel *channel)
{
  g_coroutine_signal_emit (channel, signals[SPICE_RECORD_STOP], 0);
  channel->priv->started = FALSE;
}

/* coroutine context */
static void
record_handle_start (SpiceChannel *channel, SpiceMsgIn *in)
{
  SpiceRecordChannelPrivate *c = SPICE_RECORD_CHANNEL (channel)->priv;
  SpiceMsgRecordStart *start = spice_msg_in_parsed (in);
  SndCodecParams params = { 0 };
  guint64 frame_bytes;

  CHANNEL_DEBUG (channel, "%s: fmt %u channels %u freq %u", __FUNCTION__, start->format, start->channels,
                 start->frequency);
  c->codec_error = FALSE;
  g_clear_pointer (&c->last_frame, g_free);
  c->last_frame_current = 0;
  c->handover_count = 0;
  snd_codec_destroy (&c->codec);

  params.mode = c->mode;
  params.channels = start->channels > 255 ? 0 : (int) start->channels;
  params.sample_rate = start->frequency > G_MAXINT ? 0 : (int) start->frequency;
  params.frame_size = c->frame_size;
  frame_bytes = (guint64) (params.frame_size > 0 ? params.frame_size : 0) * (guint64) params.channels * 2;

  if (frame_bytes == 0 || frame_bytes > 16 * 1024 * 1024) {
    /* no frame can be made of such a start: refuse it, sending stays off */
    c->frame_bytes = 0;
    c->codec_error = TRUE;
    g_warning ("%s: create encoder failed (mode: %s, ch: %d, br: %d, vbr: %d, sr: %d, fs: %d)", __FUNCTION__,
               spice_audio_data_mode_to_string (params.mode), params.channels, params.bitrate, params.vbr,
               params.sample_rate, params.frame_size);
    return;
  }
  c->frame_bytes = (gsize) frame_bytes;
  c->last_frame = g_malloc0 (c->frame_bytes);

  if (snd_codec_create (&c->codec, &params, SND_CODEC_ENCODE) != SND_CODEC_OK) {
    snd_codec_get_params (c->codec, &params);
    c->codec_error = TRUE;
    g_warning ("%s: create encoder failed (mode: %s, ch: %d, br: %d, vbr: %d, sr: %d, fs: %d)", __FUNCTION__,
               spice_audio_data_mode_to_string (params.mode), params.channels, params.bitrate, params.vbr,
               params.sample_rate, params.frame_size);
    return;
  }
  g_info ("%s: create encoder success (mode: %s, ch: %d, br: %d, vbr: %d, sr: %d, fs: %d)", __FUNCTION__,
          spice_audio_data_mode_to_string (params.mode), params.channels, params.bitrate, params.vbr,
          params.sample_rate, params.frame_size);
  g_coroutine_signal_emit (channel, signals[SPICE_RECORD_START], 0, (gint) start->format,
                           (gint) start->channels, (gint) MIN (start->frequency, (guint32) G_MAXINT));
}

static void
record_handle_stop (SpiceChannel *channel, SpiceMsgIn *in)
{
  (void) in;
  record_stop (SPICE_RECORD_CHANNEL (channel));
}

static void
record_handle_volume (SpiceChannel *channel, SpiceMsgIn *in)
{
  SpiceRecordChannelPrivate *c = SPICE_RECORD_CHANNEL (channel)->priv;
  spice_audio_channel_take_volume (channel, spice_msg_in_parsed (in), &c->nchannels, &c->volume);
}

static void
record_handle_mute (SpiceChannel *channel, SpiceMsgIn *in)
{
  SpiceRecordChannelPrivate *c = SPICE_RECORD_CHANNEL (channel)->priv;
  SpiceMsgAudioMute *m = spice_msg_in_parsed (in);
  c->mute = m->mute;
  g_coroutine_object_notify (G_OBJECT (channel), "mute");
}

static void
record_handle_extra_params (SpiceChannel *channel, SpiceMsgIn *in)
{
  SpiceRecordChannelPrivate *c = SPICE_RECORD_CHANNEL (channel)->priv;
  OrvaMsgAudioExtraParams *p = spice_msg_in_parsed (in);

  if (!spice_channel_has_orva_extension (channel)) {
    CHANNEL_DEBUG (channel, "ORVA_MSG_RECORD_EXTRA_PARAMS ignored, because it's not a ORVA server");
    return;
  }
  CHANNEL_DEBUG (channel, "%s: mode %s frame %u", __FUNCTION__, spice_audio_data_mode_to_string (p->mode),
                 p->frame_size);
  c->mode = p->mode;
  c->frame_size = p->frame_size > G_MAXINT ? G_MAXINT : (int) p->frame_size;
  g_coroutine_signal_emit (channel, signals[SPICE_RECORD_EXTRA_PARAMS], 0, (guint) p->frame_size);
}

static void
spice_record_channel_reset (SpiceChannel *channel, gboolean migrating)
{
  SpiceRecordChannelPrivate *c = SPICE_RECORD_CHANNEL (channel)->priv;
  g_clear_pointer (&c->last_frame, g_free);
  c->last_frame_current = 0;
  record_stop (SPICE_RECORD_CHANNEL (channel));
  snd_codec_destroy (&c->codec);
  SPICE_CHANNEL_CLASS (spice_record_channel_parent_class)->channel_reset (channel, migrating);
}

static void
spice_record_channel_class_init (SpiceRecordChannelClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  SpiceChannelClass *channel_class = SPICE_CHANNEL_CLASS (klass);
  const GParamFlags rw = G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS;
  static spice_msg_handler handlers[106];

  gobject_class->finalize = spice_record_channel_finalize;
  gobject_class->constructed = spice_record_channel_constructed;
  gobject_class->get_property = spice_record_channel_get_property;
  gobject_class->set_property = spice_record_channel_set_property;
  channel_class->channel_reset = spice_record_channel_reset;

  g_object_class_install_property (gobject_class, PROP_NCHANNELS,
      g_param_spec_uint ("nchannels", "Number of Channels", "Number of Channels", 0, G_MAXUINT8, 2, rw));
  g_object_class_install_property (gobject_class, PROP_VOLUME,
      g_param_spec_pointer ("volume", "Record volume", "Record volume", rw));
  g_object_class_install_property (gobject_class, PROP_MUTE,
      g_param_spec_boolean ("mute", "Mute", "Mute", FALSE, rw));

  signals[SPICE_RECORD_START] =
      g_signal_new ("record-start", G_OBJECT_CLASS_TYPE (gobject_class), G_SIGNAL_RUN_FIRST,
                    G_STRUCT_OFFSET (SpiceRecordChannelClass, record_start), NULL, NULL, NULL,
                    G_TYPE_NONE, 3, G_TYPE_INT, G_TYPE_INT, G_TYPE_INT);
  signals[SPICE_RECORD_STOP] =
      g_signal_new ("record-stop", G_OBJECT_CLASS_TYPE (gobject_class), G_SIGNAL_RUN_FIRST,
                    G_STRUCT_OFFSET (SpiceRecordChannelClass, record_stop), NULL, NULL, NULL,
                    G_TYPE_NONE, 0);
  signals[SPICE_RECORD_EXTRA_PARAMS] =
      g_signal_new ("record-extra-params", G_OBJECT_CLASS_TYPE (gobject_class), G_SIGNAL_RUN_FIRST,
                    G_STRUCT_OFFSET (SpiceRecordChannelClass, record_extra_params), NULL, NULL, NULL,
                    G_TYPE_NONE, 1, G_TYPE_UINT);

  handlers[SPICE_MSG_RECORD_START] = record_handle_start;
  handlers[SPICE_MSG_RECORD_STOP] = record_handle_stop;
  handlers[SPICE_MSG_RECORD_VOLUME] = record_handle_volume;
  handlers[SPICE_MSG_RECORD_MUTE] = record_handle_mute;
  handlers[ORVA_MSG_RECORD_EXTRA_PARAMS] = record_handle_extra_params;
  spice_channel_set_handlers (channel_class, handlers, G_N_ELEMENTS (handlers));
}

/* ------------------------------------------------------------------ */
/* main context */

static void
send_frame (SpiceRecordChannel *channel, const guint8 *frame, gsize bytes, guint32 time)
{
  SpiceChannel *c = SPICE_CHANNEL (channel);
  SpiceRecordChannelPrivate *rc = channel->priv;
  SpiceMsgOut *msg;

  if (!spice_channel_has_orva_extension (c)) {
    SpiceMsgcRecordPacket packet = { time };
    msg = spice_msg_out_new (c, SPICE_MSGC_RECORD_DATA, SPICE_MSG_MODE_STREAM);
    msg->marshallers->msgc_record_data (msg->marshaller, &packet);
  } else if (orva_datagram_ready (c)) {
    OrvaMsgcRecordDataEx ex = { DATA_EX_FLAG_SEQ, 0, rc->seq };
    rc->seq++;
    msg = spice_msg_out_new (c, ORVA_MSGC_RECORD_DATA_EX, SPICE_MSG_MODE_DGRAM_ONLY);
    msg->marshallers->msgc_record_data_ex (msg->marshaller, &ex);
  } else if (!spice_channel_test_common_capability (c, ORVA_COMMON_CAP_HANDOVER_TCP2UDP)) {
    SpiceMsgcRecordPacket packet = { time };
    msg = spice_msg_out_new (c, SPICE_MSGC_RECORD_DATA, SPICE_MSG_MODE_STREAM);
    msg->marshallers->msgc_record_data (msg->marshaller, &packet);
  } else {
    OrvaMsgcRecordDataEx ex = { 0, 0, 0 };
    msg = spice_msg_out_new (c, ORVA_MSGC_RECORD_DATA_EX, SPICE_MSG_MODE_DGRAM_PREFERRED);
    msg->marshallers->msgc_record_data_ex (msg->marshaller, &ex);
  }
  spice_marshaller_add (msg->marshaller, frame, bytes);
  spice_msg_out_send (msg);
}

void
spice_record_channel_send_data (SpiceRecordChannel *channel, gpointer data, gsize bytes, guint32 time)
{
  SpiceRecordChannelPrivate *rc;
  SpiceChannel *c;
  const guint8 *in = data;

  g_return_if_fail (SPICE_IS_RECORD_CHANNEL (channel));
  rc = channel->priv;
  c = SPICE_CHANNEL (channel);
  if (rc->last_frame == NULL || rc->frame_bytes == 0) {
    CHANNEL_DEBUG (channel, "recording didn't start or was reset");
    return;
  }
  g_return_if_fail (spice_channel_get_read_only (c) == FALSE);
  g_return_if_fail (bytes == 0 || data != NULL);

  if (!rc->started) {
    SpiceMsgcRecordMode mode = { time, (guint16) rc->mode };
    SpiceMsgcRecordStartMark mark = { time };
    SpiceMsgOut *msg = spice_msg_out_new (c, SPICE_MSGC_RECORD_MODE, SPICE_MSG_MODE_STREAM);
    msg->marshallers->msgc_record_mode (msg->marshaller, &mode);
    spice_msg_out_send (msg);
    msg = spice_msg_out_new (c, SPICE_MSGC_RECORD_START_MARK, SPICE_MSG_MODE_STREAM);
    msg->marshallers->msgc_record_start_mark (msg->marshaller, &mark);
    spice_msg_out_send (msg);
    rc->started = TRUE;
    rc->seq = 0;
  }
  /* The first send of a recording asks for the hand-over, and every
   * HANDOVER_ASK_EVERY-th after it asks again; not every packet. */
  if (rc->mode == SPICE_AUDIO_DATA_MODE_OPUS) {
    if (rc->handover_count % HANDOVER_ASK_EVERY == 0)
      spice_channel_request_handover_tcp2udp (c, &spice_record_dgram_options);
    rc->handover_count++;
  }
  if (bytes == 0)
    return;

  while (bytes > 0) {
    const guint8 *frame;
    gsize n;
    gboolean from_buffer = FALSE;
    guint8 encoded[RECORD_PACKET_MAX];
    gsize frame_len = rc->frame_bytes;

    if (rc->last_frame_current > 0) {
      n = MIN (bytes, rc->frame_bytes - rc->last_frame_current);
      memcpy (rc->last_frame + rc->last_frame_current, in, n);
      rc->last_frame_current += n;
      in += n;
      bytes -= n;
      if (rc->last_frame_current < rc->frame_bytes)
        return;
      frame = rc->last_frame;
      from_buffer = TRUE;
    } else if (bytes < rc->frame_bytes) {
      memcpy (rc->last_frame, in, bytes);
      rc->last_frame_current = bytes;
      return;
    } else {
      frame = in;
      in += rc->frame_bytes;
      bytes -= rc->frame_bytes;
    }

    if (rc->mode != SPICE_AUDIO_DATA_MODE_RAW) {
      int out_len = sizeof (encoded);
      if (rc->codec_error)
        return;
      if (snd_codec_encode (rc->codec, frame, (int) rc->frame_bytes, encoded, &out_len) != SND_CODEC_OK) {
        rc->codec_error = TRUE;
        g_warning ("snd_codec_encode() error");
        return;
      }
      frame = encoded;
      frame_len = (gsize) out_len;
    }
    send_frame (channel, frame, frame_len, time);
    if (from_buffer)
      rc->last_frame_current = 0;
  }
}

void
spice_record_send_data (SpiceRecordChannel *channel, gpointer data, gsize bytes, guint32 time)
{
  spice_record_channel_send_data (channel, data, bytes, time);
}

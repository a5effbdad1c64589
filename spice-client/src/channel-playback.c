/* SpicePlaybackChannel: raw and Opus PCM from the guest, concealment of
 * lost packets from sequence numbers, volume, mute, latency and the
 * session's multimedia clock. */
#include "channel-playback.h"
#include "channel-playback-priv.h"
#include "orva-opus.h"
#include "spice-channel-priv.h"
#include "spice-audio-priv.h"
#include "orva-datagram.h"
#include "spice-session-priv.h"

#define PLAYBACK_PCM_BYTES 1920
#define DATA_EX_FLAG_TIME 0x01
#define DATA_EX_FLAG_SEQ 0x02

struct _SpicePlaybackChannelPrivate {
  int mode;
  SndCodec codec;
  guint32 frame_count;
  guint32 last_time;
  guint8 nchannels;
  guint16 *volume;
  guint8 mute;
  gboolean is_active;
  guint32 latency;
  guint32 min_latency;
  gboolean codec_error;
  int frame_size;
  guint8 decode_buf[PLAYBACK_PCM_BYTES];
  guint32 handover_count;
  gboolean seq_valid;
  guint8 last_seq;
  guint8 conceal_buf[PLAYBACK_PCM_BYTES];
  guint8 silence_buf[PLAYBACK_PCM_BYTES];
};

G_DEFINE_TYPE_WITH_PRIVATE (SpicePlaybackChannel, spice_playback_channel, SPICE_TYPE_CHANNEL)

enum { PROP_0, PROP_NCHANNELS, PROP_VOLUME, PROP_MUTE, PROP_MIN_LATENCY };
enum {
  SPICE_PLAYBACK_START,
  SPICE_PLAYBACK_DATA,
  SPICE_PLAYBACK_STOP,
  SPICE_PLAYBACK_GET_DELAY,
  SPICE_PLAYBACK_EXTRA_PARAMS,
  SPICE_PLAYBACK_LAST_SIGNAL,
};
static guint signals[SPICE_PLAYBACK_LAST_SIGNAL];

static void
spice_playback_channel_init (SpicePlaybackChannel *channel)
{
  channel->priv = spice_playback_channel_get_instance_private (channel);
  channel->priv->frame_size = 480;
}

static void
spice_playback_channel_constructed (GObject *object)
{
  SpiceChannel *channel = SPICE_CHANNEL (object);
  SpiceSession *s = spice_channel_get_session (channel);
  GArray *caps = channel->priv->caps;

  if (g_getenv ("SPICE_DISABLE_OPUS") == NULL)
    spice_caps_set (caps, SPICE_PLAYBACK_CAP_OPUS, "SPICE_PLAYBACK_CAP_OPUS");
  spice_caps_set (caps, SPICE_PLAYBACK_CAP_VOLUME, "SPICE_PLAYBACK_CAP_VOLUME");
  spice_caps_set (caps, SPICE_PLAYBACK_CAP_LATENCY, "SPICE_PLAYBACK_CAP_LATENCY");
  if (s != NULL && spice_session_has_orva_remote_extension (s)) {
    spice_caps_set (channel->priv->common_caps, ORVA_COMMON_CAP_HANDOVER_TCP2UDP, "ORVA_COMMON_CAP_HANDOVER_TCP2UDP");
    spice_caps_set (channel->priv->common_caps, ORVA_COMMON_CAP_HANDOVER_UDP2TCP, "ORVA_COMMON_CAP_HANDOVER_UDP2TCP");
    spice_caps_set (channel->priv->common_caps, ORVA_COMMON_CAP_DTLS_OVER_UDP, "ORVA_COMMON_CAP_DTLS_OVER_UDP");
  }
  G_OBJECT_CLASS (spice_playback_channel_parent_class)->constructed (object);
}

static void
spice_playback_channel_finalize (GObject *object)
{
  SpicePlaybackChannelPrivate *c = SPICE_PLAYBACK_CHANNEL (object)->priv;
  snd_codec_destroy (&c->codec);
  g_clear_pointer (&c->volume, g_free);
  G_OBJECT_CLASS (spice_playback_channel_parent_class)->finalize (object);
}

static void
spice_playback_channel_get_property (GObject *gobject, guint prop_id, GValue *value, GParamSpec *pspec)
{
  SpicePlaybackChannelPrivate *c = SPICE_PLAYBACK_CHANNEL (gobject)->priv;
  switch (prop_id) {
  case PROP_VOLUME: g_value_set_pointer (value, c->volume); break;
  case PROP_NCHANNELS: g_value_set_uint (value, c->nchannels); break;
  case PROP_MUTE: g_value_set_boolean (value, c->mute); break;
  case PROP_MIN_LATENCY: g_value_set_uint (value, c->min_latency); break;
  default: G_OBJECT_WARN_INVALID_PROPERTY_ID (gobject, prop_id, pspec); break;
  }
}

static void
spice_playback_channel_set_property (GObject *gobject, guint prop_id, const GValue *value, GParamSpec *pspec)
{
  (void) value;
  switch (prop_id) {
  case PROP_VOLUME: /* accepted; the guest sets the volume */
  case PROP_MUTE:
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID (gobject, prop_id, pspec);
    break;
  }
}

/* Audio is what the datagram path is for: the first Opus event asks for
 * the hand-over, and every HANDOVER_ASK_EVERY-th after it asks again (a
 * refusal or a return to TCP may have passed meanwhile); not every packet. */
#define HANDOVER_ASK_EVERY 200

static void
handover_opportunity (SpicePlaybackChannel *channel)
{
  SpicePlaybackChannelPrivate *c = channel->priv;
  if (c->mode != SPICE_AUDIO_DATA_MODE_OPUS)
    return;
  if (c->handover_count % HANDOVER_ASK_EVERY == 0)
    spice_channel_request_handover_tcp2udp (SPICE_CHANNEL (channel), &spice_playback_dgram_options);
  c->handover_count++;
}

/* coroutine context */
static void
receive_packet (SpicePlaybackChannel *channel, guint32 time, const guint8 *data, guint32 size)
{
  SpicePlaybackChannelPrivate *c = channel->priv;
  const guint8 *pcm = data;
  int pcm_bytes = (int) MIN (size, (guint32) G_MAXINT);

  if ((gint32) (c->last_time - time) > 0)
    g_warning ("%s: time going backwards: %u -> %u", SPICE_CHANNEL (channel)->priv->name, c->last_time, time);
  c->last_time = time;

  if (c->mode != SPICE_AUDIO_DATA_MODE_RAW) {
    int n = sizeof (c->decode_buf);
    if (c->codec_error)
      return;
    if (snd_codec_decode (c->codec, data, pcm_bytes, c->decode_buf, &n) != SND_CODEC_OK) {
      c->codec_error = TRUE;
      g_warning ("snd_codec_decode() error");
      return;
    }
    pcm = c->decode_buf;
    pcm_bytes = n;
  }

  g_coroutine_signal_emit (channel, signals[SPICE_PLAYBACK_DATA], 0, pcm, pcm_bytes);
  if (c->frame_count % 100 == 0)
    g_coroutine_signal_emit (channel, signals[SPICE_PLAYBACK_GET_DELAY], 0);
  c->frame_count++;
}

static void
conceal_frame (SpicePlaybackChannel *channel)
{
  SpicePlaybackChannelPrivate *c = channel->priv;
  int n = sizeof (c->conceal_buf);

  if (snd_codec_crossfade (c->codec, c->conceal_buf, &n) == SND_CODEC_OK)
    g_coroutine_signal_emit (channel, signals[SPICE_PLAYBACK_DATA], 0, c->conceal_buf, n);
  else
    g_coroutine_signal_emit (channel, signals[SPICE_PLAYBACK_DATA], 0, c->silence_buf,
                             (gint) sizeof (c->silence_buf));
}

static void
playback_handle_data (SpiceChannel *channel, SpiceMsgIn *in)
{
  SpicePlaybackChannel *self = SPICE_PLAYBACK_CHANNEL (channel);
  SpiceMsgPlaybackPacket *packet = spice_msg_in_parsed (in);

  if (!self->priv->is_active)
    return;
  self->priv->seq_valid = FALSE;
  receive_packet (self, packet->time, packet->data, packet->data_size);
  handover_opportunity (self);
}

static void
playback_handle_data_ex (SpiceChannel *channel, SpiceMsgIn *in)
{
  SpicePlaybackChannel *self = SPICE_PLAYBACK_CHANNEL (channel);
  SpicePlaybackChannelPrivate *c = self->priv;
  OrvaMsgPlaybackDataEx *packet = spice_msg_in_parsed (in);
  guint32 time = c->last_time;

  if (!c->is_active)
    return;
  if (packet->flags & DATA_EX_FLAG_TIME)
    time = packet->time;
  else
    g_warning ("%s: audio data without time, the last time is kept", channel->priv->name);
  if (packet->flags & DATA_EX_FLAG_SEQ) {
    if (c->seq_valid) {
      guint8 gap = (guint8) (packet->seq - c->last_seq);
      if (gap == 3) {
        conceal_frame (self);
        conceal_frame (self);
      } else if (gap == 2) {
        conceal_frame (self);
      }
    }
    c->last_seq = packet->seq;
    c->seq_valid = TRUE;
  } else {
    c->seq_valid = FALSE;
  }
  receive_packet (self, time, packet->data, packet->data_size);
}

static void
playback_handle_mode (SpiceChannel *channel, SpiceMsgIn *in)
{
  SpicePlaybackChannel *self = SPICE_PLAYBACK_CHANNEL (channel);
  SpiceMsgPlaybackMode *mode = spice_msg_in_parsed (in);

  CHANNEL_DEBUG (channel, "%s: time %u mode %u data %p size %u", __FUNCTION__, mode->time, mode->mode,
                 (const void *) mode->data, mode->data_size);
  self->priv->mode = mode->mode;
  handover_opportunity (self);
}

static void
playback_handle_start (SpiceChannel *channel, SpiceMsgIn *in)
{
  SpicePlaybackChannel *self = SPICE_PLAYBACK_CHANNEL (channel);
  SpicePlaybackChannelPrivate *c = self->priv;
  SpiceMsgPlaybackStart *start = spice_msg_in_parsed (in);
  SndCodecParams params = { 0 };

  CHANNEL_DEBUG (channel, "%s: fmt %u channels %u freq %u time %u", __FUNCTION__, start->format,
                 start->channels, start->frequency, start->time);
  c->frame_count = 0;
  c->is_active = TRUE;
  c->last_time = start->time;
  c->min_latency = 200;
  c->codec_error = FALSE;
  snd_codec_destroy (&c->codec);
  memset (c->silence_buf, 0, sizeof (c->silence_buf));
  c->seq_valid = FALSE;

  params.mode = c->mode;
  /* counts beyond an int are refused by the codec as invalid */
  params.channels = start->channels > 255 ? 0 : (int) start->channels;
  params.sample_rate = start->frequency > G_MAXINT ? 0 : (int) start->frequency;
  params.frame_size = c->frame_size;
  if (snd_codec_create (&c->codec, &params, SND_CODEC_DECODE) != SND_CODEC_OK) {
    snd_codec_get_params (c->codec, &params);
    c->codec_error = TRUE;
    g_warning ("%s: create decoder failed (mode: %s, ch: %d, br: %d, vbr: %d, sr: %d, fs: %d)", __FUNCTION__,
               spice_audio_data_mode_to_string (params.mode), params.channels, params.bitrate, params.vbr,
               params.sample_rate, params.frame_size);
    return;
  }
  if (params.mode == SPICE_AUDIO_DATA_MODE_RAW && params.channels == 0) {
    /* raw PCM with no channels cannot be played */
    c->codec_error = TRUE;
    g_warning ("%s: create decoder failed (mode: %s, ch: %d, br: %d, vbr: %d, sr: %d, fs: %d)", __FUNCTION__,
               spice_audio_data_mode_to_string (params.mode), params.channels, params.bitrate, params.vbr,
               params.sample_rate, params.frame_size);
    c->mode = SPICE_AUDIO_DATA_MODE_INVALID;
    return;
  }
  g_info ("%s: create decoder success (mode: %s, ch: %d, br: %d, vbr: %d, sr: %d, fs: %d)", __FUNCTION__,
          spice_audio_data_mode_to_string (params.mode), params.channels, params.bitrate, params.vbr,
          params.sample_rate, params.frame_size);
  g_coroutine_signal_emit (channel, signals[SPICE_PLAYBACK_START], 0, (gint) start->format,
                           (gint) start->channels, (gint) MIN (start->frequency, (guint32) G_MAXINT));
  handover_opportunity (self);
}

static void
playback_handle_stop (SpiceChannel *channel, SpiceMsgIn *in)
{
  SpicePlaybackChannel *self = SPICE_PLAYBACK_CHANNEL (channel);
  (void) in;
  g_coroutine_signal_emit (channel, signals[SPICE_PLAYBACK_STOP], 0);
  self->priv->is_active = FALSE;
}

static void
playback_handle_volume (SpiceChannel *channel, SpiceMsgIn *in)
{
  SpicePlaybackChannelPrivate *c = SPICE_PLAYBACK_CHANNEL (channel)->priv;
  spice_audio_channel_take_volume (channel, spice_msg_in_parsed (in), &c->nchannels, &c->volume);
}

static void
playback_handle_mute (SpiceChannel *channel, SpiceMsgIn *in)
{
  SpicePlaybackChannelPrivate *c = SPICE_PLAYBACK_CHANNEL (channel)->priv;
  SpiceMsgAudioMute *m = spice_msg_in_parsed (in);
  c->mute = m->mute;
  g_coroutine_object_notify (G_OBJECT (channel), "mute");
}

static void
playback_handle_latency (SpiceChannel *channel, SpiceMsgIn *in)
{
  SpicePlaybackChannelPrivate *c = SPICE_PLAYBACK_CHANNEL (channel)->priv;
  SpiceMsgPlaybackLatency *msg = spice_msg_in_parsed (in);
  c->min_latency = msg->latency_ms;
  CHANNEL_DEBUG (channel, "notify latency update %u", c->min_latency);
  g_coroutine_object_notify (G_OBJECT (channel), "min-latency");
}

static void
playback_handle_extra_params (SpiceChannel *channel, SpiceMsgIn *in)
{
  SpicePlaybackChannel *self = SPICE_PLAYBACK_CHANNEL (channel);
  OrvaMsgAudioExtraParams *p = spice_msg_in_parsed (in);

  if (!spice_channel_has_orva_extension (channel)) {
    CHANNEL_DEBUG (channel, "ORVA_MSG_PLAYBACK_EXTRA_PARAMS ignored, because it's not a ORVA server");
    return;
  }
  CHANNEL_DEBUG (channel, "%s: mode %s frame %u", __FUNCTION__, spice_audio_data_mode_to_string (p->mode),
                 p->frame_size);
  self->priv->mode = p->mode;
  self->priv->frame_size = p->frame_size > G_MAXINT ? G_MAXINT : (int) p->frame_size;
  g_coroutine_signal_emit (channel, signals[SPICE_PLAYBACK_EXTRA_PARAMS], 0, (guint) p->frame_size);
  handover_opportunity (self);
}

static void
spice_playback_channel_reset (SpiceChannel *channel, gboolean migrating)
{
  SpicePlaybackChannelPrivate *c = SPICE_PLAYBACK_CHANNEL (channel)->priv;
  snd_codec_destroy (&c->codec);
  g_coroutine_signal_emit (channel, signals[SPICE_PLAYBACK_STOP], 0);
  c->is_active = FALSE;
  SPICE_CHANNEL_CLASS (spice_playback_channel_parent_class)->channel_reset (channel, migrating);
}

static void
spice_playback_channel_class_init (SpicePlaybackChannelClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  SpiceChannelClass *channel_class = SPICE_CHANNEL_CLASS (klass);
  const GParamFlags rw = G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS;
  static spice_msg_handler handlers[110];

  gobject_class->finalize = spice_playback_channel_finalize;
  gobject_class->constructed = spice_playback_channel_constructed;
  gobject_class->get_property = spice_playback_channel_get_property;
  gobject_class->set_property = spice_playback_channel_set_property;
  channel_class->channel_reset = spice_playback_channel_reset;

  g_object_class_install_property (gobject_class, PROP_NCHANNELS,
      g_param_spec_uint ("nchannels", "Number of Channels", "Number of Channels", 0, G_MAXUINT8, 2, rw));
  g_object_class_install_property (gobject_class, PROP_VOLUME,
      g_param_spec_pointer ("volume", "Playback volume", "Playback volume", rw));
  g_object_class_install_property (gobject_class, PROP_MUTE,
      g_param_spec_boolean ("mute", "Mute", "Mute", FALSE, rw));
  g_object_class_install_property (gobject_class, PROP_MIN_LATENCY,
      g_param_spec_uint ("min-latency", "Playback min buffer size (ms)", "Playback min buffer size (ms)", 0,
                         G_MAXUINT32, 200, rw));

  signals[SPICE_PLAYBACK_START] =
      g_signal_new ("playback-start", G_OBJECT_CLASS_TYPE (gobject_class), G_SIGNAL_RUN_FIRST,
                    G_STRUCT_OFFSET (SpicePlaybackChannelClass, playback_start), NULL, NULL, NULL,
                    G_TYPE_NONE, 3, G_TYPE_INT, G_TYPE_INT, G_TYPE_INT);
  signals[SPICE_PLAYBACK_DATA] =
      g_signal_new ("playback-data", G_OBJECT_CLASS_TYPE (gobject_class), G_SIGNAL_RUN_FIRST,
                    G_STRUCT_OFFSET (SpicePlaybackChannelClass, playback_data), NULL, NULL, NULL,
                    G_TYPE_NONE, 2, G_TYPE_POINTER, G_TYPE_INT);
  signals[SPICE_PLAYBACK_STOP] =
      g_signal_new ("playback-stop", G_OBJECT_CLASS_TYPE (gobject_class), G_SIGNAL_RUN_FIRST,
                    G_STRUCT_OFFSET (SpicePlaybackChannelClass, playback_stop), NULL, NULL, NULL,
                    G_TYPE_NONE, 0);
  signals[SPICE_PLAYBACK_GET_DELAY] =
      g_signal_new ("playback-get-delay", G_OBJECT_CLASS_TYPE (gobject_class), G_SIGNAL_RUN_FIRST, 0,
                    NULL, NULL, NULL, G_TYPE_NONE, 0);
  signals[SPICE_PLAYBACK_EXTRA_PARAMS] =
      g_signal_new ("playback-extra-params", G_OBJECT_CLASS_TYPE (gobject_class), G_SIGNAL_RUN_FIRST,
                    G_STRUCT_OFFSET (SpicePlaybackChannelClass, playback_extra_params), NULL, NULL, NULL,
                    G_TYPE_NONE, 1, G_TYPE_UINT);

  handlers[SPICE_MSG_PLAYBACK_DATA] = playback_handle_data;
  handlers[SPICE_MSG_PLAYBACK_MODE] = playback_handle_mode;
  handlers[SPICE_MSG_PLAYBACK_START] = playback_handle_start;
  handlers[SPICE_MSG_PLAYBACK_STOP] = playback_handle_stop;
  handlers[SPICE_MSG_PLAYBACK_VOLUME] = playback_handle_volume;
  handlers[SPICE_MSG_PLAYBACK_MUTE] = playback_handle_mute;
  handlers[SPICE_MSG_PLAYBACK_LATENCY] = playback_handle_latency;
  handlers[ORVA_MSG_PLAYBACK_EXTRA_PARAMS] = playback_handle_extra_params;
  handlers[ORVA_MSG_PLAYBACK_DATA_EX] = playback_handle_data_ex;
  spice_channel_set_handlers (channel_class, handlers, G_N_ELEMENTS (handlers));
}

/* ------------------------------------------------------------------ */

void
spice_playback_channel_set_delay (SpicePlaybackChannel *channel, guint32 delay_ms)
{
  SpiceSession *session;

  g_return_if_fail (SPICE_IS_PLAYBACK_CHANNEL (channel));
  CHANNEL_DEBUG (channel, "playback set_delay %u ms", delay_ms);
  channel->priv->latency = delay_ms;
  session = spice_channel_get_session (SPICE_CHANNEL (channel));
  if (session == NULL) {
    CHANNEL_DEBUG (channel, "channel detached from session, mm time skipped");
    return;
  }
  spice_session_set_mm_time (session, channel->priv->last_time - delay_ms, g_get_monotonic_time ());
}

G_GNUC_INTERNAL gboolean
spice_playback_channel_is_active (SpicePlaybackChannel *channel)
{
  g_return_val_if_fail (SPICE_IS_PLAYBACK_CHANNEL (channel), FALSE);
  return channel->priv->is_active;
}

G_GNUC_INTERNAL guint32
spice_playback_channel_get_latency (SpicePlaybackChannel *channel)
{
  g_return_val_if_fail (SPICE_IS_PLAYBACK_CHANNEL (channel), 0);
  if (!channel->priv->is_active)
    return 0;
  return channel->priv->latency;
}

G_GNUC_INTERNAL void
spice_playback_channel_sync_latency (SpicePlaybackChannel *channel)
{
  g_return_if_fail (SPICE_IS_PLAYBACK_CHANNEL (channel));
  g_return_if_fail (channel->priv->is_active);
  CHANNEL_DEBUG (channel, "notify latency update %u", channel->priv->min_latency);
  g_object_notify (G_OBJECT (channel), "min-latency");
}

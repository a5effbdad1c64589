/* SpiceAudio: binds an audio implementation to a session and offers it the
 * session's audio channels that nobody has connected yet. */
#include "spice-audio.h"
#include "spice-audio-priv.h"
#include "spice-channel-priv.h"
#include "spice-session-priv.h"
#include "channel-playback.h"
#include "channel-record.h"

struct _SpiceAudioPrivate {
  SpiceSession *session;
  GMainContext *main_context;
};

G_DEFINE_ABSTRACT_TYPE_WITH_PRIVATE (SpiceAudio, spice_audio, G_TYPE_OBJECT)

enum { PROP_0, PROP_SESSION, PROP_MAIN_CONTEXT };

static void
spice_audio_finalize (GObject *gobject)
{
  SpiceAudioPrivate *p = SPICE_AUDIO (gobject)->priv;
  g_clear_pointer (&p->main_context, g_main_context_unref);
  G_OBJECT_CLASS (spice_audio_parent_class)->finalize (gobject);
}

static void
spice_audio_get_property (GObject *gobject, guint prop_id, GValue *value, GParamSpec *pspec)
{
  SpiceAudioPrivate *p = SPICE_AUDIO (gobject)->priv;
  switch (prop_id) {
  case PROP_SESSION: g_value_set_object (value, p->session); break;
  case PROP_MAIN_CONTEXT: g_value_set_boxed (value, p->main_context); break;
  default: G_OBJECT_WARN_INVALID_PROPERTY_ID (gobject, prop_id, pspec); break;
  }
}

static void
spice_audio_set_property (GObject *gobject, guint prop_id, const GValue *value, GParamSpec *pspec)
{
  SpiceAudioPrivate *p = SPICE_AUDIO (gobject)->priv;
  switch (prop_id) {
  case PROP_SESSION:
    p->session = g_value_get_object (value); /* not referenced: the session keeps us */
    break;
  case PROP_MAIN_CONTEXT:
    p->main_context = g_value_dup_boxed (value);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID (gobject, prop_id, pspec);
    break;
  }
}

static void
spice_audio_class_init (SpiceAudioClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  const GParamFlags rwc = G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY | G_PARAM_STATIC_STRINGS;

  gobject_class->finalize = spice_audio_finalize;
  gobject_class->get_property = spice_audio_get_property;
  gobject_class->set_property = spice_audio_set_property;
  g_object_class_install_property (gobject_class, PROP_SESSION,
      g_param_spec_object ("session", "Session", "SpiceSession", SPICE_TYPE_SESSION, rwc));
  g_object_class_install_property (gobject_class, PROP_MAIN_CONTEXT,
      g_param_spec_boxed ("main-context", "Main Context", "GMainContext to use for the event source",
                          G_TYPE_MAIN_CONTEXT, rwc));
}

static void
spice_audio_init (SpiceAudio *self)
{
  self->priv = spice_audio_get_instance_private (self);
}

static void
offer_channel (SpiceAudio *self, SpiceChannel *channel)
{
  SpiceAudioClass *klass = SPICE_AUDIO_GET_CLASS (self);
  if (spice_channel_get_state (channel) != SPICE_CHANNEL_STATE_UNCONNECTED)
    return;
  if (!SPICE_IS_PLAYBACK_CHANNEL (channel) && !SPICE_IS_RECORD_CHANNEL (channel))
    return;
  if (klass->connect_channel != NULL && klass->connect_channel (self, channel))
    spice_channel_connect (channel);
}

static void
update_audio_channels (SpiceAudio *self, SpiceSession *session)
{
  GList *list, *l;

  if (!spice_session_get_audio_enabled (session)) {
    SPICE_DEBUG ("FIXME: disconnect audio channels");
    return;
  }
  list = spice_session_get_channels (session);
  for (l = list; l != NULL; l = l->next)
    offer_channel (self, SPICE_CHANNEL (l->data));
  g_list_free (list);
}

static void
channel_new (SpiceSession *session, SpiceChannel *channel, SpiceAudio *self)
{
  (void) session;
  offer_channel (self, channel);
}

static void
session_enable_audio (GObject *gobject, GParamSpec *pspec, SpiceAudio *self)
{
  (void) pspec;
  update_audio_channels (self, SPICE_SESSION (gobject));
}

G_GNUC_INTERNAL SpiceAudio *
spice_audio_new_priv (SpiceSession *session, GMainContext *context, const char *name)
{
  SpiceAudio *self;

  (void) name;
  g_return_val_if_fail (session != NULL, NULL);
  if (context == NULL)
    context = g_main_context_default ();
  self = SPICE_AUDIO (spice_gstaudio_new (session, context));
  if (self == NULL)
    return NULL;
  spice_g_signal_connect_object (session, "notify::enable-audio", G_CALLBACK (session_enable_audio), self, 0);
  spice_g_signal_connect_object (session, "channel-new", G_CALLBACK (channel_new), self, G_CONNECT_AFTER);
  update_audio_channels (self, session);
  return self;
}

SpiceAudio *
spice_audio_new (SpiceSession *session, GMainContext *context, const char *name)
{
  return spice_audio_new_priv (session, context, name);
}

/* The session's back end, made on first use and kept with the session. */
SpiceAudio *
spice_audio_get (SpiceSession *session, GMainContext *context)
{
  static GMutex mutex;
  SpiceAudio *self;

  g_return_val_if_fail (SPICE_IS_SESSION (session), NULL);
  g_mutex_lock (&mutex);
  self = g_object_get_data (G_OBJECT (session), "spice-audio");
  if (self == NULL) {
    self = spice_audio_new_priv (session, context, NULL);
    if (self != NULL)
      g_object_set_data_full (G_OBJECT (session), "spice-audio", self, g_object_unref);
  }
  g_mutex_unlock (&mutex);
  return self;
}

void
spice_audio_get_playback_volume_info_async (SpiceAudio *audio, GCancellable *cancellable,
                                            SpiceMainChannel *main_channel, GAsyncReadyCallback callback,
                                            gpointer user_data)
{
  g_return_if_fail (audio != NULL);
  SPICE_AUDIO_GET_CLASS (audio)->get_playback_volume_info_async (audio, cancellable, main_channel, callback,
                                                                 user_data);
}

gboolean
spice_audio_get_playback_volume_info_finish (SpiceAudio *audio, GAsyncResult *res, gboolean *mute,
                                             guint8 *nchannels, guint16 **volume, GError **error)
{
  g_return_val_if_fail (audio != NULL, FALSE);
  return SPICE_AUDIO_GET_CLASS (audio)->get_playback_volume_info_finish (audio, res, mute, nchannels, volume,
                                                                         error);
}

void
spice_audio_get_record_volume_info_async (SpiceAudio *audio, GCancellable *cancellable,
                                          SpiceMainChannel *main_channel, GAsyncReadyCallback callback,
                                          gpointer user_data)
{
  g_return_if_fail (audio != NULL);
  SPICE_AUDIO_GET_CLASS (audio)->get_record_volume_info_async (audio, cancellable, main_channel, callback,
                                                               user_data);
}

gboolean
spice_audio_get_record_volume_info_finish (SpiceAudio *audio, GAsyncResult *res, gboolean *mute,
                                           guint8 *nchannels, guint16 **volume, GError **error)
{
  g_return_val_if_fail (audio != NULL, FALSE);
  return SPICE_AUDIO_GET_CLASS (audio)->get_record_volume_info_finish (audio, res, mute, nchannels, volume,
                                                                       error);
}

G_GNUC_INTERNAL void
spice_audio_channel_take_volume (SpiceChannel *channel, const SpiceMsgAudioVolume *vol, guint8 *nchannels,
                                 guint16 **volume)
{
  if (vol->nchannels == 0) {
    g_warning ("spice-server send audio-volume-msg with 0 channels");
    return;
  }
  g_free (*volume);
  *nchannels = vol->nchannels;
  *volume = g_memdup2 (vol->volume, sizeof (guint16) * vol->nchannels);
  g_coroutine_object_notify (G_OBJECT (channel), "volume");
}

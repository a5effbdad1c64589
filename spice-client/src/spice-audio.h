/* SpiceAudio: the library's audio device for a session's playback and
 * record channels; SpiceGstaudio is its GStreamer implementation. */
#ifndef SPICE_AUDIO_H
#define SPICE_AUDIO_H

#include <gio/gio.h>
#include "spice-channel.h"
#include "channel-main.h"

G_BEGIN_DECLS

#define SPICE_TYPE_AUDIO (spice_audio_get_type ())
#define SPICE_AUDIO(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), SPICE_TYPE_AUDIO, SpiceAudio))
#define SPICE_IS_AUDIO(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), SPICE_TYPE_AUDIO))
#define SPICE_AUDIO_CLASS(klass) (G_TYPE_CHECK_CLASS_CAST ((klass), SPICE_TYPE_AUDIO, SpiceAudioClass))
#define SPICE_AUDIO_GET_CLASS(obj) (G_TYPE_INSTANCE_GET_CLASS ((obj), SPICE_TYPE_AUDIO, SpiceAudioClass))

typedef struct _SpiceAudio SpiceAudio;
typedef struct _SpiceAudioClass SpiceAudioClass;
typedef struct _SpiceAudioPrivate SpiceAudioPrivate;

struct _SpiceAudio {
  GObject parent;
  SpiceAudioPrivate *priv;
};

struct _SpiceAudioClass {
  GObjectClass parent_class;

  gboolean (*connect_channel) (SpiceAudio *audio, SpiceChannel *channel);
  void (*get_playback_volume_info_async) (SpiceAudio *audio, GCancellable *cancellable,
                                          SpiceMainChannel *main_channel, GAsyncReadyCallback callback,
                                          gpointer user_data);
  gboolean (*get_playback_volume_info_finish) (SpiceAudio *audio, GAsyncResult *res, gboolean *mute,
                                               guint8 *nchannels, guint16 **volume, GError **error);
  void (*get_record_volume_info_async) (SpiceAudio *audio, GCancellable *cancellable,
                                        SpiceMainChannel *main_channel, GAsyncReadyCallback callback,
                                        gpointer user_data);
  gboolean (*get_record_volume_info_finish) (SpiceAudio *audio, GAsyncResult *res, gboolean *mute,
                                             guint8 *nchannels, guint16 **volume, GError **error);
  gchar _spice_reserved[10 * sizeof (void *)];
};

GType spice_audio_get_type (void);

SpiceAudio *spice_audio_new (SpiceSession *session, GMainContext *context, const char *name);
SpiceAudio *spice_audio_get (SpiceSession *session, GMainContext *context);

void spice_audio_get_playback_volume_info_async (SpiceAudio *audio, GCancellable *cancellable,
                                                 SpiceMainChannel *main_channel, GAsyncReadyCallback callback,
                                                 gpointer user_data);
gboolean spice_audio_get_playback_volume_info_finish (SpiceAudio *audio, GAsyncResult *res, gboolean *mute,
                                                      guint8 *nchannels, guint16 **volume, GError **error);
void spice_audio_get_record_volume_info_async (SpiceAudio *audio, GCancellable *cancellable,
                                               SpiceMainChannel *main_channel, GAsyncReadyCallback callback,
                                               gpointer user_data);
gboolean spice_audio_get_record_volume_info_finish (SpiceAudio *audio, GAsyncResult *res, gboolean *mute,
                                                    guint8 *nchannels, guint16 **volume, GError **error);

#define SPICE_TYPE_GSTAUDIO (spice_gstaudio_get_type ())
#define SPICE_GSTAUDIO(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), SPICE_TYPE_GSTAUDIO, SpiceGstaudio))
#define SPICE_IS_GSTAUDIO(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), SPICE_TYPE_GSTAUDIO))

typedef struct _SpiceGstaudio SpiceGstaudio;
typedef struct _SpiceGstaudioClass SpiceGstaudioClass;
typedef struct _SpiceGstaudioPrivate SpiceGstaudioPrivate;

struct _SpiceGstaudio {
  SpiceAudio parent;
  SpiceGstaudioPrivate *priv;
};

struct _SpiceGstaudioClass {
  SpiceAudioClass parent_class;
  gchar _spice_reserved[4 * sizeof (void *)];
};

GType spice_gstaudio_get_type (void);
SpiceGstaudio *spice_gstaudio_new (SpiceSession *session, GMainContext *context);

G_END_DECLS

#endif

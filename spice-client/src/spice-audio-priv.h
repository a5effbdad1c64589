/* Library-internal parts of the audio back end. */
#ifndef SPICE_AUDIO_PRIV_H
#define SPICE_AUDIO_PRIV_H

#include "spice-audio.h"
#include "messages.h"

G_BEGIN_DECLS

G_GNUC_INTERNAL SpiceAudio *spice_audio_new_priv (SpiceSession *session, GMainContext *context, const char *name);

/* pulsesrc plugin versions whose capture misbehaves: 0.x, 1.0 to 1.13 and
 * 1.14.0 to 1.14.4. FALSE in *parsed when the text is not "%u.%u.%u". */
G_GNUC_INTERNAL gboolean spice_gstaudio_pulsesrc_version_is_bad (const char *version, gboolean *parsed);

/* The playback sink and record source elements (new references), or NULL. */
G_GNUC_INTERNAL gpointer spice_gstaudio_get_playback_sink (SpiceGstaudio *audio);
G_GNUC_INTERNAL gpointer spice_gstaudio_get_record_source (SpiceGstaudio *audio);

/* The bytes of playback audio that may wait in the pipeline's source (and as
 * many again in its queue) for a stream of 16-bit samples: two seconds of
 * it, at most 8 MiB. */
G_GNUC_INTERNAL guint64 spice_gstaudio_playback_waiting_bytes (guint rate, guint channels);

/* A server's volume message for a playback or record channel: the levels of
 * its channels replace *volume and "volume" is notified; a message without
 * channels is refused with a warning. */
G_GNUC_INTERNAL void spice_audio_channel_take_volume (SpiceChannel *channel, const SpiceMsgAudioVolume *vol,
                                                      guint8 *nchannels, guint16 **volume);

G_END_DECLS

#endif

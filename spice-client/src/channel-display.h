/* SpiceDisplayChannel: the drawing surfaces of one display, kept as software
 * canvases, with video streams, monitors configuration and change signals. */
#ifndef SPICE_CHANNEL_DISPLAY_H
#define SPICE_CHANNEL_DISPLAY_H

#include "spice-channel.h"

G_BEGIN_DECLS

#define SPICE_TYPE_DISPLAY_CHANNEL (spice_display_channel_get_type ())
#define SPICE_DISPLAY_CHANNEL(obj) \
  (G_TYPE_CHECK_INSTANCE_CAST ((obj), SPICE_TYPE_DISPLAY_CHANNEL, SpiceDisplayChannel))
#define SPICE_IS_DISPLAY_CHANNEL(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), SPICE_TYPE_DISPLAY_CHANNEL))

#define SPICE_TYPE_GL_SCANOUT (spice_gl_scanout_get_type ())

typedef struct _SpiceDisplayChannel SpiceDisplayChannel;
typedef struct _SpiceDisplayChannelClass SpiceDisplayChannelClass;
typedef struct _SpiceDisplayChannelPrivate SpiceDisplayChannelPrivate;

struct _SpiceDisplayChannel {
  SpiceChannel parent;
  SpiceDisplayChannelPrivate *priv;
};

struct _SpiceDisplayChannelClass {
  SpiceChannelClass parent_class;

  void (*display_primary_create) (SpiceChannel *channel, gint format, gint width, gint height,
                                  gint stride, gint shmid, gpointer data);
  void (*display_primary_destroy) (SpiceChannel *channel);
  void (*display_invalidate) (SpiceChannel *channel, gint x, gint y, gint w, gint h);
  void (*display_mark) (SpiceChannel *channel, gboolean mark);

  gchar _spice_reserved[8 * sizeof (void *)];
};

/* The primary surface as an application reads it: pixels stay owned by the
 * channel and change under "display-invalidate". */
typedef struct _SpiceDisplayPrimary {
  gint format;
  gint width;
  gint height;
  gint stride;
  gint shmid;
  guint8 *data;
  gboolean marked;
} SpiceDisplayPrimary;

typedef struct _SpiceDisplayMonitorConfig {
  guint id;
  guint surface_id;
  guint x;
  guint y;
  guint width;
  guint height;
} SpiceDisplayMonitorConfig;

typedef struct _SpiceGlScanout {
  gint fd;
  guint32 width;
  guint32 height;
  guint32 stride;
  guint32 format;
  gboolean y0top;
} SpiceGlScanout;

GType spice_display_channel_get_type (void);
GType spice_gl_scanout_get_type (void);
void spice_gl_scanout_free (SpiceGlScanout *scanout);

gboolean spice_display_channel_get_primary (SpiceChannel *channel, guint32 surface_id,
                                            SpiceDisplayPrimary *primary);
void spice_display_channel_change_preferred_compression (SpiceChannel *channel, gint compression);
void spice_display_channel_change_preferred_video_codec_type (SpiceChannel *channel, gint codec_type);
gboolean spice_display_channel_change_preferred_video_codec_types (SpiceChannel *channel,
                                                                   const gint *codecs, gsize ncodecs,
                                                                   GError **err);
const SpiceGlScanout *spice_display_channel_get_gl_scanout (SpiceDisplayChannel *channel);
void spice_display_channel_gl_draw_done (SpiceDisplayChannel *channel);
void spice_display_set_target_bitrate (SpiceDisplayChannel *display_channel, gint target_bitrate);

/* older names of the same functions */
gboolean spice_display_get_primary (SpiceChannel *channel, guint32 surface_id,
                                    SpiceDisplayPrimary *primary);
void spice_display_change_preferred_compression (SpiceChannel *channel, gint compression);
void spice_display_change_preferred_video_codec_type (SpiceChannel *channel, gint codec_type);
const SpiceGlScanout *spice_display_get_gl_scanout (SpiceDisplayChannel *channel);
void spice_display_gl_draw_done (SpiceDisplayChannel *channel);

G_END_DECLS

#endif

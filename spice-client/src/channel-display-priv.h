/* Library-internal state of the display channel, its video streams and
 * their decoders. */
#ifndef CHANNEL_DISPLAY_PRIV_H
#define CHANNEL_DISPLAY_PRIV_H

#include <pixman.h>

#include "channel-display.h"
#include "spice-channel-priv.h"
#include "spice-session-priv.h"
#include "display-cache.h"
#include "display-canvas.h"

G_BEGIN_DECLS

/* Frames address streams with an 8-bit id: no stream id at or above this is
 * accepted from a create message. */
#define DISPLAY_MAX_STREAMS 256u
/* Largest surface accepted from a server, in pixels per side and bytes. */
#define DISPLAY_MAX_SURFACE_SIDE 16384u
#define DISPLAY_MAX_SURFACE_BYTES (512u * 1024u * 1024u)
/* The palettes a display channel keeps for the server, in bytes (16 of head
 * and 4 a colour each). The client announces no size for them; the images
 * that use a palette index at most 256 colours (1,040 bytes), so 16 MiB hold
 * some 16,000 of those. Past it a palette is not kept (said at the 1st,
 * 2nd, 4th... refusal) and an image asking for it is refused. */
#define DISPLAY_PALETTE_CACHE_BYTES (16u * 1024u * 1024u)
/* The frames the streams of a display channel keep until their time comes,
 * in bytes of frame data and DISPLAY_FRAME_RECORD_BYTES of record each: an
 * MJPEG stream's queue (beside the next frame, which waits on its timer), a
 * GStreamer stream's frames waiting for its pipeline and those inside it
 * until they are shown. A server stamps them at most a few hundred
 * milliseconds ahead, so 64 MiB hold more than a second of 60 frames of
 * 1 MiB. Past it the stream's oldest waiting frames are dropped, or the new
 * one when the stream has none it can drop (said at the 1st, 2nd, 4th...
 * drop of the channel). */
#define DISPLAY_STREAM_QUEUE_BYTES (64u * 1024u * 1024u)
#define DISPLAY_FRAME_RECORD_BYTES 256u

typedef struct {
  guint32 surface_id;
  gboolean primary;
  gboolean streaming_mode;
  guint32 format;
  guint32 width, height;
  guint32 stride;
  guint32 size;
  guint8 *data;
  DisplayCanvas *canvas;
  GlzDecoder *glz_decoder;
  ZlibDecoder *zlib_decoder;
  JpegDecoder *jpeg_decoder;
  /* the session's budget the pixels are counted in (a reference) */
  SpiceSurfaceBudget *budget;
  /* the session's count of refused drawing commands (a reference) */
  CanvasRefusals *refusals;
} DisplaySurface;

typedef struct _SpiceFrame {
  guint32 mm_time;
  /* the frame's size as the server announced it (the sized message's, else
   * the stream's): no decoder takes a larger frame */
  guint32 width, height;
  SpiceRect dest;
  guint8 *data;
  guint32 size;
  SpiceMsgIn *msg;
} SpiceFrame;

typedef struct _DisplayStream DisplayStream;
typedef struct VideoDecoder VideoDecoder;

struct VideoDecoder {
  void (*destroy) (VideoDecoder *decoder);
  void (*reschedule) (VideoDecoder *decoder);
  gboolean (*queue_frame) (VideoDecoder *decoder, SpiceFrame *frame, int margin);
  guint32 codec_type;
  DisplayStream *stream;
  /* of the frames waiting for their time; a GStreamer stream's frames go
   * on its streaming threads too, so it changes through
   * stream_count_queued_bytes only */
  guint64 queued_bytes;
};

typedef struct {
  guint32 len;
  guint32 start_mm_time;
  guint32 duration;
} DropsSequenceStats;

typedef struct {
  guint32 value;
  guint32 sum;
  guint32 count;
} SlidingWindowAverage;

struct _DisplayStream {
  guint32 id;
  guint8 flags;
  /* size of the stream's frames, from its create message */
  guint32 frame_width, frame_height;
  /* a frame larger than announced was refused and said so */
  gboolean oversized_warned;
  SpiceRect dest;
  DisplaySurface *surface;
  pixman_region32_t region;
  gboolean have_region;
  VideoDecoder *video_decoder;
  SpiceChannel *channel;

  guint32 first_frame_mm_time;
  guint32 num_drops_on_receive;
  guint64 delay_sum;
  /* also counted from GStreamer's streaming threads */
  gint num_drops_on_playback;
  guint32 num_input_frames;
  DropsSequenceStats cur_drops_seq_stats;
  GArray *drops_seqs_stats_arr;
  guint32 playback_sync_drops_seq_len;

  gboolean report_is_active;
  guint32 report_id;
  guint32 report_max_window;
  guint32 report_timeout;
  gint64 report_start_time;
  guint32 report_start_frame_time;
  guint32 report_num_frames;
  guint32 report_num_drops;
  guint32 report_drops_seq_len;
  /* also counted from GStreamer's streaming threads */
  gint report_late_schedule_drops;

  SlidingWindowAverage display_cost;
  SlidingWindowAverage lead_time;
  SlidingWindowAverage slack;
};

/* Sees every message the display channel handles (type, raw body), before
 * it is handled: a recorder of sessions for replays. */
typedef void (*DisplayMessageRecorder) (guint16 type, const guint8 *body, guint32 size, gpointer data);

struct _SpiceDisplayChannelPrivate {
  GHashTable *surfaces;
  DisplaySurface *primary;
  DisplayCache *images;
  DisplayCache *palettes;
  struct { gconstpointer ops; SpiceDisplayChannel *channel; } image_cache;
  struct { gconstpointer ops; SpiceDisplayChannel *channel; } palette_cache;
  struct { gconstpointer ops; SpiceDisplayChannel *channel; } image_surfaces;
  GlzDecoderWindow *glz_window;
  DisplayStream **streams;
  guint nstreams;
  gboolean mark;
  guint mark_false_event_id;
  /* Decoded pixels of the MJPEG streams: one buffer for all of them, as
   * each frame is decoded and drawn at once on the main loop. */
  guint8 *stream_pixels;
  guint32 stream_pixels_size;
  GArray *monitors;
  guint monitors_max;
  gboolean enable_adaptive_streaming;
  gboolean report_mutable;
  gboolean stream_mm_time;
  guint16 last_mm_offset;
  SpiceGlScanout scanout;
  gulong mm_time_reset_id;
  DisplayMessageRecorder recorder;
  gpointer recorder_data;
  /* drawing messages for surfaces the channel does not have (never made,
   * refused, destroyed), for warnings at the 1st, 2nd, 4th... */
  guint missing_surface_draws;
  /* frames dropped as a stream's queue was full, for warnings at the 1st, 2nd, 4th... */
  guint queue_drops;
  /* of all its streams' queues, through stream_count_queued_bytes (GStreamer's
   * streaming threads take frames out of it) */
  guint64 queued_frame_bytes;
};

G_GNUC_INTERNAL void display_channel_set_recorder (SpiceDisplayChannel *channel, DisplayMessageRecorder recorder,
                                                   gpointer data);

/* display channel services for streams */
G_GNUC_INTERNAL DisplaySurface *display_find_surface (SpiceDisplayChannel *channel, guint32 surface_id);
G_GNUC_INTERNAL void display_send_latency_answer (SpiceChannel *channel, guint32 trace, int kind, guint32 id);
G_GNUC_INTERNAL void display_emit_invalidate (SpiceChannel *channel, gboolean from_coroutine,
                                              gint x, gint y, gint w, gint h);
G_GNUC_INTERNAL gboolean display_emit_gst_video_overlay (SpiceChannel *channel, gpointer pipeline);

/* streams (channel-display-stream.c) */
G_GNUC_INTERNAL void display_handle_stream_create (SpiceChannel *channel, SpiceMsgIn *in);
G_GNUC_INTERNAL void display_handle_stream_data (SpiceChannel *channel, SpiceMsgIn *in);
G_GNUC_INTERNAL void display_handle_stream_clip (SpiceChannel *channel, SpiceMsgIn *in);
G_GNUC_INTERNAL void display_handle_stream_destroy (SpiceChannel *channel, SpiceMsgIn *in);
G_GNUC_INTERNAL void display_handle_stream_destroy_all (SpiceChannel *channel, SpiceMsgIn *in);
G_GNUC_INTERNAL void display_handle_stream_activate_report (SpiceChannel *channel, SpiceMsgIn *in);
G_GNUC_INTERNAL void display_streams_clear (SpiceChannel *channel);
G_GNUC_INTERNAL void display_streams_reschedule (SpiceChannel *channel);
G_GNUC_INTERNAL void display_streams_drop_surface (SpiceChannel *channel, gconstpointer surface);

G_GNUC_INTERNAL guint32 stream_get_time (DisplayStream *st, gint64 now_us);
G_GNUC_INTERNAL void stream_dropped_frame_on_playback (DisplayStream *st);
G_GNUC_INTERNAL void stream_display_frame (DisplayStream *st, SpiceFrame *frame, guint32 width,
                                           guint32 height, int stride, guint8 *data);
G_GNUC_INTERNAL gboolean hand_pipeline_to_widget (DisplayStream *st, gpointer pipeline);
G_GNUC_INTERNAL void stream_sliding_window_average_ucalc (SlidingWindowAverage *avg, guint32 value,
                                                          guint32 window);
G_GNUC_INTERNAL void stream_sliding_window_average_scalc (SlidingWindowAverage *avg, gint32 value,
                                                          guint32 window);
G_GNUC_INTERNAL void spice_frame_free (SpiceFrame *frame);
/* What a frame costs while it waits for its time: its data and a record. */
G_GNUC_INTERNAL guint64 stream_frame_queued_bytes (const SpiceFrame *frame);
/* Adds `bytes` (less than 0 to take away) to the decoder's and its channel's
 * queued bytes; from any thread. */
G_GNUC_INTERNAL void stream_count_queued_bytes (VideoDecoder *decoder, gint64 bytes);
/* The bytes the streams of the stream's channel hold waiting, for the bound
 * DISPLAY_STREAM_QUEUE_BYTES. */
G_GNUC_INTERNAL guint64 stream_channel_queued_bytes (DisplayStream *st);
/* Counts a frame dropped for the queues' bound (the "oldest" waiting or the
 * "newest" one, as `which` says) for the stream, said at the channel's 1st,
 * 2nd, 4th... drop with the bytes the frames would have taken. */
G_GNUC_INTERNAL void stream_dropped_for_room (DisplayStream *st, guint64 wanted, const char *which);

/* decoders */
G_GNUC_INTERNAL VideoDecoder *create_mjpeg_decoder (int codec_type, DisplayStream *stream);
G_GNUC_INTERNAL VideoDecoder *create_gstreamer_decoder (int codec_type, DisplayStream *stream,
                                                        gint64 now_us);
G_GNUC_INTERNAL gboolean gstvideo_has_codec (int codec_type);
G_GNUC_INTERNAL const char *gstvideo_codec_name (int codec_type);

/* Largest decoded MJPEG frame, in bytes. */
#define MJPEG_MAX_FRAME_BYTES (256u * 1024u * 1024u)
/* One libjpeg decompressor with a recovering error manager. */
typedef struct MJpegCodec MJpegCodec;
G_GNUC_INTERNAL MJpegCodec *mjpeg_codec_new (void);
G_GNUC_INTERNAL void mjpeg_codec_free (MJpegCodec *codec);
typedef enum {
  MJPEG_FRAME_DECODED,
  /* not a frame that can be decoded; the codec warned */
  MJPEG_FRAME_BROKEN,
  /* its header is larger than the caller takes: nothing was allocated, no
   * warning, `*width` and `*height` hold the header's size */
  MJPEG_FRAME_TOO_LARGE,
} MJpegFrameResult;
/* Decodes one JPEG frame of at most max_width x max_height pixels into
 * `*out` (replaced by a buffer of exactly the frame's size when too small;
 * `*out_size` its size), 32-bit BGRx rows top-down. */
G_GNUC_INTERNAL MJpegFrameResult mjpeg_codec_decode (MJpegCodec *codec, const guint8 *data, gsize size,
                                                     guint32 max_width, guint32 max_height, guint8 **out,
                                                     guint32 *out_size, guint32 *width, guint32 *height);

G_END_DECLS

#endif

/* The built-in decoder of MJPEG video streams: frames wait in a queue, each
 * is decoded with libjpeg when its display time comes and written into the
 * stream's surface. Everything runs on the main-loop thread, so the streams
 * of a channel decode into one buffer of the channel's. */
#include <setjmp.h>
#include <stdio.h>
#include <string.h>

#include <jpeglib.h>

#include "channel-display-priv.h"

/* ------------------------------------------------------------------ */
/* one JPEG frame */

struct MJpegCodec {
  struct jpeg_decompress_struct cinfo;
  struct jpeg_error_mgr err;
  struct jpeg_source_mgr src;
  jmp_buf recover;
  char message[JMSG_LENGTH_MAX];
  const guint8 *data;
  gsize size;
};

static void
codec_error_exit (j_common_ptr cinfo)
{
  MJpegCodec *codec = (MJpegCodec *) cinfo->client_data;

  cinfo->err->format_message (cinfo, codec->message);
  longjmp (codec->recover, 1);
}

static void
codec_output_message (j_common_ptr cinfo)
{
  char text[JMSG_LENGTH_MAX];

  cinfo->err->format_message (cinfo, text);
  SPICE_DEBUG ("mjpeg: %s", text);
}

static void
src_init (j_decompress_ptr cinfo)
{
  MJpegCodec *codec = (MJpegCodec *) cinfo->client_data;

  cinfo->src->next_input_byte = codec->data;
  cinfo->src->bytes_in_buffer = codec->size;
}

/* The whole frame was given at once: asking for more means it is cut
 * short. The frame is refused rather than decoded from made-up data. */
static boolean
src_fill (j_decompress_ptr cinfo)
{
  MJpegCodec *codec = (MJpegCodec *) cinfo->client_data;

  g_strlcpy (codec->message, "need more input data", sizeof (codec->message));
  longjmp (codec->recover, 1);
  return FALSE;
}

static void
src_skip (j_decompress_ptr cinfo, long num_bytes)
{
  if (num_bytes <= 0)
    return;
  if ((gsize) num_bytes > cinfo->src->bytes_in_buffer)
    num_bytes = (long) cinfo->src->bytes_in_buffer;
  cinfo->src->next_input_byte += num_bytes;
  cinfo->src->bytes_in_buffer -= (gsize) num_bytes;
}

static void
src_term (j_decompress_ptr cinfo)
{
  (void) cinfo;
}

G_GNUC_INTERNAL MJpegCodec *
mjpeg_codec_new (void)
{
  MJpegCodec *codec = g_new0 (MJpegCodec, 1);

  codec->cinfo.err = jpeg_std_error (&codec->err);
  codec->err.error_exit = codec_error_exit;
  codec->err.output_message = codec_output_message;
  codec->cinfo.client_data = codec;
  jpeg_create_decompress (&codec->cinfo);
  codec->src.init_source = src_init;
  codec->src.fill_input_buffer = src_fill;
  codec->src.skip_input_data = src_skip;
  codec->src.resync_to_restart = jpeg_resync_to_restart;
  codec->src.term_source = src_term;
  codec->cinfo.src = &codec->src;
  return codec;
}

G_GNUC_INTERNAL void
mjpeg_codec_free (MJpegCodec *codec)
{
  if (codec == NULL)
    return;
  jpeg_destroy_decompress (&codec->cinfo);
  g_free (codec);
}

G_GNUC_INTERNAL MJpegFrameResult
mjpeg_codec_decode (MJpegCodec *codec, const guint8 *data, gsize size, guint32 max_width, guint32 max_height,
                    guint8 **out, guint32 *out_size, guint32 *width, guint32 *height)
{
  struct jpeg_decompress_struct *cinfo = &codec->cinfo;
  /* volatile: read after a longjmp back into this frame */
  guint8 *volatile buffer = *out;
  volatile guint32 buffer_size = *out_size;
  guint64 frame_bytes;

  if (data == NULL || size == 0) {
    g_warning ("mjpeg: empty frame refused");
    return MJPEG_FRAME_BROKEN;
  }
  codec->data = data;
  codec->size = size;
  if (setjmp (codec->recover)) {
    g_warning ("mjpeg: frame refused: %s", codec->message);
    jpeg_abort_decompress (cinfo);
    *out = buffer;
    *out_size = buffer_size;
    return MJPEG_FRAME_BROKEN;
  }
  /* the source manager restarts from the frame's first byte */
  cinfo->src->bytes_in_buffer = 0;
  cinfo->src->next_input_byte = NULL;
  src_init (cinfo);
  jpeg_read_header (cinfo, TRUE);

  /* the buffer is sized from the header: a frame larger than announced
   * never gets one */
  if (cinfo->image_width > max_width || cinfo->image_height > max_height) {
    *width = cinfo->image_width;
    *height = cinfo->image_height;
    jpeg_abort_decompress (cinfo);
    return MJPEG_FRAME_TOO_LARGE;
  }
  frame_bytes = (guint64) cinfo->image_width * cinfo->image_height * 4;
  if (cinfo->image_width == 0 || cinfo->image_height == 0 || frame_bytes > MJPEG_MAX_FRAME_BYTES) {
    g_snprintf (codec->message, sizeof (codec->message), "%ux%u is outside the frame limits",
                cinfo->image_width, cinfo->image_height);
    longjmp (codec->recover, 1);
  }
  if (buffer_size < frame_bytes) {
    g_free (buffer);
    buffer_size = 0;
    buffer = g_try_malloc (frame_bytes);
    if (buffer == NULL) {
      g_strlcpy (codec->message, "no memory for the frame", sizeof (codec->message));
      longjmp (codec->recover, 1);
    }
    buffer_size = (guint32) frame_bytes;
  }

  cinfo->out_color_space = JCS_EXT_BGRX;
  cinfo->dct_method = JDCT_IFAST;
  cinfo->do_fancy_upsampling = FALSE;
  cinfo->do_block_smoothing = FALSE;
  cinfo->dither_mode = JDITHER_ORDERED;
  jpeg_start_decompress (cinfo);
  if (cinfo->output_width != cinfo->image_width || cinfo->output_height != cinfo->image_height ||
      cinfo->output_components != 4) {
    g_strlcpy (codec->message, "unexpected output geometry", sizeof (codec->message));
    longjmp (codec->recover, 1);
  }
  while (cinfo->output_scanline < cinfo->output_height) {
    JSAMPROW rows[4];
    int n = MIN (MAX (cinfo->rec_outbuf_height, 1), 4);
    for (int i = 0; i < n; i++) {
      guint32 row = MIN (cinfo->output_scanline + (guint32) i, cinfo->output_height - 1);
      rows[i] = buffer + (gsize) row * cinfo->output_width * 4;
    }
    if (jpeg_read_scanlines (cinfo, rows, (JDIMENSION) n) == 0) {
      g_strlcpy (codec->message, "no scanlines decoded", sizeof (codec->message));
      longjmp (codec->recover, 1);
    }
  }
  jpeg_finish_decompress (cinfo);
  *width = cinfo->output_width;
  *height = cinfo->output_height;
  *out = buffer;
  *out_size = buffer_size;
  return MJPEG_FRAME_DECODED;
}

/* ------------------------------------------------------------------ */
/* the stream decoder */

typedef struct {
  VideoDecoder base;
  MJpegCodec *codec;
  GQueue *msgq;
  SpiceFrame *cur_frame;
  guint timer_id;
} MJpegDecoder;

static void mjpeg_decoder_schedule (MJpegDecoder *decoder);

static guint64
frame_bytes (const SpiceFrame *frame)
{
  return stream_frame_queued_bytes (frame);
}

/* Counts queued bytes in the stream's queue and in the channel's total. */
static void
mjpeg_decoder_count (MJpegDecoder *decoder, gint64 bytes)
{
  stream_count_queued_bytes (&decoder->base, bytes);
}

/* The oldest frame of the queue, no longer counted in it. */
static SpiceFrame *
mjpeg_decoder_pop (MJpegDecoder *decoder)
{
  SpiceFrame *frame = g_queue_pop_head (decoder->msgq);

  if (frame != NULL)
    mjpeg_decoder_count (decoder, -(gint64) frame_bytes (frame));
  return frame;
}

static gboolean
mjpeg_decoder_decode_frame (gpointer data)
{
  MJpegDecoder *decoder = data;
  DisplayStream *st = decoder->base.stream;
  SpiceFrame *frame = decoder->cur_frame;
  SpiceDisplayChannelPrivate *c = SPICE_DISPLAY_CHANNEL (st->channel)->priv;
  gint64 t0 = g_get_monotonic_time ();
  guint32 width = 0, height = 0;

  decoder->cur_frame = NULL;
  decoder->timer_id = 0;
  switch (mjpeg_codec_decode (decoder->codec, frame->data, frame->size, frame->width, frame->height,
                              &c->stream_pixels, &c->stream_pixels_size, &width, &height)) {
  case MJPEG_FRAME_DECODED:
    stream_display_frame (st, frame, width, height, 0, c->stream_pixels);
    break;
  case MJPEG_FRAME_TOO_LARGE:
    if (!st->oversized_warned) {
      g_warning ("stream %u: a frame of %ux%u is larger than the stream's %ux%u, dropped", st->id, width,
                 height, frame->width, frame->height);
      st->oversized_warned = TRUE;
    }
    stream_dropped_frame_on_playback (st);
    break;
  case MJPEG_FRAME_BROKEN:
  default:
    stream_dropped_frame_on_playback (st);
    break;
  }
  spice_frame_free (frame);
  mjpeg_decoder_schedule (decoder);
  stream_sliding_window_average_ucalc (&st->display_cost, (guint32) (g_get_monotonic_time () - t0), 10);
  return G_SOURCE_REMOVE;
}

static void
mjpeg_decoder_schedule (MJpegDecoder *decoder)
{
  DisplayStream *st = decoder->base.stream;
  guint32 now = stream_get_time (st, g_get_monotonic_time ());
  SpiceFrame *frame = decoder->cur_frame;

  if (decoder->timer_id != 0)
    return;
  decoder->cur_frame = NULL;
  if (frame == NULL)
    frame = mjpeg_decoder_pop (decoder);
  while (frame != NULL) {
    gint32 delay = (gint32) (frame->mm_time - now);
    gint32 cost = (gint32) st->display_cost.value / 1000;

    if (delay >= 0) {
      stream_sliding_window_average_ucalc (&st->lead_time, (guint32) delay, 10);
      stream_sliding_window_average_scalc (&st->slack, delay - cost, 10);
    }
    if (delay >= MAX (cost, 0)) {
      decoder->cur_frame = frame;
      decoder->timer_id = g_timeout_add ((guint) (delay - cost), mjpeg_decoder_decode_frame, decoder);
      return;
    }
    g_atomic_int_inc (&st->report_late_schedule_drops);
    SPICE_DEBUG ("%s: rendering too late by %d-%u=%d ms (client=%" G_GUINT64_FORMAT " server=%u mm_msg=%u), "
                 "dropping", __FUNCTION__, delay, (guint32) cost, delay - cost,
                 (guint64) g_get_monotonic_time () / 1000, now, frame->mm_time);
    stream_dropped_frame_on_playback (st);
    spice_frame_free (frame);
    frame = mjpeg_decoder_pop (decoder);
  }
}

static void
mjpeg_decoder_drop_queue (MJpegDecoder *decoder)
{
  if (decoder->timer_id != 0) {
    g_source_remove (decoder->timer_id);
    decoder->timer_id = 0;
  }
  g_clear_pointer (&decoder->cur_frame, spice_frame_free);
  g_queue_clear_full (decoder->msgq, (GDestroyNotify) spice_frame_free);
  mjpeg_decoder_count (decoder, -(gint64) decoder->base.queued_bytes);
}

static gboolean
mjpeg_decoder_queue_frame (VideoDecoder *video_decoder, SpiceFrame *frame, int margin)
{
  MJpegDecoder *decoder = (MJpegDecoder *) video_decoder;
  SpiceFrame *last = g_queue_peek_tail (decoder->msgq);

  if (last != NULL && (gint32) (last->mm_time - frame->mm_time) > 0) {
    SPICE_DEBUG ("new-frame-time < last-frame-time (%u < %u): resetting stream", frame->mm_time,
                 last->mm_time);
    mjpeg_decoder_drop_queue (decoder);
  }
  if (margin < 0) {
    SPICE_DEBUG ("dropping a late MJPEG frame");
    spice_frame_free (frame);
    return TRUE;
  }
  /* a server stamping its frames far ahead fills the queues: the stream's
   * oldest go, or the new one when the stream has none waiting */
  {
    DisplayStream *st = decoder->base.stream;
    while (!g_queue_is_empty (decoder->msgq) &&
           stream_channel_queued_bytes (st) + frame_bytes (frame) > DISPLAY_STREAM_QUEUE_BYTES) {
      guint64 wanted = stream_channel_queued_bytes (st) + frame_bytes (frame);
      stream_dropped_for_room (st, wanted, "oldest");
      spice_frame_free (mjpeg_decoder_pop (decoder));
    }
    if (stream_channel_queued_bytes (st) + frame_bytes (frame) > DISPLAY_STREAM_QUEUE_BYTES) {
      stream_dropped_for_room (st, stream_channel_queued_bytes (st) + frame_bytes (frame), "newest");
      spice_frame_free (frame);
      return TRUE;
    }
  }
  g_queue_push_tail (decoder->msgq, frame);
  mjpeg_decoder_count (decoder, (gint64) frame_bytes (frame));
  if (decoder->timer_id == 0)
    mjpeg_decoder_schedule (decoder);
  return TRUE;
}

static void
mjpeg_decoder_reschedule (VideoDecoder *video_decoder)
{
  MJpegDecoder *decoder = (MJpegDecoder *) video_decoder;

  SPICE_DEBUG ("%s", __FUNCTION__);
  if (decoder->timer_id != 0) {
    g_source_remove (decoder->timer_id);
    decoder->timer_id = 0;
  }
  mjpeg_decoder_schedule (decoder);
}

static void
mjpeg_decoder_destroy (VideoDecoder *video_decoder)
{
  MJpegDecoder *decoder = (MJpegDecoder *) video_decoder;

  mjpeg_decoder_drop_queue (decoder);
  g_queue_free (decoder->msgq);
  mjpeg_codec_free (decoder->codec);
  g_free (decoder);
}

G_GNUC_INTERNAL VideoDecoder *
create_mjpeg_decoder (int codec_type, DisplayStream *stream)
{
  MJpegDecoder *decoder;

  g_return_val_if_fail (codec_type == SPICE_VIDEO_CODEC_TYPE_MJPEG, NULL);
  decoder = g_new0 (MJpegDecoder, 1);
  decoder->base.destroy = mjpeg_decoder_destroy;
  decoder->base.reschedule = mjpeg_decoder_reschedule;
  decoder->base.queue_frame = mjpeg_decoder_queue_frame;
  decoder->base.codec_type = (guint32) codec_type;
  decoder->base.stream = stream;
  decoder->msgq = g_queue_new ();
  decoder->codec = mjpeg_codec_new ();
  hand_pipeline_to_widget (stream, NULL);
  return &decoder->base;
}

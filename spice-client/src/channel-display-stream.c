/* Video streams of the display channel: creation, frames with their timing
 * margin, clipping, statistics and stream reports. */
#include <string.h>

#include "channel-display-priv.h"
#include "spice-session-priv.h"
#include "channel-playback.h"
#include "channel-playback-priv.h"

/* The session's playback channel, when there is one: streams follow its
 * latency so that video and sound play together. */
static SpicePlaybackChannel *
session_playback (SpiceSession *session)
{
  SpiceChannel *channel = session != NULL ? spice_session_find_channel (session, SPICE_CHANNEL_PLAYBACK) : NULL;
  return channel != NULL ? SPICE_PLAYBACK_CHANNEL (channel) : NULL;
}

static gboolean
session_playback_active (SpiceSession *session)
{
  SpicePlaybackChannel *playback = session_playback (session);
  return playback != NULL && spice_playback_channel_is_active (playback);
}

static guint32
session_playback_latency (SpiceSession *session)
{
  SpicePlaybackChannel *playback = session_playback (session);
  return playback != NULL ? spice_playback_channel_get_latency (playback) : 0;
}

static void
session_sync_playback_latency (SpiceSession *session)
{
  SpicePlaybackChannel *playback = session_playback (session);
  if (playback != NULL && spice_playback_channel_is_active (playback))
    spice_playback_channel_sync_latency (playback);
}

/* ------------------------------------------------------------------ */
/* averages */

G_GNUC_INTERNAL void
stream_sliding_window_average_ucalc (SlidingWindowAverage *avg, guint32 value, guint32 window)
{
  if (avg->count == window) {
    avg->sum = avg->sum * (window - 1) / window + value;
    avg->value = avg->sum / window;
  } else if (avg->count > 0) {
    avg->count++;
    avg->sum += value;
    avg->value = avg->sum / avg->count;
  } else {
    avg->count = 1;
    avg->value = avg->sum = value;
  }
}

G_GNUC_INTERNAL void
stream_sliding_window_average_scalc (SlidingWindowAverage *avg, gint32 value, guint32 window)
{
  gint32 sum = (gint32) avg->sum, w = (gint32) window;

  if (avg->count == window) {
    sum = sum * (w - 1) / w + value;
    avg->sum = (guint32) sum;
    avg->value = (guint32) (sum / w);
  } else if (avg->count > 0) {
    avg->count++;
    sum += value;
    avg->sum = (guint32) sum;
    avg->value = (guint32) (sum / (gint32) avg->count);
  } else {
    avg->count = 1;
    avg->value = avg->sum = (guint32) value;
  }
}

/* ------------------------------------------------------------------ */
/* frames */

G_GNUC_INTERNAL void
spice_frame_free (SpiceFrame *frame)
{
  if (frame == NULL)
    return;
  spice_msg_in_unref (frame->msg);
  g_free (frame);
}

G_GNUC_INTERNAL guint64
stream_frame_queued_bytes (const SpiceFrame *frame)
{
  return (guint64) frame->size + DISPLAY_FRAME_RECORD_BYTES;
}

G_GNUC_INTERNAL void
stream_count_queued_bytes (VideoDecoder *decoder, gint64 bytes)
{
  SpiceDisplayChannelPrivate *c = SPICE_DISPLAY_CHANNEL (decoder->stream->channel)->priv;

  __atomic_add_fetch (&decoder->queued_bytes, (guint64) bytes, __ATOMIC_RELAXED);
  __atomic_add_fetch (&c->queued_frame_bytes, (guint64) bytes, __ATOMIC_RELAXED);
}

G_GNUC_INTERNAL guint64
stream_channel_queued_bytes (DisplayStream *st)
{
  SpiceDisplayChannelPrivate *c = SPICE_DISPLAY_CHANNEL (st->channel)->priv;

  return __atomic_load_n (&c->queued_frame_bytes, __ATOMIC_RELAXED);
}

G_GNUC_INTERNAL void
stream_dropped_for_room (DisplayStream *st, guint64 wanted, const char *which)
{
  SpiceDisplayChannelPrivate *c = SPICE_DISPLAY_CHANNEL (st->channel)->priv;
  guint n = ++c->queue_drops;

  if (n != 0 && (n & (n - 1)) == 0)
    g_warning ("stream %u: frames waiting for their time would take %" G_GUINT64_FORMAT
               " KiB, more than %u KiB: the %s is dropped (%u dropped so far)", st->id, wanted >> 10,
               DISPLAY_STREAM_QUEUE_BYTES >> 10, which, n);
  stream_dropped_frame_on_playback (st);
}

G_GNUC_INTERNAL guint32
stream_get_time (DisplayStream *st, gint64 now_us)
{
  SpiceSession *session = spice_channel_get_session (st->channel);
  return session != NULL ? spice_session_get_mm_time (session, now_us) : 0;
}

G_GNUC_INTERNAL void
stream_dropped_frame_on_playback (DisplayStream *st)
{
  g_atomic_int_inc (&st->num_drops_on_playback);
}

G_GNUC_INTERNAL void
stream_display_frame (DisplayStream *st, SpiceFrame *frame, guint32 width, guint32 height, int stride,
                      guint8 *data)
{
  guint8 *rows = data;
  gint64 row_bytes = (gint64) width * 4;

  if (st->surface == NULL || st->surface->canvas == NULL || width == 0 || height == 0 ||
      width > G_MAXINT32 || height > G_MAXINT32)
    return;
  if (stride == 0)
    stride = (int) row_bytes;
  if (stride < row_bytes)
    return;
  if (!(st->flags & SPICE_STREAM_FLAGS_TOP_DOWN)) {
    rows = data + (gsize) stride * (height - 1);
    stride = -stride;
  }
  SPICE_DEBUG ("stream %u: %ux%u frame shown", st->id, width, height);
  display_canvas_put_image (st->surface->canvas, &frame->dest, rows, (gint) width, (gint) height, stride,
                            st->have_region ? &st->region : NULL);
  if (st->surface->primary)
    display_emit_invalidate (st->channel, FALSE, frame->dest.left, frame->dest.top,
                             (gint) ((gint64) frame->dest.right - frame->dest.left),
                             (gint) ((gint64) frame->dest.bottom - frame->dest.top));
}

G_GNUC_INTERNAL gboolean
hand_pipeline_to_widget (DisplayStream *st, gpointer pipeline)
{
  if (st->surface == NULL || !st->surface->streaming_mode)
    return FALSE;
  return display_emit_gst_video_overlay (st->channel, pipeline);
}

/* ------------------------------------------------------------------ */
/* stream table */

static void
report_invalid_stream (SpiceChannel *channel, guint32 id)
{
  SpiceDisplayChannelPrivate *c = SPICE_DISPLAY_CHANNEL (channel)->priv;
  SpiceMsgOut *out;

  g_warning ("notify the server that stream %u does not exist", id);
  /* The short answer has room for an 8-bit id only: a larger one would name
   * its low byte, possibly a live stream. The full report carries it. */
  if (c->report_mutable && id <= G_MAXUINT8) {
    OrvaMsgcDisplayStreamNotSupported msg = { (guint8) id };
    out = spice_msg_out_new (channel, ORVA_MSGC_DISPLAY_STREAM_NOT_SUPPORTED, SPICE_MSG_MODE_STREAM);
    out->marshallers->msgc_display_stream_not_supported (out->marshaller, &msg);
  } else {
    SpiceMsgcDisplayStreamReport report = { 0 };
    report.stream_id = id;
    report.num_drops = G_MAXUINT32;
    out = spice_msg_out_new (channel, SPICE_MSGC_DISPLAY_STREAM_REPORT, SPICE_MSG_MODE_STREAM);
    out->marshallers->msgc_display_stream_report (out->marshaller, &report);
  }
  spice_msg_out_send (out);
}

static DisplayStream *
get_stream_by_id (SpiceChannel *channel, guint32 id)
{
  SpiceDisplayChannelPrivate *c = SPICE_DISPLAY_CHANNEL (channel)->priv;

  if (id < c->nstreams && c->streams[id] != NULL)
    return c->streams[id];
  if (spice_channel_test_capability (channel, SPICE_DISPLAY_CAP_STREAM_REPORT))
    report_invalid_stream (channel, id);
  return NULL;
}

static void
display_stream_free (DisplayStream *st)
{
  if (st->num_input_frames > 0) {
    guint32 in = st->num_input_frames;
    guint32 drops_playback = (guint32) g_atomic_int_get (&st->num_drops_on_playback);
    CHANNEL_DEBUG (st->channel,
                   "%s: id=%u #in-frames=%u out/in=%.2f #drops-on-receive=%u avg-late-time(ms)=%.2f "
                   "#drops-on-playback=%u",
                   __FUNCTION__, st->id, in,
                   ((double) in - st->num_drops_on_receive - drops_playback) / in, st->num_drops_on_receive,
                   st->num_drops_on_receive ? (double) st->delay_sum / st->num_drops_on_receive : 0.0,
                   drops_playback);
  }
  if (st->drops_seqs_stats_arr != NULL && st->drops_seqs_stats_arr->len > 0) {
    guint64 total = 0;
    CHANNEL_DEBUG (st->channel, "%s: #drops-sequences=%u ==>", __FUNCTION__, st->drops_seqs_stats_arr->len);
    for (guint i = 0; i < st->drops_seqs_stats_arr->len; i++) {
      DropsSequenceStats *stats = &g_array_index (st->drops_seqs_stats_arr, DropsSequenceStats, i);
      total += stats->duration;
      CHANNEL_DEBUG (st->channel, "%s: \t len=%u start-ms=%u duration-ms=%u", __FUNCTION__, stats->len,
                     stats->start_mm_time - st->first_frame_mm_time, stats->duration);
    }
    CHANNEL_DEBUG (st->channel, "%s: drops-total-duration=%" G_GUINT64_FORMAT " ==>", __FUNCTION__, total);
  }
  if (st->drops_seqs_stats_arr != NULL)
    g_array_free (st->drops_seqs_stats_arr, TRUE);
  if (st->video_decoder != NULL)
    st->video_decoder->destroy (st->video_decoder);
  pixman_region32_fini (&st->region);
  g_free (st);
}

static void
destroy_stream (SpiceChannel *channel, guint32 id)
{
  SpiceDisplayChannelPrivate *c = SPICE_DISPLAY_CHANNEL (channel)->priv;
  DisplayStream *st;

  g_return_if_fail (c->streams != NULL);
  g_return_if_fail (c->nstreams > id);
  st = c->streams[id];
  if (st == NULL)
    return;
  c->streams[id] = NULL;
  display_stream_free (st);
}

G_GNUC_INTERNAL void
display_streams_clear (SpiceChannel *channel)
{
  SpiceDisplayChannelPrivate *c = SPICE_DISPLAY_CHANNEL (channel)->priv;

  for (guint i = 0; i < c->nstreams; i++)
    destroy_stream (channel, i);
  g_clear_pointer (&c->streams, g_free);
  c->nstreams = 0;
  g_clear_pointer (&c->stream_pixels, g_free);
  c->stream_pixels_size = 0;
}

G_GNUC_INTERNAL void
display_streams_drop_surface (SpiceChannel *channel, gconstpointer surface)
{
  SpiceDisplayChannelPrivate *c = SPICE_DISPLAY_CHANNEL (channel)->priv;

  for (guint i = 0; i < c->nstreams; i++)
    if (c->streams[i] != NULL && c->streams[i]->surface == surface)
      destroy_stream (channel, i);
}

G_GNUC_INTERNAL void
display_streams_reschedule (SpiceChannel *channel)
{
  SpiceDisplayChannelPrivate *c = SPICE_DISPLAY_CHANNEL (channel)->priv;

  for (guint i = 0; i < c->nstreams; i++) {
    DisplayStream *st = c->streams[i];
    if (st == NULL)
      continue;
    CHANNEL_DEBUG (channel, "stream-id %u", i);
    st->video_decoder->reschedule (st->video_decoder);
  }
}

static void
stream_set_region (DisplayStream *st, const SpiceClip *clip)
{
  pixman_region32_clear (&st->region);
  st->have_region = FALSE;
  if (clip->type != SPICE_CLIP_TYPE_RECTS || clip->rects == NULL)
    return;
  for (guint32 i = 0; i < clip->rects->num_rects; i++) {
    const SpiceRect *r = &clip->rects->rects[i];
    gint64 w = (gint64) r->right - r->left, h = (gint64) r->bottom - r->top;
    if (w > 0 && h > 0 && w <= G_MAXINT32 && h <= G_MAXINT32)
      pixman_region32_union_rect (&st->region, &st->region, r->left, r->top, (unsigned) w, (unsigned) h);
  }
  st->have_region = TRUE;
}

G_GNUC_INTERNAL void
display_handle_stream_create (SpiceChannel *channel, SpiceMsgIn *in)
{
  SpiceDisplayChannel *display = SPICE_DISPLAY_CHANNEL (channel);
  SpiceDisplayChannelPrivate *c = display->priv;
  SpiceMsgDisplayStreamCreate *op = spice_msg_in_parsed (in);
  DisplayStream *st;

  CHANNEL_DEBUG (channel, "%s: id %u", __FUNCTION__, op->id);
  /* frames carry an 8-bit stream id: a larger id could never be fed, and
   * would make the table's doubling overflow */
  if (op->id >= DISPLAY_MAX_STREAMS) {
    g_warning ("stream id %u is out of range, refused", op->id);
    if (spice_channel_test_capability (channel, SPICE_DISPLAY_CAP_STREAM_REPORT))
      report_invalid_stream (channel, op->id);
    return;
  }
  if (op->id >= c->nstreams) {
    guint n = c->nstreams == 0 ? 1 : c->nstreams;
    while (op->id >= n)
      n *= 2;
    c->streams = g_renew (DisplayStream *, c->streams, n);
    memset (c->streams + c->nstreams, 0, (n - c->nstreams) * sizeof (DisplayStream *));
    c->nstreams = n;
  }
  if (c->streams[op->id] != NULL) {
    g_return_if_fail_warning (G_LOG_DOMAIN, G_STRFUNC, "c->streams[op->id] == NULL");
    return;
  }

  st = g_new0 (DisplayStream, 1);
  st->id = op->id;
  st->flags = op->flags;
  st->frame_width = op->stream_width;
  st->frame_height = op->stream_height;
  st->dest = op->dest;
  st->surface = display_find_surface (display, op->surface_id);
  st->channel = channel;
  st->drops_seqs_stats_arr = g_array_new (FALSE, FALSE, sizeof (DropsSequenceStats));
  pixman_region32_init (&st->region);
  stream_set_region (st, &op->clip);

  if (st->surface == NULL) {
    /* the frames of a stream without a surface have nowhere to go */
    g_warning ("stream %u names surface %u, which does not exist", op->id, op->surface_id);
  } else if (op->codec_type == SPICE_VIDEO_CODEC_TYPE_MJPEG) {
    st->video_decoder = create_mjpeg_decoder (op->codec_type, st);
  } else {
    st->video_decoder = create_gstreamer_decoder (op->codec_type, st, g_get_monotonic_time ());
  }
  if (st->video_decoder == NULL) {
    g_warning ("could not create a video decoder for codec %u", op->codec_type);
    display_stream_free (st);
    st = NULL;
  }
  c->streams[op->id] = st;
  if (st == NULL) {
    g_warning ("could not create the %u video stream", op->id);
    if (spice_channel_test_capability (channel, SPICE_DISPLAY_CAP_STREAM_REPORT))
      report_invalid_stream (channel, op->id);
  }
}

G_GNUC_INTERNAL void
display_handle_stream_clip (SpiceChannel *channel, SpiceMsgIn *in)
{
  SpiceMsgDisplayStreamClip *op = spice_msg_in_parsed (in);
  DisplayStream *st = get_stream_by_id (channel, op->id);

  g_return_if_fail (st != NULL);
  stream_set_region (st, &op->clip);
}

G_GNUC_INTERNAL void
display_handle_stream_destroy (SpiceChannel *channel, SpiceMsgIn *in)
{
  SpiceMsgDisplayStreamDestroy *op = spice_msg_in_parsed (in);

  g_return_if_fail (op != NULL);
  CHANNEL_DEBUG (channel, "%s: id %u", __FUNCTION__, op->id);
  destroy_stream (channel, op->id);
}

G_GNUC_INTERNAL void
display_handle_stream_destroy_all (SpiceChannel *channel, SpiceMsgIn *in)
{
  (void) in;
  display_streams_clear (channel);
}

G_GNUC_INTERNAL void
display_handle_stream_activate_report (SpiceChannel *channel, SpiceMsgIn *in)
{
  SpiceMsgDisplayStreamActivateReport *op = spice_msg_in_parsed (in);
  DisplayStream *st = get_stream_by_id (channel, op->stream_id);

  g_return_if_fail (st != NULL);
  st->report_is_active = TRUE;
  st->report_id = op->unique_id;
  st->report_max_window = op->max_window_size;
  st->report_timeout = op->timeout_ms * 1000;
  st->report_start_time = 0;
  st->report_start_frame_time = 0;
  st->report_num_frames = 0;
  st->report_num_drops = 0;
  st->report_drops_seq_len = 0;
  g_atomic_int_set (&st->report_late_schedule_drops, 0);
}

/* ------------------------------------------------------------------ */
/* reports */

static void
display_update_stream_report (SpiceChannel *channel, guint32 stream_id, guint32 ts, gint32 margin)
{
  SpiceDisplayChannelPrivate *c = SPICE_DISPLAY_CHANNEL (channel)->priv;
  SpiceSession *session = spice_channel_get_session (channel);
  DisplayStream *st = get_stream_by_id (channel, stream_id);
  gint64 now = g_get_monotonic_time ();
  guint32 late_drops;
  SpiceMsgOut *out;

  g_return_if_fail (st != NULL);
  if (!st->report_is_active)
    return;
  if (st->report_num_frames == 0) {
    st->report_start_frame_time = ts;
    st->report_start_time = now;
  }
  st->report_num_frames++;
  if (margin < 0) {
    st->report_num_drops++;
    st->report_drops_seq_len++;
  } else {
    st->report_drops_seq_len = 0;
  }
  late_drops = (guint32) g_atomic_int_get (&st->report_late_schedule_drops);
  if (st->report_num_frames < st->report_max_window &&
      (gint32) (guint32) (now - st->report_timeout - st->report_start_time) < 0 &&
      st->report_drops_seq_len + late_drops <= 2)
    return;

  if (c->report_mutable) {
    OrvaMsgcDisplayStreamReportMutable report = { 0 };
    report.stream_id = (guint8) st->id;
    report.report_id = st->report_id;
    report.flags = ORVA_STREAM_REPORT_FLAG_FRAMES;
    report.start_frame_mm_time = st->report_start_frame_time;
    report.end_frame_mm_time = ts;
    report.last_frame_delay = margin;
    report.num_frames = (guint16) st->report_num_frames;
    if (st->report_num_drops + late_drops != 0) {
      report.flags |= ORVA_STREAM_REPORT_FLAG_DROPS;
      report.num_drops = (guint8) st->report_num_drops;
      report.num_late_drops = (guint8) late_drops;
      g_atomic_int_set (&st->report_late_schedule_drops, 0);
    }
    if (session_playback_active (session)) {
      report.flags |= ORVA_STREAM_REPORT_FLAG_PLAYBACK_LATENCY;
      report.playback_latency = session_playback_latency (session);
    }
    if (st->display_cost.count == 10 || st->display_cost.count >= st->report_max_window) {
      report.flags |= ORVA_STREAM_REPORT_FLAG_DISPLAY_TIME;
      report.avg_display_time_us = st->display_cost.value;
    }
    if (st->lead_time.count == 10 || st->lead_time.count >= st->report_max_window) {
      report.flags |= ORVA_STREAM_REPORT_FLAG_LEAD_SLACK;
      report.avg_lead_time_ms = (guint16) MIN (st->lead_time.value, 65535u);
      report.avg_slack_ms = (gint32) st->slack.value;
    }
    out = spice_msg_out_new (channel, ORVA_MSGC_DISPLAY_STREAM_REPORT_MUTABLE, SPICE_MSG_MODE_STREAM);
    out->marshallers->msgc_display_stream_report_mutable (out->marshaller, &report);
  } else {
    SpiceMsgcDisplayStreamReport report;
    report.stream_id = st->id;
    report.unique_id = st->report_id;
    report.start_frame_mm_time = st->report_start_frame_time;
    report.end_frame_mm_time = ts;
    report.num_frames = st->report_num_frames;
    report.num_drops = st->report_num_drops + late_drops;
    g_atomic_int_set (&st->report_late_schedule_drops, 0);
    report.last_frame_delay = margin;
    report.audio_delay = session_playback_active (session) ? session_playback_latency (session) : G_MAXUINT32;
    out = spice_msg_out_new (channel, SPICE_MSGC_DISPLAY_STREAM_REPORT, SPICE_MSG_MODE_STREAM);
    out->marshallers->msgc_display_stream_report (out->marshaller, &report);
  }
  spice_msg_out_send (out);
  st->report_start_time = 0;
  st->report_start_frame_time = 0;
  st->report_num_frames = 0;
  st->report_num_drops = 0;
  st->report_drops_seq_len = 0;
}

/* ------------------------------------------------------------------ */
/* frames */

G_GNUC_INTERNAL void
display_handle_stream_data (SpiceChannel *channel, SpiceMsgIn *in)
{
  SpiceDisplayChannelPrivate *c = SPICE_DISPLAY_CHANNEL (channel)->priv;
  SpiceSession *session = spice_channel_get_session (channel);
  gboolean sized = spice_msg_in_type (in) == SPICE_MSG_DISPLAY_STREAM_DATA_SIZED;
  SpiceStreamDataHeader *header = spice_msg_in_parsed (in);
  guint32 id = ORVA_STREAM_ID (header->id_flags), flags = ORVA_STREAM_FLAGS (header->id_flags);
  DisplayStream *st = get_stream_by_id (channel, id);
  SpiceFrame *frame;
  gint64 now;
  guint32 mm_time, ts;
  gint32 margin, decoder_margin;

  g_return_if_fail (st != NULL);
  now = g_get_monotonic_time ();
  mm_time = session != NULL ? spice_session_get_mm_time (session, now) : 0;
  if (sized)
    CHANNEL_DEBUG (channel, "stream %u contains sized data", id);

  ts = header->multi_media_time;
  if (ts == 0) {
    g_critical ("stream %u received frame with invalid 0 timestamp! perhaps wrong graphic driver?", id);
    ts = mm_time + 100;
    margin = 100;
  } else {
    if (flags & ORVA_STREAM_DATA_FLAG_MM_OFFSET) {
      c->stream_mm_time = TRUE;
      if (header->mm_offset != c->last_mm_offset && session != NULL) {
        c->last_mm_offset = header->mm_offset;
        mm_time = spice_session_set_mm_time (session, ts - header->mm_offset, now);
      }
    }
    margin = (gint32) (ts - mm_time);
  }

  decoder_margin = margin;
  if (margin > 0 && st->surface != NULL && st->surface->streaming_mode && !c->stream_mm_time &&
      !session_playback_active (session)) {
    CHANNEL_DEBUG (channel, "stream %u video margin: %d, set to 0 since there is no playback", id, margin);
    decoder_margin = 0;
  }

  st->num_input_frames++;
  if (st->num_input_frames == 1)
    st->first_frame_mm_time = ts;
  if (margin < 0) {
    CHANNEL_DEBUG (channel, "stream %u data too late by %u ms (ts: %u, mmtime: %u)", id, mm_time - ts, ts,
                   mm_time);
    st->delay_sum += mm_time - ts;
    st->num_drops_on_receive++;
    if (st->cur_drops_seq_stats.len == 0)
      st->cur_drops_seq_stats.start_mm_time = ts;
    st->cur_drops_seq_stats.len++;
    st->playback_sync_drops_seq_len++;
  } else {
    CHANNEL_DEBUG (channel, "stream %u video margin: %d", id, margin);
    if (st->cur_drops_seq_stats.len != 0) {
      st->cur_drops_seq_stats.duration = ts - st->cur_drops_seq_stats.start_mm_time;
      g_array_append_val (st->drops_seqs_stats_arr, st->cur_drops_seq_stats);
      memset (&st->cur_drops_seq_stats, 0, sizeof (st->cur_drops_seq_stats));
    }
    st->playback_sync_drops_seq_len = 0;
  }

  /* the frame may wait for its time: its bytes leave the read-ahead chunk
   * they came in, whose 256 KiB would be the frame's cost otherwise */
  spice_msg_in_keep (in);
  header = spice_msg_in_parsed (in);
  frame = g_new0 (SpiceFrame, 1);
  frame->msg = in;
  frame->mm_time = ts;
  if (sized) {
    SpiceMsgDisplayStreamDataSized *op = (SpiceMsgDisplayStreamDataSized *) header;
    frame->width = op->width;
    frame->height = op->height;
    frame->dest = op->dest;
    frame->data = op->data;
    frame->size = op->data_size;
  } else {
    SpiceMsgDisplayStreamData *op = (SpiceMsgDisplayStreamData *) header;
    frame->width = st->frame_width;
    frame->height = st->frame_height;
    frame->dest = st->dest;
    frame->data = op->data;
    frame->size = op->data_size;
  }

  if (!st->video_decoder->queue_frame (st->video_decoder, frame, decoder_margin)) {
    destroy_stream (channel, id);
    if (spice_channel_test_capability (channel, SPICE_DISPLAY_CAP_STREAM_REPORT))
      report_invalid_stream (channel, id);
    return;
  }

  if (c->enable_adaptive_streaming) {
    display_update_stream_report (channel, id, ts, margin);
    if (st->playback_sync_drops_seq_len > 4) {
      session_sync_playback_latency (session);
      st->playback_sync_drops_seq_len = 0;
    }
  }
  if (flags & ORVA_STREAM_DATA_FLAG_LATENCY_TRACE)
    display_send_latency_answer (channel, header->multi_media_time, ORVA_MSGC_DISPLAY_STREAM_REPORT_MUTABLE, id);
}

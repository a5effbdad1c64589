/* Writers of the client message bodies. */
#include "generated_client_marshallers.h"

#define U8(v) spice_marshaller_add_uint8(m, (uint8_t)(v))
#define S8(v) spice_marshaller_add_int8(m, (int8_t)(v))
#define U16(v) spice_marshaller_add_uint16(m, (uint16_t)(v))
#define U32(v) spice_marshaller_add_uint32(m, (uint32_t)(v))
#define S32(v) spice_marshaller_add_int32(m, (int32_t)(v))
#define U64(v) spice_marshaller_add_uint64(m, (uint64_t)(v))
#define S64(v) spice_marshaller_add_int64(m, (int64_t)(v))

void
spice_marshall_msgc_ack_sync(SpiceMarshaller *m, const SpiceMsgcAckSync *msg)
{
    U32(msg->generation);
}

void
spice_marshall_SpiceMsgEmpty(SpiceMarshaller *m, const SpiceMsgEmpty *msg)
{
    (void)m;
    (void)msg;
}

void
spice_marshall_msgc_pong(SpiceMarshaller *m, const SpiceMsgcPong *msg)
{
    U32(msg->id);
    U64(msg->timestamp);
}

void
spice_marshall_SpiceMsgData(SpiceMarshaller *m, const void *msg)
{
    (void)m;
    (void)msg;
}

void
spice_marshall_msgc_disconnecting(SpiceMarshaller *m, const SpiceMsgcDisconnecting *msg)
{
    U64(msg->time_stamp);
    for (int i = 0; i < 4; i++)
        U8(msg->reason >> (8 * i));
}

void
spice_marshall_msgc_set_session_bandwidth(SpiceMarshaller *m, const OrvaMsgcSetSessionBandwidth *msg)
{
    S32(msg->session_speed);
    S32(msg->own_speed);
}

void
spice_marshall_msgc_set_session_channel_present(SpiceMarshaller *m,
                                                const OrvaMsgcSessionChannelPresent *msg)
{
    S32(msg->value);
}

void
spice_marshall_msgc_main_client_info(SpiceMarshaller *m, const SpiceMsgcClientInfo *msg)
{
    U64(msg->cache_size);
}

void
spice_marshall_msgc_main_mouse_mode_request(SpiceMarshaller *m,
                                            const SpiceMsgcMainMouseModeRequest *msg)
{
    U16(msg->mode);
}

void
spice_marshall_msgc_main_agent_start(SpiceMarshaller *m, const SpiceMsgcMainAgentStart *msg)
{
    U32(msg->num_tokens);
}

void
spice_marshall_msgc_main_agent_token(SpiceMarshaller *m, const SpiceMsgcMainAgentTokens *msg)
{
    U32(msg->num_tokens);
}

void
spice_marshall_msgc_main_migrate_dst_do_seamless(SpiceMarshaller *m,
                                                 const SpiceMsgcMainMigrateDstDoSeamless *msg)
{
    U32(msg->src_version);
}

void
spice_marshall_msgc_main_set_sharing_dir_status(SpiceMarshaller *m,
                                                const OrvaMsgcMainSharingDirStatus *msg)
{
    SpiceMarshaller *text;

    S32(msg->status);
    U32(msg->len);
    text = spice_marshaller_get_ptr_submarshaller(m);
    if (msg->text != NULL) {
        for (uint32_t i = 0; i < msg->len; i++)
            spice_marshaller_add_int8(text, (int8_t)msg->text[i]);
    }
}

void
spice_marshall_msgc_main_handover_req(SpiceMarshaller *m, const OrvaMsgcMainHandoverReq *msg)
{
    U8(msg->mode);
    U8(msg->channel_type);
    U8(msg->channel_id);
    U8(msg->tag);
    U16(msg->flags);
    if (msg->flags & ORVA_HANDOVER_REQ_FLAG_FER_THRESHOLDS) {
        U8(msg->return_threshold);
        U8(msg->report_threshold);
    }
    if (msg->flags & ORVA_HANDOVER_REQ_FLAG_DTLS)
        U8(ORVA_HANDOVER_REQ_DTLS_BYTE);
}

void
spice_marshall_msgc_main_handover_failure(SpiceMarshaller *m, const OrvaMsgcMainHandoverFailure *msg)
{
    U8(msg->mode);
    U8(msg->channel_type);
    U8(msg->channel_id);
    U8(msg->tag);
    U8(msg->error_code);
    if (msg->error_code == 5 || msg->error_code == 6)
        U16(msg->value);
}

void
spice_marshall_msgc_main_channels_priorities(SpiceMarshaller *m,
                                             const OrvaMsgcMainChannelsPriorities *msg)
{
    U8(msg->count);
    for (unsigned i = 0; i < msg->count; i++) {
        U8(msg->entries[i].channel_type);
        U8(msg->entries[i].priority);
        U8(msg->entries[i].dscp);
        U32(0);
    }
}

void
spice_marshall_msgc_display_init(SpiceMarshaller *m, const SpiceMsgcDisplayInit *msg)
{
    U8(msg->pixmap_cache_id);
    S64(msg->pixmap_cache_size);
    U8(msg->glz_dictionary_id);
    S32(msg->glz_dictionary_window_size);
}

void
spice_marshall_msgc_display_stream_report(SpiceMarshaller *m, const SpiceMsgcDisplayStreamReport *msg)
{
    U32(msg->stream_id);
    U32(msg->unique_id);
    U32(msg->start_frame_mm_time);
    U32(msg->end_frame_mm_time);
    U32(msg->num_frames);
    U32(msg->num_drops);
    S32(msg->last_frame_delay);
    U32(msg->audio_delay);
}

void
spice_marshall_msgc_display_preferred_compression(SpiceMarshaller *m,
                                                  const SpiceMsgcDisplayPreferredCompression *msg)
{
    U8(msg->image_compression);
}

void
spice_marshall_msgc_display_gl_draw_done(SpiceMarshaller *m, const SpiceMsgEmpty *msg)
{
    (void)m;
    (void)msg;
}

void
spice_marshall_msgc_display_preferred_video_codec_type(
    SpiceMarshaller *m, const SpiceMsgcDisplayPreferredVideoCodecType *msg)
{
    U8(msg->num_of_codecs);
    for (unsigned i = 0; i < msg->num_of_codecs; i++)
        U8(msg->codecs[i]);
}

void
spice_marshall_msgc_display_set_target_bitrate(SpiceMarshaller *m,
                                               const OrvaMsgcDisplaySetTargetBitrate *msg)
{
    U32(msg->bitrate);
}

void
spice_marshall_msgc_display_stream_not_supported(SpiceMarshaller *m,
                                                 const OrvaMsgcDisplayStreamNotSupported *msg)
{
    U8(msg->stream_id);
}

void
spice_marshall_msgc_display_stream_report_mutable(SpiceMarshaller *m,
                                                  const OrvaMsgcDisplayStreamReportMutable *msg)
{
    U8(msg->stream_id);
    U32(msg->report_id);
    U32(msg->flags);
    if (msg->flags & ORVA_STREAM_REPORT_FLAG_FRAMES) {
        U32(msg->start_frame_mm_time);
        U32(msg->end_frame_mm_time);
        S32(msg->last_frame_delay);
        U16(msg->num_frames);
    }
    if (msg->flags & ORVA_STREAM_REPORT_FLAG_DROPS) {
        U8(msg->num_drops);
        U8(msg->num_late_drops);
    }
    if (msg->flags & ORVA_STREAM_REPORT_FLAG_PLAYBACK_LATENCY)
        U32(msg->playback_latency);
    if (msg->flags & ORVA_STREAM_REPORT_FLAG_DISPLAY_TIME)
        U32(msg->avg_display_time_us);
    if (msg->flags & ORVA_STREAM_REPORT_FLAG_LEAD_SLACK) {
        U16(msg->avg_lead_time_ms);
        S32(msg->avg_slack_ms);
    }
    if (msg->flags & ORVA_STREAM_REPORT_FLAG_TRACE) {
        U32(msg->trace);
        U32(msg->client_mm_time);
        U32(msg->client_monotonic_ms);
        U32(msg->mm_offset_ms);
    }
}

void
spice_marshall_msgc_display_draw_report_mutable(SpiceMarshaller *m,
                                                const OrvaMsgcDisplayDrawReportMutable *msg)
{
    U16(msg->surface_id);
    U16(msg->flags);
    U16(0);
    if (msg->flags & ORVA_DRAW_REPORT_FLAG_TRACE) {
        U32(msg->trace);
        U32(msg->client_mm_time);
        U32(msg->client_monotonic_ms);
        U32(msg->mm_offset_ms);
    }
}

void
spice_marshall_msgc_inputs_key_down(SpiceMarshaller *m, const SpiceMsgcKeyDown *msg)
{
    U32(msg->code);
}

void
spice_marshall_msgc_inputs_key_up(SpiceMarshaller *m, const SpiceMsgcKeyUp *msg)
{
    U32(msg->code);
}

void
spice_marshall_msgc_inputs_key_modifiers(SpiceMarshaller *m, const SpiceMsgcKeyModifiers *msg)
{
    U16(msg->modifiers);
}

void
spice_marshall_msgc_inputs_mouse_motion(SpiceMarshaller *m, const SpiceMsgcMouseMotion *msg)
{
    S32(msg->dx);
    S32(msg->dy);
    U16(msg->buttons_state);
}

void
spice_marshall_msgc_inputs_mouse_position(SpiceMarshaller *m, const SpiceMsgcMousePosition *msg)
{
    U32(msg->x);
    U32(msg->y);
    U16(msg->buttons_state);
    U8(msg->display_id);
}

void
spice_marshall_msgc_inputs_mouse_press(SpiceMarshaller *m, const SpiceMsgcMousePress *msg)
{
    U8(msg->button);
    U16(msg->buttons_state);
}

void
spice_marshall_msgc_inputs_mouse_release(SpiceMarshaller *m, const SpiceMsgcMouseRelease *msg)
{
    U8(msg->button);
    U16(msg->buttons_state);
}

void
spice_marshall_msgc_record_data(SpiceMarshaller *m, const SpiceMsgcRecordPacket *msg)
{
    U32(msg->time);
}

void
spice_marshall_msgc_record_mode(SpiceMarshaller *m, const SpiceMsgcRecordMode *msg)
{
    U32(msg->time);
    U16(msg->mode);
}

void
spice_marshall_msgc_record_start_mark(SpiceMarshaller *m, const SpiceMsgcRecordStartMark *msg)
{
    U32(msg->time);
}

void
spice_marshall_msgc_record_data_ex(SpiceMarshaller *m, const OrvaMsgcRecordDataEx *msg)
{
    U8(msg->flags);
    if (msg->flags & ORVA_AUDIO_DATA_EX_FLAG_TIME)
        U32(msg->time);
    if (msg->flags & ORVA_AUDIO_DATA_EX_FLAG_SEQ)
        U8(msg->seq);
}

void
spice_marshall_msgc_smartcard_data(SpiceMarshaller *m, const SpiceMsgcSmartcard *msg)
{
    U32(msg->type);
    U32(msg->reader_id);
    U32(msg->length);
}

void
spice_marshall_SpiceMsgCompressedData(SpiceMarshaller *m, const SpiceMsgCompressedData *msg)
{
    U8(msg->type);
    if (msg->type != SPICE_DATA_COMPRESSION_TYPE_NONE)
        U32(msg->uncompressed_size);
}

void
spice_marshall_msgc_port_event(SpiceMarshaller *m, const SpiceMsgcPortEvent *msg)
{
    U8(msg->event);
}

static SpiceMessageMarshallers marshallers;

SpiceMessageMarshallers *
spice_message_marshallers_get(void)
{
    marshallers.msgc_ack_sync = spice_marshall_msgc_ack_sync;
    marshallers.msg_SpiceMsgEmpty = spice_marshall_SpiceMsgEmpty;
    marshallers.msgc_pong = spice_marshall_msgc_pong;
    marshallers.msg_SpiceMsgData = spice_marshall_SpiceMsgData;
    marshallers.msgc_disconnecting = spice_marshall_msgc_disconnecting;
    marshallers.msgc_set_session_bandwidth = spice_marshall_msgc_set_session_bandwidth;
    marshallers.msgc_set_session_channel_present = spice_marshall_msgc_set_session_channel_present;
    marshallers.msgc_main_client_info = spice_marshall_msgc_main_client_info;
    marshallers.msgc_main_mouse_mode_request = spice_marshall_msgc_main_mouse_mode_request;
    marshallers.msgc_main_agent_start = spice_marshall_msgc_main_agent_start;
    marshallers.msgc_main_agent_token = spice_marshall_msgc_main_agent_token;
    marshallers.msgc_main_migrate_dst_do_seamless = spice_marshall_msgc_main_migrate_dst_do_seamless;
    marshallers.msgc_main_set_sharing_dir_status = spice_marshall_msgc_main_set_sharing_dir_status;
    marshallers.msgc_main_handover_req = spice_marshall_msgc_main_handover_req;
    marshallers.msgc_main_handover_failure = spice_marshall_msgc_main_handover_failure;
    marshallers.msgc_main_channels_priorities = spice_marshall_msgc_main_channels_priorities;
    marshallers.msgc_display_init = spice_marshall_msgc_display_init;
    marshallers.msgc_display_stream_report = spice_marshall_msgc_display_stream_report;
    marshallers.msgc_display_preferred_compression = spice_marshall_msgc_display_preferred_compression;
    marshallers.msgc_display_gl_draw_done = spice_marshall_msgc_display_gl_draw_done;
    marshallers.msgc_display_preferred_video_codec_type =
        spice_marshall_msgc_display_preferred_video_codec_type;
    marshallers.msgc_display_set_target_bitrate = spice_marshall_msgc_display_set_target_bitrate;
    marshallers.msgc_display_stream_not_supported = spice_marshall_msgc_display_stream_not_supported;
    marshallers.msgc_display_stream_report_mutable = spice_marshall_msgc_display_stream_report_mutable;
    marshallers.msgc_display_draw_report_mutable = spice_marshall_msgc_display_draw_report_mutable;
    marshallers.msgc_inputs_key_down = spice_marshall_msgc_inputs_key_down;
    marshallers.msgc_inputs_key_up = spice_marshall_msgc_inputs_key_up;
    marshallers.msgc_inputs_key_modifiers = spice_marshall_msgc_inputs_key_modifiers;
    marshallers.msgc_inputs_mouse_motion = spice_marshall_msgc_inputs_mouse_motion;
    marshallers.msgc_inputs_mouse_position = spice_marshall_msgc_inputs_mouse_position;
    marshallers.msgc_inputs_mouse_press = spice_marshall_msgc_inputs_mouse_press;
    marshallers.msgc_inputs_mouse_release = spice_marshall_msgc_inputs_mouse_release;
    marshallers.msgc_record_data = spice_marshall_msgc_record_data;
    marshallers.msgc_record_mode = spice_marshall_msgc_record_mode;
    marshallers.msgc_record_start_mark = spice_marshall_msgc_record_start_mark;
    marshallers.msgc_record_data_ex = spice_marshall_msgc_record_data_ex;
    marshallers.msgc_smartcard_data = spice_marshall_msgc_smartcard_data;
    marshallers.msg_SpiceMsgCompressedData = spice_marshall_SpiceMsgCompressedData;
    marshallers.msgc_port_event = spice_marshall_msgc_port_event;
    return &marshallers;
}

/* Writers of every client message body: each appends its structure's fields
 * in protocol order, little-endian, without padding.  Payload bytes that a
 * message carries after its fields (record data, smart-card data, compressed
 * data, agent data) are appended by the sender. */
#ifndef ORVA_COMMON_GENERATED_CLIENT_MARSHALLERS_H
#define ORVA_COMMON_GENERATED_CLIENT_MARSHALLERS_H

#include "marshaller.h"
#include "messages.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SpiceMessageMarshallers {
    void (*msgc_ack_sync)(SpiceMarshaller *m, const SpiceMsgcAckSync *msg);
    void (*msg_SpiceMsgEmpty)(SpiceMarshaller *m, const SpiceMsgEmpty *msg);
    void (*msgc_pong)(SpiceMarshaller *m, const SpiceMsgcPong *msg);
    void (*msg_SpiceMsgData)(SpiceMarshaller *m, const void *msg);
    void (*msgc_disconnecting)(SpiceMarshaller *m, const SpiceMsgcDisconnecting *msg);
    void (*msgc_set_session_bandwidth)(SpiceMarshaller *m, const OrvaMsgcSetSessionBandwidth *msg);
    void (*msgc_set_session_channel_present)(SpiceMarshaller *m, const OrvaMsgcSessionChannelPresent *msg);
    void (*msgc_main_client_info)(SpiceMarshaller *m, const SpiceMsgcClientInfo *msg);
    void (*msgc_main_mouse_mode_request)(SpiceMarshaller *m, const SpiceMsgcMainMouseModeRequest *msg);
    void (*msgc_main_agent_start)(SpiceMarshaller *m, const SpiceMsgcMainAgentStart *msg);
    void (*msgc_main_agent_token)(SpiceMarshaller *m, const SpiceMsgcMainAgentTokens *msg);
    void (*msgc_main_migrate_dst_do_seamless)(SpiceMarshaller *m, const SpiceMsgcMainMigrateDstDoSeamless *msg);
    void (*msgc_main_set_sharing_dir_status)(SpiceMarshaller *m, const OrvaMsgcMainSharingDirStatus *msg);
    void (*msgc_main_handover_req)(SpiceMarshaller *m, const OrvaMsgcMainHandoverReq *msg);
    void (*msgc_main_handover_failure)(SpiceMarshaller *m, const OrvaMsgcMainHandoverFailure *msg);
    void (*msgc_main_channels_priorities)(SpiceMarshaller *m, const OrvaMsgcMainChannelsPriorities *msg);
    void (*msgc_display_init)(SpiceMarshaller *m, const SpiceMsgcDisplayInit *msg);
    void (*msgc_display_stream_report)(SpiceMarshaller *m, const SpiceMsgcDisplayStreamReport *msg);
    void (*msgc_display_preferred_compression)(SpiceMarshaller *m, const SpiceMsgcDisplayPreferredCompression *msg);
    void (*msgc_display_gl_draw_done)(SpiceMarshaller *m, const SpiceMsgEmpty *msg);
    void (*msgc_display_preferred_video_codec_type)(SpiceMarshaller *m, const SpiceMsgcDisplayPreferredVideoCodecType *msg);
    void (*msgc_display_set_target_bitrate)(SpiceMarshaller *m, const OrvaMsgcDisplaySetTargetBitrate *msg);
    void (*msgc_display_stream_not_supported)(SpiceMarshaller *m, const OrvaMsgcDisplayStreamNotSupported *msg);
    void (*msgc_display_stream_report_mutable)(SpiceMarshaller *m, const OrvaMsgcDisplayStreamReportMutable *msg);
    void (*msgc_display_draw_report_mutable)(SpiceMarshaller *m, const OrvaMsgcDisplayDrawReportMutable *msg);
    void (*msgc_inputs_key_down)(SpiceMarshaller *m, const SpiceMsgcKeyDown *msg);
    void (*msgc_inputs_key_up)(SpiceMarshaller *m, const SpiceMsgcKeyUp *msg);
    void (*msgc_inputs_key_modifiers)(SpiceMarshaller *m, const SpiceMsgcKeyModifiers *msg);
    void (*msgc_inputs_mouse_motion)(SpiceMarshaller *m, const SpiceMsgcMouseMotion *msg);
    void (*msgc_inputs_mouse_position)(SpiceMarshaller *m, const SpiceMsgcMousePosition *msg);
    void (*msgc_inputs_mouse_press)(SpiceMarshaller *m, const SpiceMsgcMousePress *msg);
    void (*msgc_inputs_mouse_release)(SpiceMarshaller *m, const SpiceMsgcMouseRelease *msg);
    void (*msgc_record_data)(SpiceMarshaller *m, const SpiceMsgcRecordPacket *msg);
    void (*msgc_record_mode)(SpiceMarshaller *m, const SpiceMsgcRecordMode *msg);
    void (*msgc_record_start_mark)(SpiceMarshaller *m, const SpiceMsgcRecordStartMark *msg);
    void (*msgc_record_data_ex)(SpiceMarshaller *m, const OrvaMsgcRecordDataEx *msg);
    void (*msgc_smartcard_data)(SpiceMarshaller *m, const SpiceMsgcSmartcard *msg);
    void (*msg_SpiceMsgCompressedData)(SpiceMarshaller *m, const SpiceMsgCompressedData *msg);
    void (*msgc_port_event)(SpiceMarshaller *m, const SpiceMsgcPortEvent *msg);
} SpiceMessageMarshallers;

/* The writer table; the same object on every call. */
SpiceMessageMarshallers *spice_message_marshallers_get(void);

/* The writers themselves, for direct calls. */
void spice_marshall_msgc_ack_sync(SpiceMarshaller *m, const SpiceMsgcAckSync *msg);
void spice_marshall_SpiceMsgEmpty(SpiceMarshaller *m, const SpiceMsgEmpty *msg);
void spice_marshall_msgc_pong(SpiceMarshaller *m, const SpiceMsgcPong *msg);
void spice_marshall_SpiceMsgData(SpiceMarshaller *m, const void *msg);
void spice_marshall_msgc_disconnecting(SpiceMarshaller *m, const SpiceMsgcDisconnecting *msg);
void spice_marshall_msgc_set_session_bandwidth(SpiceMarshaller *m, const OrvaMsgcSetSessionBandwidth *msg);
void spice_marshall_msgc_set_session_channel_present(SpiceMarshaller *m, const OrvaMsgcSessionChannelPresent *msg);
void spice_marshall_msgc_main_client_info(SpiceMarshaller *m, const SpiceMsgcClientInfo *msg);
void spice_marshall_msgc_main_mouse_mode_request(SpiceMarshaller *m, const SpiceMsgcMainMouseModeRequest *msg);
void spice_marshall_msgc_main_agent_start(SpiceMarshaller *m, const SpiceMsgcMainAgentStart *msg);
void spice_marshall_msgc_main_agent_token(SpiceMarshaller *m, const SpiceMsgcMainAgentTokens *msg);
void spice_marshall_msgc_main_migrate_dst_do_seamless(SpiceMarshaller *m, const SpiceMsgcMainMigrateDstDoSeamless *msg);
void spice_marshall_msgc_main_set_sharing_dir_status(SpiceMarshaller *m, const OrvaMsgcMainSharingDirStatus *msg);
void spice_marshall_msgc_main_handover_req(SpiceMarshaller *m, const OrvaMsgcMainHandoverReq *msg);
void spice_marshall_msgc_main_handover_failure(SpiceMarshaller *m, const OrvaMsgcMainHandoverFailure *msg);
void spice_marshall_msgc_main_channels_priorities(SpiceMarshaller *m, const OrvaMsgcMainChannelsPriorities *msg);
void spice_marshall_msgc_display_init(SpiceMarshaller *m, const SpiceMsgcDisplayInit *msg);
void spice_marshall_msgc_display_stream_report(SpiceMarshaller *m, const SpiceMsgcDisplayStreamReport *msg);
void spice_marshall_msgc_display_preferred_compression(SpiceMarshaller *m, const SpiceMsgcDisplayPreferredCompression *msg);
void spice_marshall_msgc_display_gl_draw_done(SpiceMarshaller *m, const SpiceMsgEmpty *msg);
void spice_marshall_msgc_display_preferred_video_codec_type(SpiceMarshaller *m, const SpiceMsgcDisplayPreferredVideoCodecType *msg);
void spice_marshall_msgc_display_set_target_bitrate(SpiceMarshaller *m, const OrvaMsgcDisplaySetTargetBitrate *msg);
void spice_marshall_msgc_display_stream_not_supported(SpiceMarshaller *m, const OrvaMsgcDisplayStreamNotSupported *msg);
void spice_marshall_msgc_display_stream_report_mutable(SpiceMarshaller *m, const OrvaMsgcDisplayStreamReportMutable *msg);
void spice_marshall_msgc_display_draw_report_mutable(SpiceMarshaller *m, const OrvaMsgcDisplayDrawReportMutable *msg);
void spice_marshall_msgc_inputs_key_down(SpiceMarshaller *m, const SpiceMsgcKeyDown *msg);
void spice_marshall_msgc_inputs_key_up(SpiceMarshaller *m, const SpiceMsgcKeyUp *msg);
void spice_marshall_msgc_inputs_key_modifiers(SpiceMarshaller *m, const SpiceMsgcKeyModifiers *msg);
void spice_marshall_msgc_inputs_mouse_motion(SpiceMarshaller *m, const SpiceMsgcMouseMotion *msg);
void spice_marshall_msgc_inputs_mouse_position(SpiceMarshaller *m, const SpiceMsgcMousePosition *msg);
void spice_marshall_msgc_inputs_mouse_press(SpiceMarshaller *m, const SpiceMsgcMousePress *msg);
void spice_marshall_msgc_inputs_mouse_release(SpiceMarshaller *m, const SpiceMsgcMouseRelease *msg);
void spice_marshall_msgc_record_data(SpiceMarshaller *m, const SpiceMsgcRecordPacket *msg);
void spice_marshall_msgc_record_mode(SpiceMarshaller *m, const SpiceMsgcRecordMode *msg);
void spice_marshall_msgc_record_start_mark(SpiceMarshaller *m, const SpiceMsgcRecordStartMark *msg);
void spice_marshall_msgc_record_data_ex(SpiceMarshaller *m, const OrvaMsgcRecordDataEx *msg);
void spice_marshall_msgc_smartcard_data(SpiceMarshaller *m, const SpiceMsgcSmartcard *msg);
void spice_marshall_SpiceMsgCompressedData(SpiceMarshaller *m, const SpiceMsgCompressedData *msg);
void spice_marshall_msgc_port_event(SpiceMarshaller *m, const SpiceMsgcPortEvent *msg);

#ifdef __cplusplus
}
#endif

#endif /* ORVA_COMMON_GENERATED_CLIENT_MARSHALLERS_H */

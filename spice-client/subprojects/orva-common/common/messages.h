/* Host structures of SPICE messages.
 *
 * Server messages are parsed (generated_client_demarshallers.h) into one block
 * that starts with the message's structure below; every pointer in it points
 * into the same block, or into the received message body for bulk data
 * (image payloads, cursor shapes, ping padding, audio packets).  The body
 * must therefore stay alive as long as the parsed block is used.
 *
 * Rectangles are stored left, top, right, bottom (the wire order is top,
 * left, bottom, right).  Text fields received from the server (names, host
 * names, notify texts) are always NUL-terminated in the parsed block.
 *
 * Client messages are written from the SpiceMsgc* / OrvaMsgc* structures
 * (generated_client_marshallers.h). */
#ifndef ORVA_COMMON_MESSAGES_H
#define ORVA_COMMON_MESSAGES_H

#include <stddef.h>
#include <stdint.h>

#include "orva-protocol.h"
#include "mem.h" /* SpiceChunks */

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t SPICE_FIXED28_4;

typedef struct SpicePoint { int32_t x, y; } SpicePoint;
typedef struct SpicePoint16 { int16_t x, y; } SpicePoint16;
typedef struct SpicePointFix { SPICE_FIXED28_4 x, y; } SpicePointFix;
typedef struct SpiceRect { int32_t left, top, right, bottom; } SpiceRect;
/* Orva compact rectangle: four 16-bit values, stored left, top, right, bottom. */
typedef struct OrvaRect16 { uint16_t left, top, right, bottom; } OrvaRect16;

/* ---- Common ------------------------------------------------------------- */

typedef struct SpiceMsgEmpty { uint8_t unused; } SpiceMsgEmpty;

typedef struct SpiceMsgMigrate { uint32_t flags; } SpiceMsgMigrate;

typedef struct SpiceMsgSetAck { uint32_t generation, window; } SpiceMsgSetAck;

typedef struct SpiceMsgPing {
    uint32_t id;
    uint64_t timestamp;
    const uint8_t *data;    /* padding, inside the received body; may be NULL */
    uint32_t data_len;
} SpiceMsgPing;

typedef struct SpiceWaitForChannel {
    uint8_t channel_type;
    uint8_t channel_id;
    uint64_t message_serial;
} SpiceWaitForChannel;

typedef struct SpiceMsgWaitForChannels {
    uint8_t wait_count;
    SpiceWaitForChannel wait_list[];
} SpiceMsgWaitForChannels;

typedef struct SpiceMsgDisconnect { uint64_t time_stamp; uint32_t reason; } SpiceMsgDisconnect;

typedef struct SpiceMsgNotify {
    uint64_t time_stamp;
    uint32_t severity;
    uint32_t visibilty;
    uint32_t what;
    uint32_t message_len;
    uint8_t message[];      /* message_len bytes followed by a NUL */
} SpiceMsgNotify;

typedef struct OrvaMsgSessionBandwidth {
    uint32_t session_bandwidth;   /* bytes per second */
    uint32_t server_bandwidth;
} OrvaMsgSessionBandwidth;

typedef struct OrvaMsgSessionChannelPresent { uint32_t value; } OrvaMsgSessionChannelPresent;

typedef struct OrvaMsgPang {
    uint32_t id;
    uint64_t timestamp;
    uint16_t flags;          /* ORVA_PANG_FLAG_*: which of the three below are set */
    uint32_t latency;
    uint32_t round_trip;
    uint32_t bitrate;
} OrvaMsgPang;

/* ---- Main ---------------------------------------------------------------- */

typedef struct SpiceMigrationDstInfo {
    uint16_t port;
    uint16_t sport;
    uint32_t host_size;            /* as sent, NUL included */
    uint8_t *host_data;            /* NUL-terminated copy */
    uint32_t cert_subject_size;
    uint8_t *cert_subject_data;    /* NUL-terminated copy, or NULL */
} SpiceMigrationDstInfo;

typedef struct SpiceMsgMainMigrationBegin { SpiceMigrationDstInfo dst_info; } SpiceMsgMainMigrationBegin;

typedef struct SpiceMsgMainMigrateBeginSeamless {
    SpiceMigrationDstInfo dst_info;
    uint32_t src_mig_version;
} SpiceMsgMainMigrateBeginSeamless;

typedef struct SpiceMsgMainMigrationSwitchHost {
    uint16_t port;
    uint16_t sport;
    uint32_t host_size;
    uint8_t *host_data;
    uint32_t cert_subject_size;
    uint8_t *cert_subject_data;
} SpiceMsgMainMigrationSwitchHost;

typedef struct SpiceMsgMainInit {
    uint32_t session_id;
    uint32_t display_channels_hint;
    uint32_t supported_mouse_modes;
    uint32_t current_mouse_mode;
    uint32_t agent_connected;
    uint32_t agent_tokens;
    uint32_t multi_media_time;
    uint32_t ram_hint;
} SpiceMsgMainInit;

typedef struct SpiceChannelId { uint8_t type; uint8_t id; } SpiceChannelId;

typedef struct SpiceMsgChannels {
    uint32_t num_of_channels;
    SpiceChannelId channels[];
} SpiceMsgChannels;

typedef struct SpiceMsgMainMouseMode { uint16_t supported_modes, current_mode; } SpiceMsgMainMouseMode;
typedef struct SpiceMsgMainMultiMediaTime { uint32_t time; } SpiceMsgMainMultiMediaTime;
typedef struct SpiceMsgMainAgentDisconnect { uint32_t error_code; } SpiceMsgMainAgentDisconnect;
typedef struct SpiceMsgMainAgentTokens { uint32_t num_tokens; } SpiceMsgMainAgentTokens;
typedef SpiceMsgMainAgentTokens SpiceMsgMainAgentTokenMsg;
typedef SpiceMsgMainAgentTokens SpiceMsgMainAgentConnectedTokens;

typedef struct SpiceMsgMainName {
    uint32_t name_len;       /* as sent, NUL included */
    uint8_t name[];          /* always NUL-terminated */
} SpiceMsgMainName;

typedef struct SpiceMsgMainUuid { uint8_t uuid[16]; } SpiceMsgMainUuid;

typedef struct OrvaMsgMainSharingDirEnable { uint32_t status; } OrvaMsgMainSharingDirEnable;

typedef struct OrvaMsgMainHandoverCommand {
    uint8_t mode;              /* ORVA_HANDOVER_MODE_* */
    uint8_t channel_type;
    uint8_t channel_id;
    uint8_t tag;
    uint16_t flags;            /* ORVA_HANDOVER_CMD_FLAG_* */
    uint16_t port;
    uint8_t spare;
    uint8_t address[16];       /* IPv4: first 4 bytes; IPv6: all 16 */
    uint8_t heartbeat_interval; /* seconds, with ORVA_HANDOVER_CMD_FLAG_HEARTBEAT */
} OrvaMsgMainHandoverCommand;

typedef struct OrvaMsgMainHandoverFailure {
    uint8_t mode;
    uint8_t channel_type;
    uint8_t channel_id;
    uint8_t tag;
    uint8_t error_code;
    uint16_t value;            /* present only for error codes 5 and 6, else 0 */
} OrvaMsgMainHandoverFailure;

typedef struct OrvaMsgMainHandoverIndication {
    uint8_t mode;
    uint8_t channel_type;
    uint8_t channel_id;
    uint8_t reserved[3];
} OrvaMsgMainHandoverIndication;

/* ---- Display: shared structures ----------------------------------------- */

typedef struct SpiceClipRects {
    uint32_t num_rects;
    SpiceRect rects[];
} SpiceClipRects;

typedef struct SpiceClip {
    uint8_t type;              /* SPICE_CLIP_TYPE_* */
    SpiceClipRects *rects;     /* RECTS only */
} SpiceClip;

typedef struct OrvaCompactBox {
    uint32_t trace;            /* latency trace value */
    OrvaRect16 box;
} OrvaCompactBox;

/* Drawing header of messages 104, 302-313 and 318 (Orva form). */
typedef struct SpiceMsgDisplayBase {
    uint16_t surface_id;
    uint8_t spare;
    uint8_t flags;             /* ORVA_DISPLAY_BASE_FLAG_* */
    union {
        SpiceRect box;         /* flags & COMPACT clear */
        OrvaCompactBox compact; /* flags & COMPACT set */
    };
    SpiceClip clip;
} SpiceMsgDisplayBase;

typedef struct SpicePalette {
    uint64_t unique;
    uint16_t num_ents;
    uint32_t ents[];
} SpicePalette;

typedef struct SpiceImageDescriptor {
    uint64_t id;
    uint8_t type;              /* SPICE_IMAGE_TYPE_* */
    uint8_t flags;             /* SPICE_IMAGE_FLAGS_* */
    uint32_t width;
    uint32_t height;
} SpiceImageDescriptor;

typedef struct SpiceBitmap {
    uint8_t format;            /* SPICE_BITMAP_FMT_* */
    uint8_t flags;             /* SPICE_BITMAP_FLAGS_* */
    uint32_t x;
    uint32_t y;
    uint32_t stride;
    SpicePalette *palette;     /* NULL with PAL_FROM_CACHE or without palette */
    uint64_t palette_id;       /* with PAL_FROM_CACHE */
    SpiceChunks *data;         /* stride * y bytes */
} SpiceBitmap;

typedef struct SpiceQUICData { uint32_t data_size; SpiceChunks *data; } SpiceQUICData;
typedef SpiceQUICData SpiceLZRGBData;
typedef SpiceQUICData SpiceJPEGData;
typedef SpiceQUICData SpiceLZ4Data;

typedef struct SpiceLZPLTData {
    uint8_t flags;
    uint32_t data_size;
    SpicePalette *palette;
    uint64_t palette_id;
    SpiceChunks *data;
} SpiceLZPLTData;

typedef struct SpiceZlibGlzRGBData {
    uint32_t glz_data_size;
    uint32_t data_size;
    SpiceChunks *data;
} SpiceZlibGlzRGBData;

typedef struct SpiceJPEGAlphaData {
    uint8_t flags;
    uint32_t jpeg_size;
    uint32_t data_size;
    SpiceChunks *data;
} SpiceJPEGAlphaData;

typedef struct SpiceSurface { uint32_t surface_id; } SpiceSurface;

typedef struct SpiceImage {
    SpiceImageDescriptor descriptor;
    union {
        SpiceBitmap bitmap;
        SpiceQUICData quic;
        SpiceSurface surface;
        SpiceLZRGBData lz_rgb;
        SpiceLZPLTData lz_plt;
        SpiceJPEGData jpeg;
        SpiceZlibGlzRGBData zlib_glz;
        SpiceJPEGAlphaData jpeg_alpha;
        SpiceLZ4Data lz4;
    } u;
} SpiceImage;

typedef struct SpicePattern {
    SpiceImage *pat;
    SpicePoint pos;
} SpicePattern;

typedef struct SpiceBrush {
    uint32_t type;             /* SPICE_BRUSH_TYPE_* */
    union {
        uint32_t color;
        SpicePattern pattern;
    } u;
} SpiceBrush;

typedef struct SpiceQMask {
    uint8_t flags;
    SpicePoint pos;
    SpiceImage *bitmap;        /* NULL: no mask */
} SpiceQMask;

typedef struct SpiceFill {
    SpiceBrush brush;
    uint16_t rop_descriptor;
    SpiceQMask mask;
} SpiceFill;

typedef struct SpiceOpaque {
    SpiceImage *src_bitmap;
    SpiceRect src_area;
    SpiceBrush brush;
    uint16_t rop_descriptor;
    uint8_t scale_mode;
    SpiceQMask mask;
} SpiceOpaque;

typedef struct SpiceCopy {
    SpiceImage *src_bitmap;
    SpiceRect src_area;
    uint16_t rop_descriptor;
    uint8_t scale_mode;
    SpiceQMask mask;
} SpiceCopy, SpiceBlend;

typedef struct SpiceTransparent {
    SpiceImage *src_bitmap;
    SpiceRect src_area;
    uint32_t src_color;
    uint32_t true_color;
} SpiceTransparent;

typedef struct SpiceAlphaBlend {
    uint16_t alpha_flags;
    uint8_t alpha;
    SpiceImage *src_bitmap;
    SpiceRect src_area;
} SpiceAlphaBlend;

typedef struct SpiceRop3 {
    SpiceImage *src_bitmap;
    SpiceRect src_area;
    SpiceBrush brush;
    uint8_t rop3;
    uint8_t scale_mode;
    SpiceQMask mask;
} SpiceRop3;

typedef struct SpiceBlackness { SpiceQMask mask; } SpiceBlackness, SpiceInvers, SpiceWhiteness;

typedef struct SpicePathSeg {
    uint32_t flags;            /* SPICE_PATH_* */
    uint32_t count;
    SpicePointFix points[];
} SpicePathSeg;

typedef struct SpicePath {
    uint32_t num_segments;
    SpicePathSeg *segments[];
} SpicePath;

typedef struct SpiceLineAttr {
    uint8_t flags;             /* SPICE_LINE_FLAGS_* */
    uint8_t style_nseg;
    SPICE_FIXED28_4 *style;    /* style_nseg values with STYLED, else NULL */
} SpiceLineAttr;

typedef struct SpiceStroke {
    SpicePath *path;
    SpiceLineAttr attr;
    SpiceBrush brush;
    uint16_t fore_mode;
    uint16_t back_mode;
} SpiceStroke;

typedef struct SpiceRasterGlyph {
    SpicePoint render_pos;
    SpicePoint glyph_origin;
    uint16_t width;
    uint16_t height;
    uint8_t data[];            /* ceil(width * bpp / 8) * height bytes */
} SpiceRasterGlyph;

typedef struct SpiceString {
    uint16_t length;
    uint16_t flags;            /* SPICE_STRING_FLAGS_*: exactly one of A1/A4/A8 */
    SpiceRasterGlyph *glyphs[];
} SpiceString;

typedef struct SpiceText {
    SpiceString *str;
    SpiceRect back_area;
    SpiceBrush fore_brush;
    SpiceBrush back_brush;
    uint16_t fore_mode;
    uint16_t back_mode;
} SpiceText;

typedef struct SpiceTransform {
    uint32_t t00, t01, t02;
    uint32_t t10, t11, t12;
} SpiceTransform;

typedef struct SpiceComposite {
    uint32_t flags;            /* SPICE_COMPOSITE_* */
    SpiceImage *src_bitmap;
    SpiceImage *mask_bitmap;   /* with HAS_MASK, else NULL */
    SpiceTransform src_transform;  /* with HAS_SRC_TRANSFORM, else zero */
    SpiceTransform mask_transform; /* with HAS_MASK_TRANSFORM, else zero */
    SpicePoint16 src_origin;
    SpicePoint16 mask_origin;
} SpiceComposite;

/* ---- Display messages ---------------------------------------------------- */

typedef struct SpiceMsgDisplayMode { uint32_t x_res, y_res, bits; } SpiceMsgDisplayMode;

typedef struct SpiceMsgDisplayCopyBits {
    SpiceMsgDisplayBase base;
    SpicePoint src_pos;
} SpiceMsgDisplayCopyBits;

typedef struct SpiceResourceID { uint8_t type; uint64_t id; } SpiceResourceID;

typedef struct SpiceResourceList {
    uint16_t count;
    SpiceResourceID resources[];
} SpiceResourceList;

typedef struct SpiceMsgDisplayInvalOne { uint64_t id; } SpiceMsgDisplayInvalOne;

typedef struct SpiceMsgDisplayStreamCreate {
    uint32_t surface_id;
    uint32_t id;
    uint8_t flags;
    uint8_t codec_type;
    uint64_t stamp;
    uint32_t stream_width;
    uint32_t stream_height;
    uint32_t src_width;
    uint32_t src_height;
    SpiceRect dest;
    SpiceClip clip;
} SpiceMsgDisplayStreamCreate;

/* id_flags of the Orva stream data header: byte 0 the stream id, bytes 1-2
 * spare, byte 3 the flags (ORVA_STREAM_DATA_FLAG_*). */
#define ORVA_STREAM_ID(id_flags) ((uint32_t)(id_flags) & 0xffu)
#define ORVA_STREAM_FLAGS(id_flags) (((uint32_t)(id_flags) >> 24) & 0xffu)

typedef struct SpiceStreamDataHeader {
    uint32_t id_flags;
    uint32_t multi_media_time;
    uint16_t mm_offset;        /* with ORVA_STREAM_DATA_FLAG_MM_OFFSET, else 0 */
} SpiceStreamDataHeader;

typedef struct SpiceMsgDisplayStreamData {
    SpiceStreamDataHeader base;
    uint32_t data_size;
    uint8_t data[];
} SpiceMsgDisplayStreamData;

typedef struct SpiceMsgDisplayStreamDataSized {
    SpiceStreamDataHeader base;
    uint32_t width;
    uint32_t height;
    SpiceRect dest;
    uint32_t data_size;
    uint8_t data[];
} SpiceMsgDisplayStreamDataSized;

typedef struct SpiceMsgDisplayStreamClip {
    uint32_t id;
    SpiceClip clip;
} SpiceMsgDisplayStreamClip;

typedef struct SpiceMsgDisplayStreamDestroy { uint32_t id; } SpiceMsgDisplayStreamDestroy;

typedef struct SpiceMsgDisplayStreamActivateReport {
    uint32_t stream_id;
    uint32_t unique_id;
    uint32_t max_window_size;
    uint32_t timeout_ms;
} SpiceMsgDisplayStreamActivateReport;

#define SPICE_DRAW_MSG(Name, Data) \
    typedef struct Name { SpiceMsgDisplayBase base; Data data; } Name
SPICE_DRAW_MSG(SpiceMsgDisplayDrawFill, SpiceFill);
SPICE_DRAW_MSG(SpiceMsgDisplayDrawOpaque, SpiceOpaque);
SPICE_DRAW_MSG(SpiceMsgDisplayDrawCopy, SpiceCopy);
SPICE_DRAW_MSG(SpiceMsgDisplayDrawBlend, SpiceBlend);
SPICE_DRAW_MSG(SpiceMsgDisplayDrawBlackness, SpiceBlackness);
SPICE_DRAW_MSG(SpiceMsgDisplayDrawWhiteness, SpiceWhiteness);
SPICE_DRAW_MSG(SpiceMsgDisplayDrawInvers, SpiceInvers);
SPICE_DRAW_MSG(SpiceMsgDisplayDrawRop3, SpiceRop3);
SPICE_DRAW_MSG(SpiceMsgDisplayDrawStroke, SpiceStroke);
SPICE_DRAW_MSG(SpiceMsgDisplayDrawText, SpiceText);
SPICE_DRAW_MSG(SpiceMsgDisplayDrawTransparent, SpiceTransparent);
SPICE_DRAW_MSG(SpiceMsgDisplayDrawAlphaBlend, SpiceAlphaBlend);
SPICE_DRAW_MSG(SpiceMsgDisplayDrawComposite, SpiceComposite);
#undef SPICE_DRAW_MSG

typedef struct SpiceMsgSurfaceCreate {
    uint32_t surface_id;
    uint32_t width;
    uint32_t height;
    uint32_t format;           /* SPICE_SURFACE_FMT_* */
    uint32_t flags;            /* SPICE_SURFACE_FLAGS_* */
} SpiceMsgSurfaceCreate;

typedef struct SpiceMsgSurfaceDestroy { uint32_t surface_id; } SpiceMsgSurfaceDestroy;

typedef struct SpiceHead {
    uint32_t monitor_id;
    uint32_t surface_id;
    uint32_t width;
    uint32_t height;
    uint32_t x;
    uint32_t y;
    uint32_t flags;
} SpiceHead;

typedef struct SpiceMsgDisplayMonitorsConfig {
    uint16_t count;
    uint16_t max_allowed;
    SpiceHead heads[];
} SpiceMsgDisplayMonitorsConfig;

typedef struct SpiceMsgDisplayGlScanoutUnix {
    int drm_dma_buf_fd;        /* -1 from the parser; the channel fills it */
    uint32_t width;
    uint32_t height;
    uint32_t stride;
    uint32_t drm_fourcc_format;
    uint32_t flags;
} SpiceMsgDisplayGlScanoutUnix;

typedef struct SpiceMsgDisplayGlDraw { uint32_t x, y, w, h; } SpiceMsgDisplayGlDraw;

typedef struct OrvaMsgDisplayMultiMediaTime {
    uint32_t value;
    uint16_t value2;
} OrvaMsgDisplayMultiMediaTime;

/* ---- Inputs --------------------------------------------------------------- */

typedef struct SpiceMsgInputsInit { uint16_t keyboard_modifiers; } SpiceMsgInputsInit;
typedef struct SpiceMsgInputsKeyModifiers { uint16_t modifiers; } SpiceMsgInputsKeyModifiers;
typedef struct OrvaMsgInputsChangeLanguage { uint32_t value; } OrvaMsgInputsChangeLanguage;

/* ---- Cursor --------------------------------------------------------------- */

typedef struct SpiceCursorHeader {
    uint64_t unique;
    uint8_t type;              /* SPICE_CURSOR_TYPE_* */
    uint16_t width;
    uint16_t height;
    uint16_t hot_spot_x;
    uint16_t hot_spot_y;
} SpiceCursorHeader;

typedef struct SpiceCursor {
    uint16_t flags;            /* SPICE_CURSOR_FLAGS_* */
    SpiceCursorHeader header;  /* zero with FLAGS_NONE */
    uint32_t data_size;
    const uint8_t *data;       /* inside the received body; NULL when empty */
} SpiceCursor;

typedef struct SpiceMsgCursorInit {
    SpicePoint16 position;
    uint16_t trail_length;
    uint16_t trail_frequency;
    uint8_t visible;
    SpiceCursor cursor;
} SpiceMsgCursorInit;

typedef struct SpiceMsgCursorSet {
    SpicePoint16 position;
    uint8_t visible;
    SpiceCursor cursor;
} SpiceMsgCursorSet;

typedef struct SpiceMsgCursorMove { SpicePoint16 position; } SpiceMsgCursorMove;
typedef struct SpiceMsgCursorTrail { uint16_t length, frequency; } SpiceMsgCursorTrail;

/* ---- Playback and record ---------------------------------------------------- */

typedef struct SpiceMsgPlaybackPacket {
    uint32_t time;
    const uint8_t *data;       /* inside the received body */
    uint32_t data_size;
} SpiceMsgPlaybackPacket;

typedef struct SpiceMsgPlaybackMode {
    uint32_t time;
    uint16_t mode;             /* SPICE_AUDIO_DATA_MODE_* */
    const uint8_t *data;
    uint32_t data_size;
} SpiceMsgPlaybackMode;

typedef struct SpiceMsgPlaybackStart {
    uint32_t channels;
    uint16_t format;
    uint32_t frequency;
    uint32_t time;
} SpiceMsgPlaybackStart;

typedef struct SpiceMsgAudioVolume {
    uint8_t nchannels;
    uint16_t volume[];
} SpiceMsgAudioVolume;

typedef struct SpiceMsgAudioMute { uint8_t mute; } SpiceMsgAudioMute;
typedef struct SpiceMsgPlaybackLatency { uint32_t latency_ms; } SpiceMsgPlaybackLatency;

typedef struct OrvaMsgAudioExtraParams {
    uint16_t mode;
    uint32_t frame_size;
} OrvaMsgAudioExtraParams;

typedef struct OrvaMsgPlaybackDataEx {
    uint8_t flags;             /* ORVA_AUDIO_DATA_EX_FLAG_* */
    uint32_t time;
    uint8_t seq;
    uint32_t data_size;
    const uint8_t *data;       /* inside the received body */
} OrvaMsgPlaybackDataEx;

typedef struct SpiceMsgRecordStart {
    uint32_t channels;
    uint16_t format;
    uint32_t frequency;
} SpiceMsgRecordStart;

/* ---- Smart card, Spice-VMC, port --------------------------------------------- */

typedef struct SpiceMsgSmartcard {
    uint32_t type;
    uint32_t reader_id;
    uint32_t length;
    uint8_t data[];
} SpiceMsgSmartcard;

typedef struct SpiceMsgCompressedData {
    uint8_t type;              /* SPICE_DATA_COMPRESSION_TYPE_* */
    uint32_t uncompressed_size; /* not on the wire for type NONE */
    uint32_t compressed_size;
    const uint8_t *compressed_data; /* inside the received body */
} SpiceMsgCompressedData;

typedef struct SpiceMsgPortInit {
    uint32_t name_size;        /* as sent, NUL included */
    uint8_t *name;             /* NUL-terminated copy */
    uint8_t opened;
} SpiceMsgPortInit;

typedef struct SpiceMsgPortEvent { uint8_t event; } SpiceMsgPortEvent;

/* ---- Client messages ------------------------------------------------------ */

typedef struct SpiceMsgcAckSync { uint32_t generation; } SpiceMsgcAckSync;
typedef struct SpiceMsgcPong { uint32_t id; uint64_t timestamp; } SpiceMsgcPong;
typedef struct SpiceMsgcDisconnecting { uint64_t time_stamp; uint32_t reason; } SpiceMsgcDisconnecting;

typedef struct OrvaMsgcSetSessionBandwidth {
    int32_t session_speed;
    int32_t own_speed;         /* bytes per second measured by the shaper */
} OrvaMsgcSetSessionBandwidth;

typedef struct OrvaMsgcSessionChannelPresent { int32_t value; } OrvaMsgcSessionChannelPresent;

typedef struct SpiceMsgcClientInfo { uint64_t cache_size; } SpiceMsgcClientInfo;
typedef struct SpiceMsgcMainMouseModeRequest { uint16_t mode; } SpiceMsgcMainMouseModeRequest;
typedef struct SpiceMsgcMainAgentStart { uint32_t num_tokens; } SpiceMsgcMainAgentStart;
typedef struct SpiceMsgcMainAgentTokens { uint32_t num_tokens; } SpiceMsgcMainAgentTokens;
typedef struct SpiceMsgcMainMigrateDstDoSeamless { uint32_t src_version; } SpiceMsgcMainMigrateDstDoSeamless;

typedef struct OrvaMsgcMainSharingDirStatus {
    int32_t status;
    uint32_t len;
    const char *text;          /* len bytes, or NULL */
} OrvaMsgcMainSharingDirStatus;

typedef struct OrvaMsgcMainHandoverReq {
    uint8_t mode;              /* ORVA_HANDOVER_MODE_* */
    uint8_t channel_type;
    uint8_t channel_id;
    uint8_t tag;
    uint16_t flags;            /* ORVA_HANDOVER_REQ_FLAG_* */
    uint8_t return_threshold;  /* tenths, with FER_THRESHOLDS */
    uint8_t report_threshold;  /* tenths, with FER_THRESHOLDS */
} OrvaMsgcMainHandoverReq;

typedef struct OrvaMsgcMainHandoverFailure {
    uint8_t mode;
    uint8_t channel_type;
    uint8_t channel_id;
    uint8_t tag;
    uint8_t error_code;
    uint16_t value;            /* written only for error codes 5 and 6 */
} OrvaMsgcMainHandoverFailure;

typedef struct OrvaChannelPriorityEntry {
    uint8_t channel_type;
    uint8_t priority;
    uint8_t dscp;
} OrvaChannelPriorityEntry;

typedef struct OrvaMsgcMainChannelsPriorities {
    uint8_t count;
    OrvaChannelPriorityEntry entries[];
} OrvaMsgcMainChannelsPriorities;

typedef struct SpiceMsgcDisplayInit {
    uint8_t pixmap_cache_id;
    int64_t pixmap_cache_size;
    uint8_t glz_dictionary_id;
    int32_t glz_dictionary_window_size;
} SpiceMsgcDisplayInit;

typedef struct SpiceMsgcDisplayStreamReport {
    uint32_t stream_id;
    uint32_t unique_id;
    uint32_t start_frame_mm_time;
    uint32_t end_frame_mm_time;
    uint32_t num_frames;
    uint32_t num_drops;
    int32_t last_frame_delay;
    uint32_t audio_delay;
} SpiceMsgcDisplayStreamReport;

typedef struct SpiceMsgcDisplayPreferredCompression { uint8_t image_compression; } SpiceMsgcDisplayPreferredCompression;

typedef struct SpiceMsgcDisplayPreferredVideoCodecType {
    uint8_t num_of_codecs;
    uint8_t codecs[];
} SpiceMsgcDisplayPreferredVideoCodecType;

typedef struct OrvaMsgcDisplaySetTargetBitrate { uint32_t bitrate; } OrvaMsgcDisplaySetTargetBitrate;
typedef struct OrvaMsgcDisplayStreamNotSupported { uint8_t stream_id; } OrvaMsgcDisplayStreamNotSupported;

typedef struct OrvaMsgcDisplayStreamReportMutable {
    uint8_t stream_id;
    uint32_t report_id;
    uint32_t flags;                 /* ORVA_STREAM_REPORT_FLAG_* */
    uint32_t start_frame_mm_time;   /* FRAMES */
    uint32_t end_frame_mm_time;
    int32_t last_frame_delay;
    uint16_t num_frames;
    uint8_t num_drops;              /* DROPS */
    uint8_t num_late_drops;
    uint32_t playback_latency;      /* PLAYBACK_LATENCY */
    uint32_t avg_display_time_us;   /* DISPLAY_TIME */
    uint16_t avg_lead_time_ms;      /* LEAD_SLACK */
    int32_t avg_slack_ms;
    uint32_t trace;                 /* TRACE */
    uint32_t client_mm_time;
    uint32_t client_monotonic_ms;
    uint32_t mm_offset_ms;
} OrvaMsgcDisplayStreamReportMutable;

typedef struct OrvaMsgcDisplayDrawReportMutable {
    uint16_t surface_id;
    uint16_t flags;                 /* ORVA_DRAW_REPORT_FLAG_* */
    uint16_t reserved;
    uint32_t trace;
    uint32_t client_mm_time;
    uint32_t client_monotonic_ms;
    uint32_t mm_offset_ms;
} OrvaMsgcDisplayDrawReportMutable;

typedef struct SpiceMsgcKeyDown { uint32_t code; } SpiceMsgcKeyDown;
typedef struct SpiceMsgcKeyUp { uint32_t code; } SpiceMsgcKeyUp;
typedef struct SpiceMsgcKeyModifiers { uint16_t modifiers; } SpiceMsgcKeyModifiers;

typedef struct SpiceMsgcMouseMotion {
    int32_t dx;
    int32_t dy;
    uint16_t buttons_state;
} SpiceMsgcMouseMotion;

typedef struct SpiceMsgcMousePosition {
    uint32_t x;
    uint32_t y;
    uint16_t buttons_state;
    uint8_t display_id;
} SpiceMsgcMousePosition;

typedef struct SpiceMsgcMousePress {
    uint8_t button;
    uint16_t buttons_state;
} SpiceMsgcMousePress, SpiceMsgcMouseRelease;

typedef struct SpiceMsgcRecordPacket { uint32_t time; } SpiceMsgcRecordPacket;
typedef struct SpiceMsgcRecordMode { uint32_t time; uint16_t mode; } SpiceMsgcRecordMode;
typedef struct SpiceMsgcRecordStartMark { uint32_t time; } SpiceMsgcRecordStartMark;

typedef struct OrvaMsgcRecordDataEx {
    uint8_t flags;             /* ORVA_AUDIO_DATA_EX_FLAG_* */
    uint32_t time;
    uint8_t seq;
} OrvaMsgcRecordDataEx;

typedef struct SpiceMsgcSmartcard {
    uint32_t type;
    uint32_t reader_id;
    uint32_t length;
} SpiceMsgcSmartcard;

typedef struct SpiceMsgcPortEvent { uint8_t event; } SpiceMsgcPortEvent;

#ifdef __cplusplus
}
#endif

#endif /* ORVA_COMMON_MESSAGES_H */

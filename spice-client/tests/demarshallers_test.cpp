// Server-message parsers: valid bodies parse into the expected structures,
// every truncation and every bad size or pointer is refused without reading
// outside the body (buffers are exact-size heap copies, so the address
// sanitizer sees any over-read).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "generated_client_demarshallers.h"
#include "wire_builder_support.h"

namespace {

struct Parsed {
    uint8_t *data = nullptr;
    size_t size = 0;
    message_destructor_t free_fn = nullptr;
    std::vector<uint8_t> body;  // keeps raw-data results alive
    ~Parsed()
    {
        if (data && free_fn)
            free_fn(data);
    }
};

std::unique_ptr<Parsed> parse(uint32_t channel, uint16_t type, const std::vector<uint8_t> &bytes)
{
    auto p = std::make_unique<Parsed>();
    p->body = bytes;
    uint8_t *start = p->body.empty() ? nullptr : p->body.data();
    p->data = spice_parse_msg(start, start + p->body.size(), channel, type, 2, &p->size, &p->free_fn);
    return p;
}

template <typename T> const T *as(const Parsed &p) { return reinterpret_cast<const T *>(p.data); }

// Display base, Orva form: surface 1, flags, box (top 10, left 20, bottom 30,
// right 40), clip type; with clip rects the caller patches the clip offset.
Wire displayBase(uint8_t flags, uint8_t clipType)
{
    Wire w;
    w.u16(1).u8(0).u8(flags);
    if (flags & ORVA_DISPLAY_BASE_FLAG_COMPACT)
        w.u32(0xABCD).u16(10).u16(20).u16(30).u16(40);
    else
        w.rect(10, 20, 30, 40);
    w.u8(clipType);
    if (clipType == SPICE_CLIP_TYPE_RECTS)
        w.u32(0);  // clip offset, patched
    return w;
}

// Image descriptor + bitmap payload (8BIT, 2x2, stride 2) with a palette pointer.
void appendBitmap8(Wire &w, size_t paletteOffsetField)
{
    w.u64(77).u8(SPICE_IMAGE_TYPE_BITMAP).u8(0).u32(2).u32(2);
    w.u8(SPICE_BITMAP_FMT_8BIT).u8(0).u32(2).u32(2).u32(2);
    paletteOffsetField = w.size();
    w.u32(0);  // palette pointer, patched below
    w.u8(1).u8(2).u8(3).u8(4);
    w.patch32(paletteOffsetField, (uint32_t)w.size());
    w.u64(0x55).u16(2).u32(0xff0000).u32(0x00ff00);
}

struct Case {
    const char *name;
    uint32_t channel;
    uint16_t type;
    std::function<Wire()> build;
    size_t minValid;  // shortest valid prefix; 0 = the whole body
    std::function<void(const Parsed &)> check;
};

std::vector<Case> cases()
{
    std::vector<Case> c;

    c.push_back({"set_ack", SPICE_CHANNEL_MAIN, SPICE_MSG_SET_ACK,
                 [] { return Wire().u32(1).u32(20); }, 0,
                 [](const Parsed &p) {
                     auto *m = as<SpiceMsgSetAck>(p);
                     EXPECT_EQ(m->generation, 1u);
                     EXPECT_EQ(m->window, 20u);
                 }});
    c.push_back({"ping_with_padding", SPICE_CHANNEL_MAIN, SPICE_MSG_PING,
                 [] { return Wire().u32(7).u64(0x1122334455667788ull).zeros(100); }, 12,
                 [](const Parsed &p) {
                     auto *m = as<SpiceMsgPing>(p);
                     EXPECT_EQ(m->id, 7u);
                     EXPECT_EQ(m->timestamp, 0x1122334455667788ull);
                     EXPECT_EQ(m->data_len, 100u);
                     EXPECT_EQ(m->data, p.body.data() + 12);
                 }});
    c.push_back({"wait_for_channels", SPICE_CHANNEL_DISPLAY, SPICE_MSG_WAIT_FOR_CHANNELS,
                 [] { return Wire().u8(2).u8(1).u8(0).u64(5).u8(4).u8(0).u64(9); }, 0,
                 [](const Parsed &p) {
                     auto *m = as<SpiceMsgWaitForChannels>(p);
                     ASSERT_EQ(m->wait_count, 2);
                     EXPECT_EQ(m->wait_list[1].channel_type, 4);
                     EXPECT_EQ(m->wait_list[1].message_serial, 9u);
                 }});
    c.push_back({"notify_with_trailing_nul", SPICE_CHANNEL_MAIN, SPICE_MSG_NOTIFY,
                 [] { return Wire().u64(1).u32(1).u32(2).u32(3).u32(5).bytes("hello").u8(0); }, 29,
                 [](const Parsed &p) {
                     auto *m = as<SpiceMsgNotify>(p);
                     EXPECT_EQ(m->message_len, 5u);
                     EXPECT_STREQ((const char *)m->message, "hello");
                 }});
    c.push_back({"pang_latency_and_bitrate", SPICE_CHANNEL_INPUTS, ORVA_MSG_PANG,
                 [] { return Wire().u32(3).u64(4).u16(5).u32(100).u32(2000); }, 0,
                 [](const Parsed &p) {
                     EXPECT_EQ(p.size, 32u);
                     auto *m = as<OrvaMsgPang>(p);
                     EXPECT_EQ(m->flags, 5);
                     EXPECT_EQ(m->latency, 100u);
                     EXPECT_EQ(m->round_trip, 0u);
                     EXPECT_EQ(m->bitrate, 2000u);
                 }});
    c.push_back({"session_bandwidth", SPICE_CHANNEL_CURSOR, ORVA_MSG_SESSION_BANDWIDTH,
                 [] { return Wire().u32(1000).u32(2000); }, 0,
                 [](const Parsed &p) {
                     auto *m = as<OrvaMsgSessionBandwidth>(p);
                     EXPECT_EQ(m->session_bandwidth, 1000u);
                     EXPECT_EQ(m->server_bandwidth, 2000u);
                 }});
    c.push_back({"main_init", SPICE_CHANNEL_MAIN, SPICE_MSG_MAIN_INIT,
                 [] { return Wire().u32(0x1234).u32(1).u32(3).u32(2).u32(1).u32(10).u32(99).u32(50323456); }, 0,
                 [](const Parsed &p) {
                     auto *m = as<SpiceMsgMainInit>(p);
                     EXPECT_EQ(m->session_id, 0x1234u);
                     EXPECT_EQ(m->agent_tokens, 10u);
                     EXPECT_EQ(m->ram_hint, 50323456u);
                 }});
    c.push_back({"channels_list", SPICE_CHANNEL_MAIN, SPICE_MSG_MAIN_CHANNELS_LIST,
                 [] { return Wire().u32(3).u8(2).u8(0).u8(3).u8(0).u8(9).u8(1); }, 0,
                 [](const Parsed &p) {
                     auto *m = as<SpiceMsgChannels>(p);
                     ASSERT_EQ(m->num_of_channels, 3u);
                     EXPECT_EQ(m->channels[2].type, 9);
                     EXPECT_EQ(m->channels[2].id, 1);
                 }});
    c.push_back({"mouse_mode", SPICE_CHANNEL_MAIN, SPICE_MSG_MAIN_MOUSE_MODE,
                 [] { return Wire().u16(3).u16(2); }, 0,
                 [](const Parsed &p) { EXPECT_EQ(as<SpiceMsgMainMouseMode>(p)->current_mode, 2); }});
    c.push_back({"name_without_nul_gets_one", SPICE_CHANNEL_MAIN, SPICE_MSG_MAIN_NAME,
                 [] { return Wire().u32(4).bytes("vm01"); }, 0,
                 [](const Parsed &p) { EXPECT_STREQ((const char *)as<SpiceMsgMainName>(p)->name, "vm01"); }});
    c.push_back({"uuid", SPICE_CHANNEL_MAIN, SPICE_MSG_MAIN_UUID,
                 [] { Wire w; for (int i = 0; i < 16; i++) w.u8(i); return w; }, 0,
                 [](const Parsed &p) { EXPECT_EQ(as<SpiceMsgMainUuid>(p)->uuid[15], 15); }});
    c.push_back({"migrate_begin_with_subject", SPICE_CHANNEL_MAIN, SPICE_MSG_MAIN_MIGRATE_BEGIN,
                 [] {
                     return Wire().u16(5999).u16(0xffff).u32(10).u32(20).u32(12).u32(30)
                         .bytes(std::string("127.0.0.1\0", 10)).bytes(std::string("C=XX,O=Test\0", 12));
                 }, 0,
                 [](const Parsed &p) {
                     auto *m = as<SpiceMsgMainMigrationBegin>(p);
                     EXPECT_EQ(m->dst_info.port, 5999);
                     EXPECT_STREQ((const char *)m->dst_info.host_data, "127.0.0.1");
                     EXPECT_STREQ((const char *)m->dst_info.cert_subject_data, "C=XX,O=Test");
                 }});
    c.push_back({"migrate_begin_seamless_no_subject", SPICE_CHANNEL_MAIN, SPICE_MSG_MAIN_MIGRATE_BEGIN_SEAMLESS,
                 [] { return Wire().u16(1).u16(2).u32(4).u32(24).u32(0).u32(0).u32(7).bytes("abc").u8(0); }, 0,
                 [](const Parsed &p) {
                     auto *m = as<SpiceMsgMainMigrateBeginSeamless>(p);
                     EXPECT_EQ(m->src_mig_version, 7u);
                     EXPECT_STREQ((const char *)m->dst_info.host_data, "abc");
                     EXPECT_EQ(m->dst_info.cert_subject_data, nullptr);
                 }});
    c.push_back({"handover_command_ipv4_heartbeat", SPICE_CHANNEL_MAIN, ORVA_MSG_MAIN_HANDOVER_COMMAND,
                 [] { return Wire().u8(0).u8(3).u8(0).u8(0x42).u16(3).u16(5000).u8(0).u8(127).u8(0).u8(0).u8(1).u8(5); }, 0,
                 [](const Parsed &p) {
                     EXPECT_EQ(p.size, 26u);
                     auto *m = as<OrvaMsgMainHandoverCommand>(p);
                     EXPECT_EQ(m->tag, 0x42);
                     EXPECT_EQ(m->port, 5000);
                     EXPECT_EQ(m->address[0], 127);
                     EXPECT_EQ(m->address[3], 1);
                     EXPECT_EQ(m->heartbeat_interval, 5);
                 }});
    c.push_back({"handover_command_ipv6", SPICE_CHANNEL_MAIN, ORVA_MSG_MAIN_HANDOVER_COMMAND,
                 [] { Wire w; w.u8(0).u8(5).u8(0).u8(1).u16(0).u16(5001).u8(0); for (int i = 0; i < 16; i++) w.u8(i + 1); return w; }, 0,
                 [](const Parsed &p) { EXPECT_EQ(as<OrvaMsgMainHandoverCommand>(p)->address[15], 16); }});
    c.push_back({"handover_failure_with_value", SPICE_CHANNEL_MAIN, ORVA_MSG_MAIN_HANDOVER_FAILURE,
                 [] { return Wire().u8(0).u8(3).u8(0).u8(9).u8(5).u16(0x1234); }, 0,
                 [](const Parsed &p) {
                     EXPECT_EQ(p.size, 8u);
                     EXPECT_EQ(as<OrvaMsgMainHandoverFailure>(p)->value, 0x1234);
                 }});
    c.push_back({"handover_failure_plain", SPICE_CHANNEL_MAIN, ORVA_MSG_MAIN_HANDOVER_FAILURE,
                 [] { return Wire().u8(0).u8(3).u8(0).u8(9).u8(4); }, 0,
                 [](const Parsed &p) { EXPECT_EQ(as<OrvaMsgMainHandoverFailure>(p)->value, 0); }});
    c.push_back({"handover_indication", SPICE_CHANNEL_MAIN, ORVA_MSG_MAIN_HANDOVER_INDICATION,
                 [] { return Wire().u8(1).u8(5).u8(0).u8(1).u8(2).u8(3); }, 0,
                 [](const Parsed &p) {
                     EXPECT_EQ(p.size, 6u);
                     EXPECT_EQ(as<OrvaMsgMainHandoverIndication>(p)->reserved[2], 3);
                 }});
    c.push_back({"draw_copy_compact_with_clip", SPICE_CHANNEL_DISPLAY, SPICE_MSG_DISPLAY_DRAW_COPY,
                 [] {
                     Wire w = displayBase(ORVA_DISPLAY_BASE_FLAG_COMPACT | ORVA_DISPLAY_BASE_FLAG_LATENCY_TRACE,
                                          SPICE_CLIP_TYPE_RECTS);
                     EXPECT_EQ(w.size(), 21u);  // clip offset at 17, operation at 21
                     size_t src = w.size();
                     w.u32(0).rect(0, 0, 2, 2).u16(SPICE_ROPD_OP_PUT).u8(0).u8(0).u32(0).u32(0).u32(0);
                     w.patch32(17, (uint32_t)w.size());
                     w.u32(1).rect(1, 2, 3, 4);
                     w.patch32(src, (uint32_t)w.size());
                     appendBitmap8(w, 0);
                     return w;
                 }, 0,
                 [](const Parsed &p) {
                     auto *m = as<SpiceMsgDisplayDrawCopy>(p);
                     EXPECT_EQ(m->base.surface_id, 1);
                     EXPECT_EQ(m->base.compact.trace, 0xABCDu);
                     EXPECT_EQ(m->base.compact.box.left, 20);
                     EXPECT_EQ(m->base.compact.box.top, 10);
                     EXPECT_EQ(m->base.compact.box.right, 40);
                     ASSERT_EQ(m->base.clip.type, SPICE_CLIP_TYPE_RECTS);
                     ASSERT_EQ(m->base.clip.rects->num_rects, 1u);
                     EXPECT_EQ(m->base.clip.rects->rects[0].left, 2);
                     EXPECT_EQ(m->base.clip.rects->rects[0].bottom, 3);
                     EXPECT_EQ(m->data.rop_descriptor, SPICE_ROPD_OP_PUT);
                     ASSERT_NE(m->data.src_bitmap, nullptr);
                     const SpiceBitmap &b = m->data.src_bitmap->u.bitmap;
                     EXPECT_EQ(m->data.src_bitmap->descriptor.id, 77u);
                     EXPECT_EQ(b.format, SPICE_BITMAP_FMT_8BIT);
                     ASSERT_NE(b.palette, nullptr);
                     EXPECT_EQ(b.palette->num_ents, 2);
                     EXPECT_EQ(b.palette->ents[1], 0x00ff00u);
                     ASSERT_EQ(b.data->num_chunks, 1u);
                     EXPECT_EQ(b.data->data_size, 4u);
                     EXPECT_EQ(b.data->chunk[0].data[3], 4);
                     EXPECT_EQ(m->data.mask.bitmap, nullptr);
                     // Every nested part lies inside the block.
                     auto inBlock = [&](const void *q) {
                         return (const uint8_t *)q >= p.data && (const uint8_t *)q < p.data + p.size;
                     };
                     EXPECT_TRUE(inBlock(m->base.clip.rects));
                     EXPECT_TRUE(inBlock(m->data.src_bitmap));
                     EXPECT_TRUE(inBlock(b.palette));
                 }});
    c.push_back({"draw_fill_full_box_pattern_brush", SPICE_CHANNEL_DISPLAY, SPICE_MSG_DISPLAY_DRAW_FILL,
                 [] {
                     Wire w = displayBase(0, SPICE_CLIP_TYPE_NONE);
                     EXPECT_EQ(w.size(), 21u);
                     w.u8(SPICE_BRUSH_TYPE_PATTERN);
                     size_t pat = w.size();
                     w.u32(0).u32(3).u32(4).u16(SPICE_ROPD_OP_XOR).u8(1).u32(5).u32(6).u32(0);
                     w.patch32(pat, (uint32_t)w.size());
                     w.u64(9).u8(SPICE_IMAGE_TYPE_FROM_CACHE).u8(0).u32(8).u32(8);
                     return w;
                 }, 0,
                 [](const Parsed &p) {
                     auto *m = as<SpiceMsgDisplayDrawFill>(p);
                     EXPECT_EQ(m->base.box.left, 20);
                     EXPECT_EQ(m->base.box.top, 10);
                     EXPECT_EQ(m->base.box.right, 40);
                     EXPECT_EQ(m->base.box.bottom, 30);
                     ASSERT_EQ(m->data.brush.type, (uint32_t)SPICE_BRUSH_TYPE_PATTERN);
                     EXPECT_EQ(m->data.brush.u.pattern.pos.y, 4);
                     EXPECT_EQ(m->data.brush.u.pattern.pat->descriptor.type, SPICE_IMAGE_TYPE_FROM_CACHE);
                     EXPECT_EQ(m->data.mask.flags, 1);
                     EXPECT_EQ(m->data.mask.pos.x, 5);
                 }});
    c.push_back({"copy_bits", SPICE_CHANNEL_DISPLAY, SPICE_MSG_DISPLAY_COPY_BITS,
                 [] { return displayBase(0, SPICE_CLIP_TYPE_NONE).u32(11).u32(12); }, 0,
                 [](const Parsed &p) { EXPECT_EQ(as<SpiceMsgDisplayCopyBits>(p)->src_pos.y, 12); }});
    c.push_back({"draw_stroke_styled", SPICE_CHANNEL_DISPLAY, SPICE_MSG_DISPLAY_DRAW_STROKE,
                 [] {
                     Wire w = displayBase(0, SPICE_CLIP_TYPE_NONE);
                     size_t path = w.size();
                     w.u32(0).u8(SPICE_LINE_FLAGS_STYLED).u8(2);
                     size_t style = w.size();
                     w.u32(0).u8(SPICE_BRUSH_TYPE_SOLID).u32(0xffffff).u16(8).u16(8);
                     w.patch32(path, (uint32_t)w.size());
                     w.u32(2).u8(SPICE_PATH_BEGIN).u32(1).u32(16).u32(32)
                         .u8(SPICE_PATH_END | SPICE_PATH_BEZIER).u32(3).u32(1).u32(2).u32(3).u32(4).u32(5).u32(6);
                     w.patch32(style, (uint32_t)w.size());
                     w.u32(48).u32(32);
                     return w;
                 }, 0,
                 [](const Parsed &p) {
                     auto *m = as<SpiceMsgDisplayDrawStroke>(p);
                     ASSERT_EQ(m->data.path->num_segments, 2u);
                     EXPECT_EQ(m->data.path->segments[0]->points[0].y, 32);
                     EXPECT_EQ(m->data.path->segments[1]->count, 3u);
                     EXPECT_EQ(m->data.path->segments[1]->points[2].y, 6);
                     ASSERT_EQ(m->data.attr.style_nseg, 2);
                     EXPECT_EQ(m->data.attr.style[1], 32);
                     EXPECT_EQ(m->data.brush.u.color, 0xffffffu);
                 }});
    c.push_back({"draw_text_a1", SPICE_CHANNEL_DISPLAY, SPICE_MSG_DISPLAY_DRAW_TEXT,
                 [] {
                     Wire w = displayBase(0, SPICE_CLIP_TYPE_NONE);
                     size_t str = w.size();
                     w.u32(0).rect(0, 0, 8, 8).u8(SPICE_BRUSH_TYPE_SOLID).u32(1).u8(SPICE_BRUSH_TYPE_NONE).u16(8).u16(8);
                     w.patch32(str, (uint32_t)w.size());
                     // 9x2 glyph at 1 bit per pixel: 2 bytes per row.
                     w.u16(1).u8(SPICE_STRING_FLAGS_RASTER_A1).u32(1).u32(2).u32(0).u32(0).u16(9).u16(2)
                         .u8(0xff).u8(0x80).u8(0x01).u8(0x00);
                     return w;
                 }, 0,
                 [](const Parsed &p) {
                     auto *m = as<SpiceMsgDisplayDrawText>(p);
                     ASSERT_EQ(m->data.str->length, 1);
                     EXPECT_EQ(m->data.str->glyphs[0]->width, 9);
                     EXPECT_EQ(m->data.str->glyphs[0]->data[1], 0x80);
                     EXPECT_EQ(m->data.back_brush.type, (uint32_t)SPICE_BRUSH_TYPE_NONE);
                 }});
    c.push_back({"draw_composite_mask_and_transform", SPICE_CHANNEL_DISPLAY, SPICE_MSG_DISPLAY_DRAW_COMPOSITE,
                 [] {
                     Wire w = displayBase(0, SPICE_CLIP_TYPE_NONE);
                     size_t src = w.size() + 4;
                     w.u32(0x00180003).u32(0).u32(0);
                     w.u32(0x10000).u32(0).u32(0).u32(0).u32(0x10000).u32(0).u16(1).u16(2).u16(3).u16(4);
                     w.patch32(src, (uint32_t)w.size());
                     w.patch32(src + 4, (uint32_t)w.size());  // mask uses the same image
                     w.u64(1).u8(SPICE_IMAGE_TYPE_SURFACE).u8(0).u32(4).u32(4).u32(3);
                     return w;
                 }, 0,
                 [](const Parsed &p) {
                     auto *m = as<SpiceMsgDisplayDrawComposite>(p);
                     EXPECT_EQ(m->data.src_transform.t11, 0x10000u);
                     EXPECT_EQ(m->data.mask_origin.y, 4);
                     EXPECT_EQ(m->data.src_bitmap->u.surface.surface_id, 3u);
                     ASSERT_NE(m->data.mask_bitmap, nullptr);
                     EXPECT_NE(m->data.mask_bitmap, m->data.src_bitmap);
                 }});
    c.push_back({"draw_alpha_blend_quic", SPICE_CHANNEL_DISPLAY, SPICE_MSG_DISPLAY_DRAW_ALPHA_BLEND,
                 [] {
                     Wire w = displayBase(0, SPICE_CLIP_TYPE_NONE);
                     w.u8(1).u8(128).u32(0).rect(0, 0, 1, 1);
                     w.patch32(21 + 2, (uint32_t)w.size());
                     w.u64(3).u8(SPICE_IMAGE_TYPE_QUIC).u8(0).u32(1).u32(1).u32(4).bytes("QUIC");
                     return w;
                 }, 0,
                 [](const Parsed &p) {
                     auto *m = as<SpiceMsgDisplayDrawAlphaBlend>(p);
                     EXPECT_EQ(m->data.alpha, 128);
                     EXPECT_EQ(m->data.src_bitmap->u.quic.data_size, 4u);
                     EXPECT_EQ(m->data.src_bitmap->u.quic.data->chunk[0].data[0], 'Q');
                 }});
    c.push_back({"stream_create_inline_clip", SPICE_CHANNEL_DISPLAY, SPICE_MSG_DISPLAY_STREAM_CREATE,
                 [] {
                     return Wire().u32(0).u32(12).u8(1).u8(SPICE_VIDEO_CODEC_TYPE_MJPEG).u64(0)
                         .u32(64).u32(48).u32(64).u32(48).rect(0, 0, 48, 64).u8(1).u32(1).rect(1, 2, 3, 4);
                 }, 0,
                 [](const Parsed &p) {
                     auto *m = as<SpiceMsgDisplayStreamCreate>(p);
                     EXPECT_EQ(m->id, 12u);
                     EXPECT_EQ(m->dest.right, 64);
                     ASSERT_EQ(m->clip.rects->num_rects, 1u);
                     EXPECT_EQ(m->clip.rects->rects[0].right, 4);
                 }});
    c.push_back({"stream_data_flags_0", SPICE_CHANNEL_DISPLAY, SPICE_MSG_DISPLAY_STREAM_DATA,
                 [] { return Wire().u8(7).u16(0).u8(0).u32(1000).u32(3).bytes("abc"); }, 0,
                 [](const Parsed &p) {
                     auto *m = as<SpiceMsgDisplayStreamData>(p);
                     EXPECT_EQ(ORVA_STREAM_ID(m->base.id_flags), 7u);
                     EXPECT_EQ(m->base.multi_media_time, 1000u);
                     EXPECT_EQ(m->data_size, 3u);
                     EXPECT_EQ(std::string((const char *)m->data, 3), "abc");
                 }});
    c.push_back({"stream_data_with_offset", SPICE_CHANNEL_DISPLAY, SPICE_MSG_DISPLAY_STREAM_DATA,
                 [] { return Wire().u8(7).u16(0).u8(3).u32(1000).u16(25).u32(2).bytes("xy"); }, 0,
                 [](const Parsed &p) {
                     auto *m = as<SpiceMsgDisplayStreamData>(p);
                     EXPECT_EQ(ORVA_STREAM_FLAGS(m->base.id_flags), 3u);
                     EXPECT_EQ(m->base.mm_offset, 25);
                     EXPECT_EQ(m->data[1], 'y');
                 }});
    c.push_back({"stream_data_sized", SPICE_CHANNEL_DISPLAY, SPICE_MSG_DISPLAY_STREAM_DATA_SIZED,
                 [] { return Wire().u8(1).u16(0).u8(0).u32(5).u32(32).u32(16).rect(0, 0, 16, 32).u32(1).u8(9); }, 0,
                 [](const Parsed &p) {
                     auto *m = as<SpiceMsgDisplayStreamDataSized>(p);
                     EXPECT_EQ(m->width, 32u);
                     EXPECT_EQ(m->dest.bottom, 16);
                     EXPECT_EQ(m->data[0], 9);
                 }});
    c.push_back({"stream_clip_none", SPICE_CHANNEL_DISPLAY, SPICE_MSG_DISPLAY_STREAM_CLIP,
                 [] { return Wire().u32(4).u8(0); }, 0,
                 [](const Parsed &p) { EXPECT_EQ(as<SpiceMsgDisplayStreamClip>(p)->clip.rects, nullptr); }});
    c.push_back({"inval_list", SPICE_CHANNEL_DISPLAY, SPICE_MSG_DISPLAY_INVAL_LIST,
                 [] { return Wire().u16(2).u8(1).u64(10).u8(1).u64(11); }, 0,
                 [](const Parsed &p) { EXPECT_EQ(as<SpiceResourceList>(p)->resources[1].id, 11u); }});
    c.push_back({"surface_create", SPICE_CHANNEL_DISPLAY, SPICE_MSG_DISPLAY_SURFACE_CREATE,
                 [] { return Wire().u32(0).u32(640).u32(400).u32(32).u32(1); }, 0,
                 [](const Parsed &p) { EXPECT_EQ(as<SpiceMsgSurfaceCreate>(p)->height, 400u); }});
    c.push_back({"monitors_config", SPICE_CHANNEL_DISPLAY, SPICE_MSG_DISPLAY_MONITORS_CONFIG,
                 [] { return Wire().u16(1).u16(4).u32(0).u32(0).u32(1024).u32(768).u32(0).u32(0).u32(0); }, 0,
                 [](const Parsed &p) { EXPECT_EQ(as<SpiceMsgDisplayMonitorsConfig>(p)->heads[0].width, 1024u); }});
    c.push_back({"gl_scanout", SPICE_CHANNEL_DISPLAY, SPICE_MSG_DISPLAY_GL_SCANOUT_UNIX,
                 [] { return Wire().u32(1).u32(2).u32(3).u32(4).u32(1); }, 0,
                 [](const Parsed &p) { EXPECT_EQ(as<SpiceMsgDisplayGlScanoutUnix>(p)->drm_dma_buf_fd, -1); }});
    c.push_back({"display_mm_time", SPICE_CHANNEL_DISPLAY, ORVA_MSG_DISPLAY_MULTI_MEDIA_TIME,
                 [] { return Wire().u32(5).u16(6); }, 0,
                 [](const Parsed &p) { EXPECT_EQ(p.size, 8u); }});
    c.push_back({"inputs_init", SPICE_CHANNEL_INPUTS, SPICE_MSG_INPUTS_INIT,
                 [] { return Wire().u16(4); }, 0,
                 [](const Parsed &p) { EXPECT_EQ(as<SpiceMsgInputsInit>(p)->keyboard_modifiers, 4); }});
    c.push_back({"inputs_change_language", SPICE_CHANNEL_INPUTS, ORVA_MSG_INPUTS_CHANGE_LANGUAGE,
                 [] { return Wire().u32(0x409); }, 0,
                 [](const Parsed &p) { EXPECT_EQ(as<OrvaMsgInputsChangeLanguage>(p)->value, 0x409u); }});
    c.push_back({"cursor_set_mono", SPICE_CHANNEL_CURSOR, SPICE_MSG_CURSOR_SET,
                 [] { return Wire().u16(5).u16(6).u8(1).u16(0).u64(3).u8(SPICE_CURSOR_TYPE_MONO).u16(8).u16(2).u16(0).u16(0).zeros(4); }, 0,
                 [](const Parsed &p) {
                     auto *m = as<SpiceMsgCursorSet>(p);
                     EXPECT_EQ(m->position.y, 6);
                     EXPECT_EQ(m->cursor.header.width, 8);
                     EXPECT_EQ(m->cursor.data_size, 4u);
                 }});
    c.push_back({"cursor_init_none", SPICE_CHANNEL_CURSOR, SPICE_MSG_CURSOR_INIT,
                 [] { return Wire().u16(1).u16(2).u16(0).u16(0).u8(1).u16(SPICE_CURSOR_FLAGS_NONE); }, 0,
                 [](const Parsed &p) { EXPECT_EQ(as<SpiceMsgCursorInit>(p)->cursor.data, nullptr); }});
    c.push_back({"playback_start", SPICE_CHANNEL_PLAYBACK, SPICE_MSG_PLAYBACK_START,
                 [] { return Wire().u32(2).u16(1).u32(48000).u32(77); }, 0,
                 [](const Parsed &p) { EXPECT_EQ(as<SpiceMsgPlaybackStart>(p)->frequency, 48000u); }});
    c.push_back({"playback_volume", SPICE_CHANNEL_PLAYBACK, SPICE_MSG_PLAYBACK_VOLUME,
                 [] { return Wire().u8(2).u16(100).u16(200); }, 0,
                 [](const Parsed &p) { EXPECT_EQ(as<SpiceMsgAudioVolume>(p)->volume[1], 200); }});
    c.push_back({"playback_data_ex_time_and_seq", SPICE_CHANNEL_PLAYBACK, ORVA_MSG_PLAYBACK_DATA_EX,
                 [] { return Wire().u8(3).u32(1234).u8(9).bytes("pcm"); }, 6,
                 [](const Parsed &p) {
                     EXPECT_EQ(p.size, 24u);
                     auto *m = as<OrvaMsgPlaybackDataEx>(p);
                     EXPECT_EQ(m->time, 1234u);
                     EXPECT_EQ(m->seq, 9);
                     EXPECT_EQ(m->data_size, 3u);
                     EXPECT_EQ(m->data, p.body.data() + 6);
                 }});
    c.push_back({"record_extra_params", SPICE_CHANNEL_RECORD, ORVA_MSG_RECORD_EXTRA_PARAMS,
                 [] { return Wire().u16(3).u32(960); }, 0,
                 [](const Parsed &p) { EXPECT_EQ(as<OrvaMsgAudioExtraParams>(p)->frame_size, 960u); }});
    c.push_back({"smartcard_data", SPICE_CHANNEL_SMARTCARD, SPICE_MSG_SMARTCARD_DATA,
                 [] { return Wire().u32(2).u32(0).u32(4).u32(0); }, 0,
                 [](const Parsed &p) { EXPECT_EQ(as<SpiceMsgSmartcard>(p)->length, 4u); }});
    c.push_back({"port_init", SPICE_CHANNEL_PORT, SPICE_MSG_PORT_INIT,
                 [] { return Wire().u32(9).u32(9).u8(1).bytes(std::string("org.qemu\0", 9)); }, 0,
                 [](const Parsed &p) {
                     auto *m = as<SpiceMsgPortInit>(p);
                     EXPECT_STREQ((const char *)m->name, "org.qemu");
                     EXPECT_EQ(m->opened, 1);
                 }});
    c.push_back({"compressed_data_lz4", SPICE_CHANNEL_USBREDIR, SPICE_MSG_SPICEVMC_COMPRESSED_DATA,
                 [] { return Wire().u8(1).u32(100).zeros(10); }, 5,
                 [](const Parsed &p) { EXPECT_EQ(as<SpiceMsgCompressedData>(p)->compressed_size, 10u); }});
    // Fixed-size and simple messages: the value lands in the first field.
    struct Simple { const char *name; uint32_t channel; uint16_t type; Wire w; size_t minValid; };
    const Simple simple[] = {
        {"migrate", SPICE_CHANNEL_DISPLAY, SPICE_MSG_MIGRATE, Wire().u32(3), 0},
        {"disconnecting", SPICE_CHANNEL_MAIN, SPICE_MSG_DISCONNECTING, Wire().u64(3).u32(7), 0},
        {"channel_present", SPICE_CHANNEL_MAIN, ORVA_MSG_SESSION_CHANNEL_PRESENT, Wire().u32(3), 0},
        {"multi_media_time", SPICE_CHANNEL_MAIN, SPICE_MSG_MAIN_MULTI_MEDIA_TIME, Wire().u32(3), 0},
        {"agent_disconnected", SPICE_CHANNEL_MAIN, SPICE_MSG_MAIN_AGENT_DISCONNECTED, Wire().u32(3), 0},
        {"agent_token", SPICE_CHANNEL_MAIN, SPICE_MSG_MAIN_AGENT_TOKEN, Wire().u32(3), 0},
        {"agent_connected_tokens", SPICE_CHANNEL_MAIN, SPICE_MSG_MAIN_AGENT_CONNECTED_TOKENS, Wire().u32(3), 0},
        {"sharing_dir_enable", SPICE_CHANNEL_MAIN, ORVA_MSG_MAIN_WEBDAV_STATUS, Wire().u32(3), 0},
        {"migrate_switch_host", SPICE_CHANNEL_MAIN, SPICE_MSG_MAIN_MIGRATE_SWITCH_HOST,
         Wire().u16(3).u16(0).u32(2).u32(20).u32(0).u32(0).bytes(std::string("h\0", 2)), 0},
        {"display_mode", SPICE_CHANNEL_DISPLAY, SPICE_MSG_DISPLAY_MODE, Wire().u32(3).u32(480).u32(32), 0},
        {"inval_all_pixmaps", SPICE_CHANNEL_DISPLAY, SPICE_MSG_DISPLAY_INVAL_ALL_PIXMAPS, Wire().u8(3).zeros(30), 0},
        {"inval_palette", SPICE_CHANNEL_DISPLAY, SPICE_MSG_DISPLAY_INVAL_PALETTE, Wire().u64(3), 0},
        {"stream_destroy", SPICE_CHANNEL_DISPLAY, SPICE_MSG_DISPLAY_STREAM_DESTROY, Wire().u32(3), 0},
        {"surface_destroy", SPICE_CHANNEL_DISPLAY, SPICE_MSG_DISPLAY_SURFACE_DESTROY, Wire().u32(3), 0},
        {"stream_activate_report", SPICE_CHANNEL_DISPLAY, SPICE_MSG_DISPLAY_STREAM_ACTIVATE_REPORT, Wire().u32(3).u32(1).u32(30).u32(1000), 0},
        {"gl_draw", SPICE_CHANNEL_DISPLAY, SPICE_MSG_DISPLAY_GL_DRAW, Wire().u32(3).u32(0).u32(8).u32(8), 0},
        {"key_modifiers", SPICE_CHANNEL_INPUTS, SPICE_MSG_INPUTS_KEY_MODIFIERS, Wire().u16(3), 0},
        {"cursor_move", SPICE_CHANNEL_CURSOR, SPICE_MSG_CURSOR_MOVE, Wire().u16(3).u16(4), 0},
        {"cursor_trail", SPICE_CHANNEL_CURSOR, SPICE_MSG_CURSOR_TRAIL, Wire().u16(3).u16(4), 0},
        {"cursor_inval_one", SPICE_CHANNEL_CURSOR, SPICE_MSG_CURSOR_INVAL_ONE, Wire().u64(3), 0},
        {"playback_data", SPICE_CHANNEL_PLAYBACK, SPICE_MSG_PLAYBACK_DATA, Wire().u32(3).zeros(8), 4},
        {"playback_mode", SPICE_CHANNEL_PLAYBACK, SPICE_MSG_PLAYBACK_MODE, Wire().u32(3).u16(1), 0},
        {"playback_mute", SPICE_CHANNEL_PLAYBACK, SPICE_MSG_PLAYBACK_MUTE, Wire().u8(3), 0},
        {"playback_latency", SPICE_CHANNEL_PLAYBACK, SPICE_MSG_PLAYBACK_LATENCY, Wire().u32(3), 0},
        {"playback_extra", SPICE_CHANNEL_PLAYBACK, ORVA_MSG_PLAYBACK_EXTRA_PARAMS, Wire().u16(3).u32(960), 0},
        {"record_start", SPICE_CHANNEL_RECORD, SPICE_MSG_RECORD_START, Wire().u32(3).u16(1).u32(44100), 0},
        {"record_volume", SPICE_CHANNEL_RECORD, SPICE_MSG_RECORD_VOLUME, Wire().u8(3).u16(1).u16(2).u16(3), 0},
        {"record_mute", SPICE_CHANNEL_RECORD, SPICE_MSG_RECORD_MUTE, Wire().u8(3), 0},
        {"port_event", SPICE_CHANNEL_WEBDAV, SPICE_MSG_PORT_EVENT, Wire().u8(3), 0},
        {"compressed_none", SPICE_CHANNEL_PORT, SPICE_MSG_SPICEVMC_COMPRESSED_DATA, Wire().u8(3).u32(9).zeros(4), 5},
    };
    for (const Simple &sm : simple) {
        Wire w = sm.w;
        c.push_back({sm.name, sm.channel, sm.type, [w] { return w; }, sm.minValid,
                     [](const Parsed &p) { EXPECT_EQ(p.data[0], 3); }});
    }
    return c;
}

class ParserCases : public ::testing::TestWithParam<Case> {};

TEST_P(ParserCases, ParsesValidBody)
{
    const Case &c = GetParam();
    auto p = parse(c.channel, c.type, c.build().v);
    ASSERT_NE(p->data, nullptr);
    c.check(*p);
}

TEST_P(ParserCases, RefusesEveryTruncation)
{
    const Case &c = GetParam();
    std::vector<uint8_t> full = c.build().v;
    size_t minValid = c.minValid ? c.minValid : full.size();
    for (size_t len = 0; len < minValid; len++) {
        std::vector<uint8_t> prefix(full.begin(), full.begin() + len);
        auto p = parse(c.channel, c.type, prefix);
        EXPECT_EQ(p->data, nullptr) << "prefix of " << len << " bytes accepted";
    }
}

INSTANTIATE_TEST_SUITE_P(All, ParserCases, ::testing::ValuesIn(cases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Parsers, RefusesAbsurdCounts)
{
    struct Bad { const char *name; uint32_t channel; uint16_t type; Wire w; };
    std::vector<Bad> bad = {
        {"channels_list_huge", SPICE_CHANNEL_MAIN, SPICE_MSG_MAIN_CHANNELS_LIST, Wire().u32(0xffffffff).u8(1).u8(0)},
        {"notify_len_past_end", SPICE_CHANNEL_MAIN, SPICE_MSG_NOTIFY, Wire().u64(0).u32(0).u32(0).u32(0).u32(0xfffffff0).bytes("x")},
        {"name_len_past_end", SPICE_CHANNEL_MAIN, SPICE_MSG_MAIN_NAME, Wire().u32(0x80000000).bytes("abc")},
        {"volume_count", SPICE_CHANNEL_RECORD, SPICE_MSG_RECORD_VOLUME, Wire().u8(200).u16(1)},
        {"stream_data_size", SPICE_CHANNEL_DISPLAY, SPICE_MSG_DISPLAY_STREAM_DATA, Wire().u32(1).u32(0).u32(0xfffffff0).bytes("ab")},
        {"stream_data_size_max", SPICE_CHANNEL_DISPLAY, SPICE_MSG_DISPLAY_STREAM_DATA, Wire().u32(1).u32(0).u32(0xffffffff)},
        {"inval_list_count", SPICE_CHANNEL_DISPLAY, SPICE_MSG_DISPLAY_INVAL_LIST, Wire().u16(0xffff).u8(1).u64(1)},
        {"monitors_count", SPICE_CHANNEL_DISPLAY, SPICE_MSG_DISPLAY_MONITORS_CONFIG, Wire().u16(0xffff).u16(1)},
        {"stream_clip_rects", SPICE_CHANNEL_DISPLAY, SPICE_MSG_DISPLAY_STREAM_CLIP, Wire().u32(1).u8(1).u32(0x10000001).rect(0, 0, 1, 1)},
        {"clip_type_unknown", SPICE_CHANNEL_DISPLAY, SPICE_MSG_DISPLAY_STREAM_CLIP, Wire().u32(1).u8(2)},
        {"smartcard_length", SPICE_CHANNEL_SMARTCARD, SPICE_MSG_SMARTCARD_DATA, Wire().u32(2).u32(0).u32(0xffffffff)},
        {"wait_count", SPICE_CHANNEL_MAIN, SPICE_MSG_WAIT_FOR_CHANNELS, Wire().u8(255).u8(1).u8(0).u64(1)},
        {"lz4_ratio", SPICE_CHANNEL_PORT, SPICE_MSG_SPICEVMC_COMPRESSED_DATA, Wire().u8(1).u32(0xffffffff).zeros(8)},
        {"port_name_size", SPICE_CHANNEL_PORT, SPICE_MSG_PORT_INIT, Wire().u32(1000).u32(9).u8(1).bytes("abc")},
    };
    for (auto &b : bad) {
        auto p = parse(b.channel, b.type, b.w.v);
        EXPECT_EQ(p->data, nullptr) << b.name;
    }
}

TEST(Parsers, RefusesBadPointers)
{
    // A draw copy whose image pointer is 0 (seen from a real server after an
    // internal error), points at the body end, or far beyond it.
    for (uint32_t ptr : {0u, 57u, 0xfffffff0u}) {
        Wire w = displayBase(0, SPICE_CLIP_TYPE_NONE);
        w.u32(ptr).rect(0, 0, 1, 1).u16(8).u8(0).u8(0).u32(0).u32(0).u32(0);
        ASSERT_EQ(w.size(), 57u);
        auto p = parse(SPICE_CHANNEL_DISPLAY, SPICE_MSG_DISPLAY_DRAW_COPY, w.v);
        EXPECT_EQ(p->data, nullptr) << "pointer " << ptr;
    }
    // Clip offset 0 with clip type rectangles.
    {
        Wire w = displayBase(0, SPICE_CLIP_TYPE_RECTS);
        w.u32(0).u32(0).u32(0).u32(0).u32(0).u32(0);
        auto p = parse(SPICE_CHANNEL_DISPLAY, SPICE_MSG_DISPLAY_DRAW_BLACKNESS, w.v);
        EXPECT_EQ(p->data, nullptr);
    }
    // Migration host pointer past the end.
    {
        Wire w = Wire().u16(1).u16(2).u32(10).u32(1000).u32(0).u32(0);
        auto p = parse(SPICE_CHANNEL_MAIN, SPICE_MSG_MAIN_MIGRATE_BEGIN, w.v);
        EXPECT_EQ(p->data, nullptr);
    }
}

TEST(Parsers, RefusesImagesTheCanvasCouldNotRead)
{
    auto withImage = [](const Wire &image) {
        Wire w = displayBase(0, SPICE_CLIP_TYPE_NONE);
        w.u32(57).rect(0, 0, 1, 1).u16(8).u8(0).u8(0).u32(0).u32(0).u32(0);
        w.append(image);
        return w;
    };
    struct Bad { const char *name; Wire image; };
    std::vector<Bad> bad = {
        {"stride_below_width", Wire().u64(1).u8(0).u8(0).u32(100).u32(1).u8(SPICE_BITMAP_FMT_32BIT).u8(2).u32(100).u32(1).u32(4).u64(0).zeros(4)},
        {"unknown_format", Wire().u64(1).u8(0).u8(0).u32(1).u32(1).u8(42).u8(2).u32(1).u32(1).u32(4).u64(0).zeros(4)},
        {"pixels_past_end", Wire().u64(1).u8(0).u8(0).u32(1).u32(1000).u8(SPICE_BITMAP_FMT_8BIT).u8(2).u32(1).u32(1000).u32(4).u64(0).zeros(4)},
        {"quic_size_past_end", Wire().u64(1).u8(SPICE_IMAGE_TYPE_QUIC).u8(0).u32(1).u32(1).u32(0x7fffffff).zeros(4)},
        {"jpeg_alpha_sizes", Wire().u64(1).u8(SPICE_IMAGE_TYPE_JPEG_ALPHA).u8(0).u32(1).u32(1).u8(0).u32(10).u32(4).zeros(4)},
        {"lz_plt_without_palette", Wire().u64(1).u8(SPICE_IMAGE_TYPE_LZ_PLT).u8(0).u32(1).u32(1).u8(0).u32(1).u32(0).zeros(1)},
    };
    for (auto &b : bad) {
        auto p = parse(SPICE_CHANNEL_DISPLAY, SPICE_MSG_DISPLAY_DRAW_COPY, withImage(b.image).v);
        EXPECT_EQ(p->data, nullptr) << b.name;
    }
    // The same frame with a sane bitmap parses.
    Wire ok = Wire().u64(1).u8(0).u8(0).u32(1).u32(1).u8(SPICE_BITMAP_FMT_32BIT).u8(2).u32(1).u32(1).u32(4).u64(0).zeros(4);
    auto p = parse(SPICE_CHANNEL_DISPLAY, SPICE_MSG_DISPLAY_DRAW_COPY, withImage(ok).v);
    EXPECT_NE(p->data, nullptr);
}

TEST(Parsers, CursorShapeMustBeComplete)
{
    Wire w = Wire().u16(0).u16(0).u8(1).u16(0).u64(1).u8(SPICE_CURSOR_TYPE_ALPHA).u16(64).u16(64).u16(0).u16(0).zeros(100);
    EXPECT_EQ(parse(SPICE_CHANNEL_CURSOR, SPICE_MSG_CURSOR_SET, w.v)->data, nullptr);
}

TEST(Parsers, RawMessagesPointIntoTheBody)
{
    std::vector<uint8_t> body = {1, 2, 3, 4, 5};
    for (auto [channel, type] : std::vector<std::pair<uint32_t, uint16_t>>{
             {SPICE_CHANNEL_MAIN, SPICE_MSG_MAIN_AGENT_DATA},
             {SPICE_CHANNEL_DISPLAY, ORVA_MSG_DISPLAY_DATA},
             {SPICE_CHANNEL_PORT, SPICE_MSG_SPICEVMC_DATA},
             {SPICE_CHANNEL_CURSOR, SPICE_MSG_MIGRATE_DATA}}) {
        size_t size = 0;
        message_destructor_t fn = nullptr;
        uint8_t *res = spice_parse_msg(body.data(), body.data() + body.size(), channel, type, 2, &size, &fn);
        EXPECT_EQ(res, body.data());
        EXPECT_EQ(size, body.size());
        ASSERT_NE(fn, nullptr);
        fn(res);  // does nothing
    }
}

TEST(Parsers, EmptyMessagesGiveZeroSizeBlocks)
{
    auto p = parse(SPICE_CHANNEL_MAIN, SPICE_MSG_MAIN_MIGRATE_CANCEL, {});
    ASSERT_NE(p->data, nullptr);
    EXPECT_EQ(p->size, 0u);
    auto q = parse(SPICE_CHANNEL_INPUTS, SPICE_MSG_INPUTS_MOUSE_MOTION_ACK, {});
    EXPECT_NE(q->data, nullptr);
    auto f = parse(SPICE_CHANNEL_PLAYBACK, ORVA_MSG_FORWARDING_COMPLETE, {});
    EXPECT_NE(f->data, nullptr);
}

TEST(Parsers, TypesOutsideTheChannelRangesAndUnknownChannels)
{
    std::vector<uint8_t> body(64, 0);
    struct Miss { uint32_t channel; uint16_t type; };
    for (Miss m : std::vector<Miss>{{SPICE_CHANNEL_MAIN, 123}, {SPICE_CHANNEL_MAIN, 0}, {SPICE_CHANNEL_MAIN, 13},
                                    {SPICE_CHANNEL_DISPLAY, 109}, {SPICE_CHANNEL_DISPLAY, 127},
                                    {SPICE_CHANNEL_DISPLAY, 301}, {SPICE_CHANNEL_DISPLAY, 324},
                                    {SPICE_CHANNEL_INPUTS, 104}, {SPICE_CHANNEL_INPUTS, 110},
                                    {SPICE_CHANNEL_CURSOR, 109}, {SPICE_CHANNEL_RECORD, 106},
                                    {SPICE_CHANNEL_TUNNEL, SPICE_MSG_SET_ACK}, {SPICE_CHANNEL_USBREDIR, 201},
                                    {12, SPICE_MSG_SET_ACK}, {0, SPICE_MSG_SET_ACK}, {1000, 101}}) {
        EXPECT_EQ(parse(m.channel, m.type, body)->data, nullptr) << m.channel << "/" << m.type;
    }
}

TEST(Parsers, ChannelParserTable)
{
    struct Row { uint32_t channel; unsigned max; };
    for (Row r : std::vector<Row>{{1, 122}, {2, 323}, {3, 111}, {4, 108}, {5, 109}, {6, 105}, {7, 0},
                                  {8, 101}, {9, 102}, {10, 202}, {11, 202}}) {
        unsigned max = 999;
        EXPECT_NE(spice_get_server_channel_parser(r.channel, &max), nullptr);
        EXPECT_EQ(max, r.max) << r.channel;
    }
    EXPECT_EQ(spice_get_server_channel_parser(0, nullptr), nullptr);
    EXPECT_EQ(spice_get_server_channel_parser(12, nullptr), nullptr);
}

} // namespace

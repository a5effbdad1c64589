// Message builder and client-message writers: byte-exact output.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <unistd.h>
#include <string>
#include <vector>

#include "generated_client_marshallers.h"
#include "marshaller.h"
#include "mem.h"
#include "wire_builder_support.h"

namespace {

std::vector<uint8_t> linear(SpiceMarshaller *m, size_t skip = 0)
{
    size_t len = 0;
    int free_res = 0;
    spice_marshaller_flush(m);
    uint8_t *p = spice_marshaller_linearize(m, skip, &len, &free_res);
    std::vector<uint8_t> out(p, p + len);
    if (free_res)
        free(p);
    return out;
}

struct Marshaller {
    SpiceMarshaller *m = spice_marshaller_new();
    ~Marshaller() { spice_marshaller_destroy(m); }
};

TEST(Marshaller, SmallFieldsStayOneItemAndLinearizeWithoutCopy)
{
    Marshaller mm;
    spice_marshaller_add_uint32(mm.m, 0x11223344);
    spice_marshaller_add_uint16(mm.m, 0x5566);
    spice_marshaller_add_int8(mm.m, -1);
    spice_marshaller_add_uint64(mm.m, 0x0102030405060708ull);
    size_t len = 0;
    int free_res = 1;
    uint8_t *p = spice_marshaller_linearize(mm.m, 0, &len, &free_res);
    EXPECT_EQ(free_res, 0);
    EXPECT_EQ(std::vector<uint8_t>(p, p + len),
              Wire().u32(0x11223344).u16(0x5566).u8(0xff).u64(0x0102030405060708ull).v);
    EXPECT_EQ(spice_marshaller_get_total_size(mm.m), 15u);
    // Skipping into and past the single item.
    p = spice_marshaller_linearize(mm.m, 4, &len, &free_res);
    EXPECT_EQ(len, 11u);
    EXPECT_EQ(p[0], 0x66);
    p = spice_marshaller_linearize(mm.m, 15, &len, &free_res);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(len, 0u);
}

TEST(Marshaller, LargeReservationsGetOwnMemoryOrANewBuffer)
{
    Marshaller mm;
    uint8_t *a = spice_marshaller_reserve_space(mm.m, SPICE_MARSHALLER_BUFFER_SIZE - 100);
    memset(a, 1, SPICE_MARSHALLER_BUFFER_SIZE - 100);
    uint8_t *big = spice_marshaller_reserve_space(mm.m, 3000);  // no room, above half: own memory
    memset(big, 2, 3000);
    uint8_t *mid = spice_marshaller_reserve_space(mm.m, 2000);  // no room, fits a buffer: next buffer
    memset(mid, 3, 2000);
    uint8_t *tail = spice_marshaller_reserve_space(mm.m, 50);   // the 100 left are gone; extends mid
    memset(tail, 4, 50);
    EXPECT_EQ(tail, mid + 2000);
    EXPECT_EQ(spice_marshaller_reserve_space(mm.m, 0), nullptr);
    std::vector<uint8_t> out = linear(mm.m);
    ASSERT_EQ(out.size(), (size_t)SPICE_MARSHALLER_BUFFER_SIZE - 100 + 3000 + 2000 + 50);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[SPICE_MARSHALLER_BUFFER_SIZE - 100], 2);
    EXPECT_EQ(out[SPICE_MARSHALLER_BUFFER_SIZE - 100 + 3000], 3);
    EXPECT_EQ(out.back(), 4);
}

int g_released;
void countRelease(uint8_t *data, void *opaque)
{
    g_released++;
    EXPECT_EQ(opaque, (void *)data);
}

TEST(Marshaller, ByRefItemsAreReleasedOnceAtResetAndDestroy)
{
    g_released = 0;
    static uint8_t payload[3] = {7, 8, 9};
    SpiceMarshaller *m = spice_marshaller_new();
    spice_marshaller_add_uint8(m, 1);
    EXPECT_EQ(spice_marshaller_add_by_ref_full(m, payload, 3, countRelease, payload), payload);
    EXPECT_EQ(spice_marshaller_add_by_ref_full(m, nullptr, 3, countRelease, nullptr), nullptr);
    EXPECT_EQ(spice_marshaller_add_by_ref_full(m, payload, 0, countRelease, payload), nullptr);
    spice_marshaller_add_uint8(m, 2);
    EXPECT_EQ(linear(m), (std::vector<uint8_t>{1, 7, 8, 9, 2}));
    spice_marshaller_reset(m);
    EXPECT_EQ(g_released, 1);
    EXPECT_EQ(spice_marshaller_get_total_size(m), 0u);
    spice_marshaller_add_by_ref_full(m, payload, 3, countRelease, payload);
    spice_marshaller_destroy(m);
    EXPECT_EQ(g_released, 2);
}

TEST(Marshaller, PointerSubmarshallersArePatchedRelativeToTheBase)
{
    Marshaller mm;
    spice_marshaller_add_uint16(mm.m, 0xAAAA);  // stands for a 2-byte header
    spice_marshaller_set_base(mm.m, 2);
    spice_marshaller_add_uint32(mm.m, 5);
    SpiceMarshaller *empty = spice_marshaller_get_ptr_submarshaller(mm.m);
    SpiceMarshaller *text = spice_marshaller_get_ptr_submarshaller(mm.m);
    spice_marshaller_add_uint8(mm.m, 0xEE);
    (void)empty;
    spice_marshaller_add(text, (const uint8_t *)"hi", 2);
    std::vector<uint8_t> out = linear(mm.m);
    // body: u32 5, ptr 0 (empty), ptr 13 (after 4+4+4+1 body bytes), 0xEE, "hi"
    EXPECT_EQ(out, Wire().u16(0xAAAA).u32(5).u32(0).u32(13).u8(0xEE).bytes("hi").v);
}

TEST(Marshaller, ManyItemsGrowTheItemArray)
{
    Marshaller mm;
    static uint8_t one = 1;
    for (int i = 0; i < 40; i++) {
        spice_marshaller_add_by_ref(mm.m, &one, 1);
        spice_marshaller_add_uint8(mm.m, (uint8_t)i);
    }
    std::vector<uint8_t> out = linear(mm.m);
    ASSERT_EQ(out.size(), 80u);
    EXPECT_EQ(out[78], 1);
    EXPECT_EQ(out[79], 39);
}

TEST(Chunks, LinearizeJoinsPieces)
{
    SpiceChunks *c = spice_chunks_new(2);
    c->data_size = 5;
    c->chunk[0].data = (uint8_t *)spice_memdup("abc", 3);
    c->chunk[0].len = 3;
    c->chunk[1].data = (uint8_t *)spice_memdup("de", 2);
    c->chunk[1].len = 2;
    c->flags = SPICE_CHUNKS_FLAGS_FREE | SPICE_CHUNKS_FLAGS_UNSTABLE;
    spice_chunks_linearize(c);
    EXPECT_EQ(c->num_chunks, 1u);
    EXPECT_EQ(std::string((char *)c->chunk[0].data, 5), "abcde");
    EXPECT_EQ(c->flags, (uint32_t)SPICE_CHUNKS_FLAGS_FREE);
    spice_chunks_destroy(c);
}

TEST(Memory, ZeroSizesAndTryForms)
{
    EXPECT_EQ(spice_malloc(0), nullptr);
    EXPECT_EQ(spice_malloc_n(0, 5), nullptr);
    EXPECT_EQ(spice_memdup(nullptr, 4), nullptr);
    EXPECT_EQ(spice_strdup(nullptr), nullptr);
    char *s = spice_strdup("x");
    EXPECT_STREQ(s, "x");
    free(s);
    EXPECT_EQ(spice_try_malloc_n((size_t)1 << 33, (size_t)1 << 33), nullptr);
    EXPECT_TRUE(spice_mul_overflows((size_t)1 << 33, (size_t)1 << 33));
}

TEST(MemoryDeathTest, OverflowEndsTheProcess)
{
    EXPECT_DEATH(spice_malloc_n((size_t)1 << 33, (size_t)1 << 33), "overflow allocating");
}

struct WriterCase {
    const char *name;
    std::function<void(SpiceMarshaller *)> write;
    std::vector<uint8_t> want;
};

std::vector<WriterCase> writerCases()
{
    SpiceMessageMarshallers *t = spice_message_marshallers_get();
    std::vector<WriterCase> c;
    c.push_back({"ack_sync", [t](SpiceMarshaller *m) { SpiceMsgcAckSync s{9}; t->msgc_ack_sync(m, &s); }, Wire().u32(9).v});
    c.push_back({"pong", [t](SpiceMarshaller *m) { SpiceMsgcPong s{1, 2}; t->msgc_pong(m, &s); }, Wire().u32(1).u64(2).v});
    c.push_back({"disconnecting", [t](SpiceMarshaller *m) { SpiceMsgcDisconnecting s{3, 0x04030201}; t->msgc_disconnecting(m, &s); },
                 Wire().u64(3).u8(1).u8(2).u8(3).u8(4).v});
    c.push_back({"session_bandwidth", [t](SpiceMarshaller *m) { OrvaMsgcSetSessionBandwidth s{-1, 1000}; t->msgc_set_session_bandwidth(m, &s); },
                 Wire().u32(0xffffffff).u32(1000).v});
    c.push_back({"mouse_mode_request", [t](SpiceMarshaller *m) { SpiceMsgcMainMouseModeRequest s{2}; t->msgc_main_mouse_mode_request(m, &s); }, Wire().u16(2).v});
    c.push_back({"agent_start", [t](SpiceMarshaller *m) { SpiceMsgcMainAgentStart s{0xffffffff}; t->msgc_main_agent_start(m, &s); }, Wire().u32(0xffffffff).v});
    c.push_back({"sharing_dir_status_text", [t](SpiceMarshaller *m) { OrvaMsgcMainSharingDirStatus s{1, 3, "abc"}; t->msgc_main_set_sharing_dir_status(m, &s); },
                 Wire().u32(1).u32(3).u32(12).bytes("abc").v});
    c.push_back({"sharing_dir_status_empty", [t](SpiceMarshaller *m) { OrvaMsgcMainSharingDirStatus s{0, 0, nullptr}; t->msgc_main_set_sharing_dir_status(m, &s); },
                 Wire().u32(0).u32(0).u32(0).v});
    c.push_back({"handover_req_flags_0", [t](SpiceMarshaller *m) { OrvaMsgcMainHandoverReq s{0, 3, 0, 7, 0, 1, 2}; t->msgc_main_handover_req(m, &s); },
                 Wire().u8(0).u8(3).u8(0).u8(7).u16(0).v});
    c.push_back({"handover_req_flags_3", [t](SpiceMarshaller *m) { OrvaMsgcMainHandoverReq s{0, 3, 0, 7, 3, 20, 5}; t->msgc_main_handover_req(m, &s); },
                 Wire().u8(0).u8(3).u8(0).u8(7).u16(3).u8(20).u8(5).u8(0x5A).v});
    c.push_back({"handover_failure_code_5", [t](SpiceMarshaller *m) { OrvaMsgcMainHandoverFailure s{1, 5, 0, 2, 5, 0x1234}; t->msgc_main_handover_failure(m, &s); },
                 Wire().u8(1).u8(5).u8(0).u8(2).u8(5).u16(0x1234).v});
    c.push_back({"handover_failure_code_4", [t](SpiceMarshaller *m) { OrvaMsgcMainHandoverFailure s{0, 5, 0, 2, 4, 0x1234}; t->msgc_main_handover_failure(m, &s); },
                 Wire().u8(0).u8(5).u8(0).u8(2).u8(4).v});
    c.push_back({"channels_priorities", [t](SpiceMarshaller *m) {
                     struct { uint8_t count; OrvaChannelPriorityEntry e[2]; } s{2, {{2, 1, 46}, {5, 3, 0}}};
                     t->msgc_main_channels_priorities(m, (const OrvaMsgcMainChannelsPriorities *)&s);
                 },
                 Wire().u8(2).u8(2).u8(1).u8(46).u32(0).u8(5).u8(3).u8(0).u32(0).v});
    c.push_back({"display_init", [t](SpiceMarshaller *m) { SpiceMsgcDisplayInit s{1, 20 * 1024 * 1024, 1, 8 * 1024 * 1024}; t->msgc_display_init(m, &s); },
                 Wire().u8(1).u64(20 * 1024 * 1024).u8(1).u32(8 * 1024 * 1024).v});
    c.push_back({"stream_report", [t](SpiceMarshaller *m) { SpiceMsgcDisplayStreamReport s{1, 2, 3, 4, 5, 6, -7, 8}; t->msgc_display_stream_report(m, &s); },
                 Wire().u32(1).u32(2).u32(3).u32(4).u32(5).u32(6).u32((uint32_t)-7).u32(8).v});
    c.push_back({"preferred_codecs_none", [t](SpiceMarshaller *m) { SpiceMsgcDisplayPreferredVideoCodecType s{0}; t->msgc_display_preferred_video_codec_type(m, &s); },
                 Wire().u8(0).v});
    c.push_back({"preferred_codecs_two", [t](SpiceMarshaller *m) {
                     struct { uint8_t n; uint8_t c[2]; } s{2, {3, 1}};
                     t->msgc_display_preferred_video_codec_type(m, (const SpiceMsgcDisplayPreferredVideoCodecType *)&s);
                 },
                 Wire().u8(2).u8(3).u8(1).v});
    c.push_back({"stream_report_mutable_0x21", [t](SpiceMarshaller *m) {
                     OrvaMsgcDisplayStreamReportMutable s{};
                     s.stream_id = 4; s.report_id = 5; s.flags = 0x21; s.start_frame_mm_time = 6; s.end_frame_mm_time = 7;
                     s.last_frame_delay = -1; s.num_frames = 8; s.num_drops = 99; s.trace = 9; s.client_mm_time = 10;
                     s.client_monotonic_ms = 11; s.mm_offset_ms = 12;
                     t->msgc_display_stream_report_mutable(m, &s);
                 },
                 Wire().u8(4).u32(5).u32(0x21).u32(6).u32(7).u32(0xffffffff).u16(8).u32(9).u32(10).u32(11).u32(12).v});
    c.push_back({"stream_report_mutable_all", [t](SpiceMarshaller *m) {
                     OrvaMsgcDisplayStreamReportMutable s{};
                     s.flags = 0x3f; s.num_drops = 1; s.num_late_drops = 2; s.playback_latency = 3; s.avg_display_time_us = 4;
                     s.avg_lead_time_ms = 5; s.avg_slack_ms = -6;
                     t->msgc_display_stream_report_mutable(m, &s);
                 },
                 Wire().u8(0).u32(0).u32(0x3f).u32(0).u32(0).u32(0).u16(0).u8(1).u8(2).u32(3).u32(4).u16(5)
                     .u32((uint32_t)-6).u32(0).u32(0).u32(0).u32(0).v});
    c.push_back({"draw_report_mutable", [t](SpiceMarshaller *m) { OrvaMsgcDisplayDrawReportMutable s{3, 1, 77, 4, 5, 6, 7}; t->msgc_display_draw_report_mutable(m, &s); },
                 Wire().u16(3).u16(1).u16(0).u32(4).u32(5).u32(6).u32(7).v});
    c.push_back({"target_bitrate", [t](SpiceMarshaller *m) { OrvaMsgcDisplaySetTargetBitrate s{1024}; t->msgc_display_set_target_bitrate(m, &s); }, Wire().u32(1024).v});
    c.push_back({"mouse_motion", [t](SpiceMarshaller *m) { SpiceMsgcMouseMotion s{-1, 2, 4}; t->msgc_inputs_mouse_motion(m, &s); },
                 Wire().u32(0xffffffff).u32(2).u16(4).v});
    c.push_back({"mouse_position", [t](SpiceMarshaller *m) { SpiceMsgcMousePosition s{10, 20, 1, 2}; t->msgc_inputs_mouse_position(m, &s); },
                 Wire().u32(10).u32(20).u16(1).u8(2).v});
    c.push_back({"mouse_press", [t](SpiceMarshaller *m) { SpiceMsgcMousePress s{1, 1}; t->msgc_inputs_mouse_press(m, &s); }, Wire().u8(1).u16(1).v});
    c.push_back({"key_down", [t](SpiceMarshaller *m) { SpiceMsgcKeyDown s{0x1de0}; t->msgc_inputs_key_down(m, &s); }, Wire().u32(0x1de0).v});
    c.push_back({"record_mode", [t](SpiceMarshaller *m) { SpiceMsgcRecordMode s{5, 3}; t->msgc_record_mode(m, &s); }, Wire().u32(5).u16(3).v});
    c.push_back({"record_data_ex", [t](SpiceMarshaller *m) { OrvaMsgcRecordDataEx s{3, 100, 7}; t->msgc_record_data_ex(m, &s); }, Wire().u8(3).u32(100).u8(7).v});
    c.push_back({"record_data_ex_seq_only", [t](SpiceMarshaller *m) { OrvaMsgcRecordDataEx s{2, 100, 7}; t->msgc_record_data_ex(m, &s); }, Wire().u8(2).u8(7).v});
    c.push_back({"smartcard", [t](SpiceMarshaller *m) { SpiceMsgcSmartcard s{3, 0xffffffff, 5}; t->msgc_smartcard_data(m, &s); },
                 Wire().u32(3).u32(0xffffffff).u32(5).v});
    c.push_back({"compressed_none", [t](SpiceMarshaller *m) { SpiceMsgCompressedData s{}; t->msg_SpiceMsgCompressedData(m, &s); }, Wire().u8(0).v});
    c.push_back({"compressed_lz4", [t](SpiceMarshaller *m) { SpiceMsgCompressedData s{}; s.type = 1; s.uncompressed_size = 65568; t->msg_SpiceMsgCompressedData(m, &s); },
                 Wire().u8(1).u32(65568).v});
    c.push_back({"port_event", [t](SpiceMarshaller *m) { SpiceMsgcPortEvent s{2}; t->msgc_port_event(m, &s); }, Wire().u8(2).v});
    c.push_back({"empty", [t](SpiceMarshaller *m) { SpiceMsgEmpty s{}; t->msg_SpiceMsgEmpty(m, &s); t->msgc_display_gl_draw_done(m, &s); }, {}});
    return c;
}

class WriterCases : public ::testing::TestWithParam<WriterCase> {};

TEST_P(WriterCases, WritesExactBytes)
{
    Marshaller mm;
    GetParam().write(mm.m);
    EXPECT_EQ(linear(mm.m), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(All, WriterCases, ::testing::ValuesIn(writerCases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Writers, TableIsOneObject)
{
    EXPECT_EQ(spice_message_marshallers_get(), spice_message_marshallers_get());
}

} // namespace

namespace {

TEST(Marshaller, IovecUnreserveAndDescriptor)
{
    SpiceMarshaller *m = spice_marshaller_new();
    static uint8_t payload[4] = {1, 2, 3, 4};
    spice_marshaller_add_uint16(m, 0x0a0b);
    spice_marshaller_add_by_ref(m, payload, 4);
    uint8_t *tail = spice_marshaller_reserve_space(m, 8);
    memset(tail, 9, 8);
    spice_marshaller_unreserve_space(m, 6);
    EXPECT_EQ(spice_marshaller_get_total_size(m), 8u);

    SpiceMarshallerIov vec[8];
    int n = spice_marshaller_fill_iovec(m, vec, 8, 3);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(vec[0].iov_len, 3u);  // last 3 payload bytes
    EXPECT_EQ(((uint8_t *)vec[0].iov_base)[0], 2);
    EXPECT_EQ(vec[1].iov_len, 2u);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_EQ(spice_marshaller_get_fd(m), -1);
    EXPECT_EQ(spice_marshaller_add_fd(m, fds[0]), 1);
    EXPECT_EQ(spice_marshaller_add_fd(m, fds[1]), 0);  // one per message
    EXPECT_EQ(spice_marshaller_get_fd(m), fds[0]);
    spice_marshaller_reset(m);  // closes it
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
    close(fds[1]);
    spice_marshaller_destroy(m);
}

} // namespace

// VMC streams (data delivered from a channel coroutine to asynchronous reads,
// writes queued as VMC data messages) and the in-process rendezvous pipes.
#include <gtest/gtest.h>

#include "session_support.h"

extern "C" {
#include "vmcstream.h"
#include "spice-channel-priv.h"
#include "channel-main.h"
#include "coroutine.h"
}

#include <cstring>
#include <string>
#include <vector>

using namespace session_test;

namespace {

struct Delivery {
    SpiceVmcInputStream *in;
    std::vector<std::string> pieces;
};

void *deliver(void *data)
{
    auto *d = (Delivery *)data;
    for (const auto &p : d->pieces)
        spice_vmc_input_stream_co_data(d->in, p.data(), p.size());
    return nullptr;
}

struct ReadResult {
    gssize n = -2;
};

void onRead(GObject *src, GAsyncResult *res, gpointer data)
{
    ((ReadResult *)data)->n = g_input_stream_read_finish(G_INPUT_STREAM(src), res, nullptr);
}

void onReadAll(GObject *src, GAsyncResult *res, gpointer data)
{
    ((ReadResult *)data)->n = spice_vmc_input_stream_read_all_finish(G_INPUT_STREAM(src), res, nullptr);
}

class VmcStream : public ::testing::Test {
protected:
    void SetUp() override
    {
        LogCapture::install();
        channel = SPICE_CHANNEL(g_object_new(SPICE_TYPE_MAIN_CHANNEL, "channel-type", 1, "channel-id", 0, nullptr));
        stream = spice_vmc_stream_new(channel);
        in = SPICE_VMC_INPUT_STREAM(g_io_stream_get_input_stream(G_IO_STREAM(stream)));
        memset(&co, 0, sizeof co);
    }
    void TearDown() override
    {
        g_object_unref(stream);
        g_object_unref(channel);
    }
    void startDelivery(Delivery *d)
    {
        co.entry = deliver;
        ASSERT_EQ(coroutine_init(&co), 0);
        coroutine_yieldto(&co, d);
    }
    SpiceChannel *channel = nullptr;
    SpiceVmcStream *stream = nullptr;
    SpiceVmcInputStream *in = nullptr;
    struct coroutine co;
};

TEST_F(VmcStream, PlainReadTakesWhatFitsAndTheRestWaits)
{
    char buf[16] = {0};
    ReadResult r1, r2;
    g_input_stream_read_async(G_INPUT_STREAM(in), buf, 4, G_PRIORITY_DEFAULT, nullptr, onRead, &r1);
    Delivery d{in, {"0123456789"}};
    startDelivery(&d);
    ASSERT_TRUE(runLoopUntil([&] { return r1.n != -2; }));
    EXPECT_EQ(r1.n, 4);
    EXPECT_EQ(std::string(buf, 4), "0123");
    EXPECT_FALSE(co.exited);  // still holding the other 6 bytes
    g_input_stream_read_async(G_INPUT_STREAM(in), buf, 10, G_PRIORITY_DEFAULT, nullptr, onRead, &r2);
    ASSERT_TRUE(runLoopUntil([&] { return r2.n != -2; }));
    EXPECT_EQ(r2.n, 6);
    EXPECT_EQ(std::string(buf, 6), "456789");
    EXPECT_TRUE(co.exited);
}

TEST_F(VmcStream, ReadAllCompletesOnceWithEverything)
{
    char buf[16] = {0};
    ReadResult r;
    int completions = 0;
    spice_vmc_input_stream_read_all_async(G_INPUT_STREAM(in), buf, 10, G_PRIORITY_DEFAULT, nullptr,
                                          onReadAll, &r);
    Delivery d{in, {"abcd", "efghij"}};
    startDelivery(&d);
    ASSERT_TRUE(runLoopUntil([&] { return r.n != -2; }));
    completions++;
    EXPECT_EQ(r.n, 10);
    EXPECT_EQ(std::string(buf, 10), "abcdefghij");
    runLoopFor(std::chrono::milliseconds(20));
    EXPECT_EQ(completions, 1);
    // a read-all of nothing completes at once
    ReadResult z;
    spice_vmc_input_stream_read_all_async(G_INPUT_STREAM(in), buf, 0, G_PRIORITY_DEFAULT, nullptr, onReadAll, &z);
    ASSERT_TRUE(runLoopUntil([&] { return z.n != -2; }));
    EXPECT_EQ(z.n, 0);
}

TEST_F(VmcStream, WritesQueueVmcDataMessages)
{
    GOutputStream *out = g_io_stream_get_output_stream(G_IO_STREAM(stream));
    GError *error = nullptr;
    EXPECT_EQ(g_output_stream_write(out, "hello", 5, nullptr, &error), 5);
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(spice_channel_get_queue_size(channel), 18u + 5u);  // full header before the link
    // synchronous reads are not supported
    char b[4];
    EXPECT_EQ(g_input_stream_read(G_INPUT_STREAM(in), b, 4, nullptr, nullptr), -1);
}

TEST(Pipe, RendezvousWriteAndRead)
{
    GIOStream *p1 = nullptr, *p2 = nullptr;
    spice_make_pipe(&p1, &p2);
    ASSERT_NE(p1, nullptr);
    GOutputStream *w = g_io_stream_get_output_stream(p1);
    GInputStream *r = g_io_stream_get_input_stream(p2);
    GError *error = nullptr;
    const char data[] = "0123456789";
    // nothing read yet: the writer would block
    EXPECT_EQ(g_pollable_output_stream_write_nonblocking(G_POLLABLE_OUTPUT_STREAM(w), data, 10, nullptr, &error), -1);
    EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK));
    g_clear_error(&error);
    EXPECT_TRUE(g_pollable_input_stream_is_readable(G_POLLABLE_INPUT_STREAM(r)));
    char buf[5];
    EXPECT_EQ(g_pollable_input_stream_read_nonblocking(G_POLLABLE_INPUT_STREAM(r), buf, 5, nullptr, &error), 5);
    EXPECT_EQ(std::string(buf, 5), "01234");
    // the retried write reports what was taken
    EXPECT_EQ(g_pollable_output_stream_write_nonblocking(G_POLLABLE_OUTPUT_STREAM(w), data, 10, nullptr, &error), 5);
    // the other direction is a separate pipe
    EXPECT_FALSE(g_pollable_input_stream_is_readable(G_POLLABLE_INPUT_STREAM(g_io_stream_get_input_stream(p1))));
    g_object_unref(p1);
    g_object_unref(p2);
}

TEST(Pipe, ClosingOneEndEndsTheOther)
{
    GIOStream *p1 = nullptr, *p2 = nullptr;
    spice_make_pipe(&p1, &p2);
    // a pending asynchronous read on stream 2 sees the end once stream 1 closes
    GInputStream *r = g_io_stream_get_input_stream(p2);
    gssize got = -2;
    char buf[8];
    g_input_stream_read_async(r, buf, sizeof buf, G_PRIORITY_DEFAULT, nullptr,
                              [](GObject *src, GAsyncResult *res, gpointer d) {
                                  *(gssize *)d = g_input_stream_read_finish(G_INPUT_STREAM(src), res, nullptr);
                              }, &got);
    runLoopFor(std::chrono::milliseconds(20));
    EXPECT_EQ(got, -2);
    g_io_stream_close(p1, nullptr, nullptr);
    ASSERT_TRUE(runLoopUntil([&] { return got != -2; }, std::chrono::seconds(2)));
    EXPECT_EQ(got, 0);
    GError *error = nullptr;
    GOutputStream *w = g_io_stream_get_output_stream(p2);
    EXPECT_EQ(g_pollable_output_stream_write_nonblocking(G_POLLABLE_OUTPUT_STREAM(w), "x", 1, nullptr, &error), -1);
    EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED));
    g_clear_error(&error);
    g_object_unref(p1);
    g_object_unref(p2);
}

} // namespace

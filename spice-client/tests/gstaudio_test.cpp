// The GStreamer audio back end: it takes the session's unconnected audio
// channels, feeds the guest's audio into its playback pipeline, keeps the
// pipeline's volume and mute in step with the guest, and reports volume
// information from a short-lived pipeline before any playback started.
#include <gtest/gtest.h>

#include "session_support.h"

extern "C" {
#include "spice-session-priv.h"
#include "spice-channel-priv.h"
#include "spice-audio.h"
#include "spice-audio-priv.h"
#include "channel-playback.h"
}

#include <gst/gst.h>
#include <gst/app/gstappsink.h>
#include <gst/audio/streamvolume.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

using namespace session_test;

namespace {

TEST(Gstaudio, PulsesrcVersionsLoweredInRank)
{
    struct Case {
        const char *version;
        bool bad;
        bool parsed;
    } cases[] = {
        {"0.10.31", true, true}, {"1.0.0", true, true},   {"1.13.9", true, true}, {"1.14.0", true, true},
        {"1.14.4", true, true},  {"1.14.5", false, true}, {"1.16.0", false, true}, {"1.22.0", false, true},
        {"1.22", false, false},  {"x.y.z", false, false}, {"1.22.0.1", false, false},
    };
    for (const Case &c : cases) {
        gboolean parsed = TRUE;
        EXPECT_EQ(spice_gstaudio_pulsesrc_version_is_bad(c.version, &parsed) != FALSE, c.bad) << c.version;
        EXPECT_EQ(parsed != FALSE, c.parsed) << c.version;
    }
}

class GstaudioSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        sinkFile = dir.file("played.raw");
        g_setenv("SPICE_GST_AUDIOSINK",
                 ("appsrc name=appsrc format=time caps=audio/x-raw,format=S16LE,channels=2,rate=48000,"
                  "layout=interleaved ! volume name=audiosink ! filesink sync=false buffer-mode=unbuffered location=" +
                  sinkFile)
                     .c_str(),
                 TRUE);
        session = newCapturedSession();
    }
    void TearDown() override
    {
        if (session != nullptr)
            disconnectAndUnref(session);
        g_unsetenv("SPICE_GST_AUDIOSINK");
    }
    testkit::TempDir dir{"orva-gstaudio"};
    std::string sinkFile;
    SpiceSession *session = nullptr;
    // The channels' stops, counted by their handlers until the session is
    // gone in TearDown: a channel still stops while it is disconnected, after
    // the test's body has ended, so the count cannot live in the body.
    int stops = 0;
    int chunks = 0;  // playback-data emissions, counted the same way

    // Counts the emissions of a playback channel's signal (a literal) in *n
    // from the moment the session makes the channel.
    void countOnPlayback(const char *signal, int *n)
    {
        struct Count {
            const char *signal;
            int *n;
        };
        g_signal_connect_data(
            session, "channel-new", G_CALLBACK(+[](SpiceSession *, SpiceChannel *ch, Count *c) {
                if (SPICE_IS_PLAYBACK_CHANNEL(ch))
                    g_signal_connect_swapped(ch, c->signal, G_CALLBACK(+[](int *n) { (*n)++; }), c->n);
            }),
            new Count{signal, n}, [](gpointer c, GClosure *) { delete static_cast<Count *>(c); }, GConnectFlags(0));
    }
};

TEST_F(GstaudioSession, PlaysTheGuestsAudioAndFollowsItsVolumeAndMute)
{
    ScriptedServer server("playback-opus", {"--linger", "10", "--stop-when", dir.file("taken")});
    ASSERT_TRUE(server.ok()) << server.log();
    SpiceAudio *audio = spice_audio_get(session, nullptr);
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(spice_audio_get(session, nullptr), audio) << "one back end per session";

    countOnPlayback("playback-stop", &stops);
    g_object_set(session, "host", "127.0.0.1", "port", std::to_string(server.port()).c_str(), nullptr);
    ASSERT_TRUE(spice_session_connect(session));
    // the back end connects the playback channel itself; 50 decoded 10 ms frames reach the sink
    const long expected = 50 * 1920;
    ASSERT_TRUE(runLoopUntil([&] { return (long)testkit::readFile(sinkFile).size() >= expected; },
                             std::chrono::seconds(20)))
        << server.log();
    EXPECT_TRUE(LogCapture::contains("audio pipeline: appsrc name=appsrc"));

    GstElement *sink = (GstElement *)spice_gstaudio_get_playback_sink(SPICE_GSTAUDIO(audio));
    ASSERT_NE(sink, nullptr);
    ASSERT_TRUE(runLoopUntil([&] { return gst_stream_volume_get_mute(GST_STREAM_VOLUME(sink)); }));
    double level = gst_stream_volume_get_volume(GST_STREAM_VOLUME(sink), GST_STREAM_VOLUME_FORMAT_CUBIC);
    EXPECT_NEAR(level, 0x1000 / 65535.0, 1e-3) << "the first channel's volume, in the cubic scale";

    GError *error = nullptr;
    GAsyncResult *result = nullptr;
    spice_audio_get_playback_volume_info_async(
        audio, nullptr, nullptr, +[](GObject *, GAsyncResult *r, gpointer p) {
            *(GAsyncResult **)p = (GAsyncResult *)g_object_ref(r);
        },
        &result);
    ASSERT_TRUE(runLoopUntil([&] { return result != nullptr; }));
    gboolean mute = FALSE;
    guint8 nch = 0;
    guint16 *volume = nullptr;
    EXPECT_TRUE(spice_audio_get_playback_volume_info_finish(audio, result, &mute, &nch, &volume, &error));
    EXPECT_TRUE(mute);
    EXPECT_EQ(nch, 2);
    ASSERT_NE(volume, nullptr);
    EXPECT_NEAR(volume[0], 0x1000, 2);
    g_free(volume);
    g_object_unref(result);
    gst_object_unref(sink);

    EXPECT_EQ(stops, 0);
    testkit::writeFile(dir.file("taken"), "1");
    ASSERT_TRUE(runLoopUntil([&] { return stops > 0; }, std::chrono::seconds(20))) << server.log();
    runLoopFor(std::chrono::milliseconds(200));  // let the packet sent after the stop arrive, if it were played
    EXPECT_EQ((long)testkit::readFile(sinkFile).size(), expected) << "nothing after the stop";
    EXPECT_EQ(LogCapture::count("audio waiting to be played is at its bound"), 0);
}

// A server that sends half a minute of audio at once to a sink that plays
// nothing until the test takes it: the audio waiting stays within two
// seconds in the source and two in its queue, the oldest goes, each drop of
// the 1st, 2nd, 4th... is said, and the newest audio is what plays.
TEST_F(GstaudioSession, AudioSentFarAheadWaitsWithinItsBoundAndTheOldestGoes)
{
    const int frames = 3000;  // 30 s of 10 ms frames, 5.76 MB
    const guint64 bound = spice_gstaudio_playback_waiting_bytes(48000, 2);
    ASSERT_EQ(bound, 2u * 48000 * 2 * 2) << "two seconds of 48 kHz stereo";
    // the sink takes one buffer and blocks until the test pulls: nothing
    // plays; it has no volume (the guest mutes its stream), so the samples
    // come out as the guest sent them
    g_setenv("SPICE_GST_AUDIOSINK",
             ("appsrc name=appsrc format=time caps=audio/x-raw,format=S16LE,channels=2,rate=48000,"
              "layout=interleaved ! queue name=waiting ! appsink name=audiosink sync=false max-buffers=1 drop=false"),
             TRUE);
    ScriptedServer server("playback-raw",
                          {"--linger", "10", "--frames", std::to_string(frames), "--numbered", "--stop-when", dir.file("taken")});
    ASSERT_TRUE(server.ok()) << server.log();
    SpiceAudio *audio = spice_audio_get(session, nullptr);
    ASSERT_NE(audio, nullptr);
    countOnPlayback("playback-data", &chunks);
    countOnPlayback("playback-stop", &stops);
    g_object_set(session, "host", "127.0.0.1", "port", std::to_string(server.port()).c_str(), nullptr);
    ASSERT_TRUE(spice_session_connect(session));
    // the back end pushes each frame in the same emission that counts it
    ASSERT_TRUE(runLoopUntil([&] { return chunks >= frames; }, std::chrono::seconds(60))) << server.log();

    GstElement *sink = (GstElement *)spice_gstaudio_get_playback_sink(SPICE_GSTAUDIO(audio));
    ASSERT_NE(sink, nullptr);
    GstElement *pipe = GST_ELEMENT(gst_element_get_parent(sink));
    GstElement *src = gst_bin_get_by_name(GST_BIN(pipe), "appsrc");
    GstElement *queue = gst_bin_get_by_name(GST_BIN(pipe), "waiting");
    GstElement *played = GST_ELEMENT(gst_object_ref(sink));
    ASSERT_TRUE(src != nullptr && queue != nullptr);
    guint64 maxBytes = 0, maxBuffers = 0, srcLevel = 0, srcBuffers = 0;
    guint queueMaxBytes = 0, queueMaxBuffers = 0, queueLevel = 0, queueBuffers = 0;
    guint64 queueMaxTime = 1;
    g_object_get(src, "max-bytes", &maxBytes, "max-buffers", &maxBuffers, "current-level-bytes", &srcLevel,
                 "current-level-buffers", &srcBuffers, nullptr);
    g_object_get(queue, "max-size-bytes", &queueMaxBytes, "max-size-buffers", &queueMaxBuffers, "max-size-time",
                 &queueMaxTime, "current-level-bytes", &queueLevel, "current-level-buffers", &queueBuffers, nullptr);
    EXPECT_EQ(maxBytes, bound);
    EXPECT_EQ(maxBuffers, 1024u);
    EXPECT_EQ(queueMaxBytes, bound) << "the queue behind the source holds as much";
    EXPECT_EQ(queueMaxBuffers, 1024u);
    EXPECT_EQ(queueMaxTime, 0u) << "the buffers carry no time stamps";
    // each takes a frame while it is below its bound: one frame past it at
    // most (the pipeline may still be starting: the queue may hold less)
    EXPECT_LE(srcLevel, bound + 1920 - 1);
    EXPECT_LE((guint64)queueLevel, bound + 1920 - 1);
    EXPECT_LE(srcBuffers, 1024u);
    EXPECT_LE(queueBuffers, 1024u);

    // 3000 frames; at most 200 wait in the source and 200 in the queue, one
    // is in the sink and one in each of the two blocked pushes (the source's
    // into the queue, the queue's into the sink): between 2048 and 4095
    // drops, said at 1, 2, 4 ... 2048
    EXPECT_EQ(LogCapture::count("audio waiting to be played is at its bound of 384000 bytes"), 12);
    EXPECT_TRUE(LogCapture::contains("(2048 times so far)"));

    // What plays now is the frames the queue took first, then the newest:
    // the frames come in the order sent, up to the last one sent, no more of
    // them than the bounds hold, and the source's two seconds of the newest
    // whole. Each frame carries its number in its first sample.
    std::vector<uint32_t> order;
    const size_t held = 2 * 200 + 3;
    while ((order.empty() || order.back() != (uint32_t)frames - 1) && order.size() <= held) {
        // a bound for a pipeline that stopped: what waits is already in it
        GstSample *sample = gst_app_sink_try_pull_sample(GST_APP_SINK(played), 10 * GST_SECOND);
        ASSERT_NE(sample, nullptr) << "after " << order.size() << " frames";
        GstMapInfo map;
        GstBuffer *buffer = gst_sample_get_buffer(sample);
        ASSERT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
        EXPECT_EQ(map.size, 1920u) << "frame " << order.size() << " as the guest sent it";
        uint32_t number = 0;
        if (map.size >= 4)
            memcpy(&number, map.data, 4);
        order.push_back(GUINT32_FROM_LE(number));
        gst_buffer_unmap(buffer, &map);
        gst_sample_unref(sample);
    }
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.back(), (uint32_t)frames - 1) << "the newest frame was dropped";
    EXPECT_LE(order.size(), held) << "more waited than the bounds hold";
    for (size_t i = 1; i < order.size(); i++)
        ASSERT_LT(order[i - 1], order[i]) << "frame " << i << " out of order";
    size_t newest = 1;
    while (newest < order.size() && order[order.size() - 1 - newest] == order.back() - newest)
        newest++;
    EXPECT_GE(newest, 200u) << "two seconds of the newest frames, without a gap";
    gst_object_unref(played);
    gst_object_unref(queue);
    gst_object_unref(src);
    gst_object_unref(pipe);
    gst_object_unref(sink);

    // the session goes on: the guest's stop arrives and stops the stream
    testkit::writeFile(dir.file("taken"), "1");
    ASSERT_TRUE(runLoopUntil([&] { return stops > 0; }, std::chrono::seconds(20))) << server.log();
}

TEST_F(GstaudioSession, VolumeInformationBeforePlaybackComesFromAShortLivedPipeline)
{
    SpiceAudio *audio = spice_audio_get(session, nullptr);
    ASSERT_NE(audio, nullptr);
    GAsyncResult *result = nullptr;
    spice_audio_get_playback_volume_info_async(
        audio, nullptr, nullptr, +[](GObject *, GAsyncResult *r, gpointer p) {
            *(GAsyncResult **)p = (GAsyncResult *)g_object_ref(r);
        },
        &result);
    ASSERT_TRUE(runLoopUntil([&] { return result != nullptr; }));
    gboolean mute = TRUE;
    guint8 nch = 0;
    guint16 *volume = nullptr;
    EXPECT_TRUE(spice_audio_get_playback_volume_info_finish(audio, result, &mute, &nch, &volume, nullptr));
    EXPECT_FALSE(mute);
    EXPECT_EQ(nch, 2);
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(volume[0], 65535);
    EXPECT_EQ(volume[1], 65535);
    g_free(volume);
    g_object_unref(result);
    EXPECT_TRUE(LogCapture::contains("PlaybackChannel not created yet, force start"));
    EXPECT_TRUE(LogCapture::contains("Stop faked PlaybackChannel"));

    GstElement *sink = (GstElement *)spice_gstaudio_get_playback_sink(SPICE_GSTAUDIO(audio));
    ASSERT_NE(sink, nullptr);
    GstState state = GST_STATE_VOID_PENDING;
    GstElement *pipe = GST_ELEMENT(gst_element_get_parent(sink));
    gst_element_get_state(pipe, &state, nullptr, 5 * GST_SECOND);
    EXPECT_EQ(state, GST_STATE_READY) << "nothing is left playing";
    gst_object_unref(pipe);
    gst_object_unref(sink);
    g_object_unref(session);  // never connected: nothing to wait for
    session = nullptr;
}

TEST_F(GstaudioSession, BrokenPipelineLeavesTheChannelRunning)
{
    g_setenv("SPICE_GST_AUDIOSINK", "nosuchelement name=appsrc ! !", TRUE);
    ScriptedServer server("playback-opus", {"--linger", "10"});
    ASSERT_TRUE(server.ok()) << server.log();
    SpiceAudio *audio = spice_audio_get(session, nullptr);
    ASSERT_NE(audio, nullptr);
    SpicePlaybackChannel *playback = nullptr;
    g_signal_connect(session, "channel-new", G_CALLBACK(+[](SpiceSession *, SpiceChannel *ch, gpointer p) {
                         if (SPICE_IS_PLAYBACK_CHANNEL(ch))
                             *(SpicePlaybackChannel **)p = SPICE_PLAYBACK_CHANNEL(ch);
                     }),
                     &playback);
    g_object_set(session, "host", "127.0.0.1", "port", std::to_string(server.port()).c_str(), nullptr);
    ASSERT_TRUE(spice_session_connect(session));
    ASSERT_TRUE(runLoopUntil([&] { return playback != nullptr; }));
    g_signal_connect_swapped(playback, "playback-stop", G_CALLBACK(+[](int *n) { (*n)++; }), &stops);
    ASSERT_TRUE(runLoopUntil([&] { return stops > 0; }, std::chrono::seconds(20))) << server.log();
    EXPECT_TRUE(LogCapture::contains("Failed to create pipeline"));
    EXPECT_EQ(spice_channel_get_state(SPICE_CHANNEL(playback)), SPICE_CHANNEL_STATE_READY);
}

}  // namespace

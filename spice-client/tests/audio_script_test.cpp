// Playback and record channels against the scripted SPICE server: a tone
// played as Opus (packets made by libopus at test time) or raw PCM, lost
// packets concealed, undecodable packets survived; the client's recording
// decoded with libopus and compared with what was sent by cross-correlation.
#include <gtest/gtest.h>
#include <testkit/skip.h>

#include "session_support.h"

extern "C" {
#include "spice-session-priv.h"
#include "spice-channel-priv.h"
#include "channel-playback.h"
#include "channel-record.h"
}

#include <opus/opus.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

using namespace session_test;

namespace {

std::vector<int16_t> tone(int channels, int first, int count, double hz = 440.0)
{
    std::vector<int16_t> out;
    for (int i = first; i < first + count; i++)
        for (int c = 0; c < channels; c++)
            out.push_back((int16_t)(int)(12000 * std::sin(2 * M_PI * hz * i / 48000)));
    return out;
}

double bestCorrelation(const std::vector<int16_t> &a, const std::vector<int16_t> &b, int maxLag)
{
    double best = 0;
    for (int lag = 0; lag <= maxLag; lag++) {
        double ab = 0, aa = 0, bb = 0;
        for (size_t i = 0; i + lag < b.size() && i < a.size(); i++) {
            ab += (double)a[i] * b[i + lag];
            aa += (double)a[i] * a[i];
            bb += (double)b[i + lag] * b[i + lag];
        }
        if (aa > 0 && bb > 0)
            best = std::max(best, ab / std::sqrt(aa * bb));
    }
    return best;
}

std::vector<uint8_t> unhex(const std::string &h)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back((uint8_t)std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

struct Audio {
    SpicePlaybackChannel *playback = nullptr;
    SpiceRecordChannel *record = nullptr;
    int starts = 0, stops = 0, delays = 0;
    int format = 0, channels = 0, rate = 0;
    std::vector<int> chunkBytes;
    std::vector<int16_t> pcm;
    int recordStarts = 0, recordStops = 0;
    bool sendOnStart = true;
};

void onPlaybackStart(SpicePlaybackChannel *, gint format, gint channels, gint rate, Audio *a)
{
    a->starts++;
    a->format = format;
    a->channels = channels;
    a->rate = rate;
}

void onPlaybackData(SpicePlaybackChannel *, gpointer data, gint size, Audio *a)
{
    a->chunkBytes.push_back(size);
    a->pcm.insert(a->pcm.end(), (int16_t *)data, (int16_t *)data + size / 2);
}

void onRecordStart(SpiceRecordChannel *channel, gint, gint channels, gint, Audio *a)
{
    a->recordStarts++;
    if (!a->sendOnStart)
        return;
    // one second of tone in uneven pieces, as a capture device would hand it over
    std::vector<int16_t> pcm = tone(channels, 0, 48000);
    size_t pieces[] = {1000, 3840, 17, 1903, 7000};
    size_t pos = 0, k = 0;
    while (pos < pcm.size() * 2) {
        size_t n = std::min(pieces[k++ % 5], pcm.size() * 2 - pos);
        spice_record_channel_send_data(channel, (uint8_t *)pcm.data() + pos, n, 0);
        pos += n;
    }
}

void onChannelNew(SpiceSession *, SpiceChannel *channel, Audio *a)
{
    if (SPICE_IS_PLAYBACK_CHANNEL(channel)) {
        a->playback = SPICE_PLAYBACK_CHANNEL(channel);
        g_signal_connect(channel, "playback-start", G_CALLBACK(onPlaybackStart), a);
        g_signal_connect(channel, "playback-data", G_CALLBACK(onPlaybackData), a);
        g_signal_connect_swapped(channel, "playback-stop", G_CALLBACK(+[](Audio *x) { x->stops++; }), a);
        g_signal_connect_swapped(channel, "playback-get-delay", G_CALLBACK(+[](Audio *x) { x->delays++; }), a);
        spice_channel_connect(channel);
    }
    if (SPICE_IS_RECORD_CHANNEL(channel)) {
        a->record = SPICE_RECORD_CHANNEL(channel);
        g_signal_connect(channel, "record-start", G_CALLBACK(onRecordStart), a);
        g_signal_connect_swapped(channel, "record-stop", G_CALLBACK(+[](Audio *x) { x->recordStops++; }), a);
        spice_channel_connect(channel);
    }
}

class AudioScript : public ::testing::Test {
protected:
    void run(const std::string &scenario, const std::vector<std::string> &args = {})
    {
        std::vector<std::string> all = {"--linger", "10"};
        all.insert(all.end(), args.begin(), args.end());
        server = std::make_unique<ScriptedServer>(scenario, all);
        ASSERT_TRUE(server->ok()) << server->log();
        session = newCapturedSession();
        g_signal_connect(session, "channel-new", G_CALLBACK(onChannelNew), &audio);
        g_object_set(session, "host", "127.0.0.1", "port", std::to_string(server->port()).c_str(), nullptr);
        ASSERT_TRUE(spice_session_connect(session));
    }
    void TearDown() override
    {
        if (session != nullptr)
            disconnectAndUnref(session);
    }
    std::unique_ptr<ScriptedServer> server;
    SpiceSession *session = nullptr;
    Audio audio;
};

struct PlaybackCase {
    const char *scenario;
    std::vector<std::string> args;
    size_t chunks;           // playback-data emissions expected
};

class PlaybackScript : public AudioScript, public ::testing::WithParamInterface<PlaybackCase> {};

TEST_P(PlaybackScript, ToneArrivesAsPcm)
{
    const PlaybackCase &pc = GetParam();
    run(pc.scenario, pc.args);
    ASSERT_TRUE(runLoopUntil([&] { return audio.stops > 0; }, std::chrono::seconds(20))) << server->log();
    EXPECT_EQ(audio.starts, 1);
    EXPECT_EQ(audio.format, 1);
    EXPECT_EQ(audio.channels, 2);
    EXPECT_EQ(audio.rate, 48000);
    EXPECT_EQ(audio.chunkBytes.size(), pc.chunks);
    for (int b : audio.chunkBytes)
        EXPECT_EQ(b, 1920);  // 10 ms of stereo, decoded, raw or concealed
    EXPECT_EQ(audio.delays, 1) << "the first packet asks for the delay";

    // the guest's settings arrived; the volume message without channels was ignored
    guint nch = 0;
    gpointer volume = nullptr;
    gboolean mute = FALSE;
    guint latency = 0;
    g_object_get(audio.playback, "nchannels", &nch, "volume", &volume, "mute", &mute, "min-latency", &latency, nullptr);
    EXPECT_EQ(nch, 2u);
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(((guint16 *)volume)[0], 0x1000);
    EXPECT_EQ(((guint16 *)volume)[1], 0x2000);
    EXPECT_TRUE(mute);
    EXPECT_EQ(latency, 300u);
    EXPECT_TRUE(LogCapture::contains("spice-server send audio-volume-msg with 0 channels"));

    // the PCM follows the tone: frames lost in transit were filled in place,
    // so the timeline is kept
    std::vector<int16_t> expect = tone(2, 0, 480 * 50);
    EXPECT_EQ(audio.pcm.size(), pc.chunks * 960);
    EXPECT_GT(bestCorrelation(expect, audio.pcm, 2 * 400), 0.85);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, PlaybackScript,
    ::testing::Values(PlaybackCase{"playback-opus", {}, 50}, PlaybackCase{"playback-raw", {}, 50},
                      // frames 11, 20 and 21 lost: one and two concealment frames
                      PlaybackCase{"playback-seq", {"--lose", "11,20,21"}, 50}),
    [](const ::testing::TestParamInfo<PlaybackCase> &i) {
        std::string n = i.param.scenario;
        std::replace(n.begin(), n.end(), '-', '_');
        return n;
    });

TEST_F(AudioScript, UndecodablePacketStopsTheStreamWithoutHarm)
{
    run("playback-garbage");
    ASSERT_TRUE(runLoopUntil([&] { return audio.stops > 0; }, std::chrono::seconds(20))) << server->log();
    EXPECT_EQ(audio.chunkBytes.size(), 10u) << "frames after the bad one are dropped until the next start";
    EXPECT_TRUE(LogCapture::contains("snd_codec_decode() error"));
    EXPECT_EQ(spice_channel_get_state(SPICE_CHANNEL(audio.playback)), SPICE_CHANNEL_STATE_READY);
}

// Whole bodies of the record channel's messages from the server's report.
std::vector<std::pair<int, std::vector<uint8_t>>> recordMessages(const std::string &report)
{
    std::vector<std::pair<int, std::vector<uint8_t>>> out;
    std::regex re("\"event\": \"record\", \"type\": ([0-9]+), \"size\": [0-9]+, \"body\": \"([0-9a-f]*)\"");
    for (auto it = std::sregex_iterator(report.begin(), report.end(), re); it != std::sregex_iterator(); ++it)
        out.emplace_back(std::stoi((*it)[1]), unhex((*it)[2]));
    return out;
}

TEST_F(AudioScript, RecordingIsOpusThatLibopusDecodesToTheTone)
{
    run("record");
    ASSERT_TRUE(runLoopUntil([&] { return recordMessages(server->report()).size() >= 2 + 100; },
                             std::chrono::seconds(20)))
        << server->log();
    auto msgs = recordMessages(server->report());
    ASSERT_EQ(msgs[0].first, 102);  // mode: time, Opus
    ASSERT_EQ(msgs[0].second.size(), 6u);
    EXPECT_EQ(msgs[0].second[4], 3);
    EXPECT_EQ(msgs[1].first, 103);  // start mark
    int err = 0;
    OpusDecoder *dec = opus_decoder_create(48000, 2, &err);
    ASSERT_EQ(err, OPUS_OK);
    std::vector<int16_t> pcm;
    for (size_t i = 2; i < msgs.size(); i++) {
        ASSERT_EQ(msgs[i].first, 101);
        ASSERT_GT(msgs[i].second.size(), 4u);
        ASSERT_LE(msgs[i].second.size(), 4u + 480);
        int16_t out[960 * 2];
        int n = opus_decode(dec, msgs[i].second.data() + 4, (int)msgs[i].second.size() - 4, out, 960, 0);
        ASSERT_EQ(n, 480);
        pcm.insert(pcm.end(), out, out + n * 2);
    }
    opus_decoder_destroy(dec);
    EXPECT_EQ(pcm.size(), 100u * 960) << "one second in whole 10 ms frames";
    EXPECT_GT(bestCorrelation(tone(2, 0, 48000), pcm, 2 * 400), 0.9);

    guint nch = 0;
    gpointer volume = nullptr;
    gboolean mute = FALSE;
    g_object_get(audio.record, "nchannels", &nch, "volume", &volume, "mute", &mute, nullptr);
    EXPECT_EQ(nch, 2u);
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(((guint16 *)volume)[1], 0x4000);
    EXPECT_TRUE(mute);
}

TEST_F(AudioScript, RawRecordingAfterExtraParametersIsThePcmItself)
{
    run("record-raw", {"--orva"});
    ASSERT_TRUE(runLoopUntil([&] { return recordMessages(server->report()).size() >= 2 + 100; },
                             std::chrono::seconds(20)))
        << server->log();
    auto msgs = recordMessages(server->report());
    EXPECT_EQ(msgs[0].second[4], 1) << "mode raw";
    std::vector<int16_t> pcm;
    for (size_t i = 2; i < msgs.size(); i++) {
        // an Orva server without the hand-over capability takes the plain data message
        ASSERT_EQ(msgs[i].first, 101);
        ASSERT_EQ(msgs[i].second.size(), 4u + 1920);
        const int16_t *s = (const int16_t *)(msgs[i].second.data() + 4);
        pcm.insert(pcm.end(), s, s + 960);
    }
    std::vector<int16_t> expect = tone(2, 0, 48000);
    ASSERT_EQ(pcm.size(), expect.size());
    EXPECT_TRUE(pcm == expect) << "raw frames carry the caller's bytes unchanged";
}

// QEMU's SPICE audio with an HDA codec: both audio channels link and come up
// with the client's capabilities (QEMU sends no samples without a guest).
TEST(AudioQemu, PlaybackAndRecordChannelsComeUp)
{
    QemuSpice::Options o;
    o.extraArgs = {"-audiodev", "spice,id=snd0", "-device", "intel-hda", "-device", "hda-duplex,audiodev=snd0"};
    QemuSpice qemu(o);
    if (!qemu.ok())
        TESTKIT_SKIP_MISSING_TOOL() << "qemu-system-x86_64 with SPICE is not available";
    Audio audio;
    SpiceSession *session = newCapturedSession();
    g_signal_connect(session, "channel-new", G_CALLBACK(onChannelNew), &audio);
    g_object_set(session, "host", "127.0.0.1", "port", std::to_string(qemu.port()).c_str(), nullptr);
    ASSERT_TRUE(spice_session_connect(session));
    auto ready = [](void *ch) {
        return ch != nullptr && spice_channel_get_state(SPICE_CHANNEL(ch)) == SPICE_CHANNEL_STATE_READY;
    };
    EXPECT_TRUE(runLoopUntil([&] { return ready(audio.playback) && ready(audio.record); }, std::chrono::seconds(20)))
        << qemu.log();
    if (audio.playback != nullptr) {
        EXPECT_TRUE(spice_channel_test_capability(SPICE_CHANNEL(audio.playback), SPICE_PLAYBACK_CAP_VOLUME));
        EXPECT_EQ(audio.starts, 0);
    }
    // a recording that was never started sends nothing
    if (audio.record != nullptr) {
        uint8_t pcm[1920] = {0};
        spice_record_channel_send_data(audio.record, pcm, sizeof(pcm), 0);
        EXPECT_TRUE(LogCapture::contains("recording didn't start or was reset"));
    }
    disconnectAndUnref(session);
}

}  // namespace

// Volume synchronisation with the guest agent: when the agent announces that
// it can take the client's audio volume, the main channel asks the session's
// audio back end for the playback and record volume and mute and sends them
// to the agent, once per agent start. The scripted server plays the agent.
#include <gtest/gtest.h>

#include "session_support.h"

extern "C" {
#include "spice-session-priv.h"
}

#include <gst/gst.h>

#include <cmath>
#include <string>

using namespace session_test;

namespace {

int countIn(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
        n++;
    return n;
}

class VolumeSync : public ::testing::Test {
protected:
    void SetUp() override
    {
        // a playback pipeline that needs no sound device; its volume element
        // is the sink whose level is reported
        g_setenv("SPICE_GST_AUDIOSINK",
                 "appsrc name=appsrc format=time caps=audio/x-raw,format=S16LE,channels=2,rate=48000,"
                 "layout=interleaved ! volume name=audiosink volume=0.5 ! fakesink sync=false",
                 TRUE);
        // The record volume comes from the automatic source, which must not
        // be PulseAudio's: without a sound server, libpulse still makes a
        // runtime folder in the temporary folder (left behind) and a cookie
        // in the user's home.
        gst_init(nullptr, nullptr);
        for (const char *name : {"pulsesrc", "pulsesink"})
            if (GstElementFactory *f = gst_element_factory_find(name)) {
                gst_plugin_feature_set_rank(GST_PLUGIN_FEATURE(f), GST_RANK_NONE);
                gst_object_unref(f);
            }
        session = newCapturedSession();
    }
    void TearDown() override
    {
        if (session != nullptr)
            disconnectAndUnref(session);
        g_unsetenv("SPICE_GST_AUDIOSINK");
    }
    void connect(ScriptedServer &server)
    {
        ASSERT_TRUE(server.ok()) << server.log();
        g_object_set(session, "host", "127.0.0.1", "port", std::to_string(server.port()).c_str(), nullptr);
        ASSERT_TRUE(spice_session_connect(session));
        ASSERT_TRUE(runLoopUntil([&] { return countIn(server.report(), "\"event\": \"agent\", \"type\": 6") > 0; }))
            << server.log();
    }
    SpiceSession *session = nullptr;
};

const std::string kPlaybackSync = "\"event\": \"agent\", \"type\": 15, \"size\": 7, \"payload\": \"010002";

// An agent with the volume-sync capability (11) gets the playback volume
// (the sink's linear level 0.5 in the cubic scale, two channels, not muted).
TEST_F(VolumeSync, AgentWithTheCapabilityGetsThePlaybackVolume)
{
    ScriptedServer server("agent-caps", {"--agent-caps", "0x802", "--linger", "4"});
    connect(server);
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(runLoopUntil([&] { return countIn(server.report(), kPlaybackSync) > 0; }))
        << server.report();
    const std::string report = server.report();
    const size_t at = report.find(kPlaybackSync) + kPlaybackSync.size();
    const std::string levels = report.substr(at, 8);
    ASSERT_EQ(levels.size(), 8u);
    // little-endian u16 per channel, both the same
    EXPECT_EQ(levels.substr(0, 4), levels.substr(4, 4)) << report;
    const unsigned level = std::stoul(levels.substr(2, 2) + levels.substr(0, 2), nullptr, 16);
    EXPECT_NEAR(level, std::cbrt(0.5) * 65535, 2) << levels;  // linear 0.5 is about 0.794 in the cubic scale
    // the record side is reported too, or its failure is logged
    ASSERT_TRUE(runLoopUntil([&] {
        return countIn(server.report(), "\"event\": \"agent\", \"type\": 15, \"size\": 7, \"payload\": \"00") > 0 ||
               LogCapture::contains("Failed to get record async volume info");
    }));
    runLoopFor(std::chrono::milliseconds(300));
    EXPECT_EQ(countIn(server.report(), kPlaybackSync), 1) << "once per agent start";
}

// Without the capability nothing is sent.
TEST_F(VolumeSync, AgentWithoutTheCapabilityGetsNothing)
{
    ScriptedServer server("agent-caps", {"--agent-caps", "0x2", "--linger", "4"});
    connect(server);
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(runLoopUntil([&] { return LogCapture::contains("agent_sync_audio_record - is not going to sync"); }));
    EXPECT_TRUE(LogCapture::contains("agent_sync_audio_playback - is not going to sync audio with guest"));
    runLoopFor(std::chrono::milliseconds(300));
    EXPECT_EQ(countIn(server.report(), "\"event\": \"agent\", \"type\": 15"), 0) << server.report();
}

} // namespace

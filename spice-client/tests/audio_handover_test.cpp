// Playback and record ask for the datagram hand-over at the first Opus event
// and again at every 200th, not on every packet. The channels are fed server
// messages directly beside a main channel that speaks the Orva extension; the
// requests are the main channel's queued hand-over messages.
#include <gtest/gtest.h>

#include <vector>

#include "session_support.h"

extern "C" {
#include "spice-client.h"
#include "spice-channel-priv.h"
#include "spice-channel-replay.h"
#include "orva-handover.h"
}

using namespace session_test;

namespace {

int takeRequests(SpiceChannel *main_channel)
{
    GPtrArray *sent = spice_channel_replay_take_sent(main_channel);
    int n = 0;
    for (guint i = 0; i < sent->len; i++) {
        gsize size = 0;
        auto *p = static_cast<const uint8_t *>(g_bytes_get_data(static_cast<GBytes *>(sent->pdata[i]), &size));
        n += size >= 2 && (p[0] | p[1] << 8) == ORVA_MSGC_MAIN_HANDOVER_REQ;
    }
    g_ptr_array_unref(sent);
    return n;
}

class AudioHandover : public ::testing::Test {
protected:
    void SetUp() override
    {
        session = newCapturedSession();
        main = spice_channel_new(session, SPICE_CHANNEL_MAIN, 0);
        ASSERT_NE(main, nullptr);
        spice_channel_replay_prepare(main, TRUE, nullptr, 0);
        main->priv->state = SPICE_CHANNEL_STATE_READY;
    }
    void TearDown() override
    {
        for (SpiceChannel *c : {audio, main})
            if (c != nullptr) {
                takeSentOf(c);
                c->priv->state = SPICE_CHANNEL_STATE_UNCONNECTED;
                spice_channel_destroy(c);
            }
        g_object_unref(session);
    }
    void takeSentOf(SpiceChannel *c) { g_ptr_array_unref(spice_channel_replay_take_sent(c)); }
    // An Orva audio channel linked with the hand-over capability.
    void makeAudio(int type)
    {
        audio = spice_channel_new(session, type, 0);
        ASSERT_NE(audio, nullptr);
        spice_channel_replay_prepare(audio, TRUE, nullptr, 0);
        guint32 common = 1u << ORVA_COMMON_CAP_HANDOVER_TCP2UDP;
        g_array_set_size(audio->priv->remote_common_caps, 0);
        g_array_append_val(audio->priv->remote_common_caps, common);
        audio->priv->handover_unsupported = FALSE;
        audio->priv->state = SPICE_CHANNEL_STATE_READY;
    }
    // The server's answer lets the channel ask again (it stayed on TCP).
    void answer() { spice_channel_switch_mode_to_tcp(audio); }

    SpiceSession *session = nullptr;
    SpiceChannel *main = nullptr;
    SpiceChannel *audio = nullptr;
};

// Requests over `events` opportunities, each followed by an answer.
template <typename Event> std::vector<int> requestsOver(int events, SpiceChannel *main, Event event,
                                                        const std::function<void()> &answer)
{
    std::vector<int> at;
    for (int i = 0; i < events; i++) {
        event(i);
        if (takeRequests(main) > 0)
            at.push_back(i);
        answer();
    }
    return at;
}

TEST_F(AudioHandover, PlaybackAsksAtTheFirstOpusEventAndEvery200th)
{
    makeAudio(SPICE_CHANNEL_PLAYBACK);
    // mode messages are hand-over opportunities too, without audio to decode
    std::vector<int> at = requestsOver(450, main, [&](int) {
        const uint8_t mode[] = {10, 0, 0, 0, SPICE_AUDIO_DATA_MODE_OPUS, 0};
        ASSERT_TRUE(spice_channel_replay_msg(audio, SPICE_MSG_PLAYBACK_MODE, mode, sizeof mode));
    }, [&] { answer(); });
    EXPECT_EQ(at, (std::vector<int>{0, 200, 400}));
}

TEST_F(AudioHandover, RecordAsksAtTheFirstSendAndEvery200th)
{
    makeAudio(SPICE_CHANNEL_RECORD);
    const uint8_t start[] = {2, 0, 0, 0, SPICE_AUDIO_FMT_S16, 0, 0x80, 0xbb, 0, 0};  // 2 channels, 48 kHz
    ASSERT_TRUE(spice_channel_replay_msg(audio, SPICE_MSG_RECORD_START, start, sizeof start));
    std::vector<int16_t> pcm(480 * 2, 0);
    std::vector<int> at = requestsOver(450, main, [&](int) {
        spice_record_channel_send_data(SPICE_RECORD_CHANNEL(audio), pcm.data(), pcm.size() * 2, 0);
        takeSentOf(audio);
    }, [&] { answer(); });
    EXPECT_EQ(at, (std::vector<int>{0, 200, 400}));
}

} // namespace

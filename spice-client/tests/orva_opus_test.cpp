// The audio channels' Opus wrapper: creation by mode, refusals with their
// codes, frame-size checks, and round trips against libopus itself.
#include <gtest/gtest.h>

#include "session_support.h"

extern "C" {
#include "orva-opus.h"
}

#include <opus/opus.h>

#include <cmath>
#include <cstdint>
#include <vector>

using namespace session_test;

namespace {

std::vector<int16_t> tone(int rate, int channels, int samples, double hz, int offset = 0)
{
    std::vector<int16_t> pcm((size_t)samples * channels);
    for (int i = 0; i < samples; i++)
        for (int c = 0; c < channels; c++)
            pcm[(size_t)i * channels + c] = (int16_t)(12000 * std::sin(2 * M_PI * hz * (i + offset) / rate));
    return pcm;
}

// Largest normalised cross-correlation of `b` against `a` over lags 0..maxLag.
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

SndCodecParams params(int mode, int channels = 2, int rate = 48000, int frame = 480)
{
    SndCodecParams p = {mode, channels, rate, 0, 0, frame};
    return p;
}

TEST(SndCodec, CreationByMode)
{
    LogCapture::install();
    struct Case {
        int mode;
        int purpose;
        int result;
    } cases[] = {
        {1, SND_CODEC_ENCODE | SND_CODEC_DECODE, SND_CODEC_OK},
        {3, SND_CODEC_ENCODE, SND_CODEC_OK},
        {3, SND_CODEC_DECODE, SND_CODEC_OK},
        {0, SND_CODEC_DECODE, SND_CODEC_UNAVAILABLE},
        {2, SND_CODEC_DECODE, SND_CODEC_UNAVAILABLE},
        {7, SND_CODEC_ENCODE, SND_CODEC_UNAVAILABLE},
    };
    for (const Case &c : cases) {
        SndCodec codec = nullptr;
        SndCodecParams p = params(c.mode);
        EXPECT_EQ(snd_codec_create(&codec, &p, c.purpose), c.result) << "mode " << c.mode;
        ASSERT_NE(codec, nullptr) << "the handle stays allocated for the caller to destroy";
        EXPECT_EQ(snd_codec_frame_bytes(codec), 1920);
        snd_codec_destroy(&codec);
        EXPECT_EQ(codec, nullptr);
        snd_codec_destroy(&codec);  // an empty handle is accepted
    }
    snd_codec_destroy(nullptr);
}

TEST(SndCodec, RefusalsReturnTheirCodes)
{
    LogCapture::install();
    LogCapture::clear();
    uint8_t out[4000];
    int len = sizeof(out);
    std::vector<int16_t> pcm = tone(48000, 2, 480, 440);

    SndCodec raw = nullptr;
    SndCodecParams p = params(1);
    ASSERT_EQ(snd_codec_create(&raw, &p, SND_CODEC_ENCODE | SND_CODEC_DECODE), SND_CODEC_OK);
    EXPECT_EQ(snd_codec_encode(raw, (const guint8 *)pcm.data(), 1920, out, &len), SND_CODEC_ENCODER_UNAVAILABLE);
    EXPECT_EQ(snd_codec_decode(raw, out, 10, out, &len), SND_CODEC_DECODER_UNAVAILABLE);
    EXPECT_EQ(snd_codec_crossfade(raw, out, &len), SND_CODEC_DECODER_UNAVAILABLE);
    snd_codec_destroy(&raw);

    // the Opus sample rate must be one Opus knows; channel counts above two are refused
    SndCodec bad = nullptr;
    p = params(3, 2, 44100);
    EXPECT_EQ(snd_codec_create(&bad, &p, SND_CODEC_DECODE), SND_CODEC_UNAVAILABLE);
    snd_codec_destroy(&bad);
    p = params(3, 9, 48000);
    EXPECT_EQ(snd_codec_create(&bad, &p, SND_CODEC_ENCODE), SND_CODEC_UNAVAILABLE);
    snd_codec_destroy(&bad);
    EXPECT_TRUE(LogCapture::contains("create opus decoder failed; error"));
    EXPECT_TRUE(LogCapture::contains("create opus encoder failed; error"));

    SndCodec enc = nullptr;
    p = params(3);
    ASSERT_EQ(snd_codec_create(&enc, &p, SND_CODEC_ENCODE | SND_CODEC_DECODE), SND_CODEC_OK);
    len = sizeof(out);
    EXPECT_EQ(snd_codec_encode(enc, (const guint8 *)pcm.data(), 1918, out, &len), SND_CODEC_INVALID_ENCODE_SIZE);
    EXPECT_TRUE(LogCapture::contains("snd_codec_encode_opus: fail in_size 1918"));
    len = 0;  // no room for a packet
    EXPECT_EQ(snd_codec_encode(enc, (const guint8 *)pcm.data(), 1920, out, &len), SND_CODEC_ENCODE_FAILED);

    // garbage and empty packets fail as decode errors, never crash
    uint8_t garbage[] = {0x03, 0x00};  // a code-3 packet of zero frames
    len = sizeof(out);
    EXPECT_EQ(snd_codec_decode(enc, garbage, sizeof(garbage), out, &len), SND_CODEC_DECODE_FAILED);
    len = sizeof(out);
    EXPECT_EQ(snd_codec_decode(enc, garbage, 0, out, &len), SND_CODEC_DECODE_FAILED);
    len = sizeof(out);
    EXPECT_EQ(snd_codec_decode(enc, garbage, -4, out, &len), SND_CODEC_DECODE_FAILED);
    snd_codec_destroy(&enc);
}

TEST(SndCodec, TwentyMillisecondPacketDoesNotFitTheTenMillisecondBuffer)
{
    LogCapture::install();
    int err = 0;
    OpusEncoder *ref = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
    ASSERT_EQ(err, OPUS_OK);
    std::vector<int16_t> pcm = tone(48000, 2, 960, 440);
    uint8_t packet[1500];
    int n = opus_encode(ref, pcm.data(), 960, packet, sizeof(packet));
    ASSERT_GT(n, 0);
    opus_encoder_destroy(ref);

    SndCodec dec = nullptr;
    SndCodecParams p = params(3);
    ASSERT_EQ(snd_codec_create(&dec, &p, SND_CODEC_DECODE), SND_CODEC_OK);
    uint8_t out[1920];
    int len = sizeof(out);
    EXPECT_EQ(snd_codec_decode(dec, packet, n, out, &len), SND_CODEC_DECODE_FAILED);
    std::vector<uint8_t> big(3840);
    len = (int)big.size();
    EXPECT_EQ(snd_codec_decode(dec, packet, n, big.data(), &len), SND_CODEC_OK);
    EXPECT_EQ(len, 3840);
    snd_codec_destroy(&dec);
}

// Our encoder's packets decode with libopus alone, libopus's packets decode
// with ours, and the tone survives both ways; concealment fills a lost packet.
TEST(SndCodec, RoundTripsAgainstLibopus)
{
    LogCapture::install();
    for (int channels : {1, 2}) {
        SCOPED_TRACE(channels);
        const int frame = 480, frames = 50;
        std::vector<int16_t> input = tone(48000, channels, frame * frames, 660);
        SndCodec enc = nullptr, dec = nullptr;
        SndCodecParams p = params(3, channels);
        ASSERT_EQ(snd_codec_create(&enc, &p, SND_CODEC_ENCODE), SND_CODEC_OK);
        ASSERT_EQ(snd_codec_create(&dec, &p, SND_CODEC_DECODE), SND_CODEC_OK);
        int err = 0;
        OpusDecoder *refDec = opus_decoder_create(48000, channels, &err);
        OpusEncoder *refEnc = opus_encoder_create(48000, channels, OPUS_APPLICATION_AUDIO, &err);
        std::vector<int16_t> viaRef, viaOurs;
        for (int f = 0; f < frames; f++) {
            const int16_t *in = input.data() + (size_t)f * frame * channels;
            uint8_t packet[480];
            int len = sizeof(packet);
            ASSERT_EQ(snd_codec_encode(enc, (const guint8 *)in, frame * channels * 2, packet, &len), SND_CODEC_OK);
            int16_t pcm[960 * 2];
            int samples = opus_decode(refDec, packet, len, pcm, 960, 0);
            ASSERT_EQ(samples, frame);
            viaRef.insert(viaRef.end(), pcm, pcm + samples * channels);

            uint8_t refPacket[480];
            int refLen = opus_encode(refEnc, in, frame, refPacket, sizeof(refPacket));
            ASSERT_GT(refLen, 0);
            uint8_t out[1920];
            int outLen = sizeof(out);
            ASSERT_EQ(snd_codec_decode(dec, refPacket, refLen, out, &outLen), SND_CODEC_OK);
            ASSERT_EQ(outLen, frame * channels * 2);
            viaOurs.insert(viaOurs.end(), (int16_t *)out, (int16_t *)out + frame * channels);
        }
        EXPECT_GT(bestCorrelation(input, viaRef, 400 * channels), 0.9);
        EXPECT_GT(bestCorrelation(input, viaOurs, 400 * channels), 0.9);

        uint8_t conceal[1920];
        int len = sizeof(conceal);
        EXPECT_EQ(snd_codec_crossfade(dec, conceal, &len), SND_CODEC_OK);
        EXPECT_EQ(len, 1920) << "concealment fills the capacity it is given";
        opus_decoder_destroy(refDec);
        opus_encoder_destroy(refEnc);
        snd_codec_destroy(&enc);
        snd_codec_destroy(&dec);
    }
}

}  // namespace

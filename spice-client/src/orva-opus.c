/* Opus encode, decode and packet-loss concealment for the audio channels.
 * Every failure is logged as a warning and returned as a code; nothing
 * aborts on what a peer sent. */
#include <string.h>
#include <opus/opus.h>

#include "orva-opus.h"

#undef G_LOG_DOMAIN
#define G_LOG_DOMAIN "Orva"

enum { MODE_RAW = 1, MODE_OPUS = 3 };

struct SndCodecInternal {
  int mode;
  int sample_rate;
  int channels;
  int bitrate;
  int vbr;
  int frame_size;
  int frame_bytes;
  OpusEncoder *encoder;
  OpusDecoder *decoder;
};

static void
release_coders (struct SndCodecInternal *c)
{
  if (c->encoder != NULL)
    opus_encoder_destroy (c->encoder);
  if (c->decoder != NULL)
    opus_decoder_destroy (c->decoder);
  c->encoder = NULL;
  c->decoder = NULL;
}

int
snd_codec_create (SndCodec *codec, const SndCodecParams *params, int purpose)
{
  struct SndCodecInternal *c;
  int err = 0;

  g_return_val_if_fail (codec != NULL && params != NULL, SND_CODEC_UNAVAILABLE);
  c = g_new0 (struct SndCodecInternal, 1);
  *codec = c;
  c->mode = params->mode;
  c->sample_rate = params->sample_rate;
  c->channels = params->channels;
  c->bitrate = params->bitrate;
  c->vbr = params->vbr;
  c->frame_size = params->frame_size;
  /* computed wide so that absurd values from a peer cannot overflow */
  {
    gint64 fb = (gint64) c->frame_size * c->channels * 2;
    c->frame_bytes = (fb < 0 || fb > G_MAXINT) ? 0 : (int) fb;
  }

  if (c->mode == MODE_RAW)
    return SND_CODEC_OK;
  if (c->mode != MODE_OPUS)
    return SND_CODEC_UNAVAILABLE;

  if (purpose & SND_CODEC_ENCODE) {
    c->encoder = opus_encoder_create (c->sample_rate, c->channels, OPUS_APPLICATION_AUDIO, &err);
    if (c->encoder == NULL || err != OPUS_OK) {
      g_warning ("create opus encoder failed; error %d", err);
      release_coders (c);
      return SND_CODEC_UNAVAILABLE;
    }
    if (c->bitrate != 0) {
      if (opus_encoder_ctl (c->encoder, OPUS_SET_BITRATE (c->bitrate * 1000)) != OPUS_OK)
        g_warning ("set opus bitrate (%d) failed", c->bitrate);
      if (opus_encoder_ctl (c->encoder, OPUS_SET_VBR (c->vbr)) != OPUS_OK)
        g_warning ("set opus vbr (%d) failed", c->vbr);
      if (c->bitrate <= 11 && opus_encoder_ctl (c->encoder, OPUS_SET_SIGNAL (OPUS_SIGNAL_VOICE)) != OPUS_OK)
        g_warning ("set opus signal voice failed");
    }
  }
  if (purpose & SND_CODEC_DECODE) {
    c->decoder = opus_decoder_create (c->sample_rate, c->channels, &err);
    if (c->decoder == NULL || err != OPUS_OK) {
      g_warning ("create opus decoder failed; error %d", err);
      release_coders (c);
      return SND_CODEC_UNAVAILABLE;
    }
  }
  return SND_CODEC_OK;
}

void
snd_codec_destroy (SndCodec *codec)
{
  if (codec == NULL || *codec == NULL)
    return;
  release_coders (*codec);
  g_free (*codec);
  *codec = NULL;
}

int
snd_codec_encode (SndCodec codec, const guint8 *pcm, int pcm_bytes, guint8 *out, int *out_len)
{
  opus_int32 n;

  if (codec == NULL || codec->mode != MODE_OPUS || codec->encoder == NULL)
    return SND_CODEC_ENCODER_UNAVAILABLE;
  if (pcm_bytes != codec->frame_bytes || pcm == NULL) {
    g_warning ("snd_codec_encode_opus: fail in_size %d", pcm_bytes);
    return SND_CODEC_INVALID_ENCODE_SIZE;
  }
  if (out == NULL || out_len == NULL || *out_len <= 0) {
    g_warning ("opus_encode failed %d", OPUS_BUFFER_TOO_SMALL);
    return SND_CODEC_ENCODE_FAILED;
  }
  n = opus_encode (codec->encoder, (const opus_int16 *) pcm, codec->frame_size, out, *out_len);
  if (n < 0) {
    g_warning ("opus_encode failed %d", (int) n);
    return SND_CODEC_ENCODE_FAILED;
  }
  *out_len = n;
  return SND_CODEC_OK;
}

static int
decode_into (SndCodec codec, const guint8 *packet, int packet_bytes, guint8 *out, int *out_len)
{
  int max_samples, n;

  if (out == NULL || out_len == NULL || *out_len < 0 || codec->channels <= 0) {
    g_warning ("opus_decode failed %d", OPUS_BAD_ARG);
    return SND_CODEC_DECODE_FAILED;
  }
  max_samples = *out_len / codec->channels / 2;
  n = opus_decode (codec->decoder, packet, packet_bytes, (opus_int16 *) out, max_samples, 0);
  if (n < 0) {
    g_warning ("opus_decode failed %d", n);
    return SND_CODEC_DECODE_FAILED;
  }
  *out_len = n * codec->channels * 2;
  return SND_CODEC_OK;
}

int
snd_codec_decode (SndCodec codec, const guint8 *packet, int packet_bytes, guint8 *out, int *out_len)
{
  if (codec == NULL || codec->mode != MODE_OPUS || codec->decoder == NULL)
    return SND_CODEC_DECODER_UNAVAILABLE;
  if (packet_bytes < 0 || (packet == NULL && packet_bytes != 0)) {
    g_warning ("opus_decode failed %d", OPUS_BAD_ARG);
    return SND_CODEC_DECODE_FAILED;
  }
  /* an empty packet would ask Opus for concealment: refuse it here */
  if (packet_bytes == 0) {
    g_warning ("opus_decode failed %d", OPUS_INVALID_PACKET);
    return SND_CODEC_DECODE_FAILED;
  }
  return decode_into (codec, packet, packet_bytes, out, out_len);
}

int
snd_codec_crossfade (SndCodec codec, guint8 *out, int *out_len)
{
  if (codec == NULL || codec->mode != MODE_OPUS || codec->decoder == NULL)
    return SND_CODEC_DECODER_UNAVAILABLE;
  if (decode_into (codec, NULL, 0, out, out_len) != SND_CODEC_OK)
    return SND_CODEC_DECODER_UNAVAILABLE;
  return SND_CODEC_OK;
}

void
snd_codec_get_params (SndCodec codec, SndCodecParams *params)
{
  g_return_if_fail (codec != NULL && params != NULL);
  params->mode = codec->mode;
  params->channels = codec->channels;
  params->sample_rate = codec->sample_rate;
  params->bitrate = codec->bitrate;
  params->vbr = codec->vbr;
  params->frame_size = codec->frame_size;
}

int
snd_codec_frame_size (SndCodec codec)
{
  g_return_val_if_fail (codec != NULL, 0);
  return codec->frame_size;
}

int
snd_codec_frame_bytes (SndCodec codec)
{
  g_return_val_if_fail (codec != NULL, 0);
  return codec->frame_bytes;
}

/* SndCodec: the Opus encoder and decoder of the audio channels behind one
 * handle; PCM is interleaved signed 16-bit. Raw mode is accepted and passes
 * nothing through the coder. */
#ifndef ORVA_OPUS_H
#define ORVA_OPUS_H

#include <glib.h>

G_BEGIN_DECLS

#define SND_CODEC_OK 0
#define SND_CODEC_UNAVAILABLE 1
#define SND_CODEC_ENCODER_UNAVAILABLE 2
#define SND_CODEC_DECODER_UNAVAILABLE 3
#define SND_CODEC_ENCODE_FAILED 4
#define SND_CODEC_DECODE_FAILED 5
#define SND_CODEC_INVALID_ENCODE_SIZE 6

#define SND_CODEC_ENCODE 0x0001
#define SND_CODEC_DECODE 0x0002

typedef struct SndCodecInternal *SndCodec;

typedef struct SndCodecParams {
  int mode;
  int channels;
  int sample_rate;
  int bitrate;
  int vbr;
  int frame_size;
} SndCodecParams;

int snd_codec_create (SndCodec *codec, const SndCodecParams *params, int purpose);
void snd_codec_destroy (SndCodec *codec);
int snd_codec_encode (SndCodec codec, const guint8 *pcm, int pcm_bytes, guint8 *out, int *out_len);
int snd_codec_decode (SndCodec codec, const guint8 *packet, int packet_bytes, guint8 *out, int *out_len);
int snd_codec_crossfade (SndCodec codec, guint8 *out, int *out_len);
void snd_codec_get_params (SndCodec codec, SndCodecParams *params);
int snd_codec_frame_size (SndCodec codec);
int snd_codec_frame_bytes (SndCodec codec);

G_END_DECLS

#endif

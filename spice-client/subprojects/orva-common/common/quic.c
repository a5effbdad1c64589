/* QUIC lossless image decoder: bit reader, Golomb code families, adaptive
 * bucket model and per-layout row decoders. Every model rule here mirrors
 * the encoder bit for bit; a different update point or tie-break loses
 * synchronisation with the stream. */
#include <glib.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "quic_p.h"
#include "quic_tables.h"

#define QUIC_ALWAYS_INLINE static inline __attribute__((always_inline))
#define QUIC_NOINLINE __attribute__((noinline))

#define DEFWMIMAX 6      /* highest wait-mask index */
#define DEFWMINEXT 2048  /* pixels between wait-mask steps */
#define DEFMAXCLEN 26    /* code-length limit of the families */
#define MAX_BPC 8

typedef struct QuicCodeFamily {
    uint32_t gr_codewords[MAX_BPC];
    uint32_t escape_len[MAX_BPC];
    uint32_t escape_prefix_mask[MAX_BPC];
    uint32_t escape_suffix_len[MAX_BPC];
    uint32_t code_len[256][MAX_BPC];
    uint8_t unfold[256];
} QuicCodeFamily;

typedef struct QuicBucket {
    uint32_t *counters;  /* 8 counters, one per code number */
    uint32_t best_code;
    uint8_t *best_of;    /* the bucket's levels in its family's best_of */
    uint32_t n_levels;
} QuicBucket;

typedef struct QuicFamilyStats {
    QuicBucket **bucket_of; /* one per level */
    uint32_t *counters;     /* buckets × 8 */
    QuicBucket *buckets;
    uint8_t *best_of;       /* one per level: its bucket's best code */
} QuicFamilyStats;

typedef struct QuicModelState {
    int32_t wait_count;
    uint32_t rand_index;
    uint32_t wm_trigger;
    uint32_t wmidx;
    uint32_t wm_left;
    int32_t run_state;
    int32_t run_bits;
    int32_t run_unit;
} QuicModelState;

typedef struct QuicChannel {
    uint8_t *residual_row; /* index -1 exists: the block starts one byte earlier */
    int row_width;
    QuicBucket **bucket_of;
    const uint8_t *best_of;
    QuicFamilyStats stats_8;
    QuicFamilyStats stats_5;
    QuicModelState state;
} QuicChannel;

struct QuicCodec {
    QuicUsrCallbacks *usr;
    int isa;                    /* which build of the row decoders runs (see quic_isa) */
    QuicImageType type;
    int width;
    int height;
    unsigned int n_buckets_8;
    unsigned int n_buckets_5;
    /* bit reader */
    uint64_t bits;
    int avail_bits;
    const uint8_t *io_now;
    const uint8_t *io_end;
    int rows_done;
    QuicChannel channels[4];
    QuicModelState rgb_state;
};

const uint32_t quic_bppmask[33] = {
    0x00000000, 0x00000001, 0x00000003, 0x00000007, 0x0000000f, 0x0000001f, 0x0000003f,
    0x0000007f, 0x000000ff, 0x000001ff, 0x000003ff, 0x000007ff, 0x00000fff, 0x00001fff,
    0x00003fff, 0x00007fff, 0x0000ffff, 0x0001ffff, 0x0003ffff, 0x0007ffff, 0x000fffff,
    0x001fffff, 0x003fffff, 0x007fffff, 0x00ffffff, 0x01ffffff, 0x03ffffff, 0x07ffffff,
    0x0fffffff, 0x1fffffff, 0x3fffffff, 0x7fffffff, 0xffffffff};

const int quic_run_bits[32] = {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3,
                               4, 4, 5, 5, 6, 6, 7, 7, 8, 9, 10, 11, 12, 13, 14, 15};

const uint16_t quic_wm_trigger[11] = {110, 550, 900, 800, 550, 400, 350, 250, 140, 160, 140};

const uint32_t quic_tabrand[256] = {
    0x02c57542, 0x35427717, 0x2f5a2153, 0x9244f155, 0x7bd26d07, 0x354c6052, 0x57329b28, 0x2993868e,
    0x6cd8808c, 0x147b46e0, 0x99db66af, 0xe32b4cac, 0x1b671264, 0x9d433486, 0x62a4c192, 0x06089a4b,
    0x9e3dce44, 0xdaabee13, 0x222425ea, 0xa46f331d, 0xcd589250, 0x8bb81d7f, 0xc8b736b9, 0x35948d33,
    0xd7ac7fd0, 0x5fbe2803, 0x2cfbc105, 0x013dbc4e, 0x7a37820f, 0x39f88e9e, 0xedd58794, 0xc5076689,
    0xfcada5a4, 0x64c2f46d, 0xb3ba3243, 0x8974b4f9, 0x5a05aebd, 0x20afcd00, 0x39e2b008, 0x88a18a45,
    0x600bde29, 0xf3971ace, 0xf37b0a6b, 0x7041495b, 0x70b707ab, 0x06beffbb, 0x4206051f, 0xe13c4ee3,
    0xc1a78327, 0x91aa067c, 0x8295f72a, 0x732917a6, 0x1d871b4d, 0x4048f136, 0xf1840e7e, 0x6a6048c1,
    0x696cb71a, 0x7ff501c3, 0x0fc6310b, 0x57e0f83d, 0x8cc26e74, 0x11a525a2, 0x946934c7, 0x7cd888f0,
    0x8f9d8604, 0x4f86e73b, 0x04520316, 0xdeeea20c, 0xf1def496, 0x67687288, 0xf540c5b2, 0x22401484,
    0x3478658a, 0xc2385746, 0x01979c2c, 0x5dad73c8, 0x0321f58b, 0xf0fedbee, 0x92826ddf, 0x284bec73,
    0x5b1a1975, 0x03df1e11, 0x20963e01, 0xa17cf12b, 0x740d776e, 0xa7a6bf3c, 0x01b5cce4, 0x1118aa76,
    0xfc6fac0a, 0xce927e9b, 0x00bf2567, 0x806f216c, 0xbca69056, 0x795bd3e9, 0xc9dc4557, 0x8929b6c2,
    0x789d52ec, 0x3f3fbf40, 0xb9197368, 0xa38c15b5, 0xc3b44fa8, 0xca8333b0, 0xb7e8d590, 0xbe807feb,
    0xbf5f8360, 0xd99e2f5c, 0x372928e1, 0x7c757c4c, 0x0db5b154, 0xc01ede02, 0x1fc86e78, 0x1f3985be,
    0xb4805c77, 0x00c880fa, 0x974c1b12, 0x35ab0214, 0xb2dc840d, 0x5b00ae37, 0xd313b026, 0xb260969d,
    0x7f4c8879, 0x1734c4d3, 0x49068631, 0xb9f6a021, 0x6b863e6f, 0xcee5debf, 0x29f8c9fb, 0x53dd6880,
    0x72b61223, 0x1f67a9fd, 0x0a0f6993, 0x13e59119, 0x11cca12e, 0xfe6b6766, 0x16b6effc, 0x97918fc4,
    0xc2b8a563, 0x94f2f741, 0x0bfa8c9a, 0xd1537ae8, 0xc1da349c, 0x873c60ca, 0x95005b85, 0x9b5c080e,
    0xbc8abbd9, 0xe1eab1d2, 0x6dac9070, 0x4ea9ebf1, 0xe0cf30d4, 0x1ef5bd7b, 0xd161043e, 0x5d2fa2e2,
    0xff5d3cae, 0x86ed9f87, 0x2aa1daa1, 0xbd731a34, 0x9e8f4b22, 0xb1c2c67a, 0xc21758c9, 0xa182215d,
    0xccb01948, 0x8d168df7, 0x04238cfe, 0x368c3dbc, 0x0aeadca5, 0xbad21c24, 0x0a71fee5, 0x9fc5d872,
    0x54c152c6, 0xfc329483, 0x6783384a, 0xeddb3e1c, 0x65f90e30, 0x884ad098, 0xce81675a, 0x4b372f7d,
    0x68bf9a39, 0x43445f1e, 0x40f8d8cb, 0x90d5acb6, 0x4cd07282, 0x349eeb06, 0x0c9d5332, 0x520b24ef,
    0x80020447, 0x67976491, 0x2f931ca3, 0xfe9b0535, 0xfcd30220, 0x61a9e6cc, 0xa487d8d7, 0x3f7c5dd1,
    0x7d0127c5, 0x48f51d15, 0x60dea871, 0xc9a91cb7, 0x58b53bb3, 0x9d5e0b2d, 0x624a78b4, 0x30dbee1b,
    0x9bdf22e7, 0x1df5c299, 0x2d5643a7, 0xf4dd35ff, 0x03ca8fd6, 0x53b47ed8, 0x6f2c19aa, 0xfeb0c1f4,
    0x49e54438, 0x2f2577e6, 0xbf876969, 0x72440ea9, 0xfa0bafb8, 0x74f5b3a0, 0x7dd357cd, 0x89ce1358,
    0x6ef2cdda, 0x1e7767f3, 0xa6be9fdb, 0x4f5f88f8, 0xba994a3a, 0x08ca6b65, 0xe0893818, 0x9e00a16a,
    0xf42bfc8f, 0x9972eedc, 0x749c8b51, 0x32c05f5e, 0xd706805f, 0x6bfbb7cf, 0xd9210a10, 0x31a1db97,
    0x923a9559, 0x37a7a1f6, 0x059f8861, 0xca493e62, 0x65157e81, 0x8f6467dd, 0xab85ff9f, 0x9331aff2,
    0x8616b9f5, 0xedbd5695, 0xee7e29b1, 0x313ac44f, 0xb903112f, 0x432ef649, 0xdc0a36c0, 0x61cf2bba,
    0x81474925, 0xa8b6c7ad, 0xee5931de, 0xb2f8158d, 0x59fb7409, 0x2e3dfaed, 0x9af25a3f, 0xe1fed4d5,
};

static uint8_t lzeroes[256];
/* 1 where the build of the row decoders for the CPU's bit instructions
 * runs, 0 for the baseline one. */
static int quic_isa;
static int detect_isa (void);
/* run_sum[s]: the run units of the states below s added up (s = 0..31). */
static uint32_t run_sum[32];
static QuicCodeFamily family_8bpc;
static QuicCodeFamily family_5bpc;
static gsize quic_tables_ready;

/* ---- code families ---------------------------------------------------- */

static unsigned int
ceil_log2 (unsigned int val)
{
    unsigned int result = 0;

    while ((1u << result) < val)
        result++;
    return result;
}

static void
family_init (QuicCodeFamily *family, int bpc)
{
    memset (family, 0, sizeof (*family));
    for (int l = 0; l < bpc; l++) {
        uint32_t prefix = MIN (quic_bppmask[bpc - l], (uint32_t) (DEFMAXCLEN - bpc));
        uint32_t codewords = prefix << l;
        uint32_t rest = (1u << bpc) - codewords;

        family->gr_codewords[l] = codewords;
        family->escape_suffix_len[l] = rest > 1 ? ceil_log2 (rest) : 0;
        family->escape_len[l] = prefix + family->escape_suffix_len[l];
        family->escape_prefix_mask[l] = quic_bppmask[32 - prefix];
        for (uint32_t v = 0; v < 256; v++)
            family->code_len[v][l] = v < codewords ? (v >> l) + l + 1 : family->escape_len[l];
    }
    for (uint32_t s = 0; s < (1u << bpc); s++)
        family->unfold[s] = (s & 1) ? (uint8_t) ((1u << bpc) - 1 - (s >> 1)) : (uint8_t) (s >> 1);
}

void
quic_global_init (void)
{
    if (g_once_init_enter (&quic_tables_ready)) {
        for (int b = 0; b < 256; b++) {
            int n = 0;
            while (n < 8 && !(b & (0x80 >> n)))
                n++;
            lzeroes[b] = (uint8_t) n;
        }
        run_sum[0] = 0;
        for (int t = 1; t < 32; t++)
            run_sum[t] = run_sum[t - 1] + (1u << quic_run_bits[t - 1]);
        family_init (&family_8bpc, 8);
        family_init (&family_5bpc, 5);
        quic_isa = detect_isa ();
        g_once_init_leave (&quic_tables_ready, 1);
    }
}

__attribute__((constructor)) static void
quic_load_init (void)
{
    quic_global_init ();
}

/* ---- fatal errors ----------------------------------------------------- */

static QUIC_NOINLINE G_GNUC_NORETURN void
quic_fatal (QuicCodec *q, const char *msg, const char *arg)
{
    if (arg)
        q->usr->error (q->usr, msg, arg);
    else
        q->usr->error (q->usr, "%s", msg);
    /* The error callback promised not to return; continuing would decode
     * from a state the stream no longer matches. */
    g_error ("QUIC error callback returned");
}

/* ---- bit reader ------------------------------------------------------- */

/* The window is the top 32 bits of `bits`; below it follow the `avail_bits`
 * bits of the last word read that the window has not reached yet. A word is
 * read only when the window needs its first bit, as late as with a 32-bit
 * window, so a stream is never read past the last word it uses. */
typedef struct BitReader {
    uint64_t bits;
    int avail_bits;
    const uint8_t *now;
    const uint8_t *end;
} BitReader;

typedef struct IoBlock {
    const uint8_t *now;
    const uint8_t *end;
} IoBlock;

QUIC_ALWAYS_INLINE uint32_t
load_le32 (const uint8_t *p)
{
    uint32_t v;
    memcpy (&v, p, 4);
    return GUINT32_FROM_LE (v);
}

static QUIC_NOINLINE IoBlock
more_io_words (QuicCodec *q)
{
    uint32_t *ptr = NULL;
    int n = q->usr->more_space (q->usr, &ptr, q->rows_done);
    IoBlock block;

    if (n <= 0)
        quic_fatal (q, "%s: no more words\n", "more_io_words");
    if (ptr == NULL)
        quic_fatal (q, "%s: more_space returned no words\n", "more_io_words");
    block.now = (const uint8_t *) ptr;
    block.end = block.now + (size_t) n * 4;
    return block;
}

QUIC_ALWAYS_INLINE uint32_t
read_io_word (QuicCodec *q, BitReader *br)
{
    uint32_t word;

    if (G_UNLIKELY (br->now == br->end)) {
        IoBlock b = more_io_words (q);
        br->now = b.now;
        br->end = b.end;
    }
    word = load_le32 (br->now);
    br->now += 4;
    return word;
}

QUIC_ALWAYS_INLINE uint32_t
br_window (const BitReader *br)
{
    return (uint32_t) (br->bits >> 32);
}

/* 1 <= len <= 31 */
QUIC_ALWAYS_INLINE void
eat_bits (QuicCodec *q, BitReader *br, int len)
{
    br->bits <<= len;
    br->avail_bits -= len;
    if (br->avail_bits < 0) {
        br->bits |= (uint64_t) read_io_word (q, br) << -br->avail_bits;
        br->avail_bits += 32;
    }
}

QUIC_ALWAYS_INLINE void
eat_32bits (QuicCodec *q, BitReader *br)
{
    eat_bits (q, br, 16);
    eat_bits (q, br, 16);
}

QUIC_ALWAYS_INLINE BitReader
reader_load (const QuicCodec *q)
{
    BitReader br = {q->bits, q->avail_bits, q->io_now, q->io_end};
    return br;
}

QUIC_ALWAYS_INLINE void
reader_store (QuicCodec *q, const BitReader *br)
{
    q->bits = br->bits;
    q->avail_bits = br->avail_bits;
    q->io_now = br->now;
    q->io_end = br->end;
}

/* ---- model ------------------------------------------------------------ */

QUIC_ALWAYS_INLINE void
golomb_decoding (const QuicCodeFamily *f, unsigned int l, uint32_t window,
                 unsigned int *value, unsigned int *len)
{
    if (G_LIKELY (window > f->escape_prefix_mask[l])) {
        unsigned int z = (unsigned int) __builtin_clz (window);
        *len = z + l + 1;
        *value = (z << l) | ((window >> (32 - *len)) & ((1u << l) - 1));
    } else {
        *len = f->escape_len[l];
        *value = f->gr_codewords[l] + ((window >> (32 - *len)) & quic_bppmask[f->escape_suffix_len[l]]);
    }
}

QUIC_ALWAYS_INLINE void
update_model (const QuicCodeFamily *f, int B, const QuicModelState *state,
              QuicBucket *bucket, unsigned int curval)
{
    uint32_t *counters = bucket->counters;
    const uint32_t *lens = f->code_len[curval];
    unsigned int best = B - 1;
    uint32_t best_sum = (counters[B - 1] += lens[B - 1]);

#pragma GCC unroll 8
    for (int l = B - 2; l >= 0; l--) {
        uint32_t sum = (counters[l] += lens[l]);
        if (sum < best_sum) {
            best = l;
            best_sum = sum;
        }
    }
    if (best != bucket->best_code) {
        /* The decoder reads a level's code from best_of: one load instead
         * of the bucket pointer and then its best code. */
        bucket->best_code = best;
        memset (bucket->best_of, (int) best, bucket->n_levels);
    }
    if (best_sum > state->wm_trigger) {
        for (int l = 0; l < B; l++)
            counters[l] >>= 1;
    }
}

static void
set_wm_trigger (QuicModelState *state)
{
    state->wm_trigger = quic_wm_trigger[MIN (state->wmidx, 10u)];
}

static void
model_state_reset (QuicModelState *state)
{
    state->wait_count = 0;
    state->rand_index = 255;
    state->wmidx = 0;
    state->wm_left = DEFWMINEXT;
    set_wm_trigger (state);
    state->run_state = 0;
    state->run_bits = quic_run_bits[0];
    state->run_unit = 1 << state->run_bits;
}

QUIC_ALWAYS_INLINE int
draw_wait (QuicModelState *state, uint32_t mask)
{
    state->rand_index++;
    return (int) (quic_tabrand[state->rand_index & 0xff] & mask);
}

/* Length of a run; 64-bit so that a long prefix of one bits cannot wrap.
 * Each leading one bit adds the unit of the run state and steps the state
 * up (it stays at the last one); a zero bit ends the prefix, the state's
 * bits follow and the state steps down once. The units of a prefix come
 * from run_sum in one step, and the prefix, its end and the state's bits
 * are eaten together: at most 8 + 1 + 15 bits of the 32-bit window. */
QUIC_ALWAYS_INLINE uint64_t
decode_state_run (QuicCodec *q, BitReader *br, QuicModelState *state)
{
    uint64_t run = 0;
    int s = state->run_state;
    int hits, e, bits;
    uint32_t window;

    for (;;) {
        hits = lzeroes[(~br_window (br) >> 24) & 0xff];
        e = MIN (s + hits, 31);
        run += run_sum[e] - run_sum[s] + ((uint64_t) (s + hits - e) << quic_run_bits[31]);
        s = e;
        if (G_LIKELY (hits != 8))
            break;
        eat_bits (q, br, 8);
    }
    bits = quic_run_bits[s];
    window = br_window (br) << (hits + 1);
    run += ((uint64_t) window << bits) >> 32;
    eat_bits (q, br, hits + 1 + bits);
    s -= s > 0;
    state->run_state = s;
    state->run_bits = quic_run_bits[s];
    state->run_unit = 1 << state->run_bits;
    return run;
}

/* ---- row decoders ----------------------------------------------------- */

enum { L_RGB32, L_RGB24, L_RGB16, L_RGB16_TO_32, L_ONE, L_FOUR };

#define LAYOUT_CHANNELS(layout) ((layout) == L_ONE || (layout) == L_FOUR ? 1 : 3)
#define LAYOUT_BPC(layout) ((layout) == L_RGB16 || (layout) == L_RGB16_TO_32 ? 5 : 8)
#define LAYOUT_FIRST_CHANNEL(layout) ((layout) == L_FOUR ? 3 : 0)

QUIC_ALWAYS_INLINE unsigned int
get_comp (int layout, const uint8_t *row, int i, int c)
{
    switch (layout) {
    case L_RGB32:
        return row[i * 4 + 2 - c];
    case L_RGB24:
        return row[i * 3 + 2 - c];
    case L_RGB16: {
        unsigned int w = row[i * 2] | (row[i * 2 + 1] << 8);
        return (w >> (10 - 5 * c)) & 31;
    }
    case L_RGB16_TO_32:
        return row[i * 4 + 2 - c] >> 3;
    case L_ONE:
        return row[i];
    default: /* L_FOUR: the row points at byte 3 of its first pixel */
        return row[i * 4];
    }
}

QUIC_ALWAYS_INLINE void
set_comp (int layout, uint8_t *row, int i, int c, unsigned int v)
{
    switch (layout) {
    case L_RGB32:
        row[i * 4 + 2 - c] = (uint8_t) v;
        break;
    case L_RGB24:
        row[i * 3 + 2 - c] = (uint8_t) v;
        break;
    case L_RGB16: {
        unsigned int w = row[i * 2] | (row[i * 2 + 1] << 8);
        w |= v << (10 - 5 * c);
        row[i * 2] = (uint8_t) w;
        row[i * 2 + 1] = (uint8_t) (w >> 8);
        break;
    }
    case L_RGB16_TO_32:
        row[i * 4 + 2 - c] = (uint8_t) ((v << 3) | (v >> 2));
        break;
    case L_ONE:
        row[i] = (uint8_t) v;
        break;
    default:
        row[i * 4] = (uint8_t) v;
        break;
    }
}

QUIC_ALWAYS_INLINE void
pixel_start (int layout, uint8_t *row, int i)
{
    switch (layout) {
    case L_RGB32:
    case L_RGB16_TO_32:
        row[i * 4 + 3] = 0;
        break;
    case L_RGB16:
        row[i * 2] = 0;
        row[i * 2 + 1] = 0;
        break;
    default:
        break;
    }
}

QUIC_ALWAYS_INLINE uint32_t
load_px32 (const uint8_t *p)
{
    uint32_t v;
    memcpy (&v, p, 4);
    return GUINT32_FROM_LE (v);
}

QUIC_ALWAYS_INLINE int
same_pixel (int layout, const uint8_t *row, int a, int b)
{
    switch (layout) {
    case L_RGB32:
        return ((load_px32 (row + a * 4) ^ load_px32 (row + b * 4)) & 0x00ffffffu) == 0;
    case L_RGB24:
        return row[a * 3] == row[b * 3] && row[a * 3 + 1] == row[b * 3 + 1] &&
               row[a * 3 + 2] == row[b * 3 + 2];
    case L_RGB16: {
        unsigned int wa = row[a * 2] | (row[a * 2 + 1] << 8);
        unsigned int wb = row[b * 2] | (row[b * 2 + 1] << 8);
        return ((wa ^ wb) & 0x7fff) == 0;
    }
    case L_RGB16_TO_32:
        return ((load_px32 (row + a * 4) ^ load_px32 (row + b * 4)) & 0x00f8f8f8u) == 0;
    case L_ONE:
        return row[a] == row[b];
    default:
        return row[a * 4] == row[b * 4];
    }
}

/* Pixels i .. i + n - 1 repeat pixel i - 1; pixels up to end (not
 * decoded yet) may be written too. */
QUIC_ALWAYS_INLINE void
run_copy (int layout, uint8_t *row, int i, int n, int end)
{
    switch (layout) {
    case L_RGB32: {
        uint32_t px;
        uint64_t px2;
        uint8_t *d = row + i * 4;
        memcpy (&px, row + (i - 1) * 4, 4);
        px = GUINT32_TO_LE (GUINT32_FROM_LE (px) & 0x00ffffffu);
        px2 = (uint64_t) px * 0x100000001ull;
        if (n >= 4) {
            /* Four pixels a step; the last step ends at the run's end. */
            for (int k = 0; k + 4 < n; k += 4) {
                memcpy (d + k * 4, &px2, 8);
                memcpy (d + k * 4 + 8, &px2, 8);
            }
            memcpy (d + (n - 4) * 4, &px2, 8);
            memcpy (d + (n - 2) * 4, &px2, 8);
        } else if (i + 4 <= end) {
            memcpy (d, &px2, 8);
            memcpy (d + 8, &px2, 8);
        } else {
            for (int k = 0; k < n; k++)
                memcpy (d + k * 4, &px, 4);
        }
        break;
    }
    case L_RGB24: {
        const uint8_t *src = row + (i - 1) * 3;
        uint8_t b0 = src[0], b1 = src[1], b2 = src[2];
        for (int k = 0; k < n; k++) {
            uint8_t *d = row + (i + k) * 3;
            d[0] = b0;
            d[1] = b1;
            d[2] = b2;
        }
        break;
    }
    case L_RGB16: {
        uint8_t lo = row[(i - 1) * 2], hi = row[(i - 1) * 2 + 1] & 0x7f;
        for (int k = 0; k < n; k++) {
            row[(i + k) * 2] = lo;
            row[(i + k) * 2 + 1] = hi;
        }
        break;
    }
    case L_RGB16_TO_32: {
        const uint8_t *src = row + (i - 1) * 4;
        uint8_t px[4];
        for (int c = 0; c < 3; c++)
            px[c] = (uint8_t) ((src[c] & 0xf8) | (src[c] >> 5));
        px[3] = 0;
        for (int k = 0; k < n; k++)
            memcpy (row + (i + k) * 4, px, 4);
        break;
    }
    case L_ONE:
        memset (row + i, row[i - 1], (size_t) n);
        break;
    default: {
        uint8_t a = row[(i - 1) * 4];
        for (int k = 0; k < n; k++)
            row[(i + k) * 4] = a;
        break;
    }
    }
}

/* Channel pointers held in locals: byte stores into the output may alias
 * anything, and reloading them from the context for every pixel costs. */
typedef struct SegChannels {
    uint8_t *rr[3];
    QuicBucket **bucket_of[3];
    const uint8_t *best_of[3];
} SegChannels;

#define LAYOUT_PX32(layout) ((layout) == L_RGB32 || (layout) == L_RGB16_TO_32)

/* 4-byte layouts: the left and upper neighbours come from the caller, who
 * keeps them in registers; the pixel is stored and returned. Other layouts
 * read their neighbours from the rows and return 0. */
QUIC_ALWAYS_INLINE uint32_t
decode_pixel (QuicCodec *q, BitReader *br, int layout, const SegChannels *ch, unsigned int *res,
              int row0, const uint8_t *prev, uint8_t *cur, int i, uint32_t left, uint32_t above)
{
    const int bpc = LAYOUT_BPC (layout);
    const unsigned int mask = quic_bppmask[bpc];
    const QuicCodeFamily *f = bpc == 8 ? &family_8bpc : &family_5bpc;

    if (LAYOUT_PX32 (layout)) {
        uint32_t px = 0, le;

#pragma GCC unroll 3
        for (int c = 0; c < 3; c++) {
            const int shift = 16 - 8 * c;
            unsigned int l = ch->best_of[c][res[c] & mask];
            unsigned int value, len, pred, lv, av, v;

            golomb_decoding (f, l, br_window (br), &value, &len);
            ch->rr[c][i] = (uint8_t) value;
            res[c] = (uint8_t) value;
            lv = (left >> shift) & 0xff;
            av = (above >> shift) & 0xff;
            if (layout == L_RGB16_TO_32) {
                lv >>= 3;
                av >>= 3;
            }
            if (row0)
                pred = i ? lv : 0;
            else if (i == 0)
                pred = av;
            else
                pred = (lv + av) >> 1;
            v = (pred + f->unfold[(uint8_t) value]) & mask;
            if (layout == L_RGB16_TO_32)
                v = (v << 3) | (v >> 2);
            px |= v << shift;
            eat_bits (q, br, (int) len);
        }
        le = GUINT32_TO_LE (px);
        memcpy (cur + i * 4, &le, 4);
        return px;
    }
    pixel_start (layout, cur, i);
    for (int c = 0; c < LAYOUT_CHANNELS (layout); c++) {
        unsigned int l = ch->best_of[c][res[c] & mask];
        unsigned int value, len, pred;

        golomb_decoding (f, l, br_window (br), &value, &len);
        ch->rr[c][i] = (uint8_t) value;
            res[c] = (uint8_t) value;
        if (row0)
            pred = i ? get_comp (layout, cur, i - 1, c) : 0;
        else if (i == 0)
            pred = get_comp (layout, prev, 0, c);
        else
            pred = (get_comp (layout, cur, i - 1, c) + get_comp (layout, prev, i, c)) >> 1;
        set_comp (layout, cur, i, c, (pred + f->unfold[(uint8_t) value]) & mask);
        eat_bits (q, br, (int) len);
    }
    return 0;
}

QUIC_ALWAYS_INLINE void
model_update_at (int layout, const SegChannels *ch, const QuicModelState *state, int pos)
{
    const int bpc = LAYOUT_BPC (layout);
    const unsigned int mask = quic_bppmask[bpc];
    const QuicCodeFamily *f = bpc == 8 ? &family_8bpc : &family_5bpc;

    for (int c = 0; c < LAYOUT_CHANNELS (layout); c++)
        update_model (f, bpc, state, ch->bucket_of[c][ch->rr[c][pos - 1] & mask], ch->rr[c][pos]);
}

/* No run starts below pixel 3, and nothing is read there: a row may be
 * narrower than three pixels. Past it, one branch for the rest of the
 * test: its parts are cheap, their branches would each mispredict on busy
 * pictures. */
QUIC_ALWAYS_INLINE int
run_starts (int layout, const uint8_t *prev, const uint8_t *cur, int i, int run_index)
{
    if (G_UNLIKELY (i <= 2))
        return 0;
    return (i != run_index) & same_pixel (layout, prev, i - 1, i) &
           same_pixel (layout, cur, i - 1, i - 2);
}

/* The neighbours a 4-byte layout keeps in registers from pixel to pixel:
 * the two pixels left of i and the one above-left. Loaded from the rows
 * only where a segment starts and after a run. */
typedef struct Px32Carry {
    uint32_t left;      /* cur[i - 1] */
    uint32_t left2;     /* cur[i - 2] */
    uint32_t above_left; /* prev[i - 1] */
} Px32Carry;

QUIC_ALWAYS_INLINE void
px32_carry_load (Px32Carry *k, int row0, const uint8_t *prev, const uint8_t *cur, int i)
{
    k->left = i >= 1 ? load_px32 (cur + (i - 1) * 4) : 0;
    k->left2 = i >= 2 ? load_px32 (cur + (i - 2) * 4) : 0;
    k->above_left = !row0 && i >= 1 ? load_px32 (prev + (i - 1) * 4) : 0;
}

QUIC_ALWAYS_INLINE int
px32_run_starts (int layout, const Px32Carry *k, uint32_t above, int i, int run_index)
{
    const uint32_t m = layout == L_RGB32 ? 0x00ffffffu : 0x00f8f8f8u;

    return (i > 2) & (i != run_index) & (((k->above_left ^ above) & m) == 0) &
           (((k->left ^ k->left2) & m) == 0);
}

/* Tests for a run at pixel i and decodes the pixel when none starts;
 * FALSE when a run starts. */
QUIC_ALWAYS_INLINE gboolean
step_pixel (QuicCodec *q, BitReader *br, int layout, const SegChannels *ch, unsigned int *res,
            int row0, const uint8_t *prev, uint8_t *cur, int i, int run_index, Px32Carry *k)
{
    if (LAYOUT_PX32 (layout)) {
        const uint32_t above = row0 ? 0 : load_px32 (prev + i * 4);
        uint32_t px;

        if (!row0 && px32_run_starts (layout, k, above, i, run_index))
            return FALSE;
        px = decode_pixel (q, br, layout, ch, res, row0, prev, cur, i, k->left, above);
        k->left2 = k->left;
        k->left = px;
        k->above_left = above;
        return TRUE;
    }
    if (!row0 && run_starts (layout, prev, cur, i, run_index))
        return FALSE;
    decode_pixel (q, br, layout, ch, res, row0, prev, cur, i, 0, 0);
    return TRUE;
}

/* Decodes pixels [i, end) of a row with wait mask m. */
QUIC_ALWAYS_INLINE void
uncompress_seg (QuicCodec *q, int layout, int row0, QuicModelState *state,
                const uint8_t *prev, uint8_t *cur, int i, int end, uint32_t m)
{
    BitReader br = reader_load (q);
    SegChannels ch;
    /* The residuals of the pixel before i, held in registers: reading them
     * back from the residual row would wait for the stores just made. */
    unsigned int res[3] = {0, 0, 0};
    int stop;
    int run_index = 0;
    Px32Carry carry = {0, 0, 0};

    for (int c = 0; c < LAYOUT_CHANNELS (layout); c++) {
        QuicChannel *channel = &q->channels[LAYOUT_FIRST_CHANNEL (layout) + c];
        ch.rr[c] = channel->residual_row;
        ch.bucket_of[c] = channel->bucket_of;
        ch.best_of[c] = channel->best_of;
        res[c] = ch.rr[c][i - 1];
    }

    if (LAYOUT_PX32 (layout))
        px32_carry_load (&carry, row0, prev, cur, i);
    if (i == 0) {
        step_pixel (q, &br, layout, &ch, res, row0, prev, cur, 0, run_index, &carry);
        if (state->wait_count) {
            state->wait_count--;
        } else {
            state->wait_count = draw_wait (state, m);
            model_update_at (layout, &ch, state, 0);
        }
        i = 1;
        stop = 1 + state->wait_count;
    } else {
        stop = i + state->wait_count;
    }

    for (;;) {
        while (stop < end) {
            while (i <= stop) {
                if (!step_pixel (q, &br, layout, &ch, res, row0, prev, cur, i, run_index, &carry))
                    goto do_run;
                i++;
            }
            model_update_at (layout, &ch, state, stop);
            stop = i + draw_wait (state, m);
        }
        while (i < end) {
            if (!step_pixel (q, &br, layout, &ch, res, row0, prev, cur, i, run_index, &carry))
                goto do_run;
            i++;
        }
        state->wait_count = stop - end;
        break;

    do_run : {
        uint64_t run;

        state->wait_count = stop - i;
        run_index = i;
        run = decode_state_run (q, &br, state);
        if (run > (uint64_t) (end - i))
            quic_fatal (q, "wrong RLE\n", NULL);
        run_copy (layout, cur, i, (int) run, end);
        i += (int) run;
        /* A run leaves the residuals of its pixels as they were. */
        for (int c = 0; c < LAYOUT_CHANNELS (layout); c++)
            res[c] = ch.rr[c][i - 1];
        if (i == end)
            break;
        if (LAYOUT_PX32 (layout))
            px32_carry_load (&carry, row0, prev, cur, i);
        stop = i + state->wait_count;
    }
    }
    reader_store (q, &br);
}

typedef void (*SegFunc) (QuicCodec *q, QuicModelState *state, const uint8_t *prev, uint8_t *cur,
                         int i, int end, uint32_t m);

QUIC_ALWAYS_INLINE void
uncompress_row_segments (QuicCodec *q, SegFunc seg, QuicModelState *state, const uint8_t *prev,
                         uint8_t *cur, int width)
{
    int pos = 0;
    int left = width;

    while (state->wmidx < DEFWMIMAX && (int) state->wm_left <= left) {
        if (state->wm_left) {
            int n = (int) state->wm_left;
            seg (q, state, prev, cur, pos, pos + n, quic_bppmask[state->wmidx]);
            pos += n;
            left -= n;
        }
        state->wmidx++;
        set_wm_trigger (state);
        state->wm_left = DEFWMINEXT;
    }
    if (left > 0) {
        seg (q, state, prev, cur, pos, pos + left, quic_bppmask[state->wmidx]);
        if (state->wmidx < DEFWMIMAX)
            state->wm_left -= (uint32_t) left;
    }
}

/* Where the CPU has them, the row decoders are a build for its bit
 * instructions: counting leading zeros in one instruction and shifting by
 * a register without the flags make each code a few cycles shorter on the
 * chain from one code to the next. Same source, same output. */
#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#define QUIC_HAVE_BMI2 1
#define QUIC_TARGET_BMI2 __attribute__((target ("bmi,bmi2,lzcnt")))
#else
#define QUIC_HAVE_BMI2 0
#define QUIC_TARGET_BMI2
#endif

#define DEFINE_ROW_DECODERS_FOR(name, layout, isa, attr)                                          \
    static attr QUIC_NOINLINE void quic_##name##_uncompress_row0_seg##isa (                       \
        QuicCodec *q, QuicModelState *state, const uint8_t *prev, uint8_t *cur, int i, int end,  \
        uint32_t m)                                                                                \
    {                                                                                              \
        uncompress_seg (q, layout, 1, state, prev, cur, i, end, m);                                \
    }                                                                                              \
    static attr QUIC_NOINLINE void quic_##name##_uncompress_row_seg##isa (                        \
        QuicCodec *q, QuicModelState *state, const uint8_t *prev, uint8_t *cur, int i, int end,  \
        uint32_t m)                                                                                \
    {                                                                                              \
        uncompress_seg (q, layout, 0, state, prev, cur, i, end, m);                                \
    }                                                                                              \
    static void quic_##name##_uncompress_row0##isa (QuicCodec *q, QuicModelState *state,          \
                                                    uint8_t *cur, int width)                       \
    {                                                                                              \
        uncompress_row_segments (q, quic_##name##_uncompress_row0_seg##isa, state, NULL, cur,     \
                                 width);                                                           \
    }                                                                                              \
    static void quic_##name##_uncompress_row##isa (QuicCodec *q, QuicModelState *state,           \
                                                   const uint8_t *prev, uint8_t *cur, int width)   \
    {                                                                                              \
        uncompress_row_segments (q, quic_##name##_uncompress_row_seg##isa, state, prev, cur,      \
                                 width);                                                           \
    }

#if QUIC_HAVE_BMI2
#define DEFINE_ROW_DECODERS(name, layout)                                                          \
    DEFINE_ROW_DECODERS_FOR (name, layout, , )                                                     \
    DEFINE_ROW_DECODERS_FOR (name, layout, _bmi2, QUIC_TARGET_BMI2)                                \
    static const RowDecoders quic_##name##_rows[2] = {                                            \
        {quic_##name##_uncompress_row0, quic_##name##_uncompress_row},                            \
        {quic_##name##_uncompress_row0_bmi2, quic_##name##_uncompress_row_bmi2}};
#else
#define DEFINE_ROW_DECODERS(name, layout)                                                          \
    DEFINE_ROW_DECODERS_FOR (name, layout, , )                                                     \
    static const RowDecoders quic_##name##_rows[2] = {                                            \
        {quic_##name##_uncompress_row0, quic_##name##_uncompress_row},                            \
        {quic_##name##_uncompress_row0, quic_##name##_uncompress_row}};
#endif

typedef void (*Row0Func) (QuicCodec *q, QuicModelState *state, uint8_t *cur, int width);
typedef void (*RowFunc) (QuicCodec *q, QuicModelState *state, const uint8_t *prev, uint8_t *cur,
                         int width);
typedef struct RowDecoders {
    Row0Func row0;
    RowFunc row;
} RowDecoders;

DEFINE_ROW_DECODERS (rgb32, L_RGB32)
DEFINE_ROW_DECODERS (rgb24, L_RGB24)
DEFINE_ROW_DECODERS (rgb16, L_RGB16)
DEFINE_ROW_DECODERS (rgb16_to_32, L_RGB16_TO_32)
DEFINE_ROW_DECODERS (one, L_ONE)
DEFINE_ROW_DECODERS (four, L_FOUR)


static int
detect_isa (void)
{
#if QUIC_HAVE_BMI2
    unsigned int a, b, c, d;
    int bmi, lzcnt;

    /* cpuid rather than the compilers' feature names, which differ. */
    if (!__get_cpuid_count (7, 0, &a, &b, &c, &d))
        return 0;
    bmi = (b & (1u << 3)) && (b & (1u << 8));
    if (!__get_cpuid (0x80000001u, &a, &b, &c, &d))
        return 0;
    lzcnt = (c & (1u << 5)) != 0;
    return bmi && lzcnt;
#else
    return 0;
#endif
}

/* ---- statistics and resets -------------------------------------------- */

static void
fill_model_structures (QuicFamilyStats *stats, unsigned int levels, unsigned int nbuckets)
{
    unsigned int bstart = 0, bsize = 1, b = 0;

    while (bstart < levels && b < nbuckets) {
        unsigned int bend = bstart + bsize - 1;
        if (bend + bsize >= levels)
            bend = levels - 1;
        stats->buckets[b].counters = stats->counters + 8 * b;
        stats->buckets[b].best_code = 0;
        stats->buckets[b].best_of = stats->best_of + bstart;
        stats->buckets[b].n_levels = bend - bstart + 1;
        for (unsigned int v = bstart; v <= bend; v++)
            stats->bucket_of[v] = &stats->buckets[b];
        bstart = bend + 1;
        bsize *= 2;
        b++;
    }
    g_assert (bstart == levels && b == nbuckets);
}

static void
free_family_stat (QuicUsrCallbacks *usr, QuicFamilyStats *stats)
{
    if (stats->bucket_of)
        usr->free (usr, stats->bucket_of);
    if (stats->counters)
        usr->free (usr, stats->counters);
    if (stats->buckets)
        usr->free (usr, stats->buckets);
    if (stats->best_of)
        usr->free (usr, stats->best_of);
    memset (stats, 0, sizeof (*stats));
}

static gboolean
init_model_structures (QuicCodec *q, QuicFamilyStats *stats, unsigned int levels, unsigned int nbuckets)
{
    stats->bucket_of = q->usr->malloc (q->usr, (int) (levels * sizeof (QuicBucket *)));
    stats->counters = stats->bucket_of ? q->usr->malloc (q->usr, (int) (nbuckets * 8 * sizeof (uint32_t))) : NULL;
    stats->buckets = stats->counters ? q->usr->malloc (q->usr, (int) (nbuckets * sizeof (QuicBucket))) : NULL;
    stats->best_of = stats->buckets ? q->usr->malloc (q->usr, (int) levels) : NULL;
    if (!stats->best_of) {
        free_family_stat (q->usr, stats);
        return FALSE;
    }
    fill_model_structures (stats, levels, nbuckets);
    return TRUE;
}

static void
reset_stats (QuicFamilyStats *stats, unsigned int nbuckets, unsigned int levels, unsigned int best_code)
{
    memset (stats->counters, 0, nbuckets * 8 * sizeof (uint32_t));
    for (unsigned int b = 0; b < nbuckets; b++)
        stats->buckets[b].best_code = best_code;
    memset (stats->best_of, (int) best_code, levels);
}

static gboolean
encoder_reset_channels (QuicCodec *q, int channels, int width, int bpc)
{
    for (int c = 0; c < channels; c++) {
        QuicChannel *ch = &q->channels[c];

        if (ch->row_width < width) {
            uint8_t *block;

            ch->row_width = 0;
            if (ch->residual_row)
                q->usr->free (q->usr, ch->residual_row - 1);
            block = q->usr->malloc (q->usr, width + 1);
            if (!block) {
                ch->residual_row = NULL;
                return FALSE;
            }
            ch->residual_row = block + 1;
            ch->row_width = width;
        }
        if (bpc == 8) {
            reset_stats (&ch->stats_8, q->n_buckets_8, 256, 7);
            ch->bucket_of = ch->stats_8.bucket_of;
            ch->best_of = ch->stats_8.best_of;
        } else if (bpc == 5) {
            reset_stats (&ch->stats_5, q->n_buckets_5, 32, 4);
            ch->bucket_of = ch->stats_5.bucket_of;
            ch->best_of = ch->stats_5.best_of;
        } else {
            q->usr->warn (q->usr, "%s: bad bpc %d\n", "encoder_reset_channels", bpc);
            return FALSE;
        }
        model_state_reset (&ch->state);
    }
    return TRUE;
}

/* ---- public entry points ---------------------------------------------- */

QuicCodec *
quic_create (QuicUsrCallbacks *usr)
{
    return quic_create_with_rows (usr, QUIC_ROWS_FOR_CPU);
}

QuicCodec *
quic_create_with_rows (QuicUsrCallbacks *usr, QuicRowBuild build)
{
    QuicCodec *q;

    if (!usr || !usr->error || !usr->warn || !usr->info || !usr->malloc || !usr->free ||
        !usr->more_space || !usr->more_lines)
        return NULL;
    quic_global_init ();
    q = usr->malloc (usr, sizeof (QuicCodec));
    if (!q)
        return NULL;
    memset (q, 0, sizeof (*q));
    q->usr = usr;
    q->isa = build == QUIC_ROWS_BASELINE ? 0 : quic_isa;
    q->n_buckets_8 = 8;
    q->n_buckets_5 = 5;
    for (int c = 0; c < 4; c++) {
        QuicChannel *ch = &q->channels[c];
        if (!init_model_structures (q, &ch->stats_8, 256, 8) ||
            !init_model_structures (q, &ch->stats_5, 32, 5)) {
            quic_destroy (q);
            return NULL;
        }
    }
    return q;
}

int
quic_row_capacity (const QuicCodec *q)
{
    int widest = 0;

    for (int c = 0; c < 4; c++)
        widest = MAX (widest, q->channels[c].row_width);
    return widest;
}

void
quic_destroy (QuicCodec *q)
{
    if (!q)
        return;
    for (int c = 0; c < 4; c++) {
        QuicChannel *ch = &q->channels[c];
        if (ch->residual_row)
            q->usr->free (q->usr, ch->residual_row - 1);
        free_family_stat (q->usr, &ch->stats_8);
        free_family_stat (q->usr, &ch->stats_5);
    }
    q->usr->free (q->usr, q);
}

int
quic_decode_begin (QuicCodec *q, uint32_t *io_ptr, unsigned int num_io_words, int max_width,
                   int max_height, QuicImageType *out_type, int *out_width, int *out_height)
{
    return quic_decode_begin_types (q, io_ptr, num_io_words, max_width, max_height, QUIC_TYPES_ALL,
                                    out_type, out_width, out_height);
}

int
quic_decode_begin_types (QuicCodec *q, uint32_t *io_ptr, unsigned int num_io_words, int max_width,
                         int max_height, unsigned int types, QuicImageType *out_type, int *out_width,
                         int *out_height)
{
    BitReader br;
    uint32_t magic, version, type;
    int32_t width, height;
    int channels, bpc;

    g_return_val_if_fail (q != NULL, -1);
    g_return_val_if_fail (max_width > 0 && max_height > 0, -1);
    if (num_io_words == 0 || io_ptr == NULL)
        return -1;

    /* Forget the previous image first: a failure below must not leave its
     * type behind for a following quic_decode. */
    q->type = QUIC_IMAGE_TYPE_INVALID;
    model_state_reset (&q->rgb_state);
    q->rows_done = 0;
    br.now = (const uint8_t *) io_ptr;
    br.end = br.now + (size_t) num_io_words * 4;
    br.avail_bits = 0;
    br.bits = (uint64_t) read_io_word (q, &br) << 32;

    magic = br_window (&br);
    eat_32bits (q, &br);
    if (magic != QUIC_MAGIC) {
        q->usr->warn (q->usr, "bad magic\n");
        return -1;
    }
    version = br_window (&br);
    eat_32bits (q, &br);
    if (version != QUIC_VERSION) {
        q->usr->warn (q->usr, "bad version\n");
        return -1;
    }
    type = br_window (&br);
    eat_32bits (q, &br);
    width = (int32_t) br_window (&br);
    eat_32bits (q, &br);
    height = (int32_t) br_window (&br);
    eat_32bits (q, &br);
    reader_store (q, &br);

    /* A kind the caller cannot take is refused before anything is sized
     * from the header; the caller says so in its own words. */
    if (type > QUIC_IMAGE_TYPE_INVALID && type <= QUIC_IMAGE_TYPE_RGBA && !(types & QUIC_TYPE_BIT (type))) {
        *out_type = (QuicImageType) type;
        return QUIC_REFUSED_TYPE;
    }
    if (width <= 0 || height <= 0) {
        q->usr->warn (q->usr, "invalid size\n");
        return -1;
    }
    /* The residual rows are sized from the width and kept for the codec's
     * life: a header beyond what the caller can take is refused first. */
    if (width > max_width || height > max_height) {
        q->usr->warn (q->usr, "image larger than expected\n");
        return -1;
    }
    if ((uint64_t) width * (uint64_t) height > QUIC_MAX_PIXELS)
        quic_fatal (q, "image too large\n", NULL);

    switch (type) {
    case QUIC_IMAGE_TYPE_GRAY:
        channels = 1;
        bpc = 8;
        break;
    case QUIC_IMAGE_TYPE_RGB16:
        channels = 3;
        bpc = 5;
        break;
    case QUIC_IMAGE_TYPE_RGB24:
    case QUIC_IMAGE_TYPE_RGB32:
        channels = 3;
        bpc = 8;
        break;
    case QUIC_IMAGE_TYPE_RGBA:
        channels = 4;
        bpc = 8;
        break;
    default:
        quic_fatal (q, "bad image type\n", NULL);
    }
    if (!encoder_reset_channels (q, channels, width, bpc))
        return -1;

    q->type = (QuicImageType) type;
    q->width = width;
    q->height = height;
    *out_type = (QuicImageType) type;
    *out_width = width;
    *out_height = height;
    return 0;
}

static void
decode_rows (QuicCodec *q, int nchannels, int first_channel, QuicModelState *state,
             const RowDecoders *rows, uint8_t *buf, ptrdiff_t stride)
{
    const Row0Func row0 = rows[q->isa].row0;
    const RowFunc row = rows[q->isa].row;
    uint8_t *prev = buf;

    for (int c = first_channel; c < first_channel + nchannels; c++)
        q->channels[c].residual_row[-1] = 0;
    row0 (q, state, buf, q->width);
    q->rows_done++;
    for (int r = 1; r < q->height; r++) {
        uint8_t *cur = prev + stride;
        for (int c = first_channel; c < first_channel + nchannels; c++)
            q->channels[c].residual_row[-1] = q->channels[c].residual_row[0];
        row (q, state, prev, cur, q->width);
        q->rows_done++;
        prev = cur;
    }
}

static void
decode_rgba_rows (QuicCodec *q, uint8_t *buf, ptrdiff_t stride)
{
    QuicModelState *alpha_state = &q->channels[3].state;
    const RowDecoders *rgb = &quic_rgb32_rows[q->isa], *alpha = &quic_four_rows[q->isa];
    uint8_t *prev = buf;

    for (int c = 0; c < 4; c++)
        q->channels[c].residual_row[-1] = 0;
    rgb->row0 (q, &q->rgb_state, buf, q->width);
    alpha->row0 (q, alpha_state, buf + 3, q->width);
    q->rows_done++;
    for (int r = 1; r < q->height; r++) {
        uint8_t *cur = prev + stride;
        for (int c = 0; c < 4; c++)
            q->channels[c].residual_row[-1] = q->channels[c].residual_row[0];
        rgb->row (q, &q->rgb_state, prev, cur, q->width);
        alpha->row (q, alpha_state, prev + 3, cur + 3, q->width);
        q->rows_done++;
        prev = cur;
    }
}

static gboolean
stride_fits (QuicCodec *q, int stride, int bytes_per_pixel)
{
    int64_t abs_stride = stride < 0 ? -(int64_t) stride : stride;
    return abs_stride >= (int64_t) q->width * bytes_per_pixel;
}

int
quic_decode (QuicCodec *q, QuicImageType type, uint8_t *buf, int stride)
{
    int bytes_per_pixel;
    QuicImageType stream_type;

    g_return_val_if_fail (q != NULL, -1);
    g_return_val_if_fail (buf != NULL, -1);

    switch (q->type) {
    case QUIC_IMAGE_TYPE_RGB24:
    case QUIC_IMAGE_TYPE_RGB32:
        if (type == QUIC_IMAGE_TYPE_RGB32)
            bytes_per_pixel = 4;
        else if (type == QUIC_IMAGE_TYPE_RGB24)
            bytes_per_pixel = 3;
        else
            goto unsupported;
        break;
    case QUIC_IMAGE_TYPE_RGB16:
        if (type == QUIC_IMAGE_TYPE_RGB16)
            bytes_per_pixel = 2;
        else if (type == QUIC_IMAGE_TYPE_RGB32)
            bytes_per_pixel = 4;
        else
            goto unsupported;
        break;
    case QUIC_IMAGE_TYPE_RGBA:
        if (type != QUIC_IMAGE_TYPE_RGBA)
            goto unsupported;
        bytes_per_pixel = 4;
        break;
    case QUIC_IMAGE_TYPE_GRAY:
        if (type != QUIC_IMAGE_TYPE_GRAY)
            goto unsupported;
        bytes_per_pixel = 1;
        break;
    default:
        quic_fatal (q, "bad image type\n", NULL);
    }
    /* A caller's broken promise, not stream damage: refuse, never write past the rows. */
    g_return_val_if_fail (stride_fits (q, stride, bytes_per_pixel), -1);

    /* One image per quic_decode_begin, also when an error leaves halfway. */
    stream_type = q->type;
    q->type = QUIC_IMAGE_TYPE_INVALID;
    switch (stream_type) {
    case QUIC_IMAGE_TYPE_RGB24:
    case QUIC_IMAGE_TYPE_RGB32:
        if (type == QUIC_IMAGE_TYPE_RGB32)
            decode_rows (q, 3, 0, &q->rgb_state, quic_rgb32_rows, buf, stride);
        else
            decode_rows (q, 3, 0, &q->rgb_state, quic_rgb24_rows, buf, stride);
        break;
    case QUIC_IMAGE_TYPE_RGB16:
        if (type == QUIC_IMAGE_TYPE_RGB16)
            decode_rows (q, 3, 0, &q->rgb_state, quic_rgb16_rows, buf, stride);
        else
            decode_rows (q, 3, 0, &q->rgb_state, quic_rgb16_to_32_rows, buf, stride);
        break;
    case QUIC_IMAGE_TYPE_RGBA:
        decode_rgba_rows (q, buf, stride);
        break;
    default:
        decode_rows (q, 1, 0, &q->channels[0].state, quic_one_rows, buf, stride);
        break;
    }
    return 0;

unsupported:
    q->usr->warn (q->usr, "unsupported output format\n");
    return -1;
}

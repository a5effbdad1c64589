// A QUIC encoder for tests and benchmarks only (the library decodes QUIC and
// never encodes it). It follows the stream format and the adaptive model
// decision for decision, so that its output exercises every path of the
// decoder: segments at wait-mask steps, model updates, runs and escapes.
#ifndef ORVA_TESTS_QUIC_ENCODER_H
#define ORVA_TESTS_QUIC_ENCODER_H

#include <algorithm>
#include <cstdint>
#include <vector>

extern "C" {
#include "quic.h"
}

namespace quic_test_encoder {

static const uint32_t kTabrand[256] = {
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
static const int kJ[32] = {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3,
                           4, 4, 5, 5, 6, 6, 7, 7, 8, 9, 10, 11, 12, 13, 14, 15};
static const unsigned kTrig[11] = {110, 550, 900, 800, 550, 400, 350, 250, 140, 160, 140};

inline uint32_t mask(int n) { return n >= 32 ? 0xffffffffu : (1u << n) - 1; }

struct Family {
    unsigned gr[8] = {}, esc_len[8] = {}, suffix[8] = {};
    unsigned code_len[256][8] = {};
    uint8_t fold[256] = {};  // difference -> residual code
    explicit Family(int bpc)
    {
        for (int l = 0; l < bpc; l++) {
            unsigned prefix = std::min<unsigned>(mask(bpc - l), 26 - bpc);
            gr[l] = prefix << l;
            unsigned rest = (1u << bpc) - gr[l], s = 0;
            while ((1u << s) < rest)
                s++;
            suffix[l] = rest > 1 ? s : 0;
            esc_len[l] = prefix + suffix[l];
            for (unsigned v = 0; v < 256; v++)
                code_len[v][l] = v < gr[l] ? (v >> l) + l + 1 : esc_len[l];
        }
        for (unsigned s = 0; s < (1u << bpc); s++) {
            unsigned diff = (s & 1) ? (1u << bpc) - 1 - (s >> 1) : s >> 1;
            fold[diff] = uint8_t(s);
        }
    }
};

struct Bucket {
    unsigned counters[8] = {};
    unsigned best = 0;
};

struct State {
    int wait_count = 0;
    unsigned rand_index = 255, wm_trigger = 110, wmidx = 0, wm_left = 2048;
    int run_state = 0, run_bits = 0, run_unit = 1;
};

struct Channel {
    std::vector<uint8_t> rr;  // rr[0] is index -1
    std::vector<Bucket> buckets;
    std::vector<int> bucket_of;
    State state;
    void reset(int width, int bpc)
    {
        rr.assign(size_t(width) + 1, 0);
        int levels = 1 << bpc, nb = bpc == 8 ? 8 : 5;
        buckets.assign(size_t(nb), Bucket{});
        for (auto &b : buckets)
            b.best = unsigned(bpc - 1);
        bucket_of.assign(size_t(levels), 0);
        int start = 0, size = 1, b = 0;
        while (start < levels) {
            int end = start + size - 1;
            if (end + size >= levels)
                end = levels - 1;
            for (int v = start; v <= end; v++)
                bucket_of[size_t(v)] = b;
            start = end + 1;
            size *= 2;
            b++;
        }
        state = State{};
    }
};

class BitWriter {
public:
    void put(uint32_t value, unsigned len)
    {
        for (int i = int(len) - 1; i >= 0; i--) {
            cur_ = (cur_ << 1) | ((value >> i) & 1);
            if (++bits_ == 32) {
                words_.push_back(cur_);
                cur_ = 0;
                bits_ = 0;
            }
        }
    }
    std::vector<uint32_t> finish()
    {
        if (bits_)
            words_.push_back(cur_ << (32 - bits_));
        words_.push_back(0);  // the decoder reads one word ahead
        return words_;
    }
    std::vector<uint32_t> words_;

private:
    uint32_t cur_ = 0;
    unsigned bits_ = 0;
};

class Encoder {
public:
    Encoder(QuicImageType kind, int w, int h, const std::vector<uint8_t> &src)
        : kind_(kind), w_(w), h_(h), src_(src), bpc_(kind == QUIC_IMAGE_TYPE_RGB16 ? 5 : 8),
          fam_(bpc_), nch_(kind == QUIC_IMAGE_TYPE_GRAY ? 1 : kind == QUIC_IMAGE_TYPE_RGBA ? 4 : 3)
    {
    }

    std::vector<uint32_t> run()
    {
        for (uint32_t v : {0x43495551u, 0u, uint32_t(kind_), uint32_t(w_), uint32_t(h_)})
            out_.words_.push_back(v);
        for (int c = 0; c < 4; c++)
            ch_[c].reset(w_, bpc_);
        std::vector<int> colour = {0, 1, 2}, gray = {0}, alpha = {3};
        for (int y = 0; y < h_; y++) {
            for (int c = 0; c < nch_; c++)
                ch_[c].rr[0] = y == 0 ? 0 : ch_[c].rr[1];
            if (nch_ == 1) {
                row(gray, ch_[0].state, y);
            } else {
                row(colour, rgb_, y);
                if (nch_ == 4)
                    row(alpha, ch_[3].state, y);
            }
        }
        return out_.finish();
    }

private:
    unsigned comp(int c, int y, int x) const { return src_[(size_t(y) * w_ + x) * nch_ + c]; }
    bool same(const std::vector<int> &chs, int y, int a, int b) const
    {
        for (int c : chs)
            if (comp(c, y, a) != comp(c, y, b))
                return false;
        return true;
    }
    unsigned draw(State &s, unsigned m)
    {
        s.rand_index++;
        return kTabrand[s.rand_index & 255] & m;
    }
    void update(State &s, Bucket &b, unsigned v)
    {
        int B = bpc_;
        unsigned best = unsigned(B - 1), best_sum = (b.counters[B - 1] += fam_.code_len[v][B - 1]);
        for (int l = B - 2; l >= 0; l--) {
            unsigned sum = (b.counters[l] += fam_.code_len[v][l]);
            if (sum < best_sum) {
                best = unsigned(l);
                best_sum = sum;
            }
        }
        b.best = best;
        if (best_sum > s.wm_trigger)
            for (int l = 0; l < B; l++)
                b.counters[l] >>= 1;
    }
    void updateAt(const std::vector<int> &chs, State &s, int pos)
    {
        for (int c : chs) {
            Channel &k = ch_[c];
            update(s, k.buckets[size_t(k.bucket_of[k.rr[size_t(pos)] & mask(bpc_)])], k.rr[size_t(pos) + 1]);
        }
    }
    void pixel(const std::vector<int> &chs, int y, int i)
    {
        for (int c : chs) {
            Channel &k = ch_[c];
            unsigned l = k.buckets[size_t(k.bucket_of[k.rr[size_t(i)] & mask(bpc_)])].best;
            unsigned pred;
            if (y == 0)
                pred = i ? comp(c, y, i - 1) : 0;
            else if (i == 0)
                pred = comp(c, y - 1, 0);
            else
                pred = (comp(c, y, i - 1) + comp(c, y - 1, i)) >> 1;
            unsigned diff = (comp(c, y, i) - pred) & mask(bpc_);
            unsigned s = fam_.fold[diff];
            k.rr[size_t(i) + 1] = uint8_t(s);
            if (s < fam_.gr[l]) {
                out_.put(0, s >> l);
                out_.put(1, 1);
                out_.put(s & mask(int(l)), l);
            } else {
                out_.put(0, fam_.esc_len[l] - fam_.suffix[l]);
                out_.put(s - fam_.gr[l], fam_.suffix[l]);
            }
        }
    }
    void runCode(State &s, int n)
    {
        while (n >= s.run_unit) {
            out_.put(1, 1);
            n -= s.run_unit;
            if (s.run_state < 31) {
                s.run_state++;
                s.run_bits = kJ[s.run_state];
                s.run_unit = 1 << s.run_bits;
            }
        }
        out_.put(0, 1);
        if (s.run_bits)
            out_.put(unsigned(n), unsigned(s.run_bits));
        if (s.run_state > 0) {
            s.run_state--;
            s.run_bits = kJ[s.run_state];
            s.run_unit = 1 << s.run_bits;
        }
    }
    bool runStarts(const std::vector<int> &chs, int y, int i, int run_index)
    {
        return y > 0 && i > 2 && i != run_index && same(chs, y - 1, i - 1, i) && same(chs, y, i - 1, i - 2);
    }
    void segment(const std::vector<int> &chs, State &s, int y, int i, int end, unsigned m)
    {
        int stop, run_index = 0;
        if (i == 0) {
            pixel(chs, y, 0);
            if (s.wait_count) {
                s.wait_count--;
            } else {
                s.wait_count = int(draw(s, m));
                updateAt(chs, s, 0);
            }
            i = 1;
            stop = 1 + s.wait_count;
        } else {
            stop = i + s.wait_count;
        }
        for (;;) {
            bool run = false;
            while (!run && stop < end) {
                while (i <= stop) {
                    if (runStarts(chs, y, i, run_index)) {
                        run = true;
                        break;
                    }
                    pixel(chs, y, i);
                    i++;
                }
                if (run)
                    break;
                updateAt(chs, s, stop);
                stop = i + int(draw(s, m));
            }
            while (!run && i < end) {
                if (runStarts(chs, y, i, run_index)) {
                    run = true;
                    break;
                }
                pixel(chs, y, i);
                i++;
            }
            if (!run) {
                s.wait_count = stop - end;
                return;
            }
            s.wait_count = stop - i;
            run_index = i;
            int n = 0;
            while (i + n < end && same(chs, y, i + n, i - 1))
                n++;
            runCode(s, n);
            i += n;
            if (i == end)
                return;
            stop = i + s.wait_count;
        }
    }
    void row(const std::vector<int> &chs, State &s, int y)
    {
        int pos = 0, left = w_;
        while (s.wmidx < 6 && int(s.wm_left) <= left) {
            if (s.wm_left) {
                segment(chs, s, y, pos, pos + int(s.wm_left), mask(int(s.wmidx)));
                pos += int(s.wm_left);
                left -= int(s.wm_left);
            }
            s.wmidx++;
            s.wm_trigger = kTrig[std::min(s.wmidx, 10u)];
            s.wm_left = 2048;
        }
        if (left > 0) {
            segment(chs, s, y, pos, pos + left, mask(int(s.wmidx)));
            if (s.wmidx < 6)
                s.wm_left -= unsigned(left);
        }
    }

    QuicImageType kind_;
    int w_, h_;
    const std::vector<uint8_t> &src_;
    int bpc_;
    Family fam_;
    int nch_;
    Channel ch_[4];
    State rgb_;
    BitWriter out_;
};

// src: interleaved components per pixel in channel order (red, green, blue,
// alpha; or gray), each within the stream's depth (0..31 for RGB16).
inline std::vector<uint32_t> encode(QuicImageType kind, int w, int h, const std::vector<uint8_t> &src)
{
    return Encoder(kind, w, h, src).run();
}

} // namespace quic_test_encoder

#endif

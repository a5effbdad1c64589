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
#include "quic_tables.h"
}

namespace quic_test_encoder {

// The model tables are the decoder's own, so both follow one model.
inline uint32_t mask(int n) { return quic_bppmask[n]; }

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
        return quic_tabrand[s.rand_index & 255] & m;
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
                s.run_bits = quic_run_bits[s.run_state];
                s.run_unit = 1 << s.run_bits;
            }
        }
        out_.put(0, 1);
        if (s.run_bits)
            out_.put(unsigned(n), unsigned(s.run_bits));
        if (s.run_state > 0) {
            s.run_state--;
            s.run_bits = quic_run_bits[s.run_state];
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
            s.wm_trigger = quic_wm_trigger[std::min(s.wmidx, 10u)];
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

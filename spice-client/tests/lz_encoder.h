// LZ and GLZ encoders for tests and benchmarks only (the library decodes
// and never encodes). Greedy matching against the previous unit, a hash of
// earlier units and, for GLZ, the same pixel of an earlier image; the
// streams follow the item layouts of both formats, so the decoders see
// literals, short, long and far references and length extensions.
#ifndef ORVA_TESTS_LZ_ENCODER_H
#define ORVA_TESTS_LZ_ENCODER_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace lz_test_encoder {

inline void putBe32(std::vector<uint8_t> &out, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8)
        out.push_back(uint8_t(v >> s));
}

// units: the stream units (each `unitBytes` bytes as they appear in the
// stream); countAdd: what the format adds to a length code (0 RGB24/32,
// 1 RGB16, 2 bytes).
struct Units {
    std::vector<uint8_t> bytes;
    size_t unitBytes;
    size_t count() const { return bytes.size() / unitBytes; }
    bool same(size_t a, size_t b) const
    {
        return std::memcmp(&bytes[a * unitBytes], &bytes[b * unitBytes], unitBytes) == 0;
    }
};

inline void putLength(std::vector<uint8_t> &out, size_t L)
{
    if (L < 7)
        return;
    size_t rem = L - 7;
    while (rem >= 255) {
        out.push_back(255);
        rem -= 255;
    }
    out.push_back(uint8_t(rem));
}

// LZ stream (no header) over units; maxLiteral lets tests force long literals.
inline std::vector<uint8_t> lzStream(const Units &u, unsigned countAdd)
{
    std::vector<uint8_t> out;
    const size_t n = u.count();
    std::vector<int64_t> table(1 << 16, -1);
    auto hash = [&](size_t i) {
        uint32_t h = 2166136261u;
        for (size_t k = 0; k < u.unitBytes * 2 && (i * u.unitBytes + k) < u.bytes.size(); k++)
            h = (h ^ u.bytes[i * u.unitBytes + k]) * 16777619u;
        return h & 0xffff;
    };
    size_t i = 0, litStart = 0;
    auto flushLiterals = [&](size_t end) {
        while (litStart < end) {
            size_t run = std::min<size_t>(32, end - litStart);
            out.push_back(uint8_t(run - 1));
            out.insert(out.end(), u.bytes.begin() + long(litStart * u.unitBytes),
                       u.bytes.begin() + long((litStart + run) * u.unitBytes));
            litStart += run;
        }
    };
    const size_t minLen = countAdd + 1;
    while (i < n) {
        size_t bestLen = 0, bestDist = 0;
        auto tryDist = [&](size_t dist) {
            if (dist == 0 || dist > i || dist > 73727)
                return;
            size_t len = 0;
            while (i + len < n && u.same(i + len, i + len - dist))
                len++;
            if (len > bestLen) {
                bestLen = len;
                bestDist = dist;
            }
        };
        tryDist(1);
        int64_t cand = table[hash(i)];
        if (cand >= 0)
            tryDist(i - size_t(cand));
        table[hash(i)] = int64_t(i);
        if (bestLen >= minLen + 1 || (bestLen >= minLen && bestDist == 1)) {
            flushLiterals(i);
            size_t L = bestLen - countAdd;
            size_t ofs = bestDist - 1;
            unsigned lcode = unsigned(std::min<size_t>(L, 7));
            if (ofs < 8191) {
                out.push_back(uint8_t((lcode << 5) | (ofs >> 8)));
                putLength(out, L);
                out.push_back(uint8_t(ofs & 255));
            } else {
                out.push_back(uint8_t((lcode << 5) | 31));
                putLength(out, L);
                out.push_back(255);
                size_t far = ofs - 8191;
                out.push_back(uint8_t(far >> 8));
                out.push_back(uint8_t(far & 255));
            }
            i += bestLen;
            litStart = i;
        } else {
            i++;
        }
    }
    flushLiterals(n);
    return out;
}

inline std::vector<uint8_t> lzHeader(uint32_t type, uint32_t w, uint32_t h, uint32_t stride, bool topDown)
{
    std::vector<uint8_t> out;
    putBe32(out, 0x20205A4C);
    putBe32(out, 0x00010001);
    putBe32(out, type);
    putBe32(out, w);
    putBe32(out, h);
    putBe32(out, stride);
    putBe32(out, topDown ? 1 : 0);
    return out;
}

// RGB32 pixels (0x00RRGGBB) as LZ type 8.
inline std::vector<uint8_t> lzEncodeRgb32(uint32_t w, uint32_t h, const std::vector<uint32_t> &px,
                                          bool topDown = true)
{
    Units u{{}, 3};
    for (uint32_t p : px) {
        u.bytes.push_back(uint8_t(p));
        u.bytes.push_back(uint8_t(p >> 8));
        u.bytes.push_back(uint8_t(p >> 16));
    }
    std::vector<uint8_t> out = lzHeader(8, w, h, w * 4, topDown);
    std::vector<uint8_t> s = lzStream(u, 0);
    out.insert(out.end(), s.begin(), s.end());
    return out;
}

// ---- GLZ ----------------------------------------------------------------

struct GlzImageSpec {
    uint32_t type = 8;
    uint32_t width = 0, height = 0, stride = 0;
    bool topDown = true;
    uint64_t id = 0;
    uint32_t winHeadDist = 0;
};

inline std::vector<uint8_t> glzHeader(const GlzImageSpec &s)
{
    std::vector<uint8_t> out;
    putBe32(out, 0x20205A4C);
    putBe32(out, 0x00010001);
    out.push_back(uint8_t((s.type & 15) | (s.topDown ? 0x10 : 0)));
    putBe32(out, s.width);
    putBe32(out, s.height);
    putBe32(out, s.stride ? s.stride : s.width * 4);
    putBe32(out, uint32_t(s.id >> 32));
    putBe32(out, uint32_t(s.id));
    putBe32(out, s.winHeadDist);
    return out;
}

// One GLZ reference item. imageDist 0: ofs = pixels back - 1; otherwise
// the pixel index in the earlier image.
inline void glzReference(std::vector<uint8_t> &out, size_t L, uint64_t ofs, uint64_t imageDist)
{
    unsigned lcode = unsigned(std::min<size_t>(L, 7));
    if (ofs < 4096 && imageDist < (1ull << 30)) {
        uint64_t rest = imageDist >> 6;
        unsigned n = rest == 0 ? 0 : rest < 256 ? 1 : rest < 65536 ? 2 : 3;
        out.push_back(uint8_t((lcode << 5) | (ofs & 15)));
        putLength(out, L);
        out.push_back(uint8_t((ofs >> 4) & 255));
        out.push_back(uint8_t((n << 6) | (imageDist & 0x3f)));
        for (unsigned k = 0; k < n; k++)
            out.push_back(uint8_t(rest >> (8 * k)));
    } else {
        unsigned n = imageDist == 0 ? 0 : imageDist < 256 ? 1 : imageDist < 65536 ? 2 : 3;
        bool extra = ofs >= (1u << 17);
        out.push_back(uint8_t((lcode << 5) | 16 | (ofs & 15)));
        putLength(out, L);
        out.push_back(uint8_t((ofs >> 4) & 255));
        out.push_back(uint8_t((n << 6) | (extra ? 0x20 : 0) | ((ofs >> 12) & 31)));
        for (unsigned k = 0; k < n; k++)
            out.push_back(uint8_t(imageDist >> (8 * k)));
        if (extra)
            out.push_back(uint8_t(ofs >> 17));
    }
}

// RGB32 (type 7/8) GLZ image; prev (optional, same size) is image
// id - prevDist, matched pixel for pixel.
inline std::vector<uint8_t> glzEncodeRgb32(const GlzImageSpec &shape, const std::vector<uint32_t> &px,
                                           const std::vector<uint32_t> *prev = nullptr,
                                           uint64_t prevDist = 1)
{
    std::vector<uint8_t> out = glzHeader(shape);
    const size_t n = px.size();
    size_t i = 0, litStart = 0;
    auto flush = [&](size_t end) {
        while (litStart < end) {
            size_t run = std::min<size_t>(32, end - litStart);
            out.push_back(uint8_t(run - 1));
            for (size_t k = litStart; k < litStart + run; k++) {
                out.push_back(uint8_t(px[k]));
                out.push_back(uint8_t(px[k] >> 8));
                out.push_back(uint8_t(px[k] >> 16));
            }
            litStart += run;
        }
    };
    std::vector<int64_t> table(1 << 16, -1);
    while (i < n) {
        size_t runLen = 0, hashLen = 0, prevLen = 0;
        size_t hashDist = 0;
        if (i > 0)
            while (i + runLen < n && px[i + runLen] == px[i - 1])
                runLen++;
        uint32_t h = (px[i] * 2654435761u) >> 16;
        if (table[h] >= 0 && i - size_t(table[h]) <= (1u << 25)) {
            hashDist = i - size_t(table[h]);
            while (i + hashLen < n && px[i + hashLen] == px[i + hashLen - hashDist])
                hashLen++;
        }
        table[h] = int64_t(i);
        if (prev)
            while (i + prevLen < n && px[i + prevLen] == (*prev)[i + prevLen])
                prevLen++;
        size_t best = std::max({runLen, hashLen, prevLen});
        if (best >= 2) {
            flush(i);
            if (best == prevLen)
                glzReference(out, best, i, prevDist);
            else if (best == runLen)
                glzReference(out, best, 0, 0);
            else
                glzReference(out, best, hashDist - 1, 0);
            i += best;
            litStart = i;
        } else {
            i++;
        }
    }
    flush(n);
    return out;
}

} // namespace lz_test_encoder

#endif

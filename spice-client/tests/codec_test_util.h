// Helpers shared by the image codec tests: callback records for the QUIC and
// LZ decoders that unwind with longjmp and keep the last message.
#ifndef ORVA_TESTS_CODEC_TEST_UTIL_H
#define ORVA_TESTS_CODEC_TEST_UTIL_H

#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" {
#include "lz.h"
#include "quic.h"
}

namespace codec_test {

inline std::string fixturePath(const std::string &name)
{
    const char *src = std::getenv("KSTV_SOURCE_DIR");
    std::string base = src ? src : ".";
    return base + "/spice-client/tests/fixtures/codecs/" + name;
}

inline std::vector<uint8_t> readFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

inline std::vector<uint8_t> wordsToBytes(const std::vector<uint32_t> &words)
{
    std::vector<uint8_t> out;
    for (uint32_t w : words)
        for (int i = 0; i < 4; i++)
            out.push_back(uint8_t(w >> (8 * i)));
    return out;
}

// Callback record for a decoder (QUIC or LZ): errors unwind with longjmp,
// the last error and warning are kept, and more_space hands out
// extraBlocks in order.
template <typename Callbacks, typename Word>
struct CodecUser {
    Callbacks cb;  // must stay first
    jmp_buf jump;
    std::string lastError;
    std::string lastWarning;
    int moreSpaceCalls = 0;
    std::vector<std::vector<Word>> extraBlocks;  // handed out by more_space in order
    size_t nextBlock = 0;

    static CodecUser *self(Callbacks *usr) { return reinterpret_cast<CodecUser *>(usr); }
    static std::string format(const char *fmt, va_list ap)
    {
        char buf[512];
        vsnprintf(buf, sizeof buf, fmt, ap);
        return buf;
    }
    static void onError(Callbacks *usr, const char *fmt, ...)
    {
        va_list ap;
        va_start(ap, fmt);
        self(usr)->lastError = format(fmt, ap);
        va_end(ap);
        longjmp(self(usr)->jump, 1);
    }
    static void onWarn(Callbacks *usr, const char *fmt, ...)
    {
        va_list ap;
        va_start(ap, fmt);
        self(usr)->lastWarning = format(fmt, ap);
        va_end(ap);
    }
    static void onInfo(Callbacks *, const char *, ...) {}
    static void *onMalloc(Callbacks *, int size) { return std::malloc(size_t(size)); }
    static void onFree(Callbacks *, void *p) { std::free(p); }
    int nextExtraBlock(Word **io)
    {
        moreSpaceCalls++;
        if (nextBlock >= extraBlocks.size())
            return 0;
        auto &b = extraBlocks[nextBlock++];
        *io = b.data();
        return int(b.size());
    }
    // QUIC passes the rows done so far, LZ does not.
    static int onMoreSpace(Callbacks *usr, Word **io, int) { return self(usr)->nextExtraBlock(io); }
    static int onMoreSpace(Callbacks *usr, Word **io) { return self(usr)->nextExtraBlock(io); }
    static int onMoreLines(Callbacks *, uint8_t **) { return 0; }

    CodecUser()
    {
        cb.error = onError;
        cb.warn = onWarn;
        cb.info = onInfo;
        cb.malloc = onMalloc;
        cb.free = onFree;
        cb.more_space = onMoreSpace;
        cb.more_lines = onMoreLines;
    }
};

using QuicUser = CodecUser<QuicUsrCallbacks, uint32_t>;
using LzUser = CodecUser<LzUsrCallbacks, uint8_t>;

// Decodes a whole QUIC stream (one block) into rows of `bpp` bytes, in a
// buffer of exactly the image's rows. With bottomUp the codec writes them
// bottom-up, as the canvas does (the first row decoded is then the last in
// memory, so a read past a row's end leaves the buffer); the rows come back
// top-down either way.
// Returns 0 on success, -1 on a refused header or format, -2 on a fatal error.
struct QuicResult {
    int rc = 0;
    QuicImageType type = QUIC_IMAGE_TYPE_INVALID;
    int width = 0, height = 0;
    std::vector<uint8_t> pixels;
};

inline QuicResult quicDecode(QuicCodec *codec, QuicUser &user, std::vector<uint32_t> words,
                             QuicImageType outType, int bpp, bool bottomUp = false)
{
    QuicResult r;
    if (setjmp(user.jump)) {
        r.rc = -2;
    } else if (quic_decode_begin(codec, words.data(), unsigned(words.size()), INT_MAX, INT_MAX, &r.type, &r.width, &r.height) != 0) {
        r.rc = -1;
    } else {
        const size_t rowBytes = size_t(r.width) * bpp;
        r.pixels.assign(rowBytes * r.height, 0xAA);
        if (bottomUp)
            r.rc = quic_decode(codec, outType, r.pixels.data() + rowBytes * (r.height - 1), -int(rowBytes));
        else
            r.rc = quic_decode(codec, outType, r.pixels.data(), int(rowBytes));
    }
    if (bottomUp && !r.pixels.empty()) {
        const size_t rowBytes = r.pixels.size() / size_t(r.height);
        for (int y = 0; y < r.height / 2; y++)
            std::swap_ranges(r.pixels.begin() + rowBytes * y, r.pixels.begin() + rowBytes * (y + 1),
                             r.pixels.begin() + rowBytes * (r.height - 1 - y));
    }
    return r;
}

struct LzResult {
    bool ok = false;
    LzImageType type = LZ_IMAGE_TYPE_INVALID;
    int width = 0, height = 0, nPixels = 0, topDown = 0;
    std::vector<uint8_t> out;
};

// Decodes with lz_decode_begin + lz_decode; outBytes(type, w, h, n) sizes the buffer.
inline LzResult lzDecode(LzCodec *codec, LzUser &user, std::vector<uint8_t> data, LzImageType toType,
                         const SpicePalette *palette = nullptr, size_t unitBytes = 4)
{
    LzResult r;
    if (setjmp(user.jump))
        return r;
    lz_decode_begin(codec, data.data(), unsigned(data.size()), &r.type, &r.width, &r.height, &r.nPixels,
                    &r.topDown, palette);
    size_t units = toType == r.type && IS_IMAGE_TYPE_PLT[r.type] ? size_t(r.nPixels) / PLT_PIXELS_PER_BYTE[r.type]
                                                                  : size_t(r.nPixels);
    r.out.assign(units * unitBytes, 0xEE);
    lz_decode(codec, toType, r.out.data());
    r.ok = true;
    return r;
}

} // namespace codec_test

#endif

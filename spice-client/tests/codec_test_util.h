// Helpers shared by the image codec tests: callback records for the QUIC and
// LZ decoders that unwind with longjmp and keep the last message.
#ifndef ORVA_TESTS_CODEC_TEST_UTIL_H
#define ORVA_TESTS_CODEC_TEST_UTIL_H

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

struct QuicUser {
    QuicUsrCallbacks cb;  // must stay first
    jmp_buf jump;
    std::string lastError;
    std::string lastWarning;
    int moreSpaceCalls = 0;
    std::vector<std::vector<uint32_t>> extraBlocks;  // handed out by more_space in order
    size_t nextBlock = 0;

    static QuicUser *self(QuicUsrCallbacks *usr) { return reinterpret_cast<QuicUser *>(usr); }
    static void onError(QuicUsrCallbacks *usr, const char *fmt, ...)
    {
        char buf[512];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
        self(usr)->lastError = buf;
        longjmp(self(usr)->jump, 1);
    }
    static void onWarn(QuicUsrCallbacks *usr, const char *fmt, ...)
    {
        char buf[512];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
        self(usr)->lastWarning = buf;
    }
    static void onInfo(QuicUsrCallbacks *, const char *, ...) {}
    static void *onMalloc(QuicUsrCallbacks *, int size) { return std::malloc(size_t(size)); }
    static void onFree(QuicUsrCallbacks *, void *p) { std::free(p); }
    static int onMoreSpace(QuicUsrCallbacks *usr, uint32_t **io, int)
    {
        QuicUser *u = self(usr);
        u->moreSpaceCalls++;
        if (u->nextBlock >= u->extraBlocks.size())
            return 0;
        auto &b = u->extraBlocks[u->nextBlock++];
        *io = b.data();
        return int(b.size());
    }
    static int onMoreLines(QuicUsrCallbacks *, uint8_t **) { return 0; }

    QuicUser()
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

// Decodes a whole QUIC stream (one block) into rows of `bpp` bytes.
// Returns 0 on success, -1 on a refused header or format, -2 on a fatal error.
struct QuicResult {
    int rc = 0;
    QuicImageType type = QUIC_IMAGE_TYPE_INVALID;
    int width = 0, height = 0;
    std::vector<uint8_t> pixels;
};

inline QuicResult quicDecode(QuicCodec *codec, QuicUser &user, std::vector<uint32_t> words,
                             QuicImageType outType, int bpp)
{
    QuicResult r;
    if (setjmp(user.jump)) {
        r.rc = -2;
        return r;
    }
    if (quic_decode_begin(codec, words.data(), unsigned(words.size()), &r.type, &r.width, &r.height) != 0) {
        r.rc = -1;
        return r;
    }
    r.pixels.assign(size_t(r.width) * r.height * bpp, 0xAA);
    r.rc = quic_decode(codec, outType, r.pixels.data(), r.width * bpp);
    return r;
}

struct LzUser {
    LzUsrCallbacks cb;  // must stay first
    jmp_buf jump;
    std::string lastError;
    std::vector<std::vector<uint8_t>> extraBlocks;
    size_t nextBlock = 0;

    static LzUser *self(LzUsrCallbacks *usr) { return reinterpret_cast<LzUser *>(usr); }
    static void onError(LzUsrCallbacks *usr, const char *fmt, ...)
    {
        char buf[512];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
        self(usr)->lastError = buf;
        longjmp(self(usr)->jump, 1);
    }
    static void onNote(LzUsrCallbacks *, const char *, ...) {}
    static void *onMalloc(LzUsrCallbacks *, int size) { return std::malloc(size_t(size)); }
    static void onFree(LzUsrCallbacks *, void *p) { std::free(p); }
    static int onMoreSpace(LzUsrCallbacks *usr, uint8_t **io)
    {
        LzUser *u = self(usr);
        if (u->nextBlock >= u->extraBlocks.size())
            return 0;
        auto &b = u->extraBlocks[u->nextBlock++];
        *io = b.data();
        return int(b.size());
    }
    static int onMoreLines(LzUsrCallbacks *, uint8_t **) { return 0; }

    LzUser()
    {
        cb.error = onError;
        cb.warn = onNote;
        cb.info = onNote;
        cb.malloc = onMalloc;
        cb.free = onFree;
        cb.more_space = onMoreSpace;
        cb.more_lines = onMoreLines;
    }
};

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

// Images captured from QEMU's SPICE server (fixtures/codecs/qemu/, made by
// fixtures/codecs/capture_spice_images.py): every image of every drawing
// command is decoded with our decoders and painted in arrival order; the
// result must equal QEMU's own screendump of the same guest screen.
#include <gtest/gtest.h>

#include <zlib.h>

#include <array>
#include <map>
#include <sstream>

#include "codec_test_util.h"

extern "C" {
#include "canvas_utils.h"
#include "glz_decoder.h"
#include "jpeg_decoder.h"
#include "zlib_decoder.h"
}

using namespace codec_test;

namespace {

uint32_t le32(const std::vector<uint8_t> &d, size_t off)
{
    return uint32_t(d[off]) | uint32_t(d[off + 1]) << 8 | uint32_t(d[off + 2]) << 16 | uint32_t(d[off + 3]) << 24;
}

struct Image {
    int width = 0, height = 0;
    std::vector<uint32_t> px;  // display order, 0x00RRGGBB
};

struct Op {
    bool surface = false;
    int width = 0, height = 0;  // surface
    std::string file;
    int type = 0, flags = 0;
    uint64_t id = 0;
    int box[4] = {}, src[4] = {};
    std::vector<std::array<int, 4>> clip;
};

std::vector<Op> readManifest(const std::string &dir)
{
    std::ifstream f(dir + "/manifest.txt");
    std::vector<Op> ops;
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        Op op;
        if (kind == "surface") {
            int fmt;
            op.surface = true;
            in >> op.width >> op.height >> fmt;
        } else {
            int w, h;
            size_t n;
            in >> op.file >> op.type >> op.flags >> op.id >> w >> h;
            for (int &v : op.box)
                in >> v;
            for (int &v : op.src)
                in >> v;
            in >> n;
            for (size_t i = 0; i < n; i++) {
                std::array<int, 4> r;
                in >> r[0] >> r[1] >> r[2] >> r[3];
                op.clip.push_back(r);
            }
        }
        ops.push_back(op);
    }
    return ops;
}

class Replayer {
public:
    Replayer()
    {
        quic = quic_create(&quicUser.cb);
        lz = lz_create(&lzUser.cb);
        window = glz_decoder_window_new();
        glz = glz_decoder_new(window);
        zlib = zlib_decoder_new();
        jpeg = jpeg_decoder_new();
    }
    ~Replayer()
    {
        quic_destroy(quic);
        lz_destroy(lz);
        glz_decoder_destroy(glz);
        glz_decoder_window_destroy(window);
        zlib_decoder_destroy(zlib);
        jpeg_decoder_destroy(jpeg);
    }

    // payload: the image bytes after the descriptor.
    bool decode(int type, std::vector<uint8_t> payload, Image &out, std::string &why)
    {
        switch (type) {
        case 0:
            return bitmap(payload, out, why);
        case 1:
            return quicImage(payload, out, why);
        case 101:
            return lzImage(payload, out, why);
        case 102:
            return glzImage(payload.data() + 4, le32(payload, 0), out, why);
        case 107: {
            uint32_t glzSize = le32(payload, 0), size = le32(payload, 4);
            if (!zlib_decoder_output_size_plausible(size, glzSize)) {
                why = "implausible zlib size";
                return false;
            }
            std::vector<uint8_t> glzData(glzSize);
            if (!zlib->ops->decode(zlib, payload.data() + 8, int(size), glzData.data(), int(glzSize))) {
                why = "zlib";
                return false;
            }
            return glzImage(glzData.data(), glzSize, out, why);
        }
        case 105: {
            int w, h;
            uint32_t size = le32(payload, 0);
            if (!jpeg->ops->begin_decode(jpeg, payload.data() + 4, int(size), &w, &h)) {
                why = "jpeg header";
                return false;
            }
            std::vector<uint8_t> buf(size_t(w) * h * 4);
            if (!jpeg->ops->decode(jpeg, buf.data(), w * 4, JPEG_DECODER_FORMAT_32BIT)) {
                why = "jpeg";
                return false;
            }
            fromRows(buf.data(), w, h, w * 4, out);
            return true;
        }
        default:
            why = "image type " + std::to_string(type);
            return false;
        }
    }

private:
    static void fromRows(const uint8_t *first, int w, int h, ptrdiff_t stride, Image &out)
    {
        out.width = w;
        out.height = h;
        out.px.resize(size_t(w) * h);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                uint32_t v;
                std::memcpy(&v, first + y * stride + x * 4, 4);
                out.px[size_t(y) * w + x] = v & 0xFFFFFF;
            }
    }

    bool bitmap(const std::vector<uint8_t> &p, Image &out, std::string &why)
    {
        int format = p[0], flags = p[1];
        uint32_t w = le32(p, 2), h = le32(p, 6), stride = le32(p, 10);
        size_t data = (flags & 2) ? 22 : 18;
        if (format != 8 && format != 9) {
            why = "bitmap format " + std::to_string(format);
            return false;
        }
        if (data + size_t(stride) * h > p.size()) {
            why = "bitmap data";
            return false;
        }
        const uint8_t *rows = p.data() + data;
        if (flags & 4)
            fromRows(rows, int(w), int(h), stride, out);
        else
            fromRows(rows + size_t(stride) * (h - 1), int(w), int(h), -ptrdiff_t(stride), out);
        return true;
    }

    bool quicImage(std::vector<uint8_t> p, Image &out, std::string &why)
    {
        uint32_t size = le32(p, 0);
        std::vector<uint32_t> words(size / 4);
        std::memcpy(words.data(), p.data() + 4, words.size() * 4);
        QuicResult r = quicDecode(quic, quicUser, words, QUIC_IMAGE_TYPE_RGB32, 4);
        if (r.rc != 0) {
            why = "quic: " + quicUser.lastError + quicUser.lastWarning;
            return false;
        }
        fromRows(r.pixels.data(), r.width, r.height, r.width * 4, out);
        return true;
    }

    bool lzImage(std::vector<uint8_t> p, Image &out, std::string &why)
    {
        uint32_t size = le32(p, 0);
        std::vector<uint8_t> data(p.begin() + 4, p.begin() + 4 + size);
        LzResult r = lzDecode(lz, lzUser, data, LZ_IMAGE_TYPE_RGB32);
        if (!r.ok) {
            why = "lz: " + lzUser.lastError;
            return false;
        }
        const uint8_t *base = r.out.data();
        if (r.topDown)
            fromRows(base, r.width, r.height, r.width * 4, out);
        else
            fromRows(base + size_t(r.width) * 4 * (r.height - 1), r.width, r.height, -ptrdiff_t(r.width) * 4, out);
        return true;
    }

    bool glzImage(const uint8_t *data, size_t size, Image &out, std::string &why)
    {
        pixman_image_t *img = nullptr;
        if (!glz->ops->decode(glz, data, size, nullptr, &img)) {
            why = "glz";
            return false;
        }
        fromRows(reinterpret_cast<uint8_t *>(pixman_image_get_data(img)), pixman_image_get_width(img),
                 pixman_image_get_height(img), pixman_image_get_stride(img), out);
        pixman_image_unref(img);
        return true;
    }

    QuicUser quicUser;
    LzUser lzUser;
    QuicCodec *quic = nullptr;
    LzCodec *lz = nullptr;
    GlzDecoderWindow *window = nullptr;
    GlzDecoder *glz = nullptr;
    ZlibDecoder *zlib = nullptr;
    JpegDecoder *jpeg = nullptr;
};

class QemuCapture : public ::testing::TestWithParam<const char *> {};

TEST_P(QemuCapture, DecodedImagesRebuildTheScreen)
{
    const std::string dir = fixturePath(std::string("qemu/") + GetParam());
    std::vector<Op> ops = readManifest(dir);
    ASSERT_FALSE(ops.empty()) << dir;
    Replayer replay;
    int w = 0, h = 0, decoded = 0;
    std::vector<uint32_t> screen;
    std::map<int, int> types;
    for (const Op &op : ops) {
        if (op.surface) {
            w = op.width;
            h = op.height;
            screen.assign(size_t(w) * h, 0);
            continue;
        }
        Image img;
        std::string why;
        ASSERT_TRUE(replay.decode(op.type, readFile(dir + "/" + op.file), img, why)) << op.file << ": " << why;
        decoded++;
        types[op.type]++;
        for (int y = op.box[1]; y < op.box[3]; y++)
            for (int x = op.box[0]; x < op.box[2]; x++) {
                bool inside = op.clip.empty();
                for (auto &r : op.clip)
                    inside |= x >= r[0] && x < r[2] && y >= r[1] && y < r[3];
                int sx = op.src[0] + x - op.box[0], sy = op.src[1] + y - op.box[1];
                if (!inside || x < 0 || y < 0 || x >= w || y >= h)
                    continue;
                ASSERT_TRUE(sx >= 0 && sy >= 0 && sx < img.width && sy < img.height) << op.file;
                screen[size_t(y) * w + x] = img.px[size_t(sy) * img.width + sx];
            }
    }
    std::vector<uint8_t> z = readFile(dir + "/screen.rgb.z");
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    uLongf len = uLongf(rgb.size());
    ASSERT_EQ(uncompress(rgb.data(), &len, z.data(), uLong(z.size())), Z_OK);
    ASSERT_EQ(len, rgb.size());
    size_t differing = 0;
    for (size_t i = 0; i < size_t(w) * h; i++) {
        uint32_t want = uint32_t(rgb[i * 3]) << 16 | uint32_t(rgb[i * 3 + 1]) << 8 | rgb[i * 3 + 2];
        if (screen[i] != want && differing++ < 5)
            ADD_FAILURE() << "pixel " << i % size_t(w) << "," << i / size_t(w) << ": " << std::hex << screen[i]
                          << " != " << want;
    }
    EXPECT_EQ(differing, 0u);
    std::string seen;
    for (auto [t, n] : types)
        seen += " " + std::to_string(t) + "x" + std::to_string(n);
    RecordProperty("image_types", seen);
    EXPECT_GT(decoded, 10) << seen;
}

INSTANTIATE_TEST_SUITE_P(Modes, QemuCapture, ::testing::Values("quic", "lz", "glz", "auto_glz", "wan"));

} // namespace

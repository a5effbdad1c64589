// The display and cursor channels against QEMU's SPICE server. The QXL guest
// of tests/fixtures/qxl-guest draws its scenes; QEMU renders the same
// commands itself, and its screendump must equal the library's primary
// surface pixel for pixel.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <set>
#include <iterator>
#include <sstream>

#include "qmp_support.h"
#include "session_support.h"

extern "C" {
#include "spice-client.h"
#include "spice-session-priv.h"
#include "channel-display-priv.h"
}

using namespace session_test;

namespace {

struct Picture {
    int width = 0, height = 0;
    std::vector<uint32_t> px;  // 0x00RRGGBB
};

bool readPpm(const std::string &path, Picture &out)
{
    std::string data = testkit::readFile(path);
    std::istringstream in(data);
    std::string magic;
    int maxval = 0;
    in >> magic >> out.width >> out.height >> maxval;
    if (magic != "P6" || maxval != 255 || out.width <= 0 || out.height <= 0)
        return false;
    in.get();
    size_t offset = size_t(in.tellg());
    if (data.size() < offset + size_t(out.width) * out.height * 3)
        return false;
    out.px.resize(size_t(out.width) * out.height);
    const auto *p = reinterpret_cast<const uint8_t *>(data.data() + offset);
    for (size_t i = 0; i < out.px.size(); i++)
        out.px[i] = uint32_t(p[3 * i]) << 16 | uint32_t(p[3 * i + 1]) << 8 | p[3 * i + 2];
    return true;
}

// Areas where the library and QEMU's own rendering are known to differ, with
// the reason; pixels there are counted apart and must stay few.
struct KnownDifference {
    int x0, y0, x1, y1;  // inclusive
    const char *reason;
    long limit;
};

const KnownDifference kKnownDifferences[] = {
    // the text command with two 8x8 glyphs of 8 bits per pixel (boxes
    // (300,392)-(307,399) and (310,392)-(317,399)). Glyph rows are stored
    // bottom-up, so the glyph's top row k = 0 is stored row height - 1 and
    // row k is stored row height - 1 - k; the library draws exactly that.
    // QEMU's renderer takes row k from stored row height - k for 8-bit
    // glyphs (1-bit and 4-bit glyphs it draws right): every row of the glyph
    // shows one pixel row lower, the bottom stored row is never drawn, and
    // the top row comes from the 8 bytes after the glyph's data (the next
    // glyph's header, or whatever follows the string). At most the two
    // glyphs' 64 pixels each may differ, nothing around them.
    {300, 392, 317, 399, "8-bit glyphs: QEMU reads each glyph row one stored row too far", 2 * 64},
};

struct CursorEvent {
    int width, height, hotX, hotY;
    bool hasPixels;
};

struct Watch {
    std::set<int> imageTypes;  // descriptor types of the source images drawn
    std::vector<std::pair<int, uint32_t>> messages;  // display messages handled: type, size
    SpiceChannel *display = nullptr;
    SpiceChannel *cursor = nullptr;
    bool displayOpened = false;
    bool cursorOpened = false;
    int primaryCreates = 0;
    int invalidates = 0;
    std::vector<CursorEvent> cursorSets;
    std::vector<std::pair<int, int>> moves;
    int hides = 0;
};

void onChannelEvent(SpiceChannel *channel, int event, Watch *w)
{
    if (event != SPICE_CHANNEL_OPENED)
        return;
    if (channel == w->display)
        w->displayOpened = true;
    if (channel == w->cursor)
        w->cursorOpened = true;
}

// Notes the image type of each drawing command's source image.
void recordImageTypes(guint16 type, const guint8 *body, guint32 size, gpointer data)
{
    auto *w = static_cast<Watch *>(data);
    w->messages.emplace_back(type, size);
    size_t psize = 0;
    message_destructor_t destroy = nullptr;
    std::vector<uint8_t> copy(body, body + size);
    uint8_t *parsed = spice_get_standard_display_parser()(copy.data(), copy.data() + size, type, 2, &psize, &destroy);
    if (parsed == nullptr)
        return;
    SpiceImage *image = nullptr;
    switch (type) {
    case SPICE_MSG_DISPLAY_DRAW_COPY:
    case SPICE_MSG_DISPLAY_DRAW_BLEND:
        image = reinterpret_cast<SpiceMsgDisplayDrawCopy *>(parsed)->data.src_bitmap;
        break;
    case SPICE_MSG_DISPLAY_DRAW_OPAQUE:
        image = reinterpret_cast<SpiceMsgDisplayDrawOpaque *>(parsed)->data.src_bitmap;
        break;
    case SPICE_MSG_DISPLAY_DRAW_ALPHA_BLEND:
        image = reinterpret_cast<SpiceMsgDisplayDrawAlphaBlend *>(parsed)->data.src_bitmap;
        break;
    case SPICE_MSG_DISPLAY_DRAW_TRANSPARENT:
        image = reinterpret_cast<SpiceMsgDisplayDrawTransparent *>(parsed)->data.src_bitmap;
        break;
    default:
        break;
    }
    if (image != nullptr)
        w->imageTypes.insert(image->descriptor.type);
    destroy(parsed);
}

void onChannelNew(SpiceSession *, SpiceChannel *channel, Watch *w)
{
    if (SPICE_IS_DISPLAY_CHANNEL(channel)) {
        w->display = channel;
        display_channel_set_recorder(SPICE_DISPLAY_CHANNEL(channel), recordImageTypes, w);
        g_signal_connect(channel, "display-primary-create",
                         G_CALLBACK(+[](SpiceChannel *, int, int, int, int, int, gpointer, Watch *w) {
                             w->primaryCreates++;
                         }), w);
        g_signal_connect(channel, "display-invalidate",
                         G_CALLBACK(+[](SpiceChannel *, int, int, int, int, Watch *w) { w->invalidates++; }), w);
    } else if (SPICE_IS_CURSOR_CHANNEL(channel)) {
        w->cursor = channel;
        g_signal_connect(channel, "cursor-set",
                         G_CALLBACK(+[](SpiceChannel *, int width, int height, int x, int y, gpointer rgba,
                                        Watch *w) {
                             w->cursorSets.push_back({width, height, x, y, rgba != nullptr});
                         }), w);
        g_signal_connect(channel, "cursor-move",
                         G_CALLBACK(+[](SpiceChannel *, int x, int y, Watch *w) { w->moves.emplace_back(x, y); }),
                         w);
        g_signal_connect(channel, "cursor-hide", G_CALLBACK(+[](SpiceChannel *, Watch *w) { w->hides++; }), w);
    } else {
        return;
    }
    g_signal_connect(channel, "channel-event", G_CALLBACK(onChannelEvent), w);
}

class DisplayQemu : public ::testing::Test {
protected:
    void SetUp() override
    {
        session = newCapturedSession();
        g_signal_connect(session, "channel-new", G_CALLBACK(onChannelNew), &watch);
    }
    void TearDown() override
    {
        disconnectAndUnref(session);
        // every message QEMU sent was read
        EXPECT_EQ(LogCapture::count("failed to parse"), 0);
        if (HasFailure()) {
            for (const std::string &line : LogCapture::lines())
                if (line.find("parse") != std::string::npos || line.find("refuse") != std::string::npos ||
                    line.find("stream") != std::string::npos || line.find("wait") != std::string::npos)
                    std::cerr << line << "\n";
            std::cerr << "display messages (type:size):";
            for (const auto &m : watch.messages)
                std::cerr << " " << m.first << ":" << m.second;
            std::cerr << "\n";
        }
    }

    // Boots `kernel` once the display and cursor channels are up; waits for
    // the guest's last serial line.
    void runGuest(QemuSpice &qemu, Qmp &qmp)
    {
        g_object_set(session, "host", "127.0.0.1", "port", std::to_string(qemu.port()).c_str(), nullptr);
        ASSERT_TRUE(spice_session_connect(session));
        ASSERT_TRUE(runLoopUntil([&] { return watch.displayOpened && watch.cursorOpened; },
                                 std::chrono::seconds(30)))
            << "display and cursor channels did not open\n" << qemu.log();
        ASSERT_TRUE(qmp.command("{\"execute\":\"cont\"}"));
        ASSERT_TRUE(runLoopUntil([&] { return testkit::readFile(qemu.serialFile()).find("done\n") != std::string::npos; },
                                 std::chrono::seconds(90)))
            << "guest did not finish: " << testkit::readFile(qemu.serialFile());
    }

    // Number of pixels in which the primary surface differs from QEMU's
    // screendump; -1 when either is missing.
    long compareWithScreendump(QemuSpice &qemu, Qmp &qmp, std::string &where)
    {
        std::string shot = qemu.dir() + "/shot.ppm";
        Picture ref;
        SpiceDisplayPrimary primary;
        if (!qmp.command("{\"execute\":\"screendump\",\"arguments\":{\"filename\":\"" + shot + "\"}}") ||
            !readPpm(shot, ref))
            return -1;
        if (!spice_display_channel_get_primary(watch.display, 0, &primary))
            return -1;
        if (primary.width != ref.width || primary.height != ref.height)
            return -1;
        long diff = 0;
        std::vector<long> known(std::size(kKnownDifferences));
        int x0 = ref.width, y0 = ref.height, x1 = -1, y1 = -1;
        for (int y = 0; y < ref.height; y++) {
            const auto *row = reinterpret_cast<const uint32_t *>(primary.data + size_t(y) * primary.stride);
            for (int x = 0; x < ref.width; x++) {
                if ((row[x] & 0xffffff) != ref.px[size_t(y) * ref.width + x]) {
                    size_t k = 0;
                    for (; k < known.size(); k++) {
                        const KnownDifference &d = kKnownDifferences[k];
                        if (x >= d.x0 && x <= d.x1 && y >= d.y0 && y <= d.y1)
                            break;
                    }
                    if (k < known.size() && ++known[k] <= kKnownDifferences[k].limit)
                        continue;
                    diff++;
                    x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
                }
            }
        }
        if (diff && getenv("ORVA_DISPLAY_TEST_DUMP")) {
            std::string ours = "P6\n" + std::to_string(ref.width) + " " + std::to_string(ref.height) + "\n255\n";
            for (int y = 0; y < ref.height; y++)
                for (int x = 0; x < ref.width; x++) {
                    uint32_t p = reinterpret_cast<const uint32_t *>(primary.data + size_t(y) * primary.stride)[x];
                    ours += char(p >> 16), ours += char(p >> 8), ours += char(p);
                }
            testkit::writeFile(std::string(getenv("ORVA_DISPLAY_TEST_DUMP")) + "/ours.ppm", ours);
            testkit::writeFile(std::string(getenv("ORVA_DISPLAY_TEST_DUMP")) + "/qemu.ppm", testkit::readFile(shot));
        }
        where = diff ? "differences within (" + std::to_string(x0) + "," + std::to_string(y0) + ")-(" +
                           std::to_string(x1) + "," + std::to_string(y1) + ")"
                     : "";
        return diff;
    }

    // Whether the primary surface shows the guest's last drawing, its mark
    // (8x8 of 0x12ab34 at (632,472)): the server sends the drawings in the
    // guest's order, so the surface then has every drawing before it.
    bool showsGuestsMark()
    {
        SpiceDisplayPrimary primary;
        if (watch.display == nullptr || !spice_display_channel_get_primary(watch.display, 0, &primary) ||
            primary.width != 640 || primary.height != 480)
            return false;
        for (int y = 472; y < 480; y++)
            for (int x = 632; x < 640; x++)
                if ((reinterpret_cast<const uint32_t *>(primary.data + size_t(y) * primary.stride)[x] & 0xffffff) !=
                    0x12ab34u)
                    return false;
        return true;
    }

    // Once the surface has all the guest drew (the caller waited for that
    // state), it equals QEMU's own rendering: compared once.
    void expectSurfaceEqualsScreendump(QemuSpice &qemu, Qmp &qmp)
    {
        std::string where;
        EXPECT_EQ(compareWithScreendump(qemu, qmp, where), 0) << where;
    }

    // Streams the server has created on the display channel so far.
    long streamsCreated() const
    {
        return std::count_if(watch.messages.begin(), watch.messages.end(),
                             [](const std::pair<int, uint32_t> &m) { return m.first == SPICE_MSG_DISPLAY_STREAM_CREATE; });
    }

    // Streams the client holds now: each shows its frames until it ends.
    int liveStreams() const
    {
        SpiceDisplayChannelPrivate *c = SPICE_DISPLAY_CHANNEL(watch.display)->priv;
        int live = 0;
        for (guint i = 0; i < c->nstreams; i++)
            live += c->streams[i] != nullptr;
        return live;
    }

    SpiceSession *session = nullptr;
    Watch watch;
};

std::string guestKernel(const char *name)
{
    return testkit::binaryDir() + "/qxl-guest/" + name;
}

struct ImageCase {
    const char *options;
    std::set<int> expectTypes;  // image types that must be among those drawn
};

class DisplayQemuImages : public DisplayQemu, public ::testing::WithParamInterface<ImageCase> {};

// The guest's scenes with each image compression QEMU offers: the images
// then arrive as plain bitmaps, QUIC, LZ, GLZ, zlib-wrapped GLZ or JPEG (this
// QEMU has no LZ4: it refuses image-compression=lz4).
TEST_P(DisplayQemuImages, GuestScenesMatchQemuRendering)
{
    QemuSpice::Options o;
    o.imageOptions = GetParam().options;
    o.kernel = guestKernel("qxl-guest.elf");
    ASSERT_TRUE(testkit::fileExists(o.kernel)) << o.kernel;
    QemuSpice qemu(o);
    ASSERT_TRUE(qemu.ok()) << qemu.log();
    Qmp qmp(qemu.qmpSocket());
    ASSERT_TRUE(qmp.ok());
    runGuest(qemu, qmp);
    if (HasFatalFailure())
        return;

    // The guest has finished, but its mode's surface may still be on its way
    // (QEMU's text-mode surface, 720x400, comes first).
    guint width = 0, height = 0;
    runLoopUntil([&] {
        g_object_get(watch.display, "width", &width, "height", &height, nullptr);
        return width == 640u && height == 480u;
    }, std::chrono::seconds(30));
    EXPECT_GE(watch.primaryCreates, 1);
    EXPECT_GT(watch.invalidates, 0);
    EXPECT_EQ(width, 640u);
    EXPECT_EQ(height, 480u);
    // the guest has finished, the client may still be drawing: once it
    // shows the guest's last drawing, every drawing before it has arrived
    ASSERT_TRUE(runLoopUntil([&] { return showsGuestsMark(); }, std::chrono::seconds(30)))
        << "the guest's last drawing never showed";
    expectSurfaceEqualsScreendump(qemu, qmp);
    for (int t : GetParam().expectTypes)
        EXPECT_TRUE(watch.imageTypes.count(t)) << "no image of type " << t << " arrived";
    // the copy from the off-screen surface names that surface as its source
    EXPECT_TRUE(watch.imageTypes.count(SPICE_IMAGE_TYPE_SURFACE)) << "no copy from another surface arrived";
    // every drawing command the guest sent reached the canvas and drew
    EXPECT_EQ(LogCapture::count("refused"), 0);

    // cursor: the mono and 32-bit shapes, the move and the hide
    ASSERT_TRUE(runLoopUntil([&] { return watch.hides > 0 && !watch.moves.empty(); }, std::chrono::seconds(20)));
    bool sawShape = false;
    for (const CursorEvent &e : watch.cursorSets)
        sawShape |= e.width == 32 && e.height == 32 && e.hasPixels;
    EXPECT_TRUE(sawShape);
    EXPECT_EQ(watch.moves.back(), std::make_pair(130, 140));
    SpiceCursorShape *shape = nullptr;
    g_object_get(watch.cursor, "cursor", &shape, nullptr);
    ASSERT_NE(shape, nullptr);
    EXPECT_EQ(shape->width, 32);
    EXPECT_EQ(shape->height, 32);
    g_boxed_free(SPICE_TYPE_CURSOR_SHAPE, shape);
}

INSTANTIATE_TEST_SUITE_P(Compressions, DisplayQemuImages, ::testing::Values(
    ImageCase{"", {SPICE_IMAGE_TYPE_QUIC, SPICE_IMAGE_TYPE_LZ_PLT, SPICE_IMAGE_TYPE_GLZ_RGB,
                   SPICE_IMAGE_TYPE_FROM_CACHE}},
    ImageCase{",image-compression=off", {SPICE_IMAGE_TYPE_BITMAP, SPICE_IMAGE_TYPE_FROM_CACHE}},
    ImageCase{",image-compression=quic", {SPICE_IMAGE_TYPE_QUIC}},
    ImageCase{",image-compression=lz", {SPICE_IMAGE_TYPE_LZ_PLT, SPICE_IMAGE_TYPE_LZ_RGB}},
    ImageCase{",image-compression=glz", {SPICE_IMAGE_TYPE_GLZ_RGB}},
    ImageCase{",image-compression=auto_lz,jpeg-wan-compression=always",
              {SPICE_IMAGE_TYPE_JPEG, SPICE_IMAGE_TYPE_FROM_CACHE_LOSSLESS}},
    ImageCase{",image-compression=auto_glz,zlib-glz-wan-compression=always,jpeg-wan-compression=always",
              {SPICE_IMAGE_TYPE_ZLIB_GLZ_RGB, SPICE_IMAGE_TYPE_JPEG}}));

TEST_F(DisplayQemu, FastUpdatesArriveAsMjpegStream)
{
    QemuSpice::Options o;
    o.kernel = guestKernel("qxl-guest-stream.elf");
    o.streamingVideo = "all";
    ASSERT_TRUE(testkit::fileExists(o.kernel)) << o.kernel;
    QemuSpice qemu(o);
    ASSERT_TRUE(qemu.ok()) << qemu.log();
    Qmp qmp(qemu.qmpSocket());
    ASSERT_TRUE(qmp.ok());
    runGuest(qemu, qmp);
    if (HasFatalFailure())
        return;

    // The guest is done once it has given its commands: QEMU streams them
    // after that, and a frame is shown at its playback time, a margin after
    // it arrived.
    runLoopUntil([] { return LogCapture::count("frame shown") > 0; }, std::chrono::seconds(30));
    EXPECT_TRUE(LogCapture::contains("display_handle_stream_create: id"));
    EXPECT_GT(LogCapture::count("video margin"), 0) << "no stream frame arrived";
    EXPECT_GT(LogCapture::count("frame shown"), 0) << "no stream frame was decoded and shown";
    EXPECT_EQ(LogCapture::count("mjpeg: frame refused"), 0);
    EXPECT_EQ(LogCapture::count("is larger than the stream's"), 0) << "QEMU's frames have the stream's size";
    // After the guest's last frame the server sends the stream's area again
    // losslessly, then ends the stream; the client shows no frame of an
    // ended stream. So once the mark shows (every stream began before it)
    // and the client holds no stream, the surface has its last picture.
    ASSERT_TRUE(runLoopUntil([&] { return showsGuestsMark() && streamsCreated() > 0 && liveStreams() == 0; },
                             std::chrono::seconds(30)))
        << "the streams did not end after the guest's last drawing: " << streamsCreated() << " created, "
        << liveStreams() << " still live";
    expectSurfaceEqualsScreendump(qemu, qmp);
}

} // namespace

// Pictures through the display wrapper: the QXL guest of the library's
// tests draws its scenes, the image the test (GUI) thread is given, read
// under its guard, must equal QEMU's screendump, and it is the library's
// surface itself, not a copy.
#include "viewer_support.h"

#include "qmp_support.h"
#include "screendump_support.h"
#include "qspicecursorchannel.h"
#include "qspicedisplaychannel.h"
#include "session_support.h"

#include <QImage>

#include <testkit/testkit.h>
#include <testkit/skip.h>

#include <gtest/gtest.h>

using namespace viewer_test;
using session_test::QemuSpice;

TEST(DisplayQemu, GuestPicturesReachTheGuiThreadAsQemuDrawsThem)
{
    QemuSpice::Options o;
    o.kernel = testkit::binaryDir() + "/qxl-guest/qxl-guest.elf";
    ASSERT_TRUE(testkit::fileExists(o.kernel)) << o.kernel;
    QemuSpice qemu(o);
    if (!qemu.ok())
        TESTKIT_SKIP_MISSING_TOOL() << "qemu-system-x86_64 with SPICE is not available";
    Qmp qmp(qemu.qmpSocket());
    ASSERT_TRUE(qmp.ok());

    SessionRunner runner;
    QImage surface;  // the library's surface as the GUI thread is given it
    PixelGuardPtr guard;
    int creates = 0, invalidates = 0, cursors = 0;
    bool displayOpen = false;
    QObject::connect(runner.session(), &QSpiceSession::displayChannelCreated, &runner.receiver,
                     [&](QSpiceDisplayChannel *display) {
                         // Wired as the application wires the display model.
                         QObject::connect(display, &QSpiceDisplayChannel::primaryImageCreated, &runner.receiver,
                                          [&](QImage image, PixelGuardPtr g) {
                                              surface = image;
                                              guard = g;
                                              creates++;
                                          });
                         QObject::connect(display, &QSpiceDisplayChannel::displayInvalidate, &runner.receiver,
                                          [&](int, int, int, int) { invalidates++; });
                     });
    QObject::connect(runner.session(), &QSpiceSession::cursorChannelCreated, &runner.receiver,
                     [&](QSpiceCursorChannel *cursor) {
                         QObject::connect(cursor, &QSpiceCursorChannel::cursorImageSet, &runner.receiver,
                                          [&](QImage, int, int) { cursors++; });
                     });
    QObject::connect(runner.session(), &QSpiceSession::channelStateChanged, &runner.receiver,
                     [&](int type, int, bool opened) {
                         if (type == 2 && opened)
                             displayOpen = true;
                     });
    runner.start();
    runner.open(connectSettings(qemu.port()));
    ASSERT_TRUE(waitFor([&] { return displayOpen; }, std::chrono::seconds(30))) << logText();
    ASSERT_TRUE(qmp.command("{\"execute\":\"cont\"}"));
    ASSERT_TRUE(waitFor([&] { return testkit::readFile(qemu.serialFile()).find("done\n") != std::string::npos; },
                        std::chrono::seconds(90)))
        << testkit::readFile(qemu.serialFile());

    // The picture has every changed area once it shows the guest's last
    // drawing, its mark (8x8 of 0x12ab34 at (632,472)): the server sends the
    // drawings in the guest's order. Then it equals QEMU's, compared once.
    // The GUI thread reads the surface as the windows do: under its guard.
    QImage picture;
    auto showsMark = [&] {
        {
            const PixelReadLock pixels(guard);
            if (!guard || !pixels.readable())
                return false;
            picture = surface.copy();
        }
        if (picture.size() != QSize(640, 480))
            return false;
        for (int y = 472; y < 480; y++)
            for (int x = 632; x < 640; x++)
                if ((picture.pixel(x, y) & 0xffffff) != 0x12ab34u)
                    return false;
        return true;
    };
    ASSERT_TRUE(waitFor(showsMark, std::chrono::seconds(30))) << "the guest's last drawing never showed";
    const std::string shot = qemu.dir() + "/shot.ppm";
    ASSERT_TRUE(qmp.command("{\"execute\":\"screendump\",\"arguments\":{\"filename\":\"" + shot + "\"}}"));
    const QImage reference(QString::fromStdString(shot));
    ASSERT_EQ(reference.size(), picture.size());
    const ScreenDifference d = compareWithScreendump(picture, reference);
    EXPECT_EQ(d.diff, 0);
    EXPECT_LE(d.known, 128);
    EXPECT_GE(creates, 1);
    EXPECT_GT(invalidates, 0);

    // The wrapper's image, and the one the GUI thread was given, are the library's surface itself.
    bool sameMemory = false;
    const uchar *given = surface.constBits();
    runner.onGlib([&] {
        QSpiceDisplayChannel *display = runner.session()->getDisplays(0);
        SpiceDisplayPrimary primary{};
        if (display && display->primaryImage() &&
            spice_display_channel_get_primary(display->channel(), 0, &primary))
            sameMemory = display->primaryImage()->constBits() == primary.data && given == primary.data;
    });
    EXPECT_TRUE(sameMemory);
}

// The camera manager: preview decoding, the port writer, the RDP plug-in
// arguments, the channel check, and a live preview from videotestsrc shown
// in the webcam dialog.
#include "cameramanager.h"
#include "camerawidget.h"
#include "qspiceportchannel.h"
#include "qspicesession.h"

#include <gtest/gtest.h>

#include "testing/deleteapplication.h"

#include <QApplication>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <spice-client.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

QApplication &app()
{
    static int argc = 1;
    static char name[] = "cameramanager_test";
    static char *argv[] = {name, nullptr};
    static QApplication *instance = new QApplication(argc, argv);
    kstvtesting::deleteApplicationWhenTestsEnd();
    return *instance;
}

struct DecodeCase {
    const char *name;
    int format;
    int width, height;
    std::vector<unsigned char> in;
    bool ok;
    std::vector<unsigned char> rgb;
};

TEST(DecodePreviewFrame, Table)
{
    const DecodeCase cases[] = {
        {"YUY2 black", VDI_FORMAT_YUY2, 2, 1, {16, 128, 16, 128}, true, {0, 0, 0, 0, 0, 0}},
        {"YUY2 white truncates", VDI_FORMAT_YUY2, 2, 1, {235, 128, 235, 128}, true,
         {254, 254, 254, 254, 254, 254}},
        {"YUY2 per-pixel luma", VDI_FORMAT_YUY2, 2, 1, {16, 128, 235, 128}, true, {0, 0, 0, 254, 254, 254}},
        {"YUY2 red clamps", VDI_FORMAT_YUY2, 2, 1, {81, 90, 81, 240}, true, {254, 0, 0, 254, 0, 0}},
        {"YUY2 short frame", VDI_FORMAT_YUY2, 2, 2, {16, 128, 16, 128}, false, {}},
        // NV12: 2x2 luma, then one U,V pair for the block.
        {"NV12 mixed luma", VDI_FORMAT_NV12, 2, 2, {16, 235, 235, 16, 128, 128}, true,
         {0, 0, 0, 254, 254, 254, 254, 254, 254, 0, 0, 0}},
        {"NV12 short chroma", VDI_FORMAT_NV12, 2, 2, {16, 235, 235, 16, 128}, false, {}},
        {"BGR swapped", VDI_FORMAT_BGR, 1, 1, {1, 2, 3}, true, {3, 2, 1}},
        {"unknown format", 9, 1, 1, {1, 2, 3}, false, {}},
        {"MJPEG garbage", VDI_FORMAT_MJPEG, 2, 1, {0xff, 0xd8, 0, 1}, false, {}},
    };
    void *jpeg = nullptr;
    for (const DecodeCase &c : cases) {
        std::vector<unsigned char> out(size_t(c.width) * c.height * 3, 0x55);
        const bool ok = decodePreviewFrame(c.format, c.in.data(), c.in.size(), c.width, c.height, out.data(),
                                           c.format == VDI_FORMAT_MJPEG ? (jpeg = jpeg ? jpeg : tjInitDecompress()) : nullptr);
        EXPECT_EQ(ok, c.ok) << c.name;
        if (c.ok)
            EXPECT_EQ(out, c.rgb) << c.name;
    }
    if (jpeg)
        tjDestroy(jpeg);
}

TEST(CameraManager, WriterFreesTheBlockAndFailsWhenThePortIsGone)
{
    app();
    CameraManager manager;
    manager.init(CameraManager::Spice);
    void *block = malloc(40);
    std::memset(block, 1, 40);
    // No port: the writer reports the failure and frees the block (ASan/LSan check the free).
    EXPECT_EQ(CameraManager::writeSpicePortChannel(&manager, block, 40), -1);
    EXPECT_EQ(CameraManager::writeSpicePortChannel(nullptr, malloc(8), 8), -1);
}

// The session destroys the webcam port while the camera writes. A write that
// comes once the port's teardown has begun (here from the first receiver of
// the port's QObject::destroyed, when nothing but the QObject is left of it)
// must not reach the port: it is refused and its block freed.
TEST(CameraManager, AWriteDuringThePortsTeardownIsRefused)
{
    app();
    QSpiceSession session;
    // The session wraps the channel it announces (no server: it stays unconnected).
    spice_channel_new(session.session(), SPICE_CHANNEL_PORT, 1);
    QSpicePortChannel *port = session.getPort(1);
    ASSERT_NE(port, nullptr);
    CameraManager manager;
    manager.init(CameraManager::Spice);
    int during = 0;
    QObject::connect(port, &QObject::destroyed, [&] {
        during = CameraManager::writeSpicePortChannel(&manager, malloc(16), 16);
    });
    manager.setSpicePortChannel(port);
    session.closeSession();
    ASSERT_EQ(session.getPort(1), nullptr);
    EXPECT_EQ(during, -1);
    EXPECT_EQ(CameraManager::writeSpicePortChannel(&manager, malloc(16), 16), -1);
}

TEST(CameraManager, RdpSessionAsksForThePluginAtOnce)
{
    app();
    CameraManager manager;
    manager.init(CameraManager::Rdp);
    vdi_video_dev_name cam{};
    std::strcpy(cam.name, "USB Camera");
    std::strcpy(cam.sys_name, "/dev/video0");
    vdi_video_mode mode{};
    mode.width = 640, mode.height = 480, mode.fps = 30, mode.format = VDI_FORMAT_MJPEG;
    manager.setCameraName(cam);
    manager.setCameraMode(mode);
    manager.setUseGStreamer(false);
    QVector<QVector<QString>> calls;
    QVector<bool> states;
    QObject::connect(&manager, &CameraManager::rdpPluginChangeState, [&](bool state, QVector<QString> &params) {
        states.append(state);
        calls.append(params);
    });
    QSignalSpy checked(&manager, &CameraManager::portChannelStateChecked);
    manager.setStartForwarding(true);
    ASSERT_EQ(states.size(), 1);
    EXPECT_TRUE(states[0]);
    EXPECT_EQ(calls[0], (QVector<QString>{"name:USB Camera", "w:640", "h:480", "fps:30", "mode:2", "gst:0",
                                          "sys_name:/dev/video0"}));
    manager.setStartForwarding(false);
    ASSERT_EQ(states.size(), 2);
    EXPECT_FALSE(states[1]);
    EXPECT_TRUE(calls[1].isEmpty());
    EXPECT_EQ(checked.count(), 0);
}

TEST(CameraManager, ForwardingWithoutAnOpenChannelReportsItAfterTheCheck)
{
    app();
    for (int type : {CameraManager::Spice, CameraManager::None}) {
        CameraManager manager;
        manager.init(type);
        QSignalSpy checked(&manager, &CameraManager::portChannelStateChecked);
        manager.setStartForwarding(true);
        EXPECT_FALSE(manager.isForwarding());
        ASSERT_TRUE(checked.wait(5000));
        EXPECT_FALSE(checked[0][0].toBool());
    }
    // Session type "none": an open channel still forwards nothing.
    CameraManager idle;
    idle.init(CameraManager::None);
    idle.setCameraChannelState(true);
    idle.setStartForwarding(true);
    EXPECT_FALSE(idle.isForwarding());
}

// The dialog with the GStreamer back end and videotestsrc as the only camera:
// the preview reaches the GUI thread and enables Ok.
TEST(CameraManager, DialogShowsAVideotestsrcPreview)
{
    app();
    CameraManager manager;
    manager.init(CameraManager::Spice);
    for (int format : {VDI_FORMAT_YUY2, VDI_FORMAT_NV12}) {
        SCOPED_TRACE(formatToStr(format));
        vdi_video_dev_name cam{};
        std::strcpy(cam.name, "Test pattern");
        vdi_video_mode mode{};
        mode.width = 320, mode.height = 240, mode.fps = 30, mode.format = format;
        std::snprintf(mode.source, sizeof mode.source, "videotestsrc is-live=true");
        CameraWidget widget(QString(), QStringLiteral("theora"),
                            {[cam]() { return QVector<vdi_video_dev_name>{cam}; },
                             [mode](const vdi_video_dev_name &) { return QVector<vdi_video_mode>{mode}; }});
        QObject::connect(&widget, &CameraWidget::useGstreamer, &manager, &CameraManager::setUseGStreamer);
        QObject::connect(&widget, &CameraWidget::cameraNameChanged, &manager, &CameraManager::setCameraName);
        QObject::connect(&widget, &CameraWidget::cameraModeChanged, &manager, &CameraManager::setCameraMode);
        QObject::connect(&widget, &CameraWidget::startPreview, &manager, &CameraManager::startPreview);
        QObject::connect(&widget, &CameraWidget::stopPreview, &manager, &CameraManager::stopPreview);
        QObject::connect(&manager, &CameraManager::previewImageDecoded, &widget, &CameraWidget::drawImage,
                         Qt::QueuedConnection);
        QSignalSpy images(&manager, &CameraManager::previewImageDecoded);
        ASSERT_TRUE(widget.init());
        widget.show();
        EXPECT_FALSE(widget.okButton()->isEnabled());
        for (int i = 0; i < 500 && !widget.okButton()->isEnabled(); ++i)
            QTest::qWait(20);
        EXPECT_TRUE(widget.okButton()->isEnabled());
        EXPECT_TRUE(widget.preview()->hasImage());
        ASSERT_GE(images.count(), 1);
        const QImage first = images[0][0].value<QImage>();
        EXPECT_EQ(first.size(), QSize(320, 240));
        // videotestsrc's default pattern starts with a white bar at the top left.
        EXPECT_GT(qGray(first.pixel(2, 2)), 200);
        widget.close();
        QObject::disconnect(&manager, nullptr, &widget, nullptr);
    }
}

} // namespace

// The resolution policy and the webcam dialog's choices, offscreen.
#include "camerapolicy.h"
#include "camerawidget.h"

#include <gtest/gtest.h>

#include "testing/deleteapplication.h"

#include <QApplication>
#include <QComboBox>
#include <QPushButton>
#include <QResizeEvent>
#include <QSignalSpy>

#include <cstring>

namespace {

QApplication &app()
{
    static int argc = 1;
    static char name[] = "camerawidget_test";
    static char *argv[] = {name, nullptr};
    static QApplication *instance = new QApplication(argc, argv);
    kstvtesting::deleteApplicationWhenTestsEnd();
    return *instance;
}

struct PolicyCase {
    const char *policy;
    int width;
    int height;
    bool allowed;
};

TEST(CheckPolicies, Table)
{
    const PolicyCase cases[] = {
        {"", 1920, 1080, true},
        {"640x480;1280x720", 640, 480, true},
        {"640x480;1280x720", 1280, 720, true},
        {"640x480;1280x720", 1280, 480, false},
        {"320-1280x240-720", 320, 240, true},
        {"320-1280x240-720", 1280, 720, true},
        {"320-1280x240-720", 800, 600, true},
        {"320-1280x240-720", 1281, 600, false},
        {"320-1280x240-720", 800, 239, false},
        {"-800x600", 0, 600, true},
        {"-800x600", 800, 600, true},
        {"-800x600", 801, 600, false},
        {"1280-640x720", 1000, 720, false},
        {"640x480x30", 640, 480, true},
        {"x480", 0, 480, true},
        {"x480", 640, 480, false},
        {"640x", 640, 0, true},
        {"640x", 640, 480, false},
        {";;", 640, 480, false},
        {";640x480", 640, 480, true},
        {"640", 640, 480, false},
        {"abcxdef", 640, 480, false},
        {"abcxdef", 0, 0, true},
        {"640X480", 640, 480, false},
        {"640-abcx480", 640, 480, false},
        {"1-2-3000x480", 2, 480, true},
        {"1-2-3000x480", 3, 480, false},
        {"99999999999x480", 640, 480, false},
    };
    for (const PolicyCase &c : cases)
        EXPECT_EQ(checkPolicies(QString::fromLatin1(c.policy), c.width, c.height), c.allowed)
            << '"' << c.policy << "\" " << c.width << 'x' << c.height;
}

vdi_video_dev_name camera(const char *name)
{
    vdi_video_dev_name cam{};
    std::strncpy(cam.name, name, sizeof cam.name - 1);
    std::strncpy(cam.sys_name, name, sizeof cam.sys_name - 1);
    return cam;
}

vdi_video_mode mode(int w, int h, int fps, int format = VDI_FORMAT_YUY2)
{
    vdi_video_mode m{};
    m.width = w;
    m.height = h;
    m.fps = fps;
    m.format = format;
    return m;
}

// A table of cameras and their modes standing in for the capture back end.
struct FakeCameras {
    QVector<QPair<vdi_video_dev_name, QVector<vdi_video_mode>>> cameras;
    CameraWidget::DeviceSource source() const
    {
        auto table = cameras;
        return CameraWidget::DeviceSource{
            [table]() {
                QVector<vdi_video_dev_name> out;
                for (const auto &c : table)
                    out.append(c.first);
                return out;
            },
            [table](const vdi_video_dev_name &cam) {
                for (const auto &c : table)
                    if (std::strcmp(c.first.name, cam.name) == 0)
                        return c.second;
                return QVector<vdi_video_mode>();
            }};
    }
};

QStringList items(QComboBox *box)
{
    QStringList out;
    for (int i = 0; i < box->count(); ++i)
        out << box->itemText(i);
    return out;
}

struct DialogCase {
    const char *name;
    const char *policy;
    FakeCameras cameras;
    bool initResult;
    QStringList devices;
    QStringList modes;
    const char *error;
};

TEST(CameraWidget, ChoicesTable)
{
    app();
    const DialogCase cases[] = {
        {"policy keeps only 640x480",
         "640x480",
         {{{camera("cam"), {mode(1280, 720, 30), mode(640, 480, 30), mode(320, 240, 30), mode(640, 480, 15)}}}},
         true,
         {"cam"},
         {"640x480 fps - 30", "640x480 fps - 15"},
         nullptr},
        {"sorted by width, height, then rate",
         "",
         {{{camera("cam"), {mode(640, 480, 15), mode(640, 480, 30), mode(800, 600, 10), mode(320, 240, 30)}}}},
         true,
         {"cam"},
         {"800x600 fps - 10", "640x480 fps - 30", "640x480 fps - 15", "320x240 fps - 30"},
         nullptr},
        {"modes wider than 900 are never offered",
         "",
         {{{camera("wide"), {mode(1280, 720, 10), mode(1920, 1080, 30)}}, {camera("small"), {mode(640, 480, 30)}}}},
         true,
         {"small"},
         {"640x480 fps - 30"},
         nullptr},
        {"no camera at all", "", {}, false, {}, {}, "Web-cameras not found"},
        {"no camera with an allowed mode",
         "320x240",
         {{{camera("cam"), {mode(640, 480, 30)}}}},
         false,
         {},
         {},
         "Web-cameras are not supported"},
        {"malformed policy allows nothing real",
         "foo;bar",
         {{{camera("cam"), {mode(640, 480, 30)}}}},
         false,
         {},
         {},
         "Web-cameras are not supported"},
    };
    for (const DialogCase &c : cases) {
        SCOPED_TRACE(c.name);
        CameraWidget widget(QString::fromLatin1(c.policy), QStringLiteral("libtheora"), c.cameras.source());
        QSignalSpy errors(&widget, &CameraWidget::errorOccured);
        QSignalSpy modes(&widget, &CameraWidget::cameraModeChanged);
        QSignalSpy starts(&widget, &CameraWidget::startPreview);
        EXPECT_EQ(widget.init(), c.initResult);
        EXPECT_EQ(items(widget.deviceBox()), c.devices);
        EXPECT_EQ(items(widget.modeBox()), c.modes);
        if (c.error) {
            ASSERT_EQ(errors.count(), 1);
            EXPECT_EQ(errors[0][0].toString(), QString::fromLatin1(c.error));
        } else {
            EXPECT_EQ(errors.count(), 0);
            ASSERT_EQ(modes.count(), 1);
            EXPECT_EQ(starts.count(), 1);
            const auto first = modes[0][0].value<vdi_video_mode>();
            EXPECT_EQ(QStringLiteral("%1x%2 fps - %3").arg(first.width).arg(first.height).arg(first.fps), c.modes[0]);
        }
        EXPECT_FALSE(widget.okButton()->isEnabled());
    }
}

TEST(CameraWidget, CodecChoosesBackEnd)
{
    app();
    const struct {
        const char *codec;
        const char *chosen;
        bool gst;
    } cases[] = {{"", "libtheora", false}, {"libtheora", "libtheora", false}, {"theora", "theora", true},
                 {"Theora", "libtheora", false}, {"vp8", "libtheora", false}};
    for (const auto &c : cases) {
        FakeCameras none;
        CameraWidget widget(QString(), QString::fromLatin1(c.codec), none.source());
        QSignalSpy gst(&widget, &CameraWidget::useGstreamer);
        widget.init();
        EXPECT_EQ(widget.codec(), QString::fromLatin1(c.chosen)) << c.codec;
        ASSERT_EQ(gst.count(), 1);
        EXPECT_EQ(gst[0][0].toBool(), c.gst) << c.codec;
    }
}

TEST(CameraWidget, OkOnlyAfterPreviewAndCloseOutcomes)
{
    app();
    FakeCameras cams{{{camera("a"), {mode(640, 480, 30)}}, {camera("b"), {}}}};
    // Camera "b" has no modes, so only "a" is offered; switch cameras through the list.
    {
        CameraWidget widget(QString(), QStringLiteral("libtheora"), cams.source());
        ASSERT_TRUE(widget.init());
        EXPECT_FALSE(widget.okButton()->isEnabled());
        QImage nullImage;
        widget.drawImage(nullImage);
        EXPECT_FALSE(widget.okButton()->isEnabled());
        QImage frame(64, 48, QImage::Format_RGB888);
        frame.fill(Qt::red);
        widget.drawImage(frame);
        EXPECT_TRUE(widget.okButton()->isEnabled());
        EXPECT_TRUE(widget.preview()->hasImage());

        QSignalSpy video(&widget, &CameraWidget::startVideo);
        QSignalSpy uncheck(&widget, &CameraWidget::uncheckCamera);
        QSignalSpy stop(&widget, &CameraWidget::stopPreview);
        widget.okButton()->click();
        EXPECT_EQ(video.count(), 1);
        EXPECT_EQ(uncheck.count(), 0);
        EXPECT_GE(stop.count(), 1);
        EXPECT_FALSE(widget.preview()->hasImage());
    }
    for (bool byButton : {true, false}) {
        CameraWidget widget(QString(), QStringLiteral("libtheora"), cams.source());
        ASSERT_TRUE(widget.init());
        widget.show();
        QSignalSpy video(&widget, &CameraWidget::startVideo);
        QSignalSpy uncheck(&widget, &CameraWidget::uncheckCamera);
        if (byButton)
            widget.cancelButton()->click();
        else
            widget.close(); // the window's close button
        EXPECT_EQ(video.count(), 0);
        EXPECT_EQ(uncheck.count(), 1);
    }
}

TEST(CameraWidget, CameraWithoutModesDisablesOk)
{
    app();
    FakeCameras cams{{{camera("a"), {mode(640, 480, 30)}}}};
    bool modesGone = false;
    auto table = cams.cameras;
    CameraWidget widget(QString(), QStringLiteral("libtheora"),
                        {[table]() { return QVector<vdi_video_dev_name>{table[0].first}; },
                         [table, &modesGone](const vdi_video_dev_name &) {
                             return modesGone ? QVector<vdi_video_mode>() : table[0].second;
                         }});
    ASSERT_TRUE(widget.init());
    QImage frame(8, 8, QImage::Format_RGB888);
    frame.fill(Qt::blue);
    widget.drawImage(frame);
    ASSERT_TRUE(widget.okButton()->isEnabled());
    modesGone = true;
    QSignalSpy stop(&widget, &CameraWidget::stopPreview);
    widget.loadCamModes(0);
    EXPECT_FALSE(widget.okButton()->isEnabled());
    EXPECT_EQ(stop.count(), 1);
    EXPECT_EQ(widget.modeBox()->count(), 0);
    EXPECT_FALSE(widget.preview()->hasImage());
}

TEST(LabelImage, KeepsOriginalAndRescales)
{
    app();
    LabelImage label;
    label.resize(400, 300);
    QPixmap pix(800, 400);
    pix.fill(Qt::green);
    label.setPixmap(pix, QSize(400, 300));
    EXPECT_EQ(label.pixmap(Qt::ReturnByValue).size(), QSize(400, 200));
    label.setPixmap(QPixmap(), QSize(10, 10)); // ignored
    EXPECT_TRUE(label.hasImage());
    label.resize(200, 300);
    QResizeEvent ev(QSize(200, 300), QSize(400, 300));
    QApplication::sendEvent(&label, &ev);
    EXPECT_EQ(label.pixmap(Qt::ReturnByValue).size(), QSize(200, 100));
}

} // namespace

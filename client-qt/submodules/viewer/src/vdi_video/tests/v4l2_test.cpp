// The V4L2 back end against a fake camera behind its system-call table
// (v4l2loopback needs a kernel module this machine does not offer).
#include "v4l2_capture.h"
#include "video_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace {

class V4l2Capture : public ::testing::Test {
protected:
    void SetUp() override { vdi_v4l2_set_ops(vdi_test::fakeV4l2Ops()); }
    void TearDown() override { vdi_v4l2_set_ops(nullptr); }
};

TEST_F(V4l2Capture, ListsTheCameraAndItsModes)
{
    int count = -1;
    vdi_video_dev_name *cameras = get_video_devnames(&count);
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(cameras[0].name, "Fake Camera");
    EXPECT_STREQ(cameras[0].sys_name, "/dev/video0");

    int modes = 0;
    vdi_video_mode *list = get_video_modes(&cameras[0], &modes);
    ASSERT_TRUE(list);
    // 640x360 is not a multiple of 16; 640x480 is offered as YUYV and MJPEG
    // and listed once, as YUY2.
    struct Expected {
        int w, h, format;
    } expected[] = {{640, 480, VDI_FORMAT_YUY2}, {320, 240, VDI_FORMAT_YUY2}, {1280, 720, VDI_FORMAT_MJPEG}};
    ASSERT_EQ(modes, 3);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(list[i].width, expected[i].w);
        EXPECT_EQ(list[i].height, expected[i].h);
        EXPECT_EQ(list[i].format, expected[i].format);
        EXPECT_EQ(list[i].fps, 30);
    }
    EXPECT_EQ(get_video_modes(nullptr, &modes), nullptr);
    EXPECT_EQ(modes, 0);
    vdi_video_dev_name other{};
    std::strcpy(other.name, "Fake Camera");
    std::strcpy(other.sys_name, "/dev/video7");
    EXPECT_EQ(get_video_modes(&other, &modes), nullptr);
}

TEST_F(V4l2Capture, CapturesCopiesOfEveryFrameIntoTheQueue)
{
    vdi_video_dev_name camera{};
    std::strcpy(camera.name, "Fake Camera");
    std::strcpy(camera.sys_name, "/dev/video0");
    vdi_video_mode mode{};
    mode.width = 320, mode.height = 240, mode.fps = 30, mode.format = VDI_FORMAT_YUY2;
    vdi_queue *queue = queue_create(clear_vdi_buffer);
    vdi_video_handlers handlers{};
    handlers.mode = &mode;
    handlers.frame_queue = queue;
    vdi_thread *thread = start_video_stream(&camera, -1, &handlers);
    ASSERT_TRUE(thread);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (queue_size(queue) < 6 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(stop_video_stream(thread), 0);
    EXPECT_EQ(stop_video_stream(nullptr), -1);
    ASSERT_GE(queue_size(queue), 6);
    // Each queued frame keeps its own content although the driver's four
    // buffers were reused meanwhile.
    for (int frame = 0; frame < 6; frame++) {
        auto *b = static_cast<vdi_buffer *>(queue_pop(queue));
        ASSERT_EQ(b->size, 320u * 240 * 2);
        const uint8_t *p = static_cast<uint8_t *>(b->data);
        EXPECT_EQ(p[0], vdi_test::expectedLuma(frame, 0, 0));
        EXPECT_EQ(p[(10 * 320 + 6) * 2], vdi_test::expectedLuma(frame, 6, 10));
        clear_vdi_buffer(b);
    }
    queue_destroy(queue);
}

TEST_F(V4l2Capture, UnknownCameraDoesNotStart)
{
    vdi_video_dev_name camera{};
    std::strcpy(camera.name, "Another Camera");
    std::strcpy(camera.sys_name, "/dev/video0");
    vdi_video_mode mode{};
    mode.width = 320, mode.height = 240, mode.fps = 30, mode.format = VDI_FORMAT_YUY2;
    vdi_video_handlers handlers{};
    handlers.mode = &mode;
    EXPECT_EQ(start_video_stream(&camera, -1, &handlers), nullptr);
}

} // namespace

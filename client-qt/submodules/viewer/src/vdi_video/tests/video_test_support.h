// Helpers of the video library's tests: a fake V4L2 camera behind the
// library's system-call table, and an Ogg Theora decoder built on libtheora.
#pragma once

#include "v4l2_capture.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vdi_test {

// One fake camera at /dev/video0 named "Fake Camera": YUYV 640x480, 320x240
// and 640x360, MJPEG 640x480 and 1280x720, all at 30 fps. Captured YUYV
// frames carry a moving gradient (see expectedLuma).
const vdi_v4l2_ops *fakeV4l2Ops();
int fakeFramesDelivered();
uint8_t expectedLuma(int frame, int x, int y);
// The whole luma plane of a captured frame, row after row.
std::vector<uint8_t> expectedLumaPlane(int frame, int width, int height);

struct DecodedPicture {
    int width = 0, height = 0;
    std::vector<uint8_t> y, cb, cr; // planes in the stream's layout, tightly packed
};

struct DecodedStream {
    bool ok = false;
    int headerPackets = 0;
    int pages = 0;
    uint32_t aspectNumerator = 0, aspectDenominator = 0;
    int pixelFormat = -1;
    std::vector<std::string> comments;
    std::string vendor;
    std::vector<DecodedPicture> pictures;
};

// Decodes a whole Ogg Theora byte stream (one logical stream).
DecodedStream decodeTheora(const std::string &ogg);

double psnr(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b);

} // namespace vdi_test

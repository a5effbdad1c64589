#include "video_test_support.h"

#include <ogg/ogg.h>
#include <theora/theoradec.h>
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <linux/videodev2.h>
#include <mutex>
#include <sys/mman.h>
#include <thread>

namespace vdi_test {

namespace {

constexpr int kFd = 100;
constexpr int kBuffers = 4;

struct FakeCamera {
    std::mutex mutex;
    uint32_t width = 0, height = 0, pixelformat = 0;
    std::vector<std::vector<uint8_t>> buffers;
    std::vector<bool> queued;
    int frame = 0;
    bool streaming = false;
};

FakeCamera camera;
std::atomic<int> delivered{0};

struct Size {
    uint32_t pixelformat, width, height;
};
const Size kSizes[] = {{V4L2_PIX_FMT_YUYV, 640, 480},  {V4L2_PIX_FMT_YUYV, 320, 240}, {V4L2_PIX_FMT_YUYV, 640, 360},
                       {V4L2_PIX_FMT_MJPEG, 640, 480}, {V4L2_PIX_FMT_MJPEG, 1280, 720}};

int fakeOpen(const char *path, int)
{
    if (std::strcmp(path, "/dev/video0") == 0)
        return kFd;
    errno = ENOENT;
    return -1;
}

int fakeClose(int)
{
    return 0;
}

int fail(int e)
{
    errno = e;
    return -1;
}

int fakeIoctl(int fd, unsigned long request, void *arg)
{
    if (fd != kFd)
        return fail(EBADF);
    std::lock_guard<std::mutex> lock(camera.mutex);
    switch (request) {
    case VIDIOC_QUERYCAP: {
        auto *cap = static_cast<v4l2_capability *>(arg);
        std::memset(cap, 0, sizeof *cap);
        std::strcpy(reinterpret_cast<char *>(cap->card), "Fake Camera");
        std::strcpy(reinterpret_cast<char *>(cap->driver), "fake");
        cap->device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
        cap->capabilities = cap->device_caps | V4L2_CAP_DEVICE_CAPS;
        return 0;
    }
    case VIDIOC_ENUM_FMT: {
        auto *d = static_cast<v4l2_fmtdesc *>(arg);
        if (d->index > 1)
            return fail(EINVAL);
        d->pixelformat = d->index == 0 ? V4L2_PIX_FMT_YUYV : V4L2_PIX_FMT_MJPEG;
        return 0;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
        auto *s = static_cast<v4l2_frmsizeenum *>(arg);
        uint32_t n = 0;
        for (const Size &size : kSizes) {
            if (size.pixelformat != s->pixel_format)
                continue;
            if (n++ == s->index) {
                s->type = V4L2_FRMSIZE_TYPE_DISCRETE;
                s->discrete.width = size.width;
                s->discrete.height = size.height;
                return 0;
            }
        }
        return fail(EINVAL);
    }
    case VIDIOC_ENUM_FRAMEINTERVALS: {
        auto *i = static_cast<v4l2_frmivalenum *>(arg);
        if (i->index != 0)
            return fail(EINVAL);
        i->type = V4L2_FRMIVAL_TYPE_DISCRETE;
        i->discrete.numerator = 1;
        i->discrete.denominator = 30;
        return 0;
    }
    case VIDIOC_S_FMT: {
        auto *f = static_cast<v4l2_format *>(arg);
        camera.width = f->fmt.pix.width;
        camera.height = f->fmt.pix.height;
        camera.pixelformat = f->fmt.pix.pixelformat;
        f->fmt.pix.bytesperline = camera.width * 2;
        f->fmt.pix.sizeimage = camera.width * camera.height * 2;
        return 0;
    }
    case VIDIOC_S_PARM:
        return 0;
    case VIDIOC_REQBUFS: {
        auto *r = static_cast<v4l2_requestbuffers *>(arg);
        r->count = r->count > kBuffers ? kBuffers : r->count;
        camera.buffers.assign(r->count, std::vector<uint8_t>(size_t(camera.width) * camera.height * 2));
        camera.queued.assign(r->count, false);
        return 0;
    }
    case VIDIOC_QUERYBUF: {
        auto *b = static_cast<v4l2_buffer *>(arg);
        if (b->index >= camera.buffers.size())
            return fail(EINVAL);
        b->length = (uint32_t)camera.buffers[b->index].size();
        b->m.offset = b->index * 4096;
        return 0;
    }
    case VIDIOC_QBUF: {
        auto *b = static_cast<v4l2_buffer *>(arg);
        if (b->index >= camera.buffers.size())
            return fail(EINVAL);
        camera.queued[b->index] = true;
        return 0;
    }
    case VIDIOC_DQBUF: {
        auto *b = static_cast<v4l2_buffer *>(arg);
        for (size_t i = 0; i < camera.buffers.size(); i++) {
            if (!camera.queued[i])
                continue;
            camera.queued[i] = false;
            auto &buf = camera.buffers[i];
            int frame = camera.frame++;
            b->index = (uint32_t)i;
            delivered++;
            if (camera.pixelformat == V4L2_PIX_FMT_MJPEG) {
                // A grey JPEG of the same gradient.
                std::vector<uint8_t> grey(size_t(camera.width) * camera.height);
                for (uint32_t y = 0; y < camera.height; y++)
                    for (uint32_t x = 0; x < camera.width; x++)
                        grey[size_t(y) * camera.width + x] = expectedLuma(frame, (int)x, (int)y);
                tjhandle c = tjInitCompress();
                unsigned char *jpeg = nullptr;
                unsigned long size = 0;
                tjCompress2(c, grey.data(), (int)camera.width, 0, (int)camera.height, TJPF_GRAY, &jpeg, &size,
                            TJSAMP_GRAY, 90, 0);
                size = std::min<unsigned long>(size, buf.size());
                std::memcpy(buf.data(), jpeg, size);
                b->bytesused = (uint32_t)size;
                tjFree(jpeg);
                tjDestroy(c);
                return 0;
            }
            for (uint32_t y = 0; y < camera.height; y++)
                for (uint32_t x = 0; x < camera.width; x += 2) {
                    uint8_t *p = &buf[(size_t(y) * camera.width + x) * 2];
                    p[0] = expectedLuma(frame, (int)x, (int)y);
                    p[1] = 128;
                    p[2] = expectedLuma(frame, (int)x + 1, (int)y);
                    p[3] = 128;
                }
            b->bytesused = (uint32_t)buf.size();
            return 0;
        }
        return fail(EAGAIN);
    }
    case VIDIOC_STREAMON:
        camera.streaming = true;
        camera.frame = 0;
        return 0;
    case VIDIOC_STREAMOFF:
        camera.streaming = false;
        return 0;
    default:
        return fail(ENOTTY);
    }
}

void *fakeMmap(void *, size_t length, int, int, int fd, off_t offset)
{
    std::lock_guard<std::mutex> lock(camera.mutex);
    size_t index = size_t(offset) / 4096;
    if (fd != kFd || index >= camera.buffers.size() || length > camera.buffers[index].size())
        return MAP_FAILED;
    return camera.buffers[index].data();
}

int fakeMunmap(void *, size_t)
{
    return 0;
}

int fakePoll(struct pollfd *fds, nfds_t count, int)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (nfds_t i = 0; i < count; i++)
        fds[i].revents = POLLIN;
    return (int)count;
}

const vdi_v4l2_ops kOps = {fakeOpen, fakeClose, fakeIoctl, fakeMmap, fakeMunmap, fakePoll};

} // namespace

const vdi_v4l2_ops *fakeV4l2Ops()
{
    return &kOps;
}

int fakeFramesDelivered()
{
    return delivered;
}

uint8_t expectedLuma(int frame, int x, int y)
{
    return uint8_t(16 + ((x + y + frame * 4) % 200));
}

std::vector<uint8_t> expectedLumaPlane(int frame, int width, int height)
{
    std::vector<uint8_t> plane(size_t(width) * height);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            plane[size_t(y) * width + x] = expectedLuma(frame, x, y);
    return plane;
}

DecodedStream decodeTheora(const std::string &bytes)
{
    DecodedStream out;
    if (bytes.empty())
        return out;
    ogg_sync_state sync;
    ogg_sync_init(&sync);
    char *buffer = ogg_sync_buffer(&sync, (long)bytes.size());
    std::memcpy(buffer, bytes.data(), bytes.size());
    ogg_sync_wrote(&sync, (long)bytes.size());
    ogg_stream_state stream;
    bool streamReady = false;
    th_info info;
    th_comment comment;
    th_setup_info *setup = nullptr;
    th_dec_ctx *decoder = nullptr;
    th_info_init(&info);
    th_comment_init(&comment);
    ogg_page page;
    bool failed = false;
    while (!failed && ogg_sync_pageout(&sync, &page) == 1) {
        out.pages++;
        if (!streamReady) {
            ogg_stream_init(&stream, ogg_page_serialno(&page));
            streamReady = true;
        }
        if (ogg_stream_pagein(&stream, &page) != 0)
            continue;
        ogg_packet packet;
        while (ogg_stream_packetout(&stream, &packet) == 1) {
            if (!decoder) {
                int rc = th_decode_headerin(&info, &comment, &setup, &packet);
                if (rc > 0) {
                    out.headerPackets++;
                    continue;
                }
                if (rc < 0 && out.headerPackets < 3) {
                    failed = true;
                    break;
                }
                decoder = th_decode_alloc(&info, setup);
                if (!decoder) {
                    failed = true;
                    break;
                }
            }
            ogg_int64_t granule = 0;
            if (th_decode_packetin(decoder, &packet, &granule) < 0)
                continue;
            th_ycbcr_buffer ycbcr;
            th_decode_ycbcr_out(decoder, ycbcr);
            DecodedPicture pic;
            pic.width = (int)info.pic_width;
            pic.height = (int)info.pic_height;
            auto copy = [](const th_img_plane &plane, int w, int h, int xoff, int yoff, std::vector<uint8_t> &dst) {
                dst.resize(size_t(w) * h);
                for (int y = 0; y < h; y++)
                    std::memcpy(&dst[size_t(y) * w], plane.data + size_t(y + yoff) * plane.stride + xoff, w);
            };
            copy(ycbcr[0], pic.width, pic.height, (int)info.pic_x, (int)info.pic_y, pic.y);
            // Chroma as the stream's pixel format has it (GStreamer's encoder uses 4:2:0).
            int xs = info.pixel_fmt == TH_PF_444 ? 0 : 1, ys = info.pixel_fmt == TH_PF_420 ? 1 : 0;
            copy(ycbcr[1], pic.width >> xs, pic.height >> ys, (int)info.pic_x >> xs, (int)info.pic_y >> ys, pic.cb);
            copy(ycbcr[2], pic.width >> xs, pic.height >> ys, (int)info.pic_x >> xs, (int)info.pic_y >> ys, pic.cr);
            out.pictures.push_back(std::move(pic));
        }
    }
    out.aspectNumerator = info.aspect_numerator;
    out.aspectDenominator = info.aspect_denominator;
    out.pixelFormat = info.pixel_fmt;
    if (comment.vendor)
        out.vendor = comment.vendor;
    for (int i = 0; i < comment.comments; i++)
        out.comments.emplace_back(comment.user_comments[i], comment.comment_lengths[i]);
    out.ok = !failed && out.headerPackets == 3;
    if (decoder)
        th_decode_free(decoder);
    if (setup)
        th_setup_free(setup);
    th_comment_clear(&comment);
    th_info_clear(&info);
    if (streamReady)
        ogg_stream_clear(&stream);
    ogg_sync_clear(&sync);
    return out;
}

double psnr(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b)
{
    if (a.size() != b.size() || a.empty())
        return 0;
    double sum = 0;
    for (size_t i = 0; i < a.size(); i++) {
        double d = double(a[i]) - double(b[i]);
        sum += d * d;
    }
    double mse = sum / double(a.size());
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

} // namespace vdi_test

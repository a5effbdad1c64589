#include "cameramanager.h"

#include "qspiceportchannel.h"
#include "theora_encoder.h"

#include <liblog/log.h>

#include <turbojpeg.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

const char kTag[] = "CameraManager";

inline unsigned char clampByte(double v)
{
    const long t = long(v); // truncated toward zero
    return t < 0 ? 0 : (t > 255 ? 255 : (unsigned char)t);
}

inline void yuvToRgb(int y, int u, int v, unsigned char *out)
{
    const double c = y - 16, d = u - 128, e = v - 128;
    out[0] = clampByte(1.164 * c + 1.596 * e);
    out[1] = clampByte(1.164 * c - 0.813 * e - 0.392 * d);
    out[2] = clampByte(1.164 * c + 2.017 * d);
}

void *init_theora(vdi_video_mode *mode, void *user)
{
    auto *context = static_cast<vdi_encode_params *>(calloc(1, sizeof(vdi_encode_params)));
    if (!context) {
        const int err = errno;
        KSTV_LOG(LOG_ERROR, "error allocating vdi_encode_params (%d): %s\n", err, strerror(err));
        return nullptr;
    }
    if (init_encode_params(context, int(mode->width), int(mode->height), int(mode->fps), mode->format, user,
                           &CameraManager::writeSpicePortChannel) < 0) {
        free(context);
        return nullptr;
    }
    if (encode_headers(context) < 0) {
        clear_encode_params(context);
        free(context);
        return nullptr;
    }
    return context;
}

int frame_handler(void *encoder, const void *data, size_t size, void *flag)
{
    return encode_frame(static_cast<vdi_encode_params *>(encoder), data, size, flag);
}

void clear_theora(void *encoder)
{
    if (!encoder)
        return;
    clear_encode_params(static_cast<vdi_encode_params *>(encoder));
    free(encoder);
}

} // namespace

bool decodePreviewFrame(int format, const unsigned char *data, size_t size, int width, int height,
                        unsigned char *rgb, void *jpeg)
{
    if (!data || !rgb || width <= 0 || height <= 0)
        return false;
    const size_t pixels = size_t(width) * size_t(height);
    switch (format) {
    case VDI_FORMAT_YUY2: {
        if (size < pixels * 2)
            return false;
        for (size_t g = 0; g < pixels / 2; ++g) {
            const unsigned char *in = data + g * 4;
            yuvToRgb(in[0], in[1], in[3], rgb + g * 6);
            yuvToRgb(in[2], in[1], in[3], rgb + g * 6 + 3);
        }
        return true;
    }
    case VDI_FORMAT_NV12: {
        // Full-size Y plane, then interleaved U/V at half size in both directions.
        const size_t chromaW = size_t(width + 1) / 2, chromaH = size_t(height + 1) / 2;
        if (size < pixels + chromaW * chromaH * 2)
            return false;
        const unsigned char *uv = data + pixels;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const unsigned char *c = uv + (size_t(y / 2) * chromaW + size_t(x / 2)) * 2;
                yuvToRgb(data[size_t(y) * width + x], c[0], c[1], rgb + (size_t(y) * width + x) * 3);
            }
        return true;
    }
    case VDI_FORMAT_BGR: {
        if (size < pixels * 3)
            return false;
        for (size_t i = 0; i < pixels; ++i) {
            rgb[i * 3] = data[i * 3 + 2];
            rgb[i * 3 + 1] = data[i * 3 + 1];
            rgb[i * 3 + 2] = data[i * 3];
        }
        return true;
    }
    case VDI_FORMAT_MJPEG: {
        if (!jpeg || size == 0 || size > 0x7fffffff)
            return false;
        // Decode only a JPEG whose header matches the mode, so the output stays inside the buffer.
        int w = 0, h = 0, sub = 0, cs = 0;
        if (tjDecompressHeader3(jpeg, data, (unsigned long)size, &w, &h, &sub, &cs) < 0 || w != width ||
            h != height) {
            KSTV_LOG(LOG_WARNING, "DecodeThread: warning from libjpeg-turbo: %s\n", tjGetErrorStr());
            return false;
        }
        if (tjDecompress2(jpeg, data, (unsigned long)size, rgb, width, width * 3, height, TJPF_RGB, 0) < 0) {
            KSTV_LOG(LOG_WARNING, "DecodeThread: warning from libjpeg-turbo: %s\n", tjGetErrorStr());
            return false;
        }
        return true;
    }
    default:
        return false;
    }
}

DecodeThread::DecodeThread(QThread *thread, QObject *parent)
    : QObject(parent), m_thread(thread), m_queue(queue_create(clear_vdi_buffer))
{
}

DecodeThread::~DecodeThread()
{
    queue_destroy(m_queue);
}

void DecodeThread::init(const vdi_video_mode *mode)
{
    m_mode = *mode;
    // Frames of an earlier preview are of another mode.
    while (void *old = queue_pop(m_queue))
        clear_vdi_buffer(old);
}

void DecodeThread::process()
{
    KSTV_LOG(LOG_INFO, "DecodeThread: started\n");
    const int width = int(m_mode.width), height = int(m_mode.height);
    void *jpeg = m_mode.format == VDI_FORMAT_MJPEG ? tjInitDecompress() : nullptr;
    std::vector<unsigned char> out;
    if (width > 0 && height > 0 && width <= 16384 && height <= 16384)
        out.assign(size_t(width) * size_t(height) * 3, 0);
    while (!m_thread->isInterruptionRequested()) {
        auto *frame = static_cast<vdi_buffer *>(queue_pop(m_queue));
        if (!frame) {
            QThread::msleep(2);
            continue;
        }
        if (!out.empty() &&
            decodePreviewFrame(m_mode.format, static_cast<const unsigned char *>(frame->data), size_t(frame->size),
                               width, height, out.data(), jpeg)) {
            QImage image(out.data(), width, height, width * 3, QImage::Format_RGB888);
            Q_EMIT imageDecoded(image);
        }
        clear_vdi_buffer(frame);
    }
    if (jpeg)
        tjDestroy(jpeg);
    KSTV_LOG(LOG_INFO, "DecodeThread: finished\n");
}

CameraManager::CameraManager(QObject *parent) : QObject(parent)
{
    m_checkTimer.setSingleShot(true);
    connect(&m_checkTimer, &QTimer::timeout, this, [this]() { Q_EMIT portChannelStateChecked(m_channelOpen); });
    m_frameLimit = -1;
    m_previewDecoder = new DecodeThread(&m_previewThread);
    m_previewDecoder->moveToThread(&m_previewThread);
    connect(m_previewDecoder, &DecodeThread::imageDecoded, this, &CameraManager::onImageDecoded,
            Qt::DirectConnection);
    connect(&m_previewThread, &QThread::started, m_previewDecoder, &DecodeThread::process);
}

CameraManager::~CameraManager()
{
    stopForwarding();
    stopPreview();
    delete m_previewDecoder;
    setSpicePortChannel(nullptr);
}

void CameraManager::onImageDecoded(QImage &img)
{
    // The image wraps the decoder's buffer: hand the GUI thread its own copy.
    Q_EMIT previewImageDecoded(img.copy());
}

void CameraManager::init(int sessionType)
{
    m_sessionType = sessionType;
}

void CameraManager::setSpicePortChannel(QSpicePortChannel *channel)
{
    QObject::disconnect(m_portGone);
    m_port.reset(channel);
    if (channel == nullptr)
        return;
    // Cleared on the thread that destroys the port, after any write under way
    // and before any part of the port is gone.
    m_portGone = connect(channel, &QSpicePortChannel::aboutToBeDestroyed, channel, [this, channel] {
        // A port that goes after another took its place leaves the other in place.
        if (!m_port.closeIf(channel))
            return;
        // The stream ends with its port (a lost connection): the port a
        // reconnection opens gets a stream of its own, from its service frame,
        // while the user's request stands.
        QMetaObject::invokeMethod(this, [this] {
            const bool wasForwarding = m_forwarding;
            setCameraChannelState(false);
            if (wasForwarding)
                Q_EMIT portStreamEnded();
        }, Qt::QueuedConnection);
    }, Qt::DirectConnection);
}

void CameraManager::setCameraChannelState(bool open)
{
    if (!open)
        stopForwarding();
    else if (m_forwardingRequested && !m_forwarding)
        startForwarding();
    m_channelOpen = open;
}

void CameraManager::setStartForwarding(bool on)
{
    if (m_channelOpen || m_sessionType == Rdp) {
        if (on)
            startForwarding();
        else
            stopForwarding();
    } else {
        m_checkTimer.start(2000);
    }
    m_forwardingRequested = on;
}

void CameraManager::setCameraName(const vdi_video_dev_name &name)
{
    m_camera = name;
}

void CameraManager::setCameraMode(const vdi_video_mode &mode)
{
    m_mode = mode;
}

void CameraManager::setUseGStreamer(bool use)
{
    m_useGStreamer = use;
}

QVector<QString> CameraManager::rdpPluginParams() const
{
    return {QStringLiteral("name:") + QString::fromLatin1(m_camera.name),
            QStringLiteral("w:") + QString::number(m_mode.width),
            QStringLiteral("h:") + QString::number(m_mode.height),
            QStringLiteral("fps:") + QString::number(m_mode.fps),
            QStringLiteral("mode:") + QString::number(m_mode.format),
            QStringLiteral("gst:") + QString::number(m_useGStreamer ? 1 : 0),
            QStringLiteral("sys_name:") + QString::fromLatin1(m_camera.sys_name)};
}

void CameraManager::sendBlock(void *data, size_t size)
{
    if (writeSpicePortChannel(this, data, size) < 0)
        KSTV_LOG(LOG_WARNING, "%s: webcam port is gone, %zu bytes dropped\n", kTag, size);
}

int CameraManager::writeSpicePortChannel(void *user, void *data, size_t size)
{
    auto *self = static_cast<CameraManager *>(user);
    if (self == nullptr) {
        free(data);
        return -1;
    }
    const bool written = self->m_port.with([data, size](QSpicePortChannel *port) {
        port->totalBytesWritten += qint64(size);
        Q_EMIT port->asyncWrite(data, size);
    });
    if (!written) {
        free(data);
        return -1;
    }
    return int(size);
}

void CameraManager::startForwarding()
{
    if (m_sessionType == Rdp) {
        QVector<QString> params = rdpPluginParams();
        m_forwarding = true;
        Q_EMIT rdpPluginChangeState(true, params);
        return;
    }
    if (m_sessionType != Spice && m_sessionType != Orva)
        return;
    if (m_forwarding)
        stopForwarding();

    KSTV_LOG(LOG_INFO, "%s: starting webcamera forwarding\n", kTag);
    const QString chosen = QStringLiteral("Device choosed, name: %1, resolution: %2x%3:%4 %5 ")
                               .arg(QString::fromLatin1(m_camera.name))
                               .arg(m_mode.width)
                               .arg(m_mode.height)
                               .arg(m_mode.fps)
                               .arg(QString::fromLatin1(formatToStr(m_mode.format)));
    KSTV_LOG(LOG_INFO, "%s: %s\n", kTag, chosen.toUtf8().constData());

    const service_frame_info info{uint8_t(m_useGStreamer ? 2 : 1), 1, 7, 0, 2};
    KSTV_LOG(LOG_INFO, "%s: sending vdi_video service frame\n", kTag);
    if (uint8_t *frame = sf_form(&info))
        sendBlock(frame, size_t(sf_get_length()));
    m_forwarding = true;

    if (m_useGStreamer) {
        m_gstParams = gst_capture_context{};
        m_gstParams.mode = &m_mode;
        m_gstParams.camera = &m_camera;
        m_gstParams.user = this;
        m_gstParams.write = &CameraManager::writeSpicePortChannel;
        m_gstParams.remaining_samples = &m_frameLimit;
        m_gstParams.queue = nullptr;
        m_gstForwarding = gstreamer_start_capturing(&m_gstParams) != 0;
        return;
    }
    m_encodeQueue = queue_create(clear_vdi_buffer);
    if (m_mode.format == VDI_FORMAT_MJPEG)
        m_decodeQueue = queue_create(clear_vdi_buffer);
    vdi_video_handlers handlers{};
    handlers.mode = &m_mode;
    handlers.init = init_theora;
    handlers.frame = frame_handler;
    handlers.clear = clear_theora;
    handlers.user = this;
    handlers.frame_queue = m_encodeQueue;
    handlers.decode_queue = m_decodeQueue;
    m_videoStream = start_video_stream(&m_camera, m_frameLimit, &handlers);
    m_encodeThread = start_encode_thread(m_frameLimit, &handlers);
    if (m_mode.format == VDI_FORMAT_MJPEG)
        m_decodeThread = start_decode_thread(m_frameLimit, &handlers);
}

void CameraManager::stopForwarding()
{
    if (m_sessionType == Rdp) {
        if (!m_forwarding)
            return;
        m_forwarding = false;
        QVector<QString> none;
        Q_EMIT rdpPluginChangeState(false, none);
        return;
    }
    if (m_sessionType != Spice && m_sessionType != Orva)
        return;
    // The capture stream first, so nothing is queued into the freed queues.
    if (m_videoStream) {
        stop_video_stream(m_videoStream);
        m_videoStream = nullptr;
    }
    if (m_decodeThread) {
        stop_decode_thread(m_decodeThread);
        m_decodeThread = nullptr;
    }
    if (m_encodeThread) {
        stop_encode_thread(m_encodeThread);
        m_encodeThread = nullptr;
    }
    if (m_encodeQueue) {
        queue_destroy(m_encodeQueue);
        m_encodeQueue = nullptr;
    }
    if (m_decodeQueue) {
        queue_destroy(m_decodeQueue);
        m_decodeQueue = nullptr;
    }
    if (m_gstForwarding) {
        gstreamer_stop_capturing();
        m_gstForwarding = false;
    }
    m_forwarding = false;
}

void CameraManager::startPreview()
{
    stopPreview();
    KSTV_LOG(LOG_INFO, "%s: starting webcamera preview\n", kTag);
    const QString selected = QStringLiteral("Device selected, name: %1, resolution: %2x%3:%4 %5")
                                 .arg(QString::fromLatin1(m_camera.name))
                                 .arg(m_mode.width)
                                 .arg(m_mode.height)
                                 .arg(m_mode.fps)
                                 .arg(QString::fromLatin1(formatToStr(m_mode.format)));
    KSTV_LOG(LOG_INFO, "%s: %s\n", kTag, selected.toUtf8().constData());
    m_previewDecoder->init(&m_mode);
    if (m_useGStreamer) {
        m_gstParams = gst_capture_context{};
        m_gstParams.mode = &m_mode;
        m_gstParams.camera = &m_camera;
        m_gstParams.remaining_samples = &m_frameLimit;
        m_gstParams.queue = m_previewDecoder->getQueue();
        m_gstPreview = gstreamer_start_capturing(&m_gstParams) != 0;
    } else {
        vdi_video_handlers handlers{};
        handlers.mode = &m_mode;
        if (m_mode.format == VDI_FORMAT_MJPEG)
            handlers.decode_queue = m_previewDecoder->getQueue();
        else
            handlers.frame_queue = m_previewDecoder->getQueue();
        m_previewStream = start_video_stream(&m_camera, m_frameLimit, &handlers);
    }
    m_previewThread.start();
}

void CameraManager::stopPreview()
{
    if (m_gstPreview) {
        gstreamer_stop_capturing();
        m_gstPreview = false;
    }
    if (m_previewStream) {
        stop_video_stream(m_previewStream);
        m_previewStream = nullptr;
    }
    if (m_previewThread.isRunning()) {
        m_previewThread.requestInterruption();
        m_previewThread.quit();
        m_previewThread.wait();
        KSTV_LOG(LOG_INFO, "%s: webcamera preview stopped\n", kTag);
    }
}

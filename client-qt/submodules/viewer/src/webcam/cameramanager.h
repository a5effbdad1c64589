// The viewer's webcam engine: local preview for the webcam dialog, and
// forwarding of the chosen camera as a service frame plus an Ogg Theora
// stream into the webcam SPICE port (or through the RDP webcam plug-in).
#ifndef VIEWER_WEBCAM_CAMERAMANAGER_H
#define VIEWER_WEBCAM_CAMERAMANAGER_H

#include "gst_capture.h"
#include "vdi_video.h"

#include <handover/handover.h>

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QVector>

#include <vector>

class QSpicePortChannel;

/**
 * Decodes one preview frame of @p format (YUY2, NV12, BGR or MJPEG) into
 * @p rgb (width * height * 3 bytes, RGB888). Returns false when the frame is
 * too short for the mode or cannot be decoded; @p rgb then keeps what was
 * written. @p jpeg is a TurboJPEG decompressor, used for MJPEG only.
 */
bool decodePreviewFrame(int format, const unsigned char *data, size_t size, int width, int height,
                        unsigned char *rgb, void *jpeg);

class DecodeThread : public QObject
{
    Q_OBJECT
public:
    DecodeThread(QThread *thread, QObject *parent = nullptr);
    ~DecodeThread() override;

    void init(const vdi_video_mode *mode);
    vdi_queue *getQueue() const { return m_queue; }

public Q_SLOTS:
    void process();

Q_SIGNALS:
    /** Emitted on the preview thread; the image wraps a buffer the next frame overwrites. */
    void imageDecoded(QImage &img);

private:
    QThread *m_thread;
    vdi_queue *m_queue;
    vdi_video_mode m_mode{};
};

class CameraManager : public QObject
{
    Q_OBJECT
public:
    enum SessionType { Spice = 0, Rdp = 1, Orva = 2, None = 3 };

    explicit CameraManager(QObject *parent = nullptr);
    ~CameraManager() override;

    void init(int sessionType);
    void setSpicePortChannel(QSpicePortChannel *channel);
    void setCameraChannelState(bool open);
    void setStartForwarding(bool on);
    void startForwarding();
    void stopForwarding();
    void startPreview();
    void stopPreview();
    void setCameraName(const vdi_video_dev_name &name);
    void setCameraMode(const vdi_video_mode &mode);
    void setUseGStreamer(bool use);

    bool isForwarding() const { return m_forwarding; }

    /**
     * The write callback of the encoder and the GStreamer pipeline (any
     * thread). Hands the malloc() block to the port, which frees it after the
     * write. When the port is gone the block is freed here and -1 returned.
     */
    static int writeSpicePortChannel(void *user, void *data, size_t size);

    /** The seven arguments of the RDP webcam plug-in for the current choice. */
    QVector<QString> rdpPluginParams() const;

Q_SIGNALS:
    /** The SPICE port went away under a running stream, which ended (the request stands). */
    void portStreamEnded();
    /**
     * A preview image, emitted on the preview thread as a deep copy that the
     * receiver owns: connect the dialog's drawImage with a queued connection.
     */
    void previewImageDecoded(const QImage &img);
    void portChannelStateChecked(bool state);
    void rdpPluginChangeState(bool state, QVector<QString> &params);

private:
    void onImageDecoded(QImage &img);
    void sendBlock(void *data, size_t size);

    // The port the encoder and the GStreamer pipeline write to, from their own
    // threads; the port goes on the session's thread, which closes the
    // hand-over first. The manager outlives both writers (stopForwarding ends them).
    kstv::Handover<QSpicePortChannel> m_port;
    QMetaObject::Connection m_portGone;
    bool m_forwardingRequested = false;
    bool m_useGStreamer = false;
    bool m_channelOpen = false;
    bool m_forwarding = false;
    vdi_thread *m_videoStream = nullptr;
    vdi_thread *m_encodeThread = nullptr;
    vdi_thread *m_decodeThread = nullptr;
    vdi_thread *m_previewStream = nullptr;
    bool m_gstPreview = false;
    bool m_gstForwarding = false;
    DecodeThread *m_previewDecoder = nullptr;
    QThread m_previewThread;
    vdi_queue *m_encodeQueue = nullptr;
    vdi_queue *m_decodeQueue = nullptr;
    vdi_video_dev_name m_camera{};
    vdi_video_mode m_mode{};
    gst_capture_context m_gstParams{};
    int32_t m_frameLimit = -1;
    QTimer m_checkTimer;
    int m_sessionType = None;
};

#endif

// The webcam dialog: camera and mode choice within the resolution policy,
// with a live preview.
#ifndef VIEWER_WEBCAM_CAMERAWIDGET_H
#define VIEWER_WEBCAM_CAMERAWIDGET_H

#include "vdi_video.h"

#include <QDialog>
#include <QLabel>
#include <QPixmap>
#include <QVector>

#include <functional>

class QComboBox;
class QPushButton;

Q_DECLARE_METATYPE(vdi_video_dev_name)
Q_DECLARE_METATYPE(vdi_video_mode)

/** Shows a pixmap scaled to its size, rescaling the kept original on resize. */
class LabelImage : public QLabel
{
    Q_OBJECT
public:
    explicit LabelImage(QWidget *parent = nullptr) : QLabel(parent) {}
    void setPixmap(const QPixmap &pixmap, const QSize &size);
    /** Drops the kept pixmap and empties the label. */
    void clearImage();
    bool hasImage() const { return !m_original.isNull(); }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    QPixmap m_original;
    QPixmap m_scaled;
};

class CameraWidget : public QDialog
{
    Q_OBJECT
public:
    /** Lists the cameras; the result is copied at once. */
    using DeviceListFn = std::function<QVector<vdi_video_dev_name>()>;
    /** Lists the modes of one camera; the result is copied at once. */
    using ModeListFn = std::function<QVector<vdi_video_mode>(const vdi_video_dev_name &)>;

    /** Where the cameras and their modes come from; empty functions mean the
     *  capture back end that the codec chooses. */
    struct DeviceSource {
        DeviceListFn devices;
        ModeListFn modes;
    };

    CameraWidget(const QString &policy, const QString &codec, DeviceSource source = DeviceSource(),
                 QWidget *parent = nullptr);

    bool init();
    void loadCamModes(int cameraIndex);

    QString codec() const { return m_codec; }
    const QVector<vdi_video_dev_name> &cameras() const { return m_cameras; }
    const QVector<vdi_video_mode> &modes() const { return m_modes; }
    QComboBox *deviceBox() const { return m_deviceBox; }
    QComboBox *modeBox() const { return m_modeBox; }
    QPushButton *okButton() const { return m_ok; }
    QPushButton *cancelButton() const { return m_cancel; }
    LabelImage *preview() const { return m_preview; }

Q_SIGNALS:
    void startPreview();
    void stopPreview();
    void startVideo();
    void cameraNameChanged(vdi_video_dev_name name);
    void cameraModeChanged(vdi_video_mode mode);
    void uncheckCamera();
    void errorOccured(QString text);
    void useGstreamer(bool use);

public Q_SLOTS:
    /** Shows a preview image; must run on the GUI thread (connect it queued). */
    void drawImage(const QImage &image);

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void onCameraChanged(int index);
    void onModeChanged(int index);
    QVector<vdi_video_mode> allowedModes(const vdi_video_dev_name &camera) const;

    QString m_policy;
    QString m_codec;
    DeviceListFn m_devices;
    ModeListFn m_modesOf;
    QVector<vdi_video_dev_name> m_cameras;
    QVector<vdi_video_mode> m_modes;
    bool m_accepted = false;
    QComboBox *m_deviceBox = nullptr;
    QComboBox *m_modeBox = nullptr;
    LabelImage *m_preview = nullptr;
    QPushButton *m_ok = nullptr;
    QPushButton *m_cancel = nullptr;
};

#endif

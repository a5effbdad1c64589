#include "camerawidget.h"

#include "camerapolicy.h"
#include "gst_capture.h"

#include <liblog/log.h>

#include <QCloseEvent>
#include <QComboBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Widest mode the dialog offers.
constexpr int kMaxWidth = 900;

template <typename T, typename Fn>
QVector<T> copyList(Fn list, int *count)
{
    QVector<T> out;
    *count = 0;
    const T *items = list(count);
    for (int i = 0; items && i < *count; ++i)
        out.append(items[i]);
    return out;
}

CameraWidget::DeviceListFn deviceList(bool gstreamer)
{
    return [gstreamer]() {
        int count = 0;
        return gstreamer ? copyList<vdi_video_dev_name>([](int *n) { return gstreamer_get_devnames(n); }, &count)
                         : copyList<vdi_video_dev_name>([](int *n) { return get_video_devnames(n); }, &count);
    };
}

CameraWidget::ModeListFn modeList(bool gstreamer)
{
    return [gstreamer](const vdi_video_dev_name &camera) {
        int count = 0;
        return gstreamer
                   ? copyList<vdi_video_mode>([&](int *n) { return gstreamer_get_modes(&camera, n); }, &count)
                   : copyList<vdi_video_mode>([&](int *n) { return get_video_modes(&camera, n); }, &count);
    };
}

} // namespace

void LabelImage::setPixmap(const QPixmap &pixmap, const QSize &size)
{
    if (pixmap.isNull())
        return;
    m_original = pixmap;
    m_scaled = m_original.scaled(size, Qt::KeepAspectRatio, Qt::FastTransformation);
    QLabel::setPixmap(m_scaled);
}

void LabelImage::clearImage()
{
    m_original = QPixmap();
    m_scaled = QPixmap();
    clear();
}

void LabelImage::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    if (!m_original.isNull()) {
        m_scaled = m_original.scaled(size(), Qt::KeepAspectRatio, Qt::FastTransformation);
        QLabel::setPixmap(m_scaled);
    }
}

CameraWidget::CameraWidget(const QString &policy, const QString &codec, DeviceSource source, QWidget *parent)
    : QDialog(parent), m_policy(policy), m_codec(codec)
{
    qRegisterMetaType<vdi_video_dev_name>("vdi_video_dev_name");
    qRegisterMetaType<vdi_video_mode>("vdi_video_mode");

    setWindowTitle(tr("Webcam manager"));
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    setWindowIcon(QIcon(QStringLiteral(":/icons/viewerDefaultTheme/scalable/apps/favicon.svg")));

    auto *deviceRow = new QHBoxLayout;
    deviceRow->addWidget(new QLabel(tr("Device"), this));
    m_deviceBox = new QComboBox(this);
    deviceRow->addWidget(m_deviceBox);

    auto *modeRow = new QHBoxLayout;
    modeRow->addWidget(new QLabel(tr("Resolution/fps"), this));
    m_modeBox = new QComboBox(this);
    modeRow->addWidget(m_modeBox);

    m_preview = new LabelImage(this);
    m_preview->setMinimumSize(400, 300);
    m_preview->setFrameStyle(QFrame::Box | QFrame::Raised);
    m_preview->setAlignment(Qt::AlignCenter);
    m_preview->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);

    auto *buttonRow = new QHBoxLayout;
    buttonRow->addItem(new QSpacerItem(0, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
    m_ok = new QPushButton(tr("Ok"), this);
    m_ok->setEnabled(false);
    m_cancel = new QPushButton(tr("Cancel"), this);
    buttonRow->addWidget(m_ok);
    buttonRow->addWidget(m_cancel);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_preview);
    layout->addLayout(deviceRow);
    layout->addLayout(modeRow);
    layout->addLayout(buttonRow);

    connect(m_deviceBox, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &CameraWidget::onCameraChanged);
    connect(m_modeBox, QOverload<int>::of(&QComboBox::currentIndexChanged), this, &CameraWidget::onModeChanged);
    connect(m_ok, &QPushButton::clicked, this, [this]() {
        m_accepted = true;
        close();
    });
    connect(m_cancel, &QPushButton::clicked, this, [this]() {
        m_accepted = false;
        close();
    });

    if (m_codec.isEmpty())
        m_codec = QStringLiteral("libtheora");
    if (m_codec != QLatin1String("libtheora") && m_codec != QLatin1String("theora")) {
        KSTV_LOG(LOG_WARNING, "CameraWidget: %s codec does not supported. choosing libtheora\n",
                 m_codec.toUtf8().constData());
        m_codec = QStringLiteral("libtheora");
    }
    const bool gst = m_codec == QLatin1String("theora");
    if (gst)
        KSTV_LOG(LOG_INFO, "CameraWidget: using gstreamer\n");
    else
        KSTV_LOG(LOG_INFO, "CameraWidget:: using theora api\n");
    m_devices = source.devices ? std::move(source.devices) : deviceList(gst);
    m_modesOf = source.modes ? std::move(source.modes) : modeList(gst);
}

QVector<vdi_video_mode> CameraWidget::allowedModes(const vdi_video_dev_name &camera) const
{
    QVector<vdi_video_mode> kept;
    for (const vdi_video_mode &mode : m_modesOf(camera)) {
        if (mode.width > kMaxWidth || mode.width < 0 || mode.height < 0 || mode.height > INT32_MAX)
            continue;
        if (checkPolicies(m_policy, int(mode.width), int(mode.height)))
            kept.append(mode);
    }
    return kept;
}

bool CameraWidget::init()
{
    Q_EMIT useGstreamer(m_codec == QLatin1String("theora"));

    {
        const QSignalBlocker blockDevices(m_deviceBox);
        const QSignalBlocker blockModes(m_modeBox);
        m_deviceBox->clear();
        m_modeBox->clear();
    }
    m_cameras.clear();

    const QVector<vdi_video_dev_name> found = m_devices();
    if (found.isEmpty()) {
        Q_EMIT errorOccured(QStringLiteral("Web-cameras not found"));
        KSTV_LOG(LOG_ERROR, "CameraWidget: no cams found\n");
        return false;
    }

    QStringList names;
    for (const vdi_video_dev_name &camera : found) {
        const QVector<vdi_video_mode> kept = allowedModes(camera);
        QString text = QStringLiteral("Device found. Name: ") + QString::fromLatin1(camera.name) +
                       QStringLiteral(", resolution: ");
        for (const vdi_video_mode &mode : kept)
            text += QStringLiteral("%1x%2:%3 %4, ")
                        .arg(mode.width)
                        .arg(mode.height)
                        .arg(mode.fps)
                        .arg(QString::fromLatin1(formatToStr(mode.format)));
        KSTV_LOG(LOG_DEBUG, "vdi_video: %s\n", text.toUtf8().constData());
        if (kept.isEmpty())
            continue;
        names.append(QString::fromLatin1(camera.name));
        m_cameras.append(camera);
    }
    if (m_cameras.isEmpty()) {
        Q_EMIT errorOccured(QStringLiteral("Web-cameras are not supported"));
        KSTV_LOG(LOG_ERROR, "CameraWidget: cameras are not supported\n");
        return false;
    }

    {
        const QSignalBlocker block(m_deviceBox);
        m_deviceBox->addItems(names);
        m_deviceBox->setCurrentIndex(-1);
    }
    m_deviceBox->setCurrentIndex(0);
    return true;
}

void CameraWidget::onCameraChanged(int index)
{
    if (index < 0 || index >= m_cameras.size())
        return;
    Q_EMIT cameraNameChanged(m_cameras[index]);
    Q_EMIT stopPreview();
    loadCamModes(index);
}

void CameraWidget::loadCamModes(int cameraIndex)
{
    m_modes.clear();
    {
        const QSignalBlocker block(m_modeBox);
        m_modeBox->clear();
    }
    if (cameraIndex < 0 || cameraIndex >= m_cameras.size())
        return;

    const QVector<vdi_video_mode> all = m_modesOf(m_cameras[cameraIndex]);
    if (all.isEmpty()) {
        KSTV_LOG(LOG_ERROR, "CameraWidget: modes not found\n");
        m_ok->setEnabled(false);
        Q_EMIT stopPreview();
        m_preview->clearImage();
        return;
    }
    QVector<vdi_video_mode> kept = allowedModes(m_cameras[cameraIndex]);
    if (kept.isEmpty()) {
        KSTV_LOG(LOG_ERROR, "CameraWidget: modes not added\n");
        Q_EMIT stopPreview();
        m_preview->clearImage();
        return;
    }
    std::sort(kept.begin(), kept.end(), [](const vdi_video_mode &a, const vdi_video_mode &b) {
        if (uint64_t(a.width) != uint64_t(b.width))
            return uint64_t(a.width) > uint64_t(b.width);
        if (uint64_t(a.height) != uint64_t(b.height))
            return uint64_t(a.height) > uint64_t(b.height);
        return uint64_t(a.fps) > uint64_t(b.fps);
    });
    m_modes = kept;
    {
        const QSignalBlocker block(m_modeBox);
        for (const vdi_video_mode &mode : m_modes)
            m_modeBox->addItem(QStringLiteral("%1x%2 fps - %3").arg(mode.width).arg(mode.height).arg(mode.fps));
        m_modeBox->setCurrentIndex(-1);
    }
    m_modeBox->setCurrentIndex(0);
}

void CameraWidget::onModeChanged(int index)
{
    if (index < 0 || index >= m_modes.size())
        return;
    Q_EMIT stopPreview();
    m_preview->clearImage();
    Q_EMIT cameraModeChanged(m_modes[index]);
    Q_EMIT startPreview();
}

void CameraWidget::drawImage(const QImage &image)
{
    const QPixmap pixmap = QPixmap::fromImage(image);
    if (pixmap.isNull())
        return;
    m_preview->setPixmap(pixmap, m_preview->size());
    if (!m_ok->isEnabled())
        m_ok->setEnabled(true);
}

void CameraWidget::closeEvent(QCloseEvent *event)
{
    Q_EMIT stopPreview();
    m_preview->clearImage();
    if (m_accepted)
        Q_EMIT startVideo();
    else
        Q_EMIT uncheckCamera();
    event->accept();
}

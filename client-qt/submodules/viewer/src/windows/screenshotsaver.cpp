#include "windows/screenshotsaver.h"

#include <liblog/log.hpp>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QSettings>
#include <QStandardPaths>
#include <QTimer>
#include <QVBoxLayout>

namespace {

const char kWindowIcon[] = ":/icons/viewerDefaultTheme/scalable/apps/favicon.svg";

// Shared by every restart window of the process: a second window goes on
// where the previous one stopped.
int dotCounter = 0;

} // namespace

QString ScreenshotSaver::save(const QString &hostName, const QImage &image, QWidget *parent,
                              const FileChooser &chooser)
{
    Q_UNUSED(hostName);
    QString folder;
    {
        QSettings settings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Zelto"),
                           QStringLiteral("Kestravon Viewer"));
        folder = settings.value(QStringLiteral("Screenshot/Dir")).toString();
        if (folder.isEmpty() || !QDir(folder).exists()) {
            folder = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
            settings.setValue(QStringLiteral("Screenshot/Dir"), folder);
        }
    }
    const QString proposed =
        QStringLiteral("Kestravon_Viewer_%1").arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd-hh-mm-ss")));
    const QString caption = QCoreApplication::translate("ScreenshotSaver", "Save Image to");
    const QString initial = QDir(folder).filePath(proposed);
    const QString filter = QStringLiteral("Images (*.png)");
    QString path = chooser ? chooser(parent, caption, initial, filter)
                           : QFileDialog::getSaveFileName(parent, caption, initial, filter);
    if (path.isEmpty())
        return QString();

    const QString chosenFolder = QFileInfo(path).absolutePath();
    if (QDir(chosenFolder).exists() && QDir(chosenFolder) != QDir(folder)) {
        QSettings settings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Zelto"),
                           QStringLiteral("Kestravon Viewer"));
        settings.setValue(QStringLiteral("Screenshot/Dir"), chosenFolder);
    }
    if (!path.endsWith(QLatin1String(".png"), Qt::CaseInsensitive))
        path += QLatin1String(".png");
    if (image.save(path, "PNG")) {
        KSTV_LOG(LOG_DEBUG, "RDPWidget save screenshot %s\n", path.toUtf8().constData());
        return path;
    }
    KSTV_LOG(LOG_ERROR, "RDPWidget error while save screenshot %s\n", path.toUtf8().constData());
    return QString();
}

RestartInProgressWidget::RestartInProgressWidget(QWidget *parent)
    : QDialog(parent), m_layout(new QVBoxLayout(this)), m_label(new QLabel(tr("In progress"), this)),
      m_timer(new QTimer)
{
    setModal(true);
    setAttribute(Qt::WA_DeleteOnClose);
    raise();
    activateWindow();
    setWindowFlags(windowFlags() & ~Qt::WindowCloseButtonHint & ~Qt::WindowContextHelpButtonHint);
    setWindowTitle(tr("Restart session"));
    setWindowIcon(QIcon(QLatin1String(kWindowIcon)));
    setFixedSize(400, 100);
    setContentsMargins(20, 0, 0, 0);
    m_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_layout->addWidget(m_label);
    installEventFilter(this);
    m_timer->setInterval(1000);
    connect(m_timer, &QTimer::timeout, this, &RestartInProgressWidget::animate);
    m_timer->start();
}

RestartInProgressWidget::~RestartInProgressWidget()
{
    m_timer->stop();
    delete m_timer;
}

QString RestartInProgressWidget::text() const
{
    return m_label->text();
}

void RestartInProgressWidget::animate()
{
    dotCounter = (dotCounter + 1) % 4;
    m_label->setText(tr("In progress") + QStringLiteral(" .").repeated(dotCounter));
}

void RestartInProgressWidget::closeEvent(QCloseEvent *event)
{
    if (m_restartInProgress) {
        Q_EMIT unplannedClosing();
        event->ignore();
        return;
    }
    event->accept();
}

bool RestartInProgressWidget::eventFilter(QObject *watched, QEvent *event)
{
    // Escape would reject the dialog: the user cannot dismiss a restart.
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent *>(event)->matches(QKeySequence::Cancel))
        return true;
    return QDialog::eventFilter(watched, event);
}

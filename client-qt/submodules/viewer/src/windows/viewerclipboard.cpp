#include "windows/viewerclipboard.h"

#include "windows/clipboardmonitor.h"
#include "windows/filecopyprogress.h"

#include "qspicemainchannel.h"

#include <liblog/log.hpp>

#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QMimeData>
#include <QMutexLocker>
#include <QWindow>

ViewerClipboard::ViewerClipboard(std::function<bool(QWindow *)> isSessionWindow, QObject *parent)
    : QObject(parent), m_isSessionWindow(std::move(isSessionWindow))
{
}

// The joins go with their ThreadLinks, before the monitor and the handle.
ViewerClipboard::~ViewerClipboard() = default;

ViewerClipboard::Direction ViewerClipboard::directionOf(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return BothWays;
    bool ok = false;
    const int value = trimmed.toInt(&ok, 10);
    if (ok && value >= NoExchange && value <= HostToGuest)
        return Direction(value);
    // A policy the viewer does not understand shares nothing.
    KSTV_LOG(LOG_WARNING, "Clipboard direction [%s] is not understood: no clipboard exchange\n",
             text.toUtf8().constData());
    return NoExchange;
}

void ViewerClipboard::applyPolicy(ClipboardSynchronizer &model, const SettingsMap &settings)
{
    const QMap<QString, QString> group = settings.value(QStringLiteral("kestravon"));
    setClipboardSizeLimit(model, group.value(QStringLiteral("clipboard-size-limit")));
    setClipboardFilterRestrict(model, group.value(QStringLiteral("clipboard-filter-restrict")));
    setClipboardFilter(model, group.value(QStringLiteral("clipboard-filter")));
}

void ViewerClipboard::prepareChannel(QSpiceMainChannel *channel, const SettingsMap &settings)
{
    applyPolicy(channel->clipboard, settings);
    channel->setClipboardEnabled(true);
}

void ViewerClipboard::connectSpice(const SharedChannel<QSpiceMainChannel> &handle, Direction direction)
{
    // A new main channel: the joins made for the previous one go first, the
    // application-to-application ones included.
    m_connections.cut();
    m_fileCopyErrors.cut();
    m_channel = handle;
    if (handle)
        handle->with([this, direction](QSpiceMainChannel *channel) { join(channel, direction); });
}

void ViewerClipboard::join(QSpiceMainChannel *channel, Direction direction)
{
    // Dropped files are copied whatever the clipboard direction.
    m_fileCopyErrors << connect(channel, &QSpiceMainChannel::fileTransferErrorOccured, this, [this](QString message) {
        KSTV_LOG(LOG_WARNING, "file copy failed: %s\n", message.toUtf8().constData());
        Q_EMIT errorMessage(message);
    });
    m_monitor = std::make_unique<ClipboardMonitor>();
    m_monitor->start();
    KSTV_LOG(LOG_INFO, "Clipboard exchange: direction %d\n", int(direction));

    if (direction == BothWays || direction == GuestToHost) {
        // The guest's clipboard is fetched when the viewer loses the focus.
        m_connections << connect(this, &ViewerClipboard::vmFocusedOut, channel,
                                 [channel] { channel->clipboardSelectionRequest(); });
        m_connections << connect(channel, &QSpiceMainChannel::guestClipboardChanged, this,
                                 &ViewerClipboard::setDataToHostClipboard);
    }
    if (direction == BothWays || direction == HostToGuest) {
        m_connections << connect(this, &ViewerClipboard::vmFocusedIn, this, &ViewerClipboard::changeGuestClipboard);
        m_connections << connect(this, &ViewerClipboard::guestClipboardChangingRequired, channel,
                                 [channel](ClipboardSynchronizer::MimeData data) { channel->changeGuestClipboard(data); });
        m_connections << connect(this, &ViewerClipboard::hostDataChanged, channel,
                                 [channel] { channel->handleHostDataChanging(); });
        m_connections << connect(m_monitor.get(), &ClipboardMonitor::clipboardChanged, this, &ViewerClipboard::hostChanged);
        QMetaObject::invokeMethod(channel, [channel] { channel->handleHostDataChanging(); }, Qt::QueuedConnection);
    }
}

void ViewerClipboard::disconnectSpice()
{
    // While the joins still stand: the guest learns the host clipboard is gone.
    Q_EMIT hostDataChanged();
    Q_EMIT guestClipboardChangingRequired(ClipboardSynchronizer::MimeData());
    m_connections.cut();
    if (m_monitor)
        m_monitor->stop();
    m_monitor.reset();
}

void ViewerClipboard::hostChanged()
{
    if (m_channel)
        m_channel->with([](QSpiceMainChannel *channel) {
            QMetaObject::invokeMethod(channel, [channel] { channel->handleHostDataChanging(); }, Qt::QueuedConnection);
        });
    QWindow *focus = QGuiApplication::focusWindow();
    if (focus != nullptr && m_isSessionWindow && m_isSessionWindow(focus))
        changeGuestClipboard();
}

void ViewerClipboard::changeGuestClipboard()
{
    const QMimeData *data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
    Q_EMIT guestClipboardChangingRequired(data ? ClipboardSynchronizer::convertFromQMimeData(*data)
                                               : ClipboardSynchronizer::MimeData());
}

void ViewerClipboard::setDataToHostClipboard(QVariant data, ClipboardSynchronizer::Type type)
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    switch (type) {
    case ClipboardSynchronizer::Text:
        clipboard->setText(data.toString(), QClipboard::Clipboard);
        break;
    case ClipboardSynchronizer::Image:
        clipboard->setImage(data.value<QImage>(), QClipboard::Clipboard);
        break;
    case ClipboardSynchronizer::Urls: {
        auto *mime = new QMimeData;
        mime->setUrls(data.value<QList<QUrl>>());
        clipboard->setMimeData(mime, QClipboard::Clipboard);
        break;
    }
    default:
        break;
    }
}

void ViewerClipboard::setMimeDataToHostClipboard(QMimeData **mimeData, QMutex *mutex)
{
    std::unique_ptr<QMutexLocker> lock;
    if (mutex != nullptr)
        lock = std::make_unique<QMutexLocker>(mutex);
    if (mimeData == nullptr || *mimeData == nullptr)
        return;
    QGuiApplication::clipboard()->setMimeData(*mimeData, QClipboard::Clipboard);
    *mimeData = nullptr;
}

void ViewerClipboard::dragText(const QString &text)
{
    ClipboardSynchronizer::MimeData data;
    data[ClipboardSynchronizer::Text] = text;
    Q_EMIT hostDataChanged();
    Q_EMIT guestClipboardChangingRequired(data);
}

void ViewerClipboard::dragUrls(const QList<QUrl> &urls)
{
    if (urls.isEmpty() || !m_channel)
        return;
    auto *progress = new FileCopyProgress;
    const bool started = m_channel->with([progress, &urls](QSpiceMainChannel *channel) {
        connect(progress, &QProgressDialog::canceled, channel, [channel] { channel->cancelFileCopyAsync(); });
        progress->keepLink(connect(channel, &QSpiceMainChannel::newFileTransfer, progress,
                                   &FileCopyProgress::newFileTransfer));
        progress->keepLink(connect(channel, &QSpiceMainChannel::fileTransferProgress, progress,
                                   &FileCopyProgress::fileTransferProgress));
        progress->keepLink(
            connect(channel, &QSpiceMainChannel::fileTransferIsCompleted, progress, &QObject::deleteLater));
        progress->keepLink(
            connect(channel, &QSpiceMainChannel::fileTransferIsCancelled, progress, &QObject::deleteLater));
        QMetaObject::invokeMethod(channel, [channel, urls] { channel->fileCopyAsync(urls); }, Qt::QueuedConnection);
    });
    if (!started) {
        delete progress;
        return;
    }
    progress->setWindowModality(Qt::ApplicationModal);
    progress->setWindowIcon(QIcon(QStringLiteral(":/icons/viewerDefaultTheme/scalable/apps/favicon.svg")));
    progress->show();
    progress->raise();
    Q_EMIT fileCopyStarted(progress);
}

void ViewerClipboard::copyFiles(const std::function<QList<QUrl>()> &choose)
{
    const QList<QUrl> urls =
        choose ? choose()
               : QFileDialog::getOpenFileUrls(nullptr, QCoreApplication::translate("ViewerApplication", "Copy files to Guest"),
                                              QUrl::fromLocalFile(QDir::homePath()));
    dragUrls(urls);
}

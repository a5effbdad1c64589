#include "clipboard_bridge.h"

#include "clipboard.h"

#include <QClipboard>
#include <QMimeData>
#include <QMutexLocker>

ClipboardBridge::ClipboardBridge(QClipboard *host, int setting, QObject *parent)
    : QObject(parent), m_host(host), m_setting(setting)
{
    qRegisterMetaType<QMimeData **>("QMimeData**");
    qRegisterMetaType<QMutex *>("QMutex*");
    qRegisterMetaType<QVector<QPair<quint32, QString>>>("QVector<QPair<quint32,QString> >");
    if (m_host)
        connect(m_host, &QClipboard::dataChanged, this, &ClipboardBridge::onHostChanged);
}

ClipboardBridge::~ClipboardBridge() = default;

void ClipboardBridge::attach(Clipboard *clipboard)
{
    m_clipboard = clipboard;
    if (!clipboard || m_setting == 0)
        return;
    connect(clipboard, &Clipboard::errorOccurred, this, &ClipboardBridge::errorOccurred);
    connect(clipboard->getFileLoader(), &ClipboardFileLoader::errorOccurred, this, &ClipboardBridge::errorOccurred);
    if (guestToHost()) {
        connect(clipboard, &Clipboard::guestFormatDataChanged, this, &ClipboardBridge::fetchGuest);
        connect(clipboard, &Clipboard::guestClipboardMimeDataChanged, this, &ClipboardBridge::setMimeDataToHost);
        // Fetched only when the user asks: a copy of files inside the
        // session is not a download.
        connect(clipboard, &Clipboard::guestFileDesriptorStatusChanged, this, [this](bool offered) {
            m_filesAvailable = offered;
            Q_EMIT filesAvailable(offered);
        });
        connect(clipboard, &Clipboard::fileDescriptorReady, this, [this] {
            if (m_clipboard)
                Q_EMIT filesOffered(m_clipboard->getFileLoader());
        });
        // The bridge joins on the GUI thread: what the server announced
        // before that is announced again.
        QMetaObject::invokeMethod(clipboard, &Clipboard::repeatServerFormats);
    }
    if (hostToGuest()) {
        connect(clipboard, &Clipboard::ready, this, &ClipboardBridge::announceHost);
        announceHost();
    }
}

void ClipboardBridge::detachClipboard(const Clipboard *clipboard)
{
    if (m_clipboard != clipboard || !m_clipboard)
        return;
    // What attach() joined is let go: a clipboard joined again is not heard twice.
    QObject::disconnect(m_clipboard, nullptr, this, nullptr);
    if (ClipboardFileLoader *loader = m_clipboard->getFileLoader())
        QObject::disconnect(loader, nullptr, this, nullptr);
    m_clipboard = nullptr;
    if (m_filesAvailable) {
        m_filesAvailable = false;
        Q_EMIT filesAvailable(false);
    }
}

void ClipboardBridge::requestFiles()
{
    if (m_clipboard && guestToHost() && m_filesAvailable)
        QMetaObject::invokeMethod(m_clipboard, &Clipboard::requestFileDesriptor);
}

void ClipboardBridge::announceHost()
{
    if (!m_clipboard || !m_host || !hostToGuest())
        return;
    const QMimeData *mime = m_host->mimeData();
    const ClipboardSynchronizer::MimeData data =
        mime ? ClipboardSynchronizer::convertFromQMimeData(*mime) : ClipboardSynchronizer::MimeData();
    QPointer<Clipboard> clipboard = m_clipboard;
    QMetaObject::invokeMethod(m_clipboard, [clipboard, data] {
        if (!clipboard)
            return;
        clipboard->handleHostDataChanging();
        clipboard->changeGuestClipboard(data);
    });
}

void ClipboardBridge::fetchGuest()
{
    if (m_clipboard && guestToHost())
        QMetaObject::invokeMethod(m_clipboard, &Clipboard::clipboardSelectionRequest);
}

void ClipboardBridge::onHostChanged()
{
    // What the server gave the host is not announced back to it.
    if (m_settingHost)
        return;
    announceHost();
}

void ClipboardBridge::setMimeDataToHost(QMimeData **mimeData, QMutex *mutex)
{
    if (!m_clipboard || !mimeData || !mutex || !m_host)
        return;
    QMimeData *taken = nullptr;
    {
        QMutexLocker lock(mutex);
        taken = *mimeData;
        *mimeData = nullptr;
    }
    if (!taken)
        return;
    // The host data is remembered as the server's, so that it is not sent back.
    const ClipboardSynchronizer::MimeData data = ClipboardSynchronizer::convertFromQMimeData(*taken);
    QPointer<Clipboard> clipboard = m_clipboard;
    QMetaObject::invokeMethod(m_clipboard, [clipboard, data] {
        if (!clipboard)
            return;
        clipboard->handleHostDataChanging();
        clipboard->synchronizer.resetHostData(data);
    });
    m_settingHost = true;
    m_host->setMimeData(taken);
    m_settingHost = false;
}

#include "clipboard_file_loader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QTimer>

#include <freerdp/log.h>

#define TAG "EntryPoints"

const QString ClipboardFileLoader::suffix = QStringLiteral(".tmp");

const QDateTime &ClipboardFileLoader::baseDateTime()
{
    static const QDateTime base(QDate(1601, 1, 1), QTime(0, 0, 0, 0), Qt::UTC);
    return base;
}

bool ClipboardFileLoader::isSafeName(const QString &name)
{
    if (name.isEmpty() || name.size() >= 260)
        return false;
    QString path = name;
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (path.startsWith(QLatin1Char('/')))
        return false; // absolute, or a UNC prefix
    if (path.size() >= 2 && path.at(1) == QLatin1Char(':'))
        return false; // a drive
    for (QChar c : path)
        if (c.unicode() < 0x20 || c == QLatin1Char(':'))
            return false;
    for (const QString &step : path.split(QLatin1Char('/'))) {
        if (step.isEmpty() || step == QLatin1String(".") || step == QLatin1String(".."))
            return false;
    }
    return true;
}

ClipboardFileLoader::ClipboardFileLoader(QObject *parent) : QObject(parent)
{
    qRegisterMetaType<ClipboardFileLoader::Item>("ClipboardFileLoader::Item");
    m_repeatTimer = new QTimer(this);
    m_repeatTimer->setInterval(500);
    connect(m_repeatTimer, &QTimer::timeout, this, &ClipboardFileLoader::onRepeatTimerTimeout);
}

ClipboardFileLoader::~ClipboardFileLoader()
{
    finishFileDownloading();
}

bool ClipboardFileLoader::setItemList(const QVector<Item> &items)
{
    if (m_inProgress)
        return false;
    for (const Item &item : items) {
        if ((item.isFile == 0 || item.isFile == 1) && !isSafeName(item.name)) {
            WLog_WARN(TAG, "clipboard file list refused: unsafe name %s", item.name.toUtf8().constData());
            return false;
        }
    }
    m_items = items;
    return true;
}

bool ClipboardFileLoader::start(const QString &dir, const QVector<Item> &items)
{
    if (m_inProgress)
        return false;
    if (!setItemList(items)) {
        Q_EMIT errorOccurred(tr("The file list holds a name outside the download directory"));
        return false;
    }
    return start(dir);
}

bool ClipboardFileLoader::start(const QString &dir)
{
    if (QThread::currentThread() != thread()) {
        // Files are written where the answers arrive: on the loader's thread.
        return QMetaObject::invokeMethod(this, [this, dir] { startHere(dir); }, Qt::QueuedConnection);
    }
    return startHere(dir);
}

QString ClipboardFileLoader::targetPath(const QString &name) const
{
    QString path = name;
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return QDir::cleanPath(m_downloadPath + path);
}

bool ClipboardFileLoader::insideTarget(const QString &path) const
{
    // The canonical form of the deepest existing folder on the way must lie
    // inside the target: a symbolic link in it cannot lead elsewhere.
    QFileInfo info(path);
    QString existing = info.exists() ? info.canonicalFilePath() : QString();
    QString probe = path;
    while (existing.isEmpty()) {
        probe = QFileInfo(probe).path();
        if (probe.isEmpty() || probe == QLatin1String("/") || probe == QLatin1String("."))
            return false;
        existing = QFileInfo(probe).canonicalFilePath();
    }
    return existing == m_canonicalRoot || existing.startsWith(m_canonicalRoot + QLatin1Char('/'));
}

bool ClipboardFileLoader::startHere(const QString &dir)
{
    if (m_inProgress)
        return false;
    const QFileInfo info(dir);
    if (!info.exists()) {
        Q_EMIT errorOccurred(tr("Download directory doesn't exist"));
        return false;
    }
    if (!info.isDir()) {
        Q_EMIT errorOccurred(tr("Path doesn`t point to directory"));
        return false;
    }
    if (!info.isWritable()) {
        Q_EMIT errorOccurred(tr("Download directory doesn't writable"));
        return false;
    }
    for (const Item &item : m_items) {
        if ((item.isFile == 0 || item.isFile == 1) && !isSafeName(item.name)) {
            Q_EMIT errorOccurred(tr("The file list holds a name outside the download directory"));
            return false;
        }
    }
    m_downloadedSize = 0;
    m_totalSize = 0;
    m_downloadPath = QDir(dir).absolutePath() + QLatin1Char('/');
    m_canonicalRoot = info.canonicalFilePath();
    for (const Item &item : m_items) {
        const QString path = targetPath(item.name);
        if (item.isFile == 0) {
            if (!insideTarget(path) || !QDir().mkpath(path) || !insideTarget(path)) {
                Q_EMIT errorOccurred(tr("Can`t create directory %1").arg(item.name));
                return false;
            }
        } else if (item.isFile == 1) {
            m_totalSize += item.size;
            // A leftover temporary file is refused as well: nothing is overwritten.
            if (QFileInfo::exists(path) || QFileInfo(path).isSymLink() || QFileInfo::exists(path + suffix)
                || QFileInfo(path + suffix).isSymLink()) {
                Q_EMIT errorOccurred(tr("File %1 already exist").arg(item.name));
                return false;
            }
        }
    }
    finishFileDownloading();
    m_inProgress = true;
    startLoadNewFile(0);
    return true;
}

void ClipboardFileLoader::stopSequence()
{
    finishFileDownloading();
    m_currentIndex = -1;
    m_repeatTimer->stop();
    Q_EMIT stopped();
    m_inProgress = false;
}

void ClipboardFileLoader::fail(const QString &message)
{
    stopSequence();
    Q_EMIT errorOccurred(message);
}

void ClipboardFileLoader::stop()
{
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(this, &ClipboardFileLoader::stop, Qt::QueuedConnection);
        return;
    }
    stopSequence();
}

void ClipboardFileLoader::finishFileDownloading()
{
    if (m_currentFile) {
        m_currentFile->close();
        delete m_currentFile;
        m_currentFile = nullptr;
    }
}

void ClipboardFileLoader::startLoadNewFile(int from)
{
    ++m_streamId;
    int index = -1;
    for (int i = std::max(0, from); i < m_items.size(); ++i) {
        if (m_items.at(i).isFile == 1) {
            index = i;
            break;
        }
    }
    if (index < 0) {
        stopSequence();
        Q_EMIT completed();
        return;
    }
    const Item &item = m_items.at(index);
    const QString path = targetPath(item.name) + suffix;
    finishFileDownloading();
    m_currentFile = new QFile(path);
    // NewOnly: an entry that appeared since the checks is never followed or replaced.
    if (!insideTarget(QFileInfo(path).path()) || !m_currentFile->open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        const QString error = m_currentFile->errorString();
        fail(tr("Can`t open file: %1").arg(error));
        return;
    }
    m_currentFile->seek(0);
    m_currentIndex = index;
    Q_EMIT sizeRequested(m_streamId, m_currentIndex);
}

void ClipboardFileLoader::currentItemUpdateSize(int, qulonglong newItemSize)
{
    if (!m_inProgress)
        return;
    if (m_currentIndex < 0 || m_currentIndex >= m_items.size()) {
        fail(tr("Index out of range"));
        return;
    }
    Item &item = m_items[m_currentIndex];
    if (item.isFile != 1) {
        startLoadNewFile(m_currentIndex + 1);
        return;
    }
    m_totalSize = m_totalSize + newItemSize - item.size;
    item.size = newItemSize;
    Q_EMIT contentsRequested(m_streamId, m_currentIndex, 0, 4000);
    m_repeatTimer->start();
}

void ClipboardFileLoader::currentItemHandleContents(int streamId, const QByteArray &data)
{
    if (!m_inProgress)
        return;
    if (m_currentIndex < 0 || m_currentIndex >= m_items.size()) {
        fail(tr("Index out of range"));
        return;
    }
    const Item &item = m_items.at(m_currentIndex);
    if (item.isFile != 1) {
        startLoadNewFile(m_currentIndex + 1);
        return;
    }
    if (!m_currentFile) {
        startLoadNewFile(m_currentIndex);
        return;
    }
    if (streamId != m_streamId)
        return;
    m_repeatTimer->stop();
    if (!data.isEmpty() && m_currentFile->write(data) != data.size()) {
        fail(tr("Can`t write file: %1").arg(m_currentFile->errorString()));
        return;
    }
    const quint64 position = quint64(m_currentFile->pos());
    Q_EMIT progress(m_downloadedSize + position, m_totalSize);
    if (position < item.size) {
        if (data.isEmpty()) {
            // An empty answer short of the end would be asked again without end.
            fail(tr("The server did not send the file %1").arg(item.name));
            return;
        }
        Q_EMIT contentsRequested(m_streamId, m_currentIndex, position, 4000);
        m_repeatTimer->start();
        return;
    }
    m_downloadedSize += item.size;
    const QString temporary = m_currentFile->fileName();
    const QString final = temporary.left(temporary.size() - suffix.size());
    // The item's times go on the file once it is written: a write after
    // them would replace the modification time.
    if (m_currentFile->flush()) {
        auto time = [](quint64 t) { return t ? baseDateTime().addMSecs(qint64(t / 10000)) : QDateTime(); };
        if (item.creationTime)
            m_currentFile->setFileTime(time(item.creationTime), QFileDevice::FileBirthTime);
        if (item.accessTime)
            m_currentFile->setFileTime(time(item.accessTime), QFileDevice::FileAccessTime);
        if (item.writeTime)
            m_currentFile->setFileTime(time(item.writeTime), QFileDevice::FileModificationTime);
    }
    m_currentFile->close();
    const bool flushed = m_currentFile->error() == QFileDevice::NoError;
    const QString closeError = m_currentFile->errorString();
    delete m_currentFile;
    m_currentFile = nullptr;
    if (!flushed) {
        fail(tr("Can`t write file: %1").arg(closeError));
        return;
    }
    // QFile::rename never replaces an existing file.
    if (!QFile::rename(temporary, final)) {
        fail(tr("Can`t rename file %1").arg(item.name));
        return;
    }
    startLoadNewFile(m_currentIndex + 1);
}

void ClipboardFileLoader::currentItemFailed(int streamId)
{
    if (!m_inProgress || streamId != m_streamId || m_currentIndex < 0 || m_currentIndex >= m_items.size())
        return;
    fail(tr("The server did not send the file %1").arg(m_items.at(m_currentIndex).name));
}

void ClipboardFileLoader::onRepeatTimerTimeout()
{
    if (!m_currentFile) {
        m_repeatTimer->stop();
        return;
    }
    ++m_streamId;
    Q_EMIT contentsRequested(m_streamId, m_currentIndex, qulonglong(m_currentFile->pos()), 4000);
}

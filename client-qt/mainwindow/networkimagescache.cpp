#include "mainwindow/networkimagescache.h"

#include "broker-api/networkrequest.h"

#include <liblog/log.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QHash>
#include <QImage>
#include <QMap>
#include <QNetworkReply>
#include <QPointer>
#include <QSaveFile>
#include <QStandardPaths>

#include <algorithm>

namespace {

// A file costs what it takes on disk: whole blocks, and its name and inode
// beside them, so that many tiny pictures count as what they hold.
constexpr qint64 kDiskBlock = 4096;
constexpr qint64 kEntryCost = 256;

qint64 diskCost(qint64 size)
{
    return (qMax<qint64>(size, 0) + kDiskBlock - 1) / kDiskBlock * kDiskBlock + kEntryCost;
}

bool isPowerOfTwo(quint64 n)
{
    return n != 0 && (n & (n - 1)) == 0;
}

QString md5Hex(const QString &text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

struct Pending {
    QUrl url;
    QByteArray token;  // empty: no header
    QPointer<NetworkRequest> request;  // null while waiting for a free slot
};

}  // namespace

class NetworkImagesCachePrivate
{
public:
    explicit NetworkImagesCachePrivate(NetworkImagesCache *q) : q(q) {}

    void startWaiting();
    void send(const QString &file);
    void onRequestFinished(const QString &file, const QPointer<NetworkRequest> &request);
    bool writeFile(const QString &file, const QByteArray &body);

    // The folder's files by their last use, oldest first; read from the
    // disk (their modification times) on first use, kept up to date after.
    void index();
    void used(const QString &file);
    void stored(const QString &file, qint64 size);
    void forget(const QString &file);
    void evict(const QString &keep);

    struct Entry {
        qint64 cost = 0;
        quint64 order = 0;  // key in byUse
    };

    NetworkImagesCache *q;
    QString folder;
    bool indexed = false;
    QHash<QString, Entry> files;     // cache file -> its cost and place
    QMap<quint64, QString> byUse;    // use order -> cache file
    quint64 nextOrder = 1;
    qint64 bytes = 0;                // sum of the costs
    quint64 evicted = 0;             // files removed for the bound, since the start
    QHash<QString, Pending> pending;  // cache file -> download
    QStringList waiting;              // cache files in request order
    int active = 0;
    int maxParallel = 4;
};

NetworkImagesCache *NetworkImagesCache::instance()
{
    static NetworkImagesCache *cache = new NetworkImagesCache;
    return cache;
}

NetworkImagesCache::NetworkImagesCache(QObject *parent, const QString &folder)
    : QObject(parent), d(new NetworkImagesCachePrivate(this))
{
    d->folder = folder.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::CacheLocation)
                                       + QStringLiteral("/srvimg/")
                                 : folder;
    if (!d->folder.endsWith(QLatin1Char('/')))
        d->folder += QLatin1Char('/');
}

NetworkImagesCache::~NetworkImagesCache()
{
    for (const Pending &p : qAsConst(d->pending)) {
        if (p.request)
            p.request->deleteLater();
    }
    delete d;
}

QString NetworkImagesCache::folder() const
{
    return d->folder;
}

bool NetworkImagesCache::isValidUrl(const QUrl &url)
{
    return !url.host().isEmpty() && !url.path().isEmpty();
}

bool NetworkImagesCache::isSameOrigin(const QUrl &a, const QUrl &b)
{
    if (!a.isValid() || !b.isValid() || a.host().isEmpty())
        return false;
    const QString scheme = a.scheme().toLower();
    const int defaultPort = scheme == QLatin1String("https") ? 443 : scheme == QLatin1String("http") ? 80 : -1;
    return scheme == b.scheme().toLower() && a.host().toLower() == b.host().toLower()
           && a.port(defaultPort) == b.port(defaultPort);
}

QString NetworkImagesCache::fileName(const QUrl &url) const
{
    if (!isValidUrl(url))
        return QString();
    QUrl normal(url);
    normal.setScheme(url.scheme().toLower());
    normal.setHost(url.host().toLower());
    return d->folder + md5Hex(url.host().toLower()) + QLatin1Char('/') + md5Hex(normal.toString());
}

NetworkImagesCache::ImageState NetworkImagesCache::state(const QUrl &url) const
{
    if (!isValidUrl(url))
        return NotCached;
    return stateOfFile(fileName(url));
}

NetworkImagesCache::ImageState NetworkImagesCache::stateOfFile(const QString &file) const
{
    if (file.isEmpty())
        return NotCached;
    if (d->pending.contains(file))
        return Downloading;
    return QFileInfo::exists(file) ? Cached : NotCached;
}

qint64 NetworkImagesCache::folderBound()
{
    // Workplace pictures are a few KiB to a few hundred KiB: 64 MiB hold a
    // few hundred of the larger ones, and four of the largest body a broker
    // answer may carry (16 MiB).
    return 64 * 1024 * 1024;
}

qint64 NetworkImagesCache::folderBytes() const
{
    d->index();
    return d->bytes;
}

NetworkImagesCache::ImageState NetworkImagesCache::request(const QUrl &url, const QString &token,
                                                           const QUrl &tokenOrigin)
{
    if (!isValidUrl(url))
        return NotCached;
    d->index();
    const QString file = fileName(url);
    const ImageState found = stateOfFile(file);
    if (found == Cached)
        d->used(file);
    if (found != NotCached)
        return found;
    Pending p;
    p.url = url;
    if (!token.isEmpty() && isSameOrigin(url, tokenOrigin))
        p.token = token.toLatin1();
    d->pending.insert(file, p);
    d->waiting.append(file);
    d->startWaiting();
    return NotCached;
}

void NetworkImagesCachePrivate::startWaiting()
{
    while (active < maxParallel && !waiting.isEmpty())
        send(waiting.takeFirst());
}

void NetworkImagesCachePrivate::send(const QString &file)
{
    auto it = pending.find(file);
    if (it == pending.end())
        return;
    auto *request = new NetworkRequest;
    it->request = request;
    ++active;
    QPointer<NetworkRequest> guard(request);
    QObject::connect(request, &NetworkRequest::finished, q,
                     [this, file, guard] { onRequestFinished(file, guard); });
    NetworkRequest::Params params;
    params.operation = NetworkRequest::GET;
    params.url = it->url;
    if (!it->token.isEmpty())
        params.rawHeaders.insert(QByteArrayLiteral("X-Auth-Token"), it->token);
    request->send(params);
    KSTV_LOG(LOG_DEBUG, "%s\n", request->requestToString().toUtf8().constData());
}

bool NetworkImagesCachePrivate::writeFile(const QString &file, const QByteArray &body)
{
    const QString dir = QFileInfo(file).absolutePath();
    if (!QDir().mkpath(dir))
        return false;
    // Written aside and renamed into place: a reader never sees half an image.
    QSaveFile out(file);
    if (!out.open(QIODevice::WriteOnly))
        return false;
    if (out.write(body) != body.size()) {
        out.cancelWriting();
        return false;
    }
    if (!out.commit())
        return false;
    stored(file, body.size());
    return true;
}

void NetworkImagesCachePrivate::index()
{
    if (indexed)
        return;
    indexed = true;
    struct Found {
        QString file;
        qint64 size;
        qint64 mtime;
    };
    std::vector<Found> found;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        found.push_back({info.absoluteFilePath(), info.size(), info.lastModified().toMSecsSinceEpoch()});
    }
    std::stable_sort(found.begin(), found.end(), [](const Found &a, const Found &b) { return a.mtime < b.mtime; });
    for (const Found &f : found) {
        Entry e;
        e.cost = diskCost(f.size);
        e.order = nextOrder++;
        files.insert(f.file, e);
        byUse.insert(e.order, f.file);
        bytes += e.cost;
    }
    // A folder an earlier run left past the bound shrinks at once.
    evict(QString());
}

void NetworkImagesCachePrivate::used(const QString &file)
{
    auto it = files.find(file);
    if (it == files.end())
        return;
    byUse.remove(it->order);
    it->order = nextOrder++;
    byUse.insert(it->order, file);
    // The modification time carries the order to the next run.
    QFile f(file);
    if (f.open(QIODevice::ReadOnly))
        f.setFileTime(QDateTime::currentDateTimeUtc(), QFileDevice::FileModificationTime);
}

void NetworkImagesCachePrivate::forget(const QString &file)
{
    auto it = files.find(file);
    if (it == files.end())
        return;
    byUse.remove(it->order);
    bytes -= it->cost;
    files.erase(it);
}

void NetworkImagesCachePrivate::stored(const QString &file, qint64 size)
{
    forget(file);
    Entry e;
    e.cost = diskCost(size);
    e.order = nextOrder++;
    files.insert(file, e);
    byUse.insert(e.order, file);
    bytes += e.cost;
    evict(file);
}

void NetworkImagesCachePrivate::evict(const QString &keep)
{
    const qint64 bound = NetworkImagesCache::folderBound();
    auto it = byUse.begin();
    while (bytes > bound && it != byUse.end()) {
        const QString file = it.value();
        if (file == keep) {
            ++it;
            continue;
        }
        it = byUse.erase(it);
        bytes -= files.take(file).cost;
        // Gone already (removed by hand, or by another client) counts as removed.
        QFile::remove(file);
        QDir().rmdir(QFileInfo(file).absolutePath());  // only when that host has no picture left
        if (isPowerOfTwo(++evicted))
            KSTV_LOG(LOG_WARNING,
                     "Workplace pictures: the folder %s went past its %lld bytes; the least recently used "
                     "picture was removed (%llu so far)\n",
                     folder.toUtf8().constData(), static_cast<long long>(bound),
                     static_cast<unsigned long long>(evicted));
    }
}

void NetworkImagesCachePrivate::onRequestFinished(const QString &file, const QPointer<NetworkRequest> &request)
{
    const Pending p = pending.take(file);
    --active;
    bool ok = false;
    if (request) {
        KSTV_LOG(LOG_DEBUG, "%s\n", request->replyToString(NetworkRequest::NoReplyBody).toUtf8().constData());
        bool statusOk = false;
        const int status = request->httpStatusCode(&statusOk);
        if (request->reply() && request->hasBody() && !request->replyBody().isEmpty()
            && request->reply()->error() == QNetworkReply::NoError
            && statusOk && status == 200)
            ok = writeFile(file, request->replyBody());
        request->deleteLater();
    }
    Q_EMIT q->requestFinished(ok, p.url, file);
    startWaiting();
}

QPixmap NetworkImagesCache::pixmap(const QUrl &url) const
{
    if (state(url) != Cached)
        return QPixmap();
    const QString file = fileName(url);
    d->index();
    d->used(file);
    QPixmap pixmap;
    pixmap.load(file);
    return pixmap;
}

void NetworkImagesCache::setMaxParallelDownloads(int count)
{
    d->maxParallel = qMax(1, count);
    d->startWaiting();
}

int NetworkImagesCache::maxParallelDownloads() const
{
    return d->maxParallel;
}

int NetworkImagesCache::activeDownloads() const
{
    return d->active;
}

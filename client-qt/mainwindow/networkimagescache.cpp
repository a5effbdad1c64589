#include "mainwindow/networkimagescache.h"

#include "broker-api/networkrequest.h"

#include <liblog/log.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QImage>
#include <QNetworkReply>
#include <QPointer>
#include <QSaveFile>
#include <QStandardPaths>

namespace {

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

    NetworkImagesCache *q;
    QString folder;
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

NetworkImagesCache::ImageState NetworkImagesCache::request(const QUrl &url, const QString &token,
                                                           const QUrl &tokenOrigin)
{
    if (!isValidUrl(url))
        return NotCached;
    const QString file = fileName(url);
    const ImageState found = stateOfFile(file);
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
    return out.commit();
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
    QPixmap pixmap;
    pixmap.load(fileName(url));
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

#ifndef KSTV_MAINWINDOW_NETWORKIMAGESCACHE_H
#define KSTV_MAINWINDOW_NETWORKIMAGESCACHE_H

#include <QObject>
#include <QPixmap>
#include <QString>
#include <QUrl>

class NetworkImagesCachePrivate;

/**
 * Workplace images, downloaded once into the per-user cache folder
 * (<cache location>/srvimg/<md5 of host>/<md5 of URL>) and served from disk
 * afterwards. One download per cache file at a time, and at most
 * maxParallelDownloads() at once; the others wait their turn.
 *
 * The folder holds at most folderBound() bytes, each file counted by the
 * blocks it takes on disk: past it the least recently used pictures (asked
 * for or shown, in this run or an earlier one) are removed, and the log says
 * so at the 1st, 2nd, 4th... removal.
 *
 * The broker's token goes only to the broker's own origin (scheme, host and
 * port of @p tokenOrigin in request()); an image elsewhere is fetched
 * without it, and a redirect to another origin drops it (NetworkRequest).
 */
class NetworkImagesCache : public QObject
{
    Q_OBJECT
public:
    enum ImageState { NotCached = 0, Downloading = 1, Cached = 2 };
    Q_ENUM(ImageState)

    /** The process-wide cache, made on first use. */
    static NetworkImagesCache *instance();

    /** @p folder: the cache folder; empty for the per-user one. */
    explicit NetworkImagesCache(QObject *parent = nullptr, const QString &folder = QString());
    ~NetworkImagesCache() override;

    QString folder() const;
    /** Bytes the folder may take on disk. */
    static qint64 folderBound();
    /** Bytes the folder takes now, by the same count. */
    qint64 folderBytes() const;

    /** A URL with a host and a path. */
    static bool isValidUrl(const QUrl &url);
    /** Scheme, host and port equal (the port by the scheme's default when unset). */
    static bool isSameOrigin(const QUrl &a, const QUrl &b);

    /** The cache file of @p url (scheme and host compared without letter
     *  case, the rest as it is); empty for an unusable URL. */
    QString fileName(const QUrl &url) const;
    ImageState state(const QUrl &url) const;
    ImageState stateOfFile(const QString &file) const;

    /** The state found; starts (or queues) the download when NotCached.
     *  "X-Auth-Token" carries @p token only when @p url has the origin of
     *  @p tokenOrigin. */
    ImageState request(const QUrl &url, const QString &token = QString(), const QUrl &tokenOrigin = QUrl());
    /** The cached image, or a null pixmap. */
    QPixmap pixmap(const QUrl &url) const;

    void setMaxParallelDownloads(int count);
    int maxParallelDownloads() const;
    /** Downloads on the wire now (not counting the waiting ones). */
    int activeDownloads() const;

Q_SIGNALS:
    /** Once for every download started, after it ended: @p ok tells whether
     *  the file was written. */
    void requestFinished(bool ok, QUrl url, QString file);

private:
    NetworkImagesCachePrivate *d;
    friend class NetworkImagesCachePrivate;
};

#endif

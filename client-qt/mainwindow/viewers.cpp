#include "mainwindow/viewers.h"

#include <QSet>
#include <QTimer>
#include <QUrl>

class ViewerPrivate
{
public:
    explicit ViewerPrivate(Viewer *q) : q(q) {}
    Viewer *q;
};

Viewer::Viewer(QObject *parent) : QObject(parent), d(new ViewerPrivate(this)) {}

Viewer::~Viewer()
{
    delete d;
}

#define KSTV_VIEWER_SETTER(Name, member, Type)   \
    void Viewer::set##Name(Type value)           \
    {                                            \
        if (member == value)                     \
            return;                              \
        member = value;                          \
        Q_EMIT changed##Name(member);            \
    }

KSTV_VIEWER_SETTER(Uuid, m_uuid, const QString &)
KSTV_VIEWER_SETTER(ServerUrl, m_serverUrl, const QString &)
KSTV_VIEWER_SETTER(WorkplaceID, m_workplaceID, const QString &)
KSTV_VIEWER_SETTER(WorkplaceName, m_workplaceName, const QString &)
KSTV_VIEWER_SETTER(WorkplaceIdentifier, m_workplaceIdentifier, const QString &)
KSTV_VIEWER_SETTER(ConnectedUser, m_connectedUser, const QString &)
KSTV_VIEWER_SETTER(TransportID, m_transportID, const QString &)
KSTV_VIEWER_SETTER(TransportName, m_transportName, const QString &)
KSTV_VIEWER_SETTER(ViewerVersion, m_viewerVersion, const QString &)
KSTV_VIEWER_SETTER(FullScreenMode, m_fullScreenMode, bool)

#undef KSTV_VIEWER_SETTER

void Viewer::update(const KestravonBUS::ViewerFullInfo &info)
{
    setUuid(info.from_id);
    setServerUrl(info.serverUrl);
    setWorkplaceID(info.workplaceID);
    setWorkplaceName(info.workplaceName);
    setWorkplaceIdentifier(info.workplaceIdentifier);
    setConnectedUser(info.connectedUser);
    setTransportID(info.transportID);
    setTransportName(info.transportName);
    setViewerVersion(info.viewerVersion);
    setFullScreenMode(info.isFullScreenMode);
}

QString Viewer::displayUrl() const
{
    const QUrl url(m_serverUrl, QUrl::TolerantMode);
    QString text = url.host(QUrl::FullyDecoded);
    const QString path = url.path(QUrl::FullyDecoded);
    if (!path.isEmpty())
        text += path;
    return text;
}

class ViewersPrivate
{
public:
    QList<Viewer *> list;
    QSet<QObject *> watchers;
    QSet<QString> answered;
    QTimer *timer = nullptr;
};

Viewers *Viewers::instance()
{
    static Viewers viewers;
    return &viewers;
}

Viewers::Viewers(QObject *parent) : QObject(parent), d(new ViewersPrivate)
{
    d->timer = new QTimer;
    d->timer->setSingleShot(true);
    d->timer->setInterval(windowMs());
    connect(d->timer, &QTimer::timeout, this, &Viewers::onWindowEnd);
    KestravonBUS *bus = KestravonBUS::instance(true);
    connect(bus, &KestravonBUS::receivedAllBye, this, &Viewers::onBye);
    connect(bus, &KestravonBUS::receivedViewerFullInfo, this, &Viewers::onFullInfo);
}

Viewers::~Viewers()
{
    qDeleteAll(d->list);
    delete d->timer;
    delete d;
}

QList<Viewer *> *Viewers::viewers()
{
    return &d->list;
}

Viewer *Viewers::find(const QString &uuid) const
{
    for (Viewer *v : d->list) {
        if (v->getUuid() == uuid)
            return v;
    }
    return nullptr;
}

Viewer *Viewers::add(Viewer *viewer)
{
    Q_EMIT viewerWillAdded(viewer);
    d->list.append(viewer);
    Q_EMIT viewerDidAdded(viewer);
    return viewer;
}

Viewer *Viewers::findOrCreate(const QString &uuid, bool *created)
{
    if (Viewer *v = find(uuid)) {
        if (created)
            *created = false;
        return v;
    }
    auto *v = new Viewer;
    v->setUuid(uuid);
    add(v);
    if (created)
        *created = true;
    return v;
}

bool Viewers::remove(Viewer *viewer)
{
    if (!viewer || !d->list.contains(viewer))
        return false;
    Q_EMIT viewerWillRemoved(viewer);
    d->list.removeAll(viewer);
    Q_EMIT viewerDidRemoved(viewer);
    viewer->deleteLater();
    return true;
}

bool Viewers::remove(const QString &uuid)
{
    Viewer *v = find(uuid);
    return v ? remove(v) : false;
}

void Viewers::watch(QObject *watcher)
{
    if (!watcher || d->watchers.contains(watcher))
        return;
    d->watchers.insert(watcher);
    connect(watcher, &QObject::destroyed, this, [this, watcher] { unwatch(watcher); });
    refresh();
}

void Viewers::unwatch(QObject *watcher)
{
    disconnect(watcher, &QObject::destroyed, this, nullptr);
    d->watchers.remove(watcher);
    if (d->watchers.isEmpty()) {
        d->timer->stop();
        d->answered.clear();
    }
}

bool Viewers::isWatched() const
{
    return !d->watchers.isEmpty();
}

bool Viewers::isWindowOpen() const
{
    return d->timer->isActive();
}

void Viewers::refresh()
{
    if (d->timer->isActive())
        return;
    d->answered.clear();
    d->timer->start();
    KestravonBUS::instance(true)->getFullInfo(QString());
}

void Viewers::onFullInfo(const KestravonBUS::ViewerFullInfo &info)
{
    if (!d->timer->isActive())
        return;
    d->answered.insert(info.from_id);
    if (Viewer *v = find(info.from_id)) {
        v->update(info);
        return;
    }
    auto *v = new Viewer;
    v->update(info);
    add(v);
}

void Viewers::onBye(const KestravonBUS::AllBye &bye)
{
    d->answered.remove(bye.from_id);
    if (Viewer *v = find(bye.from_id))
        remove(v);
}

void Viewers::onWindowEnd()
{
    QList<Viewer *> gone;
    if (d->watchers.isEmpty()) {
        gone = d->list;
    } else {
        for (Viewer *v : qAsConst(d->list)) {
            if (!d->answered.contains(v->getUuid()))
                gone.append(v);
        }
    }
    for (Viewer *v : qAsConst(gone))
        remove(v);
    d->answered.clear();
    if (!d->watchers.isEmpty())
        refresh();
}

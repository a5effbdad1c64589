#ifndef KSTV_MAINWINDOW_VIEWERS_H
#define KSTV_MAINWINDOW_VIEWERS_H

#include "bus/kestravonbus.h"

#include <QList>
#include <QObject>
#include <QString>

class ViewerPrivate;
class ViewersPrivate;

/** One running viewer as its answers on the bus describe it. A setter
 *  stores a different value and emits the property's change signal. */
class Viewer : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString Uuid READ getUuid WRITE setUuid NOTIFY changedUuid)
    Q_PROPERTY(QString ServerUrl READ getServerUrl WRITE setServerUrl NOTIFY changedServerUrl)
    Q_PROPERTY(QString WorkplaceID READ getWorkplaceID WRITE setWorkplaceID NOTIFY changedWorkplaceID)
    Q_PROPERTY(QString WorkplaceName READ getWorkplaceName WRITE setWorkplaceName NOTIFY changedWorkplaceName)
    Q_PROPERTY(QString WorkplaceIdentifier READ getWorkplaceIdentifier WRITE setWorkplaceIdentifier NOTIFY changedWorkplaceIdentifier)
    Q_PROPERTY(QString ConnectedUser READ getConnectedUser WRITE setConnectedUser NOTIFY changedConnectedUser)
    Q_PROPERTY(QString TransportID READ getTransportID WRITE setTransportID NOTIFY changedTransportID)
    Q_PROPERTY(QString TransportName READ getTransportName WRITE setTransportName NOTIFY changedTransportName)
    Q_PROPERTY(QString ViewerVersion READ getViewerVersion WRITE setViewerVersion NOTIFY changedViewerVersion)
    Q_PROPERTY(bool FullScreenMode READ isFullScreenMode WRITE setFullScreenMode NOTIFY changedFullScreenMode)
public:
    explicit Viewer(QObject *parent = nullptr);
    ~Viewer() override;

    Q_INVOKABLE QString getUuid() const { return m_uuid; }
    Q_INVOKABLE QString getServerUrl() const { return m_serverUrl; }
    Q_INVOKABLE QString getWorkplaceID() const { return m_workplaceID; }
    Q_INVOKABLE QString getWorkplaceName() const { return m_workplaceName; }
    Q_INVOKABLE QString getWorkplaceIdentifier() const { return m_workplaceIdentifier; }
    Q_INVOKABLE QString getConnectedUser() const { return m_connectedUser; }
    Q_INVOKABLE QString getTransportID() const { return m_transportID; }
    Q_INVOKABLE QString getTransportName() const { return m_transportName; }
    Q_INVOKABLE QString getViewerVersion() const { return m_viewerVersion; }
    Q_INVOKABLE bool isFullScreenMode() const { return m_fullScreenMode; }

    /** Takes every field of a full-information answer, in declaration order. */
    void update(const KestravonBUS::ViewerFullInfo &info);
    /** Host and path of the server URL, decoded. */
    QString displayUrl() const;

public Q_SLOTS:
    void setUuid(const QString &value);
    void setServerUrl(const QString &value);
    void setWorkplaceID(const QString &value);
    void setWorkplaceName(const QString &value);
    void setWorkplaceIdentifier(const QString &value);
    void setConnectedUser(const QString &value);
    void setTransportID(const QString &value);
    void setTransportName(const QString &value);
    void setViewerVersion(const QString &value);
    void setFullScreenMode(bool value);

Q_SIGNALS:
    void changedUuid(QString value);
    void changedServerUrl(QString value);
    void changedWorkplaceID(QString value);
    void changedWorkplaceName(QString value);
    void changedWorkplaceIdentifier(QString value);
    void changedConnectedUser(QString value);
    void changedTransportID(QString value);
    void changedTransportName(QString value);
    void changedViewerVersion(QString value);
    void changedFullScreenMode(bool value);

private:
    ViewerPrivate *d;
    QString m_uuid, m_serverUrl, m_workplaceID, m_workplaceName, m_workplaceIdentifier, m_connectedUser,
        m_transportID, m_transportName, m_viewerVersion;
    bool m_fullScreenMode = false;
};

/**
 * The viewers running in the user's session, learned over the bus. While
 * anything watches (the connection center, an information dialog), the
 * list asks every viewer for its full information in back-to-back answer
 * windows of windowMs() and drops those that did not answer in a window;
 * a goodbye drops a viewer at once.
 */
class Viewers : public QObject
{
    Q_OBJECT
public:
    static Viewers *instance();
    ~Viewers() override;

    QList<Viewer *> *viewers();
    Viewer *find(const QString &uuid) const;
    Viewer *add(Viewer *viewer);
    Viewer *findOrCreate(const QString &uuid, bool *created = nullptr);
    bool remove(Viewer *viewer);
    bool remove(const QString &uuid);

    void watch(QObject *watcher);
    void unwatch(QObject *watcher);
    bool isWatched() const;

    /** The answer window (3000 ms). */
    static int windowMs() { return 3000; }
    bool isWindowOpen() const;

public Q_SLOTS:
    void refresh();

Q_SIGNALS:
    void viewerWillAdded(Viewer *viewer);
    void viewerDidAdded(Viewer *viewer);
    void viewerWillRemoved(Viewer *viewer);
    void viewerDidRemoved(Viewer *viewer);

private:
    explicit Viewers(QObject *parent = nullptr);
    void onFullInfo(const KestravonBUS::ViewerFullInfo &info);
    void onBye(const KestravonBUS::AllBye &bye);
    void onWindowEnd();
    ViewersPrivate *d;
    friend class ViewersPrivate;
};

#endif

// The viewer's peer on the local message bus: it answers the client's
// information requests, obeys disconnect and full-screen or window-mode
// requests, and says goodbye when the viewer ends. The wire format and the
// ZeroMQ layer are the ones the client and the bus service use
// (bus-service/protocol).
#ifndef KSTV_VIEWER_BUS_VIEWERBUS_H
#define KSTV_VIEWER_BUS_VIEWERBUS_H

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <string>

// The client's bus object has the same class name and shares the client
// library that the viewer links, so the viewer's lives in a namespace.
namespace kstv_viewer {

class KestravonBUSPrivate;

/** What the bus asks of the running viewer. Everything runs on the Qt thread. */
class ViewerBusHost
{
public:
    virtual ~ViewerBusHost() = default;
    virtual QString workplaceName() const = 0;
    virtual QString sessionName() const = 0;
    virtual QString transportName() const = 0;
    virtual bool isFullScreenMode() const = 0;
    virtual void switchToFullScreen() = 0;
    virtual void switchToWindowMode() = 0;
    /** Ends the session and the program's event loop. */
    virtual void disconnect() = 0;
};

class KestravonBUS : public QObject
{
    Q_OBJECT
public:
    /** The one object of the process; create = false deletes it and returns null. */
    static KestravonBUS *getInstance(bool create);

    explicit KestravonBUS(QObject *parent = nullptr);
    ~KestravonBUS() override;

    void setServerUrl(const QString &value);
    void setWorkplaceID(const QString &value);
    void setConnectedUser(const QString &value);
    void setTransportID(const QString &value);
    /** Whom requests go to; not owned. Without a host nothing is obeyed and no full information is sent. */
    void setHost(ViewerBusHost *host);
    /** Endpoints used by the next start(); the bus's fixed ones by default. */
    void setEndpoints(const std::string &frontSub, const std::string &backPub);

    bool isRunning() const;
    /** This viewer's peer id on the bus. */
    QString ownId() const;

    bool sendMsg(const QString &topic, const QString &message);
    /** The goodbye on from/<bus id>/viewer/<id>/ (all/ for an empty id); false while not running. */
    bool sendBye(const QString &id);

public Q_SLOTS:
    void start(const QString &kstvBusId);
    void stop();
    void processMsg(QStringList msg);

private:
    void checkTransport();
    friend class KestravonBUSPrivate;
    KestravonBUSPrivate *d;
};

} // namespace kstv_viewer

#endif

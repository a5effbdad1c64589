#ifndef KESTRAVONBUS_H
#define KESTRAVONBUS_H

#include <string>

#include <QMetaType>
#include <QObject>
#include <QString>
#include <QStringList>

class KestravonBUSPrivate;

/**
 * The client's peer on the local message bus: joins the bus under the login
 * session's id, sends the client's requests to one viewer or to all viewers
 * of the session, and turns the viewers' answers and goodbyes into signals.
 *
 * One process-wide object (instance()); everything runs on the Qt main
 * thread. The receive thread of the peer layer only queues processMsg().
 */
class KestravonBUS : public QObject {
    Q_OBJECT
public:
    struct AllBye {
        QString from_id;
        QString from_name;
    };
    struct ViewerInfo {
        QString from_id;
        QString serverUrl;
        QString workplaceID;
        QString connectedUser;
        QString transportID;
    };
    struct ViewerFullInfo {
        QString from_id;
        QString serverUrl;
        QString workplaceID;
        QString connectedUser;
        QString transportID;
        QString viewerVersion;
        QString workplaceName;
        QString workplaceIdentifier;
        QString transportName;
        bool isFullScreenMode = false;
    };

    explicit KestravonBUS(QObject *parent = nullptr);
    ~KestravonBUS() override;

    /** The process-wide object. create = false deletes it and returns null. */
    static KestravonBUS *instance(bool create = true);

    /**
     * Requests to the viewer whose peer id is @p uuid, or to all viewers of
     * the session for an empty one. True when handed to ZeroMQ; false while
     * the bus is not running.
     */
    bool getInfo(const QString &uuid = QString());
    bool getFullInfo(const QString &uuid = QString());
    bool disconnectViewer(const QString &uuid = QString());
    bool switchToFullScreen(const QString &uuid = QString());
    bool switchToWindowMode(const QString &uuid = QString());

    /** Publishes a prepared topic and body; false while the bus is not running. */
    bool sendMsg(const QString &topic, const QString &msg);

    /** The bus id (the session id as text); empty before start() found it. */
    static QString busId();
    /** This object's peer id on the bus. */
    QString peerId() const;
    bool isRunning() const;

    /** Endpoints used by the next start(); the bus's fixed ones by default. */
    void setEndpoints(const std::string &frontSub, const std::string &backPub);

public Q_SLOTS:
    void start();
    void stop();
    void processMsg(QStringList msg);

Q_SIGNALS:
    void receivedAllBye(KestravonBUS::AllBye info);
    void receivedViewerInfo(KestravonBUS::ViewerInfo info);
    void receivedViewerFullInfo(KestravonBUS::ViewerFullInfo info);

private:
    friend class KestravonBUSPrivate;
    KestravonBUSPrivate *d;
};

Q_DECLARE_METATYPE(KestravonBUS::AllBye)
Q_DECLARE_METATYPE(KestravonBUS::ViewerInfo)
Q_DECLARE_METATYPE(KestravonBUS::ViewerFullInfo)

#endif

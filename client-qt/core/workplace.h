#ifndef KSTV_CORE_WORKPLACE_H
#define KSTV_CORE_WORKPLACE_H

#include "core/workplacegroup.h"
#include "core/workplacetransport.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

class Server;
class WorkplaceConnection;

/**
 * One workplace of a server, as the broker lists it plus what the user chose
 * (selected and favourite transport, favourite flag). Every property has a
 * getter, a setter and a change signal that fires only on change.
 */
class Workplace : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString id READ id CONSTANT)
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
    Q_PROPERTY(QString publishedName READ publishedName WRITE setPublishedName NOTIFY publishedNameChanged)
    Q_PROPERTY(QString imgId READ imgId WRITE setImgId NOTIFY imgIdChanged)
    Q_PROPERTY(QString imgUrl READ imgUrl WRITE setImgUrl NOTIFY imgUrlChanged)
    Q_PROPERTY(QString helpUrl READ helpUrl WRITE setHelpUrl NOTIFY helpUrlChanged)
    Q_PROPERTY(bool autorun READ autorun WRITE setAutorun NOTIFY autorunChanged)
    Q_PROPERTY(bool maintenance READ maintenance WRITE setMaintenance NOTIFY maintenanceChanged)
    Q_PROPERTY(bool viewerConnected READ viewerConnected WRITE setViewerConnected NOTIFY viewerConnectedChanged)
    Q_PROPERTY(bool inUse READ inUse WRITE setInUse NOTIFY inUseChanged)
    Q_PROPERTY(bool toBeReplaced READ toBeReplaced WRITE setToBeReplaced NOTIFY toBeReplacedChanged)
    Q_PROPERTY(QString toBeReplacedText READ toBeReplacedText WRITE setToBeReplacedText NOTIFY toBeReplacedTextChanged)
    Q_PROPERTY(QString comments READ comments WRITE setComments NOTIFY commentsChanged)
    Q_PROPERTY(bool allowedShowPool READ allowedShowPool WRITE setAllowedShowPool NOTIFY allowedShowPoolChanged)
    Q_PROPERTY(QString textError READ textError WRITE setTextError NOTIFY textErrorChanged)
    Q_PROPERTY(bool restartAllowed READ restartAllowed WRITE setRestartAllowed NOTIFY restartAllowedChanged)
    Q_PROPERTY(QString apiVersion READ apiVersion WRITE setApiVersion NOTIFY apiVersionChanged)
    Q_PROPERTY(int selectedTransport READ selectedTransport WRITE setSelectedTransport NOTIFY selectedTransportChanged)
    Q_PROPERTY(bool favorite READ favorite WRITE setFavorite NOTIFY favoriteChanged)
    Q_PROPERTY(QString favoriteTransportId READ favoriteTransportId WRITE setFavoriteTransportId NOTIFY favoriteTransportIdChanged)
    Q_PROPERTY(bool stateChanging READ stateChanging WRITE setStateChanging NOTIFY stateChangingChanged)
public:
    Workplace(const QString &id, Server *server);
    ~Workplace() override;

    QString id() const { return m_id; }
    /** The owning server while it exists, else null. */
    Server *server() const;
    /** Created with the workplace, never null while it lives. */
    WorkplaceConnection *connection() const { return m_connection; }

    QString name() const { return m_name; }
    QString publishedName() const { return m_publishedName; }
    QString imgId() const { return m_imgId; }
    QString imgUrl() const { return m_imgUrl; }
    QString helpUrl() const { return m_helpUrl; }
    bool autorun() const { return m_autorun; }
    bool maintenance() const { return m_maintenance; }
    bool viewerConnected() const { return m_viewerConnected; }
    bool inUse() const { return m_inUse; }
    bool toBeReplaced() const { return m_toBeReplaced; }
    QString toBeReplacedText() const { return m_toBeReplacedText; }
    QString comments() const { return m_comments; }
    bool allowedShowPool() const { return m_allowedShowPool; }
    QString textError() const { return m_textError; }
    bool restartAllowed() const { return m_restartAllowed; }
    QString apiVersion() const { return m_apiVersion; }
    int selectedTransport() const { return m_selectedTransport; }
    bool favorite() const { return m_favorite; }
    QString favoriteTransportId() const { return m_favoriteTransportId; }
    bool stateChanging() const { return m_stateChanging; }

    void setName(const QString &value);
    void setPublishedName(const QString &value);
    void setImgId(const QString &value);
    void setImgUrl(const QString &value);
    void setHelpUrl(const QString &value);
    void setAutorun(bool value);
    void setMaintenance(bool value);
    void setViewerConnected(bool value);
    void setInUse(bool value);
    void setToBeReplaced(bool value);
    void setToBeReplacedText(const QString &value);
    void setComments(const QString &value);
    void setAllowedShowPool(bool value);
    void setTextError(const QString &value);
    void setRestartAllowed(bool value);
    void setApiVersion(const QString &value);
    void setSelectedTransport(int value);
    void setFavorite(bool value);
    void setFavoriteTransportId(const QString &value);
    void setStateChanging(bool value);

    WorkplaceGroup group() const { return m_group; }
    void setGroup(const WorkplaceGroup &group);
    QList<WorkplaceTransport> transports() const { return m_transports; }
    void setTransports(const QList<WorkplaceTransport> &transports);

    /** publishedName when not empty, else name. */
    QString displayName() const;
    /** imgUrl resolved against the server's full URL. */
    QUrl imageUrl() const;
    /** "Maintenance", "In Use", "To be replaced" (translated) or empty. */
    QString statusText() const;
    /** The workplace's API version when set, else its server's (empty without server). */
    QString effectiveApiVersion() const;
    /** The transport matching @p protocol by id, type or name (letter case
     *  ignored for type and name); @p found tells whether one matched. */
    WorkplaceTransport findTransport(const QString &protocol, bool *found = nullptr) const;

    /** Marks the state as changing for @p seconds; 0 or less clears it. */
    void setStateChangingFor(int seconds);

    /** The text when it is a valid URL with a scheme, else empty. */
    static QString checkedHelpUrl(const QString &text);

Q_SIGNALS:
    void nameChanged(QString value);
    void publishedNameChanged(QString value);
    void imgIdChanged(QString value);
    void imgUrlChanged(QString value);
    void helpUrlChanged(QString value);
    void autorunChanged(bool value);
    void maintenanceChanged(bool value);
    void viewerConnectedChanged(bool value);
    void inUseChanged(bool value);
    void toBeReplacedChanged(bool value);
    void toBeReplacedTextChanged(QString value);
    void commentsChanged(QString value);
    void allowedShowPoolChanged(bool value);
    void textErrorChanged(QString value);
    void restartAllowedChanged(bool value);
    void apiVersionChanged(QString value);
    void selectedTransportChanged(int value);
    void favoriteChanged(bool value);
    void favoriteTransportIdChanged(QString value);
    void stateChangingChanged(bool value);
    void groupChanged(const WorkplaceGroup &group);
    void transportsChanged();

private:
    QString m_id;
    QPointer<Server> m_server;
    WorkplaceConnection *m_connection;
    QString m_name;
    QString m_publishedName;
    QString m_imgId;
    QString m_imgUrl;
    QString m_helpUrl;
    bool m_autorun = false;
    bool m_maintenance = false;
    bool m_viewerConnected = false;
    bool m_inUse = false;
    bool m_toBeReplaced = false;
    QString m_toBeReplacedText;
    QString m_comments;
    bool m_allowedShowPool = true;
    QString m_textError;
    bool m_restartAllowed = false;
    QString m_apiVersion;
    int m_selectedTransport = -1;
    bool m_favorite = false;
    QString m_favoriteTransportId;
    bool m_stateChanging = false;
    WorkplaceGroup m_group;
    QList<WorkplaceTransport> m_transports;
    QTimer m_stateChangingTimer;
};

#endif

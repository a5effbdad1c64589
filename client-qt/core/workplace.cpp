#include "core/workplace.h"

#include "core/server.h"
#include "core/workplaceconnection.h"

#include <QCoreApplication>

namespace {
const int kGroupType = qRegisterMetaType<WorkplaceGroup>("WorkplaceGroup");
const int kTransportType = qRegisterMetaType<WorkplaceTransport>("WorkplaceTransport");
} // namespace

Workplace::Workplace(const QString &id, Server *server)
    : QObject(nullptr), m_id(id), m_server(server), m_connection(new WorkplaceConnection(this))
{
    m_stateChangingTimer.setSingleShot(true);
    connect(&m_stateChangingTimer, &QTimer::timeout, this, [this]() { setStateChanging(false); });
}

Workplace::~Workplace() = default;

Server *Workplace::server() const
{
    return m_server.data();
}

void Workplace::setName(const QString &value)
{
    if (m_name == value)
        return;
    m_name = value;
    Q_EMIT nameChanged(m_name);
}

void Workplace::setPublishedName(const QString &value)
{
    if (m_publishedName == value)
        return;
    m_publishedName = value;
    Q_EMIT publishedNameChanged(m_publishedName);
}

void Workplace::setImgId(const QString &value)
{
    if (m_imgId == value)
        return;
    m_imgId = value;
    Q_EMIT imgIdChanged(m_imgId);
}

void Workplace::setImgUrl(const QString &value)
{
    if (m_imgUrl == value)
        return;
    m_imgUrl = value;
    Q_EMIT imgUrlChanged(m_imgUrl);
}

void Workplace::setHelpUrl(const QString &value)
{
    if (m_helpUrl == value)
        return;
    m_helpUrl = value;
    Q_EMIT helpUrlChanged(m_helpUrl);
}

void Workplace::setAutorun(bool value)
{
    if (m_autorun == value)
        return;
    m_autorun = value;
    Q_EMIT autorunChanged(m_autorun);
}

void Workplace::setMaintenance(bool value)
{
    if (m_maintenance == value)
        return;
    m_maintenance = value;
    Q_EMIT maintenanceChanged(m_maintenance);
}

void Workplace::setViewerConnected(bool value)
{
    if (m_viewerConnected == value)
        return;
    m_viewerConnected = value;
    Q_EMIT viewerConnectedChanged(m_viewerConnected);
}

void Workplace::setInUse(bool value)
{
    if (m_inUse == value)
        return;
    m_inUse = value;
    Q_EMIT inUseChanged(m_inUse);
}

void Workplace::setToBeReplaced(bool value)
{
    if (m_toBeReplaced == value)
        return;
    m_toBeReplaced = value;
    Q_EMIT toBeReplacedChanged(m_toBeReplaced);
}

void Workplace::setToBeReplacedText(const QString &value)
{
    if (m_toBeReplacedText == value)
        return;
    m_toBeReplacedText = value;
    Q_EMIT toBeReplacedTextChanged(m_toBeReplacedText);
}

void Workplace::setComments(const QString &value)
{
    if (m_comments == value)
        return;
    m_comments = value;
    Q_EMIT commentsChanged(m_comments);
}

void Workplace::setAllowedShowPool(bool value)
{
    if (m_allowedShowPool == value)
        return;
    m_allowedShowPool = value;
    Q_EMIT allowedShowPoolChanged(m_allowedShowPool);
}

void Workplace::setTextError(const QString &value)
{
    if (m_textError == value)
        return;
    m_textError = value;
    Q_EMIT textErrorChanged(m_textError);
}

void Workplace::setRestartAllowed(bool value)
{
    if (m_restartAllowed == value)
        return;
    m_restartAllowed = value;
    Q_EMIT restartAllowedChanged(m_restartAllowed);
}

void Workplace::setApiVersion(const QString &value)
{
    if (m_apiVersion == value)
        return;
    m_apiVersion = value;
    Q_EMIT apiVersionChanged(m_apiVersion);
}

void Workplace::setSelectedTransport(int value)
{
    if (m_selectedTransport == value)
        return;
    m_selectedTransport = value;
    Q_EMIT selectedTransportChanged(m_selectedTransport);
}

void Workplace::setFavorite(bool value)
{
    if (m_favorite == value)
        return;
    m_favorite = value;
    Q_EMIT favoriteChanged(m_favorite);
}

void Workplace::setFavoriteTransportId(const QString &value)
{
    if (m_favoriteTransportId == value)
        return;
    m_favoriteTransportId = value;
    Q_EMIT favoriteTransportIdChanged(m_favoriteTransportId);
}

void Workplace::setStateChanging(bool value)
{
    if (m_stateChanging == value)
        return;
    m_stateChanging = value;
    Q_EMIT stateChangingChanged(m_stateChanging);
}

void Workplace::setGroup(const WorkplaceGroup &group)
{
    if (m_group == group)
        return;
    m_group = group;
    Q_EMIT groupChanged(m_group);
}

void Workplace::setTransports(const QList<WorkplaceTransport> &transports)
{
    if (m_transports == transports)
        return;
    m_transports = transports;
    Q_EMIT transportsChanged();
}

QString Workplace::displayName() const
{
    return m_publishedName.isEmpty() ? m_name : m_publishedName;
}

QUrl Workplace::imageUrl() const
{
    const QUrl image(m_imgUrl);
    if (!m_server)
        return image;
    return m_server->fullUrl().resolved(image);
}

QString Workplace::statusText() const
{
    if (m_maintenance)
        return QCoreApplication::translate("Workplace", "Maintenance");
    if (m_inUse)
        return QCoreApplication::translate("Workplace", "In Use");
    if (m_toBeReplaced)
        return QCoreApplication::translate("Workplace", "To be replaced");
    return QString();
}

QString Workplace::effectiveApiVersion() const
{
    if (!m_apiVersion.isEmpty())
        return m_apiVersion;
    return m_server ? m_server->version() : QString();
}

WorkplaceTransport Workplace::findTransport(const QString &protocol, bool *found) const
{
    auto hit = [&](const WorkplaceTransport &t) {
        if (found)
            *found = true;
        return t;
    };
    if (!protocol.isEmpty()) {
        for (const WorkplaceTransport &t : m_transports)
            if (t.id() == protocol)
                return hit(t);
        for (const WorkplaceTransport &t : m_transports)
            if (t.type().compare(protocol, Qt::CaseInsensitive) == 0)
                return hit(t);
        for (const WorkplaceTransport &t : m_transports)
            if (t.name().compare(protocol, Qt::CaseInsensitive) == 0)
                return hit(t);
    }
    if (found)
        *found = false;
    return WorkplaceTransport();
}

void Workplace::setStateChangingFor(int seconds)
{
    m_stateChangingTimer.stop();
    if (seconds <= 0) {
        setStateChanging(false);
        return;
    }
    setStateChanging(true);
    m_stateChangingTimer.start(seconds * 1000);
}

QString Workplace::checkedHelpUrl(const QString &text)
{
    if (text.isEmpty())
        return QString();
    const QUrl url(text, QUrl::TolerantMode);
    return url.isValid() && !url.scheme().isEmpty() ? text : QString();
}

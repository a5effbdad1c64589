#include "core/servers.h"

#include "core/server.h"
#include "core/settings.h"

#include <QScopedPointer>
#include <QSettings>
#include <QUrl>

#include <liblog/log.hpp>

Servers::Servers(QObject *parent) : QObject(parent) {}

Servers *Servers::instance()
{
    static Servers servers;
    return &servers;
}

Server *Servers::server(const QString &id) const
{
    for (Server *s : m_servers) {
        if (s->id() == id)
            return s;
    }
    return nullptr;
}

Server *Servers::addServer(const QString &id, const QString &address, bool persistent)
{
    QString text = address.trimmed();
    if (!text.contains(QLatin1String("://")))
        text.prepend(QLatin1String("https://"));
    const QUrl url(text, QUrl::TolerantMode);
    Server *s = new Server(id, url.host(), persistent, this);
    s->setScheme(url.scheme().isEmpty() ? QStringLiteral("https") : url.scheme());
    s->setPort(url.port());
    s->setPath(url.path());
    s->saveToSettings();
    m_servers << s;
    Q_EMIT serverAdded(s);
    return s;
}

bool Servers::removeServer(Server *server)
{
    if (!server || !m_servers.contains(server))
        return false;
    Q_EMIT serverWillRemoved(server);
    m_servers.removeAll(server);
    Q_EMIT serverDidRemoved(server);
    if (!server->isTemporary())
        Settings::instance()->removeServer(server->id());
    server->deleteLater();
    return true;
}

void Servers::loadFromSettings()
{
    QStringList ids = Settings::instance()->serverIds();
    QStringList ordered;
    for (const QString &id : Settings::instance()->serversOrder()) {
        if (ids.removeAll(id) > 0)
            ordered << id;
    }
    ordered << ids;
    for (const QString &id : ordered) {
        if (server(id))
            continue;
        Server *s = new Server(id, QString(), true, this);
        s->loadFromSettings();
        if (s->url().isEmpty()) {
            KSTV_LOG(LOG_WARNING, "Servers: skipping server %s without address\n", qPrintable(id));
            delete s;
            continue;
        }
        m_servers << s;
        KSTV_LOG(LOG_INFO, "Servers: loaded server %s [%s]\n", qPrintable(id), qPrintable(s->fullUrlText()));
        Q_EMIT serverAdded(s);
    }
}

void Servers::clear()
{
    while (!m_servers.isEmpty()) {
        Server *s = m_servers.last();
        Q_EMIT serverWillRemoved(s);
        m_servers.removeLast();
        Q_EMIT serverDidRemoved(s);
        delete s;
    }
}

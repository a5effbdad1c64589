#include "mainwindow/serversmodel.h"

#include "core/server.h"
#include "core/servers.h"
#include "core/settings.h"

#include <liblog/log.h>

ServersModel::ServersModel(QObject *parent) : QAbstractListModel(parent)
{
    qRegisterMetaType<QPointer<Server>>("QPointer<Server>");
    Servers *all = Servers::instance();
    connect(all, &Servers::serverAdded, this, &ServersModel::onServerAdded);
    connect(all, &Servers::serverWillRemoved, this, &ServersModel::onServerWillRemoved);
    connect(all, &Servers::serverDidRemoved, this, &ServersModel::onServerDidRemoved);
}

ServersModel::~ServersModel() = default;

Server *ServersModel::serverAt(const QModelIndex &index)
{
    const QVariant v = index.data(ServerRole);
    if (v.canConvert<QPointer<Server>>())
        return v.value<QPointer<Server>>().data();
    return qobject_cast<Server *>(v.value<QObject *>());
}

void ServersModel::setServers(const QList<Server *> *servers)
{
    beginResetModel();
    m_servers = servers;
    m_rows = servers ? servers->size() : 0;
    m_removing = false;
    endResetModel();
}

int ServersModel::rowCount(const QModelIndex &parent) const
{
    if (parent.isValid())
        return 0;
    return m_servers ? m_rows + 1 : 1;
}

int ServersModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : 1;
}

QVariant ServersModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid())
        return QVariant();
    const int row = index.row();
    if (!m_servers)
        return row == 0 && role == Qt::DisplayRole ? QVariant(QStringLiteral("+")) : QVariant();
    if (row < 0 || row > m_rows)
        return QVariant();
    if (row == m_rows) {
        if (role == Qt::DisplayRole)
            return QStringLiteral("+");
        if (role == ServerIdRole)
            return QString(QLatin1String(""));
        return QVariant();
    }
    if (row >= m_servers->size())
        return QVariant();
    Server *server = m_servers->at(row);
    if (!server)
        return QVariant();
    switch (role) {
    case Qt::DisplayRole: return server->fullUrlText();
    case ServerRole: return QVariant::fromValue(QPointer<Server>(server));
    case ServerIdRole: return server->id();
    default: return QVariant();
    }
}

void ServersModel::onServerAdded(Server *server)
{
    if (!m_servers)
        return;
    const int row = m_servers->indexOf(server);
    if (row < 0 || row != m_rows)
        return;
    beginInsertRows(QModelIndex(), row, row);
    ++m_rows;
    endInsertRows();
}

void ServersModel::onServerWillRemoved(Server *server)
{
    if (!m_servers)
        return;
    const int row = m_servers->indexOf(server);
    if (row < 0 || row >= m_rows)
        return;
    beginRemoveRows(QModelIndex(), row, row);
    m_removing = true;
}

void ServersModel::onServerDidRemoved(Server *)
{
    if (!m_servers || !m_removing)
        return;
    m_removing = false;
    --m_rows;
    endRemoveRows();
}

ServersSortFilterProxyModel::ServersSortFilterProxyModel(QObject *parent)
    : QSortFilterProxyModel(parent), m_serversOrder(new QStringList)
{
    Servers *all = Servers::instance();
    connect(all, &Servers::serverAdded, this, &ServersSortFilterProxyModel::onServerAdded);
    connect(all, &Servers::serverWillRemoved, this, &ServersSortFilterProxyModel::onServerWillRemoved);
    loadServersOrder();
}

ServersSortFilterProxyModel::~ServersSortFilterProxyModel()
{
    delete m_serversOrder;
}

void ServersSortFilterProxyModel::loadServersOrder()
{
    *m_serversOrder = Settings::instance()->serversOrder();
    bool changed = false;

    const int before = m_serversOrder->size();
    m_serversOrder->removeDuplicates();
    if (const int removed = before - m_serversOrder->size()) {
        KSTV_LOG(LOG_WARNING, "Servers order list - removed duplicates: %d\n", removed);
        changed = true;
    }
    for (int i = 0; i < m_serversOrder->size();) {
        const QString id = m_serversOrder->at(i);
        if (!Servers::instance()->server(id)) {
            KSTV_LOG(LOG_WARNING, "Servers order list - removed unknown Server: %s\n", id.toUtf8().constData());
            m_serversOrder->removeAt(i);
            changed = true;
        } else {
            ++i;
        }
    }
    for (Server *server : Servers::instance()->servers()) {
        if (server && !m_serversOrder->contains(server->id())) {
            KSTV_LOG(LOG_WARNING, "Servers order list - added missed Server: %s\n",
                     server->id().toUtf8().constData());
            m_serversOrder->append(server->id());
            changed = true;
        }
    }
    if (changed)
        Settings::instance()->setServersOrder(*m_serversOrder);
}

bool ServersSortFilterProxyModel::lessThan(const QModelIndex &left, const QModelIndex &right) const
{
    const QVariant l = left.model() ? left.data(sortRole()) : QVariant();
    const QVariant r = right.model() ? right.data(sortRole()) : QVariant();
    if (!l.isValid())
        return false;
    if (!r.isValid())
        return true;
    if (l.type() != QVariant::String)
        return QSortFilterProxyModel::lessThan(left, right);
    const QString lt = l.toString();
    const QString rt = r.toString();
    if (lt.isEmpty())
        return false;
    if (rt.isEmpty())
        return true;
    // New ids join the order at its end (in memory; saved with the next change).
    int li = m_serversOrder->indexOf(lt);
    if (li < 0) {
        m_serversOrder->append(lt);
        li = m_serversOrder->size() - 1;
    }
    int ri = m_serversOrder->indexOf(rt);
    if (ri < 0) {
        m_serversOrder->append(rt);
        ri = m_serversOrder->size() - 1;
    }
    return li < ri;
}

void ServersSortFilterProxyModel::onServerAdded(Server *server)
{
    if (!server)
        return;
    if (!m_serversOrder->contains(server->id()))
        m_serversOrder->append(server->id());
    Settings::instance()->setServersOrder(*m_serversOrder);
}

void ServersSortFilterProxyModel::onServerWillRemoved(Server *server)
{
    if (!server)
        return;
    m_serversOrder->removeAll(server->id());
    Settings::instance()->setServersOrder(*m_serversOrder);
}

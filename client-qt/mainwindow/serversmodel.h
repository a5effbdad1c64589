#ifndef KSTV_MAINWINDOW_SERVERSMODEL_H
#define KSTV_MAINWINDOW_SERVERSMODEL_H

#include "core/server.h"

#include <QAbstractListModel>
#include <QList>
#include <QPointer>
#include <QSortFilterProxyModel>
#include <QStringList>


/** The client's servers as a one-column list, plus a last row that stands
 *  for the "add a server" tile. */
class ServersModel : public QAbstractListModel
{
    Q_OBJECT
public:
    enum Role { ServerRole = Qt::UserRole + 1, ServerIdRole = Qt::UserRole + 2 };

    explicit ServersModel(QObject *parent = nullptr);
    ~ServersModel() override;

    /** The collection's list (not owned); the page sets it after creating
     *  the model and clears it (null) on exit. */
    void setServers(const QList<Server *> *servers);
    const QList<Server *> *servers() const { return m_servers; }

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

    /** The live server a model index names through ServerRole, or null. */
    static Server *serverAt(const QModelIndex &index);

public Q_SLOTS:
    void onServerAdded(Server *server);
    void onServerWillRemoved(Server *server);
    void onServerDidRemoved(Server *server);

private:
    const QList<Server *> *m_servers = nullptr;
    int m_rows = 0;  // server rows announced so far (the list changes just before its signals)
    bool m_removing = false;
};

Q_DECLARE_METATYPE(QPointer<Server>)

/**
 * Sorts the servers into the order the client first learned of them, kept
 * under MainWindow/ServersOrder: a new server goes last, a removed one drops
 * out. A stored order with duplicates, unknown ids or missing servers is
 * repaired once, logged and written back.
 */
class ServersSortFilterProxyModel : public QSortFilterProxyModel
{
    Q_OBJECT
public:
    explicit ServersSortFilterProxyModel(QObject *parent = nullptr);
    ~ServersSortFilterProxyModel() override;

    QStringList serversOrder() const { return *m_serversOrder; }

public Q_SLOTS:
    void onServerAdded(Server *server);
    void onServerWillRemoved(Server *server);

protected:
    bool lessThan(const QModelIndex &left, const QModelIndex &right) const override;

private:
    void loadServersOrder();
    QStringList *m_serversOrder;
};

#endif

#ifndef KSTV_MAINWINDOW_WORKPLACESMODEL_H
#define KSTV_MAINWINDOW_WORKPLACESMODEL_H

#include "core/workplacegroup.h"

#include "core/workplace.h"

#include <QAbstractTableModel>
#include <QList>
#include <QPointer>
#include <QSortFilterProxyModel>


/**
 * One server's workplace list as a six-column table. The model keeps no
 * copy: it points to the list the Server owns, follows the server's add and
 * remove signals (connected by the page) and turns workplace property
 * changes into dataChanged for one cell or the whole row.
 */
class WorkplacesModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    enum Column { Name = 0, Favorite = 1, Status = 2, Protocol = 3, Group = 4, Support = 5, ColumnCount = 6 };
    enum Role { WorkplaceRole = Qt::UserRole + 1, SortRole = Qt::UserRole + 2 };

    explicit WorkplacesModel(QObject *parent = nullptr);
    ~WorkplacesModel() override;

    /** Attaches the model to a server's list; null detaches it. */
    void setWorkplaces(const QList<Workplace *> *workplaces);
    /** Drops the list without reading it: its server is being destroyed. */
    void forgetWorkplaces();
    const QList<Workplace *> *workplaces() const { return m_workplaces; }

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;

    /** Not changing state, not in maintenance, not to be replaced, allowed to show. */
    static bool isUsable(const Workplace *workplace);
    /** The live workplace that an index's WorkplaceRole names, or null. */
    static Workplace *workplaceAt(const QModelIndex &index);
    /** The help URL when it may be opened: a valid http or https URL. */
    static QString safeHelpUrl(const QString &text);

public Q_SLOTS:
    void onWorkplaceAdded(Workplace *workplace);
    void onWorkplaceWillRemoved(Workplace *workplace);
    void onWorkplaceDidRemoved(Workplace *workplace);

private:
    void watch(Workplace *workplace);
    void notify(Workplace *workplace, int column);  // -1: the whole row

    const QList<Workplace *> *m_workplaces = nullptr;
    // The rows announced so far: the server changes its list just before
    // it signals, and views must see the old count until the change ends.
    int m_rows = 0;
    bool m_removing = false;
};

Q_DECLARE_METATYPE(QPointer<Workplace>)

class WorkplacesSortFilterProxyModelPrivate;

/** The page's group filter: all workplaces, favourites only, or one group. */
class WorkplacesSortFilterProxyModel : public QSortFilterProxyModel
{
    Q_OBJECT
public:
    explicit WorkplacesSortFilterProxyModel(QObject *parent = nullptr);
    ~WorkplacesSortFilterProxyModel() override;

    void showAllWorkplaces();
    void showFavoritesOnly();
    void showGroupOnly(const WorkplaceGroup &group);

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex &sourceParent) const override;

private:
    WorkplacesSortFilterProxyModelPrivate *d;
};

#endif

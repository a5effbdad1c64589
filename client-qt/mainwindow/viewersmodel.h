#ifndef KSTV_MAINWINDOW_VIEWERSMODEL_H
#define KSTV_MAINWINDOW_VIEWERSMODEL_H

#include "mainwindow/viewers.h"

#include <QAbstractTableModel>
#include <QList>
#include <QPointer>


/** The running viewers as a three-column table (URL, name, user) read
 *  straight from the Viewers list, following its signals. */
class ViewersModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    enum Role { ViewerRole = Qt::UserRole + 1, SortRole = Qt::UserRole + 2 };

    explicit ViewersModel(QObject *parent = nullptr);
    ~ViewersModel() override;

    void setViewers(QList<Viewer *> *viewers);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

    /** The live viewer an index names through ViewerRole, or null. */
    static Viewer *viewerAt(const QModelIndex &index);

public Q_SLOTS:
    void onViewerDidAdded(Viewer *viewer);
    void onViewerWillRemoved(Viewer *viewer);
    void onViewerDidRemoved(Viewer *viewer);

private:
    void watchViewer(Viewer *viewer);
    void cellChanged(Viewer *viewer, int column);

    QList<Viewer *> *m_viewers = nullptr;
    int m_rows = 0;  // rows announced so far (the list changes just before its signals)
    bool m_removing = false;
};

Q_DECLARE_METATYPE(QPointer<Viewer>)

#endif

#include "mainwindow/viewersmodel.h"

#include "mainwindow/viewers.h"

#include <QCoreApplication>
#include <QSize>

ViewersModel::ViewersModel(QObject *parent) : QAbstractTableModel(parent)
{
    qRegisterMetaType<QPointer<Viewer>>("QPointer<Viewer>");
}

ViewersModel::~ViewersModel()
{
    if (m_viewers) {
        for (Viewer *v : *m_viewers)
            disconnect(v, nullptr, this, nullptr);
    }
}

Viewer *ViewersModel::viewerAt(const QModelIndex &index)
{
    const QVariant v = index.data(ViewerRole);
    if (v.canConvert<QPointer<Viewer>>())
        return v.value<QPointer<Viewer>>().data();
    return qobject_cast<Viewer *>(v.value<QObject *>());
}

void ViewersModel::setViewers(QList<Viewer *> *viewers)
{
    beginResetModel();
    if (m_viewers) {
        for (Viewer *v : *m_viewers)
            disconnect(v, nullptr, this, nullptr);
    }
    m_viewers = viewers;
    m_rows = m_viewers ? m_viewers->size() : 0;
    m_removing = false;
    if (m_viewers) {
        for (Viewer *v : *m_viewers)
            watchViewer(v);
    }
    endResetModel();
}

void ViewersModel::watchViewer(Viewer *viewer)
{
    connect(viewer, &Viewer::changedServerUrl, this, [this, viewer] { cellChanged(viewer, 0); });
    connect(viewer, &Viewer::changedWorkplaceName, this, [this, viewer] { cellChanged(viewer, 1); });
    connect(viewer, &Viewer::changedConnectedUser, this, [this, viewer] { cellChanged(viewer, 2); });
}

void ViewersModel::cellChanged(Viewer *viewer, int column)
{
    if (!m_viewers)
        return;
    const int row = m_viewers->indexOf(viewer);
    if (row < 0 || row >= m_rows)
        return;
    const QModelIndex cell = index(row, column);
    Q_EMIT dataChanged(cell, cell, {});
}

int ViewersModel::rowCount(const QModelIndex &parent) const
{
    if (parent.isValid() || !m_viewers)
        return 0;
    return m_rows;
}

int ViewersModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : 3;
}

Qt::ItemFlags ViewersModel::flags(const QModelIndex &index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsSelectable | Qt::ItemIsEnabled;
}

bool ViewersModel::setData(const QModelIndex &, const QVariant &, int)
{
    return false;
}

QVariant ViewersModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QVariant();
    switch (section) {
    case 0: return QCoreApplication::translate("ViewersModel", "URL");
    case 1: return QCoreApplication::translate("ViewersModel", "Name");
    case 2: return QCoreApplication::translate("ViewersModel", "User");
    default: return QVariant();
    }
}

QVariant ViewersModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid())
        return QVariant();
    if (role == Qt::SizeHintRole)
        return QSize(24, 24);
    if (!m_viewers || index.row() < 0 || index.row() >= m_rows || index.row() >= m_viewers->size())
        return QVariant();
    Viewer *v = m_viewers->at(index.row());
    if (role == ViewerRole)
        return QVariant::fromValue(QPointer<Viewer>(v));
    if (role != Qt::DisplayRole && role != SortRole)
        return QVariant();
    switch (index.column()) {
    case 0: return v->displayUrl();
    case 1: return v->getWorkplaceName();
    case 2: return v->getConnectedUser();
    default: return QVariant();
    }
}

void ViewersModel::onViewerDidAdded(Viewer *viewer)
{
    if (!m_viewers)
        return;
    const int row = m_viewers->indexOf(viewer);
    if (row < 0 || row != m_rows)
        return;
    beginInsertRows(QModelIndex(), row, row);
    ++m_rows;
    endInsertRows();
    watchViewer(viewer);
}

void ViewersModel::onViewerWillRemoved(Viewer *viewer)
{
    if (!m_viewers)
        return;
    const int row = m_viewers->indexOf(viewer);
    if (row < 0 || row >= m_rows)
        return;
    beginRemoveRows(QModelIndex(), row, row);
    m_removing = true;
    disconnect(viewer, nullptr, this, nullptr);
}

void ViewersModel::onViewerDidRemoved(Viewer *)
{
    if (!m_viewers || !m_removing)
        return;
    m_removing = false;
    --m_rows;
    endRemoveRows();
}

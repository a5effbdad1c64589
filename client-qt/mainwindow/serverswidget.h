#ifndef KSTV_MAINWINDOW_SERVERSWIDGET_H
#define KSTV_MAINWINDOW_SERVERSWIDGET_H

#include "mainwindow/serversmodel.h"

#include <QPointer>
#include <QStyledItemDelegate>
#include <QWidget>

class Server;
class Ui_ServersWidget;

/** Paints nothing; every row's editor is its tile (the last one the add tile). */
class ServerItemDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    explicit ServerItemDelegate(QObject *parent = nullptr);
    ~ServerItemDelegate() override;

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QWidget *createEditor(QWidget *parent, const QStyleOptionViewItem &option, const QModelIndex &index) const override;

Q_SIGNALS:
    void connectToServer(Server *server);
};

/** The main window's first page: a grid of server tiles in the saved order
 *  and the tile for adding a server. */
class ServersWidget : public QWidget
{
    Q_OBJECT
public:
    explicit ServersWidget(QWidget *parent = nullptr);
    ~ServersWidget() override;

    Ui_ServersWidget *form() const { return ui; }
    ServersModel *model() const { return m_model; }
    ServersSortFilterProxyModel *proxy() const { return m_proxy; }

Q_SIGNALS:
    void connectToServer(Server *server);

public Q_SLOTS:
    void updateStyle();
    void onServersModelRowsInserted(const QModelIndex &parent, int first, int last);

private:
    Ui_ServersWidget *ui;
    ServersModel *m_model = nullptr;
    QPointer<ServersSortFilterProxyModel> m_proxy;
};

#endif

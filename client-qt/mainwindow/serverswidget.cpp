#include "mainwindow/serverswidget.h"

#include "ui_serverswidget.h"

#include "core/servers.h"
#include "core/styles.h"
#include "mainwindow/accessibility.h"
#include "mainwindow/serveritemwidget.h"
#include "mainwindow/serversmodel.h"

#include <QAbstractButton>
#include <QScrollBar>

ServerItemDelegate::ServerItemDelegate(QObject *parent) : QStyledItemDelegate(parent) {}

ServerItemDelegate::~ServerItemDelegate() = default;

void ServerItemDelegate::paint(QPainter *, const QStyleOptionViewItem &, const QModelIndex &) const {}

QSize ServerItemDelegate::sizeHint(const QStyleOptionViewItem &, const QModelIndex &) const
{
    return QSize(426, 362);
}

QWidget *ServerItemDelegate::createEditor(QWidget *parent, const QStyleOptionViewItem &,
                                          const QModelIndex &index) const
{
    if (index.model() && index.row() + 1 == index.model()->rowCount(index.parent()))
        return new ServerAddItemWidget(parent);
    auto *tile = new ServerItemWidget(parent);
    connect(tile, &ServerItemWidget::connectToServer, this, &ServerItemDelegate::connectToServer);
    tile->setServer(ServersModel::serverAt(index));
    return tile;
}

ServersWidget::ServersWidget(QWidget *parent) : QWidget(parent), ui(new Ui_ServersWidget)
{
    ui->setupUi(this);
    QListView *view = ui->listView;
    Accessibility::exposeItemWidgets(view);
    view->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    view->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    view->horizontalScrollBar()->setSingleStep(20);
    view->verticalScrollBar()->setSingleStep(20);
    updateStyle();
    view->setCornerWidget(new QWidget);
    m_model = new ServersModel(this);
    m_model->setServers(&Servers::instance()->serverList());
    m_proxy = new ServersSortFilterProxyModel(this);
    m_proxy->setSourceModel(m_model);
    m_proxy->setSortRole(ServersModel::ServerIdRole);
    view->setModel(m_proxy);
    auto *delegate = new ServerItemDelegate(view);
    view->setItemDelegate(delegate);
    for (int row = 0; row < m_proxy->rowCount(); ++row)
        view->openPersistentEditor(m_proxy->index(row, 0));
    connect(Styles::instance(), &Styles::styleChanged, this, &ServersWidget::updateStyle);
    connect(m_proxy, &QAbstractItemModel::rowsInserted, this, &ServersWidget::onServersModelRowsInserted);
    connect(delegate, &ServerItemDelegate::connectToServer, this, &ServersWidget::connectToServer);
    m_proxy->sort(0, Qt::AscendingOrder);
    Accessibility::setName(view, "ServersWidget", QT_TRANSLATE_NOOP("ServersWidget", "Servers"));
    // Enter on a tile does what its big button does: Connect, or Add Server.
    Accessibility::openOnEnter(view, [view](const QModelIndex &index) {
        QWidget *tile = view->indexWidget(index.sibling(index.row(), 0));
        for (const char *name : {"connectButton", "addButton"}) {
            if (auto *button = tile ? tile->findChild<QAbstractButton *>(QLatin1String(name)) : nullptr) {
                button->click();
                return;
            }
        }
    });
}

ServersWidget::~ServersWidget()
{
    ui->listView->setModel(nullptr);
    m_model->setServers(nullptr);
    delete ui;
}

void ServersWidget::onServersModelRowsInserted(const QModelIndex &, int first, int last)
{
    for (int row = first; row <= last; ++row)
        ui->listView->openPersistentEditor(m_proxy->index(row, 0));
}

void ServersWidget::updateStyle()
{
    if (Style *style = Styles::currentStyle()) {
        style->applyWidgetStyleSheet(ui->listView->horizontalScrollBar());
        style->applyWidgetStyleSheet(ui->listView->verticalScrollBar());
    }
}

#include "mainwindow/connectioncenterdialog.h"

#include "ui_connectioncenterdialog.h"

#include "bus/kestravonbus.h"
#include "mainwindow/accessibility.h"
#include "mainwindow/systemtrayicon.h"
#include "mainwindow/viewerinfodialog.h"
#include "mainwindow/viewers.h"
#include "mainwindow/viewersmodel.h"

#include <QHeaderView>
#include <QItemSelectionModel>
#include <QPointer>
#include <QScrollBar>
#include <QSortFilterProxyModel>

namespace {
QPointer<ConnectionCenterDialog> &registered()
{
    static QPointer<ConnectionCenterDialog> dialog;
    return dialog;
}
}  // namespace

class ConnectionCenterDialogPrivate
{
public:
    Ui_ConnectionCenterDialog ui;
    ViewersModel *model = nullptr;
    QPointer<QSortFilterProxyModel> proxy;
    QPointer<QItemSelectionModel> selection;
    QPointer<Viewer> current;
};

ConnectionCenterDialog::ConnectionCenterDialog(QWidget *parent)
    : QDialog(parent, Qt::Window), LocalizationInterface(), StyleInterface(this), d(new ConnectionCenterDialogPrivate)
{
    setAttribute(Qt::WA_DeleteOnClose);
    registered() = this;
    d->ui.setupUi(this);
    setCurrentViewer(nullptr);
    d->model = new ViewersModel(this);
    d->proxy = new QSortFilterProxyModel(this);
    d->proxy->setDynamicSortFilter(true);
    d->proxy->setSortRole(ViewersModel::SortRole);
    d->proxy->setSourceModel(d->model);
    d->selection = new QItemSelectionModel(d->proxy, this);

    QTreeView *tree = d->ui.treeView;
    tree->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    tree->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    tree->horizontalScrollBar()->setSingleStep(20);
    tree->verticalScrollBar()->setSingleStep(20);
    tree->setCornerWidget(new QWidget);
    tree->setItemsExpandable(false);
    tree->setRootIsDecorated(false);
    tree->setSortingEnabled(true);
    tree->setAllColumnsShowFocus(true);
    tree->setModel(d->proxy);
    tree->setSelectionModel(d->selection);
    tree->setSelectionBehavior(QAbstractItemView::SelectRows);
    Styles::setStyledItemDelegate(tree);
    tree->setEditTriggers(QAbstractItemView::AllEditTriggers);
    tree->header()->resizeSections(QHeaderView::ResizeToContents);
    tree->sortByColumn(0, Qt::AscendingOrder);
    tree->setColumnWidth(0, 160);
    tree->setColumnWidth(1, 160);

    Viewers *all = Viewers::instance();
    d->model->setViewers(all->viewers());
    connect(d->selection, &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex &current) { setCurrentViewer(ViewersModel::viewerAt(current)); });
    connect(all, &Viewers::viewerDidAdded, d->model, &ViewersModel::onViewerDidAdded);
    connect(all, &Viewers::viewerWillRemoved, d->model, &ViewersModel::onViewerWillRemoved);
    connect(all, &Viewers::viewerDidRemoved, d->model, &ViewersModel::onViewerDidRemoved);
    auto showInfo = [](const QModelIndex &index) {
        if (Viewer *v = ViewersModel::viewerAt(index))
            ViewerInfoDialog::showFor(v);
    };
    connect(tree, &QAbstractItemView::doubleClicked, this, showInfo);
    Accessibility::openOnEnter(tree, showInfo);

    setAttribute(Qt::WA_DeleteOnClose);
    retranslate();
    updateStyle();

    connect(d->ui.bDisconnect, &QPushButton::clicked, this, [this] {
        if (Viewer *v = selectedViewer())
            KestravonBUS::instance(true)->disconnectViewer(v->getUuid());
    });
    connect(d->ui.bFullScreen, &QPushButton::clicked, this, [this] {
        if (Viewer *v = selectedViewer())
            KestravonBUS::instance(true)->switchToFullScreen(v->getUuid());
    });
    connect(d->ui.bWindowMode, &QPushButton::clicked, this, [this] {
        if (Viewer *v = selectedViewer())
            KestravonBUS::instance(true)->switchToWindowMode(v->getUuid());
    });
    connect(d->ui.bProperties, &QPushButton::clicked, this, [this] {
        if (Viewer *v = selectedViewer())
            ViewerInfoDialog::showFor(v);
    });
    connect(d->ui.bClose, &QPushButton::clicked, this, [this] {
        Viewers::instance()->unwatch(this);
        close();
    });
    all->watch(this);
}

ConnectionCenterDialog::~ConnectionCenterDialog()
{
    d->ui.treeView->setModel(nullptr);
    d->model->setViewers(nullptr);
    Viewers::instance()->unwatch(this);
    delete d;
}

ConnectionCenterDialog *ConnectionCenterDialog::instance()
{
    return registered();
}

ConnectionCenterDialog *ConnectionCenterDialog::showDialog()
{
    if (ConnectionCenterDialog *open = instance()) {
        SystemTrayIcon::bringToFront(open);
        return open;
    }
    auto *dialog = new ConnectionCenterDialog;
    dialog->show();
    return dialog;
}

Ui_ConnectionCenterDialog *ConnectionCenterDialog::form() const { return &d->ui; }
ViewersModel *ConnectionCenterDialog::model() const { return d->model; }
QSortFilterProxyModel *ConnectionCenterDialog::proxy() const { return d->proxy; }
QItemSelectionModel *ConnectionCenterDialog::selectionModel() const { return d->selection; }
Viewer *ConnectionCenterDialog::currentViewer() const { return d->current; }

Viewer *ConnectionCenterDialog::selectedViewer() const
{
    return d->selection ? ViewersModel::viewerAt(d->selection->currentIndex()) : nullptr;
}

void ConnectionCenterDialog::setCurrentViewer(Viewer *viewer)
{
    if (viewer && viewer == d->current)
        return;
    if (d->current)
        disconnect(d->current, nullptr, this, nullptr);
    d->current = viewer;
    auto apply = [this] {
        Viewer *v = d->current;
        const bool full = v && v->isFullScreenMode();
        d->ui.bDisconnect->setEnabled(v);
        d->ui.bFullScreen->setEnabled(v && !full);
        d->ui.bFullScreen->setVisible(!full);
        d->ui.bWindowMode->setEnabled(v && full);
        d->ui.bWindowMode->setVisible(full);
        d->ui.bProperties->setEnabled(v);
    };
    if (viewer)
        connect(viewer, &Viewer::changedFullScreenMode, this, apply);
    apply();
}

void ConnectionCenterDialog::retranslate()
{
    d->ui.retranslateUi(this);
    setWindowTitle(tr("Connection Center"));
}

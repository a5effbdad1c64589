#include "mainwindow/workplaceswidget.h"

#include "ui_workplaceswidget.h"

#include "broker-api/kestravonrestapi.h"
#include "connect/taskworkplacesupdate.h"
#include "core/propertytranslator.h"
#include "core/server.h"
#include "core/serverconnection.h"
#include "core/settings.h"
#include "core/workplace.h"
#include "mainwindow/accessibility.h"
#include "mainwindow/clientmainwindow.h"
#include "mainwindow/mainwindowhooks.h"
#include "mainwindow/waitingspinnerwidget.h"
#include "mainwindow/workplaceitemdelegates.h"
#include "mainwindow/workplacesmodel.h"

#include <liblog/log.h>

#include <QActionGroup>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <QShortcut>
#include <QStandardItemModel>
#include <QStyleOptionToolButton>
#include <QTimeLine>
#include <QTimer>
#include <QVBoxLayout>

class WorkplacesWidgetPrivate
{
public:
    explicit WorkplacesWidgetPrivate(WorkplacesWidget *q) : q(q) {}

    void buildSortMenu();
    void openEditors();
    void scheduleGroupsUpdate();
    void setLabelFlag(const char *name, bool value);
    bool serverInfoSupported() const;
    void updateRestartAction(QAction *action, Workplace *workplace);

    WorkplacesWidget *q;
    Ui_WorkplacesWidget ui;
    int viewMode = WorkplacesWidget::ListMode;
    QPointer<WorkplacesModel> model;
    QPointer<WorkplacesSortFilterProxyModel> proxy;
    QPointer<QItemSelectionModel> selectionModel;
    QPointer<WorkplaceItemIconDelegate> iconDelegate;
    QPointer<WorkplaceItemListDelegate> listDelegate;
    QPointer<Server> server;
    QPointer<QMenu> sortMenu;
    QPointer<QTimeLine> reloadAnimation;
    QPointer<PropertyTranslator> reloadToolTip;
    QPointer<WaitingSpinnerWidget> spinner;
    QPointer<QMenu> contextMenu;
    bool resizePending = false;
    bool groupsPending = false;
    QList<WorkplaceGroup> shownGroups;  // the groups the filter offers now
};

static void setUpScrolling(QAbstractItemView *view)
{
    view->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    view->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    view->horizontalScrollBar()->setSingleStep(20);
    view->verticalScrollBar()->setSingleStep(20);
}

WorkplacesWidget::WorkplacesWidget(QWidget *parent)
    : QWidget(parent), LocalizationInterface(), StyleInterface(this), d(new WorkplacesWidgetPrivate(this))
{
    MainWindowHooks::initResources();
    d->model = new WorkplacesModel(this);
    d->proxy = new WorkplacesSortFilterProxyModel(this);
    d->selectionModel = new QItemSelectionModel(d->proxy, this);
    d->ui.setupUi(this);
    Accessibility::exposeItemWidgets(d->ui.listView);

    d->spinner = new WaitingSpinnerWidget(d->ui.reloadPageSpinner, true, false);
    d->spinner->setFixedSize(24, 24);
    d->spinner->setRoundness(64);
    d->spinner->setMinimumTrailOpacity(16);
    d->spinner->setTrailFadePercentage(64);
    d->spinner->setNumberOfLines(12);
    d->spinner->setLineLength(7);
    d->spinner->setLineWidth(2);
    d->spinner->setInnerRadius(4);
    d->spinner->setRevolutionsPerSecond(1);
    auto *spinnerLayout = new QVBoxLayout(d->ui.reloadPageSpinner);
    spinnerLayout->setContentsMargins(0, 0, 0, 0);
    spinnerLayout->addWidget(d->spinner);
    new PropertyTranslator(d->spinner, QStringLiteral("toolTip"), TranslatableText("WorkplacesWidget", "Refreshing"));

    d->reloadToolTip = new PropertyTranslator(d->ui.reloadButton, QStringLiteral("toolTip"),
                                              TranslatableText("WorkplacesWidget", "Refresh"));
    d->reloadAnimation = new QTimeLine(500, this);
    d->reloadAnimation->setFrameRange(0, 180);
    d->reloadAnimation->setLoopCount(1);
    d->reloadAnimation->setEasingCurve(QEasingCurve::Linear);
    connect(d->reloadAnimation, &QTimeLine::frameChanged, d->ui.reloadButton, [this] { d->ui.reloadButton->update(); });
    connect(d->reloadAnimation, &QTimeLine::finished, this, &WorkplacesWidget::updateReloadState);

    setUpScrolling(d->ui.listView);
    setUpScrolling(d->ui.treeView);

    d->ui.viewModeListButton->setChecked(true);
    d->ui.listView->hide();
    d->ui.treeView->show();
    setViewMode(Settings::instance()->workplacesViewMode() == IconMode ? IconMode : ListMode);

    Styles::setComboBoxItemDelegate(d->ui.workGroupCombobox);
    d->buildSortMenu();
    updateStyle();

    connect(d->ui.reloadButton, &QToolButton::clicked, this, &WorkplacesWidget::updateWorkplaces);
    connect(d->ui.workGroupCombobox, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &WorkplacesWidget::onGroupFilterChanged);
    connect(d->ui.viewModeIconButton, &QToolButton::clicked, this, [this](bool checked) {
        if (checked)
            setViewMode(IconMode);
    });
    connect(d->ui.viewModeListButton, &QToolButton::clicked, this, [this](bool checked) {
        if (checked)
            setViewMode(ListMode);
    });
    connect(d->proxy, &QAbstractItemModel::rowsInserted, this, [this](const QModelIndex &, int first, int last) {
        if (d->ui.listView->model() != d->proxy)
            return;
        if (d->viewMode == IconMode) {
            for (int row = first; row <= last; ++row)
                d->ui.listView->openPersistentEditor(d->proxy->index(row, 0));
        }
        // Rows that arrive after binding size the columns again, once per batch.
        if (!d->resizePending) {
            d->resizePending = true;
            QTimer::singleShot(0, this, [this] {
                d->resizePending = false;
                if (d->ui.treeView->model())
                    d->ui.treeView->header()->resizeSections(QHeaderView::ResizeToContents);
            });
        }
    });
    connect(d->proxy, &QAbstractItemModel::layoutChanged, this, [this] {
        d->ui.treeView->sortByColumn(d->proxy->sortColumn(), d->proxy->sortOrder());
    });
    connect(d->selectionModel, &QItemSelectionModel::selectionChanged, this, &WorkplacesWidget::updateSelectionModel);
    auto *refresh = new QShortcut(QKeySequence::Refresh, this);
    refresh->setContext(Qt::WidgetWithChildrenShortcut);
    connect(refresh, &QShortcut::activated, this, &WorkplacesWidget::updateWorkplaces);
    connect(d->ui.logoutButton, &QToolButton::clicked, this, &WorkplacesWidget::logout);
    connect(d->ui.listView, &QAbstractItemView::doubleClicked, this, &WorkplacesWidget::onDoubleClicked);
    connect(d->ui.treeView, &QAbstractItemView::doubleClicked, this, &WorkplacesWidget::onDoubleClicked);
    d->ui.treeView->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(d->ui.treeView, &QWidget::customContextMenuRequested, this, [this](const QPoint &pos) {
        const QModelIndex index = d->ui.treeView->indexAt(pos);
        if (index.row() < 0 || index.column() != 0 || !index.model())
            return;
        createContextMenu(WorkplacesModel::workplaceAt(index), d->ui.treeView);
        if (d->contextMenu)
            d->contextMenu->popup(d->ui.treeView->viewport()->mapToGlobal(pos));
    });

    d->proxy->setDynamicSortFilter(true);
    d->proxy->setSortRole(WorkplacesModel::SortRole);
    d->ui.listView->setCornerWidget(new QWidget);
    d->ui.treeView->setCornerWidget(new QWidget);
    d->ui.treeView->setItemsExpandable(false);
    d->ui.treeView->setRootIsDecorated(false);
    d->ui.treeView->setAllColumnsShowFocus(true);
    d->ui.treeView->setMouseTracking(true);
    // Every row is 27 pixels high (the list delegate): the view need not ask each one.
    d->ui.treeView->setUniformRowHeights(true);
    // Fitting the columns measures the rows in view, not the whole list.
    d->ui.treeView->header()->setResizeContentsPrecision(0);
    connect(d->ui.treeView, &QAbstractItemView::viewportEntered, this, [this] {
        QWidget *viewport = d->ui.treeView->viewport();
        if (viewport->cursor().shape() == Qt::PointingHandCursor)
            viewport->unsetCursor();
    });
    d->ui.reloadButton->installEventFilter(this);
    d->ui.serverUrl->installEventFilter(this);
    d->ui.serverUrl->setAttribute(Qt::WA_Hover);
    d->ui.serverUrl->setMouseTracking(true);
    updateGroupsForServer(true);

    const char *context = "WorkplacesWidget";
    Accessibility::setName(d->ui.reloadButton, context, QT_TRANSLATE_NOOP("WorkplacesWidget", "Refresh"));
    Accessibility::setName(d->ui.viewModeIconButton, context, QT_TRANSLATE_NOOP("WorkplacesWidget", "Tiles"));
    Accessibility::setName(d->ui.viewModeListButton, context, QT_TRANSLATE_NOOP("WorkplacesWidget", "List"));
    Accessibility::setName(d->ui.sortButton, context, QT_TRANSLATE_NOOP("WorkplacesWidget", "Sort"));
    Accessibility::setName(d->ui.logoutButton, context, QT_TRANSLATE_NOOP("WorkplacesWidget", "Disconnect"));
    Accessibility::setName(d->ui.listView, context, QT_TRANSLATE_NOOP("WorkplacesWidget", "Workplaces"));
    Accessibility::setName(d->ui.treeView, context, QT_TRANSLATE_NOOP("WorkplacesWidget", "Workplaces"));
    d->ui.workGroupLabel->setBuddy(d->ui.workGroupCombobox);
    Accessibility::setName(d->ui.workGroupCombobox, context, QT_TRANSLATE_NOOP("WorkplacesWidget", "Job group"));
    for (QAbstractItemView *view : {static_cast<QAbstractItemView *>(d->ui.listView),
                                    static_cast<QAbstractItemView *>(d->ui.treeView)})
        Accessibility::openOnEnter(view, [this](const QModelIndex &index) {
            onDoubleClicked(index.sibling(index.row(), 0));
        });
}

WorkplacesWidget::~WorkplacesWidget()
{
    delete d->sortMenu;
    delete d->contextMenu;
    d->ui.listView->setModel(nullptr);
    d->ui.treeView->setModel(nullptr);
    if (d->model)
        d->model->setWorkplaces(nullptr);
    delete d;
}

Ui_WorkplacesWidget *WorkplacesWidget::form() const { return &d->ui; }
WorkplacesModel *WorkplacesWidget::model() const { return d->model; }
WorkplacesSortFilterProxyModel *WorkplacesWidget::proxy() const { return d->proxy; }
QMenu *WorkplacesWidget::sortMenu() const { return d->sortMenu; }
QMenu *WorkplacesWidget::contextMenu() const { return d->contextMenu; }
QTimeLine *WorkplacesWidget::reloadAnimation() const { return d->reloadAnimation; }
WaitingSpinnerWidget *WorkplacesWidget::spinner() const { return d->spinner; }
Server *WorkplacesWidget::server() const { return d->server; }

void WorkplacesWidgetPrivate::buildSortMenu()
{
    sortMenu = new QMenu;
    if (Style *style = Styles::currentStyle())
        style->applyWidgetStyleSheet(sortMenu);
    auto *group = new QActionGroup(sortMenu);
    for (int c = 0; c < WorkplacesModel::ColumnCount; ++c) {
        auto *action = new QAction(model->headerData(c, Qt::Horizontal).toString(), sortMenu);
        action->setCheckable(true);
        action->setActionGroup(group);
        action->setChecked(proxy->sortColumn() == c);
        QObject::connect(Localization::instance(), &Localization::translatorsLoaded, action, [this, action, c] {
            action->setText(model->headerData(c, Qt::Horizontal).toString());
        });
        QObject::connect(proxy, &QAbstractItemModel::layoutChanged, action,
                         [this, action, c] { action->setChecked(proxy->sortColumn() == c); });
        QObject::connect(action, &QAction::triggered, q, [this, c] { proxy->sort(c, proxy->sortOrder()); });
        sortMenu->addAction(action);
    }
    sortMenu->addSeparator();
    auto *descending = new QAction(WorkplacesWidget::tr("Descending"), sortMenu);
    descending->setCheckable(true);
    descending->setChecked(proxy->sortOrder() == Qt::DescendingOrder);
    QObject::connect(Localization::instance(), &Localization::translatorsLoaded, descending,
                     [descending] { descending->setText(WorkplacesWidget::tr("Descending")); });
    QObject::connect(proxy, &QAbstractItemModel::layoutChanged, descending,
                     [this, descending] { descending->setChecked(proxy->sortOrder() == Qt::DescendingOrder); });
    QObject::connect(descending, &QAction::triggered, q, [this](bool checked) {
        proxy->sort(proxy->sortColumn(), checked ? Qt::DescendingOrder : Qt::AscendingOrder);
    });
    sortMenu->addAction(descending);
    ui.sortButton->setMenu(sortMenu);
}

void WorkplacesWidgetPrivate::scheduleGroupsUpdate()
{
    // A list merge adds and removes workplaces one by one: the filter is
    // rebuilt once for the whole batch.
    if (groupsPending)
        return;
    groupsPending = true;
    QTimer::singleShot(0, q, [this] {
        groupsPending = false;
        q->updateGroups();
    });
}

void WorkplacesWidgetPrivate::openEditors()
{
    // Tiles are made for the icon view only; switching to it makes them.
    if (ui.listView->model() != proxy || viewMode != WorkplacesWidget::IconMode)
        return;
    for (int row = 0; row < proxy->rowCount(); ++row)
        ui.listView->openPersistentEditor(proxy->index(row, 0));
}

void WorkplacesWidget::setServer(Server *server)
{
    if (d->server == server && (server || !d->server))
        return;
    if (Server *old = d->server) {
        disconnect(old, nullptr, d->model, nullptr);
        disconnect(old, nullptr, this, nullptr);
        if (old->connection())
            disconnect(old->connection(), nullptr, this, nullptr);
        for (Workplace *w : old->workplaces())
            disconnect(w, nullptr, this, nullptr);
    }
    d->server = server;
    updateGroupsForServer(true);
    updateReloadState();
    d->ui.loginLabel->setText(server && server->connection() ? server->connection()->login() : QString());
    updateServerUrl();
    updateInfoButton();
    if (!server) {
        d->ui.listView->setModel(nullptr);
        d->ui.treeView->setModel(nullptr);
        d->model->setWorkplaces(nullptr);
        return;
    }
    // The shown server may be removed: its workplace list goes with it, so
    // the views let go of it before the next paint.
    connect(server, &QObject::destroyed, this, [this] {
        d->ui.listView->setModel(nullptr);
        d->ui.treeView->setModel(nullptr);
        d->model->forgetWorkplaces();
        updateGroupsForServer(true);
        updateReloadState();
        d->ui.loginLabel->clear();
        updateServerUrl();
        updateInfoButton();
    });
    connect(server, &Server::farmNameChanged, this, &WorkplacesWidget::updateServerUrl);
    connect(server, &Server::versionChanged, this, &WorkplacesWidget::updateInfoButton);
    connect(server, &Server::workplaceDidAdded, d->model, &WorkplacesModel::onWorkplaceAdded);
    connect(server, &Server::workplaceWillRemoved, d->model, &WorkplacesModel::onWorkplaceWillRemoved);
    connect(server, &Server::workplaceDidRemoved, d->model, &WorkplacesModel::onWorkplaceDidRemoved);
    connect(server, &Server::workplaceDidAdded, this, [this] { d->scheduleGroupsUpdate(); });
    connect(server, &Server::workplaceDidAdded, this, [this](Workplace *w) {
        connect(w, &Workplace::groupChanged, this, [this] { d->scheduleGroupsUpdate(); });
    });
    connect(server, &Server::workplaceDidRemoved, this, [this] { d->scheduleGroupsUpdate(); });
    if (ServerConnection *c = server->connection()) {
        connect(c, &ServerConnection::updatingWorkplacesChanged, this, &WorkplacesWidget::updateReloadState);
        connect(c, &ServerConnection::sessionExpired, this, &WorkplacesWidget::onSessionExpired);
        connect(c, &ServerConnection::logouting, this, &WorkplacesWidget::onLogouting);
    }
    for (Workplace *w : server->workplaces())
        connect(w, &Workplace::groupChanged, this, [this] { d->scheduleGroupsUpdate(); });

    d->model->setWorkplaces(&server->workplaces());
    d->proxy->setSourceModel(d->model);

    d->ui.listView->setModel(d->proxy);
    d->ui.listView->setSelectionModel(d->selectionModel);
    if (!d->iconDelegate) {
        d->iconDelegate = new WorkplaceItemIconDelegate(d->ui.listView);
        d->ui.listView->setItemDelegate(d->iconDelegate);
    }
    d->openEditors();

    d->ui.treeView->setIconSize(QSize(24, 24));
    d->ui.treeView->setModel(d->proxy);
    d->ui.treeView->setSelectionModel(d->selectionModel);
    d->ui.treeView->setSelectionBehavior(QAbstractItemView::SelectRows);
    if (!d->listDelegate) {
        d->listDelegate = new WorkplaceItemListDelegate(d->ui.listView);
        d->ui.treeView->setItemDelegate(d->listDelegate);
    }
    d->ui.treeView->setEditTriggers(QAbstractItemView::AllEditTriggers);
    d->ui.treeView->header()->resizeSections(QHeaderView::ResizeToContents);
    d->proxy->sort(0, Qt::AscendingOrder);
    updateSelectionModel();
}

void WorkplacesWidget::setViewMode(WorkplacesWidget::ViewMode mode)
{
    const int m = mode == IconMode ? IconMode : ListMode;
    if (m == d->viewMode)
        return;
    d->viewMode = m;
    Settings::instance()->setWorkplacesViewMode(m);
    if (m == IconMode) {
        d->openEditors();
        if (!d->ui.viewModeIconButton->isChecked())
            d->ui.viewModeIconButton->setChecked(true);
        d->ui.listView->show();
        d->ui.treeView->hide();
    } else {
        if (!d->ui.viewModeListButton->isChecked())
            d->ui.viewModeListButton->setChecked(true);
        d->ui.treeView->show();
        d->ui.listView->hide();
    }
}

WorkplacesWidget::ViewMode WorkplacesWidget::getViewMode()
{
    return ViewMode(d->viewMode);
}

void WorkplacesWidget::updateGroups()
{
    updateGroupsForServer(false);
}

void WorkplacesWidget::updateGroupsForServer(bool newServer)
{
    QComboBox *combo = d->ui.workGroupCombobox;
    const QList<WorkplaceGroup> groups = d->server ? d->server->workplaceGroups() : QList<WorkplaceGroup>();
    if (!newServer && groups == d->shownGroups && combo->count() == groups.size() + 2)
        return;  // the same choices: the filter in force stays as it is
    d->shownGroups = groups;
    const bool blocked = combo->blockSignals(true);
    int row = combo->currentIndex();
    const WorkplaceGroup remembered = row >= 0 ? combo->itemData(row, Qt::UserRole + 1).value<WorkplaceGroup>()
                                               : WorkplaceGroup();
    // The combo box deletes a model it owns itself; ours belong to the page.
    QPointer<QAbstractItemModel> old = combo->model();
    const bool oldIsOurs = old && old->parent() == this;
    combo->clear();
    auto *model = new QStandardItemModel(this);
    for (int i = 0; i < 2; ++i) {
        auto *item = new QStandardItem;
        item->setData(QString(), Qt::ToolTipRole);
        model->appendRow(item);
    }
    model->item(0)->setText(tr("All"));
    model->item(1)->setText(tr("Favorites"));
    {
        for (const WorkplaceGroup &g : groups) {
            if (!remembered.id().isEmpty() && g.id() == remembered.id())
                row = model->rowCount();
            auto *item = new QStandardItem(g.name());
            item->setData(g.comments(), Qt::ToolTipRole);
            item->setData(QVariant::fromValue(g), Qt::UserRole + 1);
            model->appendRow(item);
        }
    }
    combo->setModel(model);
    if (oldIsOurs && old)
        old->deleteLater();
    combo->view()->setMinimumWidth(combo->view()->sizeHintForColumn(0));
    if (row < 0 || newServer || row >= model->rowCount())
        row = 0;
    combo->setCurrentIndex(row);
    combo->blockSignals(blocked);
    onGroupFilterChanged(row);
}

void WorkplacesWidget::onGroupFilterChanged(int index)
{
    const QModelIndex current = d->ui.treeView->currentIndex();
    if (current.row() >= 0 && current.column() == WorkplacesModel::Protocol && current.model())
        d->ui.treeView->closePersistentEditor(current);
    if (index == 0)
        d->proxy->showAllWorkplaces();
    else if (index == 1)
        d->proxy->showFavoritesOnly();
    else
        d->proxy->showGroupOnly(
            d->ui.workGroupCombobox->itemData(index, Qt::UserRole + 1).value<WorkplaceGroup>());
    d->openEditors();
    updateSelectionModel();
}

void WorkplacesWidget::updateSelectionModel()
{
    if (!d->selectionModel || !d->proxy)
        return;
    const QModelIndexList selected = d->selectionModel->selectedIndexes();
    if (selected.isEmpty()) {
        if (d->proxy->rowCount() > 0)
            d->selectionModel->select(d->proxy->index(0, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
        return;
    }
    if (!d->selectionModel->isRowSelected(selected.first().row(), QModelIndex()))
        d->selectionModel->select(selected.first(), QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

void WorkplacesWidget::updateServerUrl()
{
    QString text;
    if (d->server) {
        if (!d->server->farmName().isEmpty())
            text = d->server->farmName() + QLatin1Char('\n');
        text += d->server->fullUrlText();
    }
    d->ui.serverUrl->setText(text);
    d->ui.serverUrl->setToolTip(text);
}

void WorkplacesWidget::updateReloadState()
{
    QToolButton *button = d->ui.reloadButton;
    const bool running = d->reloadAnimation->state() == QTimeLine::Running;
    if (d->server && d->server->connection() && d->server->connection()->updatingWorkplaces()) {
        if (!running) {
            if (button->property("error").toBool()) {
                button->setProperty("error", false);
                Styles::repolish(button);
            }
            d->reloadAnimation->start();
        }
        d->reloadToolTip->setText(TranslatableText("WorkplacesWidget", "Refreshing"));
        return;
    }
    const TranslatableText status = d->server && d->server->connection() ? d->server->connection()->statusMessage()
                                                                         : TranslatableText();
    const bool hasStatus = !status.translated().isEmpty();
    if (!running) {
        d->reloadAnimation->setCurrentTime(0);
        if (button->property("error").toBool() != hasStatus) {
            button->setProperty("error", hasStatus);
            Styles::repolish(button);
        }
    }
    if (hasStatus)
        d->reloadToolTip->setText(TranslatableText("WorkplacesWidget", "%1\n\n%2",
                                                   {status, TranslatableText("WorkplacesWidget", "Refresh")}));
    else
        d->reloadToolTip->setText(TranslatableText("WorkplacesWidget", "Refresh"));
}

void WorkplacesWidget::updateStyle()
{
    Style *style = Styles::currentStyle();
    if (!style)
        return;
    style->applyStyleSheetTemplates(d->ui.info);
    for (QAbstractScrollArea *view : {static_cast<QAbstractScrollArea *>(d->ui.listView),
                                      static_cast<QAbstractScrollArea *>(d->ui.treeView)}) {
        style->applyStyleSheetTemplate(view);
        style->applyWidgetStyleSheet(view->horizontalScrollBar());
        style->applyWidgetStyleSheet(view->verticalScrollBar());
    }
    style->applyWidgetStyleSheet(d->ui.treeView->header());
    // The list's column headers in the colours of the list itself.
    QHeaderView *header = d->ui.treeView->header();
    header->setStyleSheet(header->styleSheet()
                          + style->fillTemplate(QStringLiteral(
                              "QHeaderView { background-color: {C_Background}; border: none; }\n"
                              "QHeaderView::section { background-color: {C_Background}; color: {C_Foreground}; "
                              "border: none; border-bottom: 1px solid {C_Base}; padding-left: 4px; height: 24px; }\n")));
    if (d->sortMenu)
        style->applyWidgetStyleSheet(d->sortMenu);
    if (d->contextMenu)
        style->applyWidgetStyleSheet(d->contextMenu);
    if (d->spinner)
        d->spinner->setColor(style->color(Style::Foreground));
}

void WorkplacesWidget::retranslate()
{
    d->ui.retranslateUi(this);
    auto *model = qobject_cast<QStandardItemModel *>(d->ui.workGroupCombobox->model());
    if (model && model->rowCount() >= 2) {
        model->item(0)->setText(tr("All"));
        model->item(1)->setText(tr("Favorites"));
    }
}

void WorkplacesWidgetPrivate::setLabelFlag(const char *name, bool value)
{
    if (ui.serverUrl->property(name).toBool() == value && ui.serverUrl->property(name).isValid())
        return;
    ui.serverUrl->setProperty(name, value);
    Styles::repolish(ui.serverUrl);
}

bool WorkplacesWidgetPrivate::serverInfoSupported() const
{
    return server && KestravonRestApi(server->version()).isSupported(0x2000);
}

bool WorkplacesWidget::eventFilter(QObject *object, QEvent *event)
{
    if (object == d->ui.reloadButton && event->type() == QEvent::Paint
        && d->reloadAnimation->state() == QTimeLine::Running) {
        QToolButton *button = d->ui.reloadButton;
        QPainter painter(button);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        QStyleOptionToolButton option;
        option.initFrom(button);
        option.features = QStyleOptionToolButton::None;
        option.subControls = QStyle::SC_ToolButton;
        option.icon = button->icon();
        option.iconSize = button->iconSize();
        option.toolButtonStyle = button->toolButtonStyle();
        painter.save();
        painter.translate(button->width() / 2.0, button->height() / 2.0);
        painter.rotate(d->reloadAnimation->currentFrame());
        painter.translate(-button->width() / 2.0, -button->height() / 2.0);
        button->style()->drawComplexControl(QStyle::CC_ToolButton, &option, &painter, button);
        painter.restore();
        return true;
    }
    if (object == d->ui.serverUrl) {
        switch (event->type()) {
        case QEvent::Enter:
        case QEvent::HoverEnter: d->setLabelFlag("undermouse", true); break;
        case QEvent::Leave:
        case QEvent::HoverLeave: d->setLabelFlag("undermouse", false); break;
        case QEvent::MouseMove:
            d->setLabelFlag("undermouse", d->ui.serverUrl->rect().contains(static_cast<QMouseEvent *>(event)->pos()));
            break;
        case QEvent::MouseButtonPress:
            if (static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton)
                d->setLabelFlag("pressed", true);
            break;
        case QEvent::MouseButtonRelease: {
            auto *me = static_cast<QMouseEvent *>(event);
            if (me->button() == Qt::LeftButton && d->ui.serverUrl->property("pressed").toBool()
                && d->ui.serverUrl->property("undermouse").toBool() && d->serverInfoSupported()) {
                MainWindowHooks::instance().showServerInfo(d->server);
            }
            d->setLabelFlag("pressed", false);
            break;
        }
        default: break;
        }
    }
    return QWidget::eventFilter(object, event);
}

// ---- actions --------------------------------------------------------------

QStringList WorkplacesWidget::unavailableReasons(Workplace *w)
{
    if (!w)
        return {QStringLiteral("No Workplace")};
    QStringList reasons;
    if (!w->server())
        reasons << QStringLiteral("No Server");
    if (!w->allowedShowPool())
        reasons << QStringLiteral("Not allowed show pool changing");
    if (w->stateChanging())
        reasons << QStringLiteral("State changing");
    if (w->maintenance())
        reasons << QStringLiteral("Maintenance");
    if (w->toBeReplaced())
        reasons << QStringLiteral("To be replaced");
    return reasons;
}

void WorkplacesWidget::openWorkplace(Workplace *workplace)
{
    if (!workplace || !workplace->server())
        return;
    const QStringList reasons = unavailableReasons(workplace);
    if (!reasons.isEmpty()) {
        KSTV_LOG(LOG_INFO, "[%s] is not acitive [%s]\n", workplace->displayName().toUtf8().constData(),
                 reasons.join(QStringLiteral(", ")).toUtf8().constData());
        return;
    }
    Server *server = workplace->server();
    const int roaming = server->sessionRoaming();
    const int reconnect = server->sessionReconnect();
    QList<QPointer<Workplace>> list;
    bool findViewer = false;
    if ((roaming & (2 | 4)) && !(reconnect & (2 | 4))) {
        list = server->workplacesForSessionRoaming();
        findViewer = !list.isEmpty();
        list.removeAll(QPointer<Workplace>(workplace));
    }
    list.prepend(workplace);
    MainWindowHooks::instance().openWorkplaces(list, findViewer, server->refreshResListOnResLaunch());
}

void WorkplacesWidget::onDoubleClicked(const QModelIndex &index)
{
    if (index.column() != 0)
        return;
    Workplace *w = WorkplacesModel::workplaceAt(index);
    if (w && w->server())
        openWorkplace(w);
}

void WorkplacesWidgetPrivate::updateRestartAction(QAction *action, Workplace *w)
{
    if (!w || w->stateChanging() || w->maintenance() || w->toBeReplaced() || !w->allowedShowPool()) {
        action->setVisible(false);
        action->setEnabled(false);
        return;
    }
    action->setVisible(w->restartAllowed());
    action->setEnabled(w->restartAllowed());
}

QMenu *WorkplacesWidget::createContextMenu(Workplace *workplace, QWidget *parent)
{
    if (d->contextMenu) {
        d->contextMenu->close();
        d->contextMenu = nullptr;
    }
    if (!workplace || !workplace->server())
        return nullptr;
    auto *menu = new QMenu(parent);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    d->contextMenu = menu;
    if (Style *style = Styles::currentStyle())
        style->applyWidgetStyleSheet(menu);
    QPointer<Workplace> w(workplace);
    connect(workplace, &QObject::destroyed, menu, &QMenu::close);

    auto *open = new QAction(menu);
    new PropertyTranslator(open, QStringLiteral("text"), TranslatableText("WorkplacesWidget", "Open"));
    auto updateOpen = [open, w] { open->setEnabled(w && unavailableReasons(w).isEmpty()); };
    updateOpen();
    for (auto signal : {&Workplace::stateChangingChanged, &Workplace::maintenanceChanged,
                        &Workplace::toBeReplacedChanged, &Workplace::allowedShowPoolChanged})
        connect(workplace, signal, open, updateOpen);
    connect(open, &QAction::triggered, this, [this, w] {
        if (w)
            openWorkplace(w);
    });
    menu->addAction(open);
    menu->addSeparator();

    auto *restart = new QAction(menu);
    new PropertyTranslator(restart, QStringLiteral("text"), TranslatableText("WorkplacesWidget", "Restart"));
    auto updateRestart = [this, restart, w] { d->updateRestartAction(restart, w); };
    updateRestart();
    for (auto signal : {&Workplace::stateChangingChanged, &Workplace::maintenanceChanged,
                        &Workplace::toBeReplacedChanged, &Workplace::allowedShowPoolChanged,
                        &Workplace::restartAllowedChanged})
        connect(workplace, signal, restart, updateRestart);
    connect(restart, &QAction::triggered, this, [w] {
        if (!w)
            return;
        MainWindowHooks::instance().changeWorkplaceState(w);
    });
    menu->addAction(restart);
    return menu;
}

void WorkplacesWidget::updateWorkplaces()
{
    if (!d->server)
        return;
    TaskWorkplacesUpdate::refresh(d->server->connection(), true);
}

void WorkplacesWidget::logout()
{
    if (d->server && d->server->connection())
        d->server->connection()->logout();
}

void WorkplacesWidget::onLogouting()
{
    if (!d->server)
        return;
    if (ClientMainWindow *w = ClientMainWindow::instance())
        w->switchToServers();
    setServer(nullptr);
}

void WorkplacesWidget::onSessionExpired()
{
    if (!d->server)
        return;
    if (ClientMainWindow *w = ClientMainWindow::instance())
        w->switchToServers();
    setServer(nullptr);
    ClientMainWindow::showSessionEnded();
}

void WorkplacesWidget::updateInfoButton()
{
    d->setLabelFlag("interactive", d->serverInfoSupported());
}

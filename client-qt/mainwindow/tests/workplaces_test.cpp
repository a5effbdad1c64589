// The workplaces page, the workplace tile and the list delegate: binding,
// filter retention, view mode, selection, reload indicator, sort menu,
// context menu and opening, and the tile's states, favourite, transports,
// support link and image.
#include "mainwindow/clientmainwindow.h"
#include "mainwindow/mainwindowhooks.h"
#include "mainwindow/networkimagescache.h"
#include "mainwindow/waitingspinnerwidget.h"
#include "mainwindow/workplaceitemdelegates.h"
#include "mainwindow/workplaceitemwidget.h"
#include "mainwindow/workplaceswidget.h"
#include "mainwindow/workplacesmodel.h"

#include "ui_workplaceitemwidget.h"
#include "ui_workplaceswidget.h"

#include "mainwindowtesting_support.h"

#include "brokeremulator.h"
#include "connect/taskworkplacesupdate.h"
#include "core/serverconnection.h"
#include "core/settings.h"
#include "core/style.h"
#include "core/styles.h"
#include "core/workplace.h"

#include <QAbstractItemModelTester>
#include <QAction>
#include <QBuffer>
#include <QComboBox>
#include <QHeaderView>
#include <QImage>
#include <QMenu>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimeLine>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>

using mwtest::info;

namespace {

// The shared image cache lives under the per-user cache folder: a fresh one.
struct CacheHome {
    CacheHome() { setenv("XDG_CACHE_HOME", qPrintable(dir.path()), 1); }
    QTemporaryDir dir;
} cacheHome;

class Page : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::unique_ptr<QSettings>(Settings::openSettingsStore())->remove("MainWindow");
        server = mwtest::freshServer();
        server->connection()->setLogin("alice");
        mwtest::LogFile::instance().mark();
    }
    void TearDown() override
    {
        MainWindowHooks::instance() = MainWindowHooks();
        Servers::instance()->clear();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    Workplace *wp(const char *id) { return server->findWorkplace(QString::fromLatin1(id)); }
    QStringList comboTexts(WorkplacesWidget &page)
    {
        QStringList t;
        for (int i = 0; i < page.form()->workGroupCombobox->count(); ++i)
            t << page.form()->workGroupCombobox->itemText(i);
        return t;
    }
    QStringList shown(WorkplacesWidget &page)
    {
        QStringList t;
        for (int r = 0; r < page.proxy()->rowCount(); ++r)
            t << page.proxy()->index(r, 0).data().toString();
        return t;
    }
    Server *server = nullptr;
};

TEST_F(Page, BindingGroupsAndFilterRetention)
{
    WorkplacesWidget page;
    QAbstractItemModelTester tester(page.proxy(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    EXPECT_EQ(comboTexts(page), QStringList({"All", "Favorites"})) << "unbound";
    EXPECT_EQ(page.form()->serverUrl->text(), "");

    const WorkplaceGroup desk = mwtest::group("g1", "Desktops", 1), lab = mwtest::group("g2", "Labs", 2);
    server->setWorkplaces({info("a", "Alpha", 1, desk), info("b", "Beta", 2, lab), info("c", "Gamma", 1, desk)});
    server->setFarmName("Farm");
    page.setServer(server);
    EXPECT_EQ(page.form()->loginLabel->text(), "alice");
    EXPECT_EQ(page.form()->serverUrl->text(), "Farm\nbroker.example");
    EXPECT_EQ(page.form()->serverUrl->toolTip(), "Farm\nbroker.example");
    EXPECT_EQ(comboTexts(page), QStringList({"All", "Favorites", "Desktops", "Labs"}));
    EXPECT_EQ(shown(page), QStringList({"Alpha", "Beta", "Gamma"}));

    // Favourites stay chosen when the list changes.
    page.form()->workGroupCombobox->setCurrentIndex(1);
    EXPECT_EQ(shown(page), QStringList());
    wp("b")->setFavorite(true);
    EXPECT_EQ(shown(page), QStringList({"Beta"}));
    server->setWorkplaces({info("a", "Alpha", 1, desk), info("b", "Beta", 2, lab), info("c", "Gamma", 1, desk),
                           info("d", "Delta", 1, mwtest::group("g3", "New", 3))});
    QCoreApplication::processEvents();  // the filter is rebuilt once per merge
    EXPECT_EQ(page.form()->workGroupCombobox->currentIndex(), 1);
    EXPECT_EQ(comboTexts(page), QStringList({"All", "Favorites", "Desktops", "Labs", "New"}));
    wp("b")->setFavorite(false);
    EXPECT_EQ(shown(page), QStringList()) << "un-favouriting hides the row at once";

    // A group stays chosen by id, also when groups before it come and go.
    page.form()->workGroupCombobox->setCurrentIndex(3);
    EXPECT_EQ(shown(page), QStringList({"Beta"}));
    WorkplaceGroup first = mwtest::group("g0", "Archive", 0);
    wp("a")->setGroup(first);
    QCoreApplication::processEvents();
    EXPECT_EQ(comboTexts(page), QStringList({"All", "Favorites", "Archive", "Desktops", "Labs", "New"}));
    EXPECT_EQ(page.form()->workGroupCombobox->currentText(), "Labs");
    EXPECT_EQ(shown(page), QStringList({"Beta"}));

    // Binding the same server again changes nothing; another server starts at "All".
    page.setServer(server);
    EXPECT_EQ(page.form()->workGroupCombobox->currentText(), "Labs");
    page.setServer(nullptr);
    EXPECT_EQ(comboTexts(page), QStringList({"All", "Favorites"}));
    EXPECT_EQ(page.form()->treeView->model(), nullptr);
    page.setServer(server);
    EXPECT_EQ(page.form()->workGroupCombobox->currentIndex(), 0);
    EXPECT_EQ(shown(page).size(), 4);
}

TEST_F(Page, ViewModeSelectionAndTiles)
{
    Settings::instance()->setWorkplacesViewMode(1);
    server->setWorkplaces({info("a", "Alpha"), info("b", "Beta")});
    WorkplacesWidget page;
    page.show();
    EXPECT_EQ(page.getViewMode(), WorkplacesWidget::IconMode);
    EXPECT_TRUE(page.form()->viewModeIconButton->isChecked());
    EXPECT_FALSE(page.form()->listView->isHidden());
    EXPECT_TRUE(page.form()->treeView->isHidden());
    page.setServer(server);
    // Every row is a tile; a new workplace gets one at once.
    auto tileAt = [&](int row) {
        return qobject_cast<WorkplaceItemWidget *>(page.form()->listView->indexWidget(page.proxy()->index(row, 0)));
    };
    ASSERT_TRUE(tileAt(0) && tileAt(1));
    EXPECT_EQ(tileAt(0)->form()->name->text(), "Alpha");
    server->setWorkplaces({info("a", "Alpha"), info("b", "Beta"), info("0", "Aardvark")});
    ASSERT_TRUE(tileAt(0));
    EXPECT_EQ(tileAt(0)->form()->name->text(), "Aardvark");
    EXPECT_EQ(tileAt(0)->size(), QSize(300, 192));

    // One selection for both views, never empty while rows are shown.
    QItemSelectionModel *sel = page.form()->listView->selectionModel();
    EXPECT_EQ(sel, page.form()->treeView->selectionModel());
    ASSERT_FALSE(sel->selectedIndexes().isEmpty());
    sel->select(page.proxy()->index(2, 0), QItemSelectionModel::ClearAndSelect);
    EXPECT_TRUE(sel->isRowSelected(2, QModelIndex())) << "a whole row";
    QTest::mouseClick(page.form()->viewModeListButton, Qt::LeftButton);
    EXPECT_EQ(page.getViewMode(), WorkplacesWidget::ListMode);
    EXPECT_EQ(Settings::instance()->workplacesViewMode(), 0);
    EXPECT_TRUE(page.form()->listView->isHidden());
    EXPECT_TRUE(sel->isRowSelected(2, QModelIndex())) << "switching views keeps the workplace";
    sel->clearSelection();
    EXPECT_FALSE(sel->selectedIndexes().isEmpty());
    EXPECT_EQ(page.form()->treeView->visualRect(page.proxy()->index(0, 0)).height(), 27);
}

TEST_F(Page, ListModeByDefaultWithoutWritingTheSetting)
{
    WorkplacesWidget page;
    EXPECT_EQ(page.getViewMode(), WorkplacesWidget::ListMode);
    std::unique_ptr<QSettings> s(Settings::openSettingsStore());
    EXPECT_FALSE(s->contains("MainWindow/WorkplacesViewMode"));
}

TEST_F(Page, ReloadIndicatorFollowsTheRefresh)
{
    // Refresh and F5 refresh the list through the server's connection: one
    // list request at a time, merged into the server.
    BrokerEmulator::Options options;
    options.apiVersion = QStringLiteral("7.0");
    BrokerEmulator emu(options);
    ASSERT_TRUE(emu.isRunning());
    server = mwtest::freshServer(QStringLiteral("srv-emu"), emu.baseUrl());
    server->setVersion(QStringLiteral("7.0"));
    server->connection()->setToken(QString::fromLatin1(BrokerEmulator::Token));
    const QString services = QStringLiteral("/api/client/v7.0/servicesList");
    WorkplacesWidget page;
    page.setServer(server);
    QToolButton *reload = page.form()->reloadButton;
    page.show();
    page.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&page));
    page.form()->treeView->setFocus();
    // No event is handled between the two: the first refresh is still running.
    QTest::mouseClick(reload, Qt::LeftButton);
    QPointer<TaskWorkplacesUpdate> update = TaskWorkplacesUpdate::running(server->connection());
    ASSERT_FALSE(update.isNull());
    EXPECT_TRUE(server->connection()->updatingWorkplaces());
    QTest::keyClick(page.form()->treeView, Qt::Key_F5);
    EXPECT_EQ(server->connection()->updateTask(), update.data()) << "a refresh runs at most once";
    ASSERT_TRUE(QTest::qWaitFor([&] { return update.isNull(); }, 15000));
    EXPECT_EQ(server->workplaces().size(), 2);
    EXPECT_EQ(emu.requests("GET", services).size(), 1);
    EXPECT_TRUE(server->connection()->isRefreshTimerActive()) << "the background refresh is armed again";
    QTest::keyClick(page.form()->treeView, Qt::Key_F5);
    update = TaskWorkplacesUpdate::running(server->connection());
    ASSERT_TRUE(QTest::qWaitFor([&] { return update.isNull(); }, 15000));
    EXPECT_EQ(emu.requests("GET", services).size(), 2);
    EXPECT_EQ(emu.requests("GET", services).last().header("X-Auth-Token"), QString::fromLatin1(BrokerEmulator::Token));
    EXPECT_EQ(reload->toolTip(), "Refresh");

    ServerConnection *c = server->connection();
    c->setUpdatingWorkplaces(true);
    EXPECT_EQ(page.reloadAnimation()->state(), QTimeLine::Running);
    EXPECT_EQ(reload->toolTip(), "Refreshing");
    reload->repaint();  // painted turned, through the page
    c->setStatusMessage(TranslatableText::fromString("Broker unreachable"));
    c->setUpdatingWorkplaces(false);
    EXPECT_EQ(reload->toolTip(), "Broker unreachable\n\nRefresh");
    EXPECT_FALSE(reload->property("error").toBool()) << "the error look waits for the half-turn to end";
    ASSERT_TRUE(QTest::qWaitFor([&] { return page.reloadAnimation()->state() != QTimeLine::Running; }, 5000));
    EXPECT_TRUE(reload->property("error").toBool());
    EXPECT_EQ(page.reloadAnimation()->currentTime(), 0);
    // The next refresh clears it when it starts; a clean end keeps "Refresh".
    c->setUpdatingWorkplaces(true);
    EXPECT_FALSE(reload->property("error").toBool());
    c->setStatusMessage(TranslatableText());
    c->setUpdatingWorkplaces(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return page.reloadAnimation()->state() != QTimeLine::Running; }, 5000));
    EXPECT_FALSE(reload->property("error").toBool());
    EXPECT_EQ(reload->toolTip(), "Refresh");
    EXPECT_FALSE(page.spinner()->isSpinning());
    EXPECT_EQ(page.spinner()->size(), QSize(22, 22));
    EXPECT_EQ(page.spinner()->interval(), 83);
}

// Disconnect during a refresh: the list that arrives afterwards is not merged
// into the logged-out server.
TEST_F(Page, DisconnectEndsARunningRefresh)
{
    BrokerEmulator::Options options;
    options.apiVersion = QStringLiteral("7.0");
    BrokerEmulator emu(options);
    ASSERT_TRUE(emu.isRunning());
    server = mwtest::freshServer(QStringLiteral("srv-emu"), emu.baseUrl());
    server->setVersion(QStringLiteral("7.0"));
    server->connection()->setToken(QString::fromLatin1(BrokerEmulator::Token));
    WorkplacesWidget page;
    page.setServer(server);
    QTest::mouseClick(page.form()->reloadButton, Qt::LeftButton);
    QPointer<TaskWorkplacesUpdate> update = TaskWorkplacesUpdate::running(server->connection());
    ASSERT_FALSE(update.isNull());
    QTest::mouseClick(page.form()->logoutButton, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return update.isNull(); }, 15000));
    EXPECT_TRUE(server->workplaces().isEmpty());
    EXPECT_FALSE(server->connection()->updatingWorkplaces());
    EXPECT_FALSE(server->connection()->isRefreshTimerActive());
    EXPECT_EQ(page.server(), nullptr);
}

TEST_F(Page, SortMenuAndHeaderStayInStep)
{
    server->setWorkplaces({info("a", "Beta"), info("b", "Alpha")});
    WorkplacesWidget page;
    page.setServer(server);
    QList<QAction *> actions = page.sortMenu()->actions();
    ASSERT_EQ(actions.size(), 8);
    EXPECT_EQ(actions.at(0)->text(), "Name");
    EXPECT_TRUE(actions.at(0)->isChecked());
    EXPECT_EQ(actions.at(7)->text(), "Descending");
    actions.at(7)->trigger();
    EXPECT_EQ(shown(page), QStringList({"Beta", "Alpha"}));
    EXPECT_EQ(page.form()->treeView->header()->sortIndicatorOrder(), Qt::DescendingOrder);
    actions.at(2)->trigger();
    EXPECT_EQ(page.form()->treeView->header()->sortIndicatorSection(), 2);
    page.form()->treeView->header()->setSortIndicator(4, Qt::AscendingOrder);
    EXPECT_TRUE(actions.at(4)->isChecked());
    EXPECT_FALSE(actions.at(2)->isChecked());
    EXPECT_FALSE(actions.at(7)->isChecked());
}

TEST_F(Page, ContextMenuFollowsTheWorkplace)
{
    WorkplaceInfo m = info("m", "Maint", 1);
    m.maintenance = true;
    m.restartAllowed = true;
    server->setWorkplaces({m, info("n", "Norestart")});
    WorkplacesWidget page;
    page.resize(800, 400);
    page.show();
    page.setServer(server);
    QTreeView *tree = page.form()->treeView;
    auto popAt = [&](int row, int column) {
        const QRect r = tree->visualRect(page.proxy()->index(row, column));
        emit tree->customContextMenuRequested(r.center());
        return page.contextMenu();
    };
    EXPECT_EQ(popAt(0, 1), nullptr) << "only the name column has a menu";
    EXPECT_EQ(popAt(0, 4), nullptr);
    emit tree->customContextMenuRequested(QPoint(5, 390));
    EXPECT_EQ(page.contextMenu(), nullptr) << "empty space";
    QMenu *menu = popAt(0, 0);
    ASSERT_TRUE(menu);
    QList<QAction *> a = menu->actions();
    ASSERT_EQ(a.size(), 3);
    EXPECT_EQ(a.at(0)->text(), "Open");
    EXPECT_TRUE(a.at(1)->isSeparator());
    EXPECT_EQ(a.at(2)->text(), "Restart");
    EXPECT_FALSE(a.at(0)->isEnabled());
    EXPECT_FALSE(a.at(2)->isVisible());
    wp("m")->setMaintenance(false);
    EXPECT_TRUE(a.at(0)->isEnabled());
    EXPECT_TRUE(a.at(2)->isVisible());
    Workplace *restarted = nullptr;
    MainWindowHooks::instance().changeWorkplaceState = [&](Workplace *w) { restarted = w; };
    a.at(2)->trigger();
    EXPECT_EQ(restarted, wp("m"));

    QPointer<QMenu> guard(menu);
    QMenu *second = popAt(1, 0);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(guard.isNull()) << "one context menu at a time";
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->actions().at(0)->isEnabled());
    EXPECT_FALSE(second->actions().at(2)->isVisible()) << "restart not allowed";
    QPointer<QMenu> secondGuard(second);
    server->setWorkplaces({m});
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(secondGuard.isNull()) << "its workplace went away";
}

struct OpenCase {
    const char *name;
    int roaming;
    int reconnect;
    QStringList roamingIds;  // workplaces in use
    QStringList expected;
    bool findViewer;
};

class OpenWorkplace : public Page, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenWorkplace, ChosenFirstThenRoaming)
{
    const OpenCase &c = GetParam();
    server->setWorkplaces({info("a", "A"), info("b", "B"), info("c", "C")});
    server->setSessionRoaming(c.roaming);
    server->setSessionReconnect(c.reconnect);
    server->setRefreshResListOnResLaunch(true);
    for (const QString &id : c.roamingIds)
        server->findWorkplace(id)->setInUse(true);
    QStringList opened;
    bool findViewer = false, updateFirst = false;
    MainWindowHooks::instance().openWorkplaces = [&](const QList<QPointer<Workplace>> &list, bool f, bool u) {
        for (const auto &w : list)
            opened << w->id();
        findViewer = f;
        updateFirst = u;
    };
    WorkplacesWidget page;
    page.setServer(server);
    page.onDoubleClicked(page.proxy()->index(1, 0));
    EXPECT_EQ(opened, c.expected);
    EXPECT_EQ(findViewer, c.findViewer);
    EXPECT_TRUE(updateFirst);
}

INSTANTIATE_TEST_SUITE_P(All, OpenWorkplace,
                         ::testing::Values(OpenCase{"no_roaming", 0, 0, {"a"}, {"b"}, false},
                                           OpenCase{"roaming", 2, 0, {"a", "c"}, {"b", "a", "c"}, true},
                                           OpenCase{"roaming_only_chosen", 4, 0, {"b"}, {"b"}, true},
                                           OpenCase{"reconnect_wins", 2, 4, {"a"}, {"b"}, false}),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(Page, UnavailableWorkplacesAreNotOpened)
{
    WorkplaceInfo busy = info("a", "Busy");
    server->setWorkplaces({busy});
    wp("a")->setStateChanging(true);
    int opens = 0;
    MainWindowHooks::instance().openWorkplaces = [&](const QList<QPointer<Workplace>> &, bool, bool) { ++opens; };
    WorkplacesWidget page;
    page.setServer(server);
    page.onDoubleClicked(page.proxy()->index(0, 1));
    EXPECT_EQ(mwtest::LogFile::instance().lines("is not acitive").size(), 0) << "other columns open nothing";
    page.onDoubleClicked(page.proxy()->index(0, 0));
    EXPECT_EQ(opens, 0);
    const QStringList lines = mwtest::LogFile::instance().lines("is not acitive");
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.at(0).endsWith("[Busy] is not acitive [State changing]"));
    EXPECT_EQ(WorkplacesWidget::unavailableReasons(nullptr), QStringList({"No Workplace"}));
    wp("a")->setMaintenance(true);
    wp("a")->setToBeReplaced(true);
    wp("a")->setAllowedShowPool(false);
    EXPECT_EQ(WorkplacesWidget::unavailableReasons(wp("a")),
              QStringList({"Not allowed show pool changing", "State changing", "Maintenance", "To be replaced"}));
}

TEST_F(Page, LogoutAndSessionEndLeaveTheServer)
{
    ClientMainWindow window;
    window.switchToServer(server);
    WorkplacesWidget *page = window.findChild<WorkplacesWidget *>();
    ASSERT_TRUE(page);
    server->connection()->setToken("tok");
    server->connection()->expireSession();
    EXPECT_EQ(page->server(), nullptr);
    EXPECT_EQ(window.currentServer(), nullptr);
    window.switchToServer(server);
    server->connection()->setToken("tok2");
    emit server->connection()->logouting();
    EXPECT_EQ(page->server(), nullptr);
    page->logout();  // unbound: nothing
    page->updateWorkplaces();
}

TEST_F(Page, ServerAddressLinksToTheServerInformation)
{
    WorkplacesWidget page;
    page.resize(800, 200);
    page.show();
    server->setVersion("4.0");
    page.setServer(server);
    QLabel *url = page.form()->serverUrl;
    EXPECT_FALSE(url->property("interactive").toBool());
    int shows = 0;
    MainWindowHooks::instance().showServerInfo = [&](Server *s) {
        EXPECT_EQ(s, server);
        ++shows;
    };
    QTest::mouseClick(url, Qt::LeftButton);
    EXPECT_EQ(shows, 0) << "the broker lacks the information call";
    server->setVersion("7.0");
    EXPECT_TRUE(url->property("interactive").toBool());
    QTest::mouseMove(url, url->rect().center());
    QTest::mouseClick(url, Qt::LeftButton, {}, url->rect().center());
    EXPECT_EQ(shows, 1);
    EXPECT_FALSE(url->property("pressed").toBool());
    QTest::mouseClick(url, Qt::RightButton, {}, url->rect().center());
    EXPECT_EQ(shows, 1);
    // Pressed inside, released outside: nothing.
    QTest::mousePress(url, Qt::LeftButton, {}, url->rect().center());
    EXPECT_TRUE(url->property("pressed").toBool());
    QMouseEvent move(QEvent::MouseMove, QPointF(-20, -20), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(url, &move);
    QTest::mouseRelease(url, Qt::LeftButton, {}, QPoint(-20, -20));
    EXPECT_EQ(shows, 1);
    EXPECT_FALSE(url->property("pressed").toBool());
}

// ---- the list delegate ---------------------------------------------------------

TEST_F(Page, ListDelegateFavouriteAndTransportEditor)
{
    server->setWorkplaces({info("a", "Alpha", 2)});
    wp("a")->setSelectedTransport(1);
    WorkplacesWidget page;
    page.resize(900, 300);
    page.show();
    page.setServer(server);
    QTreeView *tree = page.form()->treeView;
    tree->setColumnWidth(1, 120);
    const QModelIndex fav = page.proxy()->index(0, WorkplacesModel::Favorite);
    const QRect cell = tree->visualRect(fav);
    const QRect box = WorkplaceItemListDelegate::checkBoxRect(cell);
    EXPECT_EQ(box.size(), QSize(24, 24));
    EXPECT_EQ(box.center(), cell.center());
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, QPoint(box.right() + 3, box.center().y()));
    EXPECT_FALSE(wp("a")->favorite()) << "just outside the box";
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, box.center());
    EXPECT_TRUE(wp("a")->favorite());
    QTest::mouseDClick(tree->viewport(), Qt::LeftButton, {}, box.center());
    EXPECT_TRUE(wp("a")->favorite()) << "a double click toggles nothing by itself";
    tree->setCurrentIndex(fav);
    tree->setFocus();
    QTest::keyClick(tree->viewport(), Qt::Key_Space);
    EXPECT_FALSE(wp("a")->favorite());

    // The transport combo lists the names and selects the chosen one.
    WorkplaceItemListDelegate delegate;
    QWidget parent;
    const QModelIndex proto = page.proxy()->index(0, WorkplacesModel::Protocol);
    std::unique_ptr<QWidget> editor(delegate.createEditor(&parent, QStyleOptionViewItem(), proto));
    auto *combo = qobject_cast<QComboBox *>(editor.get());
    ASSERT_TRUE(combo);
    delegate.setEditorData(combo, proto);
    EXPECT_EQ(combo->count(), 2);
    EXPECT_EQ(combo->itemText(0), "T0");
    EXPECT_EQ(combo->currentIndex(), 1);
    combo->setCurrentIndex(0);
    delegate.setModelData(combo, page.proxy(), proto);
    EXPECT_EQ(wp("a")->selectedTransport(), 0);
    EXPECT_EQ(wp("a")->favoriteTransportId(), "tr-0");
    EXPECT_EQ(delegate.sizeHint(QStyleOptionViewItem(), proto).height(), 27);
    WorkplaceItemIconDelegate icons;
    EXPECT_EQ(icons.sizeHint(QStyleOptionViewItem(), proto), QSize(300, 192));
}

TEST_F(Page, SupportLinkOpensOnlyWebAddresses)
{
    WorkplaceInfo a = info("a", "Alpha");
    a.helpUrl = "https://help.example/a";
    WorkplaceInfo b = info("b", "Beta");
    b.helpUrl = "file:///etc/passwd";
    server->setWorkplaces({a, b});
    WorkplacesWidget page;
    page.resize(900, 300);
    page.show();
    page.setServer(server);
    QTreeView *tree = page.form()->treeView;
    WorkplaceItemListDelegate *delegate = qobject_cast<WorkplaceItemListDelegate *>(tree->itemDelegate());
    ASSERT_TRUE(delegate);
    QStyleOptionViewItem option;
    option.initFrom(tree);
    option.widget = tree;
    option.decorationSize = tree->iconSize();
    const QModelIndex support = page.proxy()->index(0, WorkplacesModel::Support);
    option.rect = tree->visualRect(support);
    const QRect icon = delegate->decorationRect(option, support);
    ASSERT_FALSE(icon.isEmpty());
    QMouseEvent moveIn(QEvent::MouseMove, icon.center(), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    delegate->editorEvent(&moveIn, page.proxy(), option, support);
    EXPECT_EQ(tree->viewport()->cursor().shape(), Qt::PointingHandCursor);
    QMouseEvent moveOut(QEvent::MouseMove, option.rect.bottomRight() + QPoint(0, -1), Qt::NoButton, Qt::NoButton,
                        Qt::NoModifier);
    delegate->editorEvent(&moveOut, page.proxy(), option, support);
    EXPECT_NE(tree->viewport()->cursor().shape(), Qt::PointingHandCursor);
    QMouseEvent right(QEvent::MouseButtonRelease, icon.center(), Qt::RightButton, Qt::RightButton, Qt::NoModifier);
    delegate->editorEvent(&right, page.proxy(), option, support);
    EXPECT_TRUE(mwtest::LogFile::instance().lines("Open help URL").isEmpty());
    // The file: link of the other workplace is not a link at all.
    EXPECT_FALSE(page.proxy()->index(1, WorkplacesModel::Support).data(Qt::DecorationRole).isValid());
}

// ---- the tile ------------------------------------------------------------------

struct TileCase {
    const char *name;
    std::function<void(Workplace *)> state;
    QString mode;
    QString status;
    bool transport, restart, dimmed;
    QString tileTip, stateTip;
};

class Tile : public Page, public ::testing::WithParamInterface<TileCase> {};

TEST_P(Tile, StateShowsOnTheCard)
{
    const TileCase &c = GetParam();
    WorkplaceInfo i = info("a", "Alpha", 2);
    i.restartAllowed = true;
    i.comments = "A comment";
    i.textError = "Pool closed";
    i.toBeReplacedText = "Replaced soon";
    server->setWorkplaces({i});
    WorkplaceItemWidget tile;
    if (c.state)
        tile.setWorkplace(wp("a"));
    if (c.state)
        c.state(wp("a"));
    auto &ui = *tile.form();
    EXPECT_EQ(tile.property("mode").toString(), c.mode);
    EXPECT_EQ(ui.state->text(), c.status);
    EXPECT_EQ(!ui.settingsButton->isHidden(), c.transport);
    EXPECT_EQ(!ui.restartButton->isHidden(), c.restart);
    EXPECT_EQ(ui.name->isEnabled(), !c.dimmed);
    EXPECT_EQ(ui.comment->isEnabled(), !c.dimmed);
    EXPECT_EQ(tile.toolTip(), c.tileTip);
    EXPECT_EQ(ui.state->toolTip(), c.stateTip);
    EXPECT_EQ(tile.isEnabled(), bool(c.state));
    if (c.state) {
        EXPECT_EQ(ui.name->text(), "Alpha");
        EXPECT_EQ(ui.comment->text(), "A comment");
    }
}

INSTANTIATE_TEST_SUITE_P(
    All, Tile,
    ::testing::Values(
        TileCase{"unbound", nullptr, "", "", false, false, true, "", ""},
        TileCase{"usable", [](Workplace *) {}, "", "", true, true, false, "", ""},
        TileCase{"usable_no_restart", [](Workplace *w) { w->setRestartAllowed(false); }, "", "", true, false, false,
                 "", ""},
        TileCase{"changing_state", [](Workplace *w) { w->setStateChanging(true); }, "maintenance", "", false, false,
                 true, "", ""},
        TileCase{"not_allowed",
                 [](Workplace *w) { w->setAllowedShowPool(false); }, "maintenance", "", false, false, true,
                 "Pool closed", ""},
        TileCase{"maintenance_in_use",
                 [](Workplace *w) {
                     w->setMaintenance(true);
                     w->setInUse(true);
                 },
                 "maintenance", "Maintenance", false, false, true, "", ""},
        TileCase{"replaced_in_use",
                 [](Workplace *w) {
                     w->setToBeReplaced(true);
                     w->setInUse(true);
                 },
                 "to_be_replaced", "In Use", false, false, true, "", "Replaced soon"},
        TileCase{"changing_then_back",
                 [](Workplace *w) {
                     w->setStateChanging(true);
                     w->setStateChanging(false);
                 },
                 "", "", true, true, false, "", ""}),
    [](const auto &i) { return std::string(i.param.name); });

TEST_F(Page, TileFavouriteTransportsAndSupport)
{
    WorkplaceInfo i = info("a", "Alpha", 3);
    server->setWorkplaces({i});
    Workplace *w = wp("a");
    WorkplaceItemWidget tile;
    tile.setWorkplace(w);
    auto &ui = *tile.form();
    EXPECT_EQ(ui.favoriteButton->toolTip(), "Add to favorites");
    QSignalSpy clicked(ui.favoriteButton, &QToolButton::toggled);
    w->setFavorite(true);
    EXPECT_TRUE(ui.favoriteButton->isChecked());
    EXPECT_EQ(clicked.count(), 0) << "set from outside without the button's signals";
    EXPECT_EQ(ui.favoriteButton->toolTip(), "Remove from favorites");
    tile.show();
    QTest::mouseClick(ui.favoriteButton, Qt::LeftButton);
    EXPECT_FALSE(w->favorite());

    auto checked = [&] {
        int n = -1;
        const QList<QAction *> actions = tile.transportMenu()->actions();
        for (int k = 0; k < actions.size(); ++k)
            if (actions.at(k)->isChecked())
                n = k;
        return n;
    };
    EXPECT_EQ(tile.transportMenu()->actions().size(), 3);
    EXPECT_EQ(checked(), 0) << "no transport chosen: the first";
    w->setSelectedTransport(2);
    EXPECT_EQ(checked(), 2);
    tile.transportMenu()->actions().at(1)->trigger();
    EXPECT_EQ(w->selectedTransport(), 1);
    EXPECT_EQ(w->favoriteTransportId(), "tr-1");
    EXPECT_EQ(checked(), 1);

    EXPECT_TRUE(ui.supportButton->isHidden());
    for (const char *url : {"help.example/no-scheme", "javascript:alert(1)", "file:///etc/passwd"}) {
        w->setHelpUrl(url);
        EXPECT_TRUE(ui.supportButton->isHidden()) << url;
    }
    w->setHelpUrl("https://help.example/a");
    EXPECT_FALSE(ui.supportButton->isHidden());
    w->setMaintenance(true);
    EXPECT_FALSE(ui.supportButton->isHidden()) << "also in maintenance";

    // Bound to another workplace, the first one's changes no longer reach it.
    server->setWorkplaces({i, info("b", "Beta")});
    tile.setWorkplace(wp("b"));
    wp("a")->setName("Renamed");
    EXPECT_EQ(ui.name->text(), "Beta");
    // The workplace going away leaves an unbound, disabled tile.
    server->setWorkplaces({i});
    tile.fromWorkplace();
    EXPECT_FALSE(tile.isEnabled());
}

TEST_F(Page, TilesShareOneImageDownload)
{
    BrokerEmulator emu;
    ASSERT_TRUE(emu.isRunning());
    QImage image(8, 8, QImage::Format_ARGB32);
    image.fill(Qt::blue);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    emu.route("GET", "/img/shared.png").reply(BrokerEmulator::Reply::text(200, png, "image/png").delay(100));
    Server *s = Servers::instance()->addServer("emu", emu.baseUrl(), false);
    s->connection()->setToken("tile-token");
    WorkplaceInfo a = info("a", "A"), b = info("b", "B");
    a.imgUrl = b.imgUrl = "/img/shared.png";
    s->setWorkplaces({a, b});
    WorkplaceItemWidget ta, tb;
    ta.setWorkplace(s->findWorkplace("a"));
    tb.setWorkplace(s->findWorkplace("b"));
    EXPECT_TRUE(ta.form()->icon->pixmap(Qt::ReturnByValue).isNull());
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return !ta.form()->icon->pixmap(Qt::ReturnByValue).isNull()
               && !tb.form()->icon->pixmap(Qt::ReturnByValue).isNull();
    }, 10000));
    EXPECT_EQ(emu.requests("GET", "/img/shared.png").size(), 1);
    EXPECT_EQ(emu.requests("GET", "/img/shared.png").at(0).header("X-Auth-Token"), "tile-token");
    EXPECT_TRUE(ta.form()->icon->styleSheet().isEmpty()) << "the default picture is gone";
    QFile::remove(NetworkImagesCache::instance()->fileName(s->findWorkplace("a")->imageUrl()));
}

}  // namespace

namespace {

// The list paints an unusable workplace in the style's disabled colour, also
// when it is selected, and a usable one in the normal colour.
TEST_F(Page, ListDimsUnusableWorkplaces)
{
    WorkplaceInfo maint = info("m", "MMMM WWWW", 1);
    maint.maintenance = true;
    server->setWorkplaces({info("a", "AAAA HHHH", 1), maint});
    WorkplacesWidget page;
    page.resize(900, 300);
    page.show();
    page.setServer(server);
    QTreeView *tree = page.form()->treeView;
    tree->setColumnWidth(0, 200);
    Style *style = Styles::currentStyle();
    const QRgb normal = style->color(Style::Foreground).rgb();
    const QRgb dimmed = style->color(Style::ForegroundDisabled).rgb();
    ASSERT_NE(normal, dimmed);
    auto count = [&](int row, QRgb colour) {
        tree->selectionModel()->select(page.proxy()->index(1, 0),
                                       QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        const QImage image = tree->viewport()->grab().toImage();
        const QRect r = tree->visualRect(page.proxy()->index(row, 0));
        int n = 0;
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x)
                n += (image.pixel(x, y) & 0xffffff) == (colour & 0xffffff);
        return n;
    };
    EXPECT_GT(count(0, normal), 0);
    EXPECT_EQ(count(0, dimmed), 0);
    EXPECT_GT(count(1, dimmed), 0) << "selected and still dimmed";
    EXPECT_EQ(count(1, normal), 0);
}

}  // namespace

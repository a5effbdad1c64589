// The workplace, server and running-viewer models and their proxies, each
// under QAbstractItemModelTester.
#include "mainwindow/serversmodel.h"
#include "mainwindow/viewers.h"
#include "mainwindow/viewersmodel.h"
#include "mainwindow/workplacesmodel.h"

#include "mainwindowtesting_support.h"

#include "core/server.h"
#include "core/servers.h"
#include "core/settings.h"
#include "core/workplace.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QSortFilterProxyModel>
#include <QTest>

#include <gtest/gtest.h>

using mwtest::info;

namespace {

using Tester = QAbstractItemModelTester;

class WorkplacesModelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        server = mwtest::freshServer();
        model.reset(new WorkplacesModel);
        tester.reset(new Tester(model.get(), Tester::FailureReportingMode::Fatal));
        proxy.reset(new WorkplacesSortFilterProxyModel);
        proxy->setSourceModel(model.get());
        proxy->setSortRole(WorkplacesModel::SortRole);
        proxy->setDynamicSortFilter(true);
        proxyTester.reset(new Tester(proxy.get(), Tester::FailureReportingMode::Fatal));
        QObject::connect(server, &Server::workplaceDidAdded, model.get(), &WorkplacesModel::onWorkplaceAdded);
        QObject::connect(server, &Server::workplaceWillRemoved, model.get(), &WorkplacesModel::onWorkplaceWillRemoved);
        QObject::connect(server, &Server::workplaceDidRemoved, model.get(), &WorkplacesModel::onWorkplaceDidRemoved);
    }
    void TearDown() override
    {
        proxyTester.reset();
        proxy.reset();
        tester.reset();
        model.reset();
        Servers::instance()->clear();
    }
    void attach() { model->setWorkplaces(&server->workplaces()); }
    Workplace *wp(int row) { return server->workplaces().at(row); }

    Server *server = nullptr;
    std::unique_ptr<WorkplacesModel> model;
    std::unique_ptr<Tester> tester;
    std::unique_ptr<WorkplacesSortFilterProxyModel> proxy;
    std::unique_ptr<Tester> proxyTester;
};

TEST_F(WorkplacesModelTest, WithoutListHasColumnsAndHeadersOnly)
{
    EXPECT_EQ(model->rowCount(), 0);
    EXPECT_EQ(model->columnCount(), 6);
    const char *headers[] = {"Name", "Favorite", "Status", "Protocol", "Group", "Support"};
    for (int c = 0; c < 6; ++c)
        EXPECT_EQ(model->headerData(c, Qt::Horizontal).toString(), QString::fromLatin1(headers[c]));
    EXPECT_FALSE(model->headerData(0, Qt::Vertical).isValid());
    EXPECT_FALSE(model->headerData(6, Qt::Horizontal).isValid());
    EXPECT_FALSE(model->headerData(0, Qt::Horizontal, Qt::ToolTipRole).isValid());
}

TEST_F(WorkplacesModelTest, RolesOfEveryColumn)
{
    WorkplaceInfo a = info("a", "Alpha", 2);
    a.publishedName = "Alpha published";
    a.helpUrl = "https://help.example/a";
    WorkplaceInfo b = info("b", "Beta", 1);
    b.maintenance = true;
    b.inUse = true;
    b.allowedShowPool = false;
    b.textError = "not allowed";
    b.helpUrl = "file:///etc/passwd";  // not a link the client opens
    WorkplaceInfo c = info("c", "Gamma", 3);
    c.toBeReplaced = true;
    c.toBeReplacedText = "soon replaced";
    server->setWorkplaces({a, b, c});
    attach();
    ASSERT_EQ(model->rowCount(), 3);
    wp(0)->setSelectedTransport(1);
    wp(2)->setSelectedTransport(7);
    wp(1)->setFavorite(true);

    auto d = [&](int r, int c, int role) { return model->index(r, c).data(role); };
    EXPECT_EQ(d(0, 0, Qt::DisplayRole).toString(), "Alpha published");
    EXPECT_EQ(d(0, 0, WorkplacesModel::SortRole).toString(), "Alpha published");
    EXPECT_EQ(d(0, 0, Qt::ToolTipRole).toString(), "");
    EXPECT_EQ(d(1, 0, Qt::ToolTipRole).toString(), "not allowed");
    EXPECT_FALSE(d(0, 1, Qt::DisplayRole).isValid());
    EXPECT_EQ(d(0, 1, Qt::CheckStateRole).toInt(), int(Qt::Unchecked));
    EXPECT_EQ(d(1, 1, Qt::CheckStateRole).toInt(), int(Qt::Checked));
    EXPECT_EQ(d(1, 1, WorkplacesModel::SortRole).toString(), "1");
    EXPECT_EQ(d(0, 1, WorkplacesModel::SortRole).toString(), "0");
    EXPECT_EQ(d(1, 2, Qt::DisplayRole).toString(), "Maintenance");
    EXPECT_EQ(d(2, 2, Qt::ToolTipRole).toString(), "soon replaced");
    EXPECT_EQ(d(0, 2, Qt::ToolTipRole).toString(), "");
    EXPECT_EQ(d(0, 3, Qt::DisplayRole).toString(), "T1");
    EXPECT_EQ(d(2, 3, Qt::DisplayRole).toString(), "") << "selection past the end";
    EXPECT_EQ(d(2, 3, WorkplacesModel::SortRole).toString(), "");
    EXPECT_EQ(d(0, 4, Qt::DisplayRole).toString(), "Desktops");
    EXPECT_FALSE(d(0, 5, Qt::DisplayRole).isValid());
    EXPECT_EQ(d(0, 5, WorkplacesModel::SortRole).toString(), "https://help.example/a");
    EXPECT_EQ(d(1, 5, WorkplacesModel::SortRole).toString(), "") << "only http and https help links";
    EXPECT_FALSE(d(1, 5, Qt::DecorationRole).isValid());
    EXPECT_TRUE(d(0, 5, Qt::DecorationRole).value<QIcon>().availableSizes().size() >= 0);
    EXPECT_TRUE(d(0, 5, Qt::DecorationRole).isValid());
    EXPECT_TRUE(d(0, 3, Qt::DecorationRole).isValid()) << "two transports: drop icon";
    EXPECT_FALSE(d(1, 3, Qt::DecorationRole).isValid()) << "one transport: none";
    EXPECT_FALSE(d(0, 0, Qt::EditRole).isValid());
    for (int c = 0; c < 6; ++c)
        EXPECT_EQ(WorkplacesModel::workplaceAt(model->index(2, c)), wp(2));
    EXPECT_FALSE(model->index(0, 0).data(Qt::UserRole + 7).isValid());
}

struct FlagsCase {
    const char *name;
    int transports;
    std::function<void(WorkplaceInfo &)> change;
    int protocolFlags;
};

class ProtocolFlags : public WorkplacesModelTest, public ::testing::WithParamInterface<FlagsCase> {};

TEST_P(ProtocolFlags, EditableOnlyWhenUsableWithChoices)
{
    WorkplaceInfo w = info("a", "Alpha", GetParam().transports);
    if (GetParam().change)
        GetParam().change(w);
    server->setWorkplaces({w});
    attach();
    EXPECT_EQ(int(model->flags(model->index(0, WorkplacesModel::Protocol))), GetParam().protocolFlags);
    EXPECT_EQ(int(model->flags(model->index(0, WorkplacesModel::Favorite))), 49);
    EXPECT_EQ(int(model->flags(model->index(0, WorkplacesModel::Name))), 33);
    EXPECT_EQ(int(model->flags(QModelIndex())), 0);
}

INSTANTIATE_TEST_SUITE_P(
    All, ProtocolFlags,
    ::testing::Values(FlagsCase{"two_usable", 2, nullptr, 35}, FlagsCase{"one_transport", 1, nullptr, 33},
                      FlagsCase{"maintenance", 2, [](WorkplaceInfo &w) { w.maintenance = true; }, 33},
                      FlagsCase{"to_be_replaced", 2, [](WorkplaceInfo &w) { w.toBeReplaced = true; }, 33},
                      FlagsCase{"not_allowed", 2, [](WorkplaceInfo &w) { w.allowedShowPool = false; }, 33}),
    [](const auto &i) { return std::string(i.param.name); });

TEST_F(WorkplacesModelTest, SetDataFavouriteAndTransport)
{
    server->setWorkplaces({info("a", "Alpha", 2)});
    attach();
    QSignalSpy changed(model.get(), &QAbstractItemModel::dataChanged);
    const QModelIndex fav = model->index(0, WorkplacesModel::Favorite);
    EXPECT_FALSE(model->setData(fav, Qt::Unchecked, Qt::CheckStateRole)) << "same value";
    EXPECT_EQ(changed.count(), 0);
    EXPECT_TRUE(model->setData(fav, Qt::Checked, Qt::CheckStateRole));
    EXPECT_TRUE(wp(0)->favorite());
    EXPECT_TRUE(model->setData(fav, Qt::PartiallyChecked, Qt::CheckStateRole));
    EXPECT_FALSE(wp(0)->favorite());

    const QModelIndex proto = model->index(0, WorkplacesModel::Protocol);
    EXPECT_TRUE(model->setData(proto, 1));
    EXPECT_EQ(wp(0)->selectedTransport(), 1);
    EXPECT_EQ(wp(0)->favoriteTransportId(), "tr-1");
    EXPECT_TRUE(model->setData(proto, 5));
    EXPECT_EQ(wp(0)->selectedTransport(), 5);
    EXPECT_EQ(wp(0)->favoriteTransportId(), "");
    EXPECT_FALSE(model->setData(model->index(0, WorkplacesModel::Name), "x"));
    EXPECT_FALSE(model->setData(model->index(3, WorkplacesModel::Protocol), 0));
}

TEST_F(WorkplacesModelTest, ChangesNotifyOneCellOrTheRow)
{
    server->setWorkplaces({info("a", "Alpha", 2), info("b", "Beta", 2)});
    attach();
    QSignalSpy changed(model.get(), &QAbstractItemModel::dataChanged);
    struct {
        std::function<void()> change;
        int firstColumn, lastColumn;
    } cases[] = {
        {[&] { wp(1)->setName("B2"); }, 0, 0},
        {[&] { wp(1)->setPublishedName("B3"); }, 0, 0},
        {[&] { wp(1)->setFavorite(true); }, 1, 1},
        {[&] { wp(1)->setStateChanging(true); }, 0, 5},
        {[&] { wp(1)->setMaintenance(true); }, 0, 5},
        {[&] { wp(1)->setInUse(true); }, 0, 5},
        {[&] { wp(1)->setTextError("e"); }, 0, 5},
        {[&] { wp(1)->setSelectedTransport(1); }, 3, 3},
        {[&] { wp(1)->setHelpUrl("https://x/"); }, 5, 5},
        {[&] { wp(1)->setRestartAllowed(true); }, 0, 0},
    };
    for (auto &c : cases) {
        changed.clear();
        c.change();
        ASSERT_EQ(changed.count(), 1);
        const QModelIndex from = changed.at(0).at(0).toModelIndex();
        const QModelIndex to = changed.at(0).at(1).toModelIndex();
        EXPECT_EQ(from.row(), 1);
        EXPECT_EQ(to.row(), 1);
        EXPECT_EQ(from.column(), c.firstColumn);
        EXPECT_EQ(to.column(), c.lastColumn);
    }
    changed.clear();
    wp(1)->setComments("no column shows it");
    wp(1)->setImgUrl("/img.png");
    EXPECT_EQ(changed.count(), 0);
}

TEST_F(WorkplacesModelTest, FollowsTheServersListAndSorts)
{
    server->setWorkplaces({info("b", "Beta"), info("a", "Alpha")});
    attach();
    proxy->sort(0, Qt::AscendingOrder);
    EXPECT_EQ(proxy->index(0, 0).data().toString(), "Alpha");
    server->setWorkplaces({info("b", "Beta"), info("a", "Alpha"), info("c", "Aardvark")});
    ASSERT_EQ(model->rowCount(), 3);
    EXPECT_EQ(model->index(2, 0).data().toString(), "Aardvark") << "new workplaces come last in the source";
    EXPECT_EQ(proxy->index(0, 0).data().toString(), "Aardvark") << "and take their sorted place in the proxy";
    server->setWorkplaces({info("c", "Aardvark")});
    EXPECT_EQ(model->rowCount(), 1);
    EXPECT_EQ(proxy->rowCount(), 1);
    // Equal names keep the server's order in both directions.
    server->setWorkplaces({info("c", "Same"), info("d", "Same"), info("e", "Same")});
    proxy->sort(0, Qt::DescendingOrder);
    proxy->sort(0, Qt::AscendingOrder);
    QStringList ids;
    for (int r = 0; r < proxy->rowCount(); ++r)
        ids << WorkplacesModel::workplaceAt(proxy->index(r, 0))->id();
    EXPECT_EQ(ids, QStringList({"c", "d", "e"}));
    server->clearWorkplaces();
    EXPECT_EQ(model->rowCount(), 0);
    model->setWorkplaces(nullptr);
    EXPECT_EQ(model->rowCount(), 0);
}

// Filter retention: which rows each filter keeps, and that it holds as the
// workplaces change under it.
struct FilterCase {
    const char *name;
    std::function<void(WorkplacesSortFilterProxyModel &)> apply;
    QStringList shown;
};

class ProxyFilter : public WorkplacesModelTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(ProxyFilter, KeepsTheRightRows)
{
    const WorkplaceGroup g1 = mwtest::group("g1", "Desktops");
    WorkplaceGroup g1renamed = g1;
    g1renamed.setName("Other name");
    server->setWorkplaces({info("a", "A", 1, g1), info("b", "B", 1, mwtest::group("g2", "Labs")),
                           info("c", "C", 1, g1renamed), info("d", "D", 1, g1)});
    attach();
    wp(1)->setFavorite(true);
    wp(3)->setFavorite(true);
    proxy->sort(0);
    GetParam().apply(*proxy);
    QStringList shown;
    for (int r = 0; r < proxy->rowCount(); ++r)
        shown << proxy->index(r, 0).data().toString();
    EXPECT_EQ(shown, GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    All, ProxyFilter,
    ::testing::Values(
        FilterCase{"fresh_proxy_shows_all", [](auto &) {}, {"A", "B", "C", "D"}},
        FilterCase{"all", [](auto &p) { p.showAllWorkplaces(); }, {"A", "B", "C", "D"}},
        FilterCase{"favourites", [](auto &p) { p.showFavoritesOnly(); }, {"B", "D"}},
        FilterCase{"group_compares_all_fields",
                   [](auto &p) { p.showGroupOnly(mwtest::group("g1", "Desktops")); }, {"A", "D"}},
        FilterCase{"unknown_group", [](auto &p) { p.showGroupOnly(mwtest::group("zz", "None")); }, {}},
        FilterCase{"back_to_all",
                   [](auto &p) {
                       p.showFavoritesOnly();
                       p.showAllWorkplaces();
                   },
                   {"A", "B", "C", "D"}}),
    [](const auto &i) { return std::string(i.param.name); });

TEST_F(WorkplacesModelTest, FiltersFollowChangesDynamically)
{
    server->setWorkplaces({info("a", "A"), info("b", "B")});
    attach();
    proxy->showFavoritesOnly();
    EXPECT_EQ(proxy->rowCount(), 0);
    wp(0)->setFavorite(true);
    EXPECT_EQ(proxy->rowCount(), 1);
    model->setData(model->index(0, 1), Qt::Unchecked, Qt::CheckStateRole);
    EXPECT_EQ(proxy->rowCount(), 0) << "un-favouriting hides the row at once";
    server->setWorkplaces({info("a", "A"), info("b", "B"), info("c", "C")});
    EXPECT_EQ(proxy->rowCount(), 0);
    proxy->showGroupOnly(mwtest::group("g1", "Desktops"));
    EXPECT_EQ(proxy->rowCount(), 3);
    wp(2)->setGroup(mwtest::group("g9", "Elsewhere"));
    proxy->invalidate();
    EXPECT_EQ(proxy->rowCount(), 2);
}

// ---- servers ------------------------------------------------------------

class ServersModelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Servers::instance()->clear();
        QCoreApplication::processEvents();
        mwtest::LogFile::instance().mark();
    }
    void TearDown() override { Servers::instance()->clear(); }

    QStringList proxyIds(QSortFilterProxyModel &proxy)
    {
        QStringList ids;
        for (int r = 0; r < proxy.rowCount(); ++r)
            ids << proxy.index(r, 0).data(ServersModel::ServerIdRole).toString();
        return ids;
    }
    QString log() { return mwtest::LogFile::instance().text(); }
};

TEST_F(ServersModelTest, AddRowBeforeAndAfterTheList)
{
    ServersModel model;
    Tester t(&model, Tester::FailureReportingMode::Fatal);
    ASSERT_EQ(model.rowCount(), 1);
    EXPECT_EQ(model.index(0, 0).data().toString(), "+");
    EXPECT_FALSE(model.index(0, 0).data(ServersModel::ServerIdRole).isValid());
    model.setServers(nullptr);
    QList<Server *> list;
    model.setServers(&list);
    EXPECT_EQ(model.rowCount(), 1);
    EXPECT_TRUE(model.index(0, 0).data(ServersModel::ServerIdRole).isValid());
    EXPECT_EQ(model.index(0, 0).data(ServersModel::ServerIdRole).toString(), "");
    EXPECT_FALSE(model.index(0, 0).data(ServersModel::ServerRole).isValid());
    EXPECT_EQ(model.columnCount(), 1);
    model.setServers(nullptr);
}

struct OrderCase {
    const char *name;
    QStringList servers;   // ids in the collection's order
    QVariant stored;       // invalid: no key
    QStringList expected;  // the proxy's server order
    QStringList warnings;  // expected log lines, in order
    bool written;
};

class ServersOrder : public ServersModelTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(ServersOrder, RepairedOnceAndKept)
{
    const OrderCase &c = GetParam();
    std::unique_ptr<QSettings> store(Settings::openSettingsStore());
    store->remove("MainWindow/ServersOrder");
    for (const QString &id : c.servers)
        Servers::instance()->addServer(id, "https://" + id + ".example", true);
    if (c.stored.isValid())
        store->setValue("MainWindow/ServersOrder", c.stored);
    store->sync();
    store.reset(Settings::openSettingsStore());
    const QVariant before = store->value("MainWindow/ServersOrder");
    mwtest::LogFile::instance().mark();

    ServersModel model;
    model.setServers(nullptr);
    model.setServers(&Servers::instance()->serverList());
    ServersSortFilterProxyModel proxy;
    proxy.setSourceModel(&model);
    proxy.setSortRole(ServersModel::ServerIdRole);
    proxy.sort(0);
    Tester t(&proxy, Tester::FailureReportingMode::Fatal);

    QStringList expectedRows = c.expected;
    expectedRows << "";
    EXPECT_EQ(proxyIds(proxy), expectedRows);
    EXPECT_EQ(proxy.serversOrder(), c.expected);
    const QStringList lines = mwtest::LogFile::instance().lines("Servers order list");
    ASSERT_EQ(lines.size(), c.warnings.size()) << log().toStdString();
    for (int i = 0; i < lines.size(); ++i)
        EXPECT_TRUE(lines.at(i).endsWith(c.warnings.at(i))) << lines.at(i).toStdString();
    store.reset(Settings::openSettingsStore());
    if (c.written)
        EXPECT_EQ(store->value("MainWindow/ServersOrder").toStringList(), c.expected);
    else
        EXPECT_EQ(store->value("MainWindow/ServersOrder"), before);
    model.setServers(nullptr);
    for (const QString &id : c.servers)
        Settings::instance()->removeServer(id);
}

INSTANTIATE_TEST_SUITE_P(
    All, ServersOrder,
    ::testing::Values(
        OrderCase{"no_key", {"s1", "s2", "s3"}, QVariant(), {"s1", "s2", "s3"},
                  {"added missed Server: s1", "added missed Server: s2", "added missed Server: s3"}, true},
        OrderCase{"kept_order", {"s1", "s2", "s3"}, QStringList{"s3", "s1", "s2"}, {"s3", "s1", "s2"}, {}, false},
        OrderCase{"triple_id", {"s1", "s2"}, QStringList{"s2", "s2", "s1", "s2"}, {"s2", "s1"},
                  {"removed duplicates: 2"}, true},
        OrderCase{"unknown_id", {"s1", "s2"}, QStringList{"gone", "s2", "s1"}, {"s2", "s1"},
                  {"removed unknown Server: gone"}, true},
        OrderCase{"missing_server", {"s1", "s2", "s3"}, QStringList{"s3", "s1"}, {"s3", "s1", "s2"},
                  {"added missed Server: s2"}, true},
        OrderCase{"all_repairs", {"s1", "s2"}, QStringList{"x", "s2", "x", "s2"}, {"s2", "s1"},
                  {"removed duplicates: 2", "removed unknown Server: x", "added missed Server: s1"}, true},
        OrderCase{"no_servers", {}, QVariant(), {}, {}, false}),
    [](const auto &i) { return std::string(i.param.name); });

TEST_F(ServersModelTest, AddedServerGoesLastRemovedDropsOut)
{
    std::unique_ptr<QSettings> store(Settings::openSettingsStore());
    store->setValue("MainWindow/ServersOrder", QStringList{"b", "a"});
    store->sync();
    Servers *all = Servers::instance();
    all->addServer("a", "https://a.example", true);
    all->addServer("b", "https://b.example", true);

    ServersModel model;
    model.setServers(&all->serverList());
    Tester t(&model, Tester::FailureReportingMode::Fatal);
    ServersSortFilterProxyModel proxy;
    proxy.setSourceModel(&model);
    proxy.setSortRole(ServersModel::ServerIdRole);
    proxy.sort(0);
    EXPECT_EQ(proxyIds(proxy), QStringList({"b", "a", ""}));

    all->addServer("0", "https://0.example", true);  // sorts first by text, goes last by order
    all->addServer("t", "https://t.example", false);  // temporary: ordered, never written
    EXPECT_EQ(proxyIds(proxy), QStringList({"b", "a", "0", "t", ""}));
    EXPECT_EQ(Settings::instance()->serversOrder(), QStringList({"b", "a", "0"}));

    all->removeServer(all->server("a"));
    QCoreApplication::processEvents();
    EXPECT_EQ(proxyIds(proxy), QStringList({"b", "0", "t", ""}));
    EXPECT_EQ(Settings::instance()->serversOrder(), QStringList({"b", "0"}));
    model.setServers(nullptr);
    for (const char *id : {"a", "b", "0"})
        Settings::instance()->removeServer(id);
}

// ---- running viewers ----------------------------------------------------

KestravonBUS::ViewerFullInfo full(const QString &id, const QString &name, bool fullScreen = false)
{
    KestravonBUS::ViewerFullInfo i;
    i.from_id = id;
    i.serverUrl = "https://broker.example:8443/site%20one/?q=1#f";
    i.workplaceID = "w-" + id;
    i.workplaceName = name;
    i.workplaceIdentifier = "ident";
    i.connectedUser = "ivan";
    i.transportID = "t1";
    i.transportName = "SPICE";
    i.viewerVersion = "7.0.1";
    i.isFullScreenMode = fullScreen;
    return i;
}

TEST(ViewerRecord, UpdateEmitsOnlyChangedFields)
{
    Viewer v;
    QSignalSpy uuid(&v, &Viewer::changedUuid), name(&v, &Viewer::changedWorkplaceName),
        fs(&v, &Viewer::changedFullScreenMode), version(&v, &Viewer::changedViewerVersion);
    v.update(full("{v1}", "Desk"));
    EXPECT_EQ(uuid.count(), 1);
    EXPECT_EQ(name.count(), 1);
    EXPECT_EQ(fs.count(), 0) << "false is the default";
    v.update(full("{v1}", "Desk"));
    EXPECT_EQ(uuid.count(), 1);
    EXPECT_EQ(name.count(), 1);
    v.update(full("{v1}", "Desk", true));
    EXPECT_EQ(fs.count(), 1);
    EXPECT_EQ(version.count(), 1);
    EXPECT_EQ(name.count(), 1);
    EXPECT_EQ(v.displayUrl(), "broker.example/site one/");
    v.setServerUrl("https://host.only");
    EXPECT_EQ(v.displayUrl(), "host.only");
    v.setServerUrl("https://user:pw@h:1/p");
    EXPECT_EQ(v.displayUrl(), "h/p");
}

TEST(ViewersModelTest, FollowsTheListAndItsViewers)
{
    ViewersModel model;
    Tester t(&model, Tester::FailureReportingMode::Fatal);
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_EQ(model.columnCount(), 3);
    EXPECT_EQ(model.headerData(0, Qt::Horizontal).toString(), "URL");
    EXPECT_EQ(model.headerData(2, Qt::Horizontal).toString(), "User");
    EXPECT_FALSE(model.headerData(0, Qt::Vertical).isValid());
    EXPECT_FALSE(model.headerData(3, Qt::Horizontal).isValid());
    EXPECT_FALSE(model.setData(model.index(0, 0), "x"));

    // A list driven like Viewers drives it.
    QList<Viewer *> list;
    model.setViewers(&list);
    std::vector<std::unique_ptr<Viewer>> owned;
    auto add = [&](const QString &id, const QString &name) {
        owned.emplace_back(new Viewer);
        owned.back()->update(full(id, name));
        list.append(owned.back().get());
        model.onViewerDidAdded(owned.back().get());
        return owned.back().get();
    };
    Viewer *a = add("{a}", "Desk A");
    Viewer *b = add("{b}", "Desk B");
    ASSERT_EQ(model.rowCount(), 2);
    EXPECT_EQ(model.index(1, 1).data().toString(), "Desk B");
    EXPECT_EQ(model.index(1, 1).data(ViewersModel::SortRole).toString(), "Desk B");
    EXPECT_EQ(model.index(0, 0).data().toString(), "broker.example/site one/");
    EXPECT_EQ(model.index(0, 2).data(Qt::SizeHintRole).toSize(), QSize(24, 24));
    EXPECT_EQ(ViewersModel::viewerAt(model.index(1, 2)), b);
    EXPECT_EQ(int(model.flags(model.index(0, 0))), int(Qt::ItemIsSelectable | Qt::ItemIsEnabled));

    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    b->setWorkplaceName("Renamed");
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.at(0).at(0).toModelIndex(), model.index(1, 1));
    b->setWorkplaceID("x");
    b->setTransportName("RDP");
    b->setFullScreenMode(true);
    EXPECT_EQ(changed.count(), 1);

    model.onViewerWillRemoved(a);
    list.removeAll(a);
    model.onViewerDidRemoved(a);
    EXPECT_EQ(model.rowCount(), 1);
    changed.clear();
    a->setWorkplaceName("gone");
    EXPECT_EQ(changed.count(), 0);
    model.setViewers(nullptr);
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_EQ(model.index(0, 0).isValid(), false);
}

TEST(ViewersModelTest, SortsByShownText)
{
    ViewersModel model;
    QList<Viewer *> list;
    Viewer x, y;
    x.update(full("{x}", "Zulu"));
    y.update(full("{y}", "Alpha"));
    list << &x << &y;
    model.setViewers(&list);
    QSortFilterProxyModel proxy;
    proxy.setSourceModel(&model);
    proxy.setSortRole(ViewersModel::SortRole);
    Tester t(&proxy, Tester::FailureReportingMode::Fatal);
    proxy.sort(1);
    EXPECT_EQ(proxy.index(0, 1).data().toString(), "Alpha");
    model.setViewers(nullptr);
}

}  // namespace

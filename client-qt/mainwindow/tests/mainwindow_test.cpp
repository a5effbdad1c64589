// The main window: pages, title, geometry, the close event, the server list
// page with its tiles, the tray icon's "no tray" branches, and the whole
// window rendered with a server signed in to the broker emulator.
#include "mainwindow/clientmainwindow.h"
#include "mainwindow/mainwindowhooks.h"
#include "mainwindow/serveritemwidget.h"
#include "mainwindow/serverswidget.h"
#include "mainwindow/systemtrayicon.h"
#include "mainwindow/workplaceitemwidget.h"
#include "mainwindow/workplaceswidget.h"
#include "mainwindow/workplacesmodel.h"

#include "ui_clientmainwindow.h"
#include "ui_serveradditemwidget.h"
#include "ui_serveritemwidget.h"
#include "ui_serverswidget.h"
#include "ui_workplaceitemwidget.h"
#include "ui_workplaceswidget.h"

#include "mainwindowtesting_support.h"

#include "brokeremulator.h"
#include "connect/taskworkplacesupdate.h"
#include "core/serverconnection.h"
#include "core/localization.h"
#include "core/settings.h"
#include "core/styles.h"
#include "core/workplace.h"
#include "tasks/taskrequestlogin.h"

#include <QAbstractItemModelTester>
#include <QAction>
#include <QJsonArray>
#include <QDialog>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QCloseEvent>
#include <QDir>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// The shared image cache lives under the per-user cache folder: a fresh one.
struct CacheHome {
    CacheHome() { setenv("XDG_CACHE_HOME", qPrintable(dir.path()), 1); }
    QTemporaryDir dir;
} cacheHome;

void resetSettings()
{
    std::unique_ptr<QSettings> s(Settings::openSettingsStore());
    s->remove("MainWindow");
}

class MainWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        Servers::instance()->clear();
        resetSettings();
        mwtest::LogFile::instance().mark();
        saved = ClientMainWindow::closeHooks();
    }
    void TearDown() override
    {
        ClientMainWindow::closeHooks() = saved;
        MainWindowHooks::instance() = MainWindowHooks();
        Servers::instance()->clear();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    ClientMainWindow::CloseHooks saved;
};

TEST_F(MainWindow, TitlePagesAndCurrentServer)
{
    QCoreApplication::setApplicationVersion("3.2.1");
    ClientMainWindow w;
    EXPECT_EQ(ClientMainWindow::instance(), &w);
    EXPECT_EQ(w.windowTitle(), QCoreApplication::applicationName() + " - 3.2.1");
    EXPECT_EQ(w.form()->version->text(), QCoreApplication::applicationName() + "\nv3.2.1");
    EXPECT_TRUE(w.form()->tabWidget->tabBar()->isHidden());
    EXPECT_EQ(w.form()->tabWidget->currentIndex(), 0);
    EXPECT_EQ(w.currentServer(), nullptr);

    Server *s = mwtest::freshServer();
    w.switchToServer(s);
    EXPECT_EQ(w.form()->tabWidget->currentIndex(), 1);
    EXPECT_EQ(w.currentServer(), s);
    w.switchToServers();
    EXPECT_EQ(w.currentServer(), nullptr);
    EXPECT_EQ(w.form()->workplacesWidget->server(), s) << "the page keeps its server";
    w.switchToServer(s);
    w.switchToServer(nullptr);
    EXPECT_EQ(w.form()->tabWidget->currentIndex(), 0);
    EXPECT_EQ(w.form()->workplacesWidget->server(), nullptr);
    // The form's fixed parts: a minimum window size, a header and a footer
    // whose heights do not follow the window's.
    w.resize(100, 100);
    w.show();
    EXPECT_GE(w.width(), 640);
    EXPECT_GE(w.height(), 584);
    const int header = w.form()->header->height();
    EXPECT_GE(header, 90);
    EXPECT_LE(header, 91) << "90 and its bottom border";
    EXPECT_EQ(w.form()->footer->height(), 72);
    w.resize(1200, 1000);
    QCoreApplication::processEvents();
    EXPECT_EQ(w.form()->header->height(), header);
    EXPECT_EQ(w.form()->footer->height(), 72);
    EXPECT_EQ(w.form()->logo->x() + w.form()->logo->width() / 2, w.form()->header->width() / 2)
        << "the logo stays in the middle";
}

TEST_F(MainWindow, RemovedShownServerLeavesTheWorkplacesPageEmpty)
{
    ClientMainWindow w;
    w.resize(900, 700);
    w.show();
    Server *s = mwtest::freshServer();
    s->setWorkplaces({mwtest::info(QStringLiteral("wp-1"), QStringLiteral("One")),
                      mwtest::info(QStringLiteral("wp-2"), QStringLiteral("Two"))});
    w.switchToServer(s);
    QCoreApplication::processEvents();
    WorkplacesWidget *page = w.form()->workplacesWidget;
    ASSERT_EQ(page->findChild<QTreeView *>(QStringLiteral("treeView"))->model()->rowCount(), 2);

    // Removing the shown server frees its workplace list: painting the page
    // afterwards reads nothing of it.
    Servers::instance()->clear();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(page->server(), nullptr);
    for (const char *name : {"listView", "treeView"}) {
        auto *view = page->findChild<QAbstractItemView *>(QLatin1String(name));
        ASSERT_NE(view, nullptr) << name;
        EXPECT_TRUE(view->model() == nullptr || view->model()->rowCount() == 0) << name;
    }
    EXPECT_FALSE(w.grab().isNull());
}

TEST_F(MainWindow, RegistrationEndsWithTheWindow)
{
    {
        ClientMainWindow w;
        EXPECT_EQ(ClientMainWindow::instance(), &w);
    }
    EXPECT_EQ(ClientMainWindow::instance(), nullptr);
}

TEST(MainWindowGeometry, CentredInTheAvailableArea)
{
    // A panel on the left (available area starting at x 48) shifts the window.
    EXPECT_EQ(ClientMainWindow::centredPosition(QRect(48, 0, 1000, 800), QSize(600, 400)), QPoint(248, 200));
    EXPECT_EQ(ClientMainWindow::centredPosition(QRect(1920, 30, 1280, 994), QSize(640, 584)), QPoint(2240, 235));
    EXPECT_EQ(ClientMainWindow::centredPosition(QRect(0, 0, 500, 400), QSize(700, 601)), QPoint(-100, -100))
        << "a window larger than the area gets negative coordinates";
    EXPECT_EQ(ClientMainWindow::centredPosition(QRect(0, 0, 101, 101), QSize(50, 50)), QPoint(25, 25));
}

TEST_F(MainWindow, GeometryRestoredOrCentred)
{
    {
        ClientMainWindow w;
        w.resize(700, 600);
        w.restoreGeometryOrCenter();
        QScreen *screen = QGuiApplication::primaryScreen();
        ASSERT_TRUE(screen);
        EXPECT_EQ(w.pos(), ClientMainWindow::centredPosition(screen->availableGeometry(), w.size()));
        w.move(13, 17);
        w.resize(800, 650);
        w.saveWindowGeometry();
    }
    EXPECT_FALSE(Settings::instance()->mainWindowGeometry("MainWindow").isEmpty());
    std::unique_ptr<QSettings> s(Settings::openSettingsStore());
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]+$").match(s->value("MainWindow/Geometry").toString()).hasMatch());
    ClientMainWindow again;
    again.restoreGeometryOrCenter();
    EXPECT_EQ(again.size(), QSize(800, 650));
}

struct CloseCase {
    int quitStatus;
    bool closeToTray;
    bool tray;
    bool accepted;
    bool hidden;
    bool quitCalled;
};

class CloseEvent : public MainWindow, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseEvent, QuitsHidesOrCloses)
{
    const CloseCase &c = GetParam();
    int quits = 0;
    ClientMainWindow::closeHooks() = {[&] { return c.quitStatus; }, [&] { ++quits; }, [&] { return c.tray; }};
    Settings::instance()->setCloseToTray(c.closeToTray);
    ClientMainWindow w;
    w.show();
    ASSERT_TRUE(Settings::instance()->mainWindowGeometry("MainWindow").isEmpty());
    QCloseEvent event;
    QCoreApplication::sendEvent(&w, &event);
    EXPECT_EQ(event.isAccepted(), c.accepted);
    EXPECT_EQ(w.isHidden(), c.hidden);
    EXPECT_EQ(quits, c.quitCalled ? 1 : 0);
    EXPECT_FALSE(Settings::instance()->mainWindowGeometry("MainWindow").isEmpty())
        << "every close attempt stores the geometry";
}

INSTANTIATE_TEST_SUITE_P(
    All, CloseEvent,
    ::testing::Values(
        // No quit workflow: quit, or hide when chosen and a tray exists.
        CloseCase{0, false, false, false, false, true}, CloseCase{0, false, true, false, false, true},
        CloseCase{0, true, false, false, false, true}, CloseCase{0, true, true, false, true, false},
        // The quit question is open: the same, the running workflow is raised.
        CloseCase{1, false, false, false, false, true}, CloseCase{1, false, true, false, false, true},
        CloseCase{1, true, false, false, false, true}, CloseCase{1, true, true, false, true, false},
        // The workflow is quitting: the window closes.
        CloseCase{2, false, false, true, false, false}, CloseCase{2, false, true, true, false, false},
        CloseCase{2, true, false, true, false, false}, CloseCase{2, true, true, true, false, false}));

// ---- server list page -------------------------------------------------------

QStringList tileTexts(ServersWidget &page)
{
    QStringList texts;
    QAbstractItemModel *m = page.form()->listView->model();
    for (int r = 0; r < m->rowCount(); ++r) {
        QWidget *editor = page.form()->listView->indexWidget(m->index(r, 0));
        if (auto *tile = qobject_cast<ServerItemWidget *>(editor))
            texts << tile->form()->url->text();
        else if (qobject_cast<ServerAddItemWidget *>(editor))
            texts << "+";
        else
            texts << "?";
    }
    return texts;
}

TEST_F(MainWindow, ServerTilesFollowTheCollection)
{
    {
        ServersWidget empty;
        EXPECT_EQ(tileTexts(empty), QStringList({"+"})) << "no servers: the add tile only";
    }
    Servers *all = Servers::instance();
    Server *a = all->addServer("a", "https://a.example", false);
    Server *b = all->addServer("b", "http://b.example:8080/base", false);
    b->setFarmName("Farm B");
    ServersWidget page;
    QAbstractItemModelTester tester(page.form()->listView->model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    EXPECT_EQ(tileTexts(page), QStringList({"a.example", "Farm B\nhttp://b.example:8080/base", "+"}));
    auto *tileA = qobject_cast<ServerItemWidget *>(page.form()->listView->indexWidget(page.proxy()->index(0, 0)));
    ASSERT_TRUE(tileA);
    EXPECT_EQ(tileA->size(), QSize(426, 362));
    a->setComment("Main office");
    a->setLogin("alice");
    a->setFarmName("North");
    EXPECT_EQ(tileA->form()->comment->text(), "Main office");
    EXPECT_EQ(tileA->form()->login->text(), "alice");
    EXPECT_EQ(tileA->form()->url->text(), "North\na.example");
    EXPECT_EQ(tileA->form()->url->toolTip(), tileA->form()->url->text());
    EXPECT_EQ(tileA->form()->connectButton->text(), "Connect");

    // Connect starts the sign-in of that server; the tile looks the same throughout.
    Server *signedIn = nullptr;
    MainWindowHooks::instance().signIn = [&](Server *s) { signedIn = s; };
    QTest::mouseClick(tileA->form()->connectButton, Qt::LeftButton);
    EXPECT_EQ(signedIn, a);
    a->connection()->setToken("tok");
    EXPECT_EQ(tileA->form()->url->text(), "North\na.example");
    EXPECT_TRUE(tileA->isEnabled());

    Server *configured = nullptr;
    MainWindowHooks::instance().showServerSettings = [&](Server *s, QWidget *) { configured = s; };
    QTest::mouseClick(tileA->form()->configure, Qt::LeftButton);
    EXPECT_EQ(configured, a);

    // Adding through the add tile: a saved server with a UUID id, its tile
    // before the add tile, and its settings opened.
    auto *add = qobject_cast<ServerAddItemWidget *>(page.form()->listView->indexWidget(page.proxy()->index(2, 0)));
    ASSERT_TRUE(add);
    EXPECT_EQ(add->form()->label->text(), "Add Server");
    EXPECT_TRUE(add->form()->label->testAttribute(Qt::WA_TransparentForMouseEvents));
    MainWindowHooks::instance().askNewServer = [](QWidget *, std::function<void(const QString &)> accepted) {
        accepted("  new.example:4443  ");
    };
    configured = nullptr;
    QTest::mouseClick(add->form()->addButton, Qt::LeftButton);
    ASSERT_EQ(all->servers().size(), 3);
    Server *added = all->servers().last();
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")
                    .match(added->id()).hasMatch()) << added->id().toStdString();
    EXPECT_FALSE(added->isTemporary());
    EXPECT_EQ(configured, added);
    EXPECT_EQ(tileTexts(page), QStringList({"North\na.example", "Farm B\nhttp://b.example:8080/base",
                                            "new.example:4443", "+"}));
    // A cancelled dialog adds nothing.
    MainWindowHooks::instance().askNewServer = [](QWidget *, std::function<void(const QString &)>) {};
    QTest::mouseClick(add->form()->addButton, Qt::LeftButton);
    EXPECT_EQ(all->servers().size(), 3);

    // A removed server takes its tile along; a tile without server does nothing.
    all->removeServer(b);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(tileTexts(page), QStringList({"North\na.example", "new.example:4443", "+"}));
    ServerItemWidget lonely;
    EXPECT_FALSE(lonely.isEnabled());
    signedIn = nullptr;
    lonely.onConnectButtonClicked();
    EXPECT_EQ(signedIn, nullptr);
    Settings::instance()->removeServer(added->id());
}

// ---- tray -------------------------------------------------------------------

// Without test hooks the tiles open the program's own dialogs: the new-server
// dialog (only a usable address), then the new server's settings; the gear
// opens the settings of its server.
TEST_F(MainWindow, TilesOpenTheServerDialogs)
{
    Servers *all = Servers::instance();
    Server *a = all->addServer("a", "http://127.0.0.1:9", false);  // nobody answers there
    ServersWidget page;
    page.resize(1000, 800);
    page.show();
    auto dialogs = [](const QString &className) {
        QList<QDialog *> found;
        for (QWidget *w : QApplication::topLevelWidgets())
            if (w->isVisible() && w->inherits(className.toLatin1().constData()))
                found << qobject_cast<QDialog *>(w);
        return found;
    };
    auto *tileA = qobject_cast<ServerItemWidget *>(page.form()->listView->indexWidget(page.proxy()->index(0, 0)));
    ASSERT_TRUE(tileA);
    QTest::mouseClick(tileA->form()->configure, Qt::LeftButton);
    ASSERT_EQ(dialogs("ServerSettingsDialog").size(), 1);
    QPointer<QDialog> settings = dialogs("ServerSettingsDialog").first();
    EXPECT_EQ(settings->property("windowTitle").toString(), "Server connection configuration");
    settings->reject();
    ASSERT_TRUE(QTest::qWaitFor([&] { return settings.isNull(); }));

    auto *add = qobject_cast<ServerAddItemWidget *>(page.form()->listView->indexWidget(page.proxy()->index(1, 0)));
    ASSERT_TRUE(add);
    struct Row { const char *typed; bool accepted; };
    const Row rows[] = {{"ftp://user:pw@bad host/?q=1", false}, {"https://user@new.example", false},
                        {"new.example/?q=1", false}, {"", false}, {"  new.example:4443  ", true}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.typed);
        QTest::mouseClick(add->form()->addButton, Qt::LeftButton);
        ASSERT_EQ(dialogs("NewServerDialog").size(), 1);
        QPointer<QDialog> dialog = dialogs("NewServerDialog").first();
        auto *edit = dialog->findChild<QLineEdit *>("serverUrl");
        edit->setText(QString::fromUtf8(row.typed));
        QPushButton *ok = nullptr;
        for (QPushButton *b : dialog->findChildren<QPushButton *>())
            if (b->text() == "OK")
                ok = b;
        ASSERT_TRUE(ok);
        EXPECT_EQ(ok->isEnabled(), row.accepted);
        QTest::mouseClick(ok, Qt::LeftButton);
        if (!row.accepted) {
            EXPECT_EQ(all->servers().size(), 1);
            dialog->reject();
            ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.isNull(); }));
            continue;
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.isNull(); }));
        ASSERT_EQ(all->servers().size(), 2);
        Server *added = all->servers().last();
        EXPECT_EQ(added->fullUrl(), QUrl("https://new.example:4443"));
        ASSERT_EQ(dialogs("ServerSettingsDialog").size(), 1) << "the new server's settings follow";
        settings = dialogs("ServerSettingsDialog").first();
        settings->reject();
        ASSERT_TRUE(QTest::qWaitFor([&] { return settings.isNull(); }));
        Settings::instance()->removeServer(added->id());
    }
    // Whatever reaches the tile, an address no broker can have is never saved.
    EXPECT_EQ(add->addServer("ftp://user:pw@bad host/?q=1"), nullptr);
    EXPECT_EQ(all->servers().size(), 2);
    Q_UNUSED(a);
}

TEST_F(MainWindow, TrayWithoutNotificationArea)
{
    // The offscreen platform has no notification area.
    EXPECT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    ClientMainWindow::showSessionEnded();
    EXPECT_TRUE(mwtest::LogFile::instance().lines("Show tray icon message").isEmpty())
        << "no tray: no message, no dialog, no log line";

    SystemTrayIcon tray;
    EXPECT_EQ(tray.toolTip(), QCoreApplication::applicationName());
    EXPECT_FALSE(tray.showMainWindow()) << "no main window";
    tray.updateActions();
    EXPECT_FALSE(tray.showEntry()->isVisible());
    EXPECT_FALSE(tray.hideEntry()->isVisible());
    QStringList texts;
    for (QAction *a : tray.menu()->actions())
        texts << (a->isSeparator() ? "-" : a->text());
    EXPECT_EQ(texts, QStringList({"Show", "Hide", "-", "Connection Center", "About", "Quit"}));

    ClientMainWindow w;
    w.show();
    tray.onActivated(QSystemTrayIcon::Context);
    EXPECT_FALSE(tray.showEntry()->isVisible());
    EXPECT_TRUE(tray.hideEntry()->isVisible());
    EXPECT_TRUE(tray.hideEntry()->isEnabled());
    mwtest::LogFile::instance().mark();
    tray.hideHideMainWindow();
    EXPECT_FALSE(w.isVisible());
    tray.hideHideMainWindow();
    EXPECT_EQ(mwtest::LogFile::instance().lines("Hide Main Window").size(), 1) << "hiding a hidden window logs nothing";
    tray.updateActions();
    EXPECT_TRUE(tray.showEntry()->isVisible());
    EXPECT_FALSE(tray.hideEntry()->isVisible());
    tray.onActivated(QSystemTrayIcon::DoubleClick);
    EXPECT_FALSE(w.isVisible()) << "a double click adds nothing";
    tray.onActivated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(w.isVisible());
}

TEST(TrayBringToFront, RestoresMinimisedKeepsOtherFlags)
{
    QWidget w;
    w.show();
    w.setWindowState(Qt::WindowMaximized | Qt::WindowMinimized);
    EXPECT_TRUE(SystemTrayIcon::bringToFront(&w));
    EXPECT_FALSE(w.windowState() & Qt::WindowMinimized);
    EXPECT_TRUE(w.windowState() & Qt::WindowMaximized);
    QWidget hidden;
    hidden.setWindowState(Qt::WindowMinimized);
    EXPECT_TRUE(SystemTrayIcon::bringToFront(&hidden));
    EXPECT_TRUE(hidden.isVisible());
    EXPECT_FALSE(hidden.windowState() & Qt::WindowMinimized);
    EXPECT_FALSE(SystemTrayIcon::bringToFront(nullptr));
}

// ---- the whole window against the broker emulator ---------------------------

QStringList tileNames(WorkplacesWidget *page)
{
    QStringList names;
    QAbstractItemModel *m = page->form()->listView->model();
    for (int r = 0; m && r < m->rowCount(); ++r) {
        auto *tile = qobject_cast<WorkplaceItemWidget *>(page->form()->listView->indexWidget(m->index(r, 0)));
        names << (tile ? tile->form()->name->text() + "|" + tile->form()->state->text() + "|"
                             + (tile->form()->favoriteButton->isChecked() ? "fav" : "-")
                       : QString("?"));
    }
    return names;
}

TEST_F(MainWindow, RendersTheEmulatorsWorkplacesInBothStyles)
{
    BrokerEmulator emu(BrokerEmulator::Options{BrokerEmulator::Certificate::None, "7.0", QString()});
    ASSERT_TRUE(emu.isRunning());
    // A third workplace in maintenance, beside the two of the default list.
    QJsonArray list = QJsonDocument::fromJson(R"([
        {"id":"wp-1","name":"Office desktop","published_name":"Office desktop","img_id":"","img_url":"/images/office.png",
         "help_url":"https://help.example/office","autorun":false,"maintenance":false,"in_use":false,
         "to_be_replaced":false,"to_be_replaced_text":"","comments":"Windows 11, 8 GB","allowed_show_pool":true,
         "text_error":"","workplace_restart_allowed":true,"api_version":"7.0","viewer_connected":false,
         "group":{"id":"grp-1","name":"Desktops","priority":1,"comments":"","img_id":"","img_url":""},
         "transports":[{"id":"tr-1","name":"SPICE","type":"KSTVSPICETransport"},{"id":"tr-2","name":"RDP","type":"RDPTransport"}]},
        {"id":"wp-2","name":"Lab desktop","published_name":"Lab desktop","img_id":"","img_url":"",
         "help_url":"","autorun":false,"maintenance":true,"in_use":true,"to_be_replaced":false,
         "to_be_replaced_text":"","comments":"Under maintenance","allowed_show_pool":true,"text_error":"",
         "workplace_restart_allowed":false,"api_version":"7.0","viewer_connected":false,
         "group":{"id":"grp-2","name":"Labs","priority":2,"comments":"","img_id":"","img_url":""},
         "transports":[{"id":"tr-3","name":"SPICE","type":"KSTVSPICETransport"}]},
        {"id":"wp-3","name":"Build box","published_name":"Build box","img_id":"","img_url":"",
         "help_url":"","autorun":false,"maintenance":false,"in_use":true,"to_be_replaced":true,
         "to_be_replaced_text":"Replaced on Monday","comments":"","allowed_show_pool":true,"text_error":"",
         "workplace_restart_allowed":true,"api_version":"7.0","viewer_connected":false,
         "group":{"id":"grp-1","name":"Desktops","priority":1,"comments":"","img_id":"","img_url":""},
         "transports":[{"id":"tr-4","name":"RDP","type":"RDPTransport"}]}])").array();
    emu.route("GET", "/api/client/v7.0/servicesList").reply(200, list);

    Server *server = Servers::instance()->addServer("emu", emu.baseUrl(), false);
    server->setVersion("7.0");
    server->setFarmName("Emulator farm");
    TaskRequestLogin login({"7.0", server->fullUrl(), "local", "alice", "pw", QByteArray()});
    login.setFlag(Task::DeleteOnFinish, false);
    QSignalSpy loggedIn(&login, &Task::finished);
    ASSERT_TRUE(login.execute());
    ASSERT_TRUE(loggedIn.wait(10000));
    ASSERT_EQ(loggedIn.at(0).at(0).toInt(), 1);
    server->connection()->setToken(login.token());
    server->connection()->setLogin("alice");

    ClientMainWindow w;
    w.resize(1100, 760);
    w.show();
    w.switchToServer(server);
    WorkplacesWidget *page = w.form()->workplacesWidget;
    TaskWorkplacesUpdate::refresh(server->connection(), true);
    EXPECT_TRUE(server->connection()->updatingWorkplaces());
    ASSERT_TRUE(QTest::qWaitFor([&] { return server->workplaces().size() == 3; }, 10000));
    EXPECT_FALSE(server->connection()->updatingWorkplaces());
    EXPECT_EQ(emu.requests("GET", "/api/client/v7.0/servicesList").last().header("X-Auth-Token"), login.token());
    server->findWorkplace(QStringLiteral("wp-3"))->setFavorite(true);

    EXPECT_EQ(page->form()->loginLabel->text(), "alice");
    EXPECT_EQ(page->form()->serverUrl->text(), "Emulator farm\n" + server->fullUrlText());
    const QDir shots(qEnvironmentVariable("KSTV_SCREENSHOT_DIR"));
    for (const char *styleId : {"light", "dark"}) {
        Styles::instance()->setStyle(styleId);
        page->setViewMode(WorkplacesWidget::IconMode);
        QCoreApplication::processEvents();
        EXPECT_EQ(tileNames(page), QStringList({"Build box|In Use|fav", "Lab desktop|Maintenance|-",
                                                "Office desktop||-"})) << styleId;
        auto *box = qobject_cast<WorkplaceItemWidget *>(page->form()->listView->indexWidget(page->proxy()->index(0, 0)));
        ASSERT_TRUE(box);
        EXPECT_EQ(box->property("mode").toString(), "to_be_replaced");
        EXPECT_EQ(box->form()->state->toolTip(), "Replaced on Monday");
        EXPECT_TRUE(box->styleSheet().contains(QString(":/theme/%1/images/workplace_card").arg(styleId)))
            << "the card follows the style";
        auto *office = qobject_cast<WorkplaceItemWidget *>(page->form()->listView->indexWidget(page->proxy()->index(2, 0)));
        ASSERT_TRUE(office);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !office->form()->icon->pixmap(Qt::ReturnByValue).isNull(); }, 10000))
            << "the workplace's picture from the broker";
        EXPECT_EQ(office->form()->icon->pixmap(Qt::ReturnByValue).toImage().pixelColor(5, 5), QColor(0x2a, 0x7d, 0xe1));
        const QImage tiles = w.grab().toImage();
        EXPECT_FALSE(tiles.isNull());
        if (!shots.path().isEmpty() && shots.path() != ".")
            tiles.save(shots.filePath(QString("mainwindow-tiles-%1.png").arg(styleId)));

        page->setViewMode(WorkplacesWidget::ListMode);
        QCoreApplication::processEvents();
        QTreeView *tree = page->form()->treeView;
        ASSERT_EQ(tree->model()->rowCount(), 3);
        EXPECT_EQ(tree->model()->index(2, 0).data().toString(), "Office desktop");
        EXPECT_EQ(tree->model()->index(1, 2).data().toString(), "Maintenance");
        EXPECT_EQ(tree->model()->index(0, 1).data(Qt::CheckStateRole).toInt(), int(Qt::Checked));
        if (QLatin1String(styleId) == QLatin1String("light")) {
            EXPECT_EQ(tree->model()->index(2, 3).data().toString(), "") << "no transport chosen yet";
            server->findWorkplace(QStringLiteral("wp-1"))->setSelectedTransport(1);
        }
        EXPECT_EQ(tree->model()->index(2, 3).data().toString(), "RDP");
        EXPECT_EQ(tree->visualRect(tree->model()->index(0, 0)).height(), 27);
        const QImage rows = w.grab().toImage();
        if (!shots.path().isEmpty() && shots.path() != ".")
            rows.save(shots.filePath(QString("mainwindow-list-%1.png").arg(styleId)));
    }
    Styles::instance()->setStyle("light");

    // Groups of the list in the filter; logging out brings the server list back.
    EXPECT_EQ(page->form()->workGroupCombobox->count(), 4);
    QTest::mouseClick(page->form()->logoutButton, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.form()->tabWidget->currentIndex() == 0; }, 5000));
    EXPECT_EQ(page->server(), nullptr);
    EXPECT_EQ(page->form()->workGroupCombobox->count(), 2);
}

}  // namespace

namespace {

TEST_F(MainWindow, TextsFollowTheLanguage)
{
    ASSERT_TRUE(Localization::instance()->setLanguage("ru"));
    SystemTrayIcon tray;
    EXPECT_EQ(tray.showEntry()->text(), QString::fromUtf8("Показать"));
    WorkplacesModel model;
    EXPECT_EQ(model.headerData(0, Qt::Horizontal).toString(), QString::fromUtf8("Имя"));
    WorkplaceItemWidget tile;
    EXPECT_EQ(tile.form()->favoriteButton->toolTip(), QString::fromUtf8("Добавить в избранное"));
    WorkplacesWidget page;
    EXPECT_EQ(page.form()->workGroupLabel->text(), QString::fromUtf8("Группа рабочих мест"));
    EXPECT_EQ(page.form()->workGroupCombobox->itemText(0), QString::fromUtf8("Все"));
    ASSERT_TRUE(Localization::instance()->setLanguage("en"));
    EXPECT_EQ(tray.showEntry()->text(), "Show");
    EXPECT_EQ(tile.form()->favoriteButton->toolTip(), "Add to favorites");
    EXPECT_EQ(page.form()->workGroupCombobox->itemText(1), "Favorites");
    EXPECT_EQ(page.form()->workGroupLabel->text(), "Job group");
}

}  // namespace

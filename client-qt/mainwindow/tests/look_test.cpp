// What a user sees and what a screen reader finds: the artwork of both
// styles, tiles laid out inside their cards, the window's first size, the
// accessibility tree of the main window and Enter in the lists.
#include "mainwindow/clientmainwindow.h"
#include "mainwindow/serveritemwidget.h"
#include "mainwindow/serverswidget.h"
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

#include "core/localization.h"
#include "core/serverconnection.h"
#include "core/settings.h"
#include "core/styles.h"
#include "core/workplace.h"

#include <QAccessible>
#include <QAbstractButton>
#include <QAccessibleActionInterface>
#include <QDirIterator>
#include <QFile>
#include <QScrollBar>
#include <QSignalSpy>
#include <QImageReader>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

using mwtest::info;

namespace {

struct CacheHome {
    CacheHome() { setenv("XDG_CACHE_HOME", qPrintable(dir.path()), 1); }
    QTemporaryDir dir;
} cacheHome;

class Look : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::unique_ptr<QSettings>(Settings::openSettingsStore())->remove("MainWindow");
        Styles::instance()->setStyle("light");
        server = mwtest::freshServer();
        server->connection()->setLogin("alice");
        mwtest::LogFile::instance().mark();
    }
    void TearDown() override
    {
        Localization::instance()->setLanguage("en");
        Styles::instance()->setStyle("light");
        Servers::instance()->clear();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    Server *server = nullptr;
};

// Through the image plug-in, as the style sheets and icons load them.
QSize defaultSize(const QString &path)
{
    return QImageReader(path).size();
}

QImage render(const QString &path, const QSize &size)
{
    QImageReader reader(path);
    reader.setScaledSize(size);
    return reader.read().convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

std::map<QString, QString> themeFiles(const QString &theme)
{
    std::map<QString, QString> files;  // name inside the theme -> resource path
    const QString root = QStringLiteral(":/theme/") + theme;
    QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files[path.mid(root.size() + 1)] = path;
    }
    return files;
}

TEST(ThemeArtwork, EveryStateOfEveryControlHasItsOwnPicture)
{
    const auto light = themeFiles("light");
    const auto dark = themeFiles("dark");
    ASSERT_GT(light.size(), 60u);
    std::vector<QString> lightNames, darkNames;
    for (const auto &f : light)
        lightNames.push_back(f.first);
    for (const auto &f : dark)
        darkNames.push_back(f.first);
    EXPECT_EQ(lightNames, darkNames) << "both styles draw the same pictures";

    for (const auto *files : {&light, &dark}) {
        // No two files of one style are the same, in bytes or in pixels.
        std::map<QByteArray, QString> seenBytes;
        std::vector<std::pair<QString, QImage>> seenPixels;
        for (const auto &f : *files) {
            QFile file(f.second);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << f.second.toStdString();
            const QByteArray bytes = file.readAll();
            const auto same = seenBytes.find(bytes);
            EXPECT_TRUE(same == seenBytes.end())
                << f.second.toStdString() << " is the same file as " << same->second.toStdString();
            seenBytes[bytes] = f.second;
            const QSize size = defaultSize(f.second);
            ASSERT_TRUE(size.isValid()) << f.second.toStdString();
            const QImage image = render(f.second, size);
            ASSERT_FALSE(image.isNull()) << f.second.toStdString();
            for (const auto &other : seenPixels) {
                EXPECT_NE(image, other.second)
                    << f.second.toStdString() << " looks like " << other.first.toStdString();
            }
            seenPixels.emplace_back(f.second, image);
        }
    }
    // The states the placeholder art could not tell apart, by name.
    for (const char *pair :
         {"icons/favorite_on|icons/favorite_off", "icons/reload|icons/reload_error", "pass_show_black|pass_hide_black",
          "images/workplace_card|images/workplace_card_maintenance",
          "images/workplace_card|images/workplace_card_to_be_replaced"}) {
        const QStringList names = QString::fromLatin1(pair).split('|');
        for (const char *theme : {"light", "dark"}) {
            const QString a = QString(":/theme/%1/%2.svg").arg(theme, names[0]);
            const QString b = QString(":/theme/%1/%2.svg").arg(theme, names[1]);
            EXPECT_NE(render(a, QSize(48, 48)), render(b, QSize(48, 48))) << pair << " " << theme;
        }
    }
    EXPECT_EQ(defaultSize(QStringLiteral(":/kestravon.svg")), QSize(64, 64)) << "the program's icon";
}

TEST(ThemeArtwork, PicturesAreDrawnToTheSizesOfTheirPlaces)
{
    const std::map<QString, QSize> sizes = {
        {"images/workplace_card", QSize(300, 192)},          {"images/workplace_card_hover", QSize(300, 192)},
        {"images/workplace_card_maintenance", QSize(300, 192)},
        {"images/workplace_card_to_be_replaced", QSize(300, 192)},
        {"images/server_card", QSize(426, 362)},             {"images/add_server_button", QSize(426, 362)},
        {"images/add_server_button_hover", QSize(426, 362)}, {"images/add_server_button_pressed", QSize(426, 362)},
        {"images/server_card_connect_button", QSize(426, 52)},
        {"images/server_card_connect_button_pressed", QSize(426, 52)},
        {"images/server_default_image", QSize(160, 160)},    {"images/workplace_default_image", QSize(60, 60)},
        {"kestravon", QSize(300, 58)},                       {"icons/reload", QSize(24, 24)},
        {"icons/favorite_on", QSize(24, 24)},                {"icons/main_window_settings", QSize(24, 24)},
    };
    for (const char *theme : {"light", "dark"}) {
        for (const auto &s : sizes) {
            const QString path = QString(":/theme/%1/%2.svg").arg(theme, s.first);
            EXPECT_EQ(defaultSize(path), s.second) << path.toStdString();
        }
    }
}

// Every visible button and text of a tile lies inside its card.
void expectInside(QWidget *tile, const QRect &area, const char *what)
{
    for (QWidget *child : tile->findChildren<QWidget *>()) {
        if (!child->isVisibleTo(tile) || !(qobject_cast<QAbstractButton *>(child) || qobject_cast<QLabel *>(child)))
            continue;
        const QRect r(child->mapTo(tile, QPoint(0, 0)), child->size());
        EXPECT_TRUE(area.contains(r)) << what << ": " << child->objectName().toStdString() << " at " << r.x() << ","
                                      << r.y() << " " << r.width() << "x" << r.height();
    }
}

TEST_F(Look, TilesLayOutInsideTheirCards)
{
    WorkplaceInfo long_ = info("w1", "A workplace whose name is far longer than any tile could show", 2);
    long_.comments = QStringLiteral("Comment");
    long_.helpUrl = QStringLiteral("https://help.example/");
    server->setWorkplaces({long_});
    Workplace *w = server->findWorkplace(QStringLiteral("w1"));
    w->setRestartAllowed(true);

    for (const char *style : {"light", "dark"}) {
        SCOPED_TRACE(style);
        Styles::instance()->setStyle(style);
        const QColor base = Styles::currentStyle()->color(Style::Base);
        WorkplaceItemWidget tile;
        tile.setWorkplace(w);
        tile.show();
        QCoreApplication::processEvents();
        ASSERT_EQ(tile.size(), QSize(300, 192));
        const QRect card = tile.rect().adjusted(2, 2, -2, -2);
        expectInside(&tile, card, "workplace tile");
        const QList<QWidget *> buttons = {tile.form()->favoriteButton, tile.form()->restartButton,
                                          tile.form()->supportButton, tile.form()->settingsButton};
        for (QWidget *button : buttons) {
            EXPECT_TRUE(button->isVisible()) << button->objectName().toStdString();
            EXPECT_LE(button->mapTo(&tile, QPoint(0, 0)).y() + button->height(), 52) << "in the card's header";
        }
        QLabel *name = tile.form()->name;
        EXPECT_LE(name->fontMetrics().horizontalAdvance(name->text()), name->width()) << "the name fits its label";
        EXPECT_TRUE(name->text().endsWith(QChar(0x2026)));
        EXPECT_EQ(name->toolTip(), w->displayName());
        EXPECT_EQ(tile.accessibleName(), w->displayName());

        // The card is drawn over the whole tile, not as a square in its middle.
        const QImage normal = tile.grab().toImage();
        for (const QPoint p : {QPoint(8, 150), QPoint(291, 150), QPoint(150, 185)})
            EXPECT_EQ(normal.pixelColor(p), base) << p.x() << "," << p.y();
        w->setMaintenance(true);
        QCoreApplication::processEvents();
        EXPECT_EQ(tile.property("mode").toString(), "maintenance");
        const QImage maintenance = tile.grab().toImage();
        EXPECT_NE(maintenance.pixelColor(8, 150), base) << "the maintenance card is marked all over";
        w->setMaintenance(false);

        ServerItemWidget serverTile;
        server->setComment(QStringLiteral("A comment long enough to wrap over several lines of the tile's text"));
        serverTile.setServer(server);
        serverTile.show();
        QCoreApplication::processEvents();
        ASSERT_EQ(serverTile.size(), QSize(426, 362));
        expectInside(&serverTile, serverTile.rect(), "server tile");
        const QImage s = serverTile.grab().toImage();
        EXPECT_EQ(s.pixelColor(10, 200), base);
        EXPECT_NE(s.pixelColor(10, 340), s.pixelColor(10, 200)) << "the connect band is drawn at the bottom";
        ServerAddItemWidget addTile;
        addTile.show();
        expectInside(&addTile, addTile.rect(), "add tile");
    }
}

TEST_F(Look, FirstStartShowsAWholeRowOfTiles)
{
    Servers::instance()->clear();  // the first start: "Add Server" alone
    ClientMainWindow w;
    w.restoreGeometryOrCenter();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    QListView *servers = w.form()->serversWidget->form()->listView;
    QCoreApplication::processEvents();
    EXPECT_EQ(servers->verticalScrollBar()->maximum(), 0) << "one row of tiles needs no scroll bar";
    for (int row = 0; row < servers->model()->rowCount(); ++row) {
        QWidget *tile = servers->indexWidget(servers->model()->index(row, 0));
        ASSERT_TRUE(tile);
        EXPECT_TRUE(servers->viewport()->rect().contains(QRect(tile->pos(), tile->size()))) << row;
    }
    // On a screen with room for it, a server's tile and "Add Server" stand side by side.
    server = Servers::instance()->addServer("srv-2", "https://broker.example", false);
    w.resize(ClientMainWindow::defaultSize());
    QCoreApplication::processEvents();
    ASSERT_EQ(w.size(), ClientMainWindow::defaultSize());
    QWidget *first = servers->indexWidget(servers->model()->index(0, 0));
    QWidget *add = servers->indexWidget(servers->model()->index(1, 0));
    ASSERT_TRUE(qobject_cast<ServerItemWidget *>(first));
    ASSERT_TRUE(add);
    EXPECT_EQ(first->y(), add->y()) << "one row";
    EXPECT_EQ(servers->verticalScrollBar()->maximum(), 0);
    for (QWidget *tile : {first, add})
        EXPECT_TRUE(servers->viewport()->rect().contains(QRect(tile->pos(), tile->size())));

    server->setWorkplaces({info("a", "Alpha"), info("b", "Beta")});
    w.switchToServer(server);
    WorkplacesWidget *page = w.form()->workplacesWidget;
    page->setViewMode(WorkplacesWidget::IconMode);
    QCoreApplication::processEvents();
    QListView *tiles = page->form()->listView;
    EXPECT_EQ(tiles->verticalScrollBar()->maximum(), 0);
    for (int row = 0; row < tiles->model()->rowCount(); ++row) {
        QWidget *tile = tiles->indexWidget(tiles->model()->index(row, 0));
        ASSERT_TRUE(tile);
        EXPECT_TRUE(tiles->viewport()->rect().contains(QRect(tile->pos(), tile->size()))) << row;
    }
}

// ---- accessibility --------------------------------------------------------

void collect(QAccessibleInterface *iface, QList<QAccessibleInterface *> *all, int depth = 0)
{
    if (!iface || depth > 40)
        return;
    all->append(iface);
    for (int i = 0; i < iface->childCount(); ++i)
        collect(iface->child(i), all, depth + 1);
}

QAccessibleInterface *find(const QList<QAccessibleInterface *> &all, QObject *object)
{
    for (QAccessibleInterface *i : all) {
        if (i->object() == object)
            return i;
    }
    return nullptr;
}

TEST_F(Look, EveryControlHasANameAndTheTilesButtonsAreInTheTree)
{
    server->setWorkplaces({info("a", "Alpha", 2), info("b", "Beta")});
    server->findWorkplace(QStringLiteral("a"))->setHelpUrl(QStringLiteral("https://help.example/"));
    server->findWorkplace(QStringLiteral("a"))->setRestartAllowed(true);
    ClientMainWindow w;
    w.resize(1100, 760);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    WorkplacesWidget *page = w.form()->workplacesWidget;
    page->setViewMode(WorkplacesWidget::IconMode);

    auto check = [&](bool onWorkplaces) {
        QList<QAccessibleInterface *> all;
        collect(QAccessible::queryAccessibleInterface(&w), &all);
        int controls = 0;
        for (QAccessibleInterface *i : all) {
            auto *widget = qobject_cast<QWidget *>(i->object());
            if (!widget || !widget->isVisible())
                continue;
            switch (i->role()) {
            case QAccessible::PushButton:
            case QAccessible::CheckBox:
            case QAccessible::ButtonMenu:
            case QAccessible::ButtonDropDown:
            case QAccessible::ComboBox:
            case QAccessible::EditableText:
            case QAccessible::List:
            case QAccessible::ListItem:
            case QAccessible::Tree:
                ++controls;
                EXPECT_FALSE(i->text(QAccessible::Name).isEmpty())
                    << widget->metaObject()->className() << " " << widget->objectName().toStdString();
                break;
            default: break;
            }
        }
        EXPECT_GT(controls, onWorkplaces ? 10 : 5);
        return all;
    };

    // The server list: header buttons, and each tile with its buttons under the list.
    QList<QAccessibleInterface *> all = check(false);
    ServersWidget *serversPage = w.form()->serversWidget;
    QListView *servers = serversPage->form()->listView;
    auto *serverTile = qobject_cast<ServerItemWidget *>(servers->indexWidget(servers->model()->index(0, 0)));
    ASSERT_TRUE(serverTile);
    auto *addTile = qobject_cast<ServerAddItemWidget *>(servers->indexWidget(servers->model()->index(1, 0)));
    ASSERT_TRUE(addTile);
    QAccessibleInterface *list = find(all, servers);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->role(), QAccessible::List);
    ASSERT_EQ(list->childCount(), 2);
    EXPECT_EQ(list->child(0)->object(), serverTile);
    EXPECT_EQ(list->child(0)->parent()->object(), servers) << "the tile names its list as parent";
    EXPECT_EQ(list->indexOfChild(list->child(1)), 1);
    const QList<QWidget *> buttons = {serverTile->form()->configure, serverTile->form()->connectButton,
                                      addTile->form()->addButton};
    for (QWidget *button : buttons) {
        QAccessibleInterface *i = find(all, button);
        ASSERT_TRUE(i) << button->objectName().toStdString() << " is in the tree";
        EXPECT_FALSE(i->text(QAccessible::Name).isEmpty());
        if (button != addTile->form()->addButton) {
            EXPECT_EQ(button->focusPolicy(), Qt::NoFocus) << "the form's focus policy stays";
        }
    }
    EXPECT_EQ(find(all, w.form()->settings)->text(QAccessible::Name), "Settings");
    EXPECT_EQ(find(all, w.form()->info)->text(QAccessible::Name), "About");
    EXPECT_EQ(find(all, w.form()->connectionCenter)->text(QAccessible::Name), "Connection Center");
    EXPECT_EQ(find(all, addTile->form()->addButton)->text(QAccessible::Name), "Add Server");

    // The workplaces page: header buttons, tiles and their buttons.
    w.switchToServer(server);
    QCoreApplication::processEvents();
    all = check(true);
    QListView *tiles = page->form()->listView;
    auto *alpha = qobject_cast<WorkplaceItemWidget *>(tiles->indexWidget(page->proxy()->index(0, 0)));
    ASSERT_TRUE(alpha);
    QAccessibleInterface *tileIface = find(all, alpha);
    ASSERT_TRUE(tileIface);
    EXPECT_EQ(tileIface->role(), QAccessible::ListItem);
    EXPECT_EQ(tileIface->text(QAccessible::Name), "Alpha");
    page->form()->listView->selectionModel()->select(page->proxy()->index(0, 0),
                                                     QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    EXPECT_TRUE(tileIface->state().selectable);
    EXPECT_TRUE(tileIface->state().selected);
    EXPECT_FALSE(find(all, tiles->indexWidget(page->proxy()->index(1, 0)))->state().selected);
    const std::map<QWidget *, QString> names = {
        {page->form()->reloadButton, "Refresh"},       {page->form()->viewModeIconButton, "Tiles"},
        {page->form()->viewModeListButton, "List"},    {page->form()->sortButton, "Sort"},
        {page->form()->logoutButton, "Disconnect"},
        {alpha->form()->favoriteButton, "Favorite"},   {alpha->form()->restartButton, "Restart"},
        {alpha->form()->supportButton, "Support"},     {alpha->form()->settingsButton, "Protocol"},
    };
    for (const auto &n : names) {
        QAccessibleInterface *i = find(all, n.first);
        ASSERT_TRUE(i) << n.first->objectName().toStdString() << " is in the tree";
        EXPECT_EQ(i->text(QAccessible::Name), n.second) << n.first->objectName().toStdString();
        if (n.first != page->form()->reloadButton) {
            EXPECT_EQ(n.first->focusPolicy(), Qt::NoFocus) << n.first->objectName().toStdString();
        }
    }

    // A combo box is named by its entry on Linux; its label comes as the Label relation.
    QAccessibleInterface *groups = find(all, page->form()->workGroupCombobox);
    ASSERT_TRUE(groups);
    bool labelled = false;
    for (const auto &relation : groups->relations(QAccessible::Label))
        labelled = labelled || relation.first->object() == page->form()->workGroupLabel;
    EXPECT_TRUE(labelled) << "the group filter is labelled by \"Job group\"";

    // A screen reader presses the favourite button through its action.
    QAccessibleActionInterface *press = find(all, alpha->form()->favoriteButton)->actionInterface();
    ASSERT_TRUE(press);
    press->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_TRUE(server->findWorkplace(QStringLiteral("a"))->favorite());
    EXPECT_TRUE(find(all, alpha->form()->favoriteButton)->state().checked);

    // The names follow the language.
    ASSERT_TRUE(Localization::instance()->setLanguage("ru"));
    EXPECT_EQ(alpha->form()->favoriteButton->accessibleName(), QString::fromUtf8("Избранное"));
    EXPECT_EQ(page->form()->sortButton->accessibleName(), QString::fromUtf8("Сортировка"));
    EXPECT_EQ(w.form()->settings->accessibleName(), QString::fromUtf8("Настройки"));
    EXPECT_EQ(serverTile->form()->configure->accessibleName(), QString::fromUtf8("Настройки сервера"));
}

TEST_F(Look, EnterOpensTheCurrentItem)
{
    server->setWorkplaces({info("a", "Alpha"), info("b", "Busy")});
    server->findWorkplace(QStringLiteral("b"))->setStateChanging(true);
    WorkplacesWidget page;
    page.setServer(server);
    page.show();
    for (WorkplacesWidget::ViewMode mode : {WorkplacesWidget::ListMode, WorkplacesWidget::IconMode}) {
        page.setViewMode(mode);
        QAbstractItemView *view = mode == WorkplacesWidget::ListMode
                                      ? static_cast<QAbstractItemView *>(page.form()->treeView)
                                      : static_cast<QAbstractItemView *>(page.form()->listView);
        view->setCurrentIndex(page.proxy()->index(1, mode == WorkplacesWidget::ListMode ? 2 : 0));
        mwtest::LogFile::instance().mark();
        QTest::keyClick(view, Qt::Key_Return);
        EXPECT_EQ(mwtest::LogFile::instance().lines("[Busy] is not acitive [State changing]").size(), 1) << mode;
        QTest::keyClick(view, Qt::Key_Enter, Qt::KeypadModifier);
        EXPECT_EQ(mwtest::LogFile::instance().lines("[Busy] is not acitive").size(), 2) << mode;
        QTest::keyClick(view, Qt::Key_Return, Qt::ControlModifier);
        EXPECT_EQ(mwtest::LogFile::instance().lines("[Busy] is not acitive").size(), 2) << "a modified Enter";
    }

    // In the server list Enter presses the tile's Connect.
    ServersWidget servers;
    servers.show();
    QListView *list = servers.form()->listView;
    auto *tile = qobject_cast<ServerItemWidget *>(list->indexWidget(list->model()->index(0, 0)));
    ASSERT_TRUE(tile);
    QObject::disconnect(tile->form()->connectButton, nullptr, tile, nullptr);
    QSignalSpy pressed(tile->form()->connectButton, &QAbstractButton::clicked);
    list->setCurrentIndex(list->model()->index(0, 0));
    QTest::keyClick(list, Qt::Key_Return);
    EXPECT_EQ(pressed.count(), 1);
}

}  // namespace

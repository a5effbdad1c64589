// The floating toolbar on the offscreen platform: its parts and menus, the themes, the
// logo's drag, the panel modes, the placement inside its window and the state it keeps
// per display in the client's INI file (a temporary config home).
#include "application/prettytoolbarsettings.h"
#include "pretty-toolbar.h"
#include "toolbar-button.h"
#include "toolbar-main-button.h"
#include "toolbar-menu.h"
#include "toolbar-style.h"
#include "toolbar_support.h"

#include <QApplication>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <memory>

namespace {

/** A top-level window of the given size holding a toolbar, as a monitor window does. */
struct Window {
    explicit Window(QSize size = QSize(1000, 700), const ViewerActionLookup *actions = nullptr)
    {
        window.resize(size);
        toolbar = new PrettyToolbar(&window, actions);
        window.show();
        toolbar->show();
        toolbar->moveToCenterTop();
    }
    QWidget window;
    PrettyToolbar *toolbar;
};

/** Runs @p open and closes the menu that it runs modally; the menu's position comes back. */
QPoint openAndClose(const std::function<void()> &open, QMenu *menu)
{
    QPoint at(-1, -1);
    QTimer::singleShot(0, menu, [&] {
        at = menu->pos();
        menu->close();
    });
    open();
    return at;
}

void press(QWidget *w, Qt::MouseButton button, QPoint at)
{
    QTest::mousePress(w, button, Qt::NoModifier, at);
}

void moveTo(QWidget *w, Qt::MouseButtons buttons, QPoint at)
{
    // QTest::mouseMove carries no buttons: the move is sent as the window system would.
    QMouseEvent e(QEvent::MouseMove, at, w->mapToGlobal(at), Qt::NoButton, buttons, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

} // namespace

TEST(PrettyToolbar, HoldsItsButtonsInOrderAndStartsWindowed)
{
    resetClientSettings();
    Window w;
    PrettyToolbar &t = *w.toolbar;
    QStringList texts;
    for (QObject *child : t.children())
        if (auto *b = qobject_cast<ToolbarButton *>(child))
            texts << b->text();
    EXPECT_EQ(texts, QStringList({"Pin", "Info", "Devices", "Data", "Keyboard", "Settings", "Minimize", "Windowed",
                                  "Fullscreen", "Disconnect"}));
    EXPECT_EQ(t.disconnectButton()->toolTip(), QStringLiteral("Disconnect"));
    EXPECT_TRUE(t.pinButton()->isCheckable());
    EXPECT_FALSE(t.infoButton()->isCheckable());
    EXPECT_FALSE(t.windowedButton()->isHidden());
    EXPECT_TRUE(t.fullscreenButton()->isHidden());
    EXPECT_EQ(t.endCap()->width(), 22);
    EXPECT_EQ(t.mainButton()->height(), 52);
    EXPECT_EQ(t.mainButton()->iconSize(), QSize(52, 52));
    EXPECT_EQ(t.infoButton()->height(), 52);
    EXPECT_EQ(t.infoButton()->iconSize(), QSize(21, 21));
    EXPECT_EQ(t.normalWidth(), t.width());
    EXPECT_EQ(t.pos(), QPoint(500 - t.width() / 2, 0));
    // Every picture the toolbar names is in the program's resources.
    for (QObject *child : t.children())
        if (auto *b = qobject_cast<ToolbarButton *>(child))
            for (const QString &path : {b->currentImage(), b->currentSelectedImage()})
                EXPECT_TRUE(QFile::exists(path)) << path.toStdString();
    EXPECT_TRUE(QFile::exists(t.mainButton()->currentImage()));

    // Full screen offers the way back to a window, and a window the way to full screen.
    t.setFullscreenMode(false);
    EXPECT_TRUE(t.windowedButton()->isHidden());
    EXPECT_FALSE(t.fullscreenButton()->isHidden());
    t.setFullscreenMode(true);
    EXPECT_FALSE(t.windowedButton()->isHidden());
    EXPECT_TRUE(t.fullscreenButton()->isHidden());

    // Without a parent nothing is built, and nothing fails later.
    PrettyToolbar orphan(nullptr);
    EXPECT_EQ(orphan.mainButton(), nullptr);
    EXPECT_EQ(orphan.configMenu(), nullptr);
    orphan.setHostName(QStringLiteral("vm"));
    orphan.setFullscreenMode(true);
    orphan.setPanelMode(PrettyToolbar::Compact);
    orphan.onClickedMainButton();
    orphan.onClickedConfig();
    orphan.expandToolbar();
}

TEST(PrettyToolbar, MenusShowTheViewersActionsAndItsOwn)
{
    resetClientSettings();
    FakeViewerActions actions;
    Window w(QSize(1000, 700), &actions);
    PrettyToolbar &t = *w.toolbar;
    auto texts = [](QMenu *menu) {
        QStringList out;
        for (QAction *a : menu->actions())
            out << a->text();
        return out;
    };
    EXPECT_EQ(texts(t.aboutWorkplaceMenu()),
              QStringList({"VW identifier: hostname", "Session statistics...", "Channel status...", "Support"}));
    EXPECT_TRUE(actions["Support"]->icon().isNull());
    EXPECT_EQ(texts(t.devicesMenu()),
              QStringList({"USB devices", "WEB camera", "Microphone", "Printers redirection", "Smartcards"}));
    EXPECT_EQ(texts(t.sendDataMenu()), QStringList({"Transferring files to a session", "Transferring files from a session",
                                                    "Folder redirection", "Clipboard"}));
    EXPECT_EQ(texts(t.configMenu()), QStringList({"Monitors", "Smooth display mode", "Compact mode", "Take a screenshot"}));
    const QStringList keyboard = texts(t.keyboardMenu());
    ASSERT_EQ(keyboard.size(), 19);
    EXPECT_EQ(keyboard.mid(0, 4), QStringList({"On-screen keyboard", "Keyboard shortcuts", "Ctrl + Alt + Delete",
                                               "Ctrl + Alt + Backspace"}));
    EXPECT_EQ(keyboard.last(), QStringLiteral("Shift + F11"));
    EXPECT_EQ(t.keyboardMenu()->objectName(), QStringLiteral("keyboardMenu"));
    // The renamed actions are the shared ones: every other place shows the new text.
    EXPECT_EQ(actions["USB redirection..."]->text(), QStringLiteral("USB devices"));
    // The menus are the window's, so that they outlive no window.
    EXPECT_EQ(t.configMenu()->parentWidget(), &w.window);

    // The shortcut block is hidden until "Keyboard shortcuts" is checked.
    ToolbarMenu *menu = t.keyboardMenu();
    EXPECT_EQ(menu->minimizableActions().size(), 16);
    EXPECT_TRUE(actions["Ctrl + Alt + Delete"]->isVisible());
    EXPECT_FALSE(actions["Ctrl + Alt + F5"]->isVisible());
    QAction *shortcuts = menu->actions().at(1);
    openAndClose([&] { shortcuts->trigger(); }, menu);
    EXPECT_TRUE(actions["Ctrl + Alt + F5"]->isVisible());
    openAndClose([&] { shortcuts->trigger(); }, menu);
    EXPECT_FALSE(actions["Ctrl + Alt + F5"]->isVisible());

    // "On-screen keyboard" sends Win + Ctrl + O each time, and keeps no tick: it cannot know
    // whether the guest shows its keyboard.
    QSignalSpy keys(static_cast<KeySequenceAction *>(actions["Win + Ctrl + O"]), &KeySequenceAction::keySequenceActivated);
    QAction *onScreen = menu->actions().at(0);
    onScreen->trigger();
    EXPECT_EQ(keys.count(), 1);
    EXPECT_FALSE(onScreen->isChecked());
    onScreen->trigger();
    EXPECT_EQ(keys.count(), 2);
    EXPECT_FALSE(onScreen->isCheckable());
    EXPECT_FALSE(onScreen->isChecked());

    // The full-screen buttons trigger the shared actions.
    QSignalSpy full(actions["Full screen"], &QAction::triggered);
    QSignalSpy exitFull(actions["Exit full screen"], &QAction::triggered);
    t.windowedButton()->click();
    t.fullscreenButton()->click();
    EXPECT_EQ(full.count(), 1);
    EXPECT_EQ(exitFull.count(), 1);

    // Host name in the identifier entry and in the screenshot signal; "&" shown as itself.
    QSignalSpy shots(&t, &PrettyToolbar::clickedTakeScreenshot);
    t.configMenu()->actions().at(3)->trigger();
    t.setHostName(QStringLiteral("R&D-vm"));
    EXPECT_EQ(t.identifierAction()->text(), QStringLiteral("VW identifier: R&&D-vm"));
    t.configMenu()->actions().at(3)->trigger();
    ASSERT_EQ(shots.count(), 2);
    EXPECT_EQ(shots.at(0).at(0).toString(), QString());
    EXPECT_EQ(shots.at(1).at(0).toString(), QStringLiteral("R&D-vm"));

    // A second monitor window's toolbar finds the same actions, renamed or not, and a
    // policy restriction greys them in every menu at once.
    Window second(QSize(1000, 700), &actions);
    EXPECT_EQ(texts(second.toolbar->devicesMenu()), texts(t.devicesMenu()));
    EXPECT_EQ(second.toolbar->configMenu()->actions().first(), t.configMenu()->actions().first());
    ActionRestrictions restrictions(actions);
    restrictions.restrictAction(actions["Monitors"]);
    for (PrettyToolbar *toolbar : {&t, second.toolbar}) {
        QAction *monitors = toolbar->configMenu()->actions().first();
        EXPECT_FALSE(monitors->isEnabled());
        EXPECT_EQ(monitors->toolTip(), QStringLiteral("Restricted by policy"));
    }

    QSignalSpy off(&t, &PrettyToolbar::clickedSessionOff);
    t.disconnectButton()->click();
    ASSERT_EQ(off.count(), 1);
    EXPECT_EQ(off.at(0).at(0).value<QWidget *>(), &w.window);
}

TEST(PrettyToolbar, MenuOpensCentredUnderItsButton)
{
    resetClientSettings();
    FakeViewerActions actions;
    Window w(QSize(1000, 700), &actions);
    PrettyToolbar &t = *w.toolbar;
    EXPECT_EQ(t.getCenterButtonX(nullptr), -1);
    EXPECT_EQ(t.getCenterButtonX(t.pinButton()), t.mainButton()->width() + t.pinButton()->width() / 2);
    for (ToolbarButton *b : {t.infoButton(), t.devicesButton(), t.dataButton(), t.keyboardButton(), t.settingsButton()})
        EXPECT_EQ(t.getCenterButtonX(b), b->geometry().x() + b->width() / 2) << b->text().toStdString();
    ToolbarMenu *menu = t.devicesMenu();
    const int centre = t.getCenterButtonX(t.devicesButton());
    const QPoint wanted = w.window.mapToGlobal(
        QPoint(t.frameGeometry().left() + centre - menu->sizeHint().width() / 2, t.frameGeometry().bottom()));
    EXPECT_EQ(menu->calculateHorizontalCoordinates(), wanted);
    EXPECT_EQ(openAndClose([&] { t.devicesButton()->click(); }, menu), wanted);

    // A menu without its button or toolbar does not open.
    ToolbarMenu plain(&w.window);
    EXPECT_EQ(plain.calculateHorizontalCoordinates(), QPoint(-1, -1));
    plain.addMinimizableAction(nullptr);
    EXPECT_TRUE(plain.minimizableActions().isEmpty());
    plain.showMinimizableActions();  // an empty block neither hides nor reopens the menu
}

TEST(ToolbarStyle, ThemesFollowTheClientsStyle)
{
    struct Row {
        const char *style;
        PrettyToolbar::Theme theme;
    } rows[] = {{"dark", PrettyToolbar::DarkTheme}, {"Dark", PrettyToolbar::WhiteTheme},
                {"light", PrettyToolbar::WhiteTheme}, {nullptr, PrettyToolbar::WhiteTheme}};
    for (const Row &row : rows) {
        resetClientSettings(row.style ? QString::fromLatin1(row.style) : QString());
        FakeViewerActions actions;
        Window w(QSize(1000, 700), &actions);
        PrettyToolbar &t = *w.toolbar;
        EXPECT_EQ(t.theme(), row.theme) << (row.style ? row.style : "(none)");
        const std::shared_ptr<IStyle> style = IStyle::forTheme(row.theme);
        EXPECT_TRUE(t.styleSheet().contains(QStringLiteral("background: %1;").arg(style->getBackgroundColor())));
        EXPECT_EQ(t.mainButton()->theme(), row.theme);
        EXPECT_EQ(t.configMenu()->theme(), row.theme);
        EXPECT_TRUE(t.configMenu()->styleSheet().contains(style->getPathToIconChecboxSelected()));
        EXPECT_TRUE(t.configMenu()->toolTipsVisible());
        const char *suffix = row.theme == PrettyToolbar::DarkTheme ? "_dark_theme" : "_white_theme";
        EXPECT_TRUE(t.infoButton()->currentImage().endsWith(QLatin1String("icon_answer") + QLatin1String(suffix)
                                                            + QLatin1String(".svg")));
        EXPECT_TRUE(t.mainButton()->currentImage().endsWith(QLatin1String("icon_logo_kestravon_main")
                                                            + QLatin1String(suffix) + QLatin1String(".svg")));
        // A theme set later restyles the whole toolbar.
        t.setTheme(row.theme == PrettyToolbar::DarkTheme ? PrettyToolbar::WhiteTheme : PrettyToolbar::DarkTheme);
        t.updateStyle();
        EXPECT_NE(t.infoButton()->theme(), row.theme);
        EXPECT_NE(t.keyboardMenu()->theme(), row.theme);
    }

    StyleDarkTheme dark;
    StyleWhiteTheme white;
    EXPECT_EQ(dark.getBackgroundColor(), QStringLiteral("#152941"));
    EXPECT_EQ(white.getBackgroundColorButtonSelected(), QStringLiteral("#cee7f4"));
    EXPECT_TRUE(QFile::exists(dark.getPathToIconChecboxNotSelected()));
    EXPECT_TRUE(QFile::exists(white.getPathToIconChecboxSelected()));
}

TEST(ToolbarButtons, HoverAndCheckedPictures)
{
    ToolbarButton b(QStringLiteral("Pin"), QStringLiteral(":/a.svg"), QStringLiteral(":/b.svg"));
    b.setPathToImageWhiteSelected(QStringLiteral(":/a_sel.svg"));
    b.updateStyle();
    QEvent enter(QEvent::Enter), leave(QEvent::Leave);
    QApplication::sendEvent(&b, &enter);
    EXPECT_EQ(b.shownImage(), QStringLiteral(":/a_sel.svg"));
    QApplication::sendEvent(&b, &leave);
    EXPECT_EQ(b.shownImage(), QStringLiteral(":/a.svg"));
    b.setCheckable(true);
    b.setChecked(true);
    QApplication::sendEvent(&b, &enter);
    QApplication::sendEvent(&b, &leave);
    EXPECT_EQ(b.shownImage(), QStringLiteral(":/a_sel.svg")) << "a checked button keeps its selected picture";

    ToolbarMainButton main(QStringLiteral(":/m.svg"), QStringLiteral(":/s.svg"));
    main.setFixed(false);
    EXPECT_EQ(main.currentImage(), QStringLiteral(":/m.svg"));
    EXPECT_TRUE(main.changeImage());
    EXPECT_EQ(main.currentImage(), QStringLiteral(":/s.svg"));
    EXPECT_FALSE(main.changeImage());
}

TEST(PrettyToolbar, CompactAndMinimisedSizes)
{
    resetClientSettings();
    Window w;
    PrettyToolbar &t = *w.toolbar;
    const int normal = t.width();
    t.compactModeAction()->setChecked(true);
    EXPECT_EQ(t.panelMode(), PrettyToolbar::Compact);
    EXPECT_EQ(t.infoButton()->height(), 46);
    EXPECT_EQ(t.infoButton()->toolButtonStyle(), Qt::ToolButtonIconOnly);
    EXPECT_EQ(t.infoButton()->paddingLeft(), 10);
    EXPECT_EQ(t.mainButton()->height(), 46);
    EXPECT_EQ(t.mainButton()->iconSize(), QSize(46, 46));
    EXPECT_LT(t.width(), normal);
    EXPECT_EQ(t.compactWidth(), t.width());
    EXPECT_EQ(toolbarValue(0, "panelMode").toInt(), 1);

    t.compactModeAction()->setChecked(false);
    EXPECT_EQ(t.panelMode(), PrettyToolbar::Normal);
    EXPECT_EQ(t.infoButton()->height(), 52);
    EXPECT_EQ(t.infoButton()->iconSize(), QSize(21, 21));
    EXPECT_EQ(t.width(), normal);

    // In a window narrower than the normal panel, "Compact mode" cannot be unchecked.
    t.compactModeAction()->setChecked(true);
    w.window.setMinimumWidth(0);
    w.window.resize(normal - 10, 700);
    t.compactModeAction()->setChecked(false);
    EXPECT_TRUE(t.compactModeAction()->isChecked());
    EXPECT_EQ(t.panelMode(), PrettyToolbar::Compact);

    // The logo minimises to itself alone, transparent, with a square icon.
    w.window.resize(1000, 700);
    QSignalSpy clicked(t.mainButton(), &QAbstractButton::clicked);
    t.mainButton()->click();
    EXPECT_TRUE(t.isMinimized());
    EXPECT_TRUE(t.mainButton()->isMinimizeMode());
    EXPECT_TRUE(t.mainButton()->styleSheet().contains(QStringLiteral("stop: 1 transparent")));
    EXPECT_EQ(t.mainButton()->iconSize(), QSize(t.mainButton()->height(), t.mainButton()->height()));
    EXPECT_TRUE(t.infoButton()->isHidden());
    EXPECT_TRUE(t.endCap()->isHidden());
    EXPECT_EQ(t.width(), t.mainButton()->width());
    EXPECT_EQ(toolbarValue(0, "minimizePanel").toBool(), true);
    t.setFullscreenMode(true);  // ignored while minimised
    EXPECT_TRUE(t.windowedButton()->isHidden());
    EXPECT_TRUE(t.fullscreenButton()->isHidden());

    // Clicks on the logo are ignored while the window is narrower than the panel.
    w.window.setMinimumWidth(0);
    w.window.resize(t.compactWidth() - 1, 700);
    t.mainButton()->click();
    EXPECT_TRUE(t.isMinimized());
    w.window.resize(1000, 700);

    t.mainButton()->click();
    EXPECT_FALSE(t.isMinimized());
    EXPECT_TRUE(t.windowedButton()->isHidden()) << "expanding follows the placement, not the ignored call";
    EXPECT_FALSE(t.fullscreenButton()->isHidden());
    EXPECT_FALSE(t.endCap()->isHidden());
    w.window.setMinimumWidth(0);
    w.window.resize(t.compactWidth() - 1, 700);
    t.mainButton()->click();
    EXPECT_FALSE(t.isMinimized());
}

// A window narrower than the toolbar (a full-screen one on a narrow screen): the toolbar
// takes the compact form where that fits, the logo alone where not, and the form the
// user chose again once the window is wide enough; the narrow forms are not saved as
// the user's choice.
TEST(PrettyToolbar, FitsIntoANarrowWindowAndComesBackWhenItWidens)
{
    resetClientSettings();
    Window w;
    PrettyToolbar &t = *w.toolbar;
    const int normal = t.width();
    t.compactModeAction()->setChecked(true);
    const int compact = t.width();
    t.compactModeAction()->setChecked(false);
    ASSERT_LT(compact, normal);
    // The toolbar keeps its window at least as wide as itself, but never wider than the
    // screen: a narrow screen is this test's window without that minimum.
    auto resize = [&](int width) {
        w.window.setMinimumSize(0, 0);
        w.window.resize(width, 700);
        t.fitIntoWindow();
    };

    struct Row {
        const char *name;
        int width; // of the window
        bool compact, minimized;
    } rows[] = {
        {"wide", 1000, false, false},
        {"between the forms", (normal + compact) / 2, true, false},
        {"narrower than compact", compact - 1, true, true},
        {"wide again", 1000, false, false},
        {"narrower than compact at once", compact - 1, true, true},
        {"between the forms again", (normal + compact) / 2, true, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        resize(row.width);
        EXPECT_EQ(t.panelMode() == PrettyToolbar::Compact, row.compact);
        EXPECT_EQ(t.compactModeAction()->isChecked(), row.compact);
        EXPECT_EQ(t.isMinimized(), row.minimized);
        EXPECT_LE(t.width(), row.width);
        t.saveAllSettings();
        EXPECT_EQ(toolbarValue(0, "panelMode").toInt(), 0);
        EXPECT_FALSE(toolbarValue(0, "minimizePanel").toBool());
    }

    // The user's own compact form stays when the window widens.
    resize(1000);
    t.compactModeAction()->setChecked(true);
    resize(compact - 1);
    EXPECT_TRUE(t.isMinimized());
    resize(1000);
    EXPECT_FALSE(t.isMinimized());
    EXPECT_EQ(t.panelMode(), PrettyToolbar::Compact);
    EXPECT_EQ(toolbarValue(0, "panelMode").toInt(), 1);
}

TEST(ToolbarDrag, StartsAtTheDragDistanceAndSavesTheEnd)
{
    const int distance = QApplication::startDragDistance();
    ASSERT_GT(distance, 1);
    struct Row {
        const char *name;
        Qt::MouseButton button;
        QPoint travel;
        bool pinned;
        bool drags;
    } rows[] = {
        {"short of the distance is a click", Qt::LeftButton, QPoint(distance - 1, 0), false, false},
        {"split short travel is a click", Qt::LeftButton, QPoint(distance / 2, distance - 1 - distance / 2), false, false},
        {"exactly the distance drags", Qt::LeftButton, QPoint(distance, 0), false, true},
        {"x and y travel add up", Qt::LeftButton, QPoint(-(distance / 2), distance - distance / 2), false, true},
        {"long travel drags", Qt::LeftButton, QPoint(40, 30), false, true},
        {"right button never drags", Qt::RightButton, QPoint(40, 30), false, false},
        {"a pinned logo ignores the mouse", Qt::LeftButton, QPoint(40, 30), true, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        resetClientSettings();
        Window w;
        PrettyToolbar &t = *w.toolbar;
        t.move(200, 100);
        if (row.pinned)
            t.pinButton()->click();
        ToolbarMainButton *logo = t.mainButton();
        const QPoint start = t.pos();
        QSignalSpy clicks(logo, &QAbstractButton::clicked);
        const QPoint at(30, 20);
        press(logo, row.button, at);
        moveTo(logo, row.button, at + row.travel);
        // The logo has moved with the toolbar: the pointer is measured against the press.
        const QPoint after = t.pos();
        QTest::mouseRelease(logo, row.button, Qt::NoModifier, at + row.travel - (after - start));
        if (row.drags) {
            EXPECT_EQ(after, start + row.travel);
            EXPECT_EQ(clicks.count(), 0);
            EXPECT_EQ(toolbarValue(0, "position").toPoint(), start + row.travel);
            EXPECT_EQ(logo->cursor().shape(), Qt::PointingHandCursor);
            t.leaveToolbarInPlace();
            EXPECT_EQ(t.pos(), after) << "anchored where the drag ended";
        } else {
            EXPECT_EQ(after, start);
            EXPECT_FALSE(toolbarValue(0, "position").isValid());
            EXPECT_EQ(clicks.count(), row.button == Qt::LeftButton && !row.pinned ? 1 : 0);
        }
        EXPECT_EQ(t.isMinimized(), row.button == Qt::LeftButton && !row.pinned && !row.drags);
    }
}

TEST(ToolbarDrag, StopsAtTheWindowsEdges)
{
    resetClientSettings();
    Window w(QSize(1000, 700));
    PrettyToolbar &t = *w.toolbar;
    struct Row {
        QPoint delta;
        QPoint wanted;
    } rows[] = {{QPoint(-5000, 0), QPoint(0, 0)},
                {QPoint(5000, 0), QPoint(1000 - t.width(), 0)},
                {QPoint(0, 5000), QPoint(1000 - t.width(), 700 - t.height())},
                {QPoint(-100, -5000), QPoint(900 - t.width(), 0)}};
    for (const Row &row : rows) {
        QPoint delta = row.delta;
        t.moveToolbar(delta);
        EXPECT_EQ(t.pos(), row.wanted) << row.delta.x() << "," << row.delta.y();
    }
    // A drag that leaves the window ends at its edge.
    ToolbarMainButton *logo = t.mainButton();
    press(logo, Qt::LeftButton, QPoint(10, 10));
    moveTo(logo, Qt::LeftButton, QPoint(-3000, 4000));
    QTest::mouseRelease(logo, Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
    EXPECT_EQ(t.pos(), QPoint(0, 700 - t.height()));
    EXPECT_EQ(t.anchorQuarter(), PrettyToolbar::ThirdQuarter);
    EXPECT_EQ(t.anchorOffset(), QPoint(0, t.height()));
}

TEST(ToolbarPlacement, AnchorsToTheQuarterItSitsIn)
{
    resetClientSettings();
    Window w(QSize(1000, 800));
    PrettyToolbar &t = *w.toolbar;
    const int tbW = t.width(), tbH = t.height();
    struct Row {
        QPoint at;
        PrettyToolbar::WindowQuarter quarter;
        QPoint offset;
        QSize grown;
        QPoint after;
    } rows[] = {
        {QPoint(10, 20), PrettyToolbar::FirstQuasrter, QPoint(10, 20), QSize(1200, 900), QPoint(10, 20)},
        {QPoint(500 - tbW / 2, 0), PrettyToolbar::SecondQuarter, QPoint(500 + tbW / 2, 0), QSize(1200, 900),
         QPoint(700 - tbW / 2, 0)},
        {QPoint(20, 700), PrettyToolbar::ThirdQuarter, QPoint(20, 100), QSize(1200, 900), QPoint(20, 800)},
        {QPoint(1000 - tbW, 800 - tbH), PrettyToolbar::FourthQuarter, QPoint(tbW, tbH), QSize(1100, 850),
         QPoint(1100 - tbW, 850 - tbH)},
        // Shrinking keeps it inside.
        {QPoint(1000 - tbW, 800 - tbH), PrettyToolbar::FourthQuarter, QPoint(tbW, tbH), QSize(tbW + 8, tbH + 10),
         QPoint(8, 10)},
    };
    for (const Row &row : rows) {
        w.window.resize(1000, 800);
        t.move(row.at);
        t.memorizePosition();
        EXPECT_EQ(t.anchorQuarter(), row.quarter) << row.at.x() << "," << row.at.y();
        EXPECT_EQ(t.anchorOffset(), row.offset);
        EXPECT_EQ(w.window.minimumWidth(), t.getValidWidth());
        EXPECT_EQ(w.window.minimumHeight(), tbH);
        w.window.resize(row.grown);
        t.leaveToolbarInPlace();
        EXPECT_EQ(t.pos(), row.after) << row.grown.width() << "x" << row.grown.height();
    }

    // An unknown quarter moves nothing.
    const QPoint here = t.pos();
    t.setAnchor(static_cast<PrettyToolbar::WindowQuarter>(7), QPoint(1, 1));
    t.leaveToolbarInPlace();
    EXPECT_EQ(t.pos(), here);

    // After full screen the first resize returns it to the centre top, anchored there.
    w.window.resize(1000, 800);
    t.move(10, 600);
    t.memorizePosition();
    t.moveToolbarForFullscreen();
    EXPECT_TRUE(t.isPlacedForFullscreen());
    EXPECT_EQ(t.pos(), QPoint(500 - tbW / 2, 0));
    w.window.resize(1100, 800);
    t.leaveToolbarInPlace();
    EXPECT_FALSE(t.isPlacedForFullscreen());
    EXPECT_EQ(t.pos(), QPoint(550 - tbW / 2, 0));
    EXPECT_EQ(t.anchorQuarter(), PrettyToolbar::SecondQuarter);

    // The window's minimum width is the toolbar's raised to a multiple of 8.
    PrettyToolbar bare(nullptr);
    for (const auto &c : {std::make_pair(417, 424), std::make_pair(416, 416), std::make_pair(1, 8)}) {
        bare.resize(c.first, 10);
        EXPECT_EQ(bare.getValidWidth(), c.second) << c.first;
    }
    QPoint p(-5, 5000);
    bare.checkAndChangePosition(p, &w.window);
    EXPECT_EQ(p, QPoint(0, w.window.height() - 10));
    bare.checkAndChangePosition(p, nullptr);
    EXPECT_EQ(p, QPoint(0, w.window.height() - 10));
}

TEST(ToolbarSettings, StatePerDisplaySurvivesTheToolbar)
{
    resetClientSettings();
    {
        Window w(QSize(1000, 700));
        w.toolbar->setDisplayIdAndRestoreSettings(1);
        w.toolbar->move(40, 500);
        w.toolbar->compactModeAction()->setChecked(true);
        w.toolbar->pinButton()->click();
        EXPECT_TRUE(w.toolbar->mainButton()->getFixed());
        EXPECT_EQ(toolbarValue(1, "fixedMainButton").toBool(), true);
    }  // the toolbar saves everything as it goes
    EXPECT_EQ(toolbarValue(1, "position").toPoint(), QPoint(40, 500));
    EXPECT_EQ(toolbarValue(1, "panelMode").toInt(), 1);
    EXPECT_EQ(toolbarValue(1, "minimizePanel").toBool(), false);
    EXPECT_FALSE(toolbarValue(0, "position").isValid()) << "display 0 has its own state";

    Window again(QSize(1000, 700));
    PrettyToolbar &t = *again.toolbar;
    t.setDisplayIdAndRestoreSettings(1);
    EXPECT_EQ(t.panelMode(), PrettyToolbar::Compact);
    EXPECT_TRUE(t.compactModeAction()->isChecked());
    EXPECT_TRUE(t.mainButton()->getFixed());
    EXPECT_TRUE(t.pinButton()->isChecked());
    EXPECT_EQ(t.pos(), QPoint(40, 500));
    EXPECT_EQ(t.startUpPosition(), QPoint(40, 500));
    EXPECT_EQ(t.anchorQuarter(), PrettyToolbar::ThirdQuarter);

    Window other(QSize(1000, 700));
    other.toolbar->setDisplayIdAndRestoreSettings(0);
    EXPECT_EQ(other.toolbar->panelMode(), PrettyToolbar::Normal);
    EXPECT_FALSE(other.toolbar->mainButton()->getFixed());

    // Without the server in the client's file nothing is saved.
    {
        QSettings s(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Zelto"), QStringLiteral("Kestravon Client"));
        s.clear();
    }
    other.toolbar->savePosition();
    EXPECT_FALSE(toolbarValue(0, "position").isValid());
}

TEST(ToolbarSettings, SavedPositionIsCheckedAgainstTheWindow)
{
    struct Row {
        const char *name;
        int rightGap;  // pixels between the toolbar and the window's right edge; -1: where it is now
        int y;
        bool accepted;
    } rows[] = {{"inside", 300, 300, true},
                {"one pixel to spare", 1, 300, true},
                {"touching the right edge", 0, 300, false},
                {"past the bottom", 300, 5000, false},
                {"equal to the current position", -1, 0, false}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        resetClientSettings();
        Window w(QSize(1000, 700));
        PrettyToolbar &t = *w.toolbar;
        QPoint saved(row.rightGap < 0 ? t.pos().x() : 1000 - t.width() - row.rightGap, row.y);
        PrettyToolbarSettings().savePosition(saved, 0);
        t.restoreSettings();
        if (row.accepted) {
            EXPECT_EQ(t.pos(), saved);
            EXPECT_EQ(t.startUpPosition(), saved);
        } else {
            EXPECT_EQ(t.pos(), QPoint(500 - t.width() / 2, 0));
            EXPECT_EQ(t.startUpPosition(), QPoint(-1, -1));
        }
    }

    // A pinned state restored while minimised is not applied.
    resetClientSettings();
    PrettyToolbarSettings().saveMinimizePanel(true, 3);
    PrettyToolbarSettings().saveFixedMainButton(true, 3);
    Window w(QSize(1000, 700));
    w.toolbar->setDisplayIdAndRestoreSettings(3);
    EXPECT_TRUE(w.toolbar->isMinimized());
    EXPECT_FALSE(w.toolbar->mainButton()->getFixed());
}

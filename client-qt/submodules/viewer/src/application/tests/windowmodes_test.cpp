// The application object's monitor layouts and window modes on the offscreen
// platform: a SPICE session (its session part recorded, its monitor model
// driven by the test) whose windows are placed, saved to the client's INI
// file in a temporary config home and restored at the next session; full
// screen asked for by the menu, the bus and the RDP engine; the question when
// no window can go full screen, answered through the real message box.
#include "viewerapp_testmain.h"
#include "idle_parts.h"
#include "monitordialog_support.h"
#include "viewertesting_support.h"

#include "application/viewerapplication.h"
#include "application/viewerparts.h"
#include "monitor-manager.h"
#include "monitor-mapping.h"
#include "monitor-settings.h"
#include "windows/monitorareaviewer.h"
#include "windows/monitorareaviewersmanager.h"
#include "windows/monitorareawidget.h"
#include "windows/vieweractions.h"
#include "windows/vmdisplaywidget.h"

#include <QElapsedTimer>
#include <QMessageBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QTranslator>

#include <cstdlib>

using viewertesting::TestLog;
using Action = ViewerActions::Action;

namespace {

using viewertesting::shownDisplayDialog;
using viewertesting::waitFor;

const QString kServer = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");
const QString kProfilePath = QStringLiteral("Servers/%1/Screens/Default/SPICE").arg(kServer);

/** The RDP engine part: its events kept for the test, its windows' full-screen requests counted. */
struct RdpRecord
{
    RdpEngine::Events events;
    QList<bool> fullScreen;
    bool windowsCanGoFullScreen = true;
};
RdpRecord rdpRecord;

class IdleRdp : public RdpEngine
{
public:
    bool start(const QString &, const CliSettings &) override { return true; }
    void stop() override {}
    void setEvents(Events events) override { rdpRecord.events = std::move(events); }
    bool setWindowsFullScreen(bool fullScreen) override
    {
        rdpRecord.fullScreen << fullScreen;
        return rdpRecord.windowsCanGoFullScreen;
    }
};

/** The monitor dialog as the application sees it. */
class RecordingDialog : public MonitorDialog
{
public:
    QList<QMap<int, int>> mappings;
    int shown = 0;
    void setCurrentMonitorMapping(const QMap<int, int> &mapping) override { mappings << mapping; }
    void show() override { ++shown; }
};

ViewerApplication &app() { return *ViewerApplication::instance(); }

/** The dialog the parts' factory hands the next session: a recording one, the program's
 *  own (makeMonitorDialog), or none. */
std::shared_ptr<RecordingDialog> nextDialog;
bool nextDialogIsReal = false;

std::shared_ptr<MonitorDialog> dialogFactory(MonitorManager *model, std::function<void(const QMap<int, int> &)> applied)
{
    if (nextDialogIsReal)
        return makeMonitorDialog(model, std::move(applied));
    return nextDialog;
}

SettingsMap spiceSettings(bool fullscreen = false)
{
    SettingsMap s;
    s["virt-viewer"]["type"] = "spice";
    s["virt-viewer"]["host"] = "spice.example";
    s["virt-viewer"]["port"] = "5900";
    if (fullscreen)
        s["virt-viewer"]["fullscreen"] = "1";
    s["kestravon"]["server-id"] = kServer;
    s["kestravon"]["workplaceName"] = "Desk 1";
    return s;
}

class MonitorLayouts : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TestLog::instance().mark();
        // The client registered the server.
        QSettings client(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Zelto"),
                         QStringLiteral("Kestravon Client"));
        client.setValue(QStringLiteral("Servers/%1/Name").arg(kServer), QStringLiteral("broker"));
        client.sync();
    }
    void TearDown() override
    {
        app().stopRemoteDesktopSession();
        // A case that stopped early leaves the next one its own dialog.
        nextDialogIsReal = false;
        nextDialog.reset();
    }

    /** The windows' first placement, which the guest's first monitors
     *  scheduled, has run and no longer holds the model: a user's edit from
     *  here on is the only one. */
    bool waitForFirstPlacement()
    {
        return waitFor([&] {
            return !app().isMonitorSettingsRestorePending() &&
                   !app().monitorModel()->checkCurrentEditor(app().currentMonitorSettings());
        });
    }

    /** A SPICE session whose display 0 holds two monitors side by side. */
    void startSession(bool fullscreen = false)
    {
        app().setSessionType(SESSION_SPICE);
        app().setSettingsSpiceOrva(spiceSettings(fullscreen));
        app().startApp();
        ASSERT_NE(app().monitorModel(), nullptr);
        MonitorManager *model = app().monitorModel();
        model->createDisplay(0);
        QImage image(1400, 300, QImage::Format_RGB32);
        image.fill(Qt::darkGreen);
        model->setPrimaryImage(0, image);
        // Wider than the floating toolbar, the windows' minimum width.
        QMap<int, MonitorData> monitors;
        monitors[0].geometry = QRect(0, 0, 700, 300);
        monitors[1].geometry = QRect(700, 0, 700, 300);
        model->updateMonitors(0, 2, monitors);
        ASSERT_EQ(app().monitorWindows()->monitors().size(), 2);
    }
    MonitorAreaViewer *window(int monitor) const { return app().monitorWindows()->getMonitor({0, monitor}); }
    bool shown() const { return window(0)->isVisible() && window(1)->isVisible(); }
    /** What the windows look like, for a failed wait's message. */
    std::string windowsSeen() const
    {
        std::string seen;
        for (int monitor : {0, 1}) {
            const MonitorAreaViewer *w = app().monitorWindows() ? window(monitor) : nullptr;
            seen += "window " + std::to_string(monitor + 1) + ": ";
            if (w == nullptr) {
                seen += "none; ";
                continue;
            }
            const QRect g = w->geometry();
            seen += std::string(w->isVisible() ? "shown" : "hidden") + (w->isFullScreen() ? " full screen" : "") +
                    (w->isMinimized() ? " minimised" : "") + " at " + std::to_string(g.x()) + "," +
                    std::to_string(g.y()) + " " + std::to_string(g.width()) + "x" + std::to_string(g.height()) + "; ";
        }
        return seen;
    }
    QStringList log(const QString &needle) const { return TestLog::instance().lines(needle); }
    static MonitorSettings::Displays saved() { return MonitorSettings::readDisplaySettings(kProfilePath); }
};

} // namespace

TEST_F(MonitorLayouts, SavedPerServerAndRestoredAtTheNextSession)
{
    startSession();
    ASSERT_NE(app().currentMonitorSettings(), nullptr);
    EXPECT_EQ(app().currentMonitorSettings()->getSettingPath(), kProfilePath);
    // No profile yet: the default placement, then the layout is written.
    ASSERT_TRUE(waitFor([&] { return shown(); })) << windowsSeen();
    EXPECT_FALSE(log("profile doesn`t exist").isEmpty());
    EXPECT_EQ(log("apply default monitors placement").size(), 1);
    ASSERT_TRUE(waitFor([&] { return saved().value(0).size() == 2; })) << saved().value(0).size() << " monitor(s) saved";
    EXPECT_EQ(saved()[0][1].remoteGeometry, QRect(700, 0, 700, 300));
    EXPECT_EQ(MonitorSettings::readLocalMonitorSettings(kProfilePath), ViewerApplication::screensGeometry());

    // Moving a window saves the layout again.
    window(1)->setGeometry(QRect(120, 90, 700, 300));
    ASSERT_TRUE(waitFor([&] { return saved()[0][1].localGeometry == QRect(120, 90, 700, 300); }))
        << saved()[0][1].localGeometry.x();
    app().stopRemoteDesktopSession();
    EXPECT_EQ(app().monitorWindows(), nullptr);

    // The next session on the same screens restores it.
    TestLog::instance().mark();
    startSession();
    ASSERT_TRUE(waitFor([&] { return !log("restore local geometry").isEmpty(); }));
    ASSERT_TRUE(waitFor([&] { return shown(); })) << windowsSeen();
    EXPECT_EQ(window(1)->geometry(), QRect(120, 90, 700, 300));
    EXPECT_TRUE(log("apply default monitors placement").isEmpty());
    EXPECT_TRUE(waitFor([&] { return app().isMonitorSettingsSavingOn(); }));
}

TEST_F(MonitorLayouts, OtherLocalScreensDropTheSavedMapping)
{
    MonitorSettings::writeLocalMonitorSettings(kProfilePath, {QRect(0, 0, 800, 600), QRect(800, 0, 800, 600)});
    MonitorSettings(kServer, QString(), QStringLiteral("SPICE")).writeMonitorMapping(kProfilePath, {{1, 2}, {2, 1}});
    startSession();
    ASSERT_TRUE(waitFor([&] { return shown(); })) << windowsSeen();
    EXPECT_FALSE(log("local monitors settings differ").isEmpty());
    EXPECT_TRUE(MonitorSettings(kServer, QString(), QStringLiteral("SPICE")).readMonitorMapping(kProfilePath).isEmpty());
    EXPECT_EQ(app().monitorWindows()->getMonitorMapping(), defaultMonitorMapping);
    EXPECT_EQ(log("apply default monitors placement").size(), 1);
    EXPECT_TRUE(log("restore local geometry").isEmpty());
}

TEST_F(MonitorLayouts, MappingAppliedByTheUserIsPlacedAndWritten)
{
    auto dialog = std::make_shared<RecordingDialog>();
    nextDialog = dialog;
    startSession();
    ASSERT_TRUE(waitFor([&] { return shown(); })) << windowsSeen();

    ViewerActions::instance()->action(Action::Monitors)->trigger();
    ASSERT_TRUE(waitFor([&] { return dialog->shown == 1; }));
    ASSERT_EQ(dialog->mappings.size(), 1);
    EXPECT_EQ(dialog->mappings.first(), app().monitorWindows()->getMonitorMapping());

    app().applyMonitorMapping({{1, 1}, {2, 1}});
    EXPECT_EQ(app().monitorWindows()->getMonitorMapping(), (QMap<int, int>{{1, 1}, {2, 1}}));
    EXPECT_EQ(app().currentMonitorSettings()->readMonitorMapping(kProfilePath), (QMap<int, int>{{1, 1}, {2, 1}}));
    app().applyMonitorMapping({});
    EXPECT_EQ(app().monitorWindows()->getMonitorMapping(), defaultMonitorMapping) << "empty is the default";
    ASSERT_TRUE(waitFor([&] { return shown(); })) << windowsSeen();
    nextDialog.reset();
}

TEST_F(MonitorLayouts, MonitorsActionOpensTheSessionsOwnDialog)
{
    nextDialogIsReal = true;
    startSession();
    ASSERT_TRUE(waitFor([&] { return shown(); })) << windowsSeen();
    ASSERT_TRUE(waitForFirstPlacement());
    ASSERT_NE(app().monitorDialog(), nullptr);

    ViewerActions::instance()->action(Action::Monitors)->trigger();
    VmDisplayWidget *dialog = nullptr;
    ASSERT_TRUE(waitFor([&] { return (dialog = shownDisplayDialog()) != nullptr; }));
    EXPECT_EQ(app().monitorDialog()->editorToken(), dialog) << "the model's edits are keyed by the dialog";
    EXPECT_EQ(dialog->currentMappingText(), monitorMappingToString(app().monitorWindows()->getMonitorMapping()));
    // The session's display and its two monitors, as the model reported them.
    ASSERT_NE(dialog->display(0), nullptr);
    EXPECT_EQ(dialog->display(0)->monitorsMax(), 2);
    ASSERT_NE(dialog->display(0)->row(1), nullptr);
    EXPECT_TRUE(dialog->display(0)->row(1)->isEnabled());
    EXPECT_EQ(dialog->display(0)->row(1)->getConfig().geometry, QRect(700, 0, 700, 300));

    // A mapping typed and applied: placed at once and kept in the layout store.
    dialog->newMappingEdit()->setText(QStringLiteral("1:1;2:1"));
    dialog->onApplyMappingClicked();
    const QMap<int, int> oneScreen{{1, 1}, {2, 1}};
    EXPECT_EQ(app().monitorWindows()->getMonitorMapping(), oneScreen);
    EXPECT_EQ(app().currentMonitorSettings()->readMonitorMapping(kProfilePath), oneScreen);

    // "Update": the dialog's layout becomes the model's edit, published for the guest.
    QList<QMap<int, QMap<int, MonitorData>>> published;
    QObject::connect(app().monitorModel(), &MonitorManager::displaysMonitorsSet, dialog,
                     [&](QMap<int, QMap<int, MonitorData>> displays) { published << displays; });
    dialog->display(0)->row(1)->widthEdit()->setText(QStringLiteral("800"));
    dialog->onUpdateClicked();
    ASSERT_EQ(published.size(), 1);
    EXPECT_EQ(published[0][0][1].geometry, QRect(700, 0, 800, 300));
    EXPECT_EQ(published[0][0][0].geometry, QRect(0, 0, 700, 300));
    EXPECT_TRUE(app().monitorModel()->checkCurrentEditor(dialog));

    app().applyMonitorMapping({});
    QPointer<VmDisplayWidget> guarded(dialog);
    app().stopRemoteDesktopSession();
    nextDialogIsReal = false;
    EXPECT_EQ(app().monitorDialog(), nullptr);
    EXPECT_TRUE(guarded.isNull()) << "the session's dialog goes with the session";
}

TEST_F(MonitorLayouts, DialogEditsSaveWhatIsLeftAndScheduleNoRestore)
{
    // No layout saved by an earlier session: its restore would hold the model
    // when the dialog begins its edit (it did in 8 of 16 loaded runs).
    {
        QSettings client(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Zelto"),
                         QStringLiteral("Kestravon Client"));
        client.remove(QStringLiteral("Servers/%1/Screens").arg(kServer));
        client.sync();
    }
    auto dialog = std::make_shared<RecordingDialog>();
    nextDialog = dialog;
    startSession();
    ASSERT_TRUE(waitFor([&] { return shown(); })) << windowsSeen();
    // What is checked below is what the dialog's own edit schedules.
    ASSERT_TRUE(waitForFirstPlacement());
    MonitorManager *model = app().monitorModel();
    const void *editor = dialog->editorToken();

    // The user removes monitor 2 in the dialog; the guest answers with one
    // monitor. The dialog holds the model until its guest has answered: a hold
    // no stall of this machine outlasts, released at the end.
    ASSERT_TRUE(model->beginEditing(editor)) << log("monitor").join(QLatin1Char('\n')).toStdString() << "\n"
                                             << log("restore").join(QLatin1Char('\n')).toStdString();
    model->destroyMonitor(editor, {0, 1});
    model->endEditing(editor, 600000);
    QMap<int, MonitorData> one;
    one[0].geometry = QRect(0, 0, 700, 300);
    model->updateMonitors(0, 2, one);
    ASSERT_TRUE(waitFor([&] { return saved().value(0).size() == 1; })) << saved().value(0).size() << " monitor(s) saved";
    EXPECT_TRUE(saved()[0].contains(0));

    // A monitor the guest adds while the dialog still edits brings no restore.
    TestLog::instance().mark();
    QMap<int, MonitorData> two = one;
    two[1].geometry = QRect(700, 0, 700, 300);
    model->updateMonitors(0, 2, two);
    ASSERT_TRUE(model->checkCurrentEditor(editor)) << "the dialog's hold ended before the guest's answer";
    EXPECT_FALSE(app().isMonitorSettingsRestorePending());
    EXPECT_TRUE(log("restoreMonitorSettings").isEmpty());
    EXPECT_TRUE(log("apply default monitors placement").isEmpty());
    model->cancelEditing();
    nextDialog.reset();
}

TEST_F(MonitorLayouts, FullScreenFromTheMenuAndTheBus)
{
    startSession();
    ASSERT_TRUE(waitFor([&] { return shown(); })) << windowsSeen();
    WindowModes *modes = app().windowModes();

    modes->switchToFullScreen();
    EXPECT_TRUE(modes->isFullScreenMode());
    EXPECT_FALSE(ViewerActions::instance()->action(Action::FullScreen)->isVisible());
    // One screen: monitor 1 takes it, monitor 2 (mapped to screen 2) is minimised.
    ASSERT_TRUE(waitFor([&] { return window(0)->isFullScreen() && window(1)->isMinimized() && shown(); }))
        << windowsSeen();

    modes->switchToWindowMode();
    EXPECT_FALSE(modes->isFullScreenMode());
    EXPECT_FALSE(window(0)->isFullScreen());

    ViewerActions::instance()->action(Action::FullScreen)->trigger();
    EXPECT_TRUE(modes->isFullScreenMode());
    ViewerActions::instance()->action(Action::ExitFullScreen)->trigger();
    EXPECT_FALSE(modes->isFullScreenMode());
}

TEST_F(MonitorLayouts, NoWindowForFullScreenAsksTheUser)
{
    auto dialog = std::make_shared<RecordingDialog>();
    nextDialog = dialog;
    startSession();
    ASSERT_TRUE(waitFor([&] { return shown(); })) << windowsSeen();
    app().applyMonitorMapping({{1, 5}, {2, 6}});

    // The answer is given through the box the application shows.
    struct Answer
    {
        QMessageBox::StandardButton button;
        int dialogShown;
    };
    for (const Answer answer : {Answer{QMessageBox::No, 0}, Answer{QMessageBox::Yes, 1}}) {
        QString title, text;
        // Answered before the program's box answerer (a filter installed later runs first).
        viewertesting::BoxCatcher catcher([&](QMessageBox *box) {
            title = box->windowTitle();
            text = box->text();
            EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::No));
            box->button(answer.button)->click();
        });
        // From the main loop, as in the program (a stopped session asked the
        // application to quit, which ends nested loops until the main loop runs again).
        QTimer::singleShot(0, [] {
            app().switchToFullScreenMode();
            QCoreApplication::exit(0);
        });
        QCoreApplication::exec();
        EXPECT_EQ(title, "Fullscreen mode");
        EXPECT_EQ(text, "No one window doesn`t switch to fullscreen mode.\nPerhaps this is due to the incorrect "
                        "setting of monitors mapping.\nOpen \"Monitors\" window to check it?");
        EXPECT_TRUE(ViewerActions::instance()->action(Action::FullScreen)->isVisible()) << "still in window mode";
        EXPECT_FALSE(app().isFullScreenMode());
        QTest::qWait(50);
        EXPECT_EQ(dialog->shown, answer.dialogShown);
    }
    app().applyMonitorMapping({});
    nextDialog.reset();
}

TEST_F(MonitorLayouts, RdpFullScreenRequestsAreJoined)
{
    startSession();
    ASSERT_TRUE(waitFor([&] { return shown(); })) << windowsSeen();
    // No connection armed the switch: a request does nothing.
    app().requestRdpFullScreen();
    QTest::qWait(900);
    EXPECT_TRUE(log("switch to full screen mode").isEmpty());

    // Two requests with 650 ms between them in which nothing runs (the
    // engine's thread asks while the main loop is busy): the second restarts
    // the 700 ms, so the one switch comes at least 700 ms after it; had it
    // not, the switch would come 50 ms after it (700 ms after the first).
    // However long the machine stalls, the switch cannot come earlier, and
    // it comes once.
    app().armRdpFullScreen();
    app().requestRdpFullScreen();
    QThread::msleep(650);
    app().requestRdpFullScreen();
    QElapsedTimer sinceLast;
    sinceLast.start();
    EXPECT_TRUE(log("switch to full screen mode").isEmpty());
    ASSERT_TRUE(waitFor([&] { return !log("switch to full screen mode").isEmpty(); }));
    // a coarse timer may fire 5% early
    EXPECT_GE(sinceLast.elapsed(), 700 - 35) << "the second request did not restart the delay";
    app().requestRdpFullScreen();
    QTest::qWait(1000);
    EXPECT_EQ(log("switch to full screen mode").size(), 1) << "one switch per connection";
    EXPECT_TRUE(app().isFullScreenMode());
    app().switchToWindowMode();
}

TEST_F(MonitorLayouts, RdpConnectionGoesFullScreenOnceWhenItsUrlAsks)
{
    rdpRecord = RdpRecord();
    app().setSessionType(SESSION_RDP);
    app().setSettingsSourceRdp("rdp://h:3389?server_id=" + kServer);
    app().startApp();
    ASSERT_TRUE(rdpRecord.events.connected && rdpRecord.events.fullScreenRequested);

    // The engine asks before the connection armed the switch: nothing.
    rdpRecord.events.fullScreenRequested();
    QTest::qWait(900);
    EXPECT_TRUE(rdpRecord.fullScreen.isEmpty());

    rdpRecord.events.connected();
    rdpRecord.events.fullScreenRequested();
    ASSERT_TRUE(waitFor([&] { return !rdpRecord.fullScreen.isEmpty(); }));
    EXPECT_EQ(rdpRecord.fullScreen, QList<bool>{true});
    EXPECT_TRUE(app().isFullScreenMode());
    rdpRecord.events.fullScreenRequested();
    QTest::qWait(900);
    EXPECT_EQ(rdpRecord.fullScreen.size(), 1) << "one switch per connection";
    // The switch placed the windows: the connection's placement step neither restores a layout
    // nor places them as windows.
    ASSERT_TRUE(waitFor([&] { return !app().isMonitorSettingsRestorePending(); }));
    EXPECT_EQ(log("monitors placed by the start in full screen").size(), 1);
    EXPECT_TRUE(log("apply default monitors placement").isEmpty());
    EXPECT_EQ(rdpRecord.fullScreen.size(), 1);
    EXPECT_TRUE(app().isFullScreenMode());

    ViewerActions::instance()->action(Action::ExitFullScreen)->trigger();
    EXPECT_EQ(rdpRecord.fullScreen, (QList<bool>{true, false}));
    EXPECT_FALSE(app().isFullScreenMode());
    ViewerActions::instance()->action(Action::FullScreen)->trigger();
    EXPECT_EQ(rdpRecord.fullScreen, (QList<bool>{true, false, true}));
    ViewerActions::instance()->action(Action::ExitFullScreen)->trigger();

    // The connection a restart makes does not switch again.
    app().restartRdpSession();
    ASSERT_TRUE(rdpRecord.events.connected);
    rdpRecord.events.connected();
    rdpRecord.events.fullScreenRequested();
    QTest::qWait(900);
    EXPECT_EQ(rdpRecord.fullScreen.size(), 4);
    EXPECT_FALSE(app().isFullScreenMode());
    app().stopRemoteDesktopSession();
}

TEST_F(MonitorLayouts, StoreOnlyForServersTheClientKnows)
{
    struct Case
    {
        const char *name;
        QString url;
        QString path;  ///< empty: no store
        const char *warning;
    };
    const Case cases[] = {
        {"RDP, named profile", "rdp://h:3389?server_id=" + kServer + "&monitors_profile=Work",
         "Servers/" + kServer + "/Screens/Work/RDP", nullptr},
        {"RDP, unknown server", "rdp://h:3389?server_id=feedbeef", QString(), "Server feedbeef doesn`t exist"},
        {"RDP, no server id", "rdp://h:3389", QString(), "serverId is empty"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestLog::instance().mark();
        app().setSessionType(SESSION_RDP);
        app().setSettingsSourceRdp(c.url);
        app().startApp();
        MonitorSettings *store = app().currentMonitorSettings();
        EXPECT_EQ(store ? store->getSettingPath() : QString(), c.path);
        if (c.warning != nullptr) {
            EXPECT_EQ(log(QString::fromUtf8(c.warning)).size(), 1);
        }
        app().stopRemoteDesktopSession();
    }
}

TEST(ViewerCatalogue, ActionsAndTheFullScreenQuestionInRussian)
{
    QTranslator russian;
    ASSERT_TRUE(russian.load(QStringLiteral("remote_viewer_ru"), QStringLiteral(":/localizations")));
    QCoreApplication::installTranslator(&russian);
    {
        ViewerActions actions;
        EXPECT_EQ(actions.action(Action::Monitors)->text(), QString::fromUtf8("Мониторы"));
        EXPECT_EQ(actions.action(Action::ExitFullScreen)->text(), QString::fromUtf8("Выйти из полноэкранного режима"));
        EXPECT_EQ(actions.action(Action::Microphone)->toolTip(), QString::fromUtf8("Канал недоступен"));
        EXPECT_EQ(actions.action(Action::CtrlAltDelete)->text(), "Ctrl + Alt + Delete");
    }
    EXPECT_EQ(ViewerApplication::translate("ViewerApplication", "Fullscreen mode"), QString::fromUtf8("Полноэкранный режим"));
    EXPECT_TRUE(ViewerApplication::translate("ViewerApplication",
                                             "No one window doesn`t switch to fullscreen mode.\nPerhaps this is due to "
                                             "the incorrect setting of monitors mapping.\nOpen \"Monitors\" window to "
                                             "check it?")
                    .startsWith(QString::fromUtf8("Ни одно окно")));
    QCoreApplication::removeTranslator(&russian);
}

// Last: the initial full-screen setting stays for the process.
TEST_F(MonitorLayouts, InitialFullScreenWinsOverTheSavedLayout)
{
    ASSERT_FALSE(saved().isEmpty()) << "a saved layout from the first case";
    startSession(true);
    EXPECT_FALSE(app().isRestoreMonitorSettingsNeeded());
    ASSERT_TRUE(waitFor([&] { return !log("apply initial fullscreen").isEmpty(); }));
    ASSERT_TRUE(waitFor([&] { return window(0)->isFullScreen() && shown(); })) << windowsSeen();
    EXPECT_TRUE(app().isFullScreenMode());
    EXPECT_TRUE(log("restore local geometry").isEmpty());
    EXPECT_TRUE(app().isMonitorSettingsSavingOn());
    app().switchToWindowMode();
}

int main(int argc, char **argv)
{
    ViewerParts parts;
    parts.proxy = std::make_unique<viewertesting::IdleProxy>();
    parts.spice = std::make_unique<viewertesting::IdleSpice>();
    parts.rdp = std::make_unique<IdleRdp>();
    parts.bus = std::make_unique<viewertesting::IdleBus>();
    parts.monitorDialog = &dialogFactory;
    return runViewerAppTests(argc, argv, CliSettings(), std::move(parts));
}

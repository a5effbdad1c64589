// The monitor model: the order in which updates are announced, the relays of
// the manager and its edit lock with the delayed release.
#include "display-data.h"
#include "monitor-manager.h"
#include "testing/eventwait.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSignalSpy>
#include <QStringList>
#include <QTest>
#include <gtest/gtest.h>

namespace {

MonitorData monitor(int x, int y, int w, int h, bool primary = false, int scale = 100)
{
    MonitorData data;
    data.geometry = QRect(x, y, w, h);
    data.isPrimary = primary;
    data.scale = scale;
    return data;
}

// Waits as the event loop would run, deleting what was deleted later.
bool waitFor(const std::function<bool()> &condition, int ms = 10000)
{
    return kstvtesting::waitFor(condition, ms, kstvtesting::DeferredDeletes::Done);
}

QString pointText(const QPoint &p)
{
    return QStringLiteral("(%1,%2)").arg(p.x()).arg(p.y());
}

QString indexText(const MonitorDataIndex &i)
{
    return QStringLiteral("%1.%2").arg(i.displayIndex).arg(i.monitorIndex);
}

// Every signal of the manager, as one line each, in the order of emission.
struct ManagerRecorder {
    QStringList events;
    explicit ManagerRecorder(MonitorManager &m)
    {
        QObject::connect(&m, &MonitorManager::displayCreated, [this](int d) { events << QStringLiteral("displayCreated %1").arg(d); });
        QObject::connect(&m, &MonitorManager::displayMonitorsMaxUpdated,
                         [this](int d, int max) { events << QStringLiteral("max %1 %2").arg(d).arg(max); });
        QObject::connect(&m, &MonitorManager::displayPrimaryImageUpdated,
                         [this](int d, const QImage &i) { events << QStringLiteral("image %1 %2").arg(d).arg(i.width()); });
        QObject::connect(&m, &MonitorManager::displayDestroyed, [this](int d) { events << QStringLiteral("displayDestroyed %1").arg(d); });
        QObject::connect(&m, &MonitorManager::monitorsUpdated, [this](int d) { events << QStringLiteral("updated %1").arg(d); });
        QObject::connect(&m, &MonitorManager::monitorCreated, [this, &m](const MonitorDataIndex &i, const QImage &) {
            events << QStringLiteral("created %1%2").arg(indexText(i), m.getMonitorData(i) ? QStringLiteral(" has-data") : QString());
        });
        QObject::connect(&m, &MonitorManager::monitorOffsetUpdated, [this](const MonitorDataIndex &i, const QPoint &p) {
            events << QStringLiteral("offset %1 %2").arg(indexText(i), pointText(p));
        });
        QObject::connect(&m, &MonitorManager::monitorGeometryUpdated, [this](const MonitorDataIndex &i, const MonitorData &g) {
            events << QStringLiteral("geometry %1 %2 %3x%4 s%5")
                          .arg(indexText(i), pointText(g.geometry.topLeft()))
                          .arg(g.geometry.width())
                          .arg(g.geometry.height())
                          .arg(g.scale);
        });
        QObject::connect(&m, &MonitorManager::monitorIsPrimaryUpdated, [this](const MonitorDataIndex &i, bool p) {
            events << QStringLiteral("primary %1 %2").arg(indexText(i)).arg(p);
        });
        QObject::connect(&m, &MonitorManager::monitorMarkUpdated, [this](const MonitorDataIndex &i, int mark) {
            events << QStringLiteral("mark %1 %2").arg(indexText(i)).arg(mark);
        });
        QObject::connect(&m, &MonitorManager::monitorDestroyed,
                         [this](const MonitorDataIndex &i) { events << QStringLiteral("destroyed %1").arg(indexText(i)); });
    }
    QStringList take()
    {
        QStringList out = events;
        events.clear();
        return out;
    }
};

QStringList lines(std::initializer_list<const char *> items)
{
    QStringList out;
    for (const char *item : items)
        out << QString::fromUtf8(item);
    return out;
}

} // namespace

TEST(MonitorModel, UpdatesAreAnnouncedInTheirFixedOrder)
{
    MonitorManager manager;
    ManagerRecorder rec(manager);
    DisplayData *display = manager.createDisplay(0);
    ASSERT_NE(display, nullptr);
    EXPECT_EQ(manager.createDisplay(0), display); // existing: same object, silent
    EXPECT_EQ(rec.take(), lines({"displayCreated 0"}));

    // First report: monitor 0 primary at the origin, monitor 1 beside it.
    manager.updateMonitors(0, 4, {{0, monitor(0, 0, 800, 600, true)}, {1, monitor(800, 0, 1024, 768)}});
    EXPECT_EQ(rec.take(), lines({"max 0 4", "updated 0", "created 0.0", "offset 0.0 (0,0)", "created 0.1",
                                 "offset 0.1 (0,0)", "geometry 0.0 (0,0) 800x600 s100", "primary 0.0 1",
                                 "geometry 0.1 (800,0) 1024x768 s100"}));

    // The same list again: only the log line and the update notice.
    manager.updateMonitors(0, 4, {{0, monitor(0, 0, 800, 600, true)}, {1, monitor(800, 0, 1024, 768)}});
    EXPECT_EQ(rec.take(), lines({"updated 0"}));

    // A scale change alone is neither stored nor announced; with a new rectangle both go in.
    manager.updateMonitors(0, 4, {{0, monitor(0, 0, 800, 600, true, 150)}, {1, monitor(800, 0, 1024, 768)}});
    EXPECT_EQ(rec.take(), lines({"updated 0"}));
    EXPECT_EQ(manager.getMonitorData({0, 0})->scale, 100);
    manager.updateMonitors(0, 4, {{0, monitor(0, 0, 640, 480, true, 150)}, {1, monitor(800, 0, 1024, 768)}});
    EXPECT_EQ(rec.take(), lines({"updated 0", "geometry 0.0 (0,0) 640x480 s150"}));

    // Everything moves right by 10: geometry per monitor, then the new offset for all.
    manager.updateMonitors(0, 4, {{0, monitor(10, 0, 640, 480, true)}, {1, monitor(810, 0, 1024, 768)}});
    EXPECT_EQ(rec.take(), lines({"updated 0", "geometry 0.0 (10,0) 640x480 s100", "geometry 0.1 (810,0) 1024x768 s100",
                                 "offset 0.0 (10,0)", "offset 0.1 (10,0)"}));
    EXPECT_EQ(display->getOffset(), QPoint(10, 0));

    // Removal before addition; the primary flag moves.
    manager.updateMonitors(0, 4, {{1, monitor(810, 0, 1024, 768, true)}, {2, monitor(10, 0, 640, 480)}});
    EXPECT_EQ(rec.take(), lines({"updated 0", "destroyed 0.0", "created 0.2", "offset 0.2 (10,0)", "primary 0.1 1",
                                 "geometry 0.2 (10,0) 640x480 s100"}));

    manager.updateMark(0, 1);
    EXPECT_EQ(rec.take(), lines({"mark 0.1 1", "mark 0.2 1"}));

    // An empty list destroys all and leaves the offset at the sentinel without announcing it.
    manager.updateMonitors(0, 4, {});
    EXPECT_EQ(rec.take(), lines({"updated 0", "destroyed 0.1", "destroyed 0.2"}));
    EXPECT_EQ(display->getOffset(), QPoint(2147483647, 2147483647));
    manager.updateMonitors(0, 4, {{0, monitor(5, 5, 100, 100)}});
    EXPECT_EQ(rec.take(), lines({"updated 0", "created 0.0", "offset 0.0 (2147483647,2147483647)",
                                 "geometry 0.0 (5,5) 100x100 s100", "offset 0.0 (5,5)"}));
}

TEST(MonitorModel, DestroyedDisplayAnnouncesItsMonitorsLater)
{
    MonitorManager manager;
    ManagerRecorder rec(manager);
    manager.createDisplay(1);
    manager.updateMonitors(1, 2, {{0, monitor(0, 0, 10, 10)}, {1, monitor(10, 0, 10, 10)}});
    rec.take();
    manager.destroyDisplay(7); // absent: silent
    manager.destroyDisplay(1);
    EXPECT_EQ(rec.take(), lines({"displayDestroyed 1"}));
    EXPECT_EQ(manager.getDisplay(1), nullptr);
    EXPECT_EQ(manager.getPrimaryImage(1), nullptr);
    ASSERT_TRUE(waitFor([&] { return rec.events.size() >= 4; }));
    EXPECT_EQ(rec.take(), lines({"max 1 0", "updated 1", "destroyed 1.0", "destroyed 1.1"}));
}

TEST(MonitorModel, PrimaryImageAndOffsetSetters)
{
    MonitorManager manager;
    ManagerRecorder rec(manager);
    DisplayData *display = manager.createDisplay(0);
    rec.take();
    QSignalSpy offsets(display, &DisplayData::displayOffsetUpdated);
    display->setOffset(QPoint(0, 0));
    display->setOffset(QPoint(3, 4));
    EXPECT_EQ(offsets.count(), 1);
    manager.setPrimaryImage(0, QImage(32, 16, QImage::Format_RGB32));
    manager.setPrimaryImage(0, QImage(32, 16, QImage::Format_RGB32));
    manager.setPrimaryImage(5, QImage(8, 8, QImage::Format_RGB32));
    EXPECT_EQ(rec.take(), lines({"image 0 32", "image 0 32"}));
    EXPECT_EQ(manager.getPrimaryImage(0)->width(), 32);
    QSignalSpy max(display, &DisplayData::displayMonitorsMaxUpdated);
    display->setMonitorsDataMax(0);
    display->setMonitorsDataMax(2);
    EXPECT_EQ(max.count(), 1);
}

/** A model of two 800x600 monitors side by side, edited by two editors. */
struct EditedModel : ::testing::Test {
    EditedModel()
    {
        registerMonitorMetaTypes();
        manager.createDisplay(0);
        manager.updateMonitors(0, 2, {{0, monitor(0, 0, 800, 600, true)}, {1, monitor(800, 0, 800, 600)}});
    }
    MonitorManager manager;
    int windows = 0, dialog = 0;
    QSignalSpy published{&manager, &MonitorManager::displaysMonitorsSet};
};

TEST_F(EditedModel, EditLockPublishesCopyAndReleasesAfterDelay)
{

    ASSERT_TRUE(manager.beginEditing(&windows));
    EXPECT_FALSE(manager.beginEditing(&windows));
    EXPECT_FALSE(manager.beginEditing(&dialog));
    EXPECT_TRUE(manager.checkCurrentEditor(&windows));
    EXPECT_FALSE(manager.checkCurrentEditor(nullptr));
    EXPECT_FALSE(manager.beginEditing(nullptr));

    manager.createDisplay(3); // created after the copy was taken
    manager.updateMonitorSize(&windows, {0, 1}, QSize(1024, 768));
    manager.updateMonitorGeometry(&windows, {0, 0}, QRect(QPoint(99, 49), QPoint(0, 0))); // stored normalized
    manager.updateMonitorIsPrimary(&windows, {0, 1}, true);
    manager.updateMonitorIsPrimary(&windows, {0, 9}, true); // absent monitor: never added
    manager.updateMonitorSize(&dialog, {0, 1}, QSize(1, 1)); // not the holder
    manager.updateDisplays(&windows, {{3, {{0, monitor(0, 0, 5, 5)}}}});
    manager.endEditing(&dialog, 0);
    EXPECT_EQ(published.count(), 0);

    // The stored model is untouched by edits.
    EXPECT_EQ(manager.getMonitorData({0, 1})->geometry, QRect(800, 0, 800, 600));

    manager.endEditing(&windows, 100);
    ASSERT_EQ(published.count(), 1);
    using Published = QMap<int, QMap<int, MonitorData>>;
    const auto layout = published.takeFirst().at(0).value<Published>();
    EXPECT_EQ(layout.keys(), QList<int>({0}));
    EXPECT_EQ(layout[0].keys(), QList<int>({0, 1}));
    EXPECT_EQ(layout[0][1].geometry, QRect(800, 0, 1024, 768));
    EXPECT_EQ(layout[0][0].geometry, QRect(0, 0, 100, 50));
    EXPECT_TRUE(layout[0][0].isPrimary);
    EXPECT_TRUE(layout[0][1].isPrimary); // two primaries are the editor's business

    // Held through the delay; then free again.
    EXPECT_FALSE(manager.beginEditing(&dialog));
    manager.destroyMonitor(&windows, {0, 0});
    manager.endEditing(&windows, 0);
    ASSERT_EQ(published.count(), 1);
    using Layout = QMap<int, QMap<int, MonitorData>>;
    EXPECT_EQ(published.takeFirst().at(0).value<Layout>()[0].keys(), QList<int>({1}));
    ASSERT_TRUE(manager.beginEditing(&dialog));
    // The timer of the earlier editor no longer runs and cannot free the dialog's lock.
    QTest::qWait(200);
    EXPECT_TRUE(manager.checkCurrentEditor(&dialog));
    manager.endEditing(&dialog, 50);
    EXPECT_FALSE(manager.beginEditing(&windows));
    EXPECT_TRUE(waitFor([&] { return manager.beginEditing(&windows); }));
    manager.cancelEditing();
    EXPECT_FALSE(manager.checkCurrentEditor(&windows));
    EXPECT_EQ(published.count(), 1);
}

TEST_F(EditedModel, SizeEditsJoinTheEditorsHeldEditAndYieldToAnother)
{
    using Layout = QMap<int, QMap<int, MonitorData>>;

    ASSERT_TRUE(manager.editMonitorSizes(&windows, {{{0, 0}, QSize(640, 480)}}, 60000));
    ASSERT_EQ(published.count(), 1);
    Layout layout = published.takeFirst().at(0).value<Layout>();
    EXPECT_EQ(layout[0][0].geometry, QRect(0, 0, 640, 480));
    EXPECT_EQ(layout[0][1].geometry, QRect(800, 0, 800, 600));
    // Still held: the next sizes join the first, which the stored model does not have yet.
    ASSERT_TRUE(manager.editMonitorSizes(&windows, {{{0, 1}, QSize(1024, 768)}, {{0, 7}, QSize(10, 10)}}, 60000));
    ASSERT_EQ(published.count(), 1);
    layout = published.takeFirst().at(0).value<Layout>();
    EXPECT_EQ(layout[0].keys(), QList<int>({0, 1})) << "a monitor the model does not have is not added";
    EXPECT_EQ(layout[0][0].geometry, QRect(0, 0, 640, 480));
    EXPECT_EQ(layout[0][1].geometry, QRect(800, 0, 1024, 768));
    EXPECT_EQ(manager.getMonitorData({0, 0})->geometry, QRect(0, 0, 800, 600));

    // Another editor's lock: nothing is published.
    manager.cancelEditing();
    ASSERT_TRUE(manager.beginEditing(&dialog));
    EXPECT_FALSE(manager.editMonitorSizes(&windows, {{{0, 0}, QSize(320, 200)}}, 100));
    EXPECT_EQ(published.count(), 0);
    EXPECT_TRUE(manager.checkCurrentEditor(&dialog));
    manager.cancelEditing();
    // Free again: a fresh copy of the stored model.
    ASSERT_TRUE(manager.editMonitorSizes(&windows, {{{0, 1}, QSize(320, 200)}}, 0));
    layout = published.takeFirst().at(0).value<Layout>();
    EXPECT_EQ(layout[0][0].geometry, QRect(0, 0, 800, 600));
    EXPECT_EQ(layout[0][1].geometry, QRect(800, 0, 320, 200));
    EXPECT_FALSE(manager.checkCurrentEditor(&windows));
}

// The user's edit (the dialog) is never refused for window sizes being asked for, and an edit
// made before the remote side answered builds on the layout asked for: a second window resized
// after the first does not ask for the first one's old size back.
TEST_F(EditedModel, EditsTakeTheModelFromWindowSizesAndBuildOnWhatWasAsked)
{
    using Layout = QMap<int, QMap<int, MonitorData>>;
    QList<const void *> publishedBy;
    QObject::connect(&manager, &MonitorManager::editPublished, [&](const void *editor) { publishedBy << editor; });
    QSignalSpy released(&manager, &MonitorManager::editingReleased);

    // Window 1 resized, held long: the dialog takes the model all the same, from the layout asked.
    ASSERT_TRUE(manager.editMonitorSizes(&windows, {{{0, 0}, QSize(640, 480)}}, 60000));
    ASSERT_EQ(publishedBy.count(), 1);
    EXPECT_EQ(publishedBy.takeFirst(), static_cast<const void *>(&windows));
    published.clear();
    ASSERT_TRUE(manager.beginEditing(&dialog));
    EXPECT_FALSE(manager.checkCurrentEditor(&windows));
    EXPECT_FALSE(manager.editMonitorSizes(&windows, {{{0, 1}, QSize(320, 200)}}, 100)) << "the dialog holds it now";
    EXPECT_TRUE(published.isEmpty());
    EXPECT_TRUE(released.isEmpty()) << "handed over, never free in between";
    manager.destroyMonitor(&dialog, {0, 1});
    manager.endEditing(&dialog, 1500);
    ASSERT_EQ(published.count(), 1);
    Layout layout = published.takeFirst().at(0).value<Layout>();
    EXPECT_EQ(layout[0].keys(), QList<int>({0}));
    EXPECT_EQ(layout[0][0].geometry, QRect(0, 0, 640, 480)) << "built on the size asked for";
    // The dialog's own hold is not taken by window sizes, nor by the profile's restore.
    int restore = 0;
    EXPECT_FALSE(manager.beginEditing(&restore));
    EXPECT_FALSE(manager.beginEditing(&dialog));

    // Released: window sizes build on the dialog's layout while the remote side has not answered.
    manager.endEditing(&dialog, 0);
    EXPECT_EQ(released.count(), 1);
    published.clear();
    ASSERT_TRUE(manager.editMonitorSizes(&windows, {{{0, 0}, QSize(700, 500)}}, 0));
    layout = published.takeFirst().at(0).value<Layout>();
    EXPECT_EQ(layout[0].keys(), QList<int>({0})) << "the monitor the user removed stays removed";

    // Two windows resized one after the other: the second layout keeps the first window's new size.
    manager.updateMonitors(0, 2, {{0, monitor(0, 0, 800, 600, true)}, {1, monitor(800, 0, 800, 600)}});
    ASSERT_TRUE(manager.editMonitorSizes(&windows, {{{0, 0}, QSize(1024, 768)}}, 0));
    ASSERT_TRUE(manager.editMonitorSizes(&windows, {{{0, 1}, QSize(640, 480)}}, 0));
    layout = published.last().at(0).value<Layout>();
    EXPECT_EQ(layout[0][0].geometry.size(), QSize(1024, 768));
    EXPECT_EQ(layout[0][1].geometry.size(), QSize(640, 480));
    // The remote side's report is the base again.
    manager.updateMonitors(0, 2, {{0, monitor(0, 0, 900, 600, true)}, {1, monitor(900, 0, 800, 600)}});
    ASSERT_TRUE(manager.editMonitorSizes(&windows, {{{0, 1}, QSize(500, 400)}}, 0));
    layout = published.last().at(0).value<Layout>();
    EXPECT_EQ(layout[0][0].geometry, QRect(0, 0, 900, 600));
    EXPECT_EQ(layout[0][1].geometry, QRect(900, 0, 500, 400));
}

TEST(MonitorModel, MonitorTypesCrossThreadsByName)
{
    registerMonitorMetaTypes();
    EXPECT_NE(QMetaType::type("MonitorData"), 0);
    EXPECT_NE(QMetaType::type("QMap<int, MonitorData>"), 0);
    EXPECT_NE(QMetaType::type("QMap<int, QMap<int, MonitorData>>"), 0);
    MonitorData data;
    EXPECT_TRUE(data.geometry.isNull());
    EXPECT_EQ(data.geometry.right(), -1);
    EXPECT_EQ(data.orientation, Qt::LandscapeOrientation);
    EXPECT_TRUE((MonitorDataIndex{0, 5} < MonitorDataIndex{1, 0}));
    EXPECT_TRUE((MonitorDataIndex{1, 0} < MonitorDataIndex{1, 1}));
}

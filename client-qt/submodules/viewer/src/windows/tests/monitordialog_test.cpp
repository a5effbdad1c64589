// The monitor configuration dialog on the offscreen platform: what the
// monitor model tells it, what the user's edits send, and the mapping field.
#include "windows/monitordialogwiring.h"
#include "windows/vmdisplaywidget.h"

#include "monitor-manager.h"

#include "testing/eventwait.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

using DisplaysMap = QMap<int, QMap<int, MonitorData>>;
using Mapping = QMap<int, int>;

namespace {

using kstvtesting::waitFor;

MonitorData monitorAt(QRect rect, bool primary = false)
{
    MonitorData data;
    data.geometry = rect;
    data.isPrimary = primary;
    return data;
}

QStringList placeholders(const MonitorItemWidget *row)
{
    return {row->xEdit()->placeholderText(), row->yEdit()->placeholderText(), row->widthEdit()->placeholderText(),
            row->heightEdit()->placeholderText()};
}

/** One display of @p max rows whose monitors 0 and 1 exist, 1920x1080 side by side. */
void twoMonitors(VmDisplayWidget &dialog, int display, int max)
{
    dialog.createDisplay(display);
    dialog.updateDisplayMonitorsMax(display, max);
    const QImage image(3840, 1080, QImage::Format_RGB32);
    for (int m : {0, 1}) {
        dialog.createMonitor({display, m}, image);
        dialog.updateMonitorGeometry({display, m}, monitorAt(QRect(1920 * m, 0, 1920, 1080), m == 0));
    }
}

DisplaysMap emitted(VmDisplayWidget &dialog)
{
    QSignalSpy spy(&dialog, &VmDisplayWidget::monitorsSettingsUpdated);
    dialog.onUpdateClicked();
    EXPECT_EQ(spy.count(), 1);
    return spy.isEmpty() ? DisplaysMap() : spy.at(0).at(0).value<DisplaysMap>();
}

} // namespace

// ---- monitor configuration dialog ---------------------------------------------

TEST(MonitorDialog, MirrorsTheGuestsDisplaysAndMonitors)
{
    VmDisplayWidget dialog(false);
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Monitors"));
    EXPECT_EQ(dialog.windowModality(), Qt::ApplicationModal);
    EXPECT_GE(dialog.minimumWidth(), 500);
    EXPECT_TRUE(dialog.windowFlags() & Qt::Dialog);

    twoMonitors(dialog, 0, 4);
    DisplayItemWidget *display = dialog.display(0);
    ASSERT_NE(display, nullptr);
    EXPECT_EQ(dialog.createDisplay(0), display) << "an existing display is reused";
    EXPECT_EQ(display->widthText(), QStringLiteral("width: 3840"));
    EXPECT_EQ(display->heightText(), QStringLiteral("height: 1080"));
    EXPECT_EQ(display->row(1)->getNameCheckBox()->text(), QStringLiteral("Monitor 1"));
    EXPECT_TRUE(display->row(1)->isEnabled());
    EXPECT_FALSE(display->row(2)->isEnabled()) << "no such monitor on the guest";
    EXPECT_EQ(placeholders(display->row(1)),
              QStringList({"x: 1920", "y: 0", "width: 1920", "height: 1080"}));
    EXPECT_EQ(placeholders(display->row(3)), QStringList({"x: 0", "y: 0", "width: 1024", "height: 768"}));
    EXPECT_FALSE(display->row(0)->getIsPrimaryCheckBox()->isVisibleTo(&dialog)) << "the Primary boxes stay hidden";

    dialog.resetDisplayMonitors(0);
    EXPECT_TRUE(display->row(0)->getIsPrimaryCheckBox()->isChecked()) << "the records' primary flags";
    dialog.updateMonitorIsPrimary({0, 1}, true);
    EXPECT_TRUE(display->row(1)->getConfig().isPrimary);
    EXPECT_TRUE(display->row(1)->getIsPrimaryCheckBox()->isChecked());
    EXPECT_FALSE(display->row(0)->getIsPrimaryCheckBox()->isChecked()) << "one primary per display";

    // Unknown displays change nothing.
    dialog.updateDisplayMonitorsMax(7, 3);
    dialog.createMonitor({7, 0}, QImage());
    dialog.destroyMonitor({7, 0});
    dialog.updateDisplayPrimarySize(7, 1, 1);
    dialog.destroyDisplay(7);
    EXPECT_EQ(dialog.display(7), nullptr);

    // A destroyed monitor shows the defaults, unchecked.
    dialog.destroyMonitor({0, 1});
    EXPECT_FALSE(display->row(1)->isEnabled());
    EXPECT_EQ(placeholders(display->row(1)), QStringList({"x: 0", "y: 0", "width: 1024", "height: 768"}));

    dialog.destroyDisplay(0);
    EXPECT_EQ(dialog.display(0), nullptr);
    QPointer<DisplayItemWidget> gone(display);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(gone.isNull());
}

TEST(MonitorDialog, UpdateSendsTheTypedLayoutOfCheckedMonitors)
{
    struct Case {
        const char *name;
        const char *x, *y, *w, *h;
        QRect want;
    } cases[] = {
        {"nothing typed", "", "", "", "", QRect(0, 0, 1920, 1080)},
        {"x only", "100", "", "", "", QRect(QPoint(100, 0), QPoint(2019, 1079))},
        {"x and width", "100", "", "800", "", QRect(QPoint(100, 0), QPoint(899, 1079))},
        {"all four", "10", "20", "640", "480", QRect(10, 20, 640, 480)},
        {"a lone minus counts as 0", "-", "", "", "", QRect(0, 0, 1920, 1080)},
        {"negative position", "-1920", "", "", "", QRect(-1920, 0, 1920, 1080)},
    };
    for (const Case &c : cases) {
        VmDisplayWidget dialog(false);
        twoMonitors(dialog, 0, 2);
        dialog.createDisplay(1);
        dialog.updateDisplayMonitorsMax(1, 2);
        MonitorItemWidget *row = dialog.display(0)->row(0);
        row->xEdit()->setText(QLatin1String(c.x));
        row->yEdit()->setText(QLatin1String(c.y));
        row->widthEdit()->setText(QLatin1String(c.w));
        row->heightEdit()->setText(QLatin1String(c.h));
        dialog.display(0)->row(1)->getNameCheckBox()->setChecked(false);

        const DisplaysMap sent = emitted(dialog);
        ASSERT_EQ(sent.keys(), QList<int>({0, 1})) << c.name;
        ASSERT_EQ(sent[0].keys(), QList<int>({0})) << c.name << ": an unchecked row is left out";
        EXPECT_EQ(sent[0][0].geometry, c.want) << c.name;
        EXPECT_TRUE(sent[1].isEmpty()) << c.name << ": a display without checked rows sends an empty map";
    }
}

TEST(MonitorDialog, FewerRowsKeepTheRecordsOfTheRest)
{
    VmDisplayWidget dialog(false);
    twoMonitors(dialog, 0, 4);
    DisplayItemWidget *display = dialog.display(0);
    QPointer<MonitorItemWidget> row2(display->row(2)), row3(display->row(3));
    display->row(1)->getNameCheckBox()->setChecked(false);  // the user's change is undone by the reset
    dialog.updateDisplayMonitorsMax(0, 2);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(row2.isNull());
    EXPECT_TRUE(row3.isNull());
    EXPECT_EQ(display->monitorsMax(), 2);
    EXPECT_EQ(display->row(2), nullptr);
    EXPECT_TRUE(display->row(1)->isEnabled());
    EXPECT_EQ(display->row(1)->getConfig().geometry, QRect(1920, 0, 1920, 1080));
    EXPECT_EQ(emitted(dialog)[0].keys(), QList<int>({0, 1}));

    // A monitor announced after the rows has a row only once the rows exist.
    VmDisplayWidget late(false);
    late.createDisplay(0);
    EXPECT_EQ(late.display(0)->createMonitor(0, QImage(640, 480, QImage::Format_RGB32)), nullptr);
    late.updateDisplayMonitorsMax(0, 1);
    EXPECT_TRUE(late.display(0)->row(0)->isEnabled()) << "the record is applied to the new row";
}

TEST(MonitorDialog, MappingIsAppliedOnlyWhenItParses)
{
    VmDisplayWidget dialog(false);
    int errors = 0;
    dialog.showMappingError = [&] { errors++; };
    QSignalSpy applied(&dialog, &VmDisplayWidget::monitorMappingApplied);

    dialog.setCurrentMonitorMapping({{1, 1}, {2, 2}});
    EXPECT_EQ(dialog.currentMappingText(), QStringLiteral("1:1;2:2"));

    struct Case {
        const char *typed;
        QMap<int, int> want;  // empty: refused
    } cases[] = {
        {"1:2;2:1", {{1, 2}, {2, 1}}},
        {"3:1,1:3", {{1, 3}, {3, 1}}},
        {"1:2;1:3", {{1, 3}}},
        {"1:2;:", {{1, 2}}},
        {"", {}},
        {":;:", {}},
    };
    for (const Case &c : cases) {
        const QString before = dialog.currentMappingText();
        dialog.newMappingEdit()->setText(QLatin1String(c.typed));
        const int errorsBefore = errors;
        applied.clear();
        dialog.onApplyMappingClicked();
        if (c.want.isEmpty()) {
            EXPECT_EQ(errors, errorsBefore + 1) << c.typed;
            EXPECT_TRUE(applied.isEmpty()) << c.typed;
            EXPECT_EQ(dialog.currentMappingText(), before) << c.typed;
            EXPECT_EQ(dialog.newMappingEdit()->text(), QLatin1String(c.typed)) << c.typed;
        } else {
            ASSERT_EQ(applied.count(), 1) << c.typed;
            EXPECT_EQ(applied.at(0).at(0).value<Mapping>(), c.want) << c.typed;
            EXPECT_TRUE(dialog.newMappingEdit()->text().isEmpty()) << c.typed;
        }
    }
    EXPECT_EQ(dialog.currentMappingText(), QStringLiteral("1:2")) << "the last mapping applied";

    // What the field lets the user type.
    dialog.newMappingEdit()->clear();
    QTest::keyClicks(dialog.newMappingEdit(), QStringLiteral("1:0a2;2:1"));
    EXPECT_EQ(dialog.newMappingEdit()->text(), QStringLiteral("1:2;2:1"));

    // The real box: critical, "Enter correct value", closed by the test.
    VmDisplayWidget plain(false);
    QString shown;
    QTimer::singleShot(0, [&] {
        waitFor([] { return QApplication::activeModalWidget() != nullptr; }, 5000);
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            shown = box->windowTitle() + "/" + box->text();
            box->close();
        }
    });
    plain.onApplyMappingClicked();
    EXPECT_EQ(shown, QStringLiteral("Error/Enter correct value"));
}

TEST(MonitorDialog, AlignAndPositionSwitchesReportOnlyChanges)
{
    VmDisplayWidget dialog(false);
    QSignalSpy align(&dialog, &VmDisplayWidget::disableAlignToggled);
    QSignalSpy position(&dialog, &VmDisplayWidget::disablePositionToggled);
    dialog.setDisableAlignCheckBox(false);
    EXPECT_EQ(align.count(), 0);
    dialog.setDisableAlignCheckBox(true);
    dialog.setDisableAlignCheckBox(true);
    ASSERT_EQ(align.count(), 1);
    EXPECT_TRUE(align.at(0).at(0).toBool());
    dialog.setDisablePositionCheckBox(true);
    dialog.setDisablePositionCheckBox(false);
    ASSERT_EQ(position.count(), 2);
    EXPECT_FALSE(position.at(1).at(0).toBool());
}

TEST(MonitorDialog, FollowsTheMonitorModelAndEditsIt)
{
    MonitorManager model;
    VmDisplayWidget dialog(false);
    EXPECT_TRUE(connectMonitorDialog(nullptr, &dialog).isEmpty());
    const auto connections = connectMonitorDialog(&model, &dialog);
    EXPECT_FALSE(connections.isEmpty());

    model.createDisplay(0);
    model.setPrimaryImage(0, QImage(2560, 1024, QImage::Format_RGB32));
    model.updateMonitors(0, 3, {{0, monitorAt(QRect(0, 0, 1280, 1024), true)},
                                {1, monitorAt(QRect(1280, 0, 1280, 1024))}});
    DisplayItemWidget *display = dialog.display(0);
    ASSERT_NE(display, nullptr);
    EXPECT_EQ(display->monitorsMax(), 3);
    EXPECT_EQ(display->widthText(), QStringLiteral("width: 2560"));
    EXPECT_TRUE(display->row(0)->isEnabled());
    EXPECT_TRUE(display->row(1)->isEnabled());
    EXPECT_FALSE(display->row(2)->isEnabled());
    EXPECT_EQ(display->row(1)->getConfig().geometry, QRect(1280, 0, 1280, 1024));

    // The user moves monitor 1 below monitor 0 and sends it.
    QSignalSpy published(&model, &MonitorManager::displaysMonitorsSet);
    display->row(1)->xEdit()->setText(QStringLiteral("0"));
    display->row(1)->yEdit()->setText(QStringLiteral("1024"));
    dialog.onUpdateClicked();
    ASSERT_EQ(published.count(), 1);
    const DisplaysMap sent = published.at(0).at(0).value<DisplaysMap>();
    EXPECT_EQ(sent[0][1].geometry, QRect(0, 1024, 1280, 1024));
    EXPECT_EQ(sent[0][0].geometry, QRect(0, 0, 1280, 1024));
    // Still the editor for a while: a second update is not taken.
    dialog.onUpdateClicked();
    EXPECT_EQ(published.count(), 1);
    EXPECT_TRUE(model.checkCurrentEditor(&dialog));

    // The guest drops monitor 1, then the display.
    model.updateMonitors(0, 3, {{0, monitorAt(QRect(0, 0, 1280, 1024), true)}});
    EXPECT_FALSE(display->row(1)->isEnabled());
    model.destroyDisplay(0);
    EXPECT_EQ(dialog.display(0), nullptr);

    // The "Monitors" action: the mapping in force, then the dialog shown.
    showMonitorDialog(nullptr, {});
    showMonitorDialog(&dialog, {{1, 2}, {2, 1}});
    EXPECT_EQ(dialog.currentMappingText(), QStringLiteral("1:2;2:1"));
    EXPECT_FALSE(dialog.isVisible()) << "shown from the event loop";
    EXPECT_TRUE(waitFor([&] { return dialog.isVisible(); }, 10000));
    dialog.close();
}

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    registerMonitorMetaTypes();
    qRegisterMetaType<Mapping>();
    qRegisterMetaType<DisplaysMap>();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

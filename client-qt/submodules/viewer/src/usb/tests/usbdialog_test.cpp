// The USB dialog, offscreen: row texts and order, policy greying, what Select
// and Cancel send, and the remembered geometry.
#include "usbdevicewidget.h"

#include <QApplication>
#include <QCheckBox>
#include <QListWidget>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using Choice = QVector<QPair<QString, bool>>;

namespace {

DeviceState row(const char *name, const char *description, bool connected, int flags = 0, const char *suffix = "",
                const char *ids = "(VID:0A12 PID:3C4D)")
{
    DeviceState r;
    r.name = QString::fromLatin1(name);
    r.description = QString::fromLatin1(description);
    r.connected = connected;
    r.flags = flags;
    r.nameSuffix = QString::fromLatin1(suffix);
    r.ids = QString::fromLatin1(ids);
    return r;
}

QStringList texts(QListWidget *list)
{
    QStringList out;
    for (int i = 0; i < list->count(); ++i)
        out << list->item(i)->text();
    return out;
}

class UsbDialog : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        static QTemporaryDir home;
        qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, home.path());
        static int argc = 1;
        static char name[] = "t";
        static char *argv[] = {name};
        static QApplication app(argc, argv);
    }
    const QVector<DeviceState> rows{row("Blocked", "Blocked [..] at 1-2", false, 3),
                                    row("Disk", "Disk [..] at 1-3", true),
                                    row("Odd", "Odd [..] at 1-4", false, 2, "", ""),
                                    row("Disk", "Disk [..] at 1-5", false, 0, "(1)")};
};

} // namespace

TEST_F(UsbDialog, UsableRowsComeFirstAndFlaggedOnesCannotBeUsed)
{
    UsbDeviceWidget dialog;
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("USB Redirection"));
    dialog.changeDevicesState(rows);
    EXPECT_EQ(texts(dialog.list()), QStringList({QStringLiteral("Disk (VID:0A12 PID:3C4D)"),
                                                 QStringLiteral("Disk (1) (VID:0A12 PID:3C4D)"),
                                                 QStringLiteral("Blocked (VID:0A12 PID:3C4D)"), QStringLiteral("Odd")}));
    EXPECT_EQ(dialog.list()->item(0)->checkState(), Qt::Checked);
    EXPECT_EQ(dialog.list()->item(1)->checkState(), Qt::Unchecked);
    QListWidgetItem *blocked = dialog.list()->item(2);
    EXPECT_EQ(blocked->toolTip(), QStringLiteral("Restricted by policy")) << "flag 1 is tested first";
    EXPECT_FALSE(blocked->flags() & (Qt::ItemIsEnabled | Qt::ItemIsSelectable));
    EXPECT_EQ(dialog.list()->item(3)->toolTip(), QStringLiteral("Not supported"));
    EXPECT_TRUE(dialog.isEnabled());

    // New rows replace the old ones.
    dialog.changeDevicesState({row("Only", "Only [..] at 2-1", false)});
    EXPECT_EQ(dialog.list()->count(), 1);
}

TEST_F(UsbDialog, SelectSendsEveryRowAndTheAutoconnectStateButDoesNotClose)
{
    UsbDeviceWidget dialog;
    dialog.setAutoconnectChecked(true);
    dialog.setAutoconnectEnabled(false);
    EXPECT_FALSE(dialog.autoconnectBox()->isEnabled());
    dialog.changeDevicesState(rows);
    dialog.show();
    QSignalSpy accepted(&dialog, &UsbDeviceWidget::acceptState);
    QSignalSpy autoconnect(&dialog, &UsbDeviceWidget::autoconnectActivated);

    // A press on a selected row toggles it; a flagged row cannot be selected.
    QListWidget *list = dialog.list();
    list->setCurrentItem(list->item(1));
    dialog.onItemPressed(list->item(1));
    EXPECT_EQ(list->item(1)->checkState(), Qt::Checked);
    dialog.onItemPressed(list->item(2));
    EXPECT_EQ(list->item(2)->checkState(), Qt::Unchecked);

    dialog.findChild<QPushButton *>(QStringLiteral("select"))->click();
    ASSERT_EQ(accepted.count(), 1);
    EXPECT_EQ(accepted.at(0).at(0).value<Choice>(),
              Choice({{QStringLiteral("Disk [..] at 1-3"), true}, {QStringLiteral("Disk [..] at 1-5"), true},
                      {QStringLiteral("Blocked [..] at 1-2"), false}, {QStringLiteral("Odd [..] at 1-4"), false}}));
    ASSERT_EQ(autoconnect.count(), 1);
    EXPECT_TRUE(autoconnect.at(0).at(0).toBool()) << "sent even when the box was not touched";
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_TRUE(dialog.isVisible()) << "the manager closes it when it takes the choice";
}

TEST_F(UsbDialog, CancelSendsNothing)
{
    UsbDeviceWidget dialog;
    dialog.changeDevicesState(rows);
    dialog.show();
    QSignalSpy accepted(&dialog, &UsbDeviceWidget::acceptState);
    QSignalSpy autoconnect(&dialog, &UsbDeviceWidget::autoconnectActivated);
    dialog.autoconnectBox()->click();
    dialog.findChild<QPushButton *>(QStringLiteral("cancel"))->click();
    EXPECT_EQ(accepted.count(), 0);
    EXPECT_EQ(autoconnect.count(), 0);
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_FALSE(dialog.isVisible());
}

TEST_F(UsbDialog, GeometryIsRememberedUnderTheFixedGroup)
{
    {
        UsbDeviceWidget dialog;
        dialog.resize(640, 480);
        dialog.show();
    }
    QSettings settings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Zelto"),
                       QStringLiteral("Kestravon Viewer"));
    EXPECT_FALSE(settings.value(QStringLiteral("USB Redirection/Geometry")).toByteArray().isEmpty());
    UsbDeviceWidget again;
    EXPECT_EQ(again.size(), QSize(640, 480));
}

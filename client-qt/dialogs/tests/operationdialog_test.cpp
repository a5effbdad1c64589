// The operation dialog: spinner in step with the window, Cancel paths, texts.
#include "mainwindow/waitingspinnerwidget.h"
#include "dialogs/operationdialog.h"

#include "core/styles.h"
#include "dialogtesting_support.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

namespace {

TEST(OperationDialogTest, SpinnerRunsOnlyWhileVisible)
{
    OperationDialog dialog;
    dialog.setAttribute(Qt::WA_DeleteOnClose, false);
    WaitingSpinnerWidget *spinner = dialog.spinner();
    ASSERT_NE(spinner, nullptr);
    EXPECT_EQ(spinner->size(), QSize(60, 60));
    EXPECT_EQ(spinner->interval(), 83);
    EXPECT_FALSE(spinner->isSpinning());
    dialog.openOrShow();
    EXPECT_TRUE(spinner->isSpinning());
    dialog.hide();
    EXPECT_FALSE(spinner->isSpinning());
    dialog.show();
    EXPECT_TRUE(spinner->isSpinning());
    EXPECT_EQ(dialog.size(), QSize(440, 148));
    dialog.hide();
}

TEST(OperationDialogTest, CancelEscapeAndCloseAllReject)
{
    for (int way = 0; way < 3; ++way) {
        SCOPED_TRACE(way);
        QPointer<OperationDialog> dialog = new OperationDialog;
        QSignalSpy rejected(dialog.data(), &QDialog::rejected);
        dialog->openOrShow();
        WaitingSpinnerWidget *spinner = dialog->spinner();
        if (way == 0) {
            auto buttons = dialog->findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"))->buttons();
            ASSERT_EQ(buttons.size(), 1);
            EXPECT_EQ(buttons[0]->text(), QStringLiteral("Cancel"));
            QTest::mouseClick(buttons[0], Qt::LeftButton);
        } else if (way == 1) {
            QTest::keyClick(dialog, Qt::Key_Escape);
        } else {
            dialog->close();
        }
        EXPECT_EQ(rejected.count(), 1);
        if (dialog) {
            EXPECT_FALSE(spinner->isSpinning());
        }
        EXPECT_TRUE(dialogtesting::waitFor([&] { return dialog.isNull(); }));
    }
}

TEST(OperationDialogTest, TextsWrapAndStyleRecoloursSpinner)
{
    OperationDialog dialog;
    dialog.setAttribute(Qt::WA_DeleteOnClose, false);
    QString longText;
    for (int i = 0; i < 10; ++i)
        longText += QStringLiteral("Requesting data from a far away server. ");
    dialog.setText(longText);
    dialog.show();
    auto *label = dialog.findChild<QLabel *>(QStringLiteral("text"));
    EXPECT_EQ(label->text(), longText);
    EXPECT_EQ(dialog.size(), QSize(440, 148));
    dialog.setText(TranslatableText("TaskTechInfo", "Saving technical information."));
    EXPECT_EQ(label->text(), QStringLiteral("Saving technical information."));

    const QString before = Styles::instance()->style()->id();
    Styles::instance()->setStyle(QStringLiteral("dark"));
    EXPECT_EQ(dialog.spinner()->color(), Styles::currentStyle()->color(Style::Foreground));
    Styles::instance()->setStyle(QStringLiteral("light"));
    EXPECT_EQ(dialog.spinner()->color(), Styles::currentStyle()->color(Style::Foreground));
    Styles::instance()->setStyle(before);
    dialog.hide();
}

} // namespace

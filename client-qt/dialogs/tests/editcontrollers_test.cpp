// The edit controllers: edit-on-demand with overlay, the password eye and
// the length limit of a plain-text edit.
#include "dialogs/dialog.h"
#include "dialogs/editcontrollers.h"

#include "dialogtesting_support.h"

#include <QApplication>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

/** A dialog with an edited field, another field, a focus-less label and OK. */
struct BlockingWindow {
    BlockingWindow()
    {
        dialog.setAttribute(Qt::WA_DeleteOnClose, false);
        auto *layout = new QVBoxLayout(&dialog);
        field = new QLineEdit(QStringLiteral("https://broker"));
        other = new QLineEdit;
        plain = new QWidget;
        plain->setFocusPolicy(Qt::NoFocus);
        auto *box = new QDialogButtonBox(QDialogButtonBox::Ok);
        QObject::connect(box, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
        layout->addWidget(field);
        layout->addWidget(other);
        layout->addWidget(plain);
        layout->addWidget(box);
        ok = box->button(QDialogButtonBox::Ok);
        ok->setDefault(true);
        controller = new BlockingEditController(field);
        QObject::connect(controller, &BlockingEditController::validate,
                         [this](const QString &text, bool &valid, TranslatableText &tip) {
                             valid = !text.contains(QLatin1Char(' '));
                             if (!valid)
                                 tip = TranslatableText::fromString(QStringLiteral("no blanks"));
                         });
        dialog.resize(300, 200);
        dialog.show();
    }
    QToolButton *tool(const char *name) { return field->findChild<QToolButton *>(QLatin1String(name)); }

    Dialog dialog;
    QLineEdit *field;
    QLineEdit *other;
    QWidget *plain;
    QPushButton *ok;
    BlockingEditController *controller;
};

TEST(BlockingEditControllerTest, IdleFieldIsReadOnlyAndUnfocusable)
{
    BlockingWindow w;
    EXPECT_TRUE(w.field->isReadOnly());
    EXPECT_EQ(w.field->focusPolicy(), Qt::NoFocus);
    EXPECT_TRUE(w.field->property("NoHover").toBool());
    ASSERT_NE(w.tool("bEdit"), nullptr);
    ASSERT_NE(w.tool("bCancel"), nullptr);
    ASSERT_NE(w.tool("bOk"), nullptr);
    EXPECT_FALSE(w.tool("bCancel")->isVisible());
    w.other->setFocus();
    QTest::keyClick(w.other, Qt::Key_Tab);
    EXPECT_NE(QApplication::focusWidget(), w.field);
}

TEST(BlockingEditControllerTest, EditFinishesWithNewAndSavedText)
{
    BlockingWindow w;
    QSignalSpy starting(w.controller, &BlockingEditController::editStarting);
    QSignalSpy finished(w.controller, &BlockingEditController::editFinished);
    QSignalSpy cancelled(w.controller, &BlockingEditController::editCancelled);
    w.controller->cancelEdit();
    EXPECT_EQ(cancelled.count(), 0);

    QTest::mouseClick(w.tool("bEdit"), Qt::LeftButton);
    ASSERT_TRUE(w.controller->isEditing());
    w.controller->startEdit(); // a second start keeps the first saved text
    EXPECT_EQ(starting.count(), 1);
    EXPECT_FALSE(w.field->isReadOnly());
    EXPECT_EQ(w.other->focusPolicy(), Qt::NoFocus);
    EXPECT_EQ(w.ok->focusPolicy(), Qt::NoFocus);
    w.field->setText(QStringLiteral("broker2"));
    QTest::keyClick(&w.dialog, Qt::Key_Return);
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished[0][0].toString(), QStringLiteral("broker2"));
    EXPECT_EQ(finished[0][1].toString(), QStringLiteral("https://broker"));
    EXPECT_FALSE(w.controller->isEditing());
    EXPECT_EQ(w.dialog.result(), 0) << "the dialog's default button was not pressed";
    EXPECT_TRUE(w.dialog.isVisible());
    EXPECT_EQ(w.other->focusPolicy(), Qt::StrongFocus);
    EXPECT_NE(w.ok->focusPolicy(), Qt::NoFocus);
    EXPECT_EQ(w.plain->focusPolicy(), Qt::NoFocus);
    EXPECT_TRUE(w.field->isReadOnly());
    EXPECT_EQ(w.controller->overlay(), nullptr);

    // Unchanged text is reported too.
    w.controller->startEdit();
    QTest::mouseClick(w.tool("bOk"), Qt::LeftButton);
    ASSERT_EQ(finished.count(), 2);
    EXPECT_EQ(finished[1][0].toString(), finished[1][1].toString());
}

TEST(BlockingEditControllerTest, EscapeCancelsAndInvalidTextBlocksEnter)
{
    BlockingWindow w;
    QSignalSpy finished(w.controller, &BlockingEditController::editFinished);
    QSignalSpy cancelled(w.controller, &BlockingEditController::editCancelled);
    QSignalSpy dialogFinished(&w.dialog, &QDialog::finished);
    w.controller->startEdit();
    w.field->setText(QStringLiteral("has blank"));
    EXPECT_FALSE(w.tool("bOk")->isEnabled());
    EXPECT_EQ(w.tool("bOk")->toolTip(), QStringLiteral("no blanks"));
    QTest::keyClick(&w.dialog, Qt::Key_Return);
    EXPECT_TRUE(w.controller->isEditing());
    EXPECT_EQ(finished.count(), 0);
    EXPECT_EQ(dialogFinished.count(), 0);
    QTest::keyClick(&w.dialog, Qt::Key_Escape);
    EXPECT_FALSE(w.controller->isEditing());
    EXPECT_EQ(cancelled.count(), 1);
    EXPECT_EQ(dialogFinished.count(), 0) << "Escape ended the edit, not the dialog";
    EXPECT_EQ(w.field->text(), QStringLiteral("https://broker"));
}

TEST(BlockingEditControllerTest, HidingOrDisablingTheEditCancelsIt)
{
    for (int disable = 0; disable < 2; ++disable) {
        BlockingWindow w;
        QSignalSpy cancelled(w.controller, &BlockingEditController::editCancelled);
        w.controller->setEditEnabled(true); // unchanged: nothing happens
        w.controller->startEdit();
        w.field->setText(QStringLiteral("other"));
        if (disable)
            w.controller->setEditEnabled(false);
        else
            w.controller->setEditVisible(false);
        EXPECT_FALSE(w.controller->isEditing());
        EXPECT_EQ(cancelled.count(), 1);
        EXPECT_EQ(w.field->text(), QStringLiteral("https://broker"));
    }
}

TEST(BlockingEditControllerTest, OverlayLeavesSixPixelsAroundTheField)
{
    BlockingWindow w;
    w.controller->startEdit();
    QWidget *overlay = w.controller->overlay();
    ASSERT_NE(overlay, nullptr);
    EXPECT_EQ(overlay->objectName(), QStringLiteral("overlay"));
    EXPECT_EQ(overlay->size(), w.dialog.size());
    const QRect field(w.field->mapTo(&w.dialog, QPoint(0, 0)), w.field->size());
    const QRegion mask = overlay->mask();
    EXPECT_FALSE(mask.contains(field.topLeft() - QPoint(6, 6)));
    EXPECT_FALSE(mask.contains(field.bottomRight() + QPoint(6, 6)));
    EXPECT_TRUE(mask.contains(field.topLeft() - QPoint(7, 7)));
    EXPECT_TRUE(mask.contains(QPoint(field.center().x(), field.bottom() + 7)));
    w.controller->cancelEdit();
    EXPECT_TRUE(dialogtesting::waitFor([&] { return w.controller->overlay() == nullptr; }));
}

TEST(PasswordEditControllerTest, EyeShowsWhileHeldOrToggled)
{
    QLineEdit edit;
    edit.setText(QStringLiteral(" secret "));
    new PasswordEditController(&edit);
    edit.show();
    auto *eye = edit.findChild<QToolButton *>(QStringLiteral("showPassword"));
    ASSERT_NE(eye, nullptr);
    EXPECT_EQ(edit.echoMode(), QLineEdit::Password);
    QTest::mousePress(eye, Qt::LeftButton);
    EXPECT_EQ(edit.echoMode(), QLineEdit::Normal);
    QTest::mouseRelease(eye, Qt::LeftButton); // a click toggles it on
    EXPECT_EQ(edit.echoMode(), QLineEdit::Normal);
    QTest::mousePress(eye, Qt::LeftButton); // held while shown: hidden
    EXPECT_EQ(edit.echoMode(), QLineEdit::Password);
    QTest::mouseRelease(eye, Qt::LeftButton);
    EXPECT_EQ(edit.echoMode(), QLineEdit::Password);
    EXPECT_EQ(edit.text(), QStringLiteral(" secret "));
}

TEST(TextEditMaxLengthControllerTest, PasteAndTypingStayWithinTheLimit)
{
    QPlainTextEdit edit;
    auto *limit = new TextEditMaxLengthController(&edit, 1024);
    edit.show();
    edit.setFocus();
    QApplication::clipboard()->setText(QString(1500, QLatin1Char('x')));
    edit.paste();
    EXPECT_EQ(edit.toPlainText(), QString(1024, QLatin1Char('x')));
    EXPECT_EQ(limit->textLength(), 1024);
    EXPECT_LE(edit.textCursor().position(), 1024);
    QTest::keyClick(&edit, Qt::Key_A);
    QTest::keyClick(&edit, Qt::Key_Return);
    EXPECT_EQ(edit.toPlainText().size(), 1024);
    // Typing over a selection passes the filter and is repaired if needed.
    edit.selectAll();
    QTest::keyClick(&edit, Qt::Key_B);
    EXPECT_EQ(edit.toPlainText(), QStringLiteral("b"));

    QPlainTextEdit free;
    TextEditMaxLengthController none(&free, 0);
    free.setPlainText(QString(3000, QLatin1Char('y')));
    EXPECT_EQ(free.toPlainText().size(), 3000);

    QPlainTextEdit readOnly;
    readOnly.setReadOnly(true);
    auto *ro = new TextEditMaxLengthController(&readOnly, 1);
    QKeyEvent key(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
    EXPECT_FALSE(ro->eventFilter(&readOnly, &key));
}

} // namespace

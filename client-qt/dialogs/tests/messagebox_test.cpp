// The dialog base and the message box: parameter records, buttons, results
// and the two log lines of every box.
#include "dialogs/messagebox.h"

#include "dialogtesting_support.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

using dialogtesting::LogFile;

namespace {

TranslatableText plain(const char *text)
{
    return TranslatableText::fromString(QString::fromUtf8(text));
}

struct ButtonsCase {
    const char *name;
    std::function<MessageParams()> make;
    QList<int> results;   // in list order
    QList<int> roles;
    int enterResult;      // what Enter answers (the first button)
};

class MessageBoxTest : public ::testing::Test
{
protected:
    LogFile log;
};

TEST_F(MessageBoxTest, DefaultParamsHaveFreshIdAndNoButtons)
{
    const MessageParams a, b;
    EXPECT_EQ(a.id.size(), 36);
    EXPECT_FALSE(a.id.startsWith(QLatin1Char('{')));
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(a.type, MessageParams::Information);
    EXPECT_TRUE(a.standardIcon);
    EXPECT_TRUE(a.icon.isNull());
    EXPECT_TRUE(a.title.translated().isEmpty());
    EXPECT_TRUE(a.text.translated().isEmpty());
    EXPECT_TRUE(a.informativeText.translated().isEmpty());
    EXPECT_TRUE(a.buttons.isEmpty());
    EXPECT_EQ(a.toLogString(), QStringLiteral("id=") + a.id);
}

TEST_F(MessageBoxTest, ButtonSetsOfTheConstructors)
{
    const ButtonsCase cases[] = {
        {"ok", [] { return MessageParams(plain("t"), plain(""), MessageParams::Warning); },
         {QDialogButtonBox::Ok}, {QDialogButtonBox::AcceptRole}, QDialogButtonBox::Ok},
        {"yes first", [] { return MessageParams::yesNo(plain("t"), plain(""), MessageParams::Question, true); },
         {QDialogButtonBox::Yes, QDialogButtonBox::No}, {QDialogButtonBox::YesRole, QDialogButtonBox::NoRole},
         QDialogButtonBox::Yes},
        {"no first", [] { return MessageParams(plain("t"), plain(""), MessageParams::Question, false); },
         {QDialogButtonBox::No, QDialogButtonBox::Yes}, {QDialogButtonBox::NoRole, QDialogButtonBox::YesRole},
         QDialogButtonBox::No},
        {"ok first", [] { return MessageParams::okCancel(plain("t"), plain(""), MessageParams::Question, true); },
         {QDialogButtonBox::Ok, QDialogButtonBox::Cancel},
         {QDialogButtonBox::AcceptRole, QDialogButtonBox::RejectRole}, QDialogButtonBox::Ok},
        {"cancel first",
         [] { return MessageParams::okCancel(plain("t"), plain(""), MessageParams::Question, false); },
         {QDialogButtonBox::Cancel, QDialogButtonBox::Ok},
         {QDialogButtonBox::RejectRole, QDialogButtonBox::AcceptRole}, QDialogButtonBox::Cancel},
    };
    for (const ButtonsCase &c : cases) {
        SCOPED_TRACE(c.name);
        const MessageParams p = c.make();
        EXPECT_TRUE(p.title.translated().isEmpty());
        ASSERT_EQ(p.buttons.size(), c.results.size());
        for (int i = 0; i < c.results.size(); ++i) {
            EXPECT_EQ(p.buttons[i].result, c.results[i]);
            EXPECT_EQ(p.buttons[i].role, c.roles[i]);
            EXPECT_EQ(p.buttons[i].text.context(), QByteArray("StandardButtonsRetranslator"));
        }
        auto *box = new MessageBox(p);
        QSignalSpy finished(box, &QDialog::finished);
        box->openOrShow();
        auto *first = qobject_cast<QPushButton *>(p.buttons.isEmpty() ? nullptr : box->params().buttons[0].button);
        ASSERT_NE(first, nullptr);
        EXPECT_TRUE(first->isDefault());
        QTest::keyClick(box, Qt::Key_Return);
        ASSERT_EQ(finished.count(), 1);
        EXPECT_EQ(finished[0][0].toInt(), c.enterResult);
    }
}

TEST_F(MessageBoxTest, RolesOfStandardButtons)
{
    const std::pair<int, int> table[] = {
        {QDialogButtonBox::Ok, 0}, {QDialogButtonBox::Save, 0}, {QDialogButtonBox::SaveAll, 0},
        {QDialogButtonBox::Open, 0}, {QDialogButtonBox::Retry, 0}, {QDialogButtonBox::Ignore, 0},
        {QDialogButtonBox::Cancel, 1}, {QDialogButtonBox::Close, 1}, {QDialogButtonBox::Abort, 1},
        {QDialogButtonBox::Discard, 2}, {QDialogButtonBox::Help, 4}, {QDialogButtonBox::Yes, 5},
        {QDialogButtonBox::YesToAll, 5}, {QDialogButtonBox::No, 6}, {QDialogButtonBox::NoToAll, 6},
        {QDialogButtonBox::Reset, 7}, {QDialogButtonBox::RestoreDefaults, 7}, {QDialogButtonBox::Apply, 8},
        {0x12345, -1},
    };
    for (const auto &row : table)
        EXPECT_EQ(MessageButton::roleFor(row.first), row.second) << std::hex << row.first;
}

TEST_F(MessageBoxTest, LogStrings)
{
    MessageParams p(plain("Main"), plain("More"), MessageParams::Information);
    p.title = plain("Title");
    EXPECT_EQ(p.toLogString(), QStringLiteral("id=%1, title[Title], text[Main], informativeText[More], "
                                              "{[OK](00000400)<0>}")
                                   .arg(p.id));
    MessageParams q = MessageParams::yesNo(plain("Q?"), plain(""), MessageParams::Question, true);
    EXPECT_EQ(q.toLogString(),
              QStringLiteral("id=%1, text[Q?], {[&Yes](00004000)<5>, [&No](00010000)<6>}").arg(q.id));
    bool found = true;
    q.buttonForResult(0x400, &found);
    EXPECT_FALSE(found);
    EXPECT_EQ(q.buttonForResult(QDialogButtonBox::No, &found).role, QDialogButtonBox::NoRole);
    EXPECT_TRUE(found);
    // An entry whose button is gone matches a null pointer.
    EXPECT_EQ(q.buttonForWidget(nullptr, &found).result, QDialogButtonBox::Yes);
    EXPECT_TRUE(found);
}

TEST_F(MessageBoxTest, ShowAndDoneAreLoggedOnce)
{
    ASSERT_TRUE(log.ok());
    const MessageParams p = MessageParams::yesNo(plain("Delete it?"), plain(""), MessageParams::Question, true);
    auto *box = new MessageBox(p);
    QSignalSpy finished(box, &QDialog::finished);
    box->openOrShow();
    box->hide();
    box->show();
    QPushButton *no = qobject_cast<QPushButton *>(box->params().buttons[1].button);
    ASSERT_NE(no, nullptr);
    QTest::mouseClick(no, Qt::LeftButton);
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished[0][0].toInt(), QDialogButtonBox::No);
    EXPECT_EQ(log.matching(QStringLiteral("MessageBox show: ")),
              QStringList{QStringLiteral("MessageBox show: ") + p.toLogString()});
    EXPECT_EQ(log.matching(QStringLiteral("MessageBox done: ")),
              QStringList{QStringLiteral("MessageBox done: id=%1, result=[&No](00010000)<6>").arg(p.id)});
}

TEST_F(MessageBoxTest, EscapeCloseAndForeignButtonsGiveZero)
{
    ASSERT_TRUE(log.ok());
    for (int way = 0; way < 3; ++way) {
        SCOPED_TRACE(way);
        const MessageParams p(plain("x"), plain(""), MessageParams::Critical);
        QPointer<MessageBox> box = new MessageBox(p);
        QSignalSpy finished(box.data(), &QDialog::finished);
        box->openOrShow();
        if (way == 0) {
            QTest::keyClick(box, Qt::Key_Escape);
        } else if (way == 1) {
            box->close();
        } else {
            auto *foreign = box->findChild<QDialogButtonBox *>()->addButton(QStringLiteral("X"),
                                                                             QDialogButtonBox::ActionRole);
            QTest::mouseClick(foreign, Qt::LeftButton);
        }
        ASSERT_EQ(finished.count(), 1);
        EXPECT_EQ(finished[0][0].toInt(), 0);
        EXPECT_EQ(log.matching(QStringLiteral("MessageBox done: id=") + p.id),
                  QStringList{QStringLiteral("MessageBox done: id=%1, result=00000000").arg(p.id)});
        ASSERT_TRUE(dialogtesting::waitFor([&] { return box.isNull(); })) << "deleted on close";
    }
}

TEST_F(MessageBoxTest, SizeIconAndInformativeText)
{
    {
        MessageBox box(MessageParams(plain("Short"), plain(""), MessageParams::Information));
        box.setAttribute(Qt::WA_DeleteOnClose, false);
        box.show();
        EXPECT_EQ(box.width(), 440);
        EXPECT_EQ(box.height(), 148);
        EXPECT_FALSE(box.findChild<QLabel *>(QStringLiteral("informativeText"))->isVisible());
        EXPECT_TRUE(box.findChild<QWidget *>(QStringLiteral("iconPlaceholder"))->isVisible());
        box.hide();
    }
    {
        QString longText;
        for (int i = 0; i < 60; ++i)
            longText += QStringLiteral("A rather long sentence that wraps. ");
        MessageBox box(MessageParams(TranslatableText::fromString(longText), plain("Informative"),
                                     MessageParams::Warning));
        box.setAttribute(Qt::WA_DeleteOnClose, false);
        box.show();
        EXPECT_EQ(box.width(), 440);
        EXPECT_GT(box.height(), 148);
        EXPECT_TRUE(box.findChild<QLabel *>(QStringLiteral("informativeText"))->isVisible());
        box.hide();
    }
    {
        MessageParams p(plain("own icon"), plain(""), MessageParams::Critical);
        QPixmap picture(20, 30);
        picture.fill(Qt::red);
        p.icon = picture;
        MessageBox box(p);
        box.setAttribute(Qt::WA_DeleteOnClose, false);
        box.show();
        EXPECT_EQ(box.findChild<QLabel *>(QStringLiteral("icon"))->size(), QSize(20, 30));
        box.hide();
    }
    {
        MessageParams p(plain("no icon"), plain(""), MessageParams::Critical);
        p.standardIcon = false;
        MessageBox box(p);
        box.setAttribute(Qt::WA_DeleteOnClose, false);
        box.show();
        EXPECT_FALSE(box.findChild<QWidget *>(QStringLiteral("iconPlaceholder"))->isVisible());
        box.hide();
    }
    {
        MessageParams p(plain("odd type"), plain(""), 9);
        MessageBox box(p);
        box.setAttribute(Qt::WA_DeleteOnClose, false);
        box.show();
        EXPECT_FALSE(box.findChild<QWidget *>(QStringLiteral("iconPlaceholder"))->isVisible());
        box.hide();
    }
}

TEST_F(MessageBoxTest, OpenOrShowFollowsTheParent)
{
    QWidget window;
    window.show();
    QPointer<Dialog> child = new Dialog(&window);
    child->openOrShow();
    EXPECT_TRUE(child->isVisible());
    EXPECT_EQ(child->windowModality(), Qt::WindowModal);
    QPointer<Dialog> lone = new Dialog;
    lone->openOrShow();
    EXPECT_TRUE(lone->isVisible());
    EXPECT_EQ(lone->windowModality(), Qt::NonModal);
    EXPECT_FALSE(lone->windowFlags() & Qt::WindowContextHelpButtonHint);
    EXPECT_TRUE(lone->testAttribute(Qt::WA_DeleteOnClose));
    lone->raiseAndActivate();
    EXPECT_TRUE(lone->isVisible());
    Dialog::adjustFixedSize(lone);
    EXPECT_EQ(lone->width(), 440);
    lone->setTitle(plain("Title"));
    EXPECT_EQ(lone->windowTitle(), QStringLiteral("Title"));
    lone->close();
    child->close();
    EXPECT_TRUE(dialogtesting::waitFor([&] { return child.isNull() && lone.isNull(); }));
}

} // namespace

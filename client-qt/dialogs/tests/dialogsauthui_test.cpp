// The sign-in workflows' windows: the credentials dialog, the message box
// and the one-time-code dialog opened through DialogsAuthUi answer once,
// with what was typed or pressed.
#include "dialogs/dialogsauthui.h"
#include "dialogs/messagebox.h"
#include "dialogs/otpdialog.h"
#include "dialogs/serverconnectiondialog.h"

#include "dialogtesting_support.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>

using dialogtesting::waitFor;

namespace {

ServerAuth plainAuth(const QString &name)
{
    return ServerAuth(1, name.toLower(), name, QStringLiteral("LDAPAuthenticator"), QStringLiteral("corp"));
}

/** Waits until the dialog has gone (it deletes itself when closed). */
bool gone(const QPointer<QObject> &dialog)
{
    return waitFor([&] { return dialog.isNull(); });
}

TEST(DialogsAuthUiTest, CredentialsDialogIsFilledAndAnswersWithTypedValues)
{
    DialogsAuthUi ui;
    CredentialsRequest request;
    request.title = TranslatableText::fromString(QStringLiteral("Connecting to broker.example"));
    request.address = QStringLiteral("https://broker.example:8443");
    request.auths = {plainAuth(QStringLiteral("First")), plainAuth(QStringLiteral("Second"))};
    request.currentAuth = QStringLiteral("Second");
    request.serverVersion = QStringLiteral("4.0.0");
    request.login = QStringLiteral("alice");
    request.password = QStringLiteral("stored");

    int calls = 0;
    int gotResult = -1;
    CredentialsAnswer got;
    QPointer<QObject> obj = ui.askCredentials(request, [&](int result, const CredentialsAnswer &answer) {
        ++calls;
        gotResult = result;
        got = answer;
    });
    auto *dialog = qobject_cast<ServerConnectionDialog *>(obj.data());
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(waitFor([&] { return dialog->isVisible(); }));

    EXPECT_EQ(dialog->findChild<QLineEdit *>(QStringLiteral("addressEdit"))->text(), request.address);
    EXPECT_EQ(dialog->title().untranslated(), QStringLiteral("Connecting to broker.example"));
    EXPECT_EQ(dialog->auth(), QStringLiteral("Second"));
    EXPECT_EQ(dialog->findChild<QLineEdit *>(QStringLiteral("loginEdit"))->text(), QStringLiteral("alice"));
    EXPECT_EQ(calls, 0) << "no answer before the user's";

    dialog->findChild<QLineEdit *>(QStringLiteral("loginEdit"))->setText(QStringLiteral("  bob "));
    dialog->findChild<QLineEdit *>(QStringLiteral("passwordEdit"))->setText(QStringLiteral(" p w "));
    ASSERT_TRUE(dialog->okButton()->isEnabled());
    QTest::mouseClick(dialog->okButton(), Qt::LeftButton);

    EXPECT_EQ(calls, 1);
    EXPECT_EQ(gotResult, 1);
    EXPECT_EQ(got.auth, QStringLiteral("Second"));
    EXPECT_EQ(got.login, QStringLiteral("bob"));
    EXPECT_EQ(got.password, QStringLiteral(" p w ")) << "the password is taken as typed";

    // A second finished() (a late close) does not answer again.
    if (obj)
        QMetaObject::invokeMethod(obj.data(), "finished", Q_ARG(int, 0));
    EXPECT_TRUE(gone(obj));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(gotResult, 1);
}

TEST(DialogsAuthUiTest, CancelledCredentialsDialogAnswersZeroWithoutValues)
{
    DialogsAuthUi ui;
    CredentialsRequest request;
    request.address = QStringLiteral("https://broker.example");
    request.auths = {plainAuth(QStringLiteral("Only"))};
    request.currentAuth = QStringLiteral("Only");
    request.login = QStringLiteral("alice");
    request.password = QStringLiteral("secret");

    int calls = 0;
    int gotResult = -1;
    CredentialsAnswer got;
    QPointer<QObject> obj = ui.askCredentials(request, [&](int result, const CredentialsAnswer &answer) {
        ++calls;
        gotResult = result;
        got = answer;
    });
    auto *dialog = qobject_cast<ServerConnectionDialog *>(obj.data());
    ASSERT_NE(dialog, nullptr);
    dialog->reject();
    EXPECT_TRUE(gone(obj));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(gotResult, 0);
    EXPECT_TRUE(got.password.isEmpty());
    EXPECT_TRUE(got.login.isEmpty());
}

TEST(DialogsAuthUiTest, MessageBoxAnswersWithThePressedButton)
{
    struct Case {
        const char *name;
        bool yesFirst;
        int press;  // index of the pressed button
        int expected;
    };
    const Case cases[] = {
        {"Yes of Yes/No", true, 0, AuthMessage::Yes},
        {"No of Yes/No", true, 1, AuthMessage::No},
        {"No of No/Yes", false, 0, AuthMessage::No},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DialogsAuthUi ui;
        const AuthMessage message = AuthMessage::yesNo(AuthMessage::Question, TranslatableText::fromString(QStringLiteral("Continue?")),
                                                       TranslatableText::fromString(QStringLiteral("Details")), c.yesFirst);
        int calls = 0;
        int answer = -1;
        QPointer<QObject> obj = ui.showMessage(message, [&](int button) {
            ++calls;
            answer = button;
        });
        auto *box = qobject_cast<MessageBox *>(obj.data());
        ASSERT_NE(box, nullptr);
        ASSERT_EQ(box->params().buttons.size(), 2);
        EXPECT_EQ(box->params().text.untranslated(), QStringLiteral("Continue?"));
        EXPECT_EQ(box->params().informativeText.untranslated(), QStringLiteral("Details"));
        EXPECT_EQ(box->params().type, int(AuthMessage::Question));
        ASSERT_TRUE(waitFor([&] { return box->isVisible(); }));
        auto *button = qobject_cast<QPushButton *>(box->params().buttons[c.press].button);
        ASSERT_NE(button, nullptr);
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_TRUE(gone(obj));
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(answer, c.expected);
    }
}

TEST(DialogsAuthUiTest, OneTimeCodeDialogAnswersWithTheCode)
{
    DialogsAuthUi ui;
    int calls = 0;
    int gotResult = -1;
    QString code;
    QPointer<QObject> obj = ui.askOneTimeCode(TranslatableText::fromString(QStringLiteral("Second factor")),
                                              TranslatableText::fromString(QStringLiteral("Enter the code from your token")),
                                              [&](int result, const QString &c) {
                                                  ++calls;
                                                  gotResult = result;
                                                  code = c;
                                              });
    auto *dialog = qobject_cast<OTPDialog *>(obj.data());
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(waitFor([&] { return dialog->isVisible(); }));
    EXPECT_EQ(dialog->title().untranslated(), QStringLiteral("Second factor"));
    dialog->findChild<QLineEdit *>(QStringLiteral("passwordLineEdit"))->setText(QStringLiteral("123456"));
    ASSERT_TRUE(dialog->okButton()->isEnabled());
    QTest::mouseClick(dialog->okButton(), Qt::LeftButton);
    EXPECT_TRUE(gone(obj));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(gotResult, 1);
    EXPECT_EQ(code, QStringLiteral("123456"));
}

} // namespace

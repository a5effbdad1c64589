// The sign-in dialogs: server sign-in, one-time code, workplace password,
// smart card, server information and new server.
#include "dialogs/otpdialog.h"
#include "dialogs/serverconnectiondialog.h"
#include "dialogs/serverinfodialog.h"
#include "dialogs/smartcarddialog.h"

#include "dialogtesting_support.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>

using dialogtesting::LogFile;

namespace {

enum Kind { Plain, Otp, OtpMultiStep, Kerberos, Pkinit, KerberosPkinit, WebNoCallback, WebCallback, WebBroken, PkinitBroken };

ServerAuth makeAuth(const QString &name, Kind kind)
{
    ServerAuth a(1, name.toLower(), name, QStringLiteral("LDAPAuthenticator"), QStringLiteral("corp"));
    const QString url = QStringLiteral("https://idp.example/x");
    switch (kind) {
    case Plain: break;
    case Otp: a.authMeta.use_otp = true; break;
    case OtpMultiStep: a.authMeta.use_otp = true; a.authMeta.multi_step = true; break;
    case Kerberos: a.authMeta.kerberos_support = true; break;
    case KerberosPkinit: a.authMeta.kerberos_support = true; Q_FALLTHROUGH();
    case Pkinit:
    case PkinitBroken:
        a.authMeta.pkinit_support = QStringLiteral("true");
        a.authMeta.pkinit_login = url;
        a.authMeta.pkinit_finalize = url;
        a.authMeta.pkinit_raw = kind == PkinitBroken ? QStringLiteral("ftp://x") : url;
        break;
    case WebNoCallback:
    case WebCallback:
    case WebBroken:
        a.setType(QStringLiteral("SAMLAuthenticator"));
        a.authMeta.webAuth = url;
        a.authMeta.redirectUri = kind == WebBroken ? QString() : url;
        if (kind == WebCallback)
            a.authMeta.client_callback = QStringLiteral("kstv://callback");
        break;
    }
    return a;
}

struct SignIn {
    SignIn()
    {
        dialog = new ServerConnectionDialog;
        dialog->setAttribute(Qt::WA_DeleteOnClose, false);
    }
    ~SignIn() { delete dialog; }
    template <class T> T *child(const char *name) { return dialog->findChild<T *>(QLatin1String(name)); }
    ServerConnectionDialog *dialog;
};

TEST(ServerConnectionDialogTest, OkRulesByAuthenticatorAndPasswordType)
{
    struct Row {
        const char *name;
        Kind kind;
        const char *login, *password, *otp;
        int passType;
        bool ok;
        bool picturePage;
        bool otpShown;
        const char *authLabel;
    };
    const Row rows[] = {
        {"plain complete", Plain, "user", "pw", "", 0, true, false, false, "Authentication"},
        {"plain no password", Plain, "user", "", "", 0, false, false, false, "Authentication"},
        {"plain blank login", Plain, "   ", "pw", "", 0, false, false, false, "Authentication"},
        {"blank password counts", Plain, "user", " ", "", 0, true, false, false, "Authentication"},
        {"otp missing", Otp, "user", "pw", "", 0, false, false, true, "Authentication"},
        {"otp blank", Otp, "user", "pw", "  ", 0, false, false, true, "Authentication"},
        {"otp given", Otp, "user", "pw", "123456", 0, true, false, true, "Authentication"},
        {"otp in a later step", OtpMultiStep, "user", "pw", "", 0, true, false, false, "Authentication"},
        {"kerberos", Kerberos, "", "", "", 0, true, true, false, "Authentication"},
        {"pkinit", Pkinit, "", "", "", 0, true, true, false, "Authentication"},
        {"web without callback", WebNoCallback, "user", "pw", "", 0, false, false, false,
         "This authentication is not supported by client"},
        {"web with callback", WebCallback, "", "", "", 0, true, false, false, "Authentication"},
        {"broken web", WebBroken, "user", "pw", "", 0, false, false, false, "Wrong authenticator received"},
        {"broken pkinit", PkinitBroken, "", "", "", 0, false, true, false, "Wrong authenticator received"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        SignIn s;
        s.dialog->setServerVersion(QStringLiteral("7.1"));
        s.dialog->setAuths({makeAuth(QStringLiteral("Other"), Plain), makeAuth(QStringLiteral("Chosen"), r.kind)},
                           QStringLiteral("Chosen"));
        s.dialog->setLogin(QString::fromUtf8(r.login));
        s.dialog->setPassword(QString::fromUtf8(r.password));
        s.dialog->setPassType(r.passType);
        s.child<QLineEdit>("OTPEdit")->setText(QString::fromUtf8(r.otp));
        s.dialog->show();
        EXPECT_EQ(s.dialog->auth(), QStringLiteral("Chosen"));
        EXPECT_EQ(s.dialog->okButton()->isEnabled(), r.ok);
        EXPECT_EQ(s.child<QStackedWidget>("credStackedWidget")->currentIndex(), r.picturePage ? 1 : 0);
        EXPECT_EQ(s.child<QLineEdit>("OTPEdit")->isVisible(), r.otpShown);
        EXPECT_EQ(s.child<QLabel>("authLabel")->text(), QString::fromUtf8(r.authLabel));
        EXPECT_EQ(s.child<QLabel>("authLabel")->property("warning").toBool(),
                  QByteArray(r.authLabel) != "Authentication");
        EXPECT_EQ(s.dialog->width(), 440);
        s.dialog->hide();
    }
}

TEST(ServerConnectionDialogTest, WebAuthenticatorDisablesCredentials)
{
    SignIn s;
    s.dialog->setServerVersion(QString());
    s.dialog->setAuths({makeAuth(QStringLiteral("SSO"), WebCallback)}, QStringLiteral("SSO"));
    EXPECT_FALSE(s.child<QLineEdit>("loginEdit")->isEnabled());
    EXPECT_FALSE(s.child<QLineEdit>("passwordEdit")->isEnabled());
    EXPECT_FALSE(s.child<QComboBox>("passTypeCombobox")->isEnabled());
    EXPECT_EQ(s.child<QLabel>("loginLabel")->text(), QStringLiteral("Login (not used for this authentication)"));
    EXPECT_EQ(s.child<QLabel>("passwordLabel")->text(),
              QStringLiteral("Password (not used for this authentication)"));
}

TEST(ServerConnectionDialogTest, WithoutAUsableAuthenticatorOkStaysOffAndFocusOnTheList)
{
    SignIn s;
    s.dialog->setServerVersion(QString());
    s.dialog->show();
    s.dialog->activateWindow();
    s.dialog->setAuths({makeAuth(QStringLiteral("SSO"), WebNoCallback), makeAuth(QStringLiteral("Broken"), WebBroken)},
                       QStringLiteral("sso"));
    s.dialog->setLogin(QStringLiteral("user"));
    s.dialog->setPassword(QStringLiteral("pw"));
    EXPECT_TRUE(s.dialog->auth().isEmpty());
    EXPECT_FALSE(s.dialog->okButton()->isEnabled());
    EXPECT_EQ(s.dialog->focusWidget(), s.child<QComboBox>("authCombobox"));
    EXPECT_FALSE(s.child<QLabel>("authLabel")->property("warning").toBool());
    EXPECT_FALSE(s.child<QLineEdit>("OTPEdit")->isVisible());
    EXPECT_TRUE(s.dialog->okHint()->isVisible());
    EXPECT_EQ(s.dialog->okHint()->text(), QStringLiteral("Choose an authentication method."));
    s.dialog->setAuths({}, QString());
    EXPECT_FALSE(s.dialog->okButton()->isEnabled());
}

TEST(ServerConnectionDialogTest, FirstSignInOffersAUsableAuthenticatorAndSaysWhatIsMissing)
{
    SignIn s;
    s.dialog->setServerVersion(QStringLiteral("7.1"));
    s.dialog->show();
    s.dialog->activateWindow();
    // Nothing remembered yet: the first authenticator this client can use is chosen.
    s.dialog->setAuths({makeAuth(QStringLiteral("SSO"), WebNoCallback), makeAuth(QStringLiteral("Domain"), Otp),
                        makeAuth(QStringLiteral("Kerberos"), Kerberos)},
                       QString());
    EXPECT_EQ(s.dialog->auth(), QStringLiteral("Domain"));
    EXPECT_EQ(s.dialog->focusWidget(), s.child<QLineEdit>("loginEdit"));
    struct Step {
        const char *login, *password, *otp;
        const char *hint;  // empty: OK is on and the hint hidden
    };
    const Step steps[] = {
        {"", "", "", "Enter the login."},
        {"user", "", "", "Enter the password."},
        {"user", "pw", "", "Enter the one-time code."},
        {"user", "pw", "123456", ""},
        {" ", "pw", "123456", "Enter the login."},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.hint);
        s.child<QLineEdit>("loginEdit")->setText(QString::fromUtf8(step.login));
        s.child<QLineEdit>("passwordEdit")->setText(QString::fromUtf8(step.password));
        s.child<QLineEdit>("OTPEdit")->setText(QString::fromUtf8(step.otp));
        const QString hint = QString::fromUtf8(step.hint);
        EXPECT_EQ(s.dialog->okButton()->isEnabled(), hint.isEmpty());
        EXPECT_EQ(s.dialog->okHint()->isVisible(), !hint.isEmpty());
        EXPECT_EQ(s.dialog->okButton()->toolTip(), hint);
        if (!hint.isEmpty()) {
            EXPECT_EQ(s.dialog->okHint()->text(), hint);
        }
        EXPECT_EQ(s.dialog->width(), 440);
    }
    // Another choice changes what is missing: Kerberos needs nothing typed.
    s.child<QComboBox>("authCombobox")->setCurrentIndex(2);
    EXPECT_TRUE(s.dialog->okButton()->isEnabled());
    EXPECT_FALSE(s.dialog->okHint()->isVisible());
    s.child<QComboBox>("authCombobox")->setCurrentIndex(0);
    EXPECT_FALSE(s.dialog->okButton()->isEnabled());
    EXPECT_EQ(s.dialog->okHint()->text(), QStringLiteral("Choose another authentication method."));
    s.dialog->hide();
}

TEST(ServerConnectionDialogTest, SmartCardPictureWinsAndFocusFollowsTheInput)
{
    SignIn s;
    s.dialog->setServerVersion(QString());
    s.dialog->show();
    s.dialog->activateWindow();
    s.dialog->setAuths({makeAuth(QStringLiteral("Both"), KerberosPkinit)}, QStringLiteral("Both"));
    auto *picture = s.child<QLabel>("noNeedCredImage");
    const QPixmap shown = picture->pixmap(Qt::ReturnByValue);
    ASSERT_FALSE(shown.isNull());
    const QImage smartcard = QIcon(QStringLiteral(":/theme/light/images/smartcard.svg"))
                                 .pixmap(shown.size(), QIcon::Normal, QIcon::Off).toImage();
    const QImage kerberos = QIcon(QStringLiteral(":/theme/light/images/kerberos.svg"))
                                .pixmap(shown.size(), QIcon::Normal, QIcon::Off).toImage();
    EXPECT_EQ(shown.toImage(), smartcard);
    EXPECT_NE(shown.toImage(), kerberos);

    s.dialog->setAuths({makeAuth(QStringLiteral("Domain"), Otp)}, QStringLiteral("Domain"));
    EXPECT_EQ(s.dialog->focusWidget(), s.child<QLineEdit>("loginEdit"));
    s.dialog->setLogin(QStringLiteral("alice"));
    EXPECT_EQ(s.dialog->focusWidget(), s.child<QLineEdit>("passwordEdit"));
    s.dialog->setPassword(QStringLiteral("pw"));
    EXPECT_EQ(s.dialog->focusWidget(), s.child<QLineEdit>("OTPEdit"));
    s.dialog->hide();
}

TEST(ServerConnectionDialogTest, TouchMemoryOnlyNeedsNoPassword)
{
    SignIn s;
    s.dialog->setServerVersion(QString());
    auto *types = s.child<QComboBox>("passTypeCombobox");
    types->addItems({QStringLiteral("TM"), QStringLiteral("TM combo")}); // as a Touch Memory build offers
    s.dialog->setAuths({makeAuth(QStringLiteral("Domain"), Plain)}, QStringLiteral("Domain"));
    s.dialog->setLogin(QStringLiteral("user"));
    s.dialog->setPassType(1);
    EXPECT_FALSE(s.child<QLineEdit>("passwordEdit")->isEnabled());
    EXPECT_TRUE(s.dialog->okButton()->isEnabled());
}

TEST(ServerConnectionDialogTest, AnswersAndLogLines)
{
    LogFile log;
    ASSERT_TRUE(log.ok());
    SignIn s;
    s.dialog->setServerId(QStringLiteral("srv-1"));
    s.dialog->setServerVersion(QStringLiteral("7.0"));
    EXPECT_EQ(s.child<QComboBox>("passTypeCombobox")->count(), 1);
    s.dialog->setAuths({makeAuth(QStringLiteral("Domain"), Otp)}, QStringLiteral("Domain"));
    s.dialog->setLogin(QStringLiteral("  alice "));
    s.dialog->setPassword(QStringLiteral(" p w "));
    s.child<QLineEdit>("OTPEdit")->setText(QStringLiteral(" 42 "));
    EXPECT_EQ(s.dialog->login(), QStringLiteral("alice"));
    EXPECT_EQ(s.dialog->password(), QStringLiteral(" p w "));
    EXPECT_EQ(s.dialog->otp(), QStringLiteral("42"));
    EXPECT_EQ(log.matching(QStringLiteral("Server srv-1 : User login was trimmed")).size(), 1);

    s.dialog->setPassType(2); // not offered here: Keyboard, silently
    EXPECT_EQ(s.dialog->passType(), 0);
    EXPECT_TRUE(log.matching(QStringLiteral("password type is invalid")).isEmpty());
    s.dialog->setPassType(7);
    EXPECT_EQ(s.dialog->passType(), 0);
    EXPECT_EQ(log.matching(QStringLiteral("ServerConnectionDialog::setPassType : password type is invalid")).size(),
              1);
}

TEST(ServerConnectionDialogTest, ErrorTextAndCaseSensitiveMatch)
{
    SignIn s;
    s.dialog->setServerVersion(QString());
    s.dialog->show();
    s.dialog->setErrorInfoVisible(true);
    EXPECT_TRUE(s.child<QLabel>("errorLabel")->isVisible());
    s.dialog->setErrorText(TranslatableText::fromString(QStringLiteral("Wrong password, and a long explanation "
                                                                       "that needs more than one line to show.")));
    EXPECT_TRUE(s.child<QLabel>("errorInfo")->isVisible());
    const int tall = s.dialog->height();
    s.dialog->setErrorText(TranslatableText::fromString(QString()));
    EXPECT_FALSE(s.child<QLabel>("errorInfo")->isVisible());
    EXPECT_LT(s.dialog->height(), tall);
    EXPECT_EQ(s.dialog->width(), 440);

    s.dialog->setAuths({makeAuth(QStringLiteral("Domain"), Plain), makeAuth(QStringLiteral("DOMAIN"), Kerberos)},
                       QStringLiteral("DOMAIN"));
    EXPECT_EQ(s.dialog->auth(), QStringLiteral("DOMAIN"));
    EXPECT_EQ(s.child<QStackedWidget>("credStackedWidget")->currentIndex(), 1);
    s.dialog->hide();
}

TEST(OtpDialogTest, CodeAsTypedAndPromptGrowsTheDialog)
{
    OTPDialog d;
    d.setAttribute(Qt::WA_DeleteOnClose, false);
    auto *edit = d.findChild<QLineEdit *>(QStringLiteral("passwordLineEdit"));
    EXPECT_FALSE(d.okButton()->isEnabled());
    edit->setText(QStringLiteral("  "));
    EXPECT_TRUE(d.okButton()->isEnabled());
    EXPECT_EQ(d.otp(), QStringLiteral("  "));
    d.setOtp(QStringLiteral(" 123 "));
    EXPECT_EQ(d.otp(), QStringLiteral("123"));
    EXPECT_EQ(d.findChild<QLabel *>(QStringLiteral("passwordLabel"))->text(), QStringLiteral("Please enter the OTP"));
    const int before = d.height();
    QString prompt;
    for (int i = 0; i < 12; ++i)
        prompt += QStringLiteral("Enter the code that your authenticator application shows. ");
    d.setMessage(TranslatableText::fromString(prompt));
    EXPECT_GT(d.height(), before);
    EXPECT_EQ(d.width(), 440);
}

TEST(UserPasswordDialogTest, UserFixedPasswordKeptAsTyped)
{
    UserPasswordDialog d;
    d.setAttribute(Qt::WA_DeleteOnClose, false);
    auto *user = d.findChild<QLineEdit *>(QStringLiteral("userLineEdit"));
    auto *pass = d.findChild<QLineEdit *>(QStringLiteral("passwordLineEdit"));
    EXPECT_EQ(d.findChild<QLabel *>(QStringLiteral("passwordLabel"))->text(), QStringLiteral("Password"));
    pass->setText(QStringLiteral("pw"));
    EXPECT_FALSE(d.okButton()->isEnabled()) << "no user name";
    d.setUserName(QStringLiteral("  bob "));
    EXPECT_FALSE(user->isEnabled());
    EXPECT_EQ(d.userName(), QStringLiteral("bob"));
    EXPECT_TRUE(d.okButton()->isEnabled());
    pass->setText(QStringLiteral(" 1234 "));
    EXPECT_EQ(d.password(), QStringLiteral(" 1234 ")) << "a PIN or password is never trimmed";
    pass->clear();
    EXPECT_FALSE(d.okButton()->isEnabled());
    d.setMessage(TranslatableText("TaskWorkplaceConnect", "PIN"));
    EXPECT_EQ(d.findChild<QLabel *>(QStringLiteral("passwordLabel"))->text(), QStringLiteral("PIN"));
    EXPECT_EQ(d.width(), 440);
}

TEST(UserPasswordDialogTest, WithoutAKnownUserNameTheUserTypesIt)
{
    UserPasswordDialog d;
    d.setAttribute(Qt::WA_DeleteOnClose, false);
    auto *user = d.findChild<QLineEdit *>(QStringLiteral("userLineEdit"));
    d.setUserName(QStringLiteral("   "));
    EXPECT_TRUE(user->isEnabled()) << "an empty fixed field could never be filled";
    d.setPassword(QStringLiteral("pw"));
    EXPECT_FALSE(d.okButton()->isEnabled());
    user->setText(QStringLiteral(" carol "));
    EXPECT_TRUE(d.okButton()->isEnabled());
    EXPECT_EQ(d.userName(), QStringLiteral("carol"));
}

TEST(SmartcardDialogTest, TokensUsersAndPages)
{
    SmartcardDialog d;
    d.setAttribute(Qt::WA_DeleteOnClose, false);
    d.setServerName(QStringLiteral("broker.example"));
    EXPECT_EQ(d.windowTitle(), QStringLiteral("Connecting to broker.example"));
    QSignalSpy changed(&d, &SmartcardDialog::smartcardChanged);
    QSignalSpy pin(&d, &SmartcardDialog::userPin);
    QSignalSpy plugged(&d, &SmartcardDialog::tokenPluggedIn);
    auto *tokens = d.findChild<QComboBox *>(QStringLiteral("tokensComboBox"));
    auto *users = d.findChild<QComboBox *>(QStringLiteral("usersComboBox"));
    auto *pinEdit = d.findChild<QLineEdit *>(QStringLiteral("pinLineEdit"));

    d.showInsertTokenPage();
    EXPECT_TRUE(d.okButton()->isEnabled());
    QTest::mouseClick(d.okButton(), Qt::LeftButton);
    EXPECT_EQ(plugged.count(), 1);
    EXPECT_TRUE(d.isVisible()) << "OK does not close the dialog";

    d.showPinPage();
    d.setTokens({QByteArray("Рутокен")});
    EXPECT_FALSE(tokens->isVisible());
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed[0][0].toInt(), 0);
    EXPECT_EQ(tokens->currentText(), QStringLiteral("Рутокен"));
    d.setTokens({QByteArray("a"), QByteArray("b")});
    EXPECT_TRUE(tokens->isVisible());
    d.setTokens({});
    EXPECT_EQ(tokens->currentIndex(), -1);
    EXPECT_FALSE(tokens->isVisible());

    d.setUsers({});
    EXPECT_FALSE(pinEdit->isEnabled());
    EXPECT_FALSE(d.okButton()->isEnabled());
    d.setUsers({QByteArray("Alice"), QByteArray("Bob")});
    EXPECT_TRUE(pinEdit->isEnabled());
    EXPECT_TRUE(d.okButton()->isEnabled());
    users->setCurrentIndex(1);
    pinEdit->setText(QStringLiteral(" 0000 "));

    d.showInsertTokenPage();
    d.showPinPage();
    QTest::mouseClick(d.okButton(), Qt::LeftButton);
    ASSERT_EQ(pin.count(), 1);
    EXPECT_EQ(pin[0][0].toString(), QStringLiteral(" 0000 "));
    EXPECT_EQ(pin[0][1].toInt(), 1);
    EXPECT_EQ(plugged.count(), 1);
    EXPECT_EQ(d.width(), 480);
    d.hide();
}

TEST(ServerInfoDialogTest, LinesAndCopy)
{
    ServerInfoDialog d;
    d.setAttribute(Qt::WA_DeleteOnClose, false);
    d.copy();
    EXPECT_EQ(QApplication::clipboard()->text(),
              QStringLiteral("Farm Name: \nServer Address: \nFQDN: \nPortal Name: \nIP-address: "));
    d.setFarmName(QStringLiteral("Farm"));
    d.setServerAddress(QStringLiteral("broker.example"));
    d.setFqdn(QStringLiteral("vdi.corp"));
    d.setPortalName(QStringLiteral("Portal"));
    const QString longIp = QStringLiteral("10.0.0.1 ") + QString(300, QLatin1Char('x'));
    d.setIpAddress(longIp);
    const QSize size = d.size();
    d.copy();
    EXPECT_EQ(QApplication::clipboard()->text(),
              QStringLiteral("Farm Name: Farm\nServer Address: broker.example\nFQDN: vdi.corp\nPortal Name: Portal\n"
                             "IP-address: ")
                  + longIp);
    EXPECT_EQ(d.size(), size) << "values do not re-fit the dialog";
    EXPECT_EQ(d.width(), 440);
    EXPECT_EQ(d.windowTitle(), QStringLiteral("Connection details"));
}

TEST(NewServerDialogTest, AddressValidation)
{
    struct Row {
        const char *typed;
        bool ok;
        const char *url;
    };
    const Row rows[] = {
        {"", false, "https://"},
        {"   ", false, "https://"},
        {"broker.example", true, "https://broker.example"},
        {"  broker.example  ", true, "https://broker.example"},
        {"broker.example:8443", true, "https://broker.example:8443"},
        {"http://broker.example", true, "http://broker.example"},
        {"https://broker.example/portal", true, "https://broker.example/portal"},
        {"ftp://broker.example", false, "ftp://broker.example"},
        {"user@broker.example", false, "https://user@broker.example"},
        {"user:pw@broker.example", false, "https://user:pw@broker.example"},
        {"broker.example/?q=1", false, "https://broker.example/?q=1"},
        {"broker.example#top", false, "https://broker.example#top"},
        {"broker.example/path/to", true, "https://broker.example/path/to"},
    };
    NewServerDialog d;
    d.setAttribute(Qt::WA_DeleteOnClose, false);
    auto *edit = d.findChild<QLineEdit *>(QStringLiteral("serverUrl"));
    EXPECT_FALSE(d.okButton()->isEnabled());
    for (const Row &r : rows) {
        SCOPED_TRACE(r.typed);
        edit->setText(QString::fromUtf8(r.typed));
        EXPECT_EQ(d.okButton()->isEnabled(), r.ok);
        EXPECT_EQ(d.serverUrl(), QString::fromUtf8(r.url));
    }
    EXPECT_EQ(d.width(), 440);
    EXPECT_EQ(d.windowTitle(), QStringLiteral("Adding a new server"));
}

TEST(NewServerDialogTest, CancelAndEscapeEndWithZero)
{
    for (int way = 0; way < 2; ++way) {
        QPointer<NewServerDialog> d = new NewServerDialog;
        QSignalSpy finished(d.data(), &QDialog::finished);
        d->openOrShow();
        d->findChild<QLineEdit *>(QStringLiteral("serverUrl"))->setText(QStringLiteral("broker"));
        if (way == 0)
            QTest::keyClick(d, Qt::Key_Escape);
        else
            d->close();
        ASSERT_EQ(finished.count(), 1);
        EXPECT_EQ(finished[0][0].toInt(), 0);
        EXPECT_TRUE(dialogtesting::waitFor([&] { return d.isNull(); }));
    }
}

} // namespace

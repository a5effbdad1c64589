// The server settings dialog against the broker emulator: request outcomes,
// policies the broker locks, the working copy, address edits, apply, delete,
// and a password that cannot be stored.
#include "dialogs/messagebox.h"
#include "dialogs/serversettingsdialog.h"

#include "broker-api/kestravonrestapi.h"
#include "broker-api/networkrequest.h"
#include "brokeremulator.h"
#include "core/server.h"
#include "core/servers.h"
#include "core/settings.h"
#include "dialogs/editcontrollers.h"
#include "dialogtesting_support.h"

#include <QCheckBox>
#include <QComboBox>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>
#include <QToolButton>

#include <cstdlib>
#include <unistd.h>

#include <testkit/skip.h>

using dialogtesting::waitFor;

namespace {

QString endpoint(const QString &version, KestravonRestApi::EndpointId id)
{
    return KestravonRestApi(version).url(QUrl(QStringLiteral("http://h")), id).path();
}

/** Broker settings that leave every policy to the user. */
QJsonObject userSettings(const QString &farm)
{
    return QJsonObject{{QStringLiteral("clientKeepUserLogin"), true},
                       {QStringLiteral("clientKeepUserPassword"), true},
                       {QStringLiteral("userSessionLength"), 3600},
                       {QStringLiteral("farmName"), farm}};
}

class ServerSettingsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // No credential store here unless a test starts one: nothing reaches a real keyring.
        if (!getenv("KSTV_KEYRING_SESSION"))
            setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kstv-test-bus", 1);
        Servers::instance()->clear();
        options.apiVersion = QStringLiteral("7.0");
        emu.reset(new BrokerEmulator(options));
        ASSERT_TRUE(emu->isRunning());
    }
    void TearDown() override
    {
        Servers::instance()->clear();
        NetworkRequest::setDefaultTransferTimeout(saveTimeout);
    }
    Server *addServer(int port = -1)
    {
        Server *s = Servers::instance()->addServer(QStringLiteral("srv-1"),
                                                   QStringLiteral("http://127.0.0.1:%1").arg(port < 0 ? emu->port() : port),
                                                   true);
        return s;
    }
    ServerSettingsDialog *open(Server *server)
    {
        auto *d = new ServerSettingsDialog(server);
        dialogs.append(d);
        d->show();
        return d;
    }
    bool settle(ServerSettingsDialog *d)
    {
        return waitFor([d] { return d->requestState() != ServerSettingsDialog::Requesting; }, 30000);
    }
    template <class T> static T *child(QWidget *w, const char *name) { return w->findChild<T *>(QLatin1String(name)); }
    static QString comboText(QWidget *d) { return child<QComboBox>(d, "authCombobox")->currentText(); }
    ~ServerSettingsTest() override
    {
        for (const auto &d : dialogs)
            delete d.data();
    }

    BrokerEmulator::Options options;
    std::unique_ptr<BrokerEmulator> emu;
    QList<QPointer<ServerSettingsDialog>> dialogs;
    int saveTimeout = NetworkRequest::defaultTransferTimeout();
};

TEST_F(ServerSettingsTest, RequestOutcomes)
{
    struct Row {
        const char *name;
        std::function<void(BrokerEmulator &)> script;
        bool closedPort;
        ServerSettingsDialog::RequestState state;
        const char *shown;
    };
    const Row rows[] = {
        {"broker answers", [](BrokerEmulator &) {}, false, ServerSettingsDialog::Idle, "local"},
        {"closed port", [](BrokerEmulator &) {}, true, ServerSettingsDialog::ConnectionError, "Connection error"},
        {"HTTP 500",
         [](BrokerEmulator &e) {
             e.route(QStringLiteral("GET"), QStringLiteral("/api/discover"))
                 .reply(BrokerEmulator::Reply::text(500, "boom", "text/plain"));
         },
         false, ServerSettingsDialog::ServerError, "Server error"},
        {"stalled reply",
         [](BrokerEmulator &e) {
             NetworkRequest::setDefaultTransferTimeout(700);
             e.route(QStringLiteral("GET"), QStringLiteral("/api/discover")).reply(BrokerEmulator::Reply::stalled(200));
         },
         false, ServerSettingsDialog::TimeoutError, "Server timeout error"},
        {"old version", [](BrokerEmulator &e) { e.setApiVersion(QStringLiteral("4.0")); }, false,
         ServerSettingsDialog::UnsupportedVersion, "Unsupported server version 4.0"},
        {"no authenticators",
         [](BrokerEmulator &e) {
             e.route(QStringLiteral("GET"), endpoint(QStringLiteral("7.0"), KestravonRestApi::EndpointId::Authenticators))
                 .reply(200, QJsonArray());
         },
         false, ServerSettingsDialog::DataError, "Data error"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        emu->reset();
        emu->setApiVersion(QStringLiteral("7.0"));
        r.script(*emu);
        Servers::instance()->clear();
        const testkit::ClosedLoopbackPort closed;
        Server *server = addServer(r.closedPort ? closed.port() : -1);
        ServerSettingsDialog *d = open(server);
        EXPECT_EQ(d->requestState(), ServerSettingsDialog::Requesting);
        EXPECT_TRUE(comboText(d).startsWith(QStringLiteral("Requesting data")));
        ASSERT_TRUE(settle(d));
        EXPECT_EQ(d->requestState(), r.state);
        EXPECT_EQ(comboText(d), QString::fromUtf8(r.shown));
        auto *auths = child<QComboBox>(d, "authCombobox");
        EXPECT_EQ(auths->isEnabled(), r.state == ServerSettingsDialog::Idle);
        EXPECT_EQ(auths->property("warning").toBool(), r.state != ServerSettingsDialog::Idle);
        if (r.state == ServerSettingsDialog::UnsupportedVersion) {
            EXPECT_EQ(d->workingCopy()->version(), QStringLiteral("4.0"));
        }
        NetworkRequest::setDefaultTransferTimeout(saveTimeout);
        delete d;
    }
}

TEST_F(ServerSettingsTest, DotsAndRetryByClickingTheList)
{
    NetworkRequest::setDefaultTransferTimeout(60000);
    emu->route(QStringLiteral("GET"), QStringLiteral("/api/discover")).reply(BrokerEmulator::Reply::stalled(200));
    ServerSettingsDialog *d = open(addServer());
    QStringList seen;
    for (int i = 0; i < 5; ++i) {
        seen << comboText(d);
        d->onTaskGetServerInfoTimerTimeout();
    }
    EXPECT_EQ(seen, (QStringList{QStringLiteral("Requesting data"), QStringLiteral("Requesting data."),
                                 QStringLiteral("Requesting data.."), QStringLiteral("Requesting data..."),
                                 QStringLiteral("Requesting data")}));
    delete d;

    emu->reset();
    emu->route(QStringLiteral("GET"), QStringLiteral("/api/discover"))
        .reply(BrokerEmulator::Reply::text(500, "boom", "text/plain"))
        .reply(BrokerEmulator::Reply::text(500, "boom", "text/plain"));
    Servers::instance()->clear();
    d = open(addServer());
    ASSERT_TRUE(settle(d));
    ASSERT_EQ(d->requestState(), ServerSettingsDialog::ServerError);
    QTest::mouseClick(child<QLabel>(d, "addressLabel"), Qt::LeftButton); // elsewhere: nothing
    EXPECT_EQ(d->requestState(), ServerSettingsDialog::ServerError);
    auto *auths = child<QComboBox>(d, "authCombobox");
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(5, 5), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(auths, &release);
    EXPECT_EQ(d->requestState(), ServerSettingsDialog::Requesting);
    ASSERT_TRUE(settle(d));
    EXPECT_EQ(d->requestState(), ServerSettingsDialog::ServerError);
}

TEST_F(ServerSettingsTest, PoliciesLockedByTheBroker)
{
    emu->route(QStringLiteral("GET"), endpoint(QStringLiteral("7.0"), KestravonRestApi::EndpointId::Settings))
        .reply(200, QJsonObject{{QStringLiteral("clientKeepUserLogin"), false},
                                {QStringLiteral("clientKeepUserPassword"), false},
                                {QStringLiteral("clientBackgroundResourceListRefreshPeriod"), 900},
                                {QStringLiteral("clientReconnectionAttempts"), 10},
                                {QStringLiteral("clientAllowServerAddressChange"), 0},
                                {QStringLiteral("farmName"), QStringLiteral("North")}});
    Server *server = addServer();
    server->setKeepLogin(true);
    server->setLogin(QStringLiteral("alice"));
    server->setRefreshResSec(120);
    ServerSettingsDialog *d = open(server);
    // Before any answer the lock reads "not received".
    EXPECT_EQ(child<QLineEdit>(d, "passwordEdit")->toolTip(), QString());
    ASSERT_TRUE(settle(d));
    ASSERT_EQ(d->requestState(), ServerSettingsDialog::Idle);
    auto *login = child<QLineEdit>(d, "loginEdit");
    EXPECT_FALSE(login->isEnabled());
    EXPECT_TRUE(login->text().isEmpty());
    EXPECT_EQ(login->toolTip(), QStringLiteral("Restricted by server"));
    EXPECT_FALSE(child<QLineEdit>(d, "passwordEdit")->isEnabled());
    auto *period = child<QSpinBox>(d, "sbRefreshResSec");
    EXPECT_FALSE(period->isEnabled());
    EXPECT_EQ(period->value(), 900);
    EXPECT_EQ(child<QLabel>(d, "addressLabel")->text(), QStringLiteral("Address (North)"));
    EXPECT_FALSE(d->addressController()->isEditEnabled());
    EXPECT_EQ(child<QLineEdit>(d, "addressEdit")->toolTip(), QStringLiteral("Edit disabled by administrator"));
    // The broker's values reach the real server even before OK.
    EXPECT_EQ(server->refreshResSec(), 900);
    period->setValue(60);
    d->accept();
    EXPECT_EQ(server->refreshResSec(), 900);
    EXPECT_TRUE(server->login().isEmpty());
    EXPECT_EQ(server->farmName(), QStringLiteral("North"));
}

TEST_F(ServerSettingsTest, ReconnectionAttemptsAndRoamingWithoutUserControl)
{
    emu->setApiVersion(QString()); // no broker answers: the copy keeps the stored values
    const testkit::ClosedLoopbackPort noBroker;
    Server *server = addServer(noBroker.port());
    server->setReconnectionAttempts(7);
    server->setSessionRoaming(2); // the broker's choice, not the user's
    ServerSettingsDialog *d = open(server);
    ASSERT_TRUE(settle(d));
    auto *attempts = child<QComboBox>(d, "cbReconnectionAttempts");
    QStringList items;
    for (int i = 0; i < attempts->count(); ++i)
        items << attempts->itemText(i);
    EXPECT_EQ(items, (QStringList{QStringLiteral("Do not reconnect"), QStringLiteral("5"), QStringLiteral("10"),
                                  QStringLiteral("30"), QStringLiteral("7")}));
    EXPECT_EQ(attempts->currentText(), QStringLiteral("7"));
    d->workingCopy()->setReconnectionAttempts(8);
    d->updateServerSettings();
    EXPECT_EQ(attempts->itemText(4), QStringLiteral("8"));
    EXPECT_EQ(attempts->count(), 5);
    d->workingCopy()->setReconnectionAttempts(10);
    d->updateServerSettings();
    EXPECT_EQ(attempts->currentText(), QStringLiteral("10"));
    EXPECT_EQ(attempts->count(), 5);

    auto *roaming = child<QCheckBox>(d, "checkActivReconSettings");
    EXPECT_TRUE(roaming->isChecked());
    EXPECT_FALSE(roaming->isEnabled());
    d->accept();
    EXPECT_EQ(server->sessionRoaming(), 2);
}

TEST_F(ServerSettingsTest, AddressEditCancelledOrApplied)
{
    BrokerEmulator other(options);
    ASSERT_TRUE(other.isRunning());
    other.route(QStringLiteral("GET"), endpoint(QStringLiteral("7.0"), KestravonRestApi::EndpointId::Settings))
        .reply(200, userSettings(QStringLiteral("Other farm")));
    const QString otherAddress = QStringLiteral("http://127.0.0.1:%1").arg(other.port());

    for (int apply = 0; apply < 2; ++apply) {
        SCOPED_TRACE(apply);
        Servers::instance()->clear();
        Server *server = addServer();
        const QUrl before = server->fullUrl();
        ServerSettingsDialog *d = open(server);
        ASSERT_TRUE(settle(d));
        auto *address = child<QLineEdit>(d, "addressEdit");
        d->addressController()->startEdit();
        address->setText(QStringLiteral("not a url?x=1"));
        EXPECT_FALSE(address->findChild<QToolButton *>(QStringLiteral("bOk"))->isEnabled());
        address->setText(otherAddress);
        QTest::keyClick(d, Qt::Key_Return);
        EXPECT_FALSE(d->addressController()->isEditing());
        EXPECT_TRUE(d->isVisible()) << "Enter finished the edit, not the dialog";
        ASSERT_TRUE(settle(d));
        EXPECT_EQ(server->fullUrl(), before) << "unlinked: the server keeps its address";
        EXPECT_EQ(d->workingCopy()->farmName(), QStringLiteral("Other farm"));
        if (apply) {
            d->accept();
            EXPECT_EQ(server->fullUrl(), QUrl(otherAddress));
            EXPECT_EQ(server->farmName(), QStringLiteral("Other farm"));
        } else {
            d->reject();
            EXPECT_EQ(server->fullUrl(), before);
            EXPECT_NE(server->farmName(), QStringLiteral("Other farm"));
        }
    }
}

TEST_F(ServerSettingsTest, ApplyDeleteAndComment)
{
    // A broker that leaves every policy to the user.
    emu->route(QStringLiteral("GET"), endpoint(QStringLiteral("7.0"), KestravonRestApi::EndpointId::Settings))
        .reply(200, userSettings(QStringLiteral("Farm")));
    Server *server = addServer();
    ServerSettingsDialog *d = open(server);
    ASSERT_TRUE(settle(d));
    auto *auths = child<QComboBox>(d, "authCombobox");
    auths->setCurrentIndex(auths->findText(QStringLiteral("corp")));
    child<QLineEdit>(d, "loginEdit")->setText(QStringLiteral("  bob "));
    auto *comment = child<QPlainTextEdit>(d, "commentEdit");
    comment->setFocus();
    comment->insertPlainText(QString(1100, QLatin1Char('c')));
    EXPECT_EQ(comment->toPlainText().size(), 1024);
    child<QSpinBox>(d, "sbRefreshResSec")->setValue(600);
    child<QCheckBox>(d, "checkReconnectOnLogon")->setChecked(true);
    EXPECT_EQ(child<QLabel>(d, "forcedStateLabel")->text(), QStringLiteral("No"));
    QSignalSpy finished(d, &QDialog::finished);
    QTest::mouseClick(d->okButton(), Qt::LeftButton);
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished[0][0].toInt(), 1);
    EXPECT_EQ(server->auth(), QStringLiteral("corp"));
    EXPECT_EQ(server->login(), QStringLiteral("bob"));
    EXPECT_EQ(server->comment().size(), 1024);
    EXPECT_EQ(server->refreshResSec(), 600);
    EXPECT_EQ(server->sessionReconnect() & 2, 2);
    {
        QScopedPointer<QSettings> ini(Settings::openSettingsStore());
        EXPECT_EQ(ini->value(QStringLiteral("Servers/srv-1/Auth")).toString(), QStringLiteral("corp"));
        EXPECT_EQ(ini->value(QStringLiteral("Servers/srv-1/RefreshResSec")).toInt(), 600);
    }

    ServerSettingsDialog *d2 = open(server);
    QSignalSpy removed(Servers::instance(), &Servers::serverDidRemoved);
    QSignalSpy finished2(d2, &QDialog::finished);
    QTest::mouseClick(child<QPushButton>(d2, "deleteButton"), Qt::LeftButton);
    EXPECT_EQ(removed.count(), 1);
    ASSERT_EQ(finished2.count(), 1);
    EXPECT_EQ(finished2[0][0].toInt(), 0);
    EXPECT_TRUE(Servers::instance()->servers().isEmpty());
}

TEST_F(ServerSettingsTest, WebAuthenticatorDisablesCredentials)
{
    QJsonObject meta{{QStringLiteral("webAuth"), QStringLiteral("https://idp.example/a")},
                     {QStringLiteral("redirectUri"), QStringLiteral("https://idp.example/r")}};
    emu->route(QStringLiteral("GET"), endpoint(QStringLiteral("7.0"), KestravonRestApi::EndpointId::Authenticators))
        .reply(200, QJsonArray{QJsonObject{{QStringLiteral("authId"), 3}, {QStringLiteral("auth"), QStringLiteral("sso")},
                                           {QStringLiteral("authSmallName"), QStringLiteral("SSO")},
                                           {QStringLiteral("type"), QStringLiteral("SAMLAuthenticator")},
                                           {QStringLiteral("domain_name"), QString()},
                                           {QStringLiteral("authMeta"), meta}}});
    ServerSettingsDialog *d = open(addServer());
    ASSERT_TRUE(settle(d));
    ASSERT_EQ(comboText(d), QStringLiteral("sso"));
    EXPECT_FALSE(child<QLineEdit>(d, "loginEdit")->isEnabled());
    EXPECT_FALSE(child<QLineEdit>(d, "passwordEdit")->isEnabled());
    EXPECT_FALSE(child<QComboBox>(d, "passTypeCombobox")->isEnabled());
    EXPECT_EQ(child<QLabel>(d, "authLabel")->text(), QStringLiteral("This authentication is not supported by client"));
    EXPECT_EQ(child<QLabel>(d, "loginLabel")->text(), QStringLiteral("Login (not used for this authentication)"));
}

TEST_F(ServerSettingsTest, PasswordThatCannotBeStoredIsReported)
{
    if (getenv("KSTV_KEYRING_SESSION"))
        TESTKIT_SKIP_INNER_CASE() << "needs a session without a credential store";
    Server *server = addServer();
    server->setKeepLogin(true);
    server->setKeepPassword(true);
    ServerSettingsDialog *d = open(server);
    ASSERT_TRUE(settle(d));
    child<QLineEdit>(d, "loginEdit")->setText(QStringLiteral("bob"));
    child<QLineEdit>(d, "passwordEdit")->setText(QStringLiteral(" s3cret "));
    QSignalSpy finished(d, &QDialog::finished);
    QTest::mouseClick(d->okButton(), Qt::LeftButton);
    EXPECT_EQ(finished.count(), 0) << "the dialog stays open";
    EXPECT_FALSE(d->passwordFailure().isEmpty());
    EXPECT_TRUE(server->password().isEmpty());
    EXPECT_EQ(server->login(), QStringLiteral("bob")) << "everything else is applied";
    MessageBox *box = d->findChild<MessageBox *>();
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->isVisible());
    box->reject();
}

TEST(ServerSettingsKeyring, PasswordGoesToARealKeyring)
{
    if (getenv("KSTV_KEYRING_SESSION"))
        TESTKIT_SKIP_INNER_CASE() << "not again in the inner run this program makes for another case";
    if (testkit::findProgram("dbus-run-session").empty() || testkit::findProgram("gnome-keyring-daemon").empty())
        TESTKIT_SKIP_MISSING_TOOL() << "dbus-run-session or gnome-keyring-daemon missing";
    testkit::TempDir home("kstv-keyring");
    ASSERT_EQ(0, system(("mkdir -m 700 -p '" + home.file("run") + "'").c_str()));
    const std::string self = testkit::selfPath();
    ASSERT_FALSE(self.empty());
    std::string out;
    const int rc = testkit::runProgram(
        {"dbus-run-session", "--", "sh", "-c",
         "echo -n pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 90; "
         "exec \"$0\" --gtest_filter='ServerSettingsKeyringInner.*'",
         self},
        &out, std::chrono::seconds(60),
        {{"KSTV_KEYRING_SESSION", "1"}, {"HOME", home.path()}, {"XDG_DATA_HOME", home.file("data")},
         {"XDG_RUNTIME_DIR", home.file("run")}});
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

TEST(ServerSettingsKeyringInner, SavedPasswordComesBack)
{
    if (!getenv("KSTV_KEYRING_SESSION"))
        TESTKIT_SKIP_INNER_CASE() << "run by ServerSettingsKeyring.PasswordGoesToARealKeyring";
    ASSERT_TRUE(Settings::isSecureStorageAvailable());
    Servers::instance()->clear();
    BrokerEmulator::Options options;
    options.apiVersion = QStringLiteral("7.0");
    BrokerEmulator emu(options);
    Server *server = Servers::instance()->addServer(QStringLiteral("srv-k"),
                                                    QStringLiteral("http://127.0.0.1:%1").arg(emu.port()), true);
    server->setKeepLogin(true);
    server->setKeepPassword(true);
    auto *d = new ServerSettingsDialog(server);
    d->show();
    ASSERT_TRUE(waitFor([d] { return d->requestState() != ServerSettingsDialog::Requesting; }, 30000));
    d->findChild<QLineEdit *>(QStringLiteral("loginEdit"))->setText(QStringLiteral("bob"));
    d->findChild<QLineEdit *>(QStringLiteral("passwordEdit"))->setText(QStringLiteral(" s3cret "));
    QSignalSpy finished(d, &QDialog::finished);
    QTest::mouseClick(d->okButton(), Qt::LeftButton);
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(server->password(), QStringLiteral(" s3cret "));
    EXPECT_EQ(Settings::instance()->loadPassword(QStringLiteral("srv-k")), QStringLiteral(" s3cret "));
    Servers::instance()->clear();
}

} // namespace

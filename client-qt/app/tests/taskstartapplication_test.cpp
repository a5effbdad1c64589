#include "app/taskstartapplication.h"
#include "auth/authui.h"
#include "auth/tasksearchservers.h"
#include "auth/tests/dnsresponder.h"
#include "brokeremulator.h"
#include "core/serverconnection.h"
#include "core/server.h"
#include "core/servers.h"
#include "core/settings.h"
#include "dialogs/dialogsauthui.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <QSignalSpy>
#include <QUuid>
#include <gtest/gtest.h>
#include <testkit/skip.h>

namespace {

/** Leaves no sign-in UI installed behind the test, also when it fails. */
struct AuthUiReset {
    ~AuthUiReset() { AuthUi::setInstance(nullptr); }
};

using S = TaskStartApplication;

/**
 * Ends what @p start left behind and lets the event loop delete it: the
 * sign-in (its first request to a host that may never answer still in
 * flight, or its question about plain HTTP still open), the opening of a
 * launch URL, and the finished broker search with its DNS lookups, which
 * the start handed to deleteLater. Without that, a case whose wait ended
 * before the loop ran those deletions leaves them pending, and when no later
 * case runs the loop the program ends with them unfreed.
 */
void endStartedTasks(TaskStartApplication *start)
{
    for (QPointer<Task> task : {QPointer<Task>(start->signInTask()), QPointer<Task>(start->launchOpening())}) {
        if (!task)
            continue;
        QSignalSpy gone(task.data(), &QObject::destroyed);
        task->terminate(Task::Unknown);
        if (gone.isEmpty()) {
            ASSERT_TRUE(gone.wait(10000));
        }
    }
    // The search, and the requests of the tasks above with their replies, go through deleteLater.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

struct PrepareCase {
    const char *name;
    const char *url;
    bool haveServers;
    QList<int> steps;
    bool error;
};

const PrepareCase kCases[] = {
    {"launch_url", "daass://broker.example/t/T1/S1?site_uri=/vdi", false, {S::Prepare, S::ConnectWorkplace, S::CheckInstance, S::ShowGui}, false},
    {"launch_url_plain", "DAAS://broker.example/t/T1/S1", true, {S::Prepare, S::ConnectWorkplace, S::CheckInstance, S::ShowGui}, false},
    {"server_url", "https://broker.example", false, {S::Prepare, S::ShowGui, S::ConnectServer}, false},
    {"server_url_with_servers", "http://broker.example:8080", true, {S::Prepare, S::ShowGui, S::ConnectServer}, false},
    {"nothing_no_servers", "", false, {S::Prepare, S::SearchServers, S::ShowGui}, false},
    {"nothing_with_servers", "", true, {S::Prepare, S::ShowGui}, false},
    {"bad_scheme", "ftp://broker.example", false, {S::Prepare, S::ShowGui}, true},
    {"no_host", "daas:///t/a/b", false, {S::Prepare, S::ShowGui}, true},
};

class StartSteps : public ::testing::TestWithParam<PrepareCase> {
protected:
    void TearDown() override { Servers::instance()->clear(); }
};

TEST_P(StartSteps, PrepareKeepsTheStepsThatApply)
{
    const PrepareCase &c = GetParam();
    Servers::instance()->clear();
    if (c.haveServers)
        Servers::instance()->addServer(QStringLiteral("known"), QStringLiteral("known.example"), false);
    Environment::Options options;
    options.url = QString::fromUtf8(c.url);
    // The broker search asks a name server that is not there: nothing is found.
    auto *task = new TaskStartApplication(options, QHostAddress::LocalHost);
    task->setFlag(Task::DeleteOnFinish, false);
    QSignalSpy started(task, &Task::stepStarting);
    QSignalSpy finished(task, &Task::finished);
    ASSERT_TRUE(task->execute());
    if (finished.isEmpty()) {
        ASSERT_TRUE(finished.wait(10000));
    }
    ASSERT_TRUE(task->isFinished());
    EXPECT_EQ(task->result(), int(Task::Success));
    QList<int> ran;
    for (const QList<QVariant> &args : started)
        ran << args.first().toInt();
    EXPECT_EQ(ran, c.steps);
    EXPECT_EQ(!task->startError().isEmpty(), c.error);
    endStartedTasks(task);
    delete task;
}

INSTANTIATE_TEST_SUITE_P(All, StartSteps, ::testing::ValuesIn(kCases),
                         [](const auto &i) { return std::string(i.param.name); });

TEST(TaskStartApplication, LaunchUrlParameters)
{
    const CommandLineUrl url = CommandLineUrl::parseLaunchUrl(
        QStringLiteral("daass://broker.example:4443/connect/TICKET-1/SCR-2?site_uri=%2Fvdi%2Fapi&api_versions=4.3,5.0"));
    ASSERT_TRUE(url.isValid());
    const S::LaunchParams p = S::launchParamsFrom(url);
    EXPECT_EQ(p.serverUrl, QUrl(QStringLiteral("https://broker.example:4443/vdi/api")));
    EXPECT_EQ(p.ticket, QStringLiteral("TICKET-1"));
    EXPECT_EQ(p.scrambler, QStringLiteral("SCR-2"));
    EXPECT_EQ(p.apiVersions, QStringList({QStringLiteral("4.3"), QStringLiteral("5.0")}));
    const S::LaunchParams plain = S::launchParamsFrom(CommandLineUrl::parseLaunchUrl(QStringLiteral("daas://h/x")));
    EXPECT_EQ(plain.serverUrl.scheme(), QStringLiteral("http"));
    EXPECT_TRUE(plain.ticket.isEmpty());
    EXPECT_TRUE(plain.apiVersions.isEmpty());
}

TEST(TaskStartApplication, StartServerIsTemporaryAndNotSaved)
{
    Servers::instance()->clear();
    Environment::Options options;
    options.url = QStringLiteral("https://broker.example:9443/base");
    options.login = QStringLiteral("carol");
    options.password = QStringLiteral("s3cret-start");
    options.auth = QStringLiteral("AD");
    auto *task = new TaskStartApplication(options);
    task->setFlag(Task::DeleteOnFinish, false);
    task->execute();
    Server *server = task->startServer();
    ASSERT_NE(server, nullptr);
    EXPECT_TRUE(server->isTemporary());
    EXPECT_EQ(server->fullUrl(), QUrl(QStringLiteral("https://broker.example:9443/base")));
    EXPECT_EQ(server->login(), QStringLiteral("carol"));
    EXPECT_EQ(server->password(), QStringLiteral("s3cret-start"));
    EXPECT_EQ(server->auth(), QStringLiteral("AD"));
    EXPECT_FALSE(QUuid(server->id()).isNull());
    QFile ini(Settings::settingsFilePath());
    if (ini.open(QIODevice::ReadOnly)) {
        EXPECT_FALSE(ini.readAll().contains("s3cret-start"));
    }
    endStartedTasks(task);
    delete task;
    Servers::instance()->clear();
}

TEST(TaskStartApplication, StartServerSignsIn)
{
    Servers::instance()->clear();
    BrokerEmulator emu;
    ASSERT_TRUE(emu.isRunning());
    ASSERT_TRUE(emu.setApiVersion(QStringLiteral("7.0")));
    Settings::instance()->setNotSecureWarning(false);
    Environment::Options options;
    options.url = emu.baseUrl();
    options.login = QStringLiteral("carol");
    options.password = QStringLiteral("s3cret-start");
    options.auth = QStringLiteral("local");
    AuthUiReset resetUi;
    AuthUi::setInstance(nullptr);
    auto *task = new TaskStartApplication(options);
    task->setFlag(Task::DeleteOnFinish, false);
    ASSERT_TRUE(task->execute());
    // With no UI installed, the shown GUI signs in through the client's dialogs.
    EXPECT_NE(dynamic_cast<DialogsAuthUi *>(AuthUi::instance()), nullptr);
    QPointer<Task> signIn = task->signInTask();
    ASSERT_NE(signIn.data(), nullptr);
    QSignalSpy done(signIn.data(), &Task::finished);
    ASSERT_TRUE(done.wait(15000));
    EXPECT_EQ(done.first().at(0).toInt(), int(Task::Success));
    ASSERT_NE(task->startServer(), nullptr);
    EXPECT_EQ(task->startServer()->connection()->token(), QString::fromLatin1(BrokerEmulator::Token));
    EXPECT_EQ(task->startServer()->connection()->login(), QStringLiteral("carol"));
    const auto logins = emu.requests(QStringLiteral("POST"), QStringLiteral("/api/auth/v7.0/login"));
    ASSERT_EQ(logins.size(), 1);
    EXPECT_EQ(logins.first().json().object().value("password").toString(), QStringLiteral("s3cret-start"));
    Settings::instance()->setNotSecureWarning(true);
    endStartedTasks(task);
    delete task;
    Servers::instance()->clear();
}

TEST(TaskStartApplication, BrokerFoundThroughDnsIsSignedInTo)
{
    Servers::instance()->clear();
    BrokerEmulator emu;
    ASSERT_TRUE(emu.isRunning());
    ASSERT_TRUE(emu.setApiVersion(QStringLiteral("7.0")));
    DnsResponder dns(QJsonObject{{"vdi", QJsonObject{{"txt", QJsonArray{emu.baseUrl()}}}}});
    if (dns.address().isNull())
        TESTKIT_SKIP_MACHINE_LACKS() << "a name server of its own on loopback port 53 (binding port 53 needs root)";
    ASSERT_TRUE(dns.isRunning());
    Settings::instance()->setNotSecureWarning(false);

    // A UI the test installed stays: it refuses every question.
    AuthUiReset resetUi;
    HeadlessAuthUi refusing;
    AuthUi::setInstance(&refusing);
    auto *task = new TaskStartApplication(Environment::Options(), dns.address());
    task->setFlag(Task::DeleteOnFinish, false);
    QSignalSpy finished(task, &Task::finished);
    ASSERT_TRUE(task->execute());
    EXPECT_EQ(AuthUi::instance(), &refusing);
    if (finished.isEmpty()) {
        ASSERT_TRUE(finished.wait(10000));
    }
    ASSERT_NE(task->startServer(), nullptr);
    EXPECT_EQ(task->startServer()->fullUrl(), emu.url());
    QPointer<Task> signIn = task->signInTask();
    ASSERT_NE(signIn.data(), nullptr);
    QSignalSpy done(signIn.data(), &Task::finished);
    ASSERT_TRUE(done.wait(15000));
    // No credentials were given and the installed UI refuses: the sign-in asked and was cancelled.
    EXPECT_EQ(done.first().at(0).toInt(), 101);
    EXPECT_FALSE(emu.requests(QStringLiteral("GET"), QStringLiteral("/api/auth/v7.0/authenticators")).isEmpty());
    Settings::instance()->setNotSecureWarning(true);
    endStartedTasks(task);
    delete task;
    Servers::instance()->clear();
}

} // namespace

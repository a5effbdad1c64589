// The started client, as a user meets it: the real start-up task, the
// program's own hooks and dialogs on the offscreen platform, and the broker
// emulator. One road: add a server through the new-server dialog, change its
// comment in its settings, sign in, see the workplaces, let the background
// refresh run, export the technical information with the server's details,
// and open a workplace from a launch URL.
#include "app/application.h"
#include "app/taskstartapplication.h"
#include "brokeremulator.h"
#include "connect/taskworkplaceconnect.h"
#include "core/server.h"
#include "core/serverconnection.h"
#include "core/servers.h"
#include "core/settings.h"
#include "core/workplace.h"
#include "dialogs/clientaboutdialog.h"
#include "dialogs/serverconnectiondialog.h"
#include "dialogs/serverinfodialog.h"
#include "dialogs/serversettingsdialog.h"
#include "dialogs/techinfodialog.h"
#include "mainwindow/clientmainwindow.h"
#include "mainwindow/serveritemwidget.h"
#include "mainwindow/workplacesmodel.h"
#include "mainwindow/workplaceswidget.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>
#include <testkit/testkit.h>

#include <sys/stat.h>

namespace {

const QString kServices = QStringLiteral("/api/client/v7.0/servicesList");
const QString kLogin = QStringLiteral("/api/auth/v7.0/login");
const QString kConnection = QStringLiteral("/api/client/v7.0/connectionInfo/emulator-ticket");

template <class T>
T *shown(const std::function<bool(T *)> &accept = nullptr)
{
    for (QWidget *w : QApplication::allWidgets()) {
        auto *t = qobject_cast<T *>(w);
        if (t && t->isVisible() && (!accept || accept(t)))
            return t;
    }
    return nullptr;
}

template <class T>
T *waitShown(const std::function<bool(T *)> &accept = nullptr, int ms = 15000)
{
    T *found = nullptr;
    QTest::qWaitFor([&] { return (found = shown<T>(accept)) != nullptr; }, ms);
    return found;
}

QStringList zipEntries(const QString &archive)
{
    QProcess unzip;
    unzip.start(QStringLiteral("unzip"), {QStringLiteral("-Z1"), archive});
    if (!unzip.waitForFinished(30000) || unzip.exitCode() != 0)
        return {};
    return QString::fromUtf8(unzip.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QByteArray zipFile(const QString &archive, const QString &entry)
{
    QProcess unzip;
    unzip.start(QStringLiteral("unzip"), {QStringLiteral("-p"), archive, entry});
    unzip.waitForFinished(30000);
    return unzip.readAllStandardOutput();
}

QJsonObject workplace(const char *id, const char *name)
{
    return QJsonObject{
        {"id", id}, {"name", name}, {"published_name", name}, {"img_id", ""}, {"img_url", ""}, {"help_url", ""},
        {"autorun", false}, {"maintenance", false}, {"in_use", false}, {"to_be_replaced", false},
        {"to_be_replaced_text", ""}, {"comments", ""}, {"allowed_show_pool", true}, {"text_error", ""},
        {"workplace_restart_allowed", true}, {"api_version", "7.0"}, {"viewer_connected", false},
        {"group", QJsonObject{{"id", "grp-1"}, {"name", "Desktops"}, {"priority", 1}, {"comments", ""},
                              {"img_id", ""}, {"img_url", ""}}},
        {"transports", QJsonArray{QJsonObject{{"id", "tr-1"}, {"name", "SPICE"}, {"type", "KSTVSPICETransport"}}}}};
}

/** A stub own viewer first on PATH: tells its version and records its arguments. */
struct StubViewer {
    StubViewer() : dir("kstv-started-client"), oldPath(qgetenv("PATH"))
    {
        const QString script = QStringLiteral(
            "#!/bin/sh\n"
            "if [ \"$1\" = \"--version\" ]; then echo \"9.1.0.100\"; exit 0; fi\n"
            "rec=\"$(dirname \"$0\")/pane-viewer\"\n"
            "cat > /dev/null\n"
            "printf '%s\\n' \"$@\" > \"$rec.args.tmp\"\n"
            "mv \"$rec.args.tmp\" \"$rec.args\"\n"
            // As the viewer does: its parameter file goes once read.
            "for a in \"$@\"; do case \"$a\" in *.kvd) rm -f \"$a\";; esac; done\n");
        QFile f(folder() + QStringLiteral("/pane-viewer"));
        if (f.open(QIODevice::WriteOnly)) {
            f.write(script.toUtf8());
            f.close();
        }
        ::chmod(QFile::encodeName(f.fileName()).constData(), 0755);
        qputenv("PATH", QFile::encodeName(folder()) + ':' + oldPath);
    }
    ~StubViewer() { qputenv("PATH", oldPath); }
    QString folder() const { return QString::fromStdString(dir.path()); }
    QString argsFile() const { return folder() + QStringLiteral("/pane-viewer.args"); }
    testkit::TempDir dir;
    QByteArray oldPath;
};

/** Runs the start-up task with @p options until it has finished. */
bool startUp(const Environment::Options &options, QPointer<Task> *opening = nullptr)
{
    auto *start = new TaskStartApplication(options);
    start->setFlag(Task::DeleteOnFinish, false);
    const bool ok = start->execute() && QTest::qWaitFor([&] { return start->isFinished(); }, 15000);
    if (opening)
        *opening = start->launchOpening();
    delete start;
    return ok;
}

TEST(StartedClient, MainRoad)
{
    BrokerEmulator::Options options;
    options.apiVersion = QStringLiteral("7.0");
    BrokerEmulator emu(options);
    ASSERT_TRUE(emu.isRunning());
    // The emulator speaks plain HTTP; the user has turned the warning off.
    Settings::instance()->setNotSecureWarning(false);
    // A user who already has a server: the start-up does not look for one.
    Servers::instance()->addServer(QStringLiteral("old"), QStringLiteral("old.example"), false);

    ASSERT_TRUE(startUp(Environment::Options()));
    ClientMainWindow *window = ClientMainWindow::instance();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(window->isVisible());

    // Add Server opens the new-server dialog, which refuses an address no
    // broker can have.
    auto *addTile = window->findChild<ServerAddItemWidget *>();
    ASSERT_NE(addTile, nullptr);
    QTest::mouseClick(addTile->findChild<QToolButton *>(QStringLiteral("addButton")), Qt::LeftButton);
    NewServerDialog *add = waitShown<NewServerDialog>();
    ASSERT_NE(add, nullptr);
    auto *address = add->findChild<QLineEdit *>(QStringLiteral("serverUrl"));
    QTest::keyClicks(address, QStringLiteral("ftp://user:pw@bad host/?q=1"));
    EXPECT_FALSE(add->okButton()->isEnabled());
    QTest::mouseClick(add->okButton(), Qt::LeftButton);
    EXPECT_TRUE(add->isVisible());
    const int before = Servers::instance()->servers().size();
    address->clear();
    QTest::keyClicks(address, emu.baseUrl());
    ASSERT_TRUE(add->okButton()->isEnabled());
    QTest::mouseClick(add->okButton(), Qt::LeftButton);
    ASSERT_EQ(Servers::instance()->servers().size(), before + 1);
    QPointer<Server> server = Servers::instance()->servers().last();
    EXPECT_EQ(server->fullUrl(), emu.url());
    EXPECT_FALSE(server->isTemporary());

    // Its settings open at once and ask the broker.
    ServerSettingsDialog *settings = waitShown<ServerSettingsDialog>();
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(settings->server(), server.data());
    auto *settingsAuths = settings->findChild<QComboBox *>(QStringLiteral("authCombobox"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return settings->requestState() == ServerSettingsDialog::Idle
                                             && settingsAuths->findText(QStringLiteral("local")) >= 0; }, 15000))
        << "request state " << int(settings->requestState()) << ", " << settingsAuths->count() << " items";
    settings->reject();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shown<ServerSettingsDialog>(); }));

    // The tile's gear opens them again; a new comment reaches the server and the tile.
    ServerItemWidget *tile = nullptr;
    for (ServerItemWidget *t : window->findChildren<ServerItemWidget *>())
        if (t->server() == server)
            tile = t;
    ASSERT_NE(tile, nullptr);
    QTest::mouseClick(tile->findChild<QToolButton *>(QStringLiteral("configure")), Qt::LeftButton);
    settings = waitShown<ServerSettingsDialog>();
    ASSERT_NE(settings, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return settings->requestState() == ServerSettingsDialog::Idle; }, 15000));
    auto *comment = settings->findChild<QPlainTextEdit *>(QStringLiteral("commentEdit"));
    ASSERT_NE(comment, nullptr);
    comment->setPlainText(QStringLiteral("Head office"));
    QTest::mouseClick(settings->okButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shown<ServerSettingsDialog>(); }));
    EXPECT_EQ(server->comment(), QStringLiteral("Head office"));
    EXPECT_EQ(tile->findChild<QLabel *>(QStringLiteral("comment"))->text(), QStringLiteral("Head office"));

    // Connect signs in through the sign-in dialog and shows the workplaces.
    QTest::mouseClick(tile->findChild<QPushButton *>(QStringLiteral("connectButton")), Qt::LeftButton);
    ServerConnectionDialog *signIn = waitShown<ServerConnectionDialog>();
    ASSERT_NE(signIn, nullptr);
    auto *auths = signIn->findChild<QComboBox *>(QStringLiteral("authCombobox"));
    const int local = auths->findText(QStringLiteral("local"));
    ASSERT_GE(local, 0);
    auths->setCurrentIndex(local);
    signIn->findChild<QLineEdit *>(QStringLiteral("loginEdit"))->setText(QStringLiteral("alice"));
    signIn->findChild<QLineEdit *>(QStringLiteral("passwordEdit"))->setText(QStringLiteral("alice-pw"));
    ASSERT_TRUE(signIn->okButton()->isEnabled());
    QTest::mouseClick(signIn->okButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return server && window->currentServer() == server; }, 15000));
    EXPECT_EQ(server->connection()->token(), QString::fromLatin1(BrokerEmulator::Token));
    ASSERT_EQ(server->workplaces().size(), 2);
    auto *page = window->findChild<WorkplacesWidget *>();
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->server(), server.data());
    QStringList names;
    for (int row = 0; row < page->proxy()->rowCount(); ++row)
        names << page->proxy()->index(row, 0).data().toString();
    EXPECT_EQ(names, QStringList({"Lab desktop", "Office desktop"}));

    // The background refresh: the broker refuses the session once, the client
    // signs in again silently, merges the new list and keeps the aggregator.
    const int logins = emu.requests(QStringLiteral("POST"), kLogin).size();
    emu.route(QStringLiteral("GET"), kServices)
        .reply(BrokerEmulator::Reply::json(403, QJsonObject{{"status_code", 403}, {"detail", "Forbidden"}}))
        .reply(BrokerEmulator::Reply::json(200, QJsonArray{workplace("wp-1", "Office desktop"),
                                                           workplace("wp-9", "Night desktop")})
                   .header(QStringLiteral("Last-Aggregator"), QStringLiteral("node-7")));
    QTimer *refresh = server->connection()->findChild<QTimer *>(QStringLiteral("refreshTimer"));
    ASSERT_NE(refresh, nullptr);
    ASSERT_TRUE(refresh->isActive()) << "the sign-in arms the background refresh";
    refresh->start(0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return server->findWorkplace(QStringLiteral("wp-9")) != nullptr; }, 15000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return refresh->isActive() && !server->connection()->updatingWorkplaces(); },
                                15000));
    EXPECT_EQ(server->workplaces().size(), 2);
    EXPECT_EQ(server->findWorkplace(QStringLiteral("wp-2")), nullptr);
    EXPECT_EQ(server->connection()->lastAggregator(), QStringLiteral("node-7"));
    EXPECT_EQ(emu.requests(QStringLiteral("POST"), kLogin).size(), logins + 1);
    EXPECT_EQ(window->currentServer(), server.data()) << "a renewed session stays signed in";
    EXPECT_FALSE(server->connection()->hasStatusMessage());

    // The technical information, exported from the about dialog while signed
    // in, carries the server's details.
    Application *app = Application::instance();
    ASSERT_NE(app, nullptr);
    app->showDailogAbout();
    ClientAboutDialog *about = app->aboutDialog();
    ASSERT_NE(about, nullptr);
    QTest::mouseClick(about->findChild<QPushButton *>(QStringLiteral("techInfo")), Qt::LeftButton);
    TechInfoDialog *info = waitShown<TechInfoDialog>(nullptr, 60000);
    ASSERT_NE(info, nullptr);
    info->findChild<QTextEdit *>(QStringLiteral("editComment"))->setPlainText(QStringLiteral("Signed in"));
    info->findChild<QPushButton *>(QStringLiteral("btnSave"))->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return info->fileDialog() && info->fileDialog()->isVisible(); }, 15000));
    testkit::TempDir out("kstv-started-client-export");
    const QString archive = QString::fromStdString(out.path()) + QStringLiteral("/bundle.zip");
    info->fileDialog()->selectFile(archive);
    QMetaObject::invokeMethod(info->fileDialog(), "accept");
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(archive); }, 60000));
    QString serverInfo;
    for (const QString &entry : zipEntries(archive))
        if (entry.endsWith(QLatin1String("/ServerInfo.yml")))
            serverInfo = entry;
    ASSERT_FALSE(serverInfo.isEmpty()) << "no ServerInfo.yml in the export";
    const QByteArray yml = zipFile(archive, serverInfo);
    EXPECT_TRUE(yml.contains(emu.baseUrl().toUtf8())) << yml.constData();
    EXPECT_TRUE(yml.contains("Connected: YES")) << yml.constData();
    EXPECT_TRUE(yml.contains("alice")) << yml.constData();
    about->close();

    // A launch URL given to the client opens its workplace in the own viewer.
    StubViewer viewer;
    emu.clearRequests();
    Environment::Options launch;
    launch.url = QStringLiteral("daas://127.0.0.1:%1/connect/%2/%3?api_versions=7.0")
                     .arg(emu.port())
                     .arg(QLatin1String(BrokerEmulator::Ticket), QLatin1String(BrokerEmulator::Scrambler));
    QPointer<Task> opening;
    ASSERT_TRUE(startUp(launch, &opening));
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(viewer.argsFile()); }, 30000))
        << "the viewer was never started";
    EXPECT_EQ(emu.requests(QStringLiteral("GET"), kConnection).size(), 1);
    // Once finished, the opening deletes itself (with all it held).
    EXPECT_TRUE(QTest::qWaitFor([&] { return opening.isNull(); }, 15000));

    // The broker hears of the logout; its request deletes itself once answered.
    QPointer<QObject> logout = server->connection()->logout();
    EXPECT_TRUE(QTest::qWaitFor([&] { return logout.isNull(); }, 15000));
    Settings::instance()->setNotSecureWarning(true);
}

} // namespace

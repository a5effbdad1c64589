// The technical-information export: collection job, archive, the dialog and
// the whole workflow. Archives are read back with the standard unzip tool
// and their YAML with yaml-cpp.
#include "dialogs/operationdialog.h"
#include "dialogs/tasktechinfo.h"
#include "dialogs/techinfodialog.h"
#include "dialogs/techinfojobs.h"
#include "mainwindow/clientmainwindow.h"

#include "brokeremulator.h"
#include "core/server.h"
#include "core/serverconnection.h"
#include "dialogtesting_support.h"

#include <QDir>
#include <memory>
#include <utility>
#include <QFile>
#include <QFileDialog>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTextEdit>
#include <QStandardPaths>
#include <QTest>
#include <QThread>

#include <yaml-cpp/yaml.h>

#include <sys/stat.h>

using dialogtesting::LogFile;
using dialogtesting::waitFor;

namespace {

QString q(const std::string &s)
{
    return QString::fromStdString(s);
}

bool touch(const QString &path, const QByteArray &data = "line\n")
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

QStringList keysOf(const YAML::Node &map)
{
    QStringList keys;
    for (const auto &kv : map)
        keys << q(kv.first.as<std::string>());
    return keys;
}

/** A scratch area: a collection folder, log folders and a program folder. */
struct Scratch {
    Scratch()
    {
        root = QString::fromStdString(dir.path());
        folder = root + QStringLiteral("/Kestravon_Client-tech_info-2026");
        QDir().mkpath(folder);
        logs = root + QStringLiteral("/logs");
        QDir().mkpath(logs);
        programs = root + QStringLiteral("/bin");
        QDir().mkpath(programs);
        touch(logs + QStringLiteral("/client.log"));
        touch(logs + QStringLiteral("/client.log.1"));
        touch(logs + QStringLiteral("/Kestravon Viewer.log"));
        touch(logs + QStringLiteral("/Kestravon Viewer.log.2"));
        touch(logs + QStringLiteral("/unrelated.log"));
        const QString viewer = programs + QStringLiteral("/pane-viewer");
        touch(viewer, "#!/bin/sh\necho \"pane-viewer 3.2.1\"\necho second line\n");
        chmod(QFile::encodeName(viewer).constData(), 0755);
    }
    TechInfoJobs::CollectInput input() const
    {
        TechInfoJobs::CollectInput in;
        in.folder = folder;
        in.start = QDateTime(QDate(2026, 12, 14), QTime(9, 5, 7, 42));
        in.utcOffset = 3 * 3600;
        in.clientLogPath = logs + QStringLiteral("/client.log");
        in.commonLogsFolder = root + QStringLiteral("/no-such-folder");
        in.programFolders = QStringList{programs};
        return in;
    }
    /** Runs @p job on a thread of its own, as the export does. */
    static void onThread(const std::function<void()> &job)
    {
        QThread *thread = QThread::create(job);
        thread->start();
        ASSERT_TRUE(waitFor([&] { return thread->isFinished(); }, 30000));
        delete thread;
    }
    testkit::TempDir dir;
    QString root, folder, logs, programs;
};

QStringList zipEntries(const QString &archive)
{
    QProcess unzip;
    unzip.start(QStringLiteral("unzip"), {QStringLiteral("-Z1"), archive});
    if (!unzip.waitForFinished(30000) || unzip.exitCode() != 0)
        return {QStringLiteral("<unzip failed: %1>").arg(QString::fromUtf8(unzip.readAllStandardError()))};
    return QString::fromUtf8(unzip.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QByteArray zipFile(const QString &archive, const QString &entry)
{
    QProcess unzip;
    unzip.start(QStringLiteral("unzip"), {QStringLiteral("-p"), archive, entry});
    unzip.waitForFinished(30000);
    return unzip.readAllStandardOutput();
}

TEST(TechInfoJobsTest, DateTimeOffsets)
{
    const QDateTime t(QDate(2026, 1, 2), QTime(3, 4, 5, 6));
    EXPECT_EQ(TechInfoJobs::dateTimeText(t, 10800), QStringLiteral("2026.01.02 03.04.05.006 +0300"));
    EXPECT_EQ(TechInfoJobs::dateTimeText(t, 0), QStringLiteral("2026.01.02 03.04.05.006 +0000"));
    EXPECT_EQ(TechInfoJobs::dateTimeText(t, -5400), QStringLiteral("2026.01.02 03.04.05.006 -0130"));
}

TEST(TechInfoJobsTest, EnvironmentValuesThatLookSecretAreRedacted)
{
    const struct {
        const char *name, *value, *listed;
    } rows[] = {
        {"HOME", "/home/u", "/home/u"},
        {"GITHUB_TOKEN", "ghp_x", "<redacted>"},
        {"DB_PASSWORD", "pw", "<redacted>"},
        {"AWS_SECRET_ACCESS_KEY", "k", "<redacted>"},
        {"SSH_AUTH_SOCK", "/run/agent", "<redacted>"},
        {"SESSION_COOKIE", "c", "<redacted>"},
        {"https_proxy", "http://user:pw@proxy:3128", "http://proxy:3128"},
        {"NO_PROXY", "localhost", "localhost"},
        {"HTTP_PROXY", "http://proxy:3128", "http://proxy:3128"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(TechInfoJobs::listedValue(QLatin1String(r.name), QLatin1String(r.value)), QLatin1String(r.listed))
            << r.name;
}

TEST(TechInfoJobsTest, CollectionWritesTheDocumentsAndLogCopies)
{
    Scratch s;
    qputenv("KSTV_TEST_API_TOKEN", "very-secret");
    Scratch::onThread([&] { TechInfoJobs::collect(s.input()); });
    qunsetenv("KSTV_TEST_API_TOKEN");

    const YAML::Node info = YAML::LoadFile(QFile::encodeName(s.folder + QStringLiteral("/ApplicationInfo.yml")).toStdString());
    EXPECT_EQ(keysOf(info), (QStringList{QStringLiteral("TechInfoID"), QStringLiteral("ApplicationName"),
                                         QStringLiteral("ApplicationVersion"), QStringLiteral("OSVersion"),
                                         QStringLiteral("QtVersion compiled"), QStringLiteral("QtVersion"),
                                         QStringLiteral("ZeroMQ compiled"), QStringLiteral("ZeroMQ"),
                                         QStringLiteral("DateTime")}));
    EXPECT_EQ(q(info["TechInfoID"].as<std::string>()).size(), 36);
    EXPECT_EQ(q(info["DateTime"].as<std::string>()), QStringLiteral("2026.12.14 09.05.07.042 +0300"));
    EXPECT_EQ(q(info["QtVersion compiled"].as<std::string>()), QStringLiteral(QT_VERSION_STR));
    EXPECT_EQ(q(info["ApplicationName"].as<std::string>()), QCoreApplication::applicationName());

    const YAML::Node env = YAML::LoadFile(QFile::encodeName(s.folder + QStringLiteral("/EnvironmentList.yml")).toStdString());
    EXPECT_EQ(q(env["KSTV_TEST_API_TOKEN"].as<std::string>()), QStringLiteral("<redacted>"));
    EXPECT_EQ(q(env["PATH"].as<std::string>()), QString::fromLocal8Bit(qgetenv("PATH")));

    const YAML::Node apps = YAML::LoadFile(QFile::encodeName(s.folder + QStringLiteral("/ApplicationList.yml")).toStdString());
    EXPECT_EQ(keysOf(apps), (QStringList{QStringLiteral("pane-viewer"), QStringLiteral("pane-proxy"),
                                         QStringLiteral("mstsc.exe"), QStringLiteral("wfreerdp.exe"),
                                         QStringLiteral("streaming.exe")}));
    EXPECT_EQ(q(apps["pane-viewer"]["path"].as<std::string>()), s.programs + QStringLiteral("/pane-viewer"));
    EXPECT_EQ(q(apps["pane-viewer"]["version"].as<std::string>()), QStringLiteral("pane-viewer 3.2.1"));
    for (const char *absent : {"pane-proxy", "mstsc.exe", "wfreerdp.exe", "streaming.exe"}) {
        EXPECT_EQ(apps[absent]["path"].as<std::string>(), "") << absent;
        EXPECT_FALSE(apps[absent]["version"].IsDefined()) << absent;
    }

    QStringList copied = QDir(s.folder + QStringLiteral("/logs")).entryList(QDir::Files, QDir::Name);
    EXPECT_EQ(copied, (QStringList{QStringLiteral("Kestravon Viewer.log"), QStringLiteral("Kestravon Viewer.log.2"),
                                   QStringLiteral("client.log"), QStringLiteral("client.log.1")}));
}

TEST(TechInfoJobsTest, ProgramsOnPathAreNeitherFoundNorRun)
{
    Scratch s;
    const QByteArray oldPath = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(s.programs) + ':' + oldPath);
    TechInfoJobs::CollectInput in = s.input();
    in.programFolders = QStringList{s.root + QStringLiteral("/empty")};
    Scratch::onThread([&] { TechInfoJobs::collect(in); });
    qputenv("PATH", oldPath);
    const YAML::Node apps = YAML::LoadFile(QFile::encodeName(s.folder + QStringLiteral("/ApplicationList.yml")).toStdString());
    EXPECT_EQ(apps["pane-viewer"]["path"].as<std::string>(), "");
}

TEST(TechInfoJobsTest, InterruptionPoints)
{
    const struct {
        const char *point;
        QStringList present;
    } rows[] = {
        {"ApplicationInfo", {"ApplicationInfo.yml"}},
        {"EnvironmentList", {"ApplicationInfo.yml", "EnvironmentList.yml"}},
        {"Program", {"ApplicationInfo.yml", "EnvironmentList.yml"}},
        {"Logs", {"ApplicationInfo.yml", "ApplicationList.yml", "EnvironmentList.yml"}},
        {"ViewerLogs", {"ApplicationInfo.yml", "ApplicationList.yml", "EnvironmentList.yml", "logs",
                        "logs/client.log", "logs/client.log.1"}},
        {"LogFile", {"ApplicationInfo.yml", "ApplicationList.yml", "EnvironmentList.yml", "logs"}},
        {"BusLogs", {"ApplicationInfo.yml", "ApplicationList.yml", "EnvironmentList.yml", "logs",
                     "logs/Kestravon Viewer.log", "logs/Kestravon Viewer.log.2", "logs/client.log",
                     "logs/client.log.1"}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.point);
        Scratch s;
        TechInfoJobs::CollectInput in = s.input();
        in.checkpoint = [&](const char *point) {
            if (qstrcmp(point, row.point) == 0)
                QThread::currentThread()->requestInterruption();
            return TechInfoJobs::interruptionRequested(point);
        };
        Scratch::onThread([&] { TechInfoJobs::collect(in); });
        QStringList present;
        TechInfoJobs::listFolder(s.folder, &present);
        for (QString &p : present)
            if (p.endsWith(QLatin1Char('/')))
                p.chop(1);
        present.sort();
        EXPECT_EQ(present, row.present);
    }
}

TEST(TechInfoJobsTest, ArchiveReadsBackWithUnzipAndYamlCpp)
{
    Scratch s;
    Scratch::onThread([&] { TechInfoJobs::collect(s.input()); });
    touch(s.folder + QStringLiteral("/UserMessage.txt"), "Привет\nsecond line");
    const QString archive = s.root + QStringLiteral("/out.zip");
    touch(archive, "an older file that must be replaced");
    TechInfoJobs::CompressResult r;
    Scratch::onThread([&] { r = TechInfoJobs::compress(s.folder, archive); });
    ASSERT_TRUE(r.ok) << r.error.toStdString();
    const QStringList entries = zipEntries(archive);
    const QString top = QStringLiteral("Kestravon_Client-tech_info-2026/");
    for (const QString &e : entries)
        EXPECT_TRUE(e.startsWith(top)) << e.toStdString();
    EXPECT_TRUE(entries.contains(top + QStringLiteral("logs/")));
    EXPECT_LT(entries.indexOf(top + QStringLiteral("logs/")), entries.indexOf(top + QStringLiteral("logs/client.log")));
    EXPECT_EQ(zipFile(archive, top + QStringLiteral("UserMessage.txt")), QByteArray("Привет\nsecond line"));
    const YAML::Node info = YAML::Load(zipFile(archive, top + QStringLiteral("ApplicationInfo.yml")).toStdString());
    EXPECT_EQ(q(info["DateTime"].as<std::string>()), QStringLiteral("2026.12.14 09.05.07.042 +0300"));
    EXPECT_EQ(QDir(s.root).entryList(QDir::Hidden | QDir::Files).filter(QStringLiteral(".out.zip.")).size(), 0);
}

TEST(TechInfoJobsTest, FailedOrInterruptedArchiveLeavesNoPartialFile)
{
    Scratch s;
    touch(s.folder + QStringLiteral("/a.txt"));
    touch(s.folder + QStringLiteral("/b.txt"));
    TechInfoJobs::CompressResult r;

    // A folder that cannot be written into.
    const QString missing = s.root + QStringLiteral("/no/such/folder/out.zip");
    Scratch::onThread([&] { r = TechInfoJobs::compress(s.folder, missing); });
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.error.isEmpty());
    EXPECT_FALSE(QFile::exists(missing));

    // A target that is a folder: the complete archive cannot take its place.
    const QString blocked = s.root + QStringLiteral("/blocked.zip");
    QDir().mkpath(blocked + QStringLiteral("/inside"));
    Scratch::onThread([&] { r = TechInfoJobs::compress(s.folder, blocked); });
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.error.isEmpty());
    EXPECT_TRUE(QFileInfo(blocked).isDir());

    // Interrupted after the first entry: the older file stays as it was.
    const QString archive = s.root + QStringLiteral("/out.zip");
    touch(archive, "older");
    const TechInfoJobs::Checkpoint stopAfterFirstEntry = [](const char *point) {
        if (qstrcmp(point, "ArchiveEntry") == 0)
            QThread::currentThread()->requestInterruption();
        return TechInfoJobs::interruptionRequested(point);
    };
    Scratch::onThread([&] { r = TechInfoJobs::compress(s.folder, archive, stopAfterFirstEntry); });
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.interrupted);
    QFile older(archive);
    ASSERT_TRUE(older.open(QIODevice::ReadOnly));
    EXPECT_EQ(older.readAll(), QByteArray("older"));
    EXPECT_EQ(QDir(s.root).entryList(QDir::Hidden | QDir::Files).filter(QStringLiteral(".out.zip.")).size(), 0);

    // Nothing collected: no archive.
    const QString empty = s.root + QStringLiteral("/empty");
    QDir().mkpath(empty);
    Scratch::onThread([&] { r = TechInfoJobs::compress(empty, s.root + QStringLiteral("/e.zip")); });
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(QFile::exists(s.root + QStringLiteral("/e.zip")));
}

TEST(TechInfoDialogTest, SaveDialogProposesTheFolderNameAndCancelKeepsTheComment)
{
    TechInfoDialog d(QStringLiteral("/tmp/kstv-x/Kestravon_Client-tech_info-2026.12.14-09.05.07.042"));
    d.setAttribute(Qt::WA_DeleteOnClose, false);
    QSignalSpy finished(&d, &QDialog::finished);
    d.show();
    EXPECT_EQ(d.windowTitle(), QStringLiteral("Technical Information"));
    auto *comment = d.findChild<QTextEdit *>(QStringLiteral("editComment"));
    comment->setHtml(QStringLiteral("<b>bold</b><br>second"));
    d.findChild<QPushButton *>(QStringLiteral("btnSave"))->click();
    ASSERT_TRUE(waitFor([&] { return d.fileDialog() && d.fileDialog()->isVisible(); }));
    QFileDialog *files = d.fileDialog();
    EXPECT_EQ(files->fileMode(), QFileDialog::AnyFile);
    EXPECT_EQ(QDir(files->directory()).absolutePath(), QDir(TechInfoDialog::startFolder()).absolutePath());
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    EXPECT_EQ(TechInfoDialog::startFolder(), QDir(documents).exists() ? documents : QDir::homePath());
    const QStringList selected = files->selectedFiles();
    ASSERT_EQ(selected.size(), 1);
    EXPECT_TRUE(selected[0].endsWith(QStringLiteral("/Kestravon_Client-tech_info-2026.12.14-09.05.07.042.zip")));
    QMetaObject::invokeMethod(files, "reject");
    EXPECT_TRUE(waitFor([&] { return d.fileDialog() == nullptr; }));
    EXPECT_TRUE(d.isVisible());
    EXPECT_EQ(finished.count(), 0);
    EXPECT_EQ(d.comment(), QStringLiteral("bold\nsecond"));
    QTest::keyClick(&d, Qt::Key_Escape);
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished[0][0].toInt(), 0);
}

/** Drives one export: waits for its information dialog, types the comment
 *  and picks @p archive in the save dialog (empty: closes the dialog). */
struct Export {
    /** With @p server, a main window shows its workplaces, as after a sign-in. */
    explicit Export(Server *server = nullptr,
                    TechInfoJobs::Checkpoint checkpoint = TechInfoJobs::interruptionRequested)
    {
        if (server) {
            window = std::make_unique<ClientMainWindow>();
            window->switchToServer(server);
        }
        task = new TaskTechInfo(std::move(checkpoint));
        task->setProgramFolders({s.programs});
        task->setLogPaths(s.logs + QStringLiteral("/client.log"), s.root + QStringLiteral("/none"));
        task->setReportFailures(false);
        guard = task;
        QObject::connect(task, &Task::finished, [this](int r) { result = r; });
    }
    bool runTo(const QString &archive, const QString &comment = QString())
    {
        task->execute();
        if (!waitFor([&] { return guard && guard->techInfoDialog(); }, 30000))
            return false;
        folder = task->folder();
        TechInfoDialog *info = task->techInfoDialog();
        info->findChild<QTextEdit *>(QStringLiteral("editComment"))->setPlainText(comment);
        if (archive.isEmpty()) {
            info->close();
            return true;
        }
        info->findChild<QPushButton *>(QStringLiteral("btnSave"))->click();
        if (!waitFor([&] { return info->fileDialog() && info->fileDialog()->isVisible(); }))
            return false;
        QFileDialog *files = info->fileDialog();
        EXPECT_EQ(files->acceptMode(), QFileDialog::AcceptSave);
        files->selectFile(archive);
        QMetaObject::invokeMethod(files, "accept");
        return true;
    }
    std::unique_ptr<ClientMainWindow> window;
    Scratch s;
    TaskTechInfo *task;
    QPointer<TaskTechInfo> guard;
    int result = -1;
    QString folder;
};

TEST(TaskTechInfoTest, ExportWithoutServerSavesTheArchiveAndRemovesTheFolder)
{
    LogFile log;
    Export e;
    const QString archive = e.s.root + QStringLiteral("/bundle.zip");
    ASSERT_TRUE(e.runTo(archive, QStringLiteral("It froze\nagain")));
    ASSERT_TRUE(waitFor([&] { return e.result >= 0; }, 60000));
    EXPECT_EQ(e.result, Task::Success);
    EXPECT_FALSE(QFileInfo::exists(e.folder));
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(e.folder).absolutePath())) << "the private parent folder goes too";
    const QStringList entries = zipEntries(archive);
    const QString top = QFileInfo(e.folder).fileName() + QLatin1Char('/');
    EXPECT_TRUE(top.contains(QStringLiteral("-tech_info-")));
    EXPECT_TRUE(entries.contains(top + QStringLiteral("ApplicationList.yml")));
    EXPECT_FALSE(entries.contains(top + QStringLiteral("ServerInfo.yml")));
    EXPECT_EQ(zipFile(archive, top + QStringLiteral("UserMessage.txt")), QByteArray("It froze\nagain"));
    EXPECT_EQ(log.matching(QStringLiteral("No Server")).size(), 1);
    EXPECT_EQ(log.matching(QStringLiteral("SAVE TO: ") + archive).size(), 1);
}

TEST(TaskTechInfoTest, ClosingTheInformationDialogCancels)
{
    Export e;
    ASSERT_TRUE(e.runTo(QString()));
    ASSERT_TRUE(waitFor([&] { return e.result >= 0; }, 30000));
    EXPECT_EQ(e.result, int(TaskTechInfo::Cancelled));
    EXPECT_FALSE(QFileInfo::exists(e.folder));
}

TEST(TaskTechInfoTest, AnArchiveThatCannotBeWrittenIsAFailure)
{
    Export e;
    const QString archive = e.s.root + QStringLiteral("/missing/bundle.zip");
    ASSERT_TRUE(e.runTo(archive));
    ASSERT_TRUE(waitFor([&] { return e.result >= 0; }, 60000));
    EXPECT_EQ(e.result, Task::Failure);
    EXPECT_FALSE(QFileInfo::exists(archive));
    EXPECT_FALSE(QFileInfo::exists(e.folder));
}

TEST(TaskTechInfoTest, CancelWhileCollecting)
{
    TaskTechInfo *task = nullptr;
    QString folder;
    Export e(nullptr, [&](const char *point) {
        if (qstrcmp(point, "Program") == 0)
            QMetaObject::invokeMethod(task, [&] {
                folder = task->folder();
                ASSERT_TRUE(task->operationDialog());
                task->operationDialog()->reject(); // the user's Cancel
            }, Qt::BlockingQueuedConnection);
        return TechInfoJobs::interruptionRequested(point);
    });
    task = e.task;
    task->execute();
    ASSERT_TRUE(waitFor([&] { return e.result >= 0; }, 30000));
    EXPECT_EQ(e.result, int(TaskTechInfo::Cancelled));
    EXPECT_FALSE(folder.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(folder));
}

TEST(TaskTechInfoTest, ServerInformationFromTheBroker)
{
    LogFile log;
    BrokerEmulator::Options options;
    options.apiVersion = QStringLiteral("7.0");
    BrokerEmulator emu(options);
    ASSERT_TRUE(emu.isRunning());
    emu.route(QStringLiteral("GET"), QStringLiteral("/api/discover/info"))
        .reply(BrokerEmulator::Reply::json(200, QJsonObject{{QStringLiteral("fqdn"), QStringLiteral("vdi.corp")},
                                                            {QStringLiteral("portal_name"), QStringLiteral("Portal")},
                                                            {QStringLiteral("ip_address"), QStringLiteral("10.1.1.1")}})
                   .header(QStringLiteral("Last-Aggregator"), QStringLiteral("agg-2")));
    Server server(QStringLiteral("srv"), QStringLiteral("127.0.0.1"), false);
    server.setScheme(QStringLiteral("http"));
    server.setPort(emu.port());
    server.setVersion(QStringLiteral("7.0"));
    server.setFarmName(QStringLiteral("Farm"));
    server.connection()->setToken(QStringLiteral("tok"));
    server.connection()->setGusid(QStringLiteral("gusid-1"));
    server.connection()->updateLastAggregator(QStringLiteral("agg-1"));

    Export e(&server);
    const QString archive = e.s.root + QStringLiteral("/server.zip");
    ASSERT_TRUE(e.runTo(archive));
    ASSERT_TRUE(waitFor([&] { return e.result >= 0; }, 60000));
    ASSERT_EQ(e.result, Task::Success);
    const QString top = QFileInfo(e.folder).fileName() + QLatin1Char('/');
    const YAML::Node info = YAML::Load(zipFile(archive, top + QStringLiteral("ServerInfo.yml")).toStdString());
    EXPECT_EQ(keysOf(info), (QStringList{QStringLiteral("URL"), QStringLiteral("Version"), QStringLiteral("FarmName"),
                                         QStringLiteral("GUSID"), QStringLiteral("Login"), QStringLiteral("AuthName"),
                                         QStringLiteral("LastAggregator"), QStringLiteral("Connected"),
                                         QStringLiteral("FQDN"), QStringLiteral("PortalName"),
                                         QStringLiteral("IpAddress")}));
    EXPECT_EQ(q(info["Connected"].as<std::string>()), QStringLiteral("YES"));
    EXPECT_EQ(q(info["FQDN"].as<std::string>()), QStringLiteral("vdi.corp"));
    EXPECT_EQ(q(info["LastAggregator"].as<std::string>()), QStringLiteral("agg-2"));
    EXPECT_EQ(server.connection()->lastAggregator(), QStringLiteral("agg-2"));
    EXPECT_EQ(log.matching(QStringLiteral("Aggregator changed from [agg-1] to [agg-2]")).size(), 1);

    // Not signed in: no request, no discovery keys.
    server.connection()->setToken(QString());
    Export e2(&server);
    const QString archive2 = e2.s.root + QStringLiteral("/server2.zip");
    ASSERT_TRUE(e2.runTo(archive2));
    ASSERT_TRUE(waitFor([&] { return e2.result >= 0; }, 60000));
    const YAML::Node info2 = YAML::Load(
        zipFile(archive2, QFileInfo(e2.folder).fileName() + QStringLiteral("/ServerInfo.yml")).toStdString());
    EXPECT_EQ(q(info2["Connected"].as<std::string>()), QStringLiteral("NO"));
    EXPECT_FALSE(info2["FQDN"].IsDefined());
}

} // namespace

// Shared set-up of the workplace-opening tests: a signed-in server of the
// broker emulator with its workplaces, stub viewer programs in a temporary
// folder that answer --version and record how they were started, and the
// scripted dialogs of the sign-in tests.
#ifndef KSTV_CONNECT_TESTS_CONNECTTESTING_SUPPORT_H
#define KSTV_CONNECT_TESTS_CONNECTTESTING_SUPPORT_H

#include "auth/tests/signintesting_support.h"
#include "connect/taskworkplaceconnect.h"
#include "core/serverconnection.h"
#include "core/settings.h"
#include "core/workplace.h"
#include "tasks/taskrequestapidiscover.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QThread>

#include <sys/stat.h>

namespace connecttesting {

using signintesting::ScriptedUi;

/** The broker emulator's paths the opening tests script and count. */
namespace paths {
inline const QString kEnableAsync = QStringLiteral("/api/client/v7.0/enable_async");
inline const QString kEnable = QStringLiteral("/api/client/v7.0/enable/wp-1/tr-1");
inline const QString kPreconnection = QStringLiteral("/api/client/v7.0/preconnectionInfo/emulator-ticket");
inline const QString kConnection = QStringLiteral("/api/client/v7.0/connectionInfo/emulator-ticket");
inline const QString kTransportData = QStringLiteral("/rest/client/emulator-ticket/emulator-scrambler");
inline const QString kServices = QStringLiteral("/api/client/v7.0/servicesList");
inline const QString kSettings = QStringLiteral("/api/auth/v7.0/settings");
inline const QString kLogin = QStringLiteral("/api/auth/v7.0/login");
inline const QString kLogout = QStringLiteral("/api/auth/v7.0/logout");
} // namespace paths


/**
 * A folder of stub viewers; each records into <folder>/<name>.args, .stdin
 * and .file. While it lives the folder comes first on PATH, where the opening
 * looks for viewers after the install prefix and the client's own folder.
 */
class StubViewers
{
public:
    // Parameter files the launchers write land in the folder too, so they
    // go with it.
    StubViewers() : m_dir("kstv-connect-viewers"), m_oldTmp(qgetenv("TMPDIR")), m_oldPath(qgetenv("PATH"))
    {
        // What lives for the whole program is made before TMPDIR changes.
        taskrequesttesting::LogFile::instance();
        signintesting::broker();
        QDir(folder()).mkdir(QStringLiteral("tmp"));
        qputenv("TMPDIR", QFile::encodeName(folder() + QStringLiteral("/tmp")));
        qputenv("PATH", QFile::encodeName(folder()) + (m_oldPath.isEmpty() ? QByteArray() : ':' + m_oldPath));
    }
    ~StubViewers()
    {
        if (m_oldTmp.isEmpty())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", m_oldTmp);
        qputenv("PATH", m_oldPath);
    }
    QString folder() const { return QString::fromStdString(m_dir.path()); }
    QString path(const QString &name) const { return folder() + QLatin1Char('/') + name; }

    /** A stub @p name that prints @p version for --version. */
    void add(const QString &name, const QString &version)
    {
        const QString script = QStringLiteral(
                                   "#!/bin/sh\n"
                                   "if [ \"$1\" = \"--version\" ]; then echo \"%1\"; exit 0; fi\n"
                                   "rec=\"$(dirname \"$0\")/%2\"\n"
                                   "for a in \"$@\"; do if [ -f \"$a\" ]; then cp \"$a\" \"$rec.file\"; fi; done\n"
                                   "cat > \"$rec.stdin\"\n"
                                   "printf '%s\\n' \"$@\" > \"$rec.args.tmp\"\n"
                                   "mv \"$rec.args.tmp\" \"$rec.args\"\n")
                                   .arg(version, name);
        QFile f(path(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(script.toUtf8());
        f.close();
        ::chmod(QFile::encodeName(path(name)).constData(), 0755);
    }
    /** Waits until the stub @p name has recorded its start; its arguments, one per line. */
    QStringList waitArgs(const QString &name, int timeoutMs = 15000) const
    {
        QDeadlineTimer deadline(timeoutMs);
        const QString file = path(name) + QStringLiteral(".args");
        while (!QFileInfo::exists(file) && !deadline.hasExpired())
            QThread::msleep(20);
        QFile f(file);
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    QByteArray recorded(const QString &name, const QString &suffix) const
    {
        QFile f(path(name) + suffix);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

private:
    testkit::TempDir m_dir;
    QByteArray m_oldTmp;
    QByteArray m_oldPath;
};

/** The broker opens the workplace over RDP through a WebSocket gateway. */
inline void scriptRdpOverWebSocket(BrokerEmulator &emu)
{
    emu.route("GET", paths::kPreconnection)
        .reply(200, QJsonObject{{"protocol", "WSTRDPTransport"}, {"retryable", false}});
    emu.route("GET", paths::kConnection)
        .reply(200, QJsonObject{{"host", "10.0.0.5"}, {"port", "3389"}, {"proxy", "wss://127.0.0.1:9/tunnel"},
                                {"transport", "WSTRDPTransport"},
                                {"transportParams", QJsonObject{{"username", ""}, {"password", ""}}}});
}
inline WorkplaceTransport rdpOverWebSocket()
{
    return WorkplaceTransport(QStringLiteral("tr-1"), QStringLiteral("RDP over WebSocket"),
                              QStringLiteral("WSTRDPTransport"));
}

/** A server of the emulator, signed in (token, GUSID, login) with the default workplaces. */
struct SignedIn {
    QObject parent;
    Server *server = nullptr;
    Workplace *spice = nullptr;
    Workplace *rdp = nullptr;

    SignedIn(BrokerEmulator &emu, const QString &version = QStringLiteral("7.0"),
             const QString &savedPassword = QStringLiteral("secret-pass"))
    {
        server = signintesting::makeServer(emu.url(), QStringLiteral("local"), QStringLiteral("user"),
                                           savedPassword, &parent);
        server->setVersion(version);
        // The API map the sign-in would have read from the broker.
        auto *discover = new TaskRequestApiDiscover(emu.url());
        if (signintesting::runTask(*discover) == Task::Success)
            server->setModules(discover->apis());
        delete discover;
        server->connection()->setToken(QString::fromLatin1(BrokerEmulator::Token));
        server->connection()->setLogin(QStringLiteral("user"));
        server->connection()->setAuthName(QStringLiteral("local"));
        server->connection()->setWorkplacePassword(QStringLiteral("workplace-password"));
        spice = new Workplace(QStringLiteral("wp-1"), server);
        spice->setParent(&parent);
        spice->setName(QStringLiteral("Office desktop"));
        spice->setTransports({WorkplaceTransport(QStringLiteral("tr-1"), QStringLiteral("SPICE"),
                                                 QStringLiteral("KSTVSPICETransport")),
                              WorkplaceTransport(QStringLiteral("tr-2"), QStringLiteral("RDP"),
                                                 QStringLiteral("RDPTransport"))});
        rdp = spice;
    }
    TaskWorkplaceConnect::WorkplaceParams params(int transportIndex = 0) const
    {
        TaskWorkplaceConnect::WorkplaceParams p;
        p.workplace = spice;
        p.transport = spice->transports().at(transportIndex);
        return p;
    }
};

/** What every opening test starts from: the emulator reset to API 7.0, the
 *  scripted dialogs, and a stub own viewer that tells `viewerVersion` first
 *  on PATH. Tests add their own steps in SetUp/TearDown overrides. */
class OpeningTest : public ::testing::Test {
protected:
    explicit OpeningTest(const char *viewerVersion = "9.1.0.100") : m_viewerVersion(viewerVersion) {}
    void SetUp() override
    {
        taskrequesttesting::LogFile::instance().mark();
        ASSERT_TRUE(emu().reset());
        ASSERT_TRUE(emu().setApiVersion("7.0"));
        AuthUi::setInstance(&ui);
        viewers.add(QStringLiteral("pane-viewer"), QString::fromLatin1(m_viewerVersion));
    }
    void TearDown() override
    {
        AuthUi::setInstance(nullptr);
    }
    BrokerEmulator &emu() { return signintesting::broker(); }
    int count(const QString &method, const QString &path) { return emu().requests(method, path).size(); }
    bool started(const QString &name) { return QFileInfo::exists(viewers.path(name) + QStringLiteral(".args")); }
    /** @p params with the stub folder as the folder given to the opening (a broker's script names programs there). */
    TaskWorkplaceConnect::WorkplaceParams givenStubFolder(TaskWorkplaceConnect::WorkplaceParams params) const
    {
        params.viewerFolders = QStringList{viewers.folder()};
        return params;
    }

    ScriptedUi ui;
    StubViewers viewers;

private:
    const char *m_viewerVersion;
};

} // namespace connecttesting

#endif

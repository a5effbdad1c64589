// The proxy launcher (port probe and INI file), the script launcher, the
// MSTSC ".rdp" file and the Loudplay configuration; writeTempFile.
#include "launchertesting_support.h"
#include "core/compressor.h"
#include "launchers/remoteviewerfromscript.h"
#include "launchers/remoteviewerloudplay.h"
#include "launchers/remoteviewermstsc.h"
#include "launchers/remoteviewerwsp.h"

#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>

#include <sys/stat.h>

#include <memory>
#include <vector>

using namespace launchertesting;
using Policy = KestravonRestApi_4_3_0_policies;

namespace {

int fileMode(const QString &path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

/** The INI with its listen port replaced by 5000, as in the golden files. */
QByteArray normalizedIni(const RemoteViewerWSP &v)
{
    QByteArray data = v.fileData;
    data.replace(QByteArray(":") + QByteArray::number(v.listenPort) + '\n', QByteArray(":5000\n"));
    return data;
}

void expectProxyGolden(const QString &name, const QByteArray &data)
{
    expectGolden(name, data);
    // The proxy's own tests read the same files.
    const std::string path = testkit::sourcePath("proxy/tests/golden/" + name.toStdString());
    if (qEnvironmentVariableIntValue("KSTV_UPDATE_GOLDEN") == 1)
        testkit::writeFile(path, data.toStdString());
    else
        EXPECT_EQ(QString::fromStdString(testkit::readFile(path)), QString::fromUtf8(data)) << path;
}

} // namespace

class LauncherFiles : public LauncherTest {};

TEST_F(LauncherFiles, WriteTempFileIsOwnerOnlyAndComplete)
{
    const QByteArray data("a\0b", 3);
    const QString path = writeTempFile(tempPath() + QStringLiteral("/x-XXXXXX.bin"), data);
    ASSERT_FALSE(path.isEmpty());
    EXPECT_EQ(readAll(path), data);
    EXPECT_EQ(fileMode(path), 0600);
    EXPECT_NE(writeTempFile(tempPath() + QStringLiteral("/x-XXXXXX.bin"), data), path);
    EXPECT_TRUE(writeTempFile(QStringLiteral("/nonexistent/x-XXXXXX"), data).isEmpty());
    EXPECT_FALSE(writeTempFile(tempPath() + QStringLiteral("/empty-XXXXXX"), QByteArray()).isEmpty());
}

TEST_F(LauncherFiles, ProxyIniAndOptions)
{
    RemoteViewerWSP v;
    EXPECT_EQ(v.listenHost, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(v.executableName, QStringLiteral("pane-proxy"));
    v.proxyUrl = QStringLiteral("wss://gw.example:8443/ws?token=abc");
    ASSERT_TRUE(prepare(v));
    EXPECT_GE(v.listenPort, 5000);
    EXPECT_LE(v.listenPort, 6000);
    EXPECT_EQ(v.arguments, (QStringList{"-c", v.parameterFile}));
    EXPECT_EQ(v.logArguments, v.arguments);
    EXPECT_TRUE(QFileInfo(v.parameterFile).fileName().startsWith(QLatin1String("pane-proxy-")));
    EXPECT_TRUE(v.parameterFile.endsWith(QLatin1String(".ini")));
    EXPECT_EQ(readAll(v.parameterFile), v.fileData);
    EXPECT_EQ(fileMode(v.parameterFile), 0600);
    EXPECT_EQ(v.fileData.count('\n'), 4);
    expectProxyGolden(QStringLiteral("launcher-basic.ini"), normalizedIni(v));
    // The log copy masks the gateway's token, as pane-proxy's own log does.
    QByteArray expectedLog = v.fileData;
    expectedLog.replace("token=abc", "token=*****");
    EXPECT_EQ(v.logFileData, expectedLog);
    EXPECT_EQ(v.viewerHost(), QStringLiteral("127.0.0.1"));

    env.debug = true;
    env.ignoreSslErrors = true;
    RemoteViewerWSP w;
    w.proxyUrl = QStringLiteral("ws://10.1.1.1:8080/");
    w.gusid = QStringLiteral("G-1");
    w.ursi = QStringLiteral("U-1");
    ASSERT_TRUE(prepare(w));
    EXPECT_EQ(w.arguments, (QStringList{"--debug", "-c", w.parameterFile}));
    expectProxyGolden(QStringLiteral("launcher-full.ini"), normalizedIni(w));
    EXPECT_FALSE(w.logFileData.contains("G-1"));
    EXPECT_FALSE(w.logFileData.contains("U-1"));
    EXPECT_TRUE(w.logFileData.contains("GUSID = *****\nURSI = *****\n"));
}

// An IPv6 listen host is written in brackets, as pane-proxy reads it; the
// viewer then connects to that address.
TEST_F(LauncherFiles, ProxyIniForAnIpv6Host)
{
    for (const QString &host : {QStringLiteral("::1"), QStringLiteral("[::1]")}) {
        SCOPED_TRACE(host.toStdString());
        RemoteViewerWSP v;
        v.listenHost = host;
        v.proxyUrl = QStringLiteral("wss://gw.example/ws");
        ASSERT_TRUE(prepare(v));
        EXPECT_TRUE(v.fileData.contains("\nlisten = [::1]:" + QByteArray::number(v.listenPort) + '\n'))
            << v.fileData.toStdString();
        EXPECT_EQ(v.viewerHost(), QStringLiteral("::1"));
        expectProxyGolden(QStringLiteral("launcher-ipv6.ini"), normalizedIni(v));
    }
    struct Row {
        const char *listen;
        const char *viewer;
    } rows[] = {{"0.0.0.0", "127.0.0.1"}, {"::", "::1"}, {"127.0.0.2", "127.0.0.2"}, {"[fe80::1]", "fe80::1"}};
    for (const Row &row : rows) {
        RemoteViewerWSP v;
        v.listenHost = QString::fromLatin1(row.listen);
        EXPECT_EQ(v.viewerHost(), QString::fromLatin1(row.viewer)) << row.listen;
    }
    EXPECT_EQ(RemoteViewerWSP::hostAndPort(QStringLiteral("::1"), 5000), QStringLiteral("[::1]:5000"));
    EXPECT_EQ(RemoteViewerWSP::hostAndPort(QStringLiteral("127.0.0.1"), 5000), QStringLiteral("127.0.0.1:5000"));
}

// Log copies of a URL keep its shape but none of its secrets.
TEST_F(LauncherFiles, UrlsAreMaskedForTheLog)
{
    struct Row {
        const char *url;
        const char *logged;
    } rows[] = {
        {"wss://gw.example/ws?token=ab%2Bc%2F%3D%3D", "wss://gw.example/ws?token=*****"},
        {"wss://gw.example:8443/ws?a=1&b&c=x=y#frag", "wss://gw.example:8443/ws?a=*****&b&c=*****#*****"},
        {"ws://user:secret@gw/", "ws://user:*****@gw/"},
        {"ws://gw/plain", "ws://gw/plain"},
        {"not a url at all", "*****"},
        {"", ""},
    };
    for (const Row &row : rows)
        EXPECT_EQ(maskUrlForLog(QString::fromLatin1(row.url)), QString::fromLatin1(row.logged)) << row.url;
}

TEST_F(LauncherFiles, ProxyPortProbeSkipsPortsHeldByListeners)
{
    // Hold the first free run of three ports from 5000 with real listeners.
    std::vector<std::unique_ptr<QTcpServer>> held;
    int first = RemoteViewerWSP::firstPort;
    while (held.size() < 3 && first + int(held.size()) < RemoteViewerWSP::lastPort) {
        auto server = std::make_unique<QTcpServer>();
        if (server->listen(QHostAddress::LocalHost, quint16(first + int(held.size())))) {
            held.push_back(std::move(server));
        } else {
            held.clear();
            first += 1;
        }
    }
    ASSERT_EQ(held.size(), 3u);
    RemoteViewerWSP v;
    v.proxyUrl = QStringLiteral("wss://gw/");
    ASSERT_TRUE(prepare(v));
    // Other programs on the machine may take or free ports of the range
    // meanwhile: what holds is that none of the held ones is chosen.
    EXPECT_TRUE(v.listenPort < first || v.listenPort >= first + 3) << v.listenPort << " is held";
    EXPECT_GE(v.listenPort, RemoteViewerWSP::firstPort);
    EXPECT_LE(v.listenPort, RemoteViewerWSP::lastPort);
    EXPECT_TRUE(v.fileData.contains("listen = 127.0.0.1:" + QByteArray::number(v.listenPort) + '\n'));
    // The probe closed its own listener again: the port is free for the proxy.
    QTcpServer again;
    EXPECT_TRUE(again.listen(QHostAddress::LocalHost, v.listenPort));
}

TEST_F(LauncherFiles, ProxyRefusesLineBreaksAndUnknownHosts)
{
    RemoteViewerWSP v;
    v.proxyUrl = QStringLiteral("wss://gw/\n[section_2]");
    EXPECT_FALSE(prepare(v));
    EXPECT_TRUE(v.parameterFile.isEmpty());
    EXPECT_EQ(logLines(QStringLiteral("holds a line break")).size(), 1);

    RemoteViewerWSP w;
    w.listenHost = QStringLiteral("no-such-host.invalid");
    w.proxyUrl = QStringLiteral("wss://gw/");
    EXPECT_FALSE(prepare(w));
    EXPECT_EQ(w.listenPort, 0);
    EXPECT_TRUE(tempFiles().isEmpty());
}

TEST_F(LauncherFiles, ScriptFileIsWrittenUnchangedAndLoggedMasked)
{
    static const char raw[] = "[virt-viewer]\nhost=h\npassword=abc def\npassword=\nx-password=zz\0tail";
    const QByteArray text(raw, int(sizeof(raw)) - 1);
    std::unique_ptr<RemoteViewerFromScript> v(RemoteViewerFromScript::create(QStringLiteral("../../viewer"), text));
    ASSERT_TRUE(prepare(*v));
    EXPECT_EQ(readAll(v->parameterFile), text);
    EXPECT_EQ(QFileInfo(v->parameterFile).absolutePath(), QFileInfo(tempPath()).absoluteFilePath());
    EXPECT_TRUE(QFileInfo(v->parameterFile).fileName().startsWith(QLatin1String("viewer-")));
    EXPECT_TRUE(v->parameterFile.endsWith(QLatin1String(".vv")));
    EXPECT_EQ(v->logFileData, QByteArray("[virt-viewer]\nhost=h\npassword=*****\npassword=\nx-password=*****"));
    EXPECT_EQ(v->arguments, QStringList{v->parameterFile});
    EXPECT_EQ(v->displayName().untranslated(), QStringLiteral("../../viewer"));
    EXPECT_FALSE(v->displayName().isTranslatable());

    std::unique_ptr<RemoteViewerFromScript> empty(RemoteViewerFromScript::create(QStringLiteral("vv"), QByteArray()));
    ASSERT_TRUE(prepare(*empty));
    EXPECT_EQ(QFileInfo(empty->parameterFile).size(), 0);
}

TEST_F(LauncherFiles, RemoteDesktopFileLines)
{
    struct Case
    {
        const char *golden;
        QString apiVersion;
        QString transport;
        QList<KestravonRestApi_4_3_0_policies> policies;
        std::function<void(RemoteViewerMSTSC &)> adjust;
    };
    const Case cases[] = {
        {"mstsc-flags.rdp", QStringLiteral("4.0"), QStringLiteral("RDPTransport"), {},
         [](RemoteViewerMSTSC &v) {
             auto &tp = v.connectionInfo.transportParams;
             tp.width = QStringLiteral("1280");
             tp.height = QStringLiteral("720");
             tp.bpp = QStringLiteral("24");
             tp.redirectDrives = true;
             tp.dynamic_resolution = true;
         }},
        {"mstsc-policies.rdp", QStringLiteral("7.0.1"), QStringLiteral("RDSTransport"),
         {policy(Policy::SoundRedirectionPolicy, QStringLiteral("1")),
          policy(Policy::DirectoryRedirectPolicy, QStringLiteral("enabled")),
          policy(Policy::PrinterRedirectPolicy, QStringLiteral("user_select")),
          policy(Policy::ClipboardEnabledPolicy, QStringLiteral("disabled")),
          policy(Policy::MultipleMonitorsPolicy, QStringLiteral("1"))},
         [](RemoteViewerMSTSC &v) {
             auto &tp = v.connectionInfo.transportParams;
             tp.fullScreen = true;
             tp.remotefx_mode = true;
             tp.loadbalanceinfo = QStringLiteral("tsv://MS Terminal Services Plugin.1.Farm");
             tp.rds_gateway = QStringLiteral("gw.example");
             tp.remote_app_alias = QStringLiteral("calc");
             v.connectionInfo.port.clear();
         }},
        {"mstsc-ignore-certificates.rdp", QStringLiteral("5.0"), QStringLiteral("QOVLTransport"),
         {policy(Policy::ClientSmartCardRedirectEnabledPolicy, QStringLiteral("1")),
          policy(Policy::NetworkTypePolicy, QStringLiteral("satellite"))},
         [this](RemoteViewerMSTSC &v) {
             env.ignoreSslErrors = true;
             v.connectionInfo.transportParams.username.clear();
             v.connectionInfo.transportParams.redirectSmartcards = true;
             v.connectionInfo.transportParams.remotefx_mode = true;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.golden);
        env.ignoreSslErrors = false;
        LogFile::instance().mark();
        KestravonRestApi_4_0_0_connectionInfo info;
        info.host = QStringLiteral("10.0.0.5");
        info.port = QStringLiteral("3389");
        info.transport = c.transport;
        info.policies = c.policies;
        info.transportParams.username = QStringLiteral("alice");
        info.transportParams.domain = QStringLiteral("CORP");
        info.transportParams.password = QStringLiteral("s3cret");
        std::unique_ptr<RemoteViewerMSTSC> v(RemoteViewerMSTSC::create(info, c.apiVersion));
        v->workplaceName = QStringLiteral("Desk 1");
        c.adjust(*v);
        ASSERT_TRUE(prepare(*v));
        EXPECT_TRUE(QFileInfo(v->parameterFile).fileName().startsWith(QLatin1String("mstsc.exe-")));
        EXPECT_TRUE(v->parameterFile.endsWith(QLatin1String(".rdp")));
        EXPECT_EQ(readAll(v->parameterFile), v->fileData);
        EXPECT_FALSE(v->fileData.contains("s3cret"));
        EXPECT_FALSE(v->fileData.contains('\r'));
        expectGolden(QString::fromLatin1(c.golden), v->fileData);
        QByteArray logged = v->fileData;
        logged.replace("password 51:b:\n", "password 51:b:*****\n");
        EXPECT_EQ(v->logFileData, logged);
        if (QByteArray(c.golden) == "mstsc-ignore-certificates.rdp") {
            EXPECT_EQ(logLines(QStringLiteral("redirect_all_remotefx == false")).size(), 1);
        }
    }
}

TEST_F(LauncherFiles, LoudplayConfiguration)
{
    env.logFolder = QStringLiteral("/home/user/.config/Kestravon/logs");
    const QString logPath = QDir::toNativeSeparators(env.logFolder + QStringLiteral("/Loudplay_Client.log"));
    struct Case
    {
        const char *name;
        QByteArray json;
        QByteArray expected;
        const char *logged;
    };
    const Case cases[] = {
        {"log_path added", "{\"server\":\"s\",\"port\":7,\"password\":\"pw\"}",
         "{\"log_path\":\"" + logPath.toUtf8() + "\",\"password\":\"pw\",\"port\":7,\"server\":\"s\"}",
         "is not found, set"},
        {"log_path replaced", "{\"log_path\":\"C:\\\\old.log\",\"nested\":{\"a\":[1,2]}}",
         "{\"log_path\":\"" + logPath.toUtf8() + "\",\"nested\":{\"a\":[1,2]}}", "changed from \"C:\\old.log\""},
        {"an array becomes an object", "[1,2,3]", "{\"log_path\":\"" + logPath.toUtf8() + "\"}", "is not found"},
        {"not JSON is written unchanged", "not json", "not json", "Loudplay config - parse error"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogFile::instance().mark();
        KestravonRestApi_4_0_0_connectionInfo info;
        info.transport = QStringLiteral("LoudplayDirectTransport");
        info.transportParams.configFile = QString::fromLatin1(Compressor::compress(c.json).toBase64());
        std::unique_ptr<RemoteViewerLoudplay> v(RemoteViewerLoudplay::create(info, QStringLiteral("7.0")));
        ASSERT_TRUE(prepare(*v));
        EXPECT_EQ(v->fileData, c.expected);
        EXPECT_EQ(readAll(v->parameterFile), c.expected);
        EXPECT_TRUE(v->parameterFile.endsWith(QLatin1String(".cfg")));
        EXPECT_FALSE(v->logFileData.contains("\"pw\""));
        EXPECT_EQ(logLines(QString::fromLatin1(c.logged)).size(), 1) << logText().toStdString();
        if (QByteArray(c.name) == "log_path added") {
            expectGolden(QStringLiteral("loudplay.cfg"), v->fileData);
            EXPECT_TRUE(v->logFileData.contains("\"password\":\"*****\""));
        }
    }

    // A configuration that does not unpack, or a folder that cannot be written, fails.
    KestravonRestApi_4_0_0_connectionInfo info;
    info.transportParams.configFile = QStringLiteral("bm90IGJ6aXAy");
    std::unique_ptr<RemoteViewerLoudplay> bad(RemoteViewerLoudplay::create(info, QStringLiteral("7.0")));
    EXPECT_FALSE(prepare(*bad));
    EXPECT_TRUE(bad->parameterFile.isEmpty());
    info.transportParams.configFile = QString::fromLatin1(Compressor::compress("{}").toBase64());
    qputenv("TMPDIR", "/proc");  // a folder in which no file can be made, not even by root
    std::unique_ptr<RemoteViewerLoudplay> unwritable(RemoteViewerLoudplay::create(info, QStringLiteral("7.0")));
    EXPECT_FALSE(prepare(*unwritable));
    EXPECT_FALSE(unwritable->prepared);
    EXPECT_TRUE(unwritable->arguments.isEmpty());
    qputenv("TMPDIR", tempPath().toUtf8());
}

TEST_F(LauncherFiles, DisplayNamesAndExecutables)
{
    RemoteViewerMSTSC mstsc;
    RemoteViewerLoudplay loudplay;
    RemoteViewerWSP wsp;
    EXPECT_EQ(mstsc.displayName().sourceText(), QByteArray("Microsoft Terminal Services Client (MSTSC)"));
    EXPECT_EQ(mstsc.displayName().context(), QByteArray("RemoteViewerMSTSC"));
    EXPECT_EQ(loudplay.displayName().sourceText(), QByteArray("Loudplay Client"));
    EXPECT_FALSE(mstsc.readFileVersion);
    EXPECT_TRUE(mstsc.versionArguments.isEmpty());
    EXPECT_EQ(wsp.displayName().untranslated(), QStringLiteral("pane-proxy"));
    EXPECT_EQ(wsp.reconnectionAttempts, 5);
}

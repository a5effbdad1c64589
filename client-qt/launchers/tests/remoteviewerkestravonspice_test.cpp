// The viewer parameter file: lines by viewer version, policies and
// transport; the plain "vv" and sealed "kvd" forms; masking and refusals.
#include "launchertesting_support.h"
#include "core/settings.h"
#include "launchers/paramscipher.h"
#include "launchers/remoteviewerkestravonspice.h"

#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

#include <functional>
#include <memory>

using namespace launchertesting;
using Policy = KestravonRestApi_4_3_0_policies;

namespace {

const QString kServerId = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");

std::unique_ptr<RemoteViewerKestravonSPICE> makeSpice(const QString &versionText, const QString &apiVersion = "7.0.1",
                                                      const QString &transport = "ORVATransport")
{
    KestravonRestApi_4_0_0_connectionInfo info;
    info.host = QStringLiteral("spice.example");
    info.port = QStringLiteral("5900");
    info.transport = transport;
    info.transportParams.connectionPassword = QStringLiteral("ticket-pw");
    info.transportParams.tlsPort = 5901;
    info.transportParams.hostSubject = QStringLiteral("CN=spice.example");
    info.transportParams.serverCertificate = QStringLiteral("MIIB");
    std::unique_ptr<RemoteViewerKestravonSPICE> v(RemoteViewerKestravonSPICE::create(info, apiVersion));
    v->versionText = versionText;
    v->serverUuid = kServerId;
    v->userName = QStringLiteral("alice");
    v->password = QStringLiteral("wp-secret");
    return v;
}

QStringList fileLines(const QByteArray &data)
{
    QStringList lines = QString::fromUtf8(data).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

/** The key lines of one group, as the viewer's reader would take them. */
QStringList group(const QByteArray &data, const QString &name)
{
    QStringList out;
    QString current;
    for (const QString &l : fileLines(data)) {
        const QString t = l.trimmed();
        if (t.startsWith(QLatin1Char('[')) && t.endsWith(QLatin1Char(']')))
            current = t.mid(1, t.size() - 2);
        else if (!t.isEmpty() && current == name)
            out << t;
    }
    return out;
}

} // namespace

class SpiceParameterFile : public LauncherTest {};

TEST_F(SpiceParameterFile, PlainFileForViewer110MatchesGolden)
{
    env.language = QStringLiteral("en");
    std::unique_ptr<RemoteViewerKestravonSPICE> v = makeSpice(QStringLiteral("1.11"));
    v->gusid = QStringLiteral("G-1");
    v->ursi = QStringLiteral("U-1");
    v->serverUrl = QStringLiteral("https://broker.example");
    v->workplaceId = QStringLiteral("wp-1");
    v->workplaceName = QStringLiteral("Desk 1");
    v->transportId = QStringLiteral("t-1");
    v->transportName = QStringLiteral("Orva");
    v->smartcardName.clear();
    v->connectionInfo.proxy = QStringLiteral("wss://gw.example/ws?token=t0k");
    v->connectionInfo.policies = {policy(Policy::SSOEnabledPolicy, QStringLiteral("1")),
                                  policy(Policy::DirectoryRedirectPolicy, QStringLiteral("Enabled")),
                                  policy(Policy::UserHomeDirectoryRedirectPolicy, QStringLiteral("enabled")),
                                  policy(Policy::PrinterRedirectPolicy, QStringLiteral(" ALL ")),
                                  policy(Policy::USBRedirectionFilterPolicy, QStringLiteral("-1,0x046D,-1,-1,1")),
                                  policy(Policy::FileTransferBandwithLimitPolicy, QStringLiteral("1000")),
                                  policy(Policy::TimeZoneRedirectionPolicy, QStringLiteral("1"))};
    auto &tp = v->connectionInfo.transportParams;
    tp.domain = QStringLiteral("CORP");
    tp.secureChannels = QStringLiteral("main,inputs");
    tp.udp_port = 5902;
    tp.cli = QStringLiteral("cli-1");
    KestravonRestApi_orva_channel display;
    display.channel_name = QStringLiteral("display");
    display.orva_priority = 3;
    KestravonRestApi_orva_channel bad;
    bad.channel_name = QStringLiteral("bad name");
    bad.orva_priority = 1;
    tp.orva_channels = {display, bad};
    ASSERT_TRUE(prepare(*v));

    ASSERT_FALSE(v->parameterFile.isEmpty());
    EXPECT_TRUE(QFileInfo(v->parameterFile).fileName().startsWith(QLatin1String("pane-viewer-")));
    EXPECT_TRUE(v->parameterFile.endsWith(QLatin1String(".vv")));
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(v->parameterFile).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    QFile file(v->parameterFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), v->fileData);
    EXPECT_EQ(v->arguments, (QStringList{v->parameterFile, "--lang=en"}));
    EXPECT_EQ(v->logArguments, v->arguments);
    EXPECT_TRUE(v->unencryptedFileData.isEmpty());
    expectGolden(QStringLiteral("spice-1.11.vv"), v->fileData);
    expectGolden(QStringLiteral("spice-1.11.vv.log"), v->logFileData);

    // The file and its logged copy differ only in the secret values.
    const QStringList real = fileLines(v->fileData);
    const QStringList logged = fileLines(v->logFileData);
    ASSERT_EQ(real.size(), logged.size());
    int masked = 0;
    for (int i = 0; i < real.size(); ++i) {
        if (real.at(i) != logged.at(i)) {
            ++masked;
            EXPECT_TRUE(logged.at(i).endsWith(QLatin1String("=*****"))) << logged.at(i).toStdString();
        }
    }
    // connection password, password, credentials-password, the gateway's
    // token (in both groups), GUSID and URSI
    EXPECT_EQ(masked, 7);
    EXPECT_FALSE(v->logFileData.contains("t0k"));
    EXPECT_FALSE(v->logFileData.contains("G-1"));
    EXPECT_TRUE(group(v->fileData, "virt-viewer").contains(QStringLiteral("password=ticket-pw")));
    const QString enc = Settings::encryptPassword(QStringLiteral("wp-secret"), Settings::serverKeyText(kServerId));
    EXPECT_TRUE(group(v->fileData, "kestravon").contains(QStringLiteral("password=") + enc));
    EXPECT_TRUE(group(v->fileData, "kestravon").contains(QStringLiteral("credentials-password=") + enc));
    EXPECT_EQ(logLines(QStringLiteral("Set filecopy-bandwidth = 1000")).size(), 1);
    EXPECT_TRUE(v->discardParameterFile());
    EXPECT_FALSE(QFileInfo::exists(v->parameterFile));
}

TEST_F(SpiceParameterFile, SealedOneLineFileFromViewer70)
{
    std::unique_ptr<RemoteViewerKestravonSPICE> v = makeSpice(QStringLiteral("7.0.1"));
    v->connectionInfo.reconnectToken = QStringLiteral("rtok");
    v->serverUrl = QStringLiteral("https://broker.example");
    ASSERT_TRUE(prepare(*v));
    EXPECT_TRUE(v->parameterFile.endsWith(QLatin1String(".kvd")));
    ASSERT_TRUE(v->fileData.startsWith("kstv_viewer_data=11"));
    ASSERT_TRUE(v->fileData.endsWith('\n'));
    EXPECT_EQ(v->fileData.count('\n'), 1);
    // The token carries its own key: the logged copy masks it.
    EXPECT_EQ(v->logFileData, QByteArray("kstv_viewer_data=*****\n"));
    EXPECT_EQ(QFileInfo(v->parameterFile).permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
              QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const ParamsCipher::Result r = ParamsCipher::decrypt(v->fileData.mid(17, v->fileData.size() - 18));
    ASSERT_EQ(r.error, QString());
    const QStringList kestravon = group(r.data, "kestravon");
    EXPECT_TRUE(group(r.data, "virt-viewer").contains(QStringLiteral("delete-this-file=1")));
    EXPECT_TRUE(kestravon.contains(QStringLiteral("reconnectUrl=https://broker.example/api/client/v7.0/reconnect")));
    EXPECT_TRUE(kestravon.contains(QStringLiteral("reconnectionAttempts=5")));
    EXPECT_TRUE(kestravon.contains(QStringLiteral("kstvBusId=7")));
    // The unsealed logged copy is the masked plain text.
    EXPECT_TRUE(group(v->unencryptedFileData, "kestravon").contains(QStringLiteral("reconnectToken=*****")));
    EXPECT_EQ(fileLines(v->unencryptedFileData).size(), fileLines(r.data).size());
    expectGolden(QStringLiteral("spice-7.0.kvd.opened.log"), v->unencryptedFileData);
    expectGolden(QStringLiteral("spice-7.0.kvd.opened"), r.data);
    expectSealedGolden(QStringLiteral("spice-7.0.kvd"), v->fileData, QStringLiteral("spice-7.0.kvd.opened"),
                       [](const QByteArray &file) {
                           const QByteArray prefix = "kstv_viewer_data=";
                           if (!file.startsWith(prefix) || !file.endsWith('\n'))
                               return QByteArray();
                           return ParamsCipher::decrypt(file.mid(prefix.size(), file.size() - prefix.size() - 1)).data;
                       });
}

TEST_F(SpiceParameterFile, LinesByVersionPolicyAndTransport)
{
    struct Case
    {
        const char *name;
        QString version;
        QString apiVersion;
        QString transport;
        QStringList present;
        QStringList absent;
    };
    const Case cases[] = {
        {"every policy at its default, viewer 1.10, Orva", "1.10", "7.0.1", "ORVATransport",
         {"type=orva", "fullscreen=1", "server-id=" + kServerId, "username=alice", "enable-clipboard=1",
          "enable-filecopy=1", "enable-camera=1", "camera-resolutions=320-2560x240-1440", "enable-pcsc=1",
          "enable-printer=0", "enable-drives=0", "enable-multimon=0", "clipboard-size-limit=0",
          "clipboard-filter-restrict=-1", "clipboard-filter=0", "enable-usb=0", "usb-filter=-1,-1,-1,-1,0",
          "sessionOnLockPolicy=0", "timeZoneRedirection=0", "kerberosAuth=0", "tls-port=5901"},
         {"credentials-username=alice", "share-home-drive=1", "reconnectionAttempts=5", "udp_port=-1"}},
        {"empty version: no server id, no gated lines", "", "7.0.1", "ORVATransport",
         {"type=orva", "enable-printer=0"},
         {"server-id=" + kServerId, "enable-multimon=0", "clipboard-size-limit=0", "enable-usb=0"}},
        {"Orva on a broker below 5.1 is plain SPICE", "1.10", "5.0", "ORVATransport",
         {"type=spice", "enable-printer=0"},
         {"username=alice", "timeZoneRedirection=0", "enable-multimon=0"}},
        {"printer policy absent from an old broker", "1.10", "4.0", "KSTVSPICETransport",
         {"type=spice", "enable-printer=2"},
         {"enable-drives=0", "sessionOnLockPolicy=0", "username=alice"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<RemoteViewerKestravonSPICE> v = makeSpice(c.version, c.apiVersion, c.transport);
        ASSERT_TRUE(prepare(*v));
        const QStringList all = group(v->fileData, "virt-viewer") + group(v->fileData, "kestravon");
        for (const QString &line : c.present)
            EXPECT_TRUE(all.contains(line)) << line.toStdString();
        for (const QString &line : c.absent)
            EXPECT_FALSE(all.contains(line)) << line.toStdString();
        EXPECT_TRUE(v->discardParameterFile());
    }

    // Kerberos or smart-card sign-in: no own credentials even in an Orva session.
    std::unique_ptr<RemoteViewerKestravonSPICE> v = makeSpice(QStringLiteral("1.10"));
    v->smartcardName = QStringLiteral("Token 1");
    ASSERT_TRUE(prepare(*v));
    const QStringList kestravon = group(v->fileData, "kestravon");
    EXPECT_FALSE(kestravon.contains(QStringLiteral("username=alice")));
    EXPECT_TRUE(kestravon.contains(QStringLiteral("pcsc-auto-connect-filter=name:Token 1")));
    v->discardParameterFile();
}

TEST_F(SpiceParameterFile, ValuesWithLineBreaksAreRefused)
{
    const QList<std::function<void(RemoteViewerKestravonSPICE &)>> hostile{
        [](RemoteViewerKestravonSPICE &v) { v.connectionInfo.host = QStringLiteral("h\ndelete-this-file=0"); },
        [](RemoteViewerKestravonSPICE &v) { v.workplaceName = QStringLiteral("Desk\r\n[virt-viewer]"); },
        [](RemoteViewerKestravonSPICE &v) { v.connectionInfo.transportParams.connectionPassword = QStringLiteral("p\nw"); },
    };
    for (const auto &adjust : hostile) {
        LogFile::instance().mark();
        std::unique_ptr<RemoteViewerKestravonSPICE> v = makeSpice(QStringLiteral("1.11"));
        adjust(*v);
        EXPECT_FALSE(prepare(*v));
        EXPECT_FALSE(v->prepared);
        EXPECT_TRUE(v->parameterFile.isEmpty());
        EXPECT_TRUE(v->arguments.isEmpty());
        EXPECT_GE(logLines(QStringLiteral("holds a line break")).size(), 1);
        EXPECT_FALSE(logText().contains(QLatin1String("p\nw")));
    }
    EXPECT_TRUE(tempFiles().isEmpty()) << tempFiles().join(' ').toStdString();
}

TEST_F(SpiceParameterFile, UnwritableFolderFailsAndSecondPrepareKeepsTheFile)
{
    qputenv("TMPDIR", "/proc");  // a folder in which no file can be made, not even by root
    std::unique_ptr<RemoteViewerKestravonSPICE> v = makeSpice(QStringLiteral("1.10"));
    EXPECT_FALSE(prepare(*v));
    EXPECT_FALSE(v->prepared);
    EXPECT_TRUE(v->arguments.isEmpty());
    qputenv("TMPDIR", tempPath().toUtf8());

    std::unique_ptr<RemoteViewerKestravonSPICE> w = makeSpice(QStringLiteral("1.10"));
    ASSERT_TRUE(prepare(*w));
    const QStringList args = w->arguments;
    const QByteArray data = w->fileData;
    EXPECT_TRUE(prepare(*w));
    EXPECT_EQ(w->arguments, args);
    EXPECT_EQ(w->fileData, data);
    EXPECT_EQ(tempFiles().size(), 1);
    w->discardParameterFile();
}

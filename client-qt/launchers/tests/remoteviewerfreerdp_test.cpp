// FreeRDP's command line by policy, transport, credentials and FreeRDP
// version; the USB filter conversion; version parsing and candidates.
#include "launchertesting_support.h"
#include "launchers/remoteviewerfreerdp.h"

#include "core/settings.h"

#include <QSettings>

#include <functional>
#include <memory>

using namespace launchertesting;
using Policy = KestravonRestApi_4_3_0_policies;

namespace {

struct FreeRdpCase
{
    const char *name;
    QString apiVersion;
    QString transport;
    QList<KestravonRestApi_4_3_0_policies> policies;
    std::function<void(RemoteViewerFreeRDP &)> adjust;
    QStringList expected;
    QByteArray stdinData;
};

std::unique_ptr<RemoteViewerFreeRDP> makeLauncher(const FreeRdpCase &c)
{
    KestravonRestApi_4_0_0_connectionInfo info;
    info.host = QStringLiteral("10.0.0.5");
    info.port = QStringLiteral("3389");
    info.transport = c.transport;
    info.policies = c.policies;
    info.transportParams.username = QStringLiteral("alice");
    info.transportParams.password = QStringLiteral("s3cr et");
    QList<RemoteViewerFreeRDP *> list = RemoteViewerFreeRDP::createCandidates(info, c.apiVersion);
    EXPECT_EQ(list.size(), 1);
    std::unique_ptr<RemoteViewerFreeRDP> viewer(list.value(0));
    viewer->connectionHost = QStringLiteral("rdp.example");
    if (c.adjust)
        c.adjust(*viewer);
    return viewer;
}

const QString kV3 = QStringLiteral("This is FreeRDP version 3.10.3 (3.10.3+dfsg-1~bpo12+1)");
const QString kV2 = QStringLiteral("This is FreeRDP version 2.11.2 (2.11.2+dfsg1-1)");

} // namespace

class FreeRdpCommandLine : public LauncherTest {};

TEST_F(FreeRdpCommandLine, ArgumentsByPolicyTransportCredentialsAndVersion)
{
    const QString rdp = QStringLiteral("RDPTransport");
    const QString rds = QStringLiteral("RDSTransport");
    const QString qovl = QStringLiteral("QOVLTransport");
    const QString oldApi = QStringLiteral("4.0");   // knows no policy: transport flags decide
    const QString newApi = QStringLiteral("7.0.1"); // knows every policy: defaults apply
    const QByteArray pw = "s3cr et\n";

    const FreeRdpCase cases[] = {
        {"FreeRDP 3 by flags, password through standard input", oldApi, rdp, {}, nullptr,
         {"/clipboard", "/t:VDI-Connection", "/cert:deny", "/sound", "/sound", "/microphone", "/compression-level:1",
          "/u:alice", "/from-stdin:force", "/v:10.0.0.5:3389", "/server-name:rdp.example"},
         pw},
        {"version text of FreeRDP 2 switches the syntax", oldApi, rdp, {},
         [&](RemoteViewerFreeRDP &v) { v.versionText = kV2; },
         {"/clipboard", "/t:VDI-Connection", "/cert-deny", "/sound", "/sound", "/microphone", "/compression-level:1",
          "/u:alice", "/from-stdin:force", "/v:10.0.0.5:3389"},
         pw},
        {"the user's choice to ignore certificate errors", oldApi, rdp, {},
         [&](RemoteViewerFreeRDP &v) {
             v.versionText = kV3;
             v.connectionInfo.transportParams.redirectAudio = false;
             v.connectionInfo.transportParams.compression = false;
         },
         {"/clipboard", "/t:VDI-Connection", "/cert:ignore", "/u:alice", "/from-stdin:force", "/v:10.0.0.5:3389",
          "/server-name:rdp.example"},
         pw},
        {"Kerberos with 3.8 gets no remote guard", oldApi, rdp, {},
         [&](RemoteViewerFreeRDP &v) {
             v.versionText = QStringLiteral("3.8.0.0");
             v.kerberos = true;
             v.workplaceName = QStringLiteral("Desk 1");
             v.connectionInfo.port.clear();
             v.connectionInfo.transportParams.password.clear();
             v.connectionInfo.transportParams.redirectAudio = false;
         },
         {"/auth-pkg-list:kerberos", "/clipboard", "/t:Desk 1", "/cert:deny", "/compression-level:1", "/u:alice",
          "/v:10.0.0.5", "/server-name:rdp.example"},
         QByteArray()},
        {"Kerberos with 3.10 gets remote guard", oldApi, rdp, {},
         [&](RemoteViewerFreeRDP &v) {
             v.versionText = kV3;
             v.kerberos = true;
             v.connectionInfo.transportParams.redirectAudio = false;
             v.connectionInfo.transportParams.compression = false;
         },
         {"/auth-pkg-list:kerberos", "+remoteGuard", "/clipboard", "/t:VDI-Connection", "/cert:deny", "/u:alice",
          "/from-stdin:force", "/v:10.0.0.5:3389", "/server-name:rdp.example"},
         pw},
        {"every policy at its default", newApi, rdp, {}, nullptr,
         {"/clipboard", "/t:VDI-Connection", "/cert:deny", "/smartcard", "+compression", "/compression-level:1",
          "+themes", "+wallpaper", "/bpp:16", "/u:alice", "/from-stdin:force", "/v:10.0.0.5:3389", "+fonts", "-aero",
          "/network:auto", "/server-name:rdp.example"},
         pw},
        {"listed policies, any letter case and blanks", newApi, rdp,
         {policy(Policy::ClipboardEnabledPolicy, QStringLiteral(" 0 ")),
          policy(Policy::ClientSmartCardRedirectEnabledPolicy, QStringLiteral("0")),
          policy(Policy::SoundRedirectionPolicy, QStringLiteral("1")),
          policy(Policy::DirectoryRedirectPolicy, QStringLiteral(" Enabled")),
          policy(Policy::UserHomeDirectoryRedirectPolicy, QStringLiteral("enabled")),
          policy(Policy::PrinterRedirectPolicy, QStringLiteral("ALL")),
          policy(Policy::CompressionPolicy, QStringLiteral("disabled")),
          policy(Policy::WallpaperShowPolicy, QStringLiteral("disabled")),
          policy(Policy::MultipleMonitorsPolicy, QStringLiteral("1")),
          policy(Policy::ColorDepthPolicy, QStringLiteral("32BIT")),
          policy(Policy::RDPNetSecurityPolicy, QStringLiteral("TLS")),
          policy(Policy::AllowFontSmoothPolicy, QStringLiteral("disabled")),
          policy(Policy::DesktopCompositionAllowPolicy, QStringLiteral("enabled")),
          policy(Policy::NetworkTypePolicy, QStringLiteral("wan")),
          policy(Policy::USBRedirectionFilterPolicy, QStringLiteral("-1,0x046D,0xC52B,-1,1|0,1133,49707,-1,-1"))},
         [&](RemoteViewerFreeRDP &v) {
             v.connectionInfo.transportParams.fullScreen = true;
             v.connectionInfo.transportParams.width = QStringLiteral("1280");
             v.connectionInfo.transportParams.height = QStringLiteral("720");
             v.connectionInfo.transportParams.domain = QStringLiteral("CORP");
             v.connectionInfo.transportParams.dynamic_resolution = true;
         },
         {"-clipboard", "/t:VDI-Connection", "/cert:deny", "/sound", "/microphone", "/drive:media,/media",
          "+home-drive", "/printer", "-compression", "-themes", "-wallpaper", "/multimon", "/f", "/w:1280", "/h:720",
          "/bpp:32", "/u:alice", "/from-stdin:force", "/sec:tls", "/d:CORP", "/v:10.0.0.5:3389",
          "/dynamic-resolution", "-fonts", "+aero", "/network:WAN", "/usb:id:046d:c52b#046d:c22b",
          "/server-name:rdp.example"},
         pw},
        {"USB policy 1 and home folder policy absent on a 5.1 broker", QStringLiteral("5.1"), rdp,
         {policy(Policy::USBRedirectionFilterPolicy, QStringLiteral("1")),
          policy(Policy::DirectoryRedirectPolicy, QStringLiteral("enabled")),
          policy(Policy::SoundRedirectionPolicy, QStringLiteral("0"))},
         [&](RemoteViewerFreeRDP &v) { v.connectionInfo.transportParams.password.clear(); },
         {"/clipboard", "/t:VDI-Connection", "/cert:deny", "/smartcard", "/drive:media,/media", "/home-drive",
          "+compression", "/compression-level:1", "+themes", "+wallpaper", "/bpp:16", "/u:alice", "/v:10.0.0.5:3389",
          "+fonts", "-aero", "/network:auto", "/usb:auto", "/server-name:rdp.example"},
         QByteArray()},
        {"RDS with gateway and RemoteApp, FreeRDP 3", oldApi, rds, {},
         [&](RemoteViewerFreeRDP &v) {
             auto &tp = v.connectionInfo.transportParams;
             tp.redirectAudio = false;
             tp.compression = false;
             tp.redirectPrinters = true;
             tp.remotefx_mode = true;
             tp.security_protocol = QStringLiteral("nla");
             tp.loadbalanceinfo = QStringLiteral("tsv://1.farm");
             tp.rds_gateway = QStringLiteral("gw.example");
             tp.remote_app_alias = QStringLiteral("calc");
         },
         {"/clipboard", "/t:VDI-Connection", "/cert:deny", "/printer", "/u:alice", "/from-stdin:force",
          "/v:10.0.0.5:3389", "/rfx", "/sec:nla", "/load-balance-info:tsv://1.farm", "/gateway:g:gw.example",
          "/app:||calc", "/app:program:||calc", "/server-name:rdp.example"},
         pw},
        {"RDS with gateway and RemoteApp, FreeRDP 2", oldApi, rds, {},
         [&](RemoteViewerFreeRDP &v) {
             v.versionText = kV2;
             auto &tp = v.connectionInfo.transportParams;
             tp.redirectAudio = false;
             tp.compression = false;
             tp.rds_gateway = QStringLiteral("gw.example");
             tp.remote_app_alias = QStringLiteral("calc");
         },
         {"/clipboard", "/t:VDI-Connection", "/cert-deny", "/u:alice", "/from-stdin:force", "/v:10.0.0.5:3389",
          "/g:gw.example", "/app:||calc", "/app:||calc"},
         pw},
        {"QOVL with an unknown security value uses TLS", newApi, qovl,
         {policy(Policy::RDPNetSecurityPolicy, QStringLiteral("whatever")),
          policy(Policy::ClientSmartCardRedirectEnabledPolicy, QStringLiteral("0")),
          policy(Policy::CompressionPolicy, QStringLiteral("off")),
          policy(Policy::WallpaperShowPolicy, QStringLiteral("maybe")),
          policy(Policy::ColorDepthPolicy, QStringLiteral("8bit")),
          policy(Policy::AllowFontSmoothPolicy, QStringLiteral("x")),
          policy(Policy::DesktopCompositionAllowPolicy, QStringLiteral("x")),
          policy(Policy::NetworkTypePolicy, QStringLiteral("satellite"))},
         [&](RemoteViewerFreeRDP &v) { v.connectionInfo.transportParams.security_protocol = QStringLiteral("rdp"); },
         {"/clipboard", "/t:VDI-Connection", "/cert:deny", "/u:alice", "/from-stdin:force", "/sec:tls",
          "/v:10.0.0.5:3389", "/server-name:rdp.example"},
         pw},
        {"smart-card sign-in, FreeRDP 3: the PIN through standard input", newApi, rdp,
         {policy(Policy::CompressionPolicy, QStringLiteral("x")), policy(Policy::WallpaperShowPolicy, QStringLiteral("x")),
          policy(Policy::ColorDepthPolicy, QStringLiteral("x")), policy(Policy::AllowFontSmoothPolicy, QStringLiteral("x")),
          policy(Policy::DesktopCompositionAllowPolicy, QStringLiteral("x")),
          policy(Policy::NetworkTypePolicy, QStringLiteral("x"))},
         [&](RemoteViewerFreeRDP &v) {
             v.smartcardName = QStringLiteral("Token 1");
             v.pin = QStringLiteral("123456");
         },
         {"/clipboard", "/t:VDI-Connection", "/cert:deny", "/smartcard", "/u:alice", "/smartcard-logon",
          "/from-stdin:force", "/v:10.0.0.5:3389", "/server-name:rdp.example"},
         "123456\n"},
        {"smart-card sign-in, FreeRDP 2", oldApi, rdp, {},
         [&](RemoteViewerFreeRDP &v) {
             v.versionText = kV2;
             v.smartcardName = QStringLiteral("Token 1");
             v.pin = QStringLiteral("123456");
             auto &tp = v.connectionInfo.transportParams;
             tp.redirectSmartcards = true;
             tp.smartcardString = QStringLiteral("Rutoken");
             tp.redirectAudio = false;
             tp.compression = false;
         },
         {"/clipboard", "/t:VDI-Connection", "/cert-deny", "/smartcard:Rutoken", "/u:alice", "/smartcard-logon",
          "+password-is-pin", "/from-stdin:force", "/v:10.0.0.5:3389"},
         "123456\n"},
        {"a password without a user name is not passed", oldApi, rdp, {},
         [&](RemoteViewerFreeRDP &v) {
             v.connectionInfo.transportParams.username.clear();
             v.connectionInfo.transportParams.redirectAudio = false;
             v.connectionInfo.transportParams.compression = false;
         },
         {"/clipboard", "/t:VDI-Connection", "/cert:deny", "/v:10.0.0.5:3389", "/server-name:rdp.example"},
         QByteArray()},
        {"smart-card sign-in while redirection is off passes nothing", oldApi, rdp, {},
         [&](RemoteViewerFreeRDP &v) {
             v.smartcardName = QStringLiteral("Token 1");
             v.pin = QStringLiteral("123456");
             v.connectionInfo.transportParams.redirectAudio = false;
             v.connectionInfo.transportParams.compression = false;
         },
         {"/clipboard", "/t:VDI-Connection", "/cert:deny", "/u:alice", "/v:10.0.0.5:3389",
          "/server-name:rdp.example"},
         QByteArray()},
    };

    for (const FreeRdpCase &c : cases) {
        SCOPED_TRACE(c.name);
        env.ignoreSslErrors = QByteArray(c.name).contains("ignore certificate");
        std::unique_ptr<RemoteViewerFreeRDP> v = makeLauncher(c);
        ASSERT_TRUE(prepare(*v));
        EXPECT_EQ(v->arguments, c.expected);
        EXPECT_EQ(v->logArguments, v->arguments);
        EXPECT_EQ(v->standardInput, c.stdinData);
        EXPECT_EQ(v->logStandardInput, c.stdinData.isEmpty() ? QByteArray() : QByteArray("*****\n"));
        for (const QString &a : v->arguments) {
            EXPECT_FALSE(a.contains(QLatin1String("s3cr"))) << a.toStdString();
            EXPECT_FALSE(a.contains(QLatin1String("123456"))) << a.toStdString();
        }
        EXPECT_TRUE(v->parameterFile.isEmpty());
        EXPECT_TRUE(v->fileData.isEmpty());
    }
}

TEST_F(FreeRdpCommandLine, LoggedWarningsAndSecondPrepare)
{
    FreeRdpCase c{"", QStringLiteral("4.0"), QStringLiteral("RDSTransport"), {}, nullptr, {}, {}};
    std::unique_ptr<RemoteViewerFreeRDP> v = makeLauncher(c);
    v->versionText = kV2;
    v->kerberos = true;
    v->smartcardName = QStringLiteral("card");
    auto &tp = v->connectionInfo.transportParams;
    tp.redirectSerials = true;
    tp.redirectPrinters = true;
    tp.redirectAllPrinters = false;
    ASSERT_TRUE(prepare(*v));
    EXPECT_EQ(logLines(QStringLiteral("Kerberos authentication isn't supported in freerdp version 2")).size(), 1);
    EXPECT_EQ(logLines(QStringLiteral("!!! NOT IMPLEMENTED !!! : redirectSerials == true")).size(), 1);
    EXPECT_EQ(logLines(QStringLiteral("!!! NOT IMPLEMENTED !!! : redirectAllPrinters == false")).size(), 1);
    EXPECT_EQ(logLines(QStringLiteral("Smartcard redirection disabled by policy")).size(), 1);
    EXPECT_FALSE(v->freeRdp3);

    const QStringList before = v->arguments;
    v->connectionInfo.host = QStringLiteral("elsewhere");
    EXPECT_TRUE(prepare(*v));
    EXPECT_EQ(v->arguments, before);
}

TEST_F(FreeRdpCommandLine, SoundOptionsFromTheSettings)
{
    std::unique_ptr<QSettings> store(Settings::openSettingsStore());
    store->setValue(QStringLiteral("Global/RDPSound"), QStringLiteral("  sys:pulse "));
    store->sync();
    FreeRdpCase c{"", QStringLiteral("4.0"), QStringLiteral("RDPTransport"), {}, nullptr, {}, {}};
    std::unique_ptr<RemoteViewerFreeRDP> v = makeLauncher(c);
    ASSERT_TRUE(prepare(*v));
    EXPECT_EQ(v->arguments.mid(3, 3), (QStringList{"/sound:sys:pulse", "/sound", "/microphone"}));
    EXPECT_EQ(logLines(QStringLiteral("RDP sound from settings [sys:pulse]")).size(), 1);
    EXPECT_EQ(logLines(QStringLiteral("RDP sound changed from [] to [sys:pulse]")).size(), 1);
    store->remove(QStringLiteral("Global/RDPSound"));
    store->setValue(QStringLiteral("Global/RDPSoundQOVL"), QStringLiteral("sys:alsa"));
    store->sync();
    EXPECT_EQ(rdpSoundOptions(QString(), false), QString());
    EXPECT_EQ(rdpSoundOptions(QStringLiteral("x"), true), QStringLiteral("sys:alsa"));
    EXPECT_EQ(logLines(QStringLiteral("RDP QOVL sound changed from [x] to [sys:alsa]")).size(), 1);
    store->remove(QStringLiteral("Global/RDPSoundQOVL"));
}

TEST_F(FreeRdpCommandLine, UsbFilterConversion)
{
    struct Case
    {
        const char *rules;
        QStringList devices;
        const char *logged;
    };
    const Case cases[] = {
        {"-1,0x046D,0XC52B,-1,1", {"046d:c52b"}, nullptr},
        {"3,1133,49707,0, -1 ", {"046d:c22b"}, nullptr},
        {"-1,0x046D,0xC52B,-1,0", {}, "FreeRDP USB policy. Rule is not allowed [-1,0x046D,0xC52B,-1,0]"},
        {"-1,-1,0x1234,-1,1", {}, "FreeRDP USB policy. Skipped [-1] in [-1,-1,0x1234,-1,1]"},
        {"-1,70000,1,-1,1", {}, "FreeRDP USB policy. Out of limit value [70000] in [-1,70000,1,-1,1]"},
        {"-1,-2,1,-1,1", {}, "FreeRDP USB policy. Out of limit value [-2] in [-1,-2,1,-1,1]"},
        {"-1,abc,1,-1,1", {}, "FreeRDP USB policy. Wrong value [abc] in [-1,abc,1,-1,1]"},
        {"-1,0xZZ,1,-1,1", {}, "FreeRDP USB policy. Wrong value [0xZZ] in [-1,0xZZ,1,-1,1]"},
        {"-1,1,2", {}, "FreeRDP USB policy. Wrong rule size [-1,1,2]"},
        {"", {}, "FreeRDP USB policy. Wrong rule size []"},
        {"-1,0,65535,-1,1|bad|-1,0x1,0x2,-1,-1", {"0000:ffff", "0001:0002"}, "Wrong rule size [bad]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rules);
        LogFile::instance().mark();
        EXPECT_EQ(RemoteViewerFreeRDP::usbFilterDevices(QString::fromLatin1(c.rules)), c.devices);
        if (c.logged)
            EXPECT_EQ(logLines(QString::fromLatin1(c.logged)).size(), 1) << logText().toStdString();
        else
            EXPECT_TRUE(logLines(QStringLiteral("USB policy")).isEmpty());
    }
}

TEST_F(FreeRdpCommandLine, VersionTextsAndCandidates)
{
    const QList<QPair<QString, QList<int>>> versions{
        {kV3, {3, 10, 3}},
        {QStringLiteral("version 2.11.2 built"), {2, 11, 2}},
        {QStringLiteral("3.5.1.0"), {3, 5, 1, 0}},
        {QString(), {}},
    };
    for (const auto &v : versions) {
        RemoteViewerFreeRDP3 launcher;
        launcher.versionText = v.first;
        EXPECT_EQ(launcher.version().segments(), v.second) << v.first.toStdString();
    }
    RemoteViewerFreeRDP3 three;
    RemoteViewerFreeRDP2 two;
    EXPECT_TRUE(three.freeRdp3);
    EXPECT_FALSE(two.freeRdp3);
    EXPECT_EQ(three.executableName, QStringLiteral("xfreerdp3"));
    EXPECT_EQ(three.versionArguments, QStringList{QStringLiteral("--version")});
    EXPECT_EQ(three.displayName(), two.displayName());
    EXPECT_EQ(three.displayName().context(), QByteArray("RemoteViewerFreeRDP"));
    EXPECT_EQ(three.displayName().sourceText(), QByteArray("FreeRDP"));

    KestravonRestApi_4_0_0_connectionInfo info;
    info.host = QStringLiteral("h");
    const QList<RemoteViewerFreeRDP *> list = RemoteViewerFreeRDP::createCandidates(info, QStringLiteral("6.1"));
    ASSERT_EQ(list.size(), 1);
    EXPECT_NE(dynamic_cast<RemoteViewerFreeRDP3 *>(list.first()), nullptr);
    EXPECT_EQ(list.first()->connectionInfo.host, QStringLiteral("h"));
    EXPECT_EQ(list.first()->apiVersion, QStringLiteral("6.1"));
    qDeleteAll(list);
}

// An IPv6 host (the local end of an IPv6 tunnel) keeps its brackets before the port.
TEST_F(FreeRdpCommandLine, Ipv6HostInBrackets)
{
    KestravonRestApi_4_0_0_connectionInfo info;
    info.host = QStringLiteral("::1");
    info.port = QStringLiteral("5000");
    info.transport = QStringLiteral("RDPTransport");
    QList<RemoteViewerFreeRDP *> list = RemoteViewerFreeRDP::createCandidates(info, QStringLiteral("7.0"));
    ASSERT_EQ(list.size(), 1);
    std::unique_ptr<RemoteViewerFreeRDP> viewer(list.value(0));
    viewer->versionText = kV3;
    ASSERT_TRUE(prepare(*viewer));
    EXPECT_TRUE(viewer->arguments.contains(QStringLiteral("/v:[::1]:5000"))) << viewer->arguments.join(' ').toStdString();
}

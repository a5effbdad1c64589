// The launcher base: constructor values, the policy helpers, the server id,
// the copied connection information, file lines and the local FQDN.
#include "launchertesting_support.h"
#include "core/localization.h"
#include "launchers/remoteviewerfromscript.h"
#include "launchers/remoteviewerkestravonrdp.h"
#include "launchers/remoteviewerkestravonspice.h"
#include "launchers/remoteviewermstsc.h"

#include <QHostInfo>
#include <QRegularExpression>

#include <memory>

using namespace launchertesting;
using Policy = KestravonRestApi_4_3_0_policies;

class RemoteViewerBase : public LauncherTest {};

TEST_F(RemoteViewerBase, PolicyApplicabilityAndValues)
{
    RemoteViewerMSTSC v;
    struct Case
    {
        const char *name;
        QString apiVersion;
        QList<KestravonRestApi_4_3_0_policies> list;
        int type;
        bool applies;
        QString value;
        bool found;
    };
    KestravonRestApi_4_3_0_policies wrongCase;
    wrongCase.type = QStringLiteral("clipboardenabledpolicy");
    wrongCase.value = QStringLiteral("0");
    const Case cases[] = {
        {"listed", "4.0", {policy(Policy::ClipboardEnabledPolicy, " 0 ")}, Policy::ClipboardEnabledPolicy, true, " 0 ", true},
        {"absent but known to the broker: its default", "7.0.1", {}, Policy::ColorDepthPolicy, true, "16bit", false},
        {"absent and unknown to the broker", "5.0", {}, Policy::MultipleMonitorsPolicy, false, "0", false},
        {"type text in another letter case is not found", "4.0", {wrongCase}, Policy::ClipboardEnabledPolicy, false,
         "1", false},
        {"withdrawn type", "5.1", {}, Policy::DenyWallpaperShowPolicy, false, "disabled", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        v.apiVersion = c.apiVersion;
        v.connectionInfo.policies = c.list;
        EXPECT_EQ(v.isPolicyApplicable(c.type), c.applies);
        bool found = !c.found;
        EXPECT_EQ(v.policyValue(c.type, &found), c.value);
        EXPECT_EQ(found, c.found);
    }
}

TEST_F(RemoteViewerBase, ServerIdIsGeneratedOnce)
{
    RemoteViewerMSTSC v;
    v.serverId();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"))
                    .match(v.serverUuid)
                    .hasMatch())
        << v.serverUuid.toStdString();
    EXPECT_EQ(logLines(QStringLiteral("serverId is empty. generated ") + v.serverUuid).size(), 1);
    const QString first = v.serverUuid;
    v.serverId();
    EXPECT_EQ(v.serverUuid, first);
    EXPECT_EQ(logLines(QStringLiteral("serverId is empty")).size(), 1);
}

TEST_F(RemoteViewerBase, ConstructionAndCopiedConnectionInformation)
{
    RemoteViewerKestravonSPICE spice;
    RemoteViewerKestravonRDP rdp;
    EXPECT_EQ(spice.reconnectionAttempts, 5);
    EXPECT_EQ(spice.executableName, QStringLiteral("pane-viewer"));
    EXPECT_TRUE(spice.readFileVersion);
    EXPECT_EQ(spice.versionArguments, QStringList{QStringLiteral("--version")});
    EXPECT_EQ(spice.displayName().sourceText(), rdp.displayName().sourceText());
    EXPECT_EQ(spice.displayName().sourceText(), QByteArray("Kestravon Viewer"));
    EXPECT_NE(spice.displayName().context(), rdp.displayName().context());
    EXPECT_TRUE(spice.displayName().isTranslatable());
    // The record's own defaults before anything is copied in.
    const auto &tp = spice.connectionInfo.transportParams;
    EXPECT_TRUE(tp.redirectAudio && tp.compression && tp.alsa && tp.displayConnectionBar && tp.smoothFonts
                && tp.redirectAllPrinters);
    EXPECT_FALSE(tp.fullScreen || tp.redirectDrives || tp.multimon);
    EXPECT_EQ(tp.tlsPort, -1);
    EXPECT_EQ(tp.udp_port, -1);

    KestravonRestApi_4_0_0_connectionInfo info;
    info.host = QStringLiteral("h");
    info.port = QStringLiteral("1");
    info.proxy = QStringLiteral("wss://p");
    info.reconnectToken = QStringLiteral("r");
    info.ssa.transport_token = QStringLiteral("t");
    info.policies = {policy(Policy::FullScreenPolicy, QStringLiteral("0"))};
    KestravonRestApi_orva_channel ch;
    ch.channel_name = QStringLiteral("main");
    info.transportParams.orva_channels = {ch};
    std::unique_ptr<RemoteViewerKestravonSPICE> v(RemoteViewerKestravonSPICE::create(info, QStringLiteral("6.1")));
    EXPECT_EQ(v->apiVersion, QStringLiteral("6.1"));
    EXPECT_EQ(v->connectionInfo.toJson(), info.toJson());

    std::unique_ptr<RemoteViewerFromScript> script(RemoteViewerFromScript::create(QStringLiteral("viewer"), "x"));
    EXPECT_EQ(script->executableName, QStringLiteral("viewer"));
    EXPECT_EQ(script->fileData, QByteArray("x"));
    EXPECT_FALSE(script->readFileVersion);
    EXPECT_FALSE(script->prepared);
}

TEST_F(RemoteViewerBase, FileLinesAndTheirLogCopy)
{
    RemoteViewerMSTSC v;
    v.appendFileLine(QStringLiteral("a=1"));
    v.appendFileLine(QStringLiteral("password=s"), QStringLiteral("password=*****"));
    v.appendFileLine(QStringLiteral("name=Ärger"));
    EXPECT_EQ(v.fileData, QByteArray("a=1\npassword=s\nname=\xc3\x84rger\n"));
    EXPECT_EQ(v.logFileData, QByteArray("a=1\npassword=*****\nname=\xc3\x84rger\n"));
    EXPECT_TRUE(v.fileLinesSound());
    v.appendFileLine(QStringLiteral("pw=sec\rret"), QStringLiteral("pw=*****"));
    EXPECT_FALSE(v.fileLinesSound());
    EXPECT_EQ(logLines(QStringLiteral("value of [pw] holds a line break")).size(), 1);
    EXPECT_FALSE(logText().contains(QLatin1String("ret")));
}

TEST_F(RemoteViewerBase, LocalComputerName)
{
    const QString name = localComputerName();
    ASSERT_FALSE(name.isEmpty());
    EXPECT_TRUE(name.startsWith(QHostInfo::localHostName(), Qt::CaseInsensitive)) << name.toStdString();
}

TEST_F(RemoteViewerBase, DiscardRemovesOnlyTheOwnFile)
{
    RemoteViewerFromScript none;
    EXPECT_TRUE(none.discardParameterFile());
    std::unique_ptr<RemoteViewerFromScript> v(RemoteViewerFromScript::create(QStringLiteral("viewer"), "password=x\n"));
    ASSERT_TRUE(prepare(*v));
    EXPECT_EQ(tempFiles().size(), 1);
    EXPECT_TRUE(v->discardParameterFile());
    EXPECT_TRUE(tempFiles().isEmpty());
}

TEST_F(RemoteViewerBase, DisplayNamesAreTranslated)
{
    ASSERT_TRUE(Localization::instance()->setLanguage(QStringLiteral("ru")));
    RemoteViewerMSTSC mstsc;
    RemoteViewerKestravonRDP rdp;
    EXPECT_EQ(mstsc.displayName().translated(), QString::fromUtf8("Клиент служб терминалов Microsoft (MSTSC)"));
    EXPECT_EQ(rdp.displayName().translated(), QStringLiteral("Kestravon Viewer"));
    EXPECT_EQ(mstsc.displayName().untranslated(), QStringLiteral("Microsoft Terminal Services Client (MSTSC)"));
    Localization::instance()->setLanguage(QStringLiteral("en"));
}

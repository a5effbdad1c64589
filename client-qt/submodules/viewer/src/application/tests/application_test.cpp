// The application object with its real start-up over parts of the test's:
// the order proxy -> session -> bus, what each part is handed, the gateway
// check, the start settings applied, the store groups, message boxes and
// the support link. One application object per process: the test's main
// makes it.
#include "viewerapp_testmain.h"
#include "viewertesting_support.h"

#include "application/redirectionsettings.h"
#include "application/viewerapplication.h"
#include "application/viewerparts.h"

#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include <cstdlib>
#include <cstring>

using viewertesting::TestLog;

namespace {

/** What the parts were asked, in order; and what they answer. */
struct PartsRecord
{
    QStringList calls;
    ProxySettings proxy;
    SpiceStart spice;
    QString rdpUrl;
    BusIdentity bus;
    InViewerProxy::Error proxyAnswer = InViewerProxy::NoError;
    bool spiceAnswer = true;
    bool rdpAnswer = true;
    std::function<void()> proxyLost;  ///< what the application runs when the gateway is lost for good
};
PartsRecord record;

class RecordingProxy : public InViewerProxy
{
public:
    Error start(const ProxySettings &s) override
    {
        record.calls << "proxy";
        record.proxy = s;
        return record.proxyAnswer;
    }
    QString address() const override { return QStringLiteral("127.0.0.1"); }
    int port() const override { return 5123; }
    void stop() override { record.calls << "proxy-stop"; }
    void setLostHandler(std::function<void()> handler) override { record.proxyLost = std::move(handler); }
};

class RecordingSpice : public SpiceSessionLayer
{
public:
    bool start(const SpiceStart &s) override
    {
        record.calls << "spice";
        record.spice = s;
        return record.spiceAnswer;
    }
    void stop() override { record.calls << "spice-stop"; }
    void showStateWindow(int mode) override { record.calls << QStringLiteral("state:%1").arg(mode); }
    void setClipboardShared(bool shared) override { record.calls << QStringLiteral("clipboard:%1").arg(shared); }
    void copyFilesToGuest() override { record.calls << "copy-files"; }
};

class RecordingRdp : public RdpEngine
{
public:
    bool start(const QString &url, const CliSettings &) override
    {
        record.calls << "rdp";
        record.rdpUrl = url;
        return record.rdpAnswer;
    }
    void stop() override { record.calls << "rdp-stop"; }
};

class RecordingBus : public BusClient
{
public:
    bool start(const BusIdentity &identity) override
    {
        record.calls << "bus";
        record.bus = identity;
        return true;
    }
    void sendBye() override { record.calls << "bye"; }
};

ViewerParts recordingParts()
{
    ViewerParts parts;
    parts.proxy = std::make_unique<RecordingProxy>();
    parts.spice = std::make_unique<RecordingSpice>();
    parts.rdp = std::make_unique<RecordingRdp>();
    parts.bus = std::make_unique<RecordingBus>();
    return parts;
}

const QString kServer = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");

ViewerApplication &app() { return *ViewerApplication::instance(); }

class Application : public ::testing::Test {
protected:
    void SetUp() override
    {
        record = PartsRecord();
        TestLog::instance().mark();
    }
    void TearDown() override { app().stopRemoteDesktopSession(); }

    void startRdp(const QString &url)
    {
        app().setSessionType(SESSION_RDP);
        app().setSettingsSourceRdp(url);
        app().startApp();
    }
    void startSpice(const SettingsMap &settings, SESSION_TYPE type = SESSION_ORVA)
    {
        app().setSessionType(type);
        app().setSettingsSpiceOrva(settings);
        app().startApp();
    }
    QStringList log(const QString &needle) const { return TestLog::instance().lines(needle); }
};

SettingsMap spiceSettings()
{
    SettingsMap s;
    s["virt-viewer"]["type"] = "orva";
    s["virt-viewer"]["host"] = "spice.example";
    s["virt-viewer"]["port"] = "5900";
    s["kestravon"]["server-id"] = kServer;
    s["kestravon"]["workplaceName"] = "Desk 1";
    return s;
}

} // namespace

// First: nothing has quit yet in this process.
TEST_F(Application, ForceQuitQuitsOnce)
{
    ViewerApplication::forceQuit();
    ViewerApplication::forceQuit();
    EXPECT_EQ(log("Force quit").size(), 1);
}

TEST_F(Application, RdpThroughTheProxy)
{
    startRdp("rdp://alice@10.0.0.5:3389?server_id=" + kServer
             + "&proxyWS=wss://gw.example/ws%3Ft%3D1&sslVerify=1&ursi=U-1&gusid=G-1"
               "&reconnectUrl=https://broker.example/r&reconnectToken=blowfish:00ff&workplaceName=Desk%20%26%20Co"
               "&kstvBusId=7&serverUrl=https://broker.example&workplaceID=wp-1&connectedUser=alice&transportID=t-1"
               "&supportUrl=https://help.example/x");
    EXPECT_EQ(record.calls, (QStringList{"proxy", "rdp", "bus"}));
    EXPECT_EQ(record.proxy.url, "wss://gw.example/ws?t=1");
    EXPECT_TRUE(record.proxy.sslVerify);
    EXPECT_EQ(record.proxy.ursi, "U-1");
    EXPECT_EQ(record.proxy.gusid, "G-1");
    EXPECT_EQ(record.proxy.reconnectUrl, "https://broker.example/r");
    EXPECT_EQ(record.proxy.reconnectToken, "blowfish:00ff");
    EXPECT_EQ(record.proxy.serverId, kServer);
    const QUrl handed(record.rdpUrl);
    EXPECT_EQ(handed.host(), "127.0.0.1");
    EXPECT_EQ(handed.port(), 5123);
    EXPECT_EQ(handed.userName(), "alice");
    const QUrlQuery q(handed);
    EXPECT_FALSE(q.hasQueryItem("proxyWS"));
    EXPECT_FALSE(q.hasQueryItem("sslVerify"));
    EXPECT_EQ(q.queryItemValue("ursi"), "U-1");
    EXPECT_EQ(q.queryItemValue("workplaceName", QUrl::FullyDecoded), "Desk & Co");
    EXPECT_EQ(app().workplaceName(), "Desk & Co");
    EXPECT_EQ(app().supportUrl(), "https://help.example/x");
    EXPECT_EQ(record.bus.busId, "7");
    EXPECT_EQ(record.bus.transportId, "t-1");
    EXPECT_TRUE(app().isUsedKestravonBUS());
    EXPECT_EQ(log("IternalPaneProxy has been started!").size(), 1);
    EXPECT_EQ(log("ViewerApplication::startApp: YES").size(), 1);
    EXPECT_EQ(BaseSettings::protocolGroupName(), "RDP");
    EXPECT_EQ(BaseSettings::workplaceGroupName(), "b64:RGVzayAmIENv");
}

TEST_F(Application, GatewayCheckAndMissingGateway)
{
    // No sslVerify item: the gateway is checked all the same.
    startRdp("rdp://h:3389?proxyWS=wss://gw.example/ws");
    EXPECT_TRUE(record.proxy.sslVerify);
    EXPECT_TRUE(log("TLS certificate is not checked").isEmpty());
    app().stopRemoteDesktopSession();

    record = PartsRecord();
    startRdp("rdp://h:3389?proxyWS=wss://gw.example/ws&sslVerify=0");
    EXPECT_FALSE(record.proxy.sslVerify);
    EXPECT_EQ(log("[wsproxy] sslVerify=0: the gateway's TLS certificate is not checked").size(), 1);
    app().stopRemoteDesktopSession();

    record = PartsRecord();
    startRdp("rdp://h:3389?proxyWS=&kstvBusId=7");
    EXPECT_EQ(record.calls, (QStringList{"rdp"}));  // no transport id: no bus
    EXPECT_EQ(record.rdpUrl, "rdp://h:3389?proxyWS=&kstvBusId=7");
    EXPECT_EQ(log("proxyWS is missing in the URL").size(), 1);
}

TEST_F(Application, FailuresStopAtTheirPart)
{
    record.proxyAnswer = InViewerProxy::StartConnectionError;
    startRdp("rdp://h:3389?proxyWS=wss://gw.example/ws");
    EXPECT_EQ(record.calls, (QStringList{"proxy", "proxy-stop"}));
    EXPECT_EQ(log("Error starting wsProxy connection!").size(), 1);
    EXPECT_EQ(log("Show   MessageBox: Connection error: server unavailable ").size(), 1);
    EXPECT_EQ(log("ViewerApplication::startApp: NO").size(), 1);

    record = PartsRecord();
    record.proxyAnswer = InViewerProxy::StartError;
    SettingsMap s = spiceSettings();
    s["kestravon"]["proxy"] = "wss://gw.example/ws";
    startSpice(s);
    EXPECT_EQ(record.calls, (QStringList{"proxy", "proxy-stop"}));
    EXPECT_EQ(log("Show   MessageBox: Error starting tunnel to gateway!").size(), 1);

    record = PartsRecord();
    record.rdpAnswer = false;
    startRdp("rdp://h:3389");
    EXPECT_EQ(record.calls, (QStringList{"rdp"}));
    EXPECT_EQ(app().getSessionType(), SESSION_UNKNOWN);

    record = PartsRecord();
    record.spiceAnswer = false;
    startSpice(spiceSettings());
    EXPECT_EQ(log("Show   MessageBox: Initialization error.").size(), 1);

    record = PartsRecord();
    SettingsMap untyped = spiceSettings();
    untyped["virt-viewer"].remove("type");
    startSpice(untyped);
    EXPECT_TRUE(record.calls.isEmpty());
    EXPECT_EQ(log("protocol type: [EMPTY]").size(), 1);
}

TEST_F(Application, SpiceThroughTheProxy)
{
    struct Case { const char *name; QString tlsPort; QString portKey; QString attempts; int expectedAttempts; };
    const Case cases[] = {
        {"TLS port 0 means the plain port", "0", "port", "abc", 5},
        {"a TLS port takes the proxy's port", "5901", "tls-port", "0", 0},
    };
    for (const Case &c : cases) {
        record = PartsRecord();
        SettingsMap s = spiceSettings();
        s["virt-viewer"]["tls-port"] = c.tlsPort;
        s["kestravon"]["proxy"] = "wss://gw.example/ws";
        s["kestravon"]["ssl-verify"] = "";
        s["kestravon"]["reconnectionAttempts"] = c.attempts;
        startSpice(s);
        EXPECT_EQ(record.calls, (QStringList{"proxy", "spice"})) << c.name;
        EXPECT_TRUE(record.proxy.sslVerify) << c.name;
        EXPECT_EQ(record.spice.settings.value("virt-viewer").value("host"), "127.0.0.1") << c.name;
        EXPECT_EQ(record.spice.settings.value("virt-viewer").value(c.portKey), "5123") << c.name;
        EXPECT_EQ(record.spice.serverFqdn, "spice.example") << c.name;
        EXPECT_EQ(record.spice.reconnectAttempts, c.expectedAttempts) << c.name;
        EXPECT_EQ(record.spice.keepAliveSeconds, 15u) << c.name;
        app().stopRemoteDesktopSession();
    }
    EXPECT_EQ(BaseSettings::protocolGroupName(), "ORVA");
}

// The gateway is lost for good (the renewal of its URL gave up): the user
// reads why in a box, and the session ends.
TEST_F(Application, GatewayLostForGoodIsExplainedAndEndsTheSession)
{
    // Where a box is shown modally, it is answered.
    QTimer answerer;
    QObject::connect(&answerer, &QTimer::timeout, [] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget()))
            box->done(QMessageBox::Ok);
    });
    answerer.start(50);
    const QString text = "The connection to the gateway was lost and could not be restored. The session is closed.";
    struct Case { const char *name; bool rdp; };
    for (const Case &c : {Case{"SPICE", false}, Case{"RDP", true}}) {
        record = PartsRecord();
        TestLog::instance().mark();
        if (c.rdp) {
            startRdp("rdp://h:3389?proxyWS=wss://gw.example/ws");
        } else {
            SettingsMap s = spiceSettings();
            s["kestravon"]["proxy"] = "wss://gw.example/ws";
            startSpice(s);
        }
        ASSERT_TRUE(record.proxyLost) << c.name;
        record.proxyLost();
        EXPECT_EQ(log("Show   MessageBox: " + text).size(), 1) << c.name;
        EXPECT_EQ(log("Closed MessageBox: " + text).size(), 1) << c.name;
        EXPECT_TRUE(record.calls.contains(c.rdp ? "rdp-stop" : "spice-stop")) << record.calls.join(' ').toStdString();
        EXPECT_EQ(app().getSessionType(), SESSION_UNKNOWN) << c.name;
    }
}

TEST_F(Application, ActionsReachTheSessionsWindowsWhileItRuns)
{
    app().stateWidgetShowStatistic();
    app().spiceConnectClipboard();
    EXPECT_TRUE(record.calls.isEmpty()) << "no session: nothing";
    startSpice(spiceSettings());
    app().stateWidgetShowStatus();
    app().stateWidgetShowStatistic();
    app().spiceDisconnectClipboard();
    app().spiceConnectClipboard();
    app().copyFiles();
    EXPECT_EQ(record.calls,
              (QStringList{"spice", "state:0", "state:1", "clipboard:0", "clipboard:1", "copy-files"}));
    app().stopRemoteDesktopSession();
}

TEST_F(Application, StartSettingsApplied)
{
    struct Case { QString fullscreen; QString multimon; bool initialFullscreen; bool multimonMode; };
    const Case cases[] = {{"01", "abc", true, false}, {"true", "2", false, true}, {"", "0", false, false}};
    for (const Case &c : cases) {
        // initialFullscreen is never reset by the start settings; a fresh
        // value comes only with an RDP start.
        startRdp("rdp://h:3389");
        app().stopRemoteDesktopSession();
        SettingsMap s = spiceSettings();
        s["virt-viewer"]["fullscreen"] = c.fullscreen;
        s["kestravon"]["enable-multimon"] = c.multimon;
        s["kestravon"]["timeZoneRedirection"] = "3";
        s["kestravon"]["kerberosAuth"] = "x";
        s["kestravon"]["supportUrl"] = "help.example/no-scheme";
        app().applySettings(s);
        EXPECT_EQ(app().isInitialFullscreen(), c.initialFullscreen) << c.fullscreen.toStdString();
        EXPECT_EQ(app().isMultimonMode(), c.multimonMode) << c.multimon.toStdString();
        EXPECT_EQ(app().timeZoneRedirectionMode(), 3u);
        EXPECT_FALSE(app().isKerberosAuth());
        EXPECT_EQ(app().supportUrl(), QString());
        EXPECT_EQ(app().serverId(), kServer);
    }
    EXPECT_EQ(log("Invalid support URL [help.example/no-scheme]").size(), 3);
}

TEST_F(Application, StoreGroupsAndExpiredRedirections)
{
    {
        // The client's file ("Kestravon Client"), as the client writes it.
        QSettings client(ClientSettings().settings()->fileName(), QSettings::IniFormat);
        client.setValue("Servers/" + kServer + "/Name", "Broker");
    }
    BaseSettings::setServerGroupName(kServer);
    BaseSettings::setWorkplaceGroupName("b64:" + QString::fromLatin1(QByteArray("???").toBase64()));
    BaseSettings::setProtocolGroupName("ORVA");
    EXPECT_EQ(BaseSettings::workplaceGroupName(), "b64:Pz8-");
    UsbRedirectInfo old;
    old.id = "old";
    old.enabled = true;
    old.expiredAt = 1;
    UsbRedirectInfo kept = old;
    kept.id = "kept";
    kept.expiredAt = 0;
    UsbSettings().syncRedirectedInfoList({old, kept});
    ASSERT_EQ(UsbSettings().readRedirectedInfoList().size(), 2);

    SettingsMap s = spiceSettings();
    s["kestravon"]["workplaceName"] = "???";
    record = PartsRecord();
    startSpice(s);
    EXPECT_EQ(record.calls, (QStringList{"spice"}));
    const QVector<UsbRedirectInfo> left = UsbSettings().readRedirectedInfoList();
    ASSERT_EQ(left.size(), 1);
    EXPECT_EQ(left.first().id, "kept");
    EXPECT_EQ(log("[settings] init workplace group: b64:Pz8-").size(), 2);  // the test's own, then the start's
}

TEST_F(Application, MessageBoxesAndLogPath)
{
    app().applySettings(SettingsMap());
    std::unique_ptr<QMessageBox> box(app().createMessageBox(QMessageBox::Critical, "Unsupported protocol."));
    EXPECT_EQ(box->windowTitle(), "Kestravon Viewer");
    EXPECT_EQ(box->text(), "Unsupported protocol.");
    EXPECT_EQ(box->icon(), QMessageBox::Critical);
    EXPECT_FALSE(box->windowFlags() & Qt::WindowMinimizeButtonHint);
    SettingsMap s;
    s["kestravon"]["workplaceName"] = "Desk 1";
    app().applySettings(s);
    box.reset(app().createMessageBox(QMessageBox::Information, "x"));
    EXPECT_EQ(box->windowTitle(), "Desk 1");
    app().showInfoMessageBox("assembled at run time");
    EXPECT_EQ(log("Show   MessageBox: assembled at run time").size(), 1);
    EXPECT_EQ(log("Closed MessageBox: assembled at run time").size(), 1);

    EXPECT_STREQ(app().getLogFilename("/home/u/.config/Zelto"), "/home/u/.config/Zelto/logs/Kestravon Viewer.log");
    const std::string longFolder(5000, 'a');
    EXPECT_EQ(std::string(app().getLogFilename(longFolder.c_str())), longFolder.substr(0, 4095));

    TestLog::instance().mark();
    app().openSupportUrl();
    EXPECT_EQ(log("Empty support URL").size(), 1);
}

int main(int argc, char **argv)
{
    return runViewerAppTests(argc, argv, CliSettings(), recordingParts());
}

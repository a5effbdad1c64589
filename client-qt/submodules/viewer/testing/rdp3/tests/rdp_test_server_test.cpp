// The scripted RDP server against the viewer's FreeRDP engine: the engine
// connects, shows the painted picture, and each channel's server side sees
// what the client sends.

#include "engine_test_support.h"
#include "entrypoints.h"
#include "freerdp-thread.h"
#include "rdp_logs.h"
#include "rdp_test_server.h"

#include <gtest/gtest.h>
#include <testkit/testkit.h>
#include <testkit/skip.h>

#include <QCoreApplication>
#include <QSignalSpy>

#include <freerdp/client/channels.h>
#include <freerdp/client/cliprdr.h>
#include <freerdp/client/disp.h>
#include <freerdp/client/rail.h>
#include <freerdp/window.h>
#include <freerdp/event.h>
#include <winpr/collections.h>
#include <winpr/wlog.h>

#include <openssl/bio.h>

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <thread>

// FreeRDP makes the BIO methods of its sockets and of TLS once per process, on
// first use. This program stands in front of OpenSSL's maker of BIO methods: it
// counts what is made under each name and, in the fresh-process runs below, takes
// its time over FreeRDP's, so that two threads making one at the same moment
// cannot slip past each other unseen.
namespace {
std::mutex g_bioMethodsMutex;
std::map<std::string, int> g_bioMethodsMade;
const char *const kServerBioMethods[] = {"SimpleSocket", "BufferedSocket", "RdpTls"};
} // namespace

extern "C" BIO_METHOD *BIO_meth_new(int type, const char *name)
{
    using Maker = BIO_METHOD *(*)(int, const char *);
    static const Maker real = reinterpret_cast<Maker>(dlsym(RTLD_NEXT, "BIO_meth_new"));
    const std::string made = name ? name : "";
    if (getenv("KSTV_RDP_FIRST_CONNECTIONS_RUN")
        && std::find(std::begin(kServerBioMethods), std::end(kServerBioMethods), made) != std::end(kServerBioMethods))
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
        std::lock_guard<std::mutex> lock(g_bioMethodsMutex);
        ++g_bioMethodsMade[made];
    }
    return real(type, name);
}

namespace {

using rdptest::Bytes;
using rdptest::RdpTestServer;

// A small client side for the channels the engine leaves alone: it answers
// the clipboard's Monitor Ready and keeps the display control channel.
struct ScriptedClient
{
    std::mutex mutex;
    CliprdrClientContext *cliprdr = nullptr;
    DispClientContext *disp = nullptr;
    std::atomic<bool> dispCaps{false};
    std::vector<std::vector<uint32_t>> serverFormats;
    Bytes serverData;
    std::atomic<int> serverDataResponses{0};

    static ScriptedClient *&current()
    {
        static ScriptedClient *client = nullptr;
        return client;
    }

    static UINT monitorReady(CliprdrClientContext *ctx, const CLIPRDR_MONITOR_READY *)
    {
        CLIPRDR_GENERAL_CAPABILITY_SET general = {};
        general.capabilitySetType = CB_CAPSTYPE_GENERAL;
        general.capabilitySetLength = 12;
        general.version = CB_CAPS_VERSION_2;
        general.generalFlags = CB_USE_LONG_FORMAT_NAMES | CB_STREAM_FILECLIP_ENABLED | CB_FILECLIP_NO_FILE_PATHS;
        CLIPRDR_CAPABILITIES caps = {};
        caps.cCapabilitiesSets = 1;
        caps.capabilitySets = reinterpret_cast<CLIPRDR_CAPABILITY_SET *>(&general);
        ctx->ClientCapabilities(ctx, &caps);
        CLIPRDR_FORMAT formats[2] = {{CF_UNICODETEXT, nullptr}, {0xc0ff, const_cast<char *>("HTML Format")}};
        CLIPRDR_FORMAT_LIST list = {};
        list.common.msgType = CB_FORMAT_LIST;
        list.numFormats = 2;
        list.formats = formats;
        return ctx->ClientFormatList(ctx, &list);
    }
    static UINT serverFormatList(CliprdrClientContext *ctx, const CLIPRDR_FORMAT_LIST *list)
    {
        std::vector<uint32_t> ids;
        for (UINT32 i = 0; i < list->numFormats; ++i)
            ids.push_back(list->formats[i].formatId);
        {
            std::lock_guard<std::mutex> lock(current()->mutex);
            current()->serverFormats.push_back(ids);
        }
        CLIPRDR_FORMAT_LIST_RESPONSE response = {};
        response.common.msgType = CB_FORMAT_LIST_RESPONSE;
        response.common.msgFlags = CB_RESPONSE_OK;
        return ctx->ClientFormatListResponse(ctx, &response);
    }
    static UINT serverDataRequest(CliprdrClientContext *ctx, const CLIPRDR_FORMAT_DATA_REQUEST *request)
    {
        static const BYTE text[] = {'h', 0, 'i', 0, 0, 0};
        CLIPRDR_FORMAT_DATA_RESPONSE response = {};
        response.common.msgType = CB_FORMAT_DATA_RESPONSE;
        const bool ok = request->requestedFormatId == CF_UNICODETEXT;
        response.common.msgFlags = ok ? CB_RESPONSE_OK : CB_RESPONSE_FAIL;
        response.common.dataLen = ok ? sizeof(text) : 0;
        response.requestedFormatData = ok ? text : nullptr;
        return ctx->ClientFormatDataResponse(ctx, &response);
    }
    static UINT serverDataResponse(CliprdrClientContext *, const CLIPRDR_FORMAT_DATA_RESPONSE *response)
    {
        std::lock_guard<std::mutex> lock(current()->mutex);
        current()->serverData.assign(response->requestedFormatData,
                                     response->requestedFormatData + response->common.dataLen);
        ++current()->serverDataResponses;
        return CHANNEL_RC_OK;
    }
    static UINT dispCapsReceived(DispClientContext *, UINT32, UINT32, UINT32)
    {
        current()->dispCaps = true;
        return CHANNEL_RC_OK;
    }
    // RemoteApp: the handshake is answered with the client's own, then the program is started.
    RailClientContext *rail = nullptr;
    std::atomic<int> execResults{0};
    std::vector<std::pair<uint32_t, std::string>> windows;
    static UINT railServerHandshake(RailClientContext *ctx, const RAIL_HANDSHAKE_ORDER *)
    {
        RAIL_HANDSHAKE_ORDER handshake = {0x1db0};
        ctx->ClientHandshake(ctx, &handshake);
        RAIL_EXEC_ORDER exec = {};
        exec.flags = 0;
        exec.RemoteApplicationProgram = "||kit-app";
        exec.RemoteApplicationWorkingDir = "C:\\work";
        exec.RemoteApplicationArguments = "-x";
        return ctx->ClientExecute(ctx, &exec);
    }
    static UINT railExecResult(RailClientContext *, const RAIL_EXEC_RESULT_ORDER *)
    {
        ++current()->execResults;
        return CHANNEL_RC_OK;
    }
    static BOOL windowCreate(rdpContext *, const WINDOW_ORDER_INFO *info, const WINDOW_STATE_ORDER *state)
    {
        QString title = QString::fromUtf16(reinterpret_cast<const ushort *>(state->titleInfo.string),
                                           state->titleInfo.length / 2);
        std::lock_guard<std::mutex> lock(current()->mutex);
        current()->windows.emplace_back(info->windowId, title.toStdString());
        return TRUE;
    }
    static BOOL windowDelete(rdpContext *, const WINDOW_ORDER_INFO *info)
    {
        std::lock_guard<std::mutex> lock(current()->mutex);
        current()->windows.emplace_back(info->windowId, "deleted");
        return TRUE;
    }

    static void onChannelConnected(void *, const ChannelConnectedEventArgs *e)
    {
        ScriptedClient *self = current();
        if (!self)
            return;
        if (strcmp(e->name, CLIPRDR_SVC_CHANNEL_NAME) == 0) {
            auto *ctx = static_cast<CliprdrClientContext *>(e->pInterface);
            ctx->MonitorReady = &monitorReady;
            ctx->ServerFormatList = &serverFormatList;
            ctx->ServerFormatDataRequest = &serverDataRequest;
            ctx->ServerFormatDataResponse = &serverDataResponse;
            std::lock_guard<std::mutex> lock(self->mutex);
            self->cliprdr = ctx;
        } else if (strcmp(e->name, DISP_DVC_CHANNEL_NAME) == 0) {
            auto *ctx = static_cast<DispClientContext *>(e->pInterface);
            ctx->DisplayControlCaps = &dispCapsReceived;
            std::lock_guard<std::mutex> lock(self->mutex);
            self->disp = ctx;
        } else if (strcmp(e->name, "rail") == 0) {
            auto *ctx = static_cast<RailClientContext *>(e->pInterface);
            ctx->ServerHandshake = &railServerHandshake;
            ctx->ServerExecuteResult = &railExecResult;
            ctx->custom = self; // the channel calls back only with one set
            std::lock_guard<std::mutex> lock(self->mutex);
            self->rail = ctx;
        }
    }
};

class RdpTestServerTest : public ::testing::Test
{
protected:
    explicit RdpTestServerTest(const RdpTestServer::Options &options = {}) : m_server(options) {}
    void SetUp() override
    {
        if (testkit::findProgram("openssl").empty())
            TESTKIT_SKIP_MISSING_TOOL() << "openssl";
        ASSERT_TRUE(m_server.start());
        m_server.exportClientEnvironment();
        ScriptedClient::current() = &m_client;
    }
    void TearDown() override
    {
        stopEngine();
        m_server.stop();
        ScriptedClient::current() = nullptr;
    }

    void stopEngine() { rdptest::stopEngine(m_thread, m_engine); }

    // Connects the engine with @p extra arguments and waits for the first picture.
    ::testing::AssertionResult connect(const QStringList &extra = {}, const QString &security = QStringLiteral("/sec:tls"))
    {
        m_engine = std::make_unique<EntryPoints>();
        RdpUrl::ArgumentList args;
        args.set(QStringLiteral("/u:kstv"), RdpUrl::ArgumentList::KeepPosition);
        args.set(QStringLiteral("/p:Secret-42"), RdpUrl::ArgumentList::KeepPosition);
        args.set(security, RdpUrl::ArgumentList::KeepPosition);
        args.set(QStringLiteral("/size:640x480"), RdpUrl::ArgumentList::KeepPosition);
        for (const QString &a : extra)
            args.set(a, RdpUrl::ArgumentList::KeepPosition);
        args.set(QStringLiteral("/v:127.0.0.1:%1").arg(m_server.port()), RdpUrl::ArgumentList::MoveToEnd);
        if (!m_engine->setArguments(args))
            return ::testing::AssertionFailure() << "arguments refused";
        PubSub_SubscribeChannelConnected(m_engine->context()->pubSub, &ScriptedClient::onChannelConnected);
        m_engine->context()->update->window->WindowCreate = &ScriptedClient::windowCreate;
        m_engine->context()->update->window->WindowDelete = &ScriptedClient::windowDelete;
        m_thread = std::make_unique<FreeRDPThread>();
        m_engine->moveToThread(m_thread.get());
        QObject::connect(m_engine.get(), &EntryPoints::primaryImageCreated, m_engine.get(),
                         [this](const QImage &image) {
                             std::lock_guard<std::mutex> lock(m_frameMutex);
                             m_frame = image.copy();
                         }, Qt::DirectConnection);
        QObject::connect(m_engine.get(), &EntryPoints::primaryImageInvalidated, m_engine.get(),
                         [this](int x, int y, const QImage &part) {
                             std::lock_guard<std::mutex> lock(m_frameMutex);
                             if (m_frame.isNull())
                                 return;
                             for (int row = 0; row < part.height(); ++row)
                                 if (y + row < m_frame.height())
                                     memcpy(m_frame.scanLine(y + row) + 4 * x, part.constScanLine(row),
                                            size_t(std::min(part.width(), m_frame.width() - x)) * 4);
                         }, Qt::DirectConnection);
        QSignalSpy failed(m_thread.get(), &FreeRDPThread::connectFailed);
        m_thread->start(m_engine->instance());
        if (!RdpTestServer::waitUntil([&] { return showsServerImage() || !failed.isEmpty(); },
                                      std::chrono::seconds(60)))
            return ::testing::AssertionFailure() << "no picture";
        if (!failed.isEmpty())
            return ::testing::AssertionFailure() << "connection failed " << std::hex << failed.first().first().toUInt();
        return ::testing::AssertionSuccess();
    }

    bool showsServerImage()
    {
        std::lock_guard<std::mutex> lock(m_frameMutex);
        return !m_frame.isNull() && m_frame.convertToFormat(QImage::Format_RGB32) == m_server.image();
    }

    RdpTestServer m_server;
    ScriptedClient m_client;
    std::unique_ptr<EntryPoints> m_engine;
    std::unique_ptr<FreeRDPThread> m_thread;
    std::mutex m_frameMutex;
    QImage m_frame;
};

TEST_F(RdpTestServerTest, EngineShowsThePaintedPictureAndARepaint)
{
    ASSERT_TRUE(connect());
    EXPECT_EQ(m_server.connections(), 1);
    EXPECT_TRUE(m_server.activated());
    EXPECT_EQ(m_server.clientDesktopSize(), QSize(640, 480));
    EXPECT_EQ(m_server.logon().first, "kstv");

    QImage other = RdpTestServer::testPattern(QSize(800, 600)).mirrored(true, false);
    ASSERT_TRUE(m_server.paint(other));
    EXPECT_TRUE(RdpTestServer::waitUntil([&] { return showsServerImage(); }));
}

TEST_F(RdpTestServerTest, ClipboardBothWays)
{
    ASSERT_TRUE(connect({QStringLiteral("+clipboard")}));
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return !m_server.cliprdr().clientFormatLists().empty(); }));
    EXPECT_TRUE(m_server.cliprdr().ready());
    EXPECT_TRUE(m_server.cliprdr().clientGeneralFlags() & CB_USE_LONG_FORMAT_NAMES);
    const std::vector<rdptest::CliprdrHook::Format> expected = {{CF_UNICODETEXT, ""}, {0xc0ff, "HTML Format"}};
    EXPECT_EQ(m_server.cliprdr().clientFormatLists().front(), expected);

    // The server asks for the client's text, then offers its own and answers the client's request.
    ASSERT_TRUE(m_server.cliprdr().requestData(CF_UNICODETEXT));
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return !m_server.cliprdr().dataResponses().empty(); }));
    const auto response = m_server.cliprdr().dataResponses().front();
    EXPECT_TRUE(response.ok);
    EXPECT_EQ(response.data, (Bytes{'h', 0, 'i', 0, 0, 0}));

    m_server.cliprdr().setData(CF_UNICODETEXT, {'o', 0, 'k', 0, 0, 0});
    ASSERT_TRUE(m_server.cliprdr().sendFormatList({{CF_UNICODETEXT, ""}}));
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return m_server.cliprdr().formatListResponses() >= 1; }));
    {
        std::lock_guard<std::mutex> lock(m_client.mutex);
        ASSERT_EQ(m_client.serverFormats.size(), 1u);
        EXPECT_EQ(m_client.serverFormats.front(), std::vector<uint32_t>{CF_UNICODETEXT});
    }
    CLIPRDR_FORMAT_DATA_REQUEST request = {};
    request.common.msgType = CB_FORMAT_DATA_REQUEST;
    request.requestedFormatId = CF_UNICODETEXT;
    ASSERT_EQ(m_client.cliprdr->ClientFormatDataRequest(m_client.cliprdr, &request), CHANNEL_RC_OK);
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return m_client.serverDataResponses > 0; }));
    std::lock_guard<std::mutex> lock(m_client.mutex);
    EXPECT_EQ(m_client.serverData, (Bytes{'o', 0, 'k', 0, 0, 0}));
    EXPECT_EQ(m_server.cliprdr().dataRequests(), std::vector<uint32_t>{CF_UNICODETEXT});
}

TEST_F(RdpTestServerTest, DisplayControlRecordsTheLayout)
{
    ASSERT_TRUE(connect({QStringLiteral("/dynamic-resolution")}));
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return m_server.disp().opened() && m_client.dispCaps; }));
    DISPLAY_CONTROL_MONITOR_LAYOUT monitors[2] = {};
    monitors[0] = {DISPLAY_CONTROL_MONITOR_PRIMARY, 0, 0, 1024, 768, 0, 0, 0, 100, 100};
    monitors[1] = {0, 1024, 0, 800, 600, 0, 0, 0, 100, 100};
    ASSERT_EQ(m_client.disp->SendMonitorLayout(m_client.disp, 2, monitors), CHANNEL_RC_OK);
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return !m_server.disp().layouts().empty(); }));
    const auto layout = m_server.disp().layouts().front();
    ASSERT_EQ(layout.size(), 2u);
    EXPECT_EQ(layout[0].flags, 1u);
    EXPECT_EQ(layout[0].width, 1024u);
    EXPECT_EQ(layout[1].left, 1024);
    EXPECT_EQ(layout[1].height, 600u);
}

TEST_F(RdpTestServerTest, DynamicChannelsOpenEchoAndRefuse)
{
    ASSERT_TRUE(connect({QStringLiteral("/echo")}));
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return m_server.dynamicChannels().ready(); }));
    auto &dvc = m_server.dynamicChannels();
    ASSERT_TRUE(dvc.open("ECHO"));
    ASSERT_TRUE(dvc.open("KSTV_NOBODY"));
    ASSERT_TRUE(RdpTestServer::waitUntil([&] {
        return dvc.state("ECHO") == rdptest::DynamicChannelsHook::State::Open
            && dvc.state("KSTV_NOBODY") != rdptest::DynamicChannelsHook::State::Pending;
    }));
    EXPECT_EQ(dvc.state("KSTV_NOBODY"), rdptest::DynamicChannelsHook::State::Refused);
    ASSERT_TRUE(dvc.write("ECHO", {1, 2, 3, 4}));
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return !dvc.received("ECHO").empty(); }));
    EXPECT_EQ(dvc.received("ECHO").front(), (Bytes{1, 2, 3, 4}));
    EXPECT_TRUE(dvc.close("ECHO"));
    EXPECT_EQ(dvc.state("ECHO"), rdptest::DynamicChannelsHook::State::ClosedByServer);
}

TEST_F(RdpTestServerTest, DriveIsAnnouncedAndServesAFile)
{
    testkit::TempDir share("kstv-rdp-test-drive");
    ASSERT_TRUE(testkit::writeFile(share.file("hello.txt"), "hello drive"));
    ASSERT_TRUE(connect({QStringLiteral("/drive:kitshare,%1").arg(QString::fromStdString(share.path()))}));
    auto &rdpdr = m_server.rdpdr();
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return !rdpdr.devices().empty(); }));
    EXPECT_TRUE(rdpdr.ready());
    const auto device = rdpdr.devices().front();
    EXPECT_EQ(device.type, rdptest::RdpdrHook::Filesystem);
    EXPECT_EQ(device.dosName, "kitshare");

    const uint32_t create = rdpdr.create(device.id, "\\hello.txt", 0x00120089 /* read */);
    ASSERT_NE(create, 0u);
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return rdpdr.completion(create).has_value(); }));
    const auto created = *rdpdr.completion(create);
    ASSERT_EQ(created.ioStatus, 0u);
    const uint32_t fileId = rdptest::RdpdrHook::fileIdOf(created);
    const uint32_t read = rdpdr.read(device.id, fileId, 6, 5);
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return rdpdr.completion(read).has_value(); }));
    const auto data = rdpdr.completion(read)->data;
    ASSERT_GE(data.size(), 9u);
    EXPECT_EQ(std::string(data.begin() + 4, data.begin() + 9), "drive");
    const uint32_t close = rdpdr.closeFile(device.id, fileId);
    EXPECT_TRUE(RdpTestServer::waitUntil([&] { return rdpdr.completion(close).has_value(); }));
}

TEST_F(RdpTestServerTest, RemoteAppHandshakeExecAndWindowOrders)
{
    ASSERT_TRUE(connect({QStringLiteral("/app:program:||kit-app")}));
    auto &rail = m_server.rail();
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return rail.handshaken() && !rail.execs().empty(); }));
    const auto exec = rail.execs().front();
    EXPECT_EQ(exec.program, "||kit-app");
    EXPECT_EQ(exec.workingDir, "C:\\work");
    EXPECT_EQ(exec.arguments, "-x");
    ASSERT_TRUE(rail.sendExecResult(0, 0, 0, "kit-app"));
    EXPECT_TRUE(RdpTestServer::waitUntil([&] { return m_client.execResults > 0; }));

    rdptest::RailHook::Window window;
    window.id = 0x42;
    window.title = "Kit window";
    window.left = 10;
    window.top = 20;
    window.width = 300;
    window.height = 200;
    ASSERT_TRUE(rail.createWindow(window));
    ASSERT_TRUE(rail.deleteWindow(0x42));
    ASSERT_TRUE(RdpTestServer::waitUntil([&] {
        std::lock_guard<std::mutex> lock(m_client.mutex);
        return m_client.windows.size() >= 2;
    }));
    std::lock_guard<std::mutex> lock(m_client.mutex);
    EXPECT_EQ(m_client.windows[0], (std::pair<uint32_t, std::string>(0x42, "Kit window")));
    EXPECT_EQ(m_client.windows[1], (std::pair<uint32_t, std::string>(0x42, "deleted")));
}

TEST_F(RdpTestServerTest, DroppedClientEndsTheEngineAndANewOneConnects)
{
    ASSERT_TRUE(connect());
    m_thread->setReconnectAttemptsCount(0);  // a drop would be reconnected otherwise
    QSignalSpy disconnected(m_thread.get(), &FreeRDPThread::disconnected);
    ASSERT_TRUE(m_server.dropClient());
    EXPECT_TRUE(RdpTestServer::waitUntil([&] { return !disconnected.isEmpty(); }));
    EXPECT_FALSE(m_server.activated());
    stopEngine();
    {
        std::lock_guard<std::mutex> lock(m_frameMutex);
        m_frame = QImage();
    }
    ASSERT_TRUE(connect());
    EXPECT_EQ(m_server.connections(), 2);
}

// FreeRDP's RDP core names its connection in each line it logs, through one
// logger of the whole process; the server's peer and the engine share it here.
// Once the server has ended its peer, a line of the engine's side still reads
// a name that is alive.
TEST_F(RdpTestServerTest, RdpCoreLinesAfterTheServersPeerEndedReadANameStillAlive)
{
    ASSERT_TRUE(connect());
    m_thread->setReconnectAttemptsCount(0);
    QSignalSpy disconnected(m_thread.get(), &FreeRDPThread::disconnected);
    ASSERT_TRUE(m_server.dropClient());
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return !disconnected.isEmpty(); }));
    wLog *core = WLog_Get("com.freerdp.core.rdp");
    ASSERT_NE(core, nullptr);
    WLog_Print(core, WLOG_WARN, "a line of the engine's side after the server's peer ended");
}

// A task the server thread does not take up in time is dropped: it never
// runs later, on the frame of a caller that gave up waiting.
TEST_F(RdpTestServerTest, ATaskNotTakenUpInTimeNeverRuns)
{
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<bool> busy{false};
    std::thread holder([&] {
        m_server.runOnServer([&] {
            busy = true;
            gate.wait();
            return true;
        });
    });
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return busy.load(); }));
    auto ranLate = std::make_shared<std::atomic<bool>>(false);
    EXPECT_FALSE(m_server.runOnServer([ranLate] { return *ranLate = true; }, std::chrono::milliseconds(100)));
    release.set_value();
    holder.join();
    // Tasks run in order: once a later one ran, the dropped one had its turn.
    EXPECT_TRUE(m_server.runOnServer([] { return true; }));
    EXPECT_FALSE(*ranLate) << "the dropped task ran after its caller left";
}

RdpTestServer::Options nlaOptions()
{
    RdpTestServer::Options options;
    options.nla = true;
    return options;
}

class RdpTestServerNla : public RdpTestServerTest
{
protected:
    RdpTestServerNla() : RdpTestServerTest(nlaOptions()) {}
};

TEST_F(RdpTestServerNla, AcceptsTheAccountOverNla)
{
    ASSERT_TRUE(connect({}, QStringLiteral("/sec:nla")));
    EXPECT_EQ(m_server.logon().first, "kstv");
}

TEST_F(RdpTestServerNla, RefusesAWrongPassword)
{
    m_engine = std::make_unique<EntryPoints>();
    RdpUrl::ArgumentList args;
    for (const char *a : {"/u:kstv", "/p:wrong", "/sec:nla"})
        args.set(QString::fromLatin1(a), RdpUrl::ArgumentList::KeepPosition);
    args.set(QStringLiteral("/v:127.0.0.1:%1").arg(m_server.port()), RdpUrl::ArgumentList::MoveToEnd);
    ASSERT_TRUE(m_engine->setArguments(args));
    m_thread = std::make_unique<FreeRDPThread>();
    QSignalSpy failed(m_thread.get(), &FreeRDPThread::connectFailed);
    m_thread->start(m_engine->instance());
    ASSERT_TRUE(m_thread->wait(60000));
    QCoreApplication::processEvents();
    EXPECT_EQ(failed.size(), 1);
    EXPECT_FALSE(m_server.activated());
}

// The scripted server runs in the test program beside the engine it serves, so a
// program's first connection starts its TLS on both sides at once. Each run is a
// fresh process: the engine shows the server's picture, and FreeRDP's process-wide
// BIO methods of the server's side were each made once (two threads making one at
// once left one of them with a method whose functions were not set yet: the
// server's TLS accept then crashed on a missing SSL object).
TEST(RdpTestServerFirstConnections, StartTogetherInAFreshProcess)
{
    if (testkit::findProgram("openssl").empty())
        TESTKIT_SKIP_MISSING_TOOL() << "openssl";
    if (qEnvironmentVariableIsSet("KSTV_RDP_FIRST_CONNECTIONS_RUN")) {
        RdpTestServer server;
        ASSERT_TRUE(server.start());
        server.exportClientEnvironment();
        auto engine = std::make_unique<EntryPoints>();
        RdpUrl::ArgumentList args;
        for (const char *a : {"/u:kstv", "/p:Secret-42", "/sec:tls", "/size:320x240"})
            args.set(QString::fromLatin1(a), RdpUrl::ArgumentList::KeepPosition);
        args.set(QStringLiteral("/v:127.0.0.1:%1").arg(server.port()), RdpUrl::ArgumentList::MoveToEnd);
        ASSERT_TRUE(engine->setArguments(args));
        auto thread = std::make_unique<FreeRDPThread>();
        engine->moveToThread(thread.get());
        std::atomic<bool> shown{false}, failed{false};
        QObject::connect(engine.get(), &EntryPoints::primaryImageCreated, engine.get(), [&shown] { shown = true; },
                         Qt::DirectConnection);
        QObject::connect(thread.get(), &FreeRDPThread::connectFailed, thread.get(), [&failed] { failed = true; },
                         Qt::DirectConnection);
        thread->start(engine->instance());
        EXPECT_TRUE(RdpTestServer::waitUntil([&] { return shown || failed; }, std::chrono::seconds(60)));
        EXPECT_TRUE(shown) << (failed ? "the connection failed" : "no picture");
        rdptest::stopEngine(thread, engine);
        server.stop();
        std::lock_guard<std::mutex> lock(g_bioMethodsMutex);
        for (const char *name : kServerBioMethods)
            EXPECT_EQ(g_bioMethodsMade[name], 1) << name;
        return;
    }
    testkit::TempDir dir("kstv-rdp-first-connections");
    for (int run = 0; run < 3; ++run) {
        testkit::ChildProcess::Options options;
        options.env = {{"KSTV_RDP_FIRST_CONNECTIONS_RUN", "1"}};
        std::string out;
        ASSERT_EQ(testkit::runSelf("RdpTestServerFirstConnections.*", options, dir.path(), std::chrono::seconds(150), &out), 0)
            << "run " << run << ":\n" << out;
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (!getenv("KIT_CONSOLE_LOG")) init_rdp_log();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

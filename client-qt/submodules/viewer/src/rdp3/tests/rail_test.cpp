// RemoteApp's client side against the scripted RDP server: the handshake and
// the program start, window orders turned into window signals with the
// application-id filter, the client PDUs the window manager asks for, and the
// connection closing by itself when the application's windows are gone.

#include "entrypoints.h"
#include "freerdp-thread.h"
#include "rail.h"
#include "rail_channel.h"
#include "rdp_logs.h"
#include "rdp_test_server.h"

#include <gtest/gtest.h>
#include <testkit/testkit.h>
#include <testkit/skip.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QSignalSpy>
#include <QThread>

#include <freerdp/rail.h>
#include <freerdp/window.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <set>
#include <cstdlib>

namespace {

using rdptest::Bytes;
using rdptest::RdpTestServer;

void put32(Bytes &b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(uint8_t(v >> (8 * i)));
}

// What the Rail reported, on the test thread.
struct Record
{
    QString what;
    int id = 0;
    QVariantList args;
};

class RailTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (testkit::findProgram("openssl").empty())
            TESTKIT_SKIP_MISSING_TOOL() << "openssl";
        ASSERT_TRUE(m_server.start());
        m_server.exportClientEnvironment();
    }
    void TearDown() override
    {
        if (m_thread)
            m_thread->stop();
        m_thread.reset();
        m_channel.reset();
        m_engine.reset();
        m_server.stop();
    }

    ::testing::AssertionResult connect(const QStringList &extra)
    {
        m_engine = std::make_unique<EntryPoints>();
        RdpUrl::ArgumentList args;
        args.set(QStringLiteral("/u:kstv"), RdpUrl::ArgumentList::KeepPosition);
        args.set(QStringLiteral("/p:Secret-42"), RdpUrl::ArgumentList::KeepPosition);
        args.set(QStringLiteral("/sec:tls"), RdpUrl::ArgumentList::KeepPosition);
        args.set(QStringLiteral("/size:800x600"), RdpUrl::ArgumentList::KeepPosition);
        for (const QString &a : extra)
            args.set(a, RdpUrl::ArgumentList::KeepPosition);
        args.set(QStringLiteral("/v:127.0.0.1:%1").arg(m_server.port()), RdpUrl::ArgumentList::MoveToEnd);
        if (!m_engine->setArguments(args))
            return ::testing::AssertionFailure() << "arguments refused";
        m_channel = std::make_unique<RailChannel>();
        m_channel->setScreenWorkAreas({QRect(0, 0, 800, 560), QRect(800, 0, 1024, 738)});
        m_channel->attach(m_engine.get());
        QObject::connect(m_channel.get(), &RailChannel::railConnected, m_channel.get(),
                         [this](Rail *rail) { wire(rail); }, Qt::DirectConnection);
        m_thread = std::make_unique<FreeRDPThread>();
        m_engine->moveToThread(m_thread.get());
        m_disconnected = std::make_unique<QSignalSpy>(m_thread.get(), &FreeRDPThread::disconnected);
        m_thread->start(m_engine->instance());
        if (!RdpTestServer::waitUntil([&] { return m_rail.load() && m_server.rail().handshaken(); },
                                      std::chrono::seconds(60)))
            return ::testing::AssertionFailure() << "no rail handshake";
        return ::testing::AssertionSuccess();
    }

    // Runs on the FreeRDP thread as the channel connects.
    void wire(Rail *rail)
    {
        auto add = [this](const QString &what, int id, QVariantList args = {}) {
            m_records.push_back({what, id, std::move(args)});
        };
        QObject *ctx = &m_receiver;
        QObject::connect(rail, &Rail::windowCreated, ctx,
                         [add](int id, Qt::WindowFlags flags, uint style, uint show, QRect g, QMargins m) {
                             add(QStringLiteral("created"), id,
                                 {int(flags), style, show, g, m.left(), m.top(), m.right(), m.bottom()});
                         });
        QObject::connect(rail, &Rail::windowUpdated, ctx, [add](int id, uint show, QRect g, QMargins) {
            add(QStringLiteral("updated"), id, {show, g});
        });
        QObject::connect(rail, &Rail::windowDeleted, ctx, [add](int id) { add(QStringLiteral("deleted"), id); });
        QObject::connect(rail, &Rail::windowTitleChanged, ctx,
                         [add](int id, QString t) { add(QStringLiteral("title"), id, {t}); });
        QObject::connect(rail, &Rail::windowShowStateChanged, ctx,
                         [add](int id, uint s) { add(QStringLiteral("show"), id, {s}); });
        QObject::connect(rail, &Rail::windowFlagsChanged, ctx, [add](int id, Qt::WindowFlags f, uint style) {
            add(QStringLiteral("flags"), id, {int(f), style});
        });
        QObject::connect(rail, &Rail::arcBegan, ctx, [add] { add(QStringLiteral("arcBegan"), 0); });
        QObject::connect(rail, &Rail::arcCompleted, ctx, [add] { add(QStringLiteral("arcCompleted"), 0); });
        QObject::connect(rail, &Rail::desktopNonMonitored, ctx,
                         [add] { add(QStringLiteral("nonMonitored"), 0); });
        QObject::connect(rail, &Rail::activeWindowIdChanged, ctx,
                         [add](int id) { add(QStringLiteral("active"), id); });
        QObject::connect(rail, &Rail::zOrderChanged, ctx, [add](QVector<int> ids, bool done) {
            QVariantList l;
            for (int i : ids)
                l << i;
            l << done;
            add(QStringLiteral("zorder"), 0, l);
        });
        QObject::connect(rail, &Rail::localMoveSizeRecieved, ctx, [add](int id, bool start, int type, int, int) {
            add(QStringLiteral("moveSize"), id, {start, type});
        });
        QObject::connect(rail, &Rail::minMaxInfoRecieved, ctx,
                         [add](int id, int, int, int, int, int minW, int minH, int maxW, int maxH) {
                             add(QStringLiteral("minMax"), id, {minW, minH, maxW, maxH});
                         });
        QObject::connect(rail, &Rail::executeOkResultRecieved, ctx, [add] { add(QStringLiteral("execOk"), 0); });
        QObject::connect(rail, &Rail::executeBadResultRecieved, ctx,
                         [add] { add(QStringLiteral("execBad"), 0); });
        m_rail = rail;
    }

    // Calls @p fn on the FreeRDP thread, where the Rail lives, and waits for it.
    void onRail(std::function<void(Rail *)> fn)
    {
        Rail *rail = m_rail.load();
        ASSERT_NE(rail, nullptr);
        QMetaObject::invokeMethod(rail, [rail, fn] { fn(rail); }, Qt::BlockingQueuedConnection);
    }

    QList<Record> recordsOf(const QString &what) const
    {
        QList<Record> out;
        for (const Record &r : m_records)
            if (r.what == what)
                out << r;
        return out;
    }
    bool waitFor(const QString &what, int count = 1)
    {
        return RdpTestServer::waitUntil([&] { return recordsOf(what).size() >= count; });
    }

    RdpTestServer m_server;
    std::unique_ptr<EntryPoints> m_engine;
    std::unique_ptr<RailChannel> m_channel;
    std::unique_ptr<FreeRDPThread> m_thread;
    std::unique_ptr<QSignalSpy> m_disconnected;
    std::atomic<Rail *> m_rail{nullptr};
    QObject m_receiver;
    QList<Record> m_records;
};

rdptest::RailHook::Window window(uint32_t id, const std::string &title, int left, int top, uint32_t style = 0x14CF0000)
{
    rdptest::RailHook::Window w;
    w.id = id;
    w.title = title;
    w.left = left;
    w.top = top;
    w.width = 300;
    w.height = 200;
    w.style = style;
    return w;
}

TEST_F(RailTest, HandshakeAnnouncesTheClientAndStartsTheProgram)
{
    ASSERT_TRUE(connect({QStringLiteral("/app:program:||notepad,cmd:readme.txt")}));
    auto &rail = m_server.rail();
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return !rail.execs().empty(); }));
    EXPECT_EQ(rail.execs().front().program, "||notepad");
    EXPECT_EQ(rail.execs().front().arguments, "readme.txt");
    ASSERT_EQ(rail.clientStatusFlags().size(), 1u);
    EXPECT_EQ(rail.clientStatusFlags().front() & ~0x2u, 0x2D5u);
    // The system parameters come one per PDU: drag full windows, keyboard cues, keyboard
    // preference, button swap and high contrast; no work area before the desktop. Debian's
    // server library reads the high-contrast PDU's flags (0x7E) where the parameter code
    // belongs, so that one is recognised by either value.
    std::set<uint32_t> params;
    for (const auto &p : rail.sysparams())
        params.insert(p.param == 0x7E ? uint32_t(SPI_SET_HIGH_CONTRAST) : p.param);
    EXPECT_EQ(rail.sysparams().size(), 5u);
    EXPECT_EQ(params, (std::set<uint32_t>{SPI_SET_DRAG_FULL_WINDOWS, SPI_SET_KEYBOARD_CUES, SPI_SET_KEYBOARD_PREF,
                                          SPI_SET_MOUSE_BUTTON_SWAP, SPI_SET_HIGH_CONTRAST}));

    ASSERT_TRUE(rail.sendExecResult(0, 3, 2, "notepad"));
    ASSERT_TRUE(waitFor(QStringLiteral("execBad")));
    EXPECT_TRUE(recordsOf(QStringLiteral("execOk")).isEmpty());
}

TEST_F(RailTest, WindowOrdersBecomeWindowSignalsForAcceptedApplications)
{
    ASSERT_TRUE(connect({QStringLiteral("/app:program:||notepad")}));
    auto &rail = m_server.rail();
    rail.setApplicationId(0x77, "C:\\Windows\\System32\\LOGONUI.EXE");

    ASSERT_TRUE(rail.createWindow(window(0x42, "Notepad", 40, 30)));
    ASSERT_TRUE(rail.createWindow(window(0x77, "Sign in", 0, 0)));
    // A popup with a system menu that stays on top.
    auto popup = window(0x43, "Find", 100, 120, 0x94C80000);
    popup.extendedStyle = 0x8;
    ASSERT_TRUE(rail.createWindow(popup));
    ASSERT_TRUE(waitFor(QStringLiteral("created"), 2));
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return rail.appIdRequests().size() >= 3; }));

    const auto created = recordsOf(QStringLiteral("created"));
    ASSERT_EQ(created.size(), 2);
    EXPECT_EQ(created[0].id, 0x42);
    EXPECT_EQ(created[0].args[0].toInt(), int(Qt::Window | Qt::FramelessWindowHint));
    EXPECT_EQ(created[0].args[1].toUInt(), 0x14CF0000u);
    EXPECT_EQ(created[0].args[2].toUInt(), 5u);
    EXPECT_EQ(created[0].args[3].toRect(), QRect(40, 30, 300, 200));
    EXPECT_EQ(created[0].args[4].toInt(), -1); // no margins sent
    EXPECT_EQ(created[1].id, 0x43);
    EXPECT_EQ(created[1].args[0].toInt(), int(Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint));
    const auto titles = recordsOf(QStringLiteral("title"));
    ASSERT_EQ(titles.size(), 2);
    EXPECT_EQ(titles[0].args[0].toString(), QStringLiteral("Notepad"));

    // A title alone, a move by the server, a show state alone.
    ASSERT_TRUE(rail.updateWindowTitle(0x42, "Notepad - readme.txt"));
    Bytes offset;
    put32(offset, 500);
    put32(offset, 260);
    ASSERT_TRUE(rail.sendWindowOrder(WINDOW_ORDER_TYPE_WINDOW | WINDOW_ORDER_FIELD_WND_OFFSET, 0x42, offset));
    ASSERT_TRUE(rail.sendWindowOrder(WINDOW_ORDER_TYPE_WINDOW | WINDOW_ORDER_FIELD_SHOW, 0x42, Bytes{2}));
    ASSERT_TRUE(rail.updateWindowTitle(0x77, "still hidden"));
    ASSERT_TRUE(waitFor(QStringLiteral("show"), 3));
    EXPECT_EQ(recordsOf(QStringLiteral("title")).last().args[0].toString(), QStringLiteral("Notepad - readme.txt"));
    const auto updated = recordsOf(QStringLiteral("updated"));
    ASSERT_EQ(updated.size(), 1);
    EXPECT_EQ(updated[0].args[1].toRect(), QRect(500, 260, 300, 200));
    EXPECT_EQ(recordsOf(QStringLiteral("show")).last().args[0].toUInt(), 2u);
    for (const Record &r : m_records)
        EXPECT_NE(r.id, 0x77) << r.what.toStdString();

    // The desktop: a synchronization cycle with the z-order and the active window; the
    // client answers the completed cycle with its work areas.
    ASSERT_TRUE(rail.sendDesktopOrder(0x8 | 0x4 | 0x10 | 0x20, 0x43, {0x43, 0x42}));
    ASSERT_TRUE(waitFor(QStringLiteral("zorder")));
    QStringList order;
    for (const Record &r : m_records)
        if (r.what == QLatin1String("arcBegan") || r.what == QLatin1String("arcCompleted")
            || r.what == QLatin1String("active") || r.what == QLatin1String("zorder"))
            order << r.what;
    EXPECT_EQ(order, (QStringList{QStringLiteral("arcBegan"), QStringLiteral("arcCompleted"),
                                  QStringLiteral("active"), QStringLiteral("zorder")}));
    EXPECT_EQ(recordsOf(QStringLiteral("zorder")).front().args, (QVariantList{0x43, 0x42, true}));
    EXPECT_EQ(recordsOf(QStringLiteral("active")).front().id, 0x43);
    ASSERT_TRUE(RdpTestServer::waitUntil([&] {
        int areas = 0;
        for (const auto &p : rail.sysparams())
            areas += p.param == 0x002F; // SPI_SETWORKAREA
        return areas >= 2;
    }));
    std::vector<std::array<int, 4>> areas;
    for (const auto &p : rail.sysparams())
        if (p.param == 0x002F)
            areas.push_back({p.left, p.top, p.right, p.bottom});
    EXPECT_EQ(areas, (std::vector<std::array<int, 4>>{{0, 0, 800, 560}, {800, 0, 1824, 738}}));

    // The server's local move/size and min/max info.
    ASSERT_TRUE(rail.sendLocalMoveSize(0x42, true, 9, 100, 10));
    ASSERT_TRUE(rail.sendMinMaxInfo(0x42, 120, 80, 1600, 1200));
    ASSERT_TRUE(waitFor(QStringLiteral("minMax")));
    EXPECT_EQ(recordsOf(QStringLiteral("moveSize")).front().args, (QVariantList{true, 9}));
    EXPECT_EQ(recordsOf(QStringLiteral("minMax")).front().args, (QVariantList{120, 80, 1600, 1200}));
}

TEST_F(RailTest, ClientPdusReachTheServer)
{
    ASSERT_TRUE(connect({QStringLiteral("/app:program:||notepad")}));
    auto &rail = m_server.rail();
    ASSERT_TRUE(rail.createWindow(window(0x42, "Notepad", 40, 30)));
    ASSERT_TRUE(waitFor(QStringLiteral("created")));
    onRail([](Rail *r) {
        r->sendClientWindowMove(0x42, QRect(10, 20, 100, 50));
        r->sendClientWindowMove(0x42, 5, 6, 70, 80);
        r->sendClientWindowGeometry(0x42, QRect(10, 20, 100, 50));
        r->sendClientWindowGeometry(0x99, QRect(1, 1, 1, 1)); // unknown: nothing sent
        r->sendClientSystemCommand(0x42, 0xF060);
        r->sendClientActivate(0x42, false);
    });
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return !rail.activations().empty(); }));
    using Move = rdptest::RailHook::WindowMove;
    EXPECT_EQ(rail.windowMoves(),
              (std::vector<Move>{{0x42, 10, 20, 110, 70}, {0x42, 5, 6, 75, 86}, {0x42, 10, 20, 110, 70}}));
    EXPECT_EQ(rail.syscommands(), (std::vector<std::pair<uint32_t, uint16_t>>{{0x42, 0xF060}}));
    EXPECT_EQ(rail.activations(), (std::vector<std::pair<uint32_t, bool>>{{0x42, false}}));
}

TEST_F(RailTest, LastMainWindowGoneClosesTheConnectionUnlessANewOneComes)
{
    ASSERT_TRUE(connect({QStringLiteral("/app:program:||notepad")}));
    auto &rail = m_server.rail();
    ASSERT_TRUE(rail.createWindow(window(0x42, "Notepad", 40, 30)));
    ASSERT_TRUE(rail.createWindow(window(0x43, "Tip", 40, 30, 0x84000000))); // a popup stays
    ASSERT_TRUE(waitFor(QStringLiteral("created"), 2));
    // The server moves the popup: the order carries no style, the popup is still one.
    Bytes offset;
    put32(offset, 90);
    put32(offset, 70);
    ASSERT_TRUE(rail.sendWindowOrder(WINDOW_ORDER_TYPE_WINDOW | WINDOW_ORDER_FIELD_WND_OFFSET, 0x43, offset));
    ASSERT_TRUE(waitFor(QStringLiteral("updated")));
    int mainWindows = -1;
    onRail([&](Rail *r) { mainWindows = r->mainWindowsCount(); });
    EXPECT_EQ(mainWindows, 1);
    ASSERT_TRUE(rail.deleteWindow(0x42));
    ASSERT_TRUE(waitFor(QStringLiteral("deleted")));
    bool scheduled = false;
    onRail([&](Rail *r) { scheduled = r->isCloseScheduled(); });
    EXPECT_TRUE(scheduled);
    // A new main window within the five seconds keeps the connection.
    ASSERT_TRUE(rail.createWindow(window(0x44, "Notepad 2", 40, 30)));
    ASSERT_TRUE(waitFor(QStringLiteral("created"), 3));
    onRail([&](Rail *r) { scheduled = r->isCloseScheduled(); });
    EXPECT_FALSE(scheduled);
    EXPECT_TRUE(m_disconnected->isEmpty());

    ASSERT_TRUE(rail.deleteWindow(0x44));
    EXPECT_TRUE(RdpTestServer::waitUntil([&] { return !m_disconnected->isEmpty(); }, std::chrono::seconds(20)));
}

// FreeRDP reads the server's RemoteApp PDUs on a thread of the channel's own, beside the
// window orders on the FreeRDP thread. A burst of windows, each with a new title right
// after it, while their applications are asked for and answered: every window is taken
// in once, with its last title, and its signals come from the thread that keeps the
// windows' records (the Rail's), never from the channel's.
TEST_F(RailTest, ApplicationAnswersAreTakenWhereTheWindowsAreKept)
{
    ASSERT_TRUE(connect({QStringLiteral("/app:program:||notepad")}));
    Rail *railObject = m_rail.load();
    QThread *home = railObject->thread();
    std::mutex foreignMutex;
    std::vector<int> foreign; // windows announced on another thread
    auto note = [&](int id) {
        if (QThread::currentThread() == home)
            return;
        std::lock_guard<std::mutex> lock(foreignMutex);
        foreign.push_back(id);
    };
    const QMetaObject::Connection created =
        QObject::connect(railObject, &Rail::windowCreated, railObject, [note](int id) { note(id); },
                         Qt::DirectConnection);
    const QMetaObject::Connection titled =
        QObject::connect(railObject, &Rail::windowTitleChanged, railObject, [note](int id) { note(id); },
                         Qt::DirectConnection);
    struct Disconnect
    {
        QMetaObject::Connection a, b;
        ~Disconnect()
        {
            QObject::disconnect(a);
            QObject::disconnect(b);
        }
    } disconnectAtEnd{created, titled};

    auto &rail = m_server.rail();
    constexpr uint32_t kFirst = 0x1000;
    constexpr int kCount = 200;
    auto titleOf = [](int n) { return "Document " + std::to_string(n); };
    for (int n = 0; n < kCount; ++n) {
        ASSERT_TRUE(rail.createWindow(window(kFirst + n, "New", 10 + n, 10 + n))) << n;
        ASSERT_TRUE(rail.updateWindowTitle(kFirst + n, titleOf(n))) << n;
    }
    // Each window's last title record is its last title.
    auto lastTitles = [&] {
        std::map<int, QString> last;
        for (const Record &r : recordsOf(QStringLiteral("title")))
            last[r.id] = r.args[0].toString();
        return last;
    };
    const bool settled = RdpTestServer::waitUntil([&] {
        const auto last = lastTitles();
        for (int n = 0; n < kCount; ++n) {
            const auto it = last.find(int(kFirst) + n);
            if (it == last.end() || it->second != QString::fromStdString(titleOf(n)))
                return false;
        }
        return true;
    });
    EXPECT_TRUE(settled) << lastTitles().size() << " of " << kCount << " windows titled, "
                         << rail.appIdRequests().size() << " applications asked for";
    std::map<int, int> creations;
    for (const Record &r : recordsOf(QStringLiteral("created")))
        ++creations[r.id];
    EXPECT_EQ(int(creations.size()), kCount);
    for (const auto &entry : creations)
        EXPECT_EQ(entry.second, 1) << "window " << entry.first << " created more than once";
    std::lock_guard<std::mutex> lock(foreignMutex);
    EXPECT_TRUE(foreign.empty()) << foreign.size() << " window signals from the channel's thread, the first for window "
                                 << (foreign.empty() ? 0 : foreign.front());
}

// The channel goes before the object does (its deletion waits for the thread's event
// loop): a client PDU asked for meanwhile sends nothing and leaves FreeRDP's channel
// context, freed next, alone.
TEST_F(RailTest, ClientPdusAfterTheChannelWentSendNothing)
{
    ASSERT_TRUE(connect({QStringLiteral("/app:program:||notepad")}));
    std::atomic<int> result{-1};
    QObject::connect(m_channel.get(), &RailChannel::railDisconnected, m_channel.get(),
                     [this, &result](const Rail *) { result = int(m_rail.load()->sendClientActivate(0x42, true)); },
                     Qt::DirectConnection);
    ASSERT_TRUE(m_thread->stop(60000));
    EXPECT_EQ(result.load(), int(CHANNEL_RC_NOT_CONNECTED));
    EXPECT_TRUE(m_server.rail().activations().empty());
}

TEST_F(RailTest, NonMonitoredDesktopClosesAtOnce)
{
    ASSERT_TRUE(connect({QStringLiteral("/app:program:||notepad")}));
    // A main window stays: only the order itself can close the connection.
    ASSERT_TRUE(m_server.rail().createWindow(window(0x42, "Notepad", 40, 30)));
    ASSERT_TRUE(waitFor(QStringLiteral("created")));
    ASSERT_TRUE(m_server.rail().sendNonMonitoredDesktop());
    ASSERT_TRUE(waitFor(QStringLiteral("nonMonitored")));
    EXPECT_TRUE(RdpTestServer::waitUntil([&] { return !m_disconnected->isEmpty(); }, std::chrono::seconds(60)));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (!getenv("KIT_CONSOLE_LOG"))
        init_rdp_log();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

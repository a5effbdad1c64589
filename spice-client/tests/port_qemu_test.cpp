// Port channel against QEMU's spiceport chardevs with QEMU's own QMP monitor
// as the guest-side peer: named ports, data both ways, and the bridge of a
// "kstv_port_N" port to a local program through shared memory.
#include <gtest/gtest.h>
#include <testkit/skip.h>

#include "session_support.h"

extern "C" {
#include "spice-session-priv.h"
#include "spice-channel-priv.h"
#include "channel-port.h"
#include "qmp-port.h"
#include "shm-transport.h"
}

#include <atomic>
#include <mutex>
#include <string>

using namespace session_test;

namespace {

struct Port {
    SpicePortChannel *channel = nullptr;
    std::string name;
    std::string data;
    std::vector<int> events;
};

struct Ports {
    std::vector<Port *> ports;
    ~Ports()
    {
        for (Port *p : ports)
            delete p;
    }
    Port *find(const std::string &name)
    {
        for (Port *p : ports) {
            if (p->name.empty() && p->channel != nullptr) {
                gchar *n = nullptr;
                g_object_get(p->channel, "port-name", &n, nullptr);
                if (n != nullptr)
                    p->name = n;
                g_free(n);
            }
            if (p->name == name)
                return p;
        }
        return nullptr;
    }
};

void onPortData(SpicePortChannel *, gpointer data, gint size, Port *p)
{
    p->data.append((const char *)data, (size_t)size);
}

void onPortEvent(SpicePortChannel *, gint event, Port *p)
{
    p->events.push_back(event);
}

void onChannelNew(SpiceSession *, SpiceChannel *channel, Ports *ports)
{
    if (!SPICE_IS_PORT_CHANNEL(channel))
        return;
    Port *p = new Port;
    p->channel = SPICE_PORT_CHANNEL(channel);
    ports->ports.push_back(p);
    g_signal_connect(channel, "port-data", G_CALLBACK(onPortData), p);
    g_signal_connect(channel, "port-event", G_CALLBACK(onPortEvent), p);
    spice_channel_connect(channel);
}

void write(Port *p, const std::string &text)
{
    char *copy = g_strdup(text.c_str());
    spice_port_channel_write_async(
        p->channel, copy, text.size(), nullptr,
        +[](GObject *source, GAsyncResult *res, gpointer buf) {
            spice_port_channel_write_finish(SPICE_PORT_CHANNEL(source), res, nullptr);
            g_free(buf);
        },
        copy);
}

class PortQemu : public ::testing::Test {
protected:
    void start(const std::vector<std::string> &args)
    {
        QemuSpice::Options o;
        o.extraArgs = args;
        qemu = std::make_unique<QemuSpice>(o);
        if (!qemu->ok())
            TESTKIT_SKIP_MISSING_TOOL() << "qemu-system-x86_64 with SPICE is not available";
        session = newCapturedSession();
        g_signal_connect(session, "channel-new", G_CALLBACK(onChannelNew), &ports);
        g_object_set(session, "host", "127.0.0.1", "port", std::to_string(qemu->port()).c_str(), nullptr);
        ASSERT_TRUE(spice_session_connect(session));
    }
    void TearDown() override
    {
        if (session != nullptr)
            disconnectAndUnref(session);
    }
    std::unique_ptr<QemuSpice> qemu;
    SpiceSession *session = nullptr;
    Ports ports;
};

TEST_F(PortQemu, NamedPortCarriesQmpBothWays)
{
    start({"-chardev", "spiceport,id=qmp,name=org.qemu.monitor.qmp.0", "-mon", "chardev=qmp,mode=control"});
    Port *p = nullptr;
    ASSERT_TRUE(runLoopUntil([&] { return (p = ports.find("org.qemu.monitor.qmp.0")) != nullptr; },
                             std::chrono::seconds(20)))
        << qemu->log();
    // the monitor greets as soon as the port is open
    ASSERT_TRUE(runLoopUntil([&] { return p->data.find("\"QMP\"") != std::string::npos; })) << p->data;
    gboolean opened = FALSE;
    g_object_get(p->channel, "port-opened", &opened, nullptr);
    EXPECT_TRUE(opened);
    p->data.clear();
    write(p, "{\"execute\":\"qmp_capabilities\"}\n");
    ASSERT_TRUE(runLoopUntil([&] { return p->data.find("\"return\"") != std::string::npos; })) << p->data;
    p->data.clear();
    write(p, "{\"execute\":\"query-status\"}\n");
    ASSERT_TRUE(runLoopUntil([&] { return p->data.find("\"status\"") != std::string::npos; })) << p->data;
    EXPECT_NE(p->data.find("prelaunch"), std::string::npos) << p->data;
    EXPECT_EQ(spice_port_channel_get_shm_name(p->channel), nullptr) << "only kstv_port_N ports are bridged";
}

struct Local {
    std::mutex lock;
    std::string data;
    std::atomic<int> connected{0};
};

// A local program attached to the bridge of "kstv_port_2" talks to QEMU's
// monitor through the port: its bytes reach the guest side and the answers
// come back into its ring.
TEST_F(PortQemu, BridgedPortReachesALocalProgramThroughSharedMemory)
{
    start({"-chardev", "spiceport,id=b2,name=kstv_port_2x", "-mon", "chardev=b2,mode=control"});
    Port *p = nullptr;
    ASSERT_TRUE(runLoopUntil([&] { return (p = ports.find("kstv_port_2x")) != nullptr; }, std::chrono::seconds(20)))
        << qemu->log();
    ASSERT_TRUE(runLoopUntil([&] { return spice_port_channel_get_shm_name(p->channel) != nullptr; }));
    std::string shmName = spice_port_channel_get_shm_name(p->channel);
    EXPECT_EQ(shmName.rfind("/com.kestravon.Port.2.", 0), 0u) << shmName;
    // the greeting came before anyone was attached: skipped for the ring, still signalled
    ASSERT_TRUE(runLoopUntil([&] { return p->data.find("\"QMP\"") != std::string::npos; }));
    EXPECT_TRUE(LogCapture::contains("chardev is not connected, msg was skipped"));

    Local local;
    ShmEndpoint ep = {};
    ep.name = shmName.c_str();
    ep.retry_interval = 5000;
    ep.size = 0x200000;
    ep.read_chunk = 0xFFFF;
    ep.user = &local;
    ep.on_connected = +[](void *u, ShmThread *) { ((Local *)u)->connected = 1; return 0; };
    ep.on_data = +[](void *u, ShmThread *, const uint8_t *b, size_t n) {
        Local *l = (Local *)u;
        std::lock_guard<std::mutex> g(l->lock);
        l->data.append((const char *)b, n);
    };
    ShmThread *cli = shm_cli_connect(&ep);
    ASSERT_NE(cli, nullptr);
    ASSERT_TRUE(runLoopUntil([&] { return local.connected != 0; }));
    ASSERT_TRUE(runLoopUntil([&] { return LogCapture::contains("kstv_port_2x connected"); }));
    std::string cmd = "{\"execute\":\"qmp_capabilities\"}\n{\"execute\":\"query-name\"}\n";
    ASSERT_EQ(shm_send(cli, cmd.data(), cmd.size()), (int)cmd.size());
    ASSERT_TRUE(runLoopUntil([&] {
        std::lock_guard<std::mutex> g(local.lock);
        return local.data.find("orva-test-vm") != std::string::npos;
    })) << local.data;
    EXPECT_EQ(shm_close(cli), 0);
}

struct Qmp {
    std::vector<std::string> events;
    SpiceQmpStatus *status = nullptr;
    std::string error;
    int actions = 0;
};

void onQmpEvent(SpiceQmpPort *, const gchar *name, gpointer, Qmp *q)
{
    q->events.push_back(name);
}

void statusDone(GObject *source, GAsyncResult *res, gpointer user)
{
    Qmp *q = (Qmp *)user;
    GError *error = nullptr;
    q->status = spice_qmp_port_query_status_finish(SPICE_QMP_PORT(source), res, &error);
    if (error != nullptr)
        q->error = error->message;
    g_clear_error(&error);
}

void actionDone(GObject *source, GAsyncResult *res, gpointer user)
{
    Qmp *q = (Qmp *)user;
    GError *error = nullptr;
    if (spice_qmp_port_vm_action_finish(SPICE_QMP_PORT(source), res, &error))
        q->actions++;
    if (error != nullptr)
        q->error = error->message;
    g_clear_error(&error);
}

std::string queryStatus(SpiceQmpPort *qmp, Qmp &q)
{
    q.status = nullptr;
    spice_qmp_port_query_status_async(qmp, nullptr, statusDone, &q);
    if (!runLoopUntil([&] { return q.status != nullptr || !q.error.empty(); }))
        return "timeout";
    std::string s = q.status != nullptr ? q.status->status : "error: " + q.error;
    spice_qmp_status_unref(q.status);
    q.status = nullptr;
    return s;
}

TEST_F(PortQemu, QmpPortQueriesStatusRunsActionsAndReportsEvents)
{
    start({"-chardev", "spiceport,id=qmp,name=org.qemu.monitor.qmp.0", "-mon", "chardev=qmp,mode=control"});
    Port *p = nullptr;
    ASSERT_TRUE(runLoopUntil([&] {
        p = ports.find("org.qemu.monitor.qmp.0");
        gboolean opened = FALSE;
        if (p != nullptr)
            g_object_get(p->channel, "port-opened", &opened, nullptr);
        return opened != FALSE;
    }, std::chrono::seconds(20))) << qemu->log();
    SpiceQmpPort *qmp = spice_qmp_port_get(p->channel);
    ASSERT_NE(qmp, nullptr);
    EXPECT_EQ(spice_qmp_port_get(p->channel), qmp) << "one QMP port per channel";
    Qmp q;
    g_signal_connect(qmp, "event", G_CALLBACK(onQmpEvent), &q);
    ASSERT_TRUE(runLoopUntil([&] {
        gboolean ready = FALSE;
        g_object_get(qmp, "ready", &ready, nullptr);
        return ready != FALSE;
    })) << p->data;

    EXPECT_EQ(queryStatus(qmp, q), "prelaunch");
    spice_qmp_port_vm_action_async(qmp, SPICE_QMP_PORT_VM_ACTION_CONTINUE, nullptr, actionDone, &q);
    ASSERT_TRUE(runLoopUntil([&] { return q.actions == 1; })) << q.error;
    ASSERT_TRUE(runLoopUntil([&] { return std::find(q.events.begin(), q.events.end(), "RESUME") != q.events.end(); }));
    EXPECT_EQ(queryStatus(qmp, q), "running");
    spice_qmp_port_vm_action_async(qmp, SPICE_QMP_PORT_VM_ACTION_PAUSE, nullptr, actionDone, &q);
    ASSERT_TRUE(runLoopUntil([&] { return std::find(q.events.begin(), q.events.end(), "STOP") != q.events.end(); }));
    EXPECT_EQ(queryStatus(qmp, q), "paused");
    // the commands went out with ids 0, 1, 2 ...: the first one is the handshake
    EXPECT_TRUE(LogCapture::contains("QMP return id:0"));
    EXPECT_TRUE(LogCapture::contains("QMP return id:1"));
    g_object_unref(qmp);
}

// Lines split across data messages, two replies in one, oversized and
// malformed input, all fed as the port would deliver them.
TEST(QmpPort, LinesAreReassembledAndBadInputIsDropped)
{
    SpiceSession *session = newCapturedSession();
    SpicePortChannel *port = SPICE_PORT_CHANNEL(spice_channel_new(session, SPICE_CHANNEL_PORT, 0));
    ASSERT_NE(port, nullptr);
    SpiceQmpPort *qmp = spice_qmp_port_get(port);
    Qmp q;
    g_signal_connect(qmp, "event", G_CALLBACK(onQmpEvent), &q);
    auto feed = [&](const std::string &s) { g_signal_emit_by_name(port, "port-data", s.data(), (int)s.size()); };
    auto ready = [&] {
        gboolean r = FALSE;
        g_object_get(qmp, "ready", &r, nullptr);
        return r != FALSE;
    };
    feed("{\"QMP\": {\"version\": {}}}\r\n{\"return\": {}, \"id\"");
    EXPECT_FALSE(ready());
    feed(": 0}\r");
    EXPECT_FALSE(ready()) << "dispatched only at the line end";
    feed("\n{\"event\": \"A\", \"data\": {}}\r\n{\"event\": \"B\"}\r\n");
    EXPECT_TRUE(ready());
    ASSERT_EQ(q.events.size(), 2u);
    EXPECT_EQ(q.events[0], "A");
    EXPECT_EQ(q.events[1], "B");
    feed("{not json\r\n[1,2]\r\n");
    EXPECT_TRUE(LogCapture::contains("JSON parsing error"));
    EXPECT_TRUE(LogCapture::contains("Failed to dispatch"));
    // A line past the bound is dropped whole, up to its end, and never read
    // as lines of its own: what follows it on that line goes with it.
    std::string huge(11 * 1024 * 1024, 'x');
    feed(huge);
    EXPECT_TRUE(LogCapture::contains("QMP line longer than 10485760 bytes dropped (1 so far)"));
    feed("{\"event\": \"X\"}\r\n{\"event\": \"C\"}\r\n");
    ASSERT_EQ(q.events.size(), 3u) << "only the line after the dropped one's end";
    EXPECT_EQ(q.events.back(), "C") << "the port goes on after the drop";
    spice_qmp_port_vm_action_async(qmp, SPICE_QMP_PORT_VM_ACTION_LAST, nullptr, actionDone, &q);
    EXPECT_TRUE(LogCapture::contains("action < SPICE_QMP_PORT_VM_ACTION_LAST"));
    g_object_unref(qmp);
    disconnectAndUnref(session);
}

TEST(PortChannel, ClosedPortRefusesWritesAndReservedEvents)
{
    SpiceSession *session = newCapturedSession();
    SpicePortChannel *port = SPICE_PORT_CHANNEL(spice_channel_new(session, SPICE_CHANNEL_PORT, 0));
    ASSERT_NE(port, nullptr);
    std::string message;
    bool done = false;
    struct Result {
        std::string *message;
        bool *done;
    } result = {&message, &done};
    spice_port_channel_write_async(
        port, "x", 1, nullptr,
        +[](GObject *source, GAsyncResult *res, gpointer user) {
            Result *r = (Result *)user;
            GError *error = nullptr;
            EXPECT_EQ(spice_port_channel_write_finish(SPICE_PORT_CHANNEL(source), res, &error), -1);
            if (error != nullptr)
                *r->message = error->message;
            g_clear_error(&error);
            *r->done = true;
        },
        &result);
    ASSERT_TRUE(runLoopUntil([&] { return done; }));
    EXPECT_EQ(message, "The port is not opened");
    spice_port_channel_event(port, 0);
    spice_port_channel_event(port, 1);
    EXPECT_EQ(LogCapture::count("event > SPICE_PORT_EVENT_CLOSED"), 2);
    disconnectAndUnref(session);  // the session destroys its channels
}

}  // namespace

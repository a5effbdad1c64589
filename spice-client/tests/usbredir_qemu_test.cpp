// The USB redirection channel against QEMU's usb-redir device: the emulated
// CD drive, redirected through the channel, appears on the guest's xHCI bus
// (QMP "info usb") and leaves it when it is disconnected.
#include <gtest/gtest.h>

#include "session_support.h"

extern "C" {
#include "spice-session-priv.h"
#include "spice-channel-priv.h"
#include "channel-usbredir-priv.h"
#include "usb-device-manager.h"
}

#include <gio/gio.h>

#include <string>
#include <vector>

using namespace session_test;

namespace {

// A QMP client on a loopback TCP port: capabilities negotiation, then
// human monitor commands.
class Qmp {
public:
    explicit Qmp(int port)
    {
        GSocketClient *client = g_socket_client_new();
        conn_ = g_socket_client_connect_to_host(client, "127.0.0.1", static_cast<guint16>(port), nullptr, nullptr);
        g_object_unref(client);
        if (!conn_)
            return;
        in_ = g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(conn_)));
        readReply();  // greeting
        ok_ = send("{\"execute\":\"qmp_capabilities\"}").find("return") != std::string::npos;
    }
    ~Qmp()
    {
        if (in_)
            g_object_unref(in_);
        if (conn_)
            g_object_unref(conn_);
    }
    bool ok() const { return ok_; }
    std::string hmp(const std::string &command)
    {
        return send("{\"execute\":\"human-monitor-command\",\"arguments\":{\"command-line\":\"" + command + "\"}}");
    }

private:
    std::string readReply()
    {
        for (;;) {
            gsize len = 0;
            gchar *line = g_data_input_stream_read_line(in_, &len, nullptr, nullptr);
            if (!line)
                return {};
            std::string s(line, len);
            g_free(line);
            if (s.find("\"event\"") == std::string::npos)
                return s;
        }
    }
    std::string send(const std::string &json)
    {
        std::string line = json + "\n";
        GOutputStream *out = g_io_stream_get_output_stream(G_IO_STREAM(conn_));
        if (!g_output_stream_write_all(out, line.data(), line.size(), nullptr, nullptr, nullptr))
            return {};
        return readReply();
    }
    GSocketConnection *conn_ = nullptr;
    GDataInputStream *in_ = nullptr;
    bool ok_ = false;
};

struct State {
    SpiceUsbBackend *be = nullptr;
    SpiceUsbredirChannel *channel = nullptr;
    std::vector<int> events;
    std::vector<SpiceUsbBackendDevice *> devices;
};

void onEvent(SpiceChannel *, SpiceChannelEvent event, State *s) { s->events.push_back(event); }

void onChannelNew(SpiceSession *, SpiceChannel *channel, State *s)
{
    if (SPICE_IS_USBREDIR_CHANNEL(channel) && s->channel == nullptr) {
        s->channel = SPICE_USBREDIR_CHANNEL(channel);
        spice_usbredir_channel_set_context(s->channel, s->be);
        g_signal_connect(channel, "channel-event", G_CALLBACK(onEvent), s);
        spice_channel_connect(channel);
    }
}

void onHotplug(void *user, SpiceUsbBackendDevice *dev, gboolean added)
{
    if (added)
        static_cast<State *>(user)->devices.push_back(spice_usb_backend_device_ref(dev));
}

// The library's last log lines, for a failure message.
std::string recentLog(size_t count)
{
    std::vector<std::string> lines = LogCapture::lines();
    std::string out;
    for (size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); i++)
        out += lines[i] + "\n";
    return out;
}

struct ConnectResult {
    bool done = false;
    bool ok = false;
    std::string error;
};

void onConnected(GObject *source, GAsyncResult *res, gpointer user)
{
    auto *r = static_cast<ConnectResult *>(user);
    GError *err = nullptr;
    r->ok = spice_usbredir_channel_connect_device_finish(SPICE_USBREDIR_CHANNEL(source), res, &err);
    if (err) {
        r->error = err->message;
        g_error_free(err);
    }
    r->done = true;
}

// An ISO-sized medium; its content does not matter to QEMU.
std::string writeMedium(const testkit::TempDir &dir)
{
    std::string path = dir.file("medium.iso");
    testkit::writeFile(path, std::string(2048 * 64, '\x5a'));
    return path;
}

TEST(UsbredirQemu, EmulatedDriveAppearsOnTheGuestBus)
{
    int qmpPort = testkit::freeLoopbackPort();
    QemuSpice::Options options;
    options.extraArgs = {"-device", "qemu-xhci,id=xhci", "-chardev", "spicevmc,id=ur,name=usbredir",
                         "-device", "usb-redir,chardev=ur,id=redir0,debug=4",
                         "-qmp", "tcp:127.0.0.1:" + std::to_string(qmpPort) + ",server=on,wait=off"};
    QemuSpice qemu(options);
    ASSERT_TRUE(qemu.ok()) << qemu.log();
    ASSERT_TRUE(testkit::waitForPort(qmpPort));
    Qmp qmp(qmpPort);
    ASSERT_TRUE(qmp.ok());
    // QEMU lists the redirection port with a placeholder until a device
    // connects; it attaches a device on its virtual clock, so the machine
    // runs (the firmware finds nothing to boot and idles).
    std::string usb = qmp.hmp("info usb");
    EXPECT_EQ(usb.find("480 Mb/s"), std::string::npos) << usb;
    qmp.hmp("cont");

    testkit::TempDir dir("orva-usbredir");
    State state;
    state.be = spice_usb_backend_new(nullptr);
    ASSERT_NE(state.be, nullptr);
    ASSERT_TRUE(spice_usb_backend_register_hotplug(state.be, &state, onHotplug, nullptr));
    for (auto *d : state.devices)
        spice_usb_backend_device_unref(d);
    state.devices.clear();
    std::string medium = writeMedium(dir);
    CdImageParams params = {medium.c_str(), 1};
    ASSERT_TRUE(create_emulated_cd(state.be, &params, nullptr));
    ASSERT_EQ(state.devices.size(), 1u);

    SpiceSession *session = newCapturedSession();
    g_signal_connect(session, "channel-new", G_CALLBACK(onChannelNew), &state);
    g_object_set(session, "host", "127.0.0.1", "port", std::to_string(qemu.port()).c_str(), nullptr);
    ASSERT_TRUE(spice_session_connect(session));
    ASSERT_TRUE(runLoopUntil([&] {
        for (int e : state.events)
            if (e == SPICE_CHANNEL_OPENED)
                return true;
        return false;
    }, std::chrono::seconds(60))) << qemu.log();

    ConnectResult first;
    spice_usbredir_channel_connect_device_async(state.channel, state.devices[0], nullptr, onConnected, &first);
    ASSERT_TRUE(runLoopUntil([&] { return first.done; }));
    EXPECT_TRUE(first.ok) << first.error;

    // A second device on a busy channel is refused.
    ConnectResult second;
    spice_usbredir_channel_connect_device_async(state.channel, state.devices[0], nullptr, onConnected, &second);
    ASSERT_TRUE(runLoopUntil([&] { return second.done; }));
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.error, "Error channel is busy");

    bool attached = runLoopUntil([&] {
        usb = qmp.hmp("info usb");
        return usb.find("480 Mb/s") != std::string::npos;
    }, std::chrono::seconds(60));
    EXPECT_TRUE(attached) << usb << "\n" << qemu.log();
    EXPECT_NE(usb.find("redir0"), std::string::npos) << usb;

    spice_usbredir_channel_disconnect_device(state.channel);
    bool detached = runLoopUntil([&] {
        usb = qmp.hmp("info usb");
        return usb.find("480 Mb/s") == std::string::npos;
    }, std::chrono::seconds(60));
    EXPECT_TRUE(detached) << usb << "\n" << recentLog(80) << "\n" << qemu.log();

    // The channel is free again and takes the drive back.
    ConnectResult third;
    spice_usbredir_channel_connect_device_async(state.channel, state.devices[0], nullptr, onConnected, &third);
    ASSERT_TRUE(runLoopUntil([&] { return third.done; }));
    EXPECT_TRUE(third.ok) << third.error;
    EXPECT_TRUE(runLoopUntil([&] { return qmp.hmp("info usb").find("480 Mb/s") != std::string::npos; },
                             std::chrono::seconds(60)));

    disconnectAndUnref(session);
    for (auto *d : state.devices)
        spice_usb_backend_device_unref(d);
    spice_usb_backend_deregister_hotplug(state.be);
    spice_usb_backend_delete(state.be);
    EXPECT_EQ(LogCapture::count("failed to parse"), 0);
}

}  // namespace

namespace {

struct ManagerEvents {
    std::vector<SpiceUsbDevice *> added;
    int removed = 0;
    int autoFailed = 0;
};

void onAdded(SpiceUsbDeviceManager *, SpiceUsbDevice *dev, ManagerEvents *e) { e->added.push_back(dev); }
void onRemoved(SpiceUsbDeviceManager *, SpiceUsbDevice *, ManagerEvents *e) { e->removed++; }
void onAutoFailed(SpiceUsbDeviceManager *, SpiceUsbDevice *, GError *, ManagerEvents *e) { e->autoFailed++; }

int freeChannels(SpiceUsbDeviceManager *m)
{
    int n = -1;
    g_object_get(m, "free-channels", &n, nullptr);
    return n;
}

TEST(UsbDeviceManager, ListsFiltersAndRefusesWithoutChannels)
{
    LogCapture::install();
    SpiceSession *session = newCapturedSession();
    GError *err = nullptr;
    SpiceUsbDeviceManager *m = spice_usb_device_manager_get(session, &err);
    ASSERT_NE(m, nullptr) << (err ? err->message : "");
    EXPECT_EQ(spice_usb_device_manager_get(session, nullptr), m) << "one manager per session";
    ManagerEvents ev;
    g_signal_connect(m, "device-added", G_CALLBACK(onAdded), &ev);
    g_signal_connect(m, "device-removed", G_CALLBACK(onRemoved), &ev);

    testkit::TempDir dir("orva-usbmgr");
    std::string medium = writeMedium(dir);
    ASSERT_TRUE(spice_usb_device_manager_create_shared_cd_device(m, const_cast<gchar *>(medium.c_str()), &err));
    ASSERT_TRUE(runLoopUntil([&] { return ev.added.size() == 1; }));
    SpiceUsbDevice *cd = ev.added[0];
    EXPECT_TRUE(spice_usb_device_manager_is_device_shared_cd(m, cd));
    EXPECT_EQ(spice_usb_device_get_vid(cd), 0x2B23);
    EXPECT_EQ(spice_usb_device_get_busnum(cd), 0xFFFF);
    EXPECT_TRUE(orva_usb_device_manager_is_device_allowed(cd));

    GPtrArray *all = spice_usb_device_manager_get_devices(m);
    EXPECT_EQ(all->len, 1u);
    g_ptr_array_unref(all);
    GPtrArray *none = spice_usb_device_manager_get_devices_with_filter(m, "0x08,-1,-1,-1,0|-1,-1,-1,-1,1");
    EXPECT_EQ(none->len, 0u) << "mass storage filtered out";
    g_ptr_array_unref(none);

    EXPECT_FALSE(spice_usb_device_manager_can_redirect_device(m, cd, &err));
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(err->message, "The connected VM is not configured for USB redirection");
    g_clear_error(&err);
    EXPECT_EQ(freeChannels(m), 0);

    // A filter that does not parse keeps the previous one.
    g_object_set(m, "auto-connect-filter", "0x08,-1,-1,-1,0", nullptr);
    g_object_set(m, "auto-connect-filter", "not a filter", nullptr);
    gchar *filter = nullptr;
    g_object_get(m, "auto-connect-filter", &filter, nullptr);
    EXPECT_STREQ(filter, "0x08,-1,-1,-1,0");
    g_free(filter);

    // Connecting without a channel fails and the shared drive leaves the list.
    ConnectResult r;
    spice_usb_device_manager_connect_device_async(m, cd, nullptr, [](GObject *src, GAsyncResult *res, gpointer u) {
        auto *r = static_cast<ConnectResult *>(u);
        GError *e = nullptr;
        r->ok = spice_usb_device_manager_connect_device_finish(SPICE_USB_DEVICE_MANAGER(src), res, &e);
        if (e) {
            r->error = e->message;
            g_error_free(e);
        }
        r->done = true;
    }, &r);
    ASSERT_TRUE(runLoopUntil([&] { return r.done && ev.removed == 1; }));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "No free USB channel");
    g_object_unref(session);
}

TEST(UsbDeviceManager, RedirectOnConnectTakesTheSharedDrive)
{
    QemuSpice::Options options;
    options.extraArgs = {"-device", "qemu-xhci,id=xhci",
                         "-chardev", "spicevmc,id=ur1,name=usbredir", "-device", "usb-redir,chardev=ur1,id=redir1",
                         "-chardev", "spicevmc,id=ur2,name=usbredir", "-device", "usb-redir,chardev=ur2,id=redir2"};
    QemuSpice qemu(options);
    ASSERT_TRUE(qemu.ok()) << qemu.log();

    SpiceSession *session = newCapturedSession();
    SpiceUsbDeviceManager *m = spice_usb_device_manager_get(session, nullptr);
    ASSERT_NE(m, nullptr);
    ManagerEvents ev;
    g_signal_connect(m, "device-added", G_CALLBACK(onAdded), &ev);
    g_signal_connect(m, "device-removed", G_CALLBACK(onRemoved), &ev);
    g_signal_connect(m, "auto-connect-failed", G_CALLBACK(onAutoFailed), &ev);
    g_object_set(m, "redirect-on-connect", "0x03,-1,-1,-1,1", nullptr);
    testkit::TempDir dir("orva-usbmgr");
    std::string medium = writeMedium(dir);
    ASSERT_TRUE(spice_usb_device_manager_create_shared_cd_device(m, const_cast<gchar *>(medium.c_str()), nullptr));
    ASSERT_TRUE(runLoopUntil([&] { return ev.added.size() == 1; }));
    SpiceUsbDevice *cd = ev.added[0];

    g_object_set(session, "host", "127.0.0.1", "port", std::to_string(qemu.port()).c_str(), nullptr);
    ASSERT_TRUE(spice_session_connect(session));
    // Both channels arrive; the first takes the drive although the filter
    // names only keyboards and mice, the other does not take it a second
    // time while that redirection is still in flight, and stays free.
    ASSERT_TRUE(runLoopUntil([&] { return spice_usb_device_manager_is_device_connected(m, cd) && freeChannels(m) == 1; },
                             std::chrono::seconds(60)))
        << "free " << freeChannels(m) << " connected " << spice_usb_device_manager_is_device_connected(m, cd)
        << " failed " << ev.autoFailed << "\n" << qemu.log();
    EXPECT_EQ(ev.autoFailed, 0);
    EXPECT_TRUE(spice_usb_device_manager_can_redirect_device(m, cd, nullptr));

    bool done = false;
    spice_usb_device_manager_disconnect_device_async(m, cd, nullptr, [](GObject *src, GAsyncResult *res, gpointer u) {
        *static_cast<bool *>(u) = spice_usb_device_manager_disconnect_device_finish(SPICE_USB_DEVICE_MANAGER(src), res, nullptr);
    }, &done);
    ASSERT_TRUE(runLoopUntil([&] { return done && ev.removed == 1; }));
    EXPECT_EQ(freeChannels(m), 2);
    GPtrArray *all = spice_usb_device_manager_get_devices(m);
    EXPECT_EQ(all->len, 0u) << "a disconnected shared drive leaves the list";
    g_ptr_array_unref(all);
    disconnectAndUnref(session);
    // channels still opening when the session ends stop without a link attempt
    runLoopFor(std::chrono::milliseconds(200));
    EXPECT_EQ(LogCapture::count("CRITICAL"), 0);
}

}  // namespace

// libkstv_streamer-client loaded like FreeRDP loads it: a harness with the
// dynamic-channel entry points and a channel manager, the fake V4L2 camera
// (through the tests' build of the plug-in, which exports the camera seam).
#include "v4l2_capture.h"
#include "vdi_video.h"
#include "video_test_support.h"

#include <freerdp/client/channels.h>
#include <freerdp/dvc.h>
#include <winpr/stream.h>

#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <testkit/testkit.h>

#include <chrono>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Harness {
    IDRDYNVC_ENTRY_POINTS entry{};
    std::map<std::string, IWTSPlugin *> plugins;
    std::vector<std::string> argStorage;
    std::vector<char *> argv;
    ADDIN_ARGV args{};
    IWTSVirtualChannelManager manager{};
    std::string listenerName;
    IWTSListenerCallback *listenerCallback = nullptr;
    IWTSListener listener{};
    int destroyedListeners = 0;

    struct Channel {
        IWTSVirtualChannel iface{};
        Harness *owner = nullptr;
        std::mutex mutex;
        std::vector<std::string> messages;
        /** Called after each write is recorded, with its index, on the writer's thread. */
        std::function<void(size_t)> afterWrite;
    } channel;

    explicit Harness(const std::vector<std::string> &arguments)
    {
        argStorage = arguments;
        for (auto &a : argStorage)
            argv.push_back(a.data());
        args.argc = (int)argv.size();
        args.argv = argv.data();
        entry.RegisterPlugin = [](IDRDYNVC_ENTRY_POINTS *e, const char *name, IWTSPlugin *plugin) -> UINT {
            auto *h = reinterpret_cast<Harness *>(e);
            if (h->plugins.count(name))
                return ERROR_INTERNAL_ERROR;
            h->plugins[name] = plugin;
            return CHANNEL_RC_OK;
        };
        entry.GetPlugin = [](IDRDYNVC_ENTRY_POINTS *e, const char *name) -> IWTSPlugin * {
            auto *h = reinterpret_cast<Harness *>(e);
            auto it = h->plugins.find(name);
            return it == h->plugins.end() ? nullptr : it->second;
        };
        entry.GetPluginData = [](IDRDYNVC_ENTRY_POINTS *e) -> const ADDIN_ARGV * {
            return &reinterpret_cast<Harness *>(e)->args;
        };
        manager.CreateListener = [](IWTSVirtualChannelManager *m, const char *name, ULONG,
                                    IWTSListenerCallback *callback, IWTSListener **out) -> UINT {
            Harness *h = ownerOf(m);
            h->listenerName = name;
            h->listenerCallback = callback;
            if (out)
                *out = &h->listener;
            return CHANNEL_RC_OK;
        };
        manager.DestroyListener = [](IWTSVirtualChannelManager *m, IWTSListener *) -> UINT {
            ownerOf(m)->destroyedListeners++;
            return CHANNEL_RC_OK;
        };
        channel.owner = this;
        channel.iface.Write = [](IWTSVirtualChannel *c, ULONG size, const BYTE *data, void *) -> UINT {
            auto *ch = reinterpret_cast<Channel *>(c);
            size_t index = 0;
            {
                std::lock_guard<std::mutex> lock(ch->mutex);
                index = ch->messages.size();
                ch->messages.emplace_back(reinterpret_cast<const char *>(data), size);
            }
            if (ch->afterWrite)
                ch->afterWrite(index);
            return CHANNEL_RC_OK;
        };
        channel.iface.Close = [](IWTSVirtualChannel *) -> UINT { return CHANNEL_RC_OK; };
        instances()[&manager] = this;
    }
    ~Harness() { instances().erase(&manager); }
    static std::map<IWTSVirtualChannelManager *, Harness *> &instances()
    {
        static std::map<IWTSVirtualChannelManager *, Harness *> map;
        return map;
    }
    static Harness *ownerOf(IWTSVirtualChannelManager *m) { return instances()[m]; }

    std::vector<std::string> messages()
    {
        std::lock_guard<std::mutex> lock(channel.mutex);
        return channel.messages;
    }
};

class StreamerPlugin : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *path = std::getenv("KSTV_STREAMER_PLUGIN");
        ASSERT_TRUE(path);
        handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        ASSERT_TRUE(handle) << dlerror();
        entry = reinterpret_cast<UINT (*)(IDRDYNVC_ENTRY_POINTS *)>(dlsym(handle, "DVCPluginEntry"));
        ASSERT_TRUE(entry);
        auto setOps = reinterpret_cast<void (*)(const vdi_v4l2_ops *)>(dlsym(handle, "vdi_v4l2_set_ops"));
        ASSERT_TRUE(setOps);
        setOps(vdi_test::fakeV4l2Ops());
        unsetenv("KSTV_VIDEO_CODEC");
    }
    void TearDown() override
    {
        if (handle) {
            auto setOps = reinterpret_cast<void (*)(const vdi_v4l2_ops *)>(dlsym(handle, "vdi_v4l2_set_ops"));
            setOps(nullptr);
        }
    }

    // Entry, Initialize and a new channel; returns the channel callback.
    IWTSVirtualChannelCallback *open(Harness &h)
    {
        EXPECT_EQ(entry(&h.entry), 0u);
        IWTSPlugin *plugin = h.plugins["kstv_streamer"];
        EXPECT_TRUE(plugin);
        if (!plugin)
            return nullptr;
        EXPECT_EQ(plugin->Initialize(plugin, &h.manager), 0u);
        EXPECT_EQ(h.listenerName, "kstv_streamer");
        IWTSVirtualChannelCallback *callback = nullptr;
        BOOL accept = TRUE;
        EXPECT_EQ(h.listenerCallback->OnNewChannelConnection(h.listenerCallback, &h.channel.iface, nullptr, &accept,
                                                             &callback),
                  0u);
        return callback;
    }

    UINT send(IWTSVirtualChannelCallback *callback, const std::string &text)
    {
        wStream *s = Stream_New(nullptr, text.size() + 1);
        Stream_Write(s, text.data(), text.size());
        Stream_SealLength(s);
        Stream_SetPosition(s, 0);
        UINT rc = callback->OnDataReceived(callback, s);
        Stream_Free(s, TRUE);
        return rc;
    }

    void *handle = nullptr;
    UINT (*entry)(IDRDYNVC_ENTRY_POINTS *) = nullptr;
};

// Collects the channel's Ogg stream until enough pictures decode.
vdi_test::DecodedStream waitForPictures(Harness &h, size_t pictures)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    vdi_test::DecodedStream decoded;
    while (std::chrono::steady_clock::now() < end) {
        auto messages = h.messages();
        std::string ogg;
        for (size_t i = 1; i < messages.size(); i++)
            ogg += messages[i];
        decoded = vdi_test::decodeTheora(ogg);
        if (decoded.pictures.size() >= pictures)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return decoded;
}

TEST_F(StreamerPlugin, ServiceFrameThenADecodableOggStream)
{
    Harness h({"kstv_streamer", "name:Fake Camera", "sys_name:/dev/video0", "w:320", "h:240"});
    IWTSVirtualChannelCallback *callback = open(h);
    ASSERT_TRUE(callback);
    // Anything the server sends starts the stream; binary bytes are fine.
    ASSERT_EQ(send(callback, std::string("start\x01\x02", 7)), 0u);

    vdi_test::DecodedStream decoded = waitForPictures(h, 5);
    // A second message while the stream runs changes nothing.
    ASSERT_EQ(send(callback, "again"), 0u);
    ASSERT_EQ(callback->OnClose(callback), 0u);
    auto messages = h.messages();
    ASSERT_GE(messages.size(), 4u);
    ASSERT_EQ(messages[0].size(), 40u);
    service_frame_info info{};
    ASSERT_EQ(sf_parse(reinterpret_cast<const uint8_t *>(messages[0].data()), 40, &info), 0);
    EXPECT_EQ(info.encoder, 1);
    EXPECT_EQ(info.version_major, 7);
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(), [](const std::string &m) { return m.size() == 40 && m.compare(0, 4, "KSTV") == 0; }), 1);
    ASSERT_TRUE(decoded.ok);
    ASSERT_GE(decoded.pictures.size(), 5u);
    EXPECT_EQ(decoded.pictures[0].width, 320);
    // The gradient survives the trip.
    const std::vector<uint8_t> expected = vdi_test::expectedLumaPlane(0, 320, 240);
    EXPECT_GT(vdi_test::psnr(expected, decoded.pictures[0].y), 30.0);

    IWTSPlugin *plugin = h.plugins["kstv_streamer"];
    EXPECT_EQ(plugin->Terminated(plugin), 0u);
    EXPECT_EQ(h.destroyedListeners, 1);
}

// The threads of this process.
int threadCount()
{
    DIR *tasks = opendir("/proc/self/task");
    if (!tasks)
        return -1;
    int n = 0;
    while (const dirent *entry = readdir(tasks))
        if (entry->d_name[0] != '.')
            ++n;
    closedir(tasks);
    return n;
}

// The camera switched off while its stream is still being set up: drdynvc's
// thread starts the stream while the session's thread closes the channel.
// The close waits for the set-up and stops every worker it made, since they
// write through the channel callback the close frees.
TEST_F(StreamerPlugin, ClosedWhileTheStreamStartsStopsEveryWorker)
{
    Harness h({"kstv_streamer", "name:Fake Camera", "sys_name:/dev/video0", "w:320", "h:240"});
    IWTSVirtualChannelCallback *callback = open(h);
    ASSERT_TRUE(callback);
    // The encoder writes the first Ogg page (message 1) before the start
    // returns; that write stalls, as on a loaded machine, while the close comes.
    std::promise<void> firstPage;
    h.channel.afterWrite = [&](size_t index) {
        if (index != 1)
            return;
        firstPage.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    };
    const int before = threadCount();
    std::thread drdynvc([&] { send(callback, "go"); });
    ASSERT_EQ(firstPage.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the encoder never wrote its first page; messages: " << h.messages().size();
    EXPECT_EQ(callback->OnClose(callback), 0u);
    const int afterClose = threadCount();
    drdynvc.join();
    // At most the set-up's own thread, on its way out, was still there when
    // the close returned: no worker of the stream.
    EXPECT_LE(afterClose, before + 1) << "a worker of the stream outlived the close";
    const size_t written = h.messages().size();
    IWTSPlugin *plugin = h.plugins["kstv_streamer"];
    EXPECT_EQ(plugin->Terminated(plugin), 0u);
    EXPECT_EQ(h.messages().size(), written) << "written after the close";
}

TEST_F(StreamerPlugin, MjpegCameraGoesThroughTheDecodeWorker)
{
    Harness h({"kstv_streamer", "name:Fake Camera", "sys_name:/dev/video0", "w:1280", "h:720", "mode:2"});
    IWTSVirtualChannelCallback *callback = open(h);
    ASSERT_TRUE(callback);
    ASSERT_EQ(send(callback, "go"), 0u);
    vdi_test::DecodedStream decoded = waitForPictures(h, 2);
    ASSERT_EQ(callback->OnClose(callback), 0u);
    ASSERT_TRUE(decoded.ok);
    ASSERT_GE(decoded.pictures.size(), 2u);
    EXPECT_EQ(decoded.pictures[0].width, 1280);
    const std::vector<uint8_t> expected = vdi_test::expectedLumaPlane(0, 1280, 720);
    EXPECT_GT(vdi_test::psnr(expected, decoded.pictures[0].y), 25.0);
    EXPECT_GT(vdi_test::psnr(std::vector<uint8_t>(640 * 720, 128), decoded.pictures[0].cb), 30.0);
    IWTSPlugin *plugin = h.plugins["kstv_streamer"];
    plugin->Terminated(plugin);
}

TEST_F(StreamerPlugin, VideoCodecVariableChoosesTheBackEnd)
{
    {
        // Anything but "theora" asks for GStreamer, whose device monitor
        // knows nothing of the fake V4L2 camera: no camera, nothing sent.
        setenv("KSTV_VIDEO_CODEC", "gst", 1);
        Harness h({"kstv_streamer", "name:Fake Camera", "w:320", "h:240"});
        IWTSVirtualChannelCallback *callback = open(h);
        ASSERT_TRUE(callback);
        UINT rc = send(callback, "go");
        if (rc == 0u) {
            // A real camera is attached to this machine: then the stream is GStreamer's.
            auto messages = h.messages();
            ASSERT_FALSE(messages.empty());
            EXPECT_EQ(uint8_t(messages[0][7]), 2);
        } else {
            EXPECT_EQ(rc, 10u);
            EXPECT_TRUE(h.messages().empty());
        }
        callback->OnClose(callback);
        IWTSPlugin *plugin = h.plugins["kstv_streamer"];
        plugin->Terminated(plugin);
    }
    {
        setenv("KSTV_VIDEO_CODEC", "theora", 1);
        Harness h({"kstv_streamer", "name:Fake Camera", "w:320", "h:240"});
        IWTSVirtualChannelCallback *callback = open(h);
        ASSERT_TRUE(callback);
        ASSERT_EQ(send(callback, "go"), 0u);
        auto decoded = waitForPictures(h, 1);
        callback->OnClose(callback);
        auto messages = h.messages();
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(uint8_t(messages[0][7]), 1);
        EXPECT_TRUE(decoded.ok);
        IWTSPlugin *plugin = h.plugins["kstv_streamer"];
        plugin->Terminated(plugin);
    }
    unsetenv("KSTV_VIDEO_CODEC");
}

TEST_F(StreamerPlugin, SystemNameAloneFindsTheCamera)
{
    Harness h({"kstv_streamer", "sys_name:/dev/video0", "w:320", "h:240", "fps:30", "mode:1", "gst:0"});
    IWTSVirtualChannelCallback *callback = open(h);
    ASSERT_TRUE(callback);
    ASSERT_EQ(send(callback, "go"), 0u);
    auto decoded = waitForPictures(h, 1);
    callback->OnClose(callback);
    EXPECT_TRUE(decoded.ok);
    IWTSPlugin *plugin = h.plugins["kstv_streamer"];
    plugin->Terminated(plugin);
}

TEST_F(StreamerPlugin, RefusalsAndRepeatedSetUp)
{
    Harness h({"kstv_streamer", "name:Fake Camera", "w:1280", "h:720", "bogus:1"});
    IWTSVirtualChannelCallback *callback = open(h);
    ASSERT_TRUE(callback);
    IWTSPlugin *plugin = h.plugins["kstv_streamer"];
    // A second registration finds the plug-in and adds nothing.
    EXPECT_EQ(entry(&h.entry), 0u);
    EXPECT_EQ(h.plugins.size(), 1u);
    EXPECT_EQ(plugin->Initialize(plugin, &h.manager), 87u);
    // No 1280x720 YUY2 mode: error 10 and nothing sent.
    EXPECT_EQ(send(callback, "go"), 10u);
    EXPECT_TRUE(h.messages().empty());
    EXPECT_EQ(callback->OnDataReceived(nullptr, nullptr), 87u);
    EXPECT_EQ(callback->OnClose(callback), 0u);
    auto terminated = plugin->Terminated;
    EXPECT_EQ(terminated(plugin), 0u);
    EXPECT_EQ(terminated(nullptr), 13u);
}

TEST_F(StreamerPlugin, UnknownCameraNameFallsBackToNothingListed)
{
    Harness h({"kstv_streamer", "name:No Such Camera"});
    IWTSVirtualChannelCallback *callback = open(h);
    ASSERT_TRUE(callback);
    EXPECT_EQ(send(callback, "go"), 10u); // its modes cannot be listed
    EXPECT_TRUE(h.messages().empty());
    callback->OnClose(callback);
    IWTSPlugin *plugin = h.plugins["kstv_streamer"];
    plugin->Terminated(plugin);
}

} // namespace

// The shipped plug-in shows its entry point, nothing else (not the camera
// layer's seam, which only the tests' build of it carries), and pane-viewer,
// which links the same video library, exports none of it: a plug-in cannot
// bind to the viewer's copy. (This program exports its own copy, so every test
// above also shows the plug-in running its own code.)
TEST(StreamerPluginExports, OnlyTheEntryPointAndNothingFromTheViewer)
{
    const char *shipped = std::getenv("KSTV_STREAMER_SHIPPED");
    const char *testing = std::getenv("KSTV_STREAMER_PLUGIN");
    const char *viewer = std::getenv("KSTV_PANE_VIEWER");
    ASSERT_TRUE(shipped && testing && viewer);
    EXPECT_EQ(testkit::exportedSymbols(shipped), (std::set<std::string>{"DVCPluginEntry"}));
    EXPECT_EQ(testkit::exportedSymbols(testing), (std::set<std::string>{"DVCPluginEntry", "vdi_v4l2_set_ops"}));
    const std::set<std::string> fromViewer = testkit::exportedSymbols(viewer);
    for (const char *name : {"DVCPluginEntry", "vdi_v4l2_set_ops", "sf_form", "start_encode_thread", "queue_create"})
        EXPECT_EQ(fromViewer.count(name), 0u) << name;
}

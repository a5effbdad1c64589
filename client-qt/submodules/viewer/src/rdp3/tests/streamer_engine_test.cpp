// libkstv_streamer-client inside the real RDP engine: FreeRDP's dynamic
// channel loader finds it through the viewer's add-in provider (beside the
// program), the scripted RDP server opens "kstv_streamer", and what comes
// back is the service frame, then a decodable Ogg Theora stream from the
// video library's fake camera.
#include "engine_test_support.h"
#include "entrypoints.h"
#include "freerdp-thread.h"
#include "printer_win.h"
#include "rdp_logs.h"
#include "rdp_test_server.h"
#include "v4l2_capture.h"
#include "vdi_video.h"
#include "video_test_support.h"

#include <gtest/gtest.h>
#include <testkit/testkit.h>
#include <testkit/skip.h>

#include <QCoreApplication>
#include <QSignalSpy>

#include <dlfcn.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

using rdptest::Bytes;
using rdptest::RdpTestServer;
using rdptest::runtimePlugins;
using rdptest::stopEngine;

namespace {

const char *stateName(rdptest::DynamicChannelsHook::State state)
{
    using State = rdptest::DynamicChannelsHook::State;
    switch (state) {
    case State::Unknown: return "unknown";
    case State::Pending: return "pending";
    case State::Open: return "open";
    case State::Refused: return "refused";
    case State::ClosedByClient: return "closed by the client";
    case State::ClosedByServer: return "closed by the server";
    }
    return "?";
}

} // namespace

TEST(StreamerEngine, ServiceFrameThenOggPagesOverTheDynamicChannel)
{
    if (testkit::findProgram("openssl").empty())
        TESTKIT_SKIP_MISSING_TOOL() << "openssl";
    const char *plugin = std::getenv("KSTV_STREAMER_PLUGIN");
    ASSERT_NE(plugin, nullptr);
    const std::string folder = std::string(plugin).substr(0, std::string(plugin).rfind('/'));
    // The plug-in the provider will load is this one: its camera is the fake.
    void *handle = dlopen(plugin, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    auto setOps = reinterpret_cast<void (*)(const vdi_v4l2_ops *)>(dlsym(handle, "vdi_v4l2_set_ops"));
    ASSERT_NE(setOps, nullptr);
    setOps(vdi_test::fakeV4l2Ops());
    unsetenv("KSTV_VIDEO_CODEC");
    kstv_addin_set_search_folders(folder.c_str());

    RdpTestServer server;
    ASSERT_TRUE(server.start());
    server.exportClientEnvironment();
    auto engine = std::make_unique<EntryPoints>();
    RdpUrl::ArgumentList args;
    for (const char *a : {"/u:kstv", "/p:Secret-42", "/sec:tls", "/size:640x480",
                          "/dvc:kstv_streamer,name:Fake Camera,sys_name:/dev/video0,w:320,h:240"})
        args.set(QString::fromLatin1(a), RdpUrl::ArgumentList::KeepPosition);
    args.set(QStringLiteral("/v:127.0.0.1:%1").arg(server.port()), RdpUrl::ArgumentList::MoveToEnd);
    ASSERT_TRUE(engine->setArguments(args));
    auto thread = std::make_unique<FreeRDPThread>();
    engine->moveToThread(thread.get());
    QSignalSpy failed(thread.get(), &FreeRDPThread::connectFailed);
    thread->start(engine->instance());

    auto &dvc = server.dynamicChannels();
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return dvc.ready() || !failed.isEmpty(); }, std::chrono::seconds(60)))
        << "no dynamic channels within 60 s; the server saw " << server.connections() << " connection(s)";
    ASSERT_TRUE(failed.isEmpty()) << "the engine could not connect: error 0x" << std::hex
                                  << failed.first().first().toUInt();
    ASSERT_TRUE(dvc.open("kstv_streamer"));
    ASSERT_TRUE(RdpTestServer::waitUntil([&] {
        return dvc.state("kstv_streamer") != rdptest::DynamicChannelsHook::State::Pending;
    })) << "the client did not answer the channel's creation";
    ASSERT_EQ(dvc.state("kstv_streamer"), rdptest::DynamicChannelsHook::State::Open)
        << stateName(dvc.state("kstv_streamer"));
    // Anything the server sends starts the stream.
    ASSERT_TRUE(dvc.write("kstv_streamer", Bytes{'s', 't', 'a', 'r', 't'}));

    vdi_test::DecodedStream decoded;
    ASSERT_TRUE(RdpTestServer::waitUntil([&] {
        const auto messages = dvc.received("kstv_streamer");
        if (messages.size() < 4)
            return false;
        std::string ogg;
        for (size_t i = 1; i < messages.size(); ++i)
            ogg.append(messages[i].begin(), messages[i].end());
        decoded = vdi_test::decodeTheora(ogg);
        return decoded.pictures.size() >= 3;
    }, std::chrono::seconds(60))) << dvc.received("kstv_streamer").size() << " message(s), "
                                 << decoded.pictures.size() << " picture(s) decoded";
    const auto messages = dvc.received("kstv_streamer");
    ASSERT_EQ(messages[0].size(), 40u);
    service_frame_info info{};
    ASSERT_EQ(sf_parse(messages[0].data(), 40, &info), 0);
    EXPECT_EQ(info.encoder, 1);
    EXPECT_EQ(std::string(messages[1].begin(), messages[1].begin() + 4), "OggS");
    ASSERT_TRUE(decoded.ok);
    EXPECT_EQ(decoded.pictures[0].width, 320);
    const std::vector<uint8_t> expected = vdi_test::expectedLumaPlane(0, 320, 240);
    EXPECT_GT(vdi_test::psnr(expected, decoded.pictures[0].y), 30.0);

    dvc.close("kstv_streamer");
    stopEngine(thread, engine);
    server.stop();
    kstv_addin_set_search_folders(nullptr);
}

// The camera switched on and off while the session runs: the plug-in joins
// the running session's dynamic channels and leaves them again.
TEST(StreamerEngine, SwitchedOnAndOffWhileTheSessionRuns)
{
    if (testkit::findProgram("openssl").empty())
        TESTKIT_SKIP_MISSING_TOOL() << "openssl";
    const char *plugin = std::getenv("KSTV_STREAMER_PLUGIN");
    ASSERT_NE(plugin, nullptr);
    const std::string folder = std::string(plugin).substr(0, std::string(plugin).rfind('/'));
    void *handle = dlopen(plugin, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    auto setOps = reinterpret_cast<void (*)(const vdi_v4l2_ops *)>(dlsym(handle, "vdi_v4l2_set_ops"));
    ASSERT_NE(setOps, nullptr);
    setOps(vdi_test::fakeV4l2Ops());
    unsetenv("KSTV_VIDEO_CODEC");
    kstv_addin_set_search_folders(folder.c_str());

    RdpTestServer server;
    ASSERT_TRUE(server.start());
    server.exportClientEnvironment();
    auto engine = std::make_unique<EntryPoints>();
    RdpUrl::ArgumentList args;
    for (const char *a : {"/u:kstv", "/p:Secret-42", "/sec:tls", "/size:640x480"})
        args.set(QString::fromLatin1(a), RdpUrl::ArgumentList::KeepPosition);
    args.set(QStringLiteral("/v:127.0.0.1:%1").arg(server.port()), RdpUrl::ArgumentList::MoveToEnd);
    ASSERT_TRUE(engine->setArguments(args));
    auto thread = std::make_unique<FreeRDPThread>();
    engine->moveToThread(thread.get());
    QSignalSpy failed(thread.get(), &FreeRDPThread::connectFailed);
    thread->start(engine->instance());
    auto &dvc = server.dynamicChannels();
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return dvc.ready() || !failed.isEmpty(); }, std::chrono::seconds(60)))
        << "no dynamic channels within 60 s; the server saw " << server.connections() << " connection(s)";
    ASSERT_TRUE(failed.isEmpty()) << "the engine could not connect: error 0x" << std::hex
                                  << failed.first().first().toUInt();

    // As the camera dialog asks for it, from the GUI thread.
    ASSERT_TRUE(engine->load_plugin(QStringLiteral("kstv_streamer"),
                                    {QStringLiteral("name:Fake Camera"), QStringLiteral("sys_name:/dev/video0"),
                                     QStringLiteral("w:320"), QStringLiteral("h:240")}));
    std::optional<QStringList> loaded;
    ASSERT_TRUE(RdpTestServer::waitUntil([&] {
        loaded = runtimePlugins(engine.get(), thread.get());
        return !loaded || loaded->contains(QStringLiteral("kstv_streamer"));
    })) << "loaded at run time: " << loaded.value_or(QStringList()).join(QLatin1Char(',')).toStdString();
    ASSERT_TRUE(loaded) << "the engine did not list its plug-ins; its thread "
                        << (thread->isRunning() ? "runs" : "ended");
    ASSERT_TRUE(dvc.open("kstv_streamer"));
    ASSERT_TRUE(RdpTestServer::waitUntil([&] {
        return dvc.state("kstv_streamer") != rdptest::DynamicChannelsHook::State::Pending;
    })) << "the client did not answer the channel's creation";
    ASSERT_EQ(dvc.state("kstv_streamer"), rdptest::DynamicChannelsHook::State::Open)
        << stateName(dvc.state("kstv_streamer"));
    ASSERT_TRUE(dvc.write("kstv_streamer", Bytes{'s', 't', 'a', 'r', 't'}));
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return dvc.received("kstv_streamer").size() >= 2; },
                                         std::chrono::seconds(60)))
        << dvc.received("kstv_streamer").size() << " message(s) on the channel, which is "
        << stateName(dvc.state("kstv_streamer"));
    const auto messages = dvc.received("kstv_streamer");
    service_frame_info info{};
    ASSERT_EQ(sf_parse(messages[0].data(), 40, &info), 0);
    EXPECT_EQ(std::string(messages[1].begin(), messages[1].begin() + 4), "OggS");

    // Switched off: the client closes the channel.
    engine->unload_plugin(QStringLiteral("kstv_streamer"));
    EXPECT_TRUE(RdpTestServer::waitUntil([&] {
        return dvc.state("kstv_streamer") == rdptest::DynamicChannelsHook::State::ClosedByClient;
    })) << "the channel is " << stateName(dvc.state("kstv_streamer"));

    stopEngine(thread, engine);
    server.stop();
    kstv_addin_set_search_folders(nullptr);
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (!getenv("KSTV_TEST_CONSOLE_LOG"))
        init_rdp_log();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

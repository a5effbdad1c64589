// Dynamic-channel plug-ins in the real engine against the scripted RDP
// server's dynamic channels, with the tree's own test plug-in
// (libkstv_echo-client): loaded with the connection through the viewer's
// add-in provider, and loaded into and unloaded from the running session,
// where unloading closes the plug-in's channel from the client side.
#include "engine_test_support.h"
#include "entrypoints.h"
#include "freerdp-thread.h"
#include "printer_win.h"
#include "rdp_logs.h"
#include "rdp_test_server.h"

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
using rdptest::DynamicChannelsHook;
using rdptest::RdpTestServer;

namespace {

const std::string kEcho = "kstv_echo";

Bytes text(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

std::string str(const Bytes &b)
{
    return std::string(b.begin(), b.end());
}

class DvcPlugins : public ::testing::Test
{
protected:
    void connect(const QStringList &extra = {})
    {
        if (testkit::findProgram("openssl").empty())
            TESTKIT_SKIP_MISSING_TOOL() << "openssl";
        const char *plugin = std::getenv("KSTV_ECHO_PLUGIN");
        ASSERT_NE(plugin, nullptr);
        const std::string folder = std::string(plugin).substr(0, std::string(plugin).rfind('/'));
        kstv_addin_set_search_folders(folder.c_str());
        ASSERT_TRUE(m_server.start());
        m_server.exportClientEnvironment();
        m_engine = std::make_unique<EntryPoints>();
        RdpUrl::ArgumentList args;
        for (const char *a : {"/u:kstv", "/p:Secret-42", "/sec:tls", "/size:640x480"})
            args.set(QString::fromLatin1(a), RdpUrl::ArgumentList::KeepPosition);
        for (const QString &a : extra)
            args.set(a, RdpUrl::ArgumentList::KeepPosition);
        args.set(QStringLiteral("/v:127.0.0.1:%1").arg(m_server.port()), RdpUrl::ArgumentList::MoveToEnd);
        ASSERT_TRUE(m_engine->setArguments(args));
        m_thread = std::make_unique<FreeRDPThread>();
        m_engine->moveToThread(m_thread.get());
        QSignalSpy failed(m_thread.get(), &FreeRDPThread::connectFailed);
        m_thread->start(m_engine->instance());
        const bool settled = RdpTestServer::waitUntil([&] { return dvc().ready() || !failed.isEmpty(); },
                                                      std::chrono::seconds(60));
        ASSERT_TRUE(failed.isEmpty()) << "the engine could not connect: error 0x" << std::hex
                                      << failed.first().first().toUInt() << std::dec << "; the server saw "
                                      << m_server.connections() << " connection(s)";
        ASSERT_TRUE(settled) << "no dynamic channels within 60 s: the server saw " << m_server.connections()
                             << " connection(s), activated " << m_server.activated() << ", engine thread "
                             << (m_thread->isRunning() ? "running" : "ended");
    }
    void TearDown() override
    {
        stopEngine();
        m_server.stop();
    }

    void stopEngine() { rdptest::stopEngine(m_thread, m_engine); }

    DynamicChannelsHook &dvc() { return m_server.dynamicChannels(); }

    // The server opens "kstv_echo" (again) and reports how the client answered.
    DynamicChannelsHook::State open()
    {
        if (dvc().state(kEcho) != DynamicChannelsHook::State::Unknown)
            dvc().close(kEcho);
        EXPECT_TRUE(dvc().open(kEcho));
        EXPECT_TRUE(RdpTestServer::waitUntil([&] { return dvc().state(kEcho) != DynamicChannelsHook::State::Pending; }));
        return dvc().state(kEcho);
    }

    std::string ask(const std::string &message)
    {
        const size_t before = dvc().received(kEcho).size();
        EXPECT_TRUE(dvc().write(kEcho, text(message)));
        EXPECT_TRUE(RdpTestServer::waitUntil([&] { return dvc().received(kEcho).size() > before; }));
        const auto received = dvc().received(kEcho);
        return received.size() > before ? str(received[before]) : std::string();
    }

    // Asked on the engine's thread; an engine whose thread ended answers
    // nothing, and the question does not wait for it forever.
    QStringList runtimePlugins()
    {
        const std::optional<QStringList> names = rdptest::runtimePlugins(m_engine.get(), m_thread.get());
        if (!names) {
            ADD_FAILURE() << "the engine did not list its plug-ins; its thread "
                          << (m_thread->isRunning() ? "runs" : "ended");
            return {QStringLiteral("<no answer>")};
        }
        return *names;
    }

    // Plug-ins of the echo library told to end so far.
    static int terminations()
    {
        void *library = dlopen(std::getenv("KSTV_ECHO_PLUGIN"), RTLD_NOW | RTLD_NOLOAD);
        if (!library)
            return -1;
        auto count = reinterpret_cast<int (*)()>(dlsym(library, "kstv_echo_terminations"));
        const int n = count ? count() : -1;
        dlclose(library);
        return n;
    }

    RdpTestServer m_server;
    std::unique_ptr<EntryPoints> m_engine;
    std::unique_ptr<FreeRDPThread> m_thread;
};

} // namespace

TEST_F(DvcPlugins, APluginLoadedWithTheConnectionAnswersOnItsChannel)
{
    ASSERT_NO_FATAL_FAILURE(connect({QStringLiteral("/dvc:kstv_echo,alpha,beta")}));
    ASSERT_EQ(open(), DynamicChannelsHook::State::Open);
    EXPECT_EQ(ask("ping"), "echo:ping");
    EXPECT_EQ(ask("args?"), "kstv_echo alpha beta");
    // drdynvc loaded it itself: loading it again adds nothing.
    ASSERT_TRUE(m_engine->load_plugin(QString::fromStdString(kEcho), {QStringLiteral("again")}));
    EXPECT_TRUE(runtimePlugins().isEmpty());
    EXPECT_EQ(ask("args?"), "kstv_echo alpha beta");
}

TEST_F(DvcPlugins, APluginLoadedIntoTheRunningSessionAndUnloadedClosesItsChannel)
{
    ASSERT_NO_FATAL_FAILURE(connect());
    // Nothing listens on the channel yet.
    EXPECT_EQ(open(), DynamicChannelsHook::State::Refused);

    // Called from this thread, as the application does; the loading runs on
    // the engine's.
    ASSERT_TRUE(m_engine->load_plugin(QString::fromStdString(kEcho), {QStringLiteral("gamma")}));
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return runtimePlugins() == QStringList{"kstv_echo"}; }));
    ASSERT_EQ(open(), DynamicChannelsHook::State::Open);
    EXPECT_EQ(ask("ping"), "echo:ping");
    // The plug-in reads its arguments through the vector it was given at its
    // entry, long after it: the vector lives while the plug-in does.
    EXPECT_EQ(ask("args?"), "kstv_echo gamma");

    // Unloading closes the channel from the client's side (the close request),
    // removes the listener and ends the plug-in.
    const int ended = terminations();
    m_engine->unload_plugin(QString::fromStdString(kEcho));
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return dvc().state(kEcho) == DynamicChannelsHook::State::ClosedByClient; }));
    EXPECT_TRUE(runtimePlugins().isEmpty());
    EXPECT_EQ(terminations(), ended + 1);
    EXPECT_FALSE(m_engine->isPluginLoaded(QString::fromStdString(kEcho)));
    EXPECT_EQ(open(), DynamicChannelsHook::State::Refused);

    // Loaded again, it is registered anew, with its new arguments.
    ASSERT_TRUE(m_engine->load_plugin(QString::fromStdString(kEcho), {QStringLiteral("delta")}));
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return runtimePlugins() == QStringList{"kstv_echo"}; }));
    ASSERT_EQ(open(), DynamicChannelsHook::State::Open);
    EXPECT_EQ(ask("args?"), "kstv_echo delta");
    EXPECT_EQ(ask("pong"), "echo:pong");
    // A plug-in still loaded when the session ends ends with it.
    const int before = terminations();
    stopEngine();
    EXPECT_EQ(terminations(), before + 1);
}

TEST_F(DvcPlugins, APluginWhoseChannelNeverOpenedIsStillRemoved)
{
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_TRUE(m_engine->load_plugin(QString::fromStdString(kEcho), {}));
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return runtimePlugins() == QStringList{"kstv_echo"}; }));
    m_engine->unload_plugin(QString::fromStdString(kEcho));
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return runtimePlugins().isEmpty(); }));
    EXPECT_EQ(open(), DynamicChannelsHook::State::Refused);
    // A plug-in that does not exist is logged and leaves the session as it was.
    ASSERT_TRUE(m_engine->load_plugin(QStringLiteral("kstv_no_such_plugin"), {}));
    ASSERT_TRUE(m_engine->load_plugin(QString::fromStdString(kEcho), {}));
    ASSERT_TRUE(RdpTestServer::waitUntil([&] { return runtimePlugins() == QStringList{"kstv_echo"}; }));
    EXPECT_EQ(open(), DynamicChannelsHook::State::Open);
    EXPECT_EQ(ask("x"), "echo:x");
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (!getenv("KSTV_TEST_CONSOLE_LOG"))
        init_rdp_log();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

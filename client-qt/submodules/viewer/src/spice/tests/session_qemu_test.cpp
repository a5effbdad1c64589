// The session wrapper against QEMU's SPICE server: opening with a ticket,
// channel dispatch, TCP facts, a wrong ticket, and closing.
#include "viewer_support.h"

#include "qspicedisplaychannel.h"
#include "qspiceinputschannel.h"
#include "qspicemainchannel.h"
#include "session_support.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include <gtest/gtest.h>
#include <testkit/skip.h>

#include <set>

using namespace viewer_test;
using session_test::QemuSpice;

namespace {

struct Seen {
    std::set<std::pair<int, int>> opened;
    std::vector<int> errors;
    std::vector<std::pair<int, int>> tcp;  // (type, local port)
    std::vector<int> dscp;
    int mainCreated = 0, displayCreated = 0, inputsCreated = 0, failed = 0;
};

void watch(SessionRunner &runner, Seen &seen)
{
    QSpiceSession *s = runner.session();
    QObject *r = &runner.receiver;
    QObject::connect(s, &QSpiceSession::channelStateChanged, r, [&seen](int type, int id, bool opened) {
        if (opened)
            seen.opened.insert({type, id});
    });
    QObject::connect(s, &QSpiceSession::errorConnecting, r, [&seen](int e) { seen.errors.push_back(e); });
    QObject::connect(s, &QSpiceSession::channelTcpConnectionEstablished, r,
                     [&seen](int type, int, int dscp, int, int port) {
                         seen.tcp.push_back({type, port});
                         seen.dscp.push_back(dscp);
                     });
    QObject::connect(s, &QSpiceSession::mainChannelCreated, r, [&seen](QSpiceMainChannel *) { seen.mainCreated++; });
    QObject::connect(s, &QSpiceSession::displayChannelCreated, r,
                     [&seen](QSpiceDisplayChannel *) { seen.displayCreated++; });
    QObject::connect(s, &QSpiceSession::inputsChannelCreated, r,
                     [&seen](QSpiceInputsChannel *) { seen.inputsCreated++; });
    QObject::connect(s, &QSpiceSession::sessionOpeningFailed, r, [&seen] { seen.failed++; });
}

} // namespace

TEST(SessionQemu, OpensWithTicketAndWrapsEveryChannel)
{
    QemuSpice::Options o;
    o.password = "s3cret";
    QemuSpice qemu(o);
    if (!qemu.ok())
        TESTKIT_SKIP_MISSING_TOOL() << "qemu-system-x86_64 with SPICE is not available";
    SessionRunner runner;
    ASSERT_TRUE(runner.session()->isInitialized());
    Seen seen;
    watch(runner, seen);
    runner.start();
    runner.open(connectSettings(qemu.port(), "s3cret"));
    ASSERT_TRUE(waitFor([&] { return seen.opened.count({1, 0}) && seen.opened.count({2, 0}) && seen.opened.count({3, 0}); }))
        << qemu.log() << logText();
    EXPECT_EQ(seen.mainCreated, 1);
    EXPECT_EQ(seen.displayCreated, 1);
    EXPECT_EQ(seen.inputsCreated, 1);
    EXPECT_TRUE(seen.errors.empty());
    // Each open channel reports its own TCP port, after its state.
    ASSERT_FALSE(seen.tcp.empty());
    for (const auto &t : seen.tcp)
        EXPECT_GT(t.second, 0) << "type " << t.first;
    EXPECT_EQ(logCount("[spice session] connection was established first time"), 1);
    bool wrapped = false;
    runner.onGlib([&] {
        wrapped = runner.session()->getMainChannel() != nullptr && runner.session()->getDisplays(0) != nullptr &&
                  runner.session()->getInputs() != nullptr && runner.session()->getCursors(0) != nullptr;
    });
    EXPECT_TRUE(wrapped);

    // Statistics: one entry per channel, traffic counted on the main channel.
    QSpiceSessionStatistics stats;
    ASSERT_TRUE(runner.statistics(stats));
    ASSERT_TRUE(stats.channels.contains(qMakePair(1, 0)));
    EXPECT_GT(stats.channels.value(qMakePair(1, 0)).totalReadBytes, 0u);
    EXPECT_EQ(stats.channels.value(qMakePair(2, 0)).tcpBitrate, 0u);
    EXPECT_EQ(stats.channels.value(qMakePair(1, 0)).debugParam1, 0);

    runner.onGlib([&] { runner.session()->closeSession(); });
    bool cleared = false;
    runner.onGlib([&] { cleared = runner.session()->getMainChannel() == nullptr && runner.session()->getDisplays(0) == nullptr; });
    EXPECT_TRUE(cleared);
}

TEST(SessionQemu, WrongTicketEndsTheOpeningWithAnAuthenticationError)
{
    QemuSpice::Options o;
    o.password = "right";
    QemuSpice qemu(o);
    if (!qemu.ok())
        TESTKIT_SKIP_MISSING_TOOL() << "qemu-system-x86_64 with SPICE is not available";
    SessionRunner runner;
    Seen seen;
    watch(runner, seen);
    runner.start();
    runner.open(connectSettings(qemu.port(), "wrong"));
    ASSERT_TRUE(waitFor([&] { return !seen.errors.empty(); })) << logText();
    EXPECT_EQ(seen.errors.front(), 23);
    EXPECT_TRUE(seen.opened.empty());
    EXPECT_GE(logCount("[spice session] connection failed"), 1);
    bool cancelled = false;
    runner.onGlib([&] { cancelled = runner.session()->isReconnectCanceled(); });
    EXPECT_TRUE(cancelled);
}

TEST(SessionQemu, ChannelSocketsCarryTheDscpMarkOfTheSettings)
{
    QemuSpice qemu(QemuSpice::Options{});
    if (!qemu.ok())
        TESTKIT_SKIP_MISSING_TOOL() << "qemu-system-x86_64 with SPICE is not available";
    SessionRunner runner;
    Seen seen;
    watch(runner, seen);
    SettingsMap settings = connectSettings(qemu.port());
    settings[QStringLiteral("kestravon")][QStringLiteral("orva_channels\\display\\dscp")] = QStringLiteral("0x2E");
    settings[QStringLiteral("kestravon")][QStringLiteral("orva_channels\\main\\dscp")] = QStringLiteral("10");
    qputenv("ORVA_CHANNELS_DSCP", " main : 12 ;");
    runner.session()->setOrvaChannelsSettings(settings);
    qunsetenv("ORVA_CHANNELS_DSCP");
    runner.start();
    runner.open(settings);
    ASSERT_TRUE(waitFor([&] { return seen.opened.count({1, 0}) && seen.opened.count({2, 0}); })) << logText();
    // The mark is on the channel's own socket.
    auto tos = [&](int type) {
        int value = -1;
        runner.onGlib([&] {
            QSpiceChannel *c = type == 1 ? static_cast<QSpiceChannel *>(runner.session()->getMainChannel())
                                         : static_cast<QSpiceChannel *>(runner.session()->getDisplays(0));
            GSocket *socket = nullptr;
            g_object_get(c->gobject(), "socket", &socket, nullptr);
            if (socket == nullptr)
                return;
            socklen_t len = sizeof value;
            getsockopt(g_socket_get_fd(socket), IPPROTO_IP, IP_TOS, &value, &len);
            g_object_unref(socket);
        });
        return value;
    };
    EXPECT_EQ(tos(2), 0x2E << 2);
    EXPECT_EQ(tos(1), 12 << 2);
}

// pane-viewer's exit code for each way a session ends, SPICE and RDP alike,
// as the client reads it: the user's own choice (the toolbar's Disconnect,
// Cancel in the reconnect window, No to trying again) ends it with 0, a
// failure (a connection error, a reconnection question left unanswered until
// the session stops waiting, a connection lost where no reconnection is
// allowed) with 1. The viewer is started as the client
// starts it (sealed parameters) under Xvfb and openbox, against the scripted
// SPICE server or the scripted RDP server; each box is answered once, when it
// shows. A gateway lost for good, as the in-viewer proxy gives up renewing
// it, is a failure too. The session manager's SIGTERM (the user logs out)
// ends the viewer as a Disconnect, even with the Disconnect question or a
// box open (nobody is left to answer them); a failure already shown keeps
// its code.
#include "viewer_qemu_support.h"
#include "wsproxy/tests/wsproxy_peers.h"

#include "rdp_test_server.h"

#include "launchers/paramscipher.h"

#include <QCoreApplication>

#include <testkit/testkit.h>
#include <testkit/skip.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

using session_test::ScriptedServer;
using viewerqemu::ViewerQemu;

namespace {

enum class Protocol { Spice, Rdp };
enum class End {
    Disconnect,
    Cancel,
    No,
    Unanswered,
    ConnectionError,
    LostWithoutReconnection,
    LogoutWithTheQuestionOpen,
    LogoutWithTheLostConnectionBoxOpen
};

struct Row
{
    const char *name;
    Protocol protocol;
    End end;
    int code;
};

void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

const Row kRows[] = {
    {"SPICE Disconnect", Protocol::Spice, End::Disconnect, 0},
    {"SPICE Cancel of the reconnection", Protocol::Spice, End::Cancel, 0},
    {"SPICE No to trying again", Protocol::Spice, End::No, 0},
    {"SPICE question left unanswered", Protocol::Spice, End::Unanswered, 1},
    {"SPICE connection error", Protocol::Spice, End::ConnectionError, 1},
    {"SPICE connection lost with no reconnection allowed", Protocol::Spice, End::LostWithoutReconnection, 1},
    {"RDP Disconnect", Protocol::Rdp, End::Disconnect, 0},
    {"RDP Cancel of the reconnection", Protocol::Rdp, End::Cancel, 0},
    {"RDP No to trying again", Protocol::Rdp, End::No, 0},
    {"RDP question left unanswered", Protocol::Rdp, End::Unanswered, 1},
    {"RDP connection error", Protocol::Rdp, End::ConnectionError, 1},
    {"RDP connection lost with no reconnection allowed", Protocol::Rdp, End::LostWithoutReconnection, 1},
    {"SPICE logout while the Disconnect question is open", Protocol::Spice, End::LogoutWithTheQuestionOpen, 0},
    {"RDP logout while the Disconnect question is open", Protocol::Rdp, End::LogoutWithTheQuestionOpen, 0},
    {"SPICE logout while the lost connection box is open", Protocol::Spice, End::LogoutWithTheLostConnectionBoxOpen,
     1},
};

class ExitCodes : public ViewerQemu, public ::testing::WithParamInterface<Row>
{
protected:
    bool withWindowManager() const override { return true; }

    /** pane-viewer with the sealed RDP URL the client hands over, the password on its standard input. */
    void launchRdp(int port, int reconnectionAttempts, const std::string &platform = "xcb")
    {
        testkit::ChildProcess::Options o;
        o.env = rdp.clientEnvironment();
        o.env["DISPLAY"] = display->name();
        o.env["HOME"] = home.path();
        addViewerEnvironment(o.env);
        o.env["QT_QPA_PLATFORM"] = platform;
        o.stdoutFile = tmp.file("viewer.out");
        o.stderrFile = tmp.file("viewer.err");
        o.stdinFromPipe = true;
        const std::string url = "rdp://127.0.0.1:" + std::to_string(port) +
                                "?server_id=s-1&/sec=tls&workplaceName=Desk&reconnectionAttempts=" +
                                std::to_string(reconnectionAttempts);
        const std::string sealed =
            "kstv://viewer?data=" + ParamsCipher::encrypt(QByteArray::fromStdString(url)).toStdString();
        viewer = std::make_unique<testkit::ChildProcess>(
            std::vector<std::string>{KSTV_PANE_VIEWER, "--credentials_username", "kstv", sealed}, o);
        viewer->writeStdin("Secret-42\n");
        viewer->closeStdin();
    }

    /** A shown window of the viewer other than @p besides, once there is one (empty when the viewer ended
     *  or none came). */
    std::string waitNewWindow(const std::vector<std::string> &besides,
                              std::chrono::seconds timeout = std::chrono::seconds(120))
    {
        std::string found;
        testkit::waitUntil([&] {
            for (const std::string &id : display->windowsOf(viewer->pid()))
                if (std::find(besides.begin(), besides.end(), id) == besides.end())
                    found = id;
            return !found.empty() || !viewer->running();
        }, timeout);
        return found;
    }

    /** The session's monitor window, once the session shows it with its toolbar placed. */
    bool waitConnected(Protocol protocol)
    {
        const std::string shown = protocol == Protocol::Spice ? "connection was established first time"
                                                              : "rdp monitor window 0 shown";
        if (!waitLog(shown) || !waitLog("[toolbar] display 0: at"))
            return false;
        // An RDP window opens at the screen's size and takes the server's with its first
        // picture; its toolbar is placed again after that.
        if (protocol == Protocol::Rdp && !testkit::waitUntil([&] { return placedAtTheServersSize(); },
                                                             std::chrono::seconds(60)))
            return false;
        window = waitNewWindow({});
        return !window.empty();
    }

    bool placedAtTheServersSize() const
    {
        const std::string text = viewerLog();
        const size_t resized = text.rfind("MonitorAreaWidget::resizeEvent");
        if (resized == std::string::npos)
            return false;
        const std::string line = text.substr(resized, text.find('\n', resized) - resized);
        const QSize server = rdptest::RdpTestServer::Options().size;
        const std::string size = "-> " + std::to_string(server.width()) + "x" + std::to_string(server.height());
        return line.size() >= size.size() && line.compare(line.size() - size.size(), size.size(), size) == 0 &&
               text.find("[toolbar] display 0: at", resized) != std::string::npos;
    }

    /** Clicks the toolbar's Disconnect once; the question's window, once it shows. */
    std::string askDisconnect()
    {
        // Disconnect is the toolbar's last button, left of its 22-pixel end cap.
        const QRect toolbar = toolbarRect();
        display->run({"xdotool", "mousemove", "--window", window, std::to_string(toolbar.right() - 50),
                      std::to_string(toolbar.center().y())});
        display->run({"xdotool", "click", "1"});
        const std::string box = waitNewWindow({window}, std::chrono::seconds(30));
        if (box.empty() || !waitLog("Show   MessageBox: Would you like to disconnect your remote session?"))
            return std::string();
        return box;
    }

    /** Focuses @p id and types @p keys there, once. */
    void answer(const std::string &id, const std::vector<std::string> &keys)
    {
        display->run({"xdotool", "windowactivate", "--sync", id});
        std::vector<std::string> argv{"xdotool", "key"};
        argv.insert(argv.end(), keys.begin(), keys.end());
        display->run(argv);
    }

    rdptest::RdpTestServer rdp;
};

} // namespace

TEST_P(ExitCodes, EndsWithTheCodeOfHowTheSessionEnded)
{
    const Row &row = GetParam();
    std::unique_ptr<ScriptedServer> spice;
    int port = testkit::freeLoopbackPort();  // nothing listens there: a connection error
    if (row.protocol == Protocol::Rdp) {
        ASSERT_TRUE(rdp.start());
        if (row.end != End::ConnectionError)
            port = rdp.port();
    } else if (row.end != End::ConnectionError) {
        spice = std::make_unique<ScriptedServer>("display-agent", std::vector<std::string>{"--linger", "300"});
        ASSERT_TRUE(spice->ok()) << spice->log();
        port = spice->port();
    }
    // One reconnection attempt, whose question follows at once; three for Cancel, whose
    // reconnect window shows while they run; none where none is allowed.
    const bool noReconnection =
        row.end == End::LostWithoutReconnection || row.end == End::LogoutWithTheLostConnectionBoxOpen;
    const int attempts = row.end == End::Cancel ? 3 : noReconnection ? 0 : 1;
    if (row.protocol == Protocol::Spice) {
        Launch launch;
        launch.reconnectionAttempts = attempts;
        launchViewer(port, launch);
    } else {
        launchRdp(port, attempts);
    }
    ASSERT_FALSE(HasFatalFailure());
    // The server goes away while the session runs.
    auto serverGoes = [&] {
        if (row.protocol == Protocol::Spice)
            spice.reset();
        else
            rdp.stop();
    };

    switch (row.end) {
    case End::ConnectionError: {
        // The box that says why, when there is one; read, the viewer ends.
        const std::string box = waitNewWindow({});
        if (!box.empty())
            answer(box, {"Return"});
        break;
    }
    case End::Disconnect: {
        ASSERT_TRUE(waitConnected(row.protocol)) << viewerOutput();
        const std::string box = askDisconnect();
        ASSERT_FALSE(box.empty()) << "no question" << viewerOutput();
        // "Yes" is the button that is not the default.
        answer(box, {"Tab", "space"});
        break;
    }
    case End::LogoutWithTheQuestionOpen: {
        ASSERT_TRUE(waitConnected(row.protocol)) << viewerOutput();
        ASSERT_FALSE(askDisconnect().empty()) << "no question" << viewerOutput();
        // The user's session logs out; nobody answers the question.
        ASSERT_TRUE(viewer->signal(SIGTERM));
        break;
    }
    case End::LostWithoutReconnection:
    case End::LogoutWithTheLostConnectionBoxOpen: {
        ASSERT_TRUE(waitConnected(row.protocol)) << viewerOutput();
        serverGoes();
        // Told in words, and the viewer waits until that is read.
        ASSERT_TRUE(waitLog("Show   MessageBox: The connection to the session was lost")) << viewerOutput();
        const std::string box = waitNewWindow({window}, std::chrono::seconds(30));
        ASSERT_FALSE(box.empty()) << "no box" << viewerOutput();
        EXPECT_TRUE(viewer->running()) << "the viewer waits until the box is read";
        if (row.end == End::LostWithoutReconnection)
            answer(box, {"Return"});
        else
            ASSERT_TRUE(viewer->signal(SIGTERM));
        break;
    }
    case End::Cancel:
    case End::No:
    case End::Unanswered: {
        ASSERT_TRUE(waitConnected(row.protocol)) << viewerOutput();
        // The server goes away: its one reconnection attempt fails.
        serverGoes();
        if (row.end == End::Cancel) {
            const std::string progress = waitWindow("Reconnect", {window});
            ASSERT_FALSE(progress.empty()) << "no reconnect window" << viewerOutput();
            // Cancel is the window's default button.
            answer(progress, {"Return"});
            break;
        }
        ASSERT_TRUE(waitLog(row.protocol == Protocol::Spice ? "all reconnect attempts (1) failed"
                                                            : "Reconnection failed",
                            std::chrono::seconds(120)))
            << viewerOutput();
        const std::string question = waitWindow("Reconnect", {window});
        ASSERT_FALSE(question.empty()) << "no question after the last attempt" << viewerOutput();
        // No is the question's escape button; unanswered, the session stops waiting after a minute.
        if (row.end == End::No)
            answer(question, {"Escape"});
        break;
    }
    }
    EXPECT_EQ(viewer->wait(std::chrono::seconds(150)), row.code) << viewerOutput();
    if (row.end == End::Disconnect) {
        // The question blocks the window behind it: its keys go to the question, and the window
        // takes no keyboard grab while it is open (the grab would take the answer away from it).
        const std::string log = viewerLog();
        const size_t asked = log.find("Show   MessageBox: Would you like to disconnect");
        const size_t closed = log.find("Closed MessageBox: Would you like to disconnect", asked);
        ASSERT_NE(closed, std::string::npos) << viewerOutput();
        EXPECT_EQ(log.substr(asked, closed - asked).find("keyboard grabber: keyboard grabbed"), std::string::npos)
            << viewerOutput();
    }
    if (row.end == End::LogoutWithTheQuestionOpen || row.end == End::LogoutWithTheLostConnectionBoxOpen) {
        EXPECT_TRUE(logHas("[session] signal 15 received: the session closes as on Disconnect")) << viewerOutput();
    }
}

using GatewayLost = ExitCodes;

// The session runs through the in-viewer proxy and a gateway (websockify).
// The gateway goes: the session reconnects, the proxy asks the broker's
// reconnect URL for a new gateway and gets no answer (nothing listens there)
// until it gives up (after five minutes). The viewer says so in a box and,
// once it is read, ends with the failure code.
TEST_F(GatewayLost, TheProxyGivingUpEndsTheViewerWithTheFailureCode)
{
    if (testkit::findProgram("websockify").empty())
        TESTKIT_SKIP_MISSING_TOOL() << "websockify is not installed";
    ScriptedServer spice("display-agent", {"--linger", "900"});
    ASSERT_TRUE(spice.ok()) << spice.log();
    auto gateway = std::make_unique<wsproxytest::Gateway>(spice.port());
    ASSERT_TRUE(gateway->up);
    Launch launch;
    // More attempts than the renewal lasts: the session is still reconnecting when it is given up.
    launch.reconnectionAttempts = 200;
    const testkit::ClosedLoopbackPort noBroker;
    launch.serverUrl = QStringLiteral("https://127.0.0.1:%1").arg(noBroker.port());
    const QString proxy = QString::fromStdString(gateway->url(false));
    launch.adjust = [&](KestravonRestApi_4_0_0_connectionInfo &info) {
        info.proxy = proxy;
        info.reconnectToken = QStringLiteral("renewal-token");
    };
    launchViewer(spice.port(), launch);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(waitConnected(Protocol::Spice)) << viewerOutput();
    ASSERT_TRUE(logHas("IternalPaneProxy has been started!")) << viewerOutput();

    gateway.reset();
    ASSERT_TRUE(waitLog("[wsproxy] Reconnection process has been started!")) << viewerOutput();
    ASSERT_TRUE(waitLog("Show   MessageBox: The connection to the gateway was lost", std::chrono::seconds(420)))
        << viewerOutput();
    EXPECT_TRUE(logHas("[wsproxy] The gateway could not be reached again")) << viewerOutput();
    // The box is the window besides the monitor window and the reconnect window.
    std::vector<std::string> known{window};
    for (const std::string &id : display->windows("Reconnect"))
        known.push_back(id);
    const std::string box = waitNewWindow(known, std::chrono::seconds(30));
    ASSERT_FALSE(box.empty()) << "no box" << viewerOutput();
    EXPECT_TRUE(viewer->running()) << "the viewer waits until the box is read";
    answer(box, {"Return"});
    EXPECT_EQ(viewer->wait(std::chrono::seconds(60)), 1) << viewerOutput();
    EXPECT_TRUE(logHas("Closed MessageBox: The connection to the gateway was lost")) << viewerOutput();
}

using OffscreenReconnection = ExitCodes;

// On the offscreen platform nobody could answer the question after a failed
// round of attempts: the viewer stops the reconnection itself as the round's
// failure is announced, before the FreeRDP thread waits for the answer. The
// thread hears that stop all the same, and the viewer ends at once with the
// failure code instead of after the minute a question is waited for.
TEST_F(OffscreenReconnection, TheStopAfterAFailedRoundEndsTheViewerAtOnce)
{
    ASSERT_TRUE(rdp.start());
    launchRdp(rdp.port(), 1, "offscreen");
    ASSERT_TRUE(waitLog("rdp monitor window 0 shown")) << viewerOutput();
    rdp.stop();
    ASSERT_TRUE(waitLog("Reconnection failed", std::chrono::seconds(120))) << viewerOutput();
    EXPECT_EQ(viewer->wait(std::chrono::seconds(30)), 1) << viewerOutput();
}

// A SPICE server that takes the connection and then says nothing: not a
// byte, half its link reply, or the whole link and then none of its first
// messages. The viewer, its connection time-out set to 3 s (KSTV_TIMEOUT, as
// the user may set it), gives up on it as on an unreachable server: the box
// with the connection error, read once, then the failure code.
using SilentServer = ExitCodes;  // the row's name is the server's scenario

TEST_P(SilentServer, TheConnectionErrorBoxFollowsAndTheViewerEndsWithTheFailureCode)
{
    ScriptedServer spice(GetParam().name, {"--linger", "300"});
    ASSERT_TRUE(spice.ok()) << spice.log();
    viewerEnv["KSTV_TIMEOUT"] = "3";
    Launch launch;
    launch.reconnectionAttempts = 1;
    launchViewer(spice.port(), launch);
    ASSERT_FALSE(HasFatalFailure());
    const std::string box = waitNewWindow({}, std::chrono::seconds(60));
    ASSERT_FALSE(box.empty()) << "no box" << viewerOutput();
    ASSERT_TRUE(waitLog("Show   MessageBox: Connection error: server unavailable")) << viewerOutput();
    EXPECT_TRUE(viewer->running()) << "the viewer waits until the box is read";
    answer(box, {"Return"});
    EXPECT_EQ(viewer->wait(std::chrono::seconds(60)), GetParam().code) << viewerOutput();
    EXPECT_TRUE(logHas("connect timeout 3 s")) << viewerOutput();
}

const Row kSilences[] = {
    {"silent", Protocol::Spice, End::ConnectionError, 1},
    {"silent-half-link", Protocol::Spice, End::ConnectionError, 1},
    {"silent-after-link", Protocol::Spice, End::ConnectionError, 1},
};

INSTANTIATE_TEST_SUITE_P(Silences, SilentServer, ::testing::ValuesIn(kSilences), [](const auto &info) {
    std::string n;
    for (const char *p = info.param.name; *p; ++p)
        n += *p == '-' ? '_' : *p;
    return n;
});

/** A loopback port listened on and never accepted: the kernel completes the
 *  connections, nothing answers on them. */
class SilentListener
{
public:
    explicit SilentListener(int port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (m_fd < 0)
            return;
        const int on = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_ok = ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 && ::listen(m_fd, 16) == 0;
    }
    ~SilentListener()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool ok() const { return m_ok; }
    /** Whether a connection waits on the port within @p timeout. */
    bool connectionWaits(std::chrono::milliseconds timeout) const
    {
        pollfd p{m_fd, POLLIN, 0};
        return ::poll(&p, 1, int(timeout.count())) == 1;
    }

private:
    int m_fd = -1;
    bool m_ok = false;
};

// The session runs with one reconnection attempt and a connection time-out of
// @p timeout seconds; then its server goes and a listener that takes
// connections and never answers stands on its port.
class SilentOnReconnection : public ExitCodes
{
protected:
    std::unique_ptr<SilentListener> connectedThenSilent(const char *timeout)
    {
        auto spice = std::make_unique<ScriptedServer>("display-agent", std::vector<std::string>{"--linger", "300"});
        EXPECT_TRUE(spice->ok()) << spice->log();
        if (!spice->ok())
            return nullptr;
        const int port = spice->port();
        viewerEnv["KSTV_TIMEOUT"] = timeout;
        Launch launch;
        launch.reconnectionAttempts = 1;
        launchViewer(port, launch);
        if (HasFatalFailure())
            return nullptr;
        if (!waitConnected(Protocol::Spice)) {
            ADD_FAILURE() << "not connected" << viewerOutput();
            return nullptr;
        }
        spice.reset();
        auto listener = std::make_unique<SilentListener>(port);
        EXPECT_TRUE(listener->ok()) << strerror(errno);
        return listener->ok() ? std::move(listener) : nullptr;
    }
};

// The session runs; its server goes and a listener that takes connections
// and never answers stands on its port. The reconnection attempt against it
// fails once the connection time-out has passed, and the round ends with the
// usual question; No to it ends the viewer as the user's choice.
TEST_F(SilentOnReconnection, TheAttemptFailsAndTheRoundEndsWithTheQuestion)
{
    // The time-out bounds the first connection too, which must come within
    // it: a sanitizer viewer on a loaded machine can take seconds for it.
    const auto listener = connectedThenSilent("10");
    ASSERT_TRUE(listener);

    // The round waits out the time-out (some 17 s in all when idle, a minute
    // and more with a longer time-out); four minutes leave a loaded machine room.
    ASSERT_TRUE(waitLog("all reconnect attempts (1) failed", std::chrono::seconds(240))) << viewerOutput();
    EXPECT_TRUE(logHas("did not answer within 10 s")) << viewerOutput();
    const std::string question = waitWindow("Reconnect", {window});
    ASSERT_FALSE(question.empty()) << "no question after the attempt" << viewerOutput();
    // No is the question's escape button.
    answer(question, {"Escape"});
    EXPECT_EQ(viewer->wait(std::chrono::seconds(60)), 0) << viewerOutput();
}

// As above, and the user cancels in the reconnect window while the attempt
// waits for the silent server (whose time-out is a minute): the attempt ends
// at once and the viewer with it, as the user's choice.
TEST_F(SilentOnReconnection, CancelWhileTheAttemptWaitsEndsTheViewerAtOnce)
{
    const auto listener = connectedThenSilent("60");
    ASSERT_TRUE(listener);
    const std::string progress = waitWindow("Reconnect", {window});
    ASSERT_FALSE(progress.empty()) << "no reconnect window" << viewerOutput();
    // The attempt has its connection and waits for the server's answer.
    ASSERT_TRUE(listener->connectionWaits(std::chrono::seconds(60))) << viewerOutput();
    // Cancel is the window's default button.
    answer(progress, {"Return"});
    EXPECT_EQ(viewer->wait(std::chrono::seconds(30)), 0) << viewerOutput();
    EXPECT_TRUE(logHas("the pending reconnection attempt is stopped")) << viewerOutput();
}

INSTANTIATE_TEST_SUITE_P(Table, ExitCodes, ::testing::ValuesIn(kRows), [](const auto &info) {
    std::string n;
    for (const char *p = info.param.name; *p; ++p)
        n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return n;
});

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

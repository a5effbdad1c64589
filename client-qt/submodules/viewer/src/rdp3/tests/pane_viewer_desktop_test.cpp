// pane-viewer on an X display of its own (Xvfb, the xcb platform) against
// freerdp-shadow-cli3 serving another: the monitor window shows the served
// display, keys and clicks typed into the window reach an X client on the
// served display, a server that goes away and comes back is reconnected, and
// a server that never answers ends the viewer after KSTV_TIMEOUT.

#include "rdppeer_support.h"
#include "viewer_desktop_support.h"

#include "boxanswer_support.h"

#include "launchers/paramscipher.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <thread>
#include <vector>

#include <testkit/skip.h>

namespace {

constexpr const char *kUser = "kstv";
constexpr const char *kPassword = "Secret-42";
// RMSE of the two screenshots, normalised to 0..1. The shadow server's codecs
// may be lossy; a picture that is not the served one (black, stale, shifted)
// is far above this.
constexpr double kPictureTolerance = 0.05;
// Two captures of the viewer's window a moment apart that differ by less
// than this show the same picture: the served one has arrived.
constexpr double kSettledTolerance = 0.002;

std::string sealedUrl(const std::string &url)
{
    return "kstv://viewer?data=" + ParamsCipher::encrypt(QByteArray::fromStdString(url)).toStdString();
}

/** An X display for the viewer itself. */
class ViewerDisplay
{
public:
    explicit ViewerDisplay(const std::string &dir)
        : m_xvfb(testkit::XServer::xvfb("1024x768x24", dir + "/viewer-xvfb.log"))
    {
    }
    const std::string &display() const { return m_xvfb.display(); }

private:
    testkit::XServer m_xvfb;
};

std::string runOn(const std::string &display, const std::vector<std::string> &argv, int *status = nullptr)
{
    std::string out;
    const int rc = testkit::runProgram(argv, &out, std::chrono::seconds(60), {{"DISPLAY", display}});
    if (status)
        *status = rc;
    return out;
}

/** A server on @p port of the loopback that accepts connections and then says
 *  nothing: from the start, or once it has answered the client's connection
 *  request (choosing NLA, or TLS), so that the client waits in the TLS handshake. */
class SilentServer
{
public:
    enum class Silence { FromTheStart, AfterTheNegotiation, AfterChoosingTls };

    explicit SilentServer(int port, Silence silence = Silence::FromTheStart) : m_fd(socket(AF_INET, SOCK_STREAM, 0))
    {
        if (m_fd < 0 || pipe(m_stop) != 0)
            return;
        int one = 1;
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_listening = bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 && listen(m_fd, 16) == 0;
        if (m_listening && silence != Silence::FromTheStart)
            m_answering = std::thread([this, silence] {
                answerNegotiations(silence == Silence::AfterChoosingTls ? kTls : kNla);
            });
    }
    ~SilentServer()
    {
        if (m_answering.joinable()) {
            const char stop = 0;
            (void)!write(m_stop[1], &stop, 1);
            m_answering.join();
        }
        for (int fd : m_held)
            close(fd);
        for (int fd : {m_fd, m_stop[0], m_stop[1]})
            if (fd >= 0)
                close(fd);
    }
    SilentServer(const SilentServer &) = delete;
    SilentServer &operator=(const SilentServer &) = delete;
    bool listening() const { return m_listening; }
    int negotiationsAnswered() const { return m_answered; }

private:
    // The connection confirm of X.224, carrying the negotiation's answer: the protocol
    // chosen (TLS 1, NLA 2) is its byte 15.
    static constexpr unsigned char kConfirm[] = {0x03, 0x00, 0x00, 0x13, 0x0e, 0xd0, 0x00, 0x00, 0x12, 0x34,
                                                 0x00, 0x02, 0x00, 0x08, 0x00, 0x02, 0x00, 0x00, 0x00};
    static constexpr unsigned char kTls = 0x01, kNla = 0x02;

    bool waitReadable(int fd)
    {
        pollfd fds[2] = {{fd, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
        while (poll(fds, 2, -1) < 0)
            if (errno != EINTR)
                return false;
        return (fds[1].revents & POLLIN) == 0 && fds[0].revents != 0;
    }

    void answerNegotiations(unsigned char protocol)
    {
        unsigned char confirm[sizeof kConfirm];
        std::memcpy(confirm, kConfirm, sizeof confirm);
        confirm[15] = protocol;
        while (waitReadable(m_fd)) {
            const int client = accept(m_fd, nullptr, nullptr);
            if (client < 0)
                continue;
            m_held.push_back(client);  // held open, silent, until the server ends
            // The request is one TPKT: its length is in bytes 2 and 3.
            unsigned char request[512];
            size_t got = 0;
            while (got < 4 || got < size_t((request[2] << 8) | request[3])) {
                if (got == sizeof request || !waitReadable(client))
                    break;
                const ssize_t n = read(client, request + got, sizeof request - got);
                if (n <= 0)
                    break;
                got += size_t(n);
            }
            if (got >= 4 && got >= size_t((request[2] << 8) | request[3])
                && write(client, confirm, sizeof confirm) == ssize_t(sizeof confirm))
                ++m_answered;
        }
    }

    int m_fd;
    int m_stop[2] = {-1, -1};
    bool m_listening = false;
    std::thread m_answering;
    std::vector<int> m_held;  ///< the answering thread's
    std::atomic<int> m_answered{0};
};

/** The two ways a server can say nothing, as rows of the tests that meet them. */
const struct
{
    const char *name;
    SilentServer::Silence silence;
} kSilences[] = {
    {"silent from the start", SilentServer::Silence::FromTheStart},
    {"silent after the negotiation", SilentServer::Silence::AfterTheNegotiation},
};

/** RMSE of two pictures of the same size (0..1), or 1 when they cannot be compared. */
double pictureDistance(const std::string &a, const std::string &b)
{
    std::string out;
    testkit::runProgram({"compare", "-metric", "RMSE", a, b, "null:"}, &out);
    std::smatch m;
    if (std::regex_search(out, m, std::regex("\\(([0-9.eE+-]+)\\)")))
        return std::atof(m[1].str().c_str());
    return 1.0;
}

class PaneViewerDesktop : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const auto missing = rdppeer::ShadowDesktop::missingPrograms();
        if (!missing.empty())
            TESTKIT_SKIP_MISSING_TOOL() << missing.front();
        for (const char *program : {"xdotool", "import", "compare", "convert", "display", "xev", "stdbuf"})
            if (testkit::findProgram(program).empty())
                TESTKIT_SKIP_MISSING_TOOL() << program;
        ASSERT_TRUE(m_server.start(kUser, kPassword));
        ASSERT_FALSE(m_viewerDisplay.display().empty());
    }

    /** A picture on the served display and, over part of it, an X client that logs input. */
    void decorateServedDisplay()
    {
        const std::string pattern = m_dir.path() + "/pattern.png";
        std::string out;
        ASSERT_EQ(testkit::runProgram({"convert", "-size", "800x600", "gradient:#c02020-#2020c0", "-fill", "#f0e020",
                                       "-draw", "rectangle 40,40 320,220", "-fill", "#20a040", "-draw",
                                       "circle 400,300 460,360", pattern},
                                      &out),
                  0)
            << out;
        testkit::ChildProcess::Options o;
        o.env = {{"DISPLAY", m_server.display()}};
        o.stdoutFile = m_dir.path() + "/display.log";
        o.stderrFile = o.stdoutFile;
        m_picture = testkit::ChildProcess({"display", "-geometry", "800x600+0+0", pattern}, o);
        ASSERT_TRUE(testkit::waitUntil(
            [&] {
                return runOn(m_server.display(), {"xdotool", "search", "--onlyvisible", "--class", "Display"})
                           .find_first_of("0123456789")
                       != std::string::npos;
            },
            std::chrono::seconds(30)));
        o.stdoutFile = xevLog();
        o.stderrFile = m_dir.path() + "/xev.err";
        m_xev = testkit::ChildProcess({"stdbuf", "-oL", "xev", "-geometry", "240x180+500+380", "-event", "keyboard",
                                       "-event", "button"},
                                      o);
        ASSERT_TRUE(testkit::waitUntil([&] { return testkit::readFile(xevLog()).find("MapNotify") != std::string::npos
                                                    || testkit::readFile(xevLog()).size() > 0; },
                                       std::chrono::seconds(30)));
    }

    std::unique_ptr<testkit::ChildProcess> startViewer(const std::string &query,
                                                       std::map<std::string, std::string> env = {}, int port = 0,
                                                       bool trustCa = true)
    {
        testkit::ChildProcess::Options o;
        o.env = m_server.clientEnvironment(trustCa);
        if (!trustCa)
            o.unsetEnv = {"SSL_CERT_FILE"};
        o.env["DISPLAY"] = m_viewerDisplay.display();
        o.env["QT_QPA_PLATFORM"] = "xcb";
        o.env["XDG_CONFIG_HOME"] = m_home.path();
        o.env["KSTV_DEBUG"] = "1";  // the log names the floating toolbar's place
        for (const auto &e : env)
            o.env[e.first] = e.second;
        o.stdoutFile = m_home.file("stdout");
        o.stderrFile = m_home.file("stderr");
        o.stdinFromPipe = true;
        const std::string url =
            "rdp://127.0.0.1:" + std::to_string(port ? port : m_server.port()) + "?" + query;
        auto viewer = std::make_unique<testkit::ChildProcess>(
            std::vector<std::string>{KSTV_PANE_VIEWER, "--credentials_username", kUser, sealedUrl(url)}, o);
        viewer->writeStdin(std::string(kPassword) + "\n");
        viewer->closeStdin();
        return viewer;
    }

    std::string log() const { return testkit::readFile(m_home.path() + "/Zelto/logs/Kestravon Viewer.log"); }
    std::string xevLog() const { return m_dir.path() + "/xev.log"; }

    /** The first window on the viewer's display that `xdotool search` finds with @p criteria, once there
     *  is one; empty after two minutes (a viewer under the sanitizers on a loaded machine took more
     *  than one to show its window). */
    std::string firstWindow(const std::vector<std::string> &criteria)
    {
        std::vector<std::string> argv{"xdotool", "search"};
        argv.insert(argv.end(), criteria.begin(), criteria.end());
        std::string id;
        testkit::waitUntil(
            [&] {
                const std::string out = runOn(m_viewerDisplay.display(), argv);
                std::smatch m;
                if (std::regex_search(out, m, std::regex("[0-9]+")))
                    id = m.str();
                return !id.empty();
            },
            std::chrono::seconds(120));
        return id;
    }

    /** The mapped window on the viewer's display titled @p title (of the process @p pid when given).
     *  A window is named before it is mapped, and a window of a viewer that ended stays until the X
     *  server has seen its connection close: keys typed into either are lost. */
    std::string windowNamed(const std::string &title, int pid = 0)
    {
        std::vector<std::string> criteria{"--all", "--onlyvisible"};
        if (pid != 0)
            criteria.insert(criteria.end(), {"--pid", std::to_string(pid)});
        criteria.insert(criteria.end(), {"--name", "^" + title + "$"});  // the pattern ends the options
        return firstWindow(criteria);
    }

    /** Types @p keys (xdotool's names) into the window @p id. */
    void typeInto(const std::string &id, const std::string &keys)
    {
        runOn(m_viewerDisplay.display(), {"xdotool", "windowfocus", "--sync", id});
        runOn(m_viewerDisplay.display(), {"xdotool", "key", "--clearmodifiers", keys});
    }

    std::string viewerWindow(int pid) { return firstWindow({"--onlyvisible", "--pid", std::to_string(pid)}); }

    /** Where the viewer last placed its floating toolbar, as ImageMagick's "x0,y0 x1,y1" (a pixel more all
     *  round); empty before it logged one. */
    std::string toolbarRectangle() const
    {
        static const std::regex line(R"(\[toolbar\] display \d+: at (-?\d+),(-?\d+) size (\d+)x(\d+))");
        const std::string text = log();
        std::string rect;
        for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
            const int x = std::stoi((*it)[1]), y = std::stoi((*it)[2]);
            const int w = std::stoi((*it)[3]), h = std::stoi((*it)[4]);
            rect = std::to_string(x - 1) + "," + std::to_string(y - 1) + " " + std::to_string(x + w) + "," +
                   std::to_string(y + h);
        }
        return rect;
    }

    /** Whether the viewer's picture of the served display is whole: after @p since (an offset into its
     *  log), its last new desktop picture has the served display's 800x600, and the server's updates to
     *  it since cover every pixel (@p last: where the last of them ends in the log). A new picture
     *  holds nothing of the server's yet. */
    bool servedPictureReceived(size_t since, size_t *last = nullptr) const
    {
        static const std::string picture = "rdp desktop picture ", update = "rdp desktop update (";
        constexpr int kWidth = 800, kHeight = 600;
        const std::string text = log();
        size_t from = since;
        bool served = false, renewed = false;
        for (size_t at = text.find(picture, since); at != std::string::npos; at = text.find(picture, at + 1)) {
            int w = 0, h = 0;
            served = std::sscanf(text.c_str() + at + picture.size(), "%dx%d", &w, &h) == 2 && w == kWidth
                     && h == kHeight;
            renewed = true;
            from = at + 1;
        }
        // A reconnection may keep the picture of the session before.
        if (renewed && !served)
            return false;
        std::vector<bool> covered(size_t(kWidth * kHeight), false);
        for (size_t at = text.find(update, from); at != std::string::npos; at = text.find(update, at + 1)) {
            int x = 0, y = 0, w = 0, h = 0;
            if (std::sscanf(text.c_str() + at + update.size(), "%d, %d, %d, %d)", &x, &y, &w, &h) != 4)
                continue;
            if (last)
                *last = at + update.size();
            for (int row = std::max(y, 0); row < std::min(y + h, kHeight); ++row)
                std::fill_n(covered.begin() + row * kWidth + std::max(x, 0),
                            std::max(0, std::min(x + w, kWidth) - std::max(x, 0)), true);
        }
        return std::all_of(covered.begin(), covered.end(), [](bool c) { return c; });
    }

    /**
     * Once the server's updates since @p since (an offset into the viewer's log) make the whole
     * served picture, the viewer has painted its window after them with its toolbar placed, and the window's
     * picture no longer changes (two captures in a row alike), one capture of the window compared
     * with one of the served display: their distance, 1 when the picture never came or never
     * settled. The picture, not the paints, is what settles: a loaded shadow server goes on sending
     * a static screen again, tile by tile, for minutes; and a window still showing the picture from
     * before the server's first frame stays alike too.
     */
    double servedPictureDistance(const std::string &window, size_t since = 0)
    {
        size_t received = since;
        if (!testkit::waitUntil([&] { return servedPictureReceived(since, &received); }, std::chrono::seconds(120))) {
            ADD_FAILURE() << "the served picture never came whole";
            return 1.0;
        }
        // Painted once the last of those updates had come.
        const bool painted = testkit::waitUntil(
            [&] {
                const std::string text = log();
                return text.find("paintEvent ", received) != std::string::npos && !toolbarRectangle().empty();
            },
            std::chrono::seconds(60));
        if (!painted) {
            ADD_FAILURE() << "the viewer never painted its window";
            return 1.0;
        }
        const std::string shown = m_dir.path() + "/shown.png";
        const std::string before = m_dir.path() + "/shown-before.png";
        const auto capture = [&](const std::string &file) {
            return runOn(m_viewerDisplay.display(),
                         {"import", "-window", window, "-crop", "800x600+0+0", "+repage", file});
        };
        // Two seconds apart, as long as the paints of a frame may be spread.
        capture(before);
        auto taken = std::chrono::steady_clock::now();
        const bool settled = testkit::waitUntil(
            [&] {
                if (std::chrono::steady_clock::now() - taken < std::chrono::seconds(2))
                    return false;
                capture(shown);
                taken = std::chrono::steady_clock::now();
                if (pictureDistance(shown, before) < kSettledTolerance)
                    return true;
                std::rename(shown.c_str(), before.c_str());
                return false;
            },
            std::chrono::seconds(60));
        if (!settled) {
            ADD_FAILURE() << "the viewer's picture never settled";
            return 1.0;
        }
        const std::string served = m_dir.path() + "/served.png";
        runOn(m_server.display(), {"import", "-window", "root", served});
        // The toolbar floats over the remote picture: its rectangle is left out of both.
        const std::string toolbar = toolbarRectangle();
        if (toolbar.empty()) {
            ADD_FAILURE() << "the viewer never placed its toolbar";
            return 1.0;
        }
        for (const std::string &file : {shown, served})
            testkit::runProgram({"convert", file, "-fill", "black", "-draw", "rectangle " + toolbar, file}, nullptr);
        return pictureDistance(shown, served);
    }

    testkit::TempDir m_dir{"kstv-rdp3-desktop"};
    testkit::TempDir m_home{"kstv-rdp3-desktop-home"};
    rdppeer::ShadowDesktop m_server{m_dir.path()};
    ViewerDisplay m_viewerDisplay{m_dir.path()};
    testkit::ChildProcess m_picture;
    testkit::ChildProcess m_xev;
};

TEST_F(PaneViewerDesktop, ShowsTheServedDisplayTakesInputAndReconnects)
{
    decorateServedDisplay();
    auto viewer = startViewer("server_id=s-1&workplaceName=Desk&/sec=nla&reconnectionAttempts=3");
    const std::string window = viewerWindow(viewer->pid());
    ASSERT_FALSE(window.empty()) << log() << testkit::readFile(m_home.file("stderr"));

    const double distance = servedPictureDistance(window);
    EXPECT_LT(distance, kPictureTolerance) << log();
    // The windows and their toolbar found every picture built into the program.
    EXPECT_EQ(log().find("Cannot open file ':/"), std::string::npos) << log();
    EXPECT_EQ(log().find("Cannot queue arguments"), std::string::npos) << log();

    // A click and a key typed into the viewer's window land in the X client
    // that covers that part of the served display.
    runOn(m_viewerDisplay.display(), {"xdotool", "windowfocus", "--sync", window});
    runOn(m_viewerDisplay.display(), {"xdotool", "mousemove", "--window", window, "600", "460"});
    runOn(m_viewerDisplay.display(), {"xdotool", "click", "1"});
    EXPECT_TRUE(testkit::waitUntil([&] { return testkit::readFile(xevLog()).find("ButtonPress") != std::string::npos; },
                                   std::chrono::seconds(30)))
        << testkit::readFile(xevLog()) << log();
    runOn(m_viewerDisplay.display(), {"xdotool", "key", "a"});
    EXPECT_TRUE(testkit::waitUntil(
        [&] {
            const std::string text = testkit::readFile(xevLog());
            return text.find("KeyPress") != std::string::npos && text.find("keysym 0x61, a)") != std::string::npos
                   && text.find("KeyRelease") != std::string::npos;
        },
        std::chrono::seconds(30)))
        << testkit::readFile(xevLog());

    // The server goes away and comes back on the same port: the viewer
    // reconnects and shows the display again.
    m_server.killServer();
    ASSERT_TRUE(testkit::waitUntil([&] { return log().find("Disconnect detected") != std::string::npos; },
                                   std::chrono::seconds(60)))
        << log();
    ASSERT_TRUE(m_server.restartServer());
    // Within the viewer's own bound: a shadow server just started on a loaded machine may take
    // the connection and answer nothing, and the viewer gives that attempt up after its minute
    // and makes the next (three attempts, a few seconds apart).
    EXPECT_TRUE(testkit::waitUntil([&] { return log().find("Reconnection successful") != std::string::npos; },
                                   std::chrono::seconds(240)))
        << log();
    EXPECT_NE(log().find("Reconnect attempt 1/3"), std::string::npos);
    EXPECT_TRUE(viewer->running());
    // The picture the new connection painted, not the last one of the old.
    EXPECT_LT(servedPictureDistance(window, log().find("Reconnection successful")), kPictureTolerance) << log();
    viewer->stop();
}

// A URL that asks for full screen ("/f") gets it once the connection is made;
// the window is titled from the URL's "/t" and its toolbar names the host
// from it, the monitor numbered.
TEST_F(PaneViewerDesktop, FullScreenAtConnectionAndTheWindowsNames)
{
    auto viewer = startViewer("server_id=s-1&workplaceName=Desk&/t=Room%20%25d&/sec=nla&/f");
    const std::string window = viewerWindow(viewer->pid());
    ASSERT_FALSE(window.empty()) << log() << testkit::readFile(m_home.file("stderr"));
    // Once, 700 ms after the connection was made: the window takes the whole
    // 1024x768 screen (there is no window manager to ask).
    ASSERT_TRUE(testkit::waitUntil([&] { return log().find("[toolbar] display 0: full screen") != std::string::npos; },
                                   std::chrono::seconds(60)))
        << log();
    EXPECT_NE(log().find("switch to full screen mode"), std::string::npos) << log();
    const std::string geometry = runOn(m_viewerDisplay.display(), {"xdotool", "getwindowgeometry", window});
    EXPECT_NE(geometry.find("Position: 0,0"), std::string::npos) << geometry;
    EXPECT_NE(geometry.find("Geometry: 1024x768"), std::string::npos) << geometry;
    EXPECT_EQ(runOn(m_viewerDisplay.display(), {"xdotool", "getwindowname", window}), "Room %d\n");
    EXPECT_NE(log().find("[toolbar] display 0: host name Room 1"), std::string::npos) << log();
    viewer->stop();
}

// A server that accepts the connection and then says nothing, from the start or
// once it has answered the connection request choosing TLS or NLA (the client
// then waits in the TLS handshake): the time-out from KSTV_TIMEOUT ends the
// attempt and the viewer with a failure code, and the user is told that the
// server did not answer, not that the connection was cancelled.
TEST_F(PaneViewerDesktop, SilentServerEndsTheViewerAfterKstvTimeout)
{
    // The bound covers the viewer's start of the connection up to the
    // server's answer to its request: on a machine loaded by the sanitizer
    // suite that went past 3 s, and the server's answer never came within
    // the bound. 15 s leaves it room; each row waits that long.
    constexpr int kTimeoutS = 15;
    const std::string seconds = std::to_string(kTimeoutS);
    const struct
    {
        const char *name;
        SilentServer::Silence silence;
        const char *security;
    } rows[] = {
        {"silent from the start", SilentServer::Silence::FromTheStart, "nla"},
        {"silent after choosing TLS", SilentServer::Silence::AfterChoosingTls, "tls"},
        {"silent after choosing NLA", SilentServer::Silence::AfterTheNegotiation, "nla"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const int port = testkit::freeLoopbackPort();
        const SilentServer silent(port, row.silence);
        ASSERT_TRUE(silent.listening());
        const size_t logStart = log().size();

        auto viewer = startViewer(std::string("server_id=s-1&workplaceName=Desk&/sec=") + row.security +
                                      "&reconnectionAttempts=0",
                                  {{"KSTV_TIMEOUT", seconds}}, port);
        // The failure is told in a box; the viewer ends once the user closed it.
        std::vector<std::string> answered;
        const int status = viewertesting::waitAnsweringBoxes(*viewer, {{"DISPLAY", m_viewerDisplay.display()}},
                                                             &answered, std::chrono::seconds(120));
        const std::string text = log().substr(logStart);
        EXPECT_NE(status, -1) << "the viewer still waits: " << text;
        EXPECT_NE(status, 0) << text;
        EXPECT_FALSE(answered.empty()) << "no box told the user: " << text;
        EXPECT_NE(text.find("Show   MessageBox: RDP connection: server unavailable: the server did not answer "
                            "within " + seconds + " s"),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find("RDP connection: The connection was cancelled"), std::string::npos) << text;
        EXPECT_NE(text.find("/timeout:" + seconds + "000"), std::string::npos) << text;
        EXPECT_NE(text.find("connection failure: the server did not answer within " + seconds + "000 ms"), std::string::npos)
            << text;
        if (row.silence != SilentServer::Silence::FromTheStart) {
            EXPECT_EQ(silent.negotiationsAnswered(), 1) << text;
        }
    }
}

} // namespace

namespace {

// "cert-ignore" in the URL switches the certificate check off only when the
// user chose to ignore certificate errors in the client; the server's
// certificate here comes from a CA the viewer does not trust.
TEST_F(PaneViewerDesktop, UrlCertIgnoreNeedsTheClientsOwnSetting)
{
    const struct
    {
        const char *name;
        const char *clientIni;
        bool connects;
    } rows[] = {
        {"client ignores certificate errors", "[Global]\nignoreSslErrors=true\n", true},
        {"client checks certificates", "[Global]\nignoreSslErrors=false\n", false},
        {"no client setting", "", false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        testkit::TempDir home("kstv-rdp3-cert-home");
        ASSERT_TRUE(testkit::runProgram({"mkdir", "-p", home.path() + "/Zelto"}, nullptr) == 0);
        ASSERT_TRUE(testkit::writeFile(home.path() + "/Zelto/Kestravon Client.ini", row.clientIni));
        testkit::ChildProcess::Options o;
        o.env = m_server.clientEnvironment(false);
        // A refused certificate is told in boxes: on a display, where the test answers them as a user would.
        o.env["QT_QPA_PLATFORM"] = row.connects ? "offscreen" : "xcb";
        o.env["DISPLAY"] = m_viewerDisplay.display();
        o.env["XDG_CONFIG_HOME"] = home.path();
        o.unsetEnv = {"SSL_CERT_FILE"};
        o.stdoutFile = home.file("stdout");
        o.stderrFile = home.file("stderr");
        o.stdinFromPipe = true;
        const std::string url = "rdp://127.0.0.1:" + std::to_string(m_server.port())
                                + "?server_id=s-1&/sec=nla&/cert-ignore&reconnectionAttempts=0";
        testkit::ChildProcess viewer({KSTV_PANE_VIEWER, "--credentials_username", kUser, sealedUrl(url)}, o);
        viewer.writeStdin(std::string(kPassword) + "\n");
        viewer.closeStdin();
        const std::string logFile = home.path() + "/Zelto/logs/Kestravon Viewer.log";
        if (row.connects) {
            EXPECT_TRUE(testkit::waitUntil(
                [&] { return testkit::readFile(logFile).find("connected to 127.0.0.1, desktop") != std::string::npos; },
                std::chrono::seconds(60)))
                << testkit::readFile(logFile);
            EXPECT_NE(testkit::readFile(logFile).find("/cert:ignore"), std::string::npos);
            viewer.stop();
        } else {
            std::vector<std::string> answered;
            const int status = viewertesting::waitAnsweringBoxes(viewer, {{"DISPLAY", m_viewerDisplay.display()}},
                                                                 &answered, std::chrono::seconds(120));
            const std::string text = testkit::readFile(logFile);
            EXPECT_NE(status, -1) << "the viewer still waits: " << text;
            EXPECT_NE(status, 0) << text;
            EXPECT_FALSE(answered.empty()) << "no box told the user: " << text;
            EXPECT_EQ(text.find("connected to 127.0.0.1, desktop"), std::string::npos) << text;
            EXPECT_NE(text.find("cert:ignore in the rdp URL not applied"), std::string::npos) << text;
        }
    }
}

} // namespace

namespace {

/** The SHA-256 fingerprint of a PEM certificate as FreeRDP writes it (lower-case, colons). */
std::string fingerprintOf(const std::string &certificate)
{
    std::string out;
    testkit::runProgram({"openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", certificate}, &out);
    std::string value = out.substr(out.find('=') + 1);
    value.erase(value.find_last_not_of("\r\n") + 1);
    for (char &c : value)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return value;
}

// The user's session logs out while the certificate question is open, the
// session's thread waiting for its answer: the question goes unanswered
// (cancelled), the session's thread stops with the session instead of being
// left running, and the viewer ends as on Disconnect.
TEST_F(PaneViewerDesktop, LogoutWhileTheCertificateQuestionWaitsEndsTheViewer)
{
    auto viewer = startViewer("server_id=s-1&workplaceName=Desk&/sec=nla&reconnectionAttempts=0", {}, 0, false);
    ASSERT_FALSE(windowNamed("Certificate not trusted").empty()) << log() << testkit::readFile(m_home.file("stderr"));
    ASSERT_TRUE(viewer->signal(SIGTERM));
    EXPECT_EQ(viewer->wait(std::chrono::seconds(60)), 0) << log() << testkit::readFile(m_home.file("stderr"));
    const std::string text = log() + testkit::readFile(m_home.file("stderr"));
    EXPECT_NE(text.find("[session] signal 15 received: the session closes as on Disconnect"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("FreeRDP thread did not stop in time"), std::string::npos) << text;
    EXPECT_EQ(text.find("connected to 127.0.0.1, desktop"), std::string::npos) << text;
}

// A server whose certificate changed since the user accepted it "Always": the prompt
// says so and shows both fingerprints; Enter does not accept it (the default is
// Cancel), so the certificate accepted before stays the one remembered.
TEST_F(PaneViewerDesktop, ChangedCertificateIsShownAsChangedAndEnterRefusesIt)
{
    if (testkit::findProgram("xclip").empty())
        TESTKIT_SKIP_MISSING_TOOL() << "xclip";
    const std::string query = "server_id=s-1&workplaceName=Desk&/sec=nla&reconnectionAttempts=0";
    const std::string oldFingerprint = fingerprintOf(m_server.certificateFile());
    {
        // The CA is not trusted: the first certificate is asked about and accepted "Always".
        auto viewer = startViewer(query, {}, 0, false);
        const std::string prompt = windowNamed("Certificate not trusted", viewer->pid());
        ASSERT_FALSE(prompt.empty()) << log() << testkit::readFile(m_home.file("stderr"));
        typeInto(prompt, "alt+a");
        ASSERT_TRUE(testkit::waitUntil([&] { return log().find("connected to 127.0.0.1, desktop") != std::string::npos; },
                                       std::chrono::seconds(60)))
            << log();
        viewer->stop();
    }
    ASSERT_TRUE(m_server.rekey());
    const std::string newFingerprint = fingerprintOf(m_server.certificateFile());
    ASSERT_NE(newFingerprint, oldFingerprint);

    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "first connection after the change" : "again after Enter");
        const size_t logStart = log().size();
        auto viewer = startViewer(query, {}, 0, false);
        const std::string prompt = windowNamed("Certificate changed", viewer->pid());
        ASSERT_FALSE(prompt.empty()) << log() << testkit::readFile(m_home.file("stderr"));
        // The text as the user reads it: the box copies it, with its buttons.
        typeInto(prompt, "ctrl+c");
        std::string text;
        testkit::waitUntil(
            [&] {
                text = runOn(m_viewerDisplay.display(), {"xclip", "-o", "-selection", "clipboard"});
                return text.find("Fingerprint") != std::string::npos;
            },
            std::chrono::seconds(30));
        EXPECT_NE(text.find("has changed"), std::string::npos) << text;
        EXPECT_NE(text.find(newFingerprint), std::string::npos) << newFingerprint << "\n" << text;
        EXPECT_NE(text.find(oldFingerprint), std::string::npos) << oldFingerprint << "\n" << text;
        EXPECT_NE(text.find("Always"), std::string::npos) << text;
        // Enter takes the default button: the connection is refused (the viewer then
        // says so in a box of its own).
        typeInto(prompt, "Return");
        EXPECT_TRUE(testkit::waitUntil(
            [&] { return log().substr(logStart).find("connection failure") != std::string::npos; },
            std::chrono::seconds(60)))
            << log();
        viewer->stop();
        const std::string session = log().substr(logStart);
        EXPECT_EQ(session.find("connected to 127.0.0.1, desktop"), std::string::npos) << session;
        EXPECT_NE(session.find("changed: fingerprint " + newFingerprint + ", remembered " + oldFingerprint),
                  std::string::npos)
            << session;
    }
}

// The server goes away and a silent one takes its port, silent from the start or
// once it has answered the connection request: each reconnection attempt is given
// up after KSTV_TIMEOUT like the first connection, the attempts go on, and Cancel
// in the reconnect window ends the viewer within seconds, long before the attempt's
// own bound.
TEST_F(PaneViewerDesktop, ReconnectionToASilentServerIsBoundedAndCancelEndsTheViewer)
{
    // KSTV_TIMEOUT bounds the first connection as well, which a loaded machine running
    // two shadow desktops made in more than 3 s. Made in about a second otherwise, it
    // has 30 s here; each attempt on the silent server then lasts as long.
    constexpr int kTimeoutS = 30;
    const std::string timeoutMs = std::to_string(kTimeoutS * 1000);
    bool first = true;
    for (const auto &row : kSilences) {
        SCOPED_TRACE(row.name);
        if (!first) {
            ASSERT_TRUE(m_server.restartServer());
        }
        first = false;
        const size_t logStart = log().size();
        const auto text = [&] { return log().substr(logStart); };
        auto viewer = startViewer("server_id=s-1&workplaceName=Desk&/sec=nla&reconnectionAttempts=3",
                                  {{"KSTV_TIMEOUT", std::to_string(kTimeoutS)}});
        ASSERT_TRUE(testkit::waitUntil(
            [&] { return text().find("connected to 127.0.0.1, desktop") != std::string::npos; },
            std::chrono::seconds(60)))
            << text() << testkit::readFile(m_home.file("stderr"));
        m_server.killServer();
        const SilentServer silent(m_server.port(), row.silence);
        ASSERT_TRUE(silent.listening());

        ASSERT_TRUE(testkit::waitUntil([&] { return text().find("Reconnect attempt 2/3") != std::string::npos; },
                                       std::chrono::seconds(kTimeoutS + 120)))
            << text();
        EXPECT_NE(text().find("no connection within " + timeoutMs + " ms: giving up"), std::string::npos) << text();
        EXPECT_NE(text().find("Reconnect attempt 1/3 made no connection in time: the server did not answer within " +
                              timeoutMs + " ms"),
                  std::string::npos)
            << text();
        if (row.silence == SilentServer::Silence::AfterTheNegotiation) {
            EXPECT_GE(silent.negotiationsAnswered(), 1) << text();
        }
        EXPECT_TRUE(viewer->running());

        const std::string window = windowNamed("Reconnect");
        ASSERT_FALSE(window.empty()) << text();
        const auto cancelled = std::chrono::steady_clock::now();
        typeInto(window, "Return");
        const int status = viewer->wait(std::chrono::seconds(30));
        const auto took =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - cancelled);
        EXPECT_EQ(status, 0) << text();
        EXPECT_LE(took.count(), 15) << text();
        EXPECT_NE(text().find("The user decided to abort the reconnection process"), std::string::npos) << text();
    }
}

// The server goes away for good: each attempt is refused at once and the thread
// waits between attempts. Cancel in the reconnect window, pressed once when it
// shows, ends that wait: the FreeRDP thread finishes, and the viewer ends as the
// user asked, without switching a running session off.
TEST_F(PaneViewerDesktop, CancelBetweenReconnectionAttemptsEndsTheThread)
{
    auto viewer = startViewer("server_id=s-1&workplaceName=Desk&/sec=nla&reconnectionAttempts=5");
    ASSERT_TRUE(testkit::waitUntil([&] { return log().find("connected to 127.0.0.1, desktop") != std::string::npos; },
                                   std::chrono::seconds(60)))
        << log() << testkit::readFile(m_home.file("stderr"));
    m_server.killServer();

    const std::string window = windowNamed("Reconnect");
    ASSERT_FALSE(window.empty()) << log();
    typeInto(window, "Return");
    EXPECT_EQ(viewer->wait(std::chrono::seconds(60)), 0) << log();
    const std::string text = log();
    EXPECT_NE(text.find("The user decided to abort the reconnection process"), std::string::npos) << text;
    EXPECT_NE(text.find("finish freerdp thread", text.find("Disconnect detected")), std::string::npos) << text;
    EXPECT_EQ(text.find("the reconnection did not end when cancelled"), std::string::npos) << text;
}

} // namespace

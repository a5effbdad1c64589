// From the client to the guest's picture, as a user meets it: kestravon-client
// started under Xvfb and openbox with the broker emulator's address, the
// user's name and the workplace to open; the user answers the plain-HTTP
// question and types the password into the sign-in window. The broker's
// connection record names QEMU's SPICE server (the QXL guest, its ticket).
// The client starts the real pane-viewer, whose window shows what QEMU's
// screendump shows: pixel for pixel at scale 1, and in full screen (F11)
// scaled to fit, within the tolerance below once scaled back.
#include "brokeremulator.h"
#include "clientprogram_support.h"
#include "viewer_desktop_support.h"

#include "qmp_support.h"
#include "screendump_support.h"
#include "session_support.h"

#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QRect>
#include <QSize>

#include <gtest/gtest.h>
#include <testkit/testkit.h>
#include <testkit/skip.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>

using namespace std::chrono_literals;
using session_test::QemuSpice;

// Rectangles and sizes in failure messages.
static void PrintTo(const QRect &r, std::ostream *os)
{
    *os << r.x() << "," << r.y() << " " << r.width() << "x" << r.height();
}
static void PrintTo(const QSize &s, std::ostream *os)
{
    *os << s.width() << "x" << s.height();
}

namespace {

const QString kLogin = QStringLiteral("/api/auth/v7.0/login");
const QString kAuthenticators = QStringLiteral("/api/auth/v7.0/authenticators");
const QString kConnectionInfo = QStringLiteral("/api/client/v7.0/connectionInfo/{ticket}");
const char kUser[] = "alice";
const char kPassword[] = "alice-pw";
const char kWorkplace[] = "Office desktop";  // the emulator's SPICE workplace
const char kSpiceTicket[] = "guest-ticket-7";

// The full-screen picture, scaled back to the guest's size, against QEMU's
// screendump. The viewer scales smoothly, by two here (640x480 into 1280x960):
// scaling up and back blurs the guest's one-pixel stripes and dots, where a
// channel then differs by up to about 110, and edges by less. The QXL guest's
// picture comes out at a mean of 0.6 per channel and 0.03% of its pixels
// beyond 96; the same picture one screen pixel off comes out at 0.6% beyond
// 96, with its colours swapped or stretched to the screen at 4% and a mean of
// 4 to 10, and 8% darker at a mean of 1.8.
constexpr double kMeanAbsPerChannel = 1.0;  // mean absolute difference of each of red, green, blue (0-255)
constexpr int kFarThreshold = 96;           // a pixel differs much when a channel differs by more than this
constexpr double kFarShare = 0.002;         // at most this share of the pixels compared differ much

/** A program the client started in a session of its own: ended by its process id with the test. */
class DetachedProgram {
public:
    DetachedProgram() = default;
    DetachedProgram(const DetachedProgram &) = delete;
    DetachedProgram &operator=(const DetachedProgram &) = delete;
    ~DetachedProgram() { end(); }

    void adopt(pid_t pid) { m_pid = pid; }
    pid_t pid() const { return m_pid; }
    /** Alive and not yet reaped: a process whose parent has gone may stay a zombie a while. */
    bool running() const { return testkit::processRunning(m_pid); }
    /** The strict stop: SIGTERM, and a viewer that has to be killed fails the test. */
    void end()
    {
        if (running())
            testkit::stopProgram(m_pid, "pane-viewer");
        m_pid = 0;
    }

private:
    pid_t m_pid = 0;
};

/** The broker's connection record: QEMU's plain SPICE port and ticket, window mode left to the user. */
QJsonObject connectionRecord(int port)
{
    return QJsonObject{
        {"host", "127.0.0.1"},
        {"port", QString::number(port)},
        {"proxy", ""},
        {"transport", "KSTVSPICETransport"},
        {"transportParams", QJsonObject{{"username", kUser}, {"password", kPassword},
                                        {"connectionPassword", kSpiceTicket}, {"tlsPort", 0}}},
        {"policies", QJsonArray{QJsonObject{{"type", "FullScreenPolicy"}, {"value", "0"}}}},
        {"suid", BrokerEmulator::Gusid},
        {"uizr", BrokerEmulator::Ursi},
        {"reconnectToken", BrokerEmulator::ReconnectToken}};
}

class ClientOnDesktop : public ClientProgram {
protected:
    void SetUp() override
    {
        ClientProgram::SetUp();
        if (HasFatalFailure())
            return;
        for (const char *tool : {"Xvfb", "openbox", "xdotool", "import", "qemu-system-x86_64"}) {
            if (testkit::findProgram(tool).empty())
                TESTKIT_SKIP_MISSING_TOOL() << tool << " is not installed";
        }
        desktop = std::make_unique<viewerdesktop::Desktop>(true);
        ASSERT_TRUE(desktop->ready()) << desktop->log();
        // As a user's session has it: the X display, the parameter file in a
        // temporary folder of the test.
        env["QT_QPA_PLATFORM"] = "xcb";
        env["DISPLAY"] = desktop->name();
        env["LC_ALL"] = "C.UTF-8";
        env["TMPDIR"] = home.file("tmp");
        mkdir(env["TMPDIR"].c_str(), 0700);
    }

    std::string viewerLog() const { return testkit::readFile(home.file("config") + "/Zelto/logs/Kestravon Viewer.log"); }
    std::string everything() const
    {
        return "\nclient's log:\n" + logText() + "\nviewer's log:\n" + viewerLog() + "\noutput:\n" + output() +
               "\ndesktop:\n" + desktop->log();
    }

    /** The process id of the viewer the client says it started, and its command line; 0 before. */
    pid_t startedViewer(std::string *commandLine = nullptr) const
    {
        static const std::regex started(R"(OpenViewer\(\d+\): STARTED \[PID:(\d+)\] (\S*pane-viewer [^\n]*))");
        const std::string log = logText();
        std::smatch m;
        if (!std::regex_search(log, m, started))
            return 0;
        if (commandLine)
            *commandLine = m[2];
        return pid_t(std::stol(m[1]));
    }

    std::unique_ptr<viewerdesktop::Desktop> desktop;
};

} // namespace

TEST_F(ClientOnDesktop, SignedInClientOpensTheWorkplaceAndTheViewerShowsTheGuestAsQemuDoes)
{
    // QEMU runs the QXL guest until it has drawn its picture.
    QemuSpice::Options qo;
    qo.kernel = testkit::binaryDir() + "/qxl-guest/qxl-guest.elf";
    qo.password = kSpiceTicket;
    ASSERT_TRUE(testkit::fileExists(qo.kernel)) << qo.kernel;
    QemuSpice qemu(qo);
    if (!qemu.ok())
        TESTKIT_SKIP_MISSING_TOOL() << "qemu-system-x86_64 with SPICE is not available";
    Qmp qmp(qemu.qmpSocket());
    ASSERT_TRUE(qmp.ok());
    ASSERT_TRUE(qmp.command("{\"execute\":\"cont\"}"));
    ASSERT_TRUE(testkit::waitUntil(
        [&] { return testkit::readFile(qemu.serialFile()).find("done\n") != std::string::npos; }, 90s))
        << testkit::readFile(qemu.serialFile()) << qemu.log();
    const std::string dumpFile = qemu.dir() + "/screendump.ppm";
    auto screendump = [&] {
        return qmp.screendump(dumpFile) ? QImage(QString::fromStdString(dumpFile)).convertToFormat(QImage::Format_RGB32)
                                        : QImage();
    };

    // The broker: every call of API 7.0, its connection record naming QEMU.
    BrokerEmulator::Options bo;
    bo.apiVersion = QStringLiteral("7.0");
    BrokerEmulator emu(bo);
    ASSERT_TRUE(emu.isRunning());
    ASSERT_TRUE(emu.hold(QStringLiteral("GET"), kAuthenticators));
    emu.route(QStringLiteral("GET"), kConnectionInfo).reply(200, connectionRecord(qemu.port()));
    const std::string broker = emu.baseUrl().toStdString();

    // The user starts the client with the broker, the login and the workplace.
    testkit::ChildProcess client = start({program(), "--debug", "--server", broker, "--login", kUser, "--workplace",
                                          kWorkplace, "--protocol", "SPICE"});
    ASSERT_TRUE(client.started());
    DetachedProgram viewer;  // ends before the client, the broker and QEMU

    // "Your connection is not secure (http)." under the broker's address: Yes (its default).
    // The client then asks the broker, with its progress window up; that window bears the
    // title of the sign-in window to come, and Return there is its Cancel. The broker holds
    // back the list of authenticators until the test has seen the progress window.
    const std::string signInTitle = "Connecting to " + broker;
    auto titled = [&] {
        std::vector<std::string> ids;
        std::istringstream lines(desktop->run({"xdotool", "search", "--name", "^" + signInTitle + "$"}));
        for (std::string line; std::getline(lines, line);)
            if (!line.empty())
                ids.push_back(line);
        return ids;
    };
    std::vector<std::string> progress;
    ASSERT_TRUE(viewerdesktop::answerQuestion(*desktop, broker, std::string(), false, [&] {
        if (emu.requests(QStringLiteral("GET"), kAuthenticators).isEmpty() || desktop->windows(signInTitle).empty())
            return false;
        progress = titled();
        return true;
    }, 120s)) << "no progress window while the authenticators were asked for" << everything();
    ASSERT_TRUE(emu.release(QStringLiteral("GET"), kAuthenticators));

    // The sign-in window has the login filled in and the password field focused:
    // once it is shown and active, the user types the password and presses Enter.
    std::string signIn;
    ASSERT_TRUE(testkit::waitUntil([&] {
        for (const std::string &id : desktop->windows(signInTitle))
            if (std::find(progress.begin(), progress.end(), id) == progress.end())
                signIn = id;
        return !signIn.empty();
    }, 120s)) << "no sign-in window" << everything();
    desktop->run({"xdotool", "windowactivate", "--sync", signIn});
    ASSERT_TRUE(testkit::waitUntil([&] {
        std::string active = desktop->run({"xdotool", "getactivewindow"});
        active.erase(std::remove(active.begin(), active.end(), '\n'), active.end());
        return active == signIn;
    }, 60s)) << "the sign-in window never became active" << everything();
    desktop->run({"xdotool", "key", "ctrl+a"});
    desktop->run({"xdotool", "type", "--delay", "20", kPassword});
    desktop->run({"xdotool", "key", "Return"});
    ASSERT_TRUE(testkit::waitUntil([&] { return !emu.requests(QStringLiteral("POST"), kLogin).isEmpty(); }, 30s))
        << "the sign-in never reached the broker" << everything();
    const auto logins = emu.requests(QStringLiteral("POST"), kLogin);
    ASSERT_EQ(logins.size(), 1) << everything();
    EXPECT_EQ(logins.first().json().object().value(QStringLiteral("username")).toString(), QLatin1String(kUser));
    EXPECT_EQ(logins.first().json().object().value(QStringLiteral("password")).toString(), QLatin1String(kPassword));

    // The client asks for the connection record and starts the viewer beside
    // itself with its sealed parameter file, which the viewer removes once read.
    std::string commandLine;
    ASSERT_TRUE(testkit::waitUntil([&] { return startedViewer(&commandLine) > 0; }, 120s))
        << "the viewer was never started" << everything();
    viewer.adopt(startedViewer());
    EXPECT_EQ(emu.requests(QStringLiteral("GET"), QStringLiteral("/api/client/v7.0/connectionInfo/") +
                                                      QLatin1String(BrokerEmulator::Ticket)).size(), 1);
    static const std::regex viewerArguments(R"((\S+) (\S+\.kvd) --debug)");
    std::smatch arguments;
    ASSERT_TRUE(std::regex_match(commandLine, arguments, viewerArguments)) << commandLine;
    EXPECT_EQ(arguments[1].str(), testkit::binaryDir() + "/bin/pane-viewer");
    EXPECT_EQ(QFileInfo(QString::fromStdString(arguments[2])).absolutePath().toStdString(), env["TMPDIR"]);
    EXPECT_TRUE(testkit::waitUntil([&] { return !testkit::fileExists(arguments[2]); }, 60s))
        << "the parameter file stays" << everything();

    // Its monitor window, named after the workplace, takes the guest's size.
    const QImage first = screendump();
    ASSERT_FALSE(first.isNull()) << qemu.log();
    std::string window;
    ASSERT_TRUE(testkit::waitUntil([&] {
        const std::vector<std::string> shown = desktop->windows(kWorkplace);
        for (const std::string &id : desktop->windowsOf(viewer.pid()))
            if (std::find(shown.begin(), shown.end(), id) != shown.end() && desktop->size(id) == first.size())
                window = id;
        return !window.empty() || !viewer.running();
    }, 120s));
    ASSERT_FALSE(window.empty()) << (viewer.running() ? "no monitor window of the guest's size" : "the viewer ended")
                                 << everything();

    // Scale 1: the window shows QEMU's picture pixel for pixel, the floating
    // toolbar left out; captured once the picture has settled.
    ASSERT_TRUE(viewerdesktop::waitPaintsSettled([&] { return viewerLog(); }, 120s)) << everything();
    QImage shot = desktop->picture(window);
    QImage reference = screendump();
    ASSERT_FALSE(shot.isNull());
    ASSERT_FALSE(reference.isNull());
    const QSize dumpSize = reference.size();
    ASSERT_EQ(shot.size(), dumpSize) << everything();
    leaveOut(shot, reference, viewerdesktop::toolbarRect(viewerLog()));
    const ScreenDifference atOne = compareWithScreendump(shot, reference);
    EXPECT_EQ(atOne.diff, 0) << "pixels of the window that differ from QEMU's screendump" << everything();
    EXPECT_LE(atOne.known, 128);

    // F11: full screen, the guest's picture scaled to fit the screen with its
    // aspect ratio kept, in the middle.
    const QSize screen(1280, 1024);
    desktop->run({"xdotool", "windowactivate", "--sync", window});
    desktop->run({"xdotool", "key", "F11"});
    ASSERT_TRUE(testkit::waitUntil([&] { return desktop->size(window) == screen; }, 30s))
        << "no full screen: " << desktop->run({"xdotool", "getwindowgeometry", window}) << everything();
    QRect target(QPoint(0, 0), dumpSize.scaled(screen, Qt::KeepAspectRatio));
    target.moveCenter(QRect(QPoint(0, 0), screen).center());
    ASSERT_EQ(target, QRect(0, 32, 1280, 960));

    ASSERT_TRUE(viewerdesktop::waitPaintsSettled([&] { return viewerLog(); }, 120s)) << everything();
    QRect painted;
    static const std::regex paint(R"(paintEvent scaled img \d+x\d+ \(\d+,\d+,\d+,\d+\)->\((\d+),(\d+),(\d+),(\d+)\))");
    const std::string log = viewerLog();
    for (std::sregex_iterator it(log.begin(), log.end(), paint), end; it != end; ++it)
        painted = QRect(std::stoi((*it)[1]), std::stoi((*it)[2]), std::stoi((*it)[3]), std::stoi((*it)[4]));
    const QImage full = desktop->picture(window);
    reference = screendump();
    ASSERT_EQ(full.size(), screen);
    ASSERT_FALSE(reference.isNull());
    const ScaledDifference scaled =
        compareScaledBack(full, target, viewerdesktop::toolbarRect(log), reference, kFarThreshold);
    EXPECT_EQ(painted, target) << "where the viewer says it painted the guest's picture";
    EXPECT_EQ(scaled.size, dumpSize);
    EXPECT_GT(scaled.compared, long(dumpSize.width()) * dumpSize.height() * 9 / 10);
    const char *channel[] = {"red", "green", "blue"};
    for (int c = 0; c < 3; c++)
        EXPECT_LE(scaled.meanAbs[c], kMeanAbsPerChannel) << channel[c] << everything();
    EXPECT_LE(scaled.farShare, kFarShare) << "share of the pixels that differ by more than " << kFarThreshold;

    // The viewer ran clean all along, and the client keeps running without it.
    EXPECT_TRUE(viewer.running()) << everything();
    viewer.end();
    EXPECT_TRUE(client.running()) << everything();
    for (const char *report : {"ERROR: AddressSanitizer", "runtime error:"})
        EXPECT_EQ(output().find(report), std::string::npos) << everything();
}

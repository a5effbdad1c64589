// pane-viewer as a program: one table of argv x environment x standard input
// -> exit code, output, log lines and the boxes it shows, on an X display of
// its own (Xvfb) where each box is answered as a user would. Sealed sources
// come from the client's golden files and envelope; with no server behind
// their addresses the sessions end with the failure exit code after a box
// that says why, and the log says which session the viewer was starting.
#include "boxanswer_support.h"
#include "viewertesting_support.h"

#include "launchers/paramscipher.h"

#include <testkit/sanitizer_reports.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <csignal>
#include <cstdlib>
#include <map>
#include <vector>

#include <testkit/skip.h>

namespace {

std::string golden(const std::string &name)
{
    return testkit::readFile(testkit::sourcePath("client-qt/launchers/tests/golden/" + name));
}

std::string trimmed(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

std::string sealedUrl(const std::string &plain)
{
    return "kstv://viewer?data=" + ParamsCipher::encrypt(QByteArray::fromStdString(plain)).toStdString();
}

const char kRefusal[] = "Show   MessageBox: Kestravon Viewer must be initiated by the Kestravon Client.";

struct RunResult
{
    int code = -1;
    std::string out;
    std::string err;
    std::string log;
    std::string tmp;  // what was left in the temporary folder
    std::vector<std::string> answered;  // the titles of the windows answered
};

/** One X display for the whole table. */
const std::map<std::string, std::string> &displayEnv()
{
    static testkit::TempDir dir("kstv-program-xvfb");
    static testkit::XServer xvfb = testkit::XServer::xvfb("1024x768x24", dir.file("xvfb.log"));
    static const std::map<std::string, std::string> env{{"DISPLAY", xvfb.display()}};
    return env;
}

/** A kind of source the case wants: written into the run's folder first. */
enum class Source { None, Arg, KvdCopy };

struct Case
{
    const char *name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string stdinText;
    bool closeStdin = true;
    int code;
    std::vector<std::string> out;      // in standard output
    std::vector<std::string> err;      // in standard error
    std::vector<std::string> log;      // in the viewer's log
    std::vector<std::string> notLog;   // never in the log
    std::vector<std::string> boxes;    // each in the log as a box shown to the user, in this order
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class Program : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char *program : {"Xvfb", "xdotool"}) {
            if (testkit::findProgram(program).empty())
                TESTKIT_SKIP_MISSING_TOOL() << program << " is not installed";
        }
        ASSERT_FALSE(displayEnv().at("DISPLAY").empty());
    }

    RunResult run(const Case &c)
    {
        testkit::TempDir home("kstv-viewer-home");
        testkit::TempDir tmp("kstv-viewer-tmp");
        testkit::TempDir out("kstv-viewer-out");
        testkit::ChildProcess::Options o;
        o.env = c.env;
        o.env["XDG_CONFIG_HOME"] = home.path();
        o.env["TMPDIR"] = tmp.path();
        o.env["XDG_RUNTIME_DIR"] = out.path();
        o.env["QT_QPA_PLATFORM"] = "xcb";
        o.env["DISPLAY"] = displayEnv().at("DISPLAY");
        o.env["LC_ALL"] = "C.UTF-8";
        for (const char *v : {"KSTV_DEBUG", "KSTV_TIMEOUT", "KSTV_VIDEO_CODEC", "KSTV_AUDIO_LATENCY", "KSTV_LOGINCTRL",
                              "KSTV_HARDWARE_AUTH_TPM", "KSTV_SYNC_TIMEZONE", "KSTV_SYNC_TIME", "KSTV_LANG",
                              "SPICE_DEBUG"}) {
            if (!c.env.count(v))
                o.unsetEnv.push_back(v);
        }
        o.stdoutFile = out.file("stdout");
        o.stderrFile = out.file("stderr");
        o.stdinFromPipe = true;
        std::vector<std::string> argv{KSTV_PANE_VIEWER};
        for (std::string a : c.args) {
            if (a == "@kvd") {  // a copy of the sealed golden parameter file
                a = tmp.file("pane-viewer-golden.kvd");
                testkit::writeFile(a, golden("spice-7.0.kvd"));
            }
            argv.push_back(a);
        }
        testkit::ChildProcess p(argv, o);
        if (!c.stdinText.empty())
            p.writeStdin(c.stdinText);
        if (c.closeStdin)
            p.closeStdin();
        RunResult r;
        r.code = viewertesting::waitAnsweringBoxes(p, displayEnv(), &r.answered, std::chrono::seconds(60));
        r.out = testkit::readFile(out.file("stdout"));
        r.err = testkit::readFile(out.file("stderr"));
        r.log = testkit::readFile(home.path() + "/Zelto/logs/Kestravon Viewer.log");
        for (const QString &f : QDir(QString::fromStdString(tmp.path())).entryList(QDir::AllEntries | QDir::NoDotAndDotDot))
            r.tmp += f.toStdString() + " ";
        return r;
    }
};

// The sealed RDP URL as a "kstv://" source: the token of the launcher's
// golden parameter file.
const std::string kGoldenRdp = "kstv://viewer?data=" + trimmed(golden("rdp-7.0.kvd").substr(17));
const std::string kGoldenKvd = golden("spice-7.0.kvd");

const Case kCases[] = {
    // Options and their checks.
    {"version", {"--version"}, {}, "", true, 0, {"7.0.2.26257\n"}, {}, {}, {}},
    {"version with other options", {"-d", "--keepalive", "7200", "--audio_latency", "10000", "-v"}, {}, "", true, 0,
     {"7.0.2.26257"}, {}, {}, {}},
    {"keepalive above 7200", {"--keepalive", "7201", "--version"}, {}, "", true, 1,
     {"ERROR: incorrect keepalive option value 7201 (sec)\n"}, {}, {}, {}},
    {"audio latency above 10000", {"--audio_latency", "10001"}, {}, "", true, 1,
     {"ERROR: incorrect audio latency option value 10001 (ms)\n"}, {}, {}, {}},
    {"bad loginctrl", {"--loginctrl", "yes"}, {}, "", true, 1, {"ERROR: incorrect loginctrl option value 'yes'\n"},
     {}, {}, {}},
    {"bad timezone_sync", {"--timezone_sync", "on"}, {}, "", true, 1,
     {"ERROR: incorrect sync_timezone option value 'on'\n"}, {}, {}, {}},
    {"bad time_sync", {"--time_sync", "Enable"}, {}, "", true, 1, {"ERROR: incorrect sync_time option value 'Enable'\n"},
     {}, {}, {}},
    {"unknown option", {"--bogus"}, {}, "", true, 1, {"options parsing failed: Unknown option --bogus\n"}, {}, {}, {}},
    {"help lists the groups", {"--help-all"}, {}, "", true, 0,
     {"URI|VV-FILE", "Kestravon Viewer", "Spice options:", "Orva options:", "--credentials_username=username@domain",
      "Set keep-alive timeout (default = 15s, disable = 0)", "Set audio buffer latency (default = 100ms)"},
     {}, {}, {}},
    {"two at signs", {"--credentials_username", "a@b@c"}, {}, "", true, 1, {},
     {"ERROR: incorrect credentials_username option value 'a@b@c'\n"}, {}, {}},
    {"no password line", {"--credentials_username", "alice", "--version"}, {}, "", true, 1, {},
     {"Error reading input.\n"}, {}, {}},
    {"password line then version", {"--credentials_username", "alice@corp", "--version"}, {}, "s3cret\r\n", true, 0,
     {"7.0.2.26257"}, {}, {}, {}},
    {"password line too long", {"--credentials_username", "alice", "--version"}, {}, std::string(127, 'p') + "\n", true,
     1, {}, {"ERROR: the password line is longer than 126 bytes\n"}, {}, {}},
    {"password line of 126 bytes", {"--credentials_username", "", "--version"}, {}, std::string(126, 'p'), true, 0,
     {"7.0.2.26257"}, {}, {}, {}},

    // Environment against options (the log's start options line).
    {"timeout variable wins", {"--timeout", "30"}, {{"KSTV_TIMEOUT", "90"}}, "", true, 1, {}, {},
     {"timeout=90 ", kRefusal}, {}},
    {"timeout variable of letters", {}, {{"KSTV_TIMEOUT", "abc"}}, "", true, 1, {}, {}, {"timeout=0 "}, {}},
    {"loginctrl option wins", {"--loginctrl", "enable"}, {{"KSTV_LOGINCTRL", "disable"}}, "", true, 1, {}, {},
     {"loginctrl=1 "}, {}},
    {"switch variables alone", {}, {{"KSTV_SYNC_TIME", "disable"}, {"KSTV_SYNC_TIMEZONE", "Enable"},
                                    {"KSTV_HARDWARE_AUTH_TPM", "enable"}}, "", true, 1, {}, {},
     {"timezone_sync=0 time_sync=2 tpm_auth=1 "}, {}},
    {"tpm_auth yes hides the variable", {"--tpm_auth", "yes"}, {{"KSTV_HARDWARE_AUTH_TPM", "enable"}}, "", true, 1, {},
     {}, {"tpm_auth=0 "}, {}},
    {"audio latency option wins", {"--audio_latency", "200"}, {{"KSTV_AUDIO_LATENCY", "50"}}, "", true, 1, {}, {},
     {"audio_latency=200 "}, {}},
    {"audio latency variable", {}, {{"KSTV_AUDIO_LATENCY", "50"}}, "", true, 1, {}, {}, {"audio_latency=50 "}, {}},
    {"audio latency variable too big", {}, {{"KSTV_AUDIO_LATENCY", "20000"}}, "", true, 1, {}, {},
     {"audio_latency=-1 "}, {}},
    {"negative keepalive passes", {"--keepalive", "-5"}, {}, "", true, 1, {}, {}, {"keepalive=-5 "}, {}},
    {"video codec variable wins", {"-c", "theora"}, {{"KSTV_VIDEO_CODEC", "libtheora"}}, "", true, 1, {}, {},
     {"video_codec=libtheora "}, {}},
    {"KSTV_DEBUG turns debug on", {"spice://h"}, {{"KSTV_DEBUG", "1"}}, "", true, 1, {}, {}, {"debug=1 ", "library-debug=1", "] [DEBUG] "}, {}},
    {"SPICE_DEBUG leaves the log mask", {"spice://h"}, {{"SPICE_DEBUG", "1"}}, "", true, 1, {}, {}, {"debug=0 ", "library-debug=1"},
     {"] [DEBUG] "}},
    {"spice-debug option", {"--spice-debug"}, {}, "", true, 1, {}, {}, {"spice-debug=1 ", "library-debug=1"}, {}},
    {"library debugging off by default", {}, {}, "", true, 1, {}, {}, {"library-debug=0"}, {}},

    // Start sources the client did not seal.
    {"no source", {}, {}, "", true, 1, {}, {}, {kRefusal, "Closed MessageBox: Kestravon Viewer must be"}, {},
     {"Kestravon Viewer must be initiated by the Kestravon Client."}},
    {"unsealed RDP URL", {"rdp://alice@10.0.0.5:3389"}, {}, "", true, 1, {}, {}, {kRefusal}, {"Starting the"}},
    {"unsealed SPICE URL", {"spice://h:5900"}, {}, "", true, 1, {}, {}, {kRefusal}, {"Starting the"}},
    {"sealed URL edited after sealing", {kGoldenRdp.substr(0, kGoldenRdp.size() - 12) + "AAAAAAAAAAAA"}, {}, "", true,
     1, {}, {}, {"Decryption error: ", kRefusal}, {"Starting the"}},
    {"empty standard input", {"-"}, {}, "", true, 1, {}, {}, {kRefusal, "vv file removed"}, {}},
    {"foreign standard input", {"-"}, {}, "[virt-viewer]\ntype=spice\nhost=h\n", true, 1, {}, {},
     {kRefusal, "vv file removed"}, {"Starting the"}},
    {"sealed source of no known protocol", {sealedUrl("ssh://h")}, {}, "", true, 1, {}, {},
     {"Unsupported protocol", "Show   MessageBox: Unsupported protocol."}, {kRefusal}},

    // Sealed sources: the session of the right type starts; with no server
    // behind the addresses it ends with the failure code.
    {"sealed RDP URL", {kGoldenRdp}, {}, "", true, 1, {}, {},
     {"ViewerApplication::startApp: RDP session", "IternalPaneProxy has been started!",
      "[wsproxy] Start paneProxy: TcpServer is running and listening on port", "Starting the RDP session",
      "[FreeRDP] connection failed"},
     {"9ce86cc74529bb8e00c7b846c34da13a", "9ace5d551aabe9ee"}},
    {"sealed RDP URL without gateway", {sealedUrl("rdp://alice@127.0.0.1:1?server_id=s-1&workplaceName=Desk")}, {},
     "", true, 1, {}, {},
     {"proxyWS is missing in the URL", "Starting the RDP session", "[settings] init workplace group: b64:RGVzaw==",
      "[FreeRDP] connection failed: 0x", "Force quit"},
     {}},
    {"sealed RDP URL with the gateway check off",
     {sealedUrl("rdp://h:3389?proxyWS=wss://gw.example/ws&sslVerify=0")}, {}, "", true, 1, {}, {},
     {"[wsproxy] sslVerify=0: the gateway's TLS certificate is not checked", "IternalPaneProxy has been started!",
      "[wsproxy] ws open, proxy [NoProxy", "url [wss://gw.example/ws]", "[FreeRDP] connection failed"},
     {}},
    {"sealed parameter file", {"@kvd"}, {}, "", true, 1, {}, {},
     {"protocol type: orva", "Starting the ORVA session", "[settings] init protocol group: ORVA",
      "proxyWS is missing in the configu", "[orva session] set keep-alive default timeout: 15sec",
      "[spice session] set server fqdn: spice.example", "ViewerApplication::startApp: YES",
      "[spice session] connection failed", "[spice session] the session ends: connection error",
      "[session] the viewer ends with code 1"},
     {"ticket-pw", "gl-scanout"}, {"Connection error: "}},
    // A TPM asked for on the command line, and none there: the user is told.
    {"TPM demanded without one", {"@kvd", "--tpm_auth", "enable"}, {}, "", true, 1, {}, {},
     {"Can't start authentication using Trusted Platform Module (TPM)", "[spice session] opening failed"},
     {"[spice session] connection failed"},
     {"Can't start authentication using Trusted Platform Module (TPM)."}},
    {"sealed parameters on standard input", {"-", "--keepalive", "0"}, {}, kGoldenKvd, true, 1, {}, {},
     {"vv file removed", "protocol type: orva", "[orva session] set keep-alive timeout: 0sec",
      "[spice session] the session ends: connection error"},
     {"ticket-pw"}},
    {"sealed RDP URL on standard input", {"-"}, {},
     "kstv_viewer_data=" + ParamsCipher::encrypt("rdp://alice@127.0.0.1:1?server_id=s-1").toStdString() + "\n", true,
     1, {}, {}, {"vv file removed", "Starting the RDP session", "[FreeRDP] connection failed: 0x"}, {kRefusal}},
    {"Russian", {"--lang", "ru"}, {}, "", true, 1, {}, {},
     {"Set viewer language to ru by CLI", "Translator 'viewer' install OK", "Translator \"rdp\" install FAIL",
      "Show   MessageBox: Kestravon Viewer должен запускаться из Kestravon Client."},
     {}},
    {"language from the environment", {}, {{"KSTV_LANG", "en"}}, "", true, 1, {}, {},
     {"Set viewer language to en by env", "Translator 'viewer' install FAIL", kRefusal}, {}},
    {"sealed SPICE URL", {sealedUrl("spice://spice.example:5900/?tls-port=5901")}, {}, "", true, 1, {}, {},
     {"protocol type: spice", "Starting the SPICE session", "[settings] init protocol group: SPICE",
      "[spice session] the session ends: connection error"}, {}, {"Connection error: "}},
    // Nothing listens on the port: the box names the channel's error.
    {"sealed SPICE URL of a closed port", {sealedUrl("spice://127.0.0.1:1")}, {}, "", true, 1, {}, {},
     {"[spice session] connection failed"}, {}, {"Connection error: server unavailable"}},
};

class ProgramTable : public Program, public ::testing::WithParamInterface<Case> {};

// The refusal box stands for every window of the viewer: shown on X, it loads
// no OpenGL integration (nor Mesa's GLX, rasteriser or LLVM). A SIGTERM while
// it is shown (the user's session logs out) closes it and ends the program
// through its normal end, with the refusal's code 1: the temporary parameter
// file goes, and in the sanitizer tree the leak checker runs ("Processing
// thread") and reports nothing. The test's own choice of no OpenGL is not
// handed down: the program makes its own.
struct RefusalCase {
    const char *name;
    std::vector<std::string> args;
    std::string stdinText;
};

void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }

class RefusalOnX : public Program, public ::testing::WithParamInterface<RefusalCase> {};

} // namespace

TEST_P(RefusalOnX, LoadsNoOpenGlAndEndsNormallyOnSigterm)
{
    const RefusalCase &c = GetParam();
    testkit::TempDir home("kstv-viewer-home");
    testkit::TempDir tmp("kstv-viewer-tmp");
    testkit::TempDir out("kstv-viewer-out");
    testkit::ChildProcess::Options o;
    o.env = {{"XDG_CONFIG_HOME", home.path()}, {"TMPDIR", tmp.path()}, {"XDG_RUNTIME_DIR", out.path()},
             {"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", displayEnv().at("DISPLAY")}, {"LC_ALL", "C.UTF-8"}};
    o.unsetEnv = {"QT_XCB_GL_INTEGRATION", "KSTV_LANG"};
    testkit::sendSanitizerReportsTo(o, out.path());
    o.stdoutFile = out.file("stdout");
    o.stderrFile = out.file("stderr");
    o.stdinFromPipe = true;
    std::vector<std::string> argv{KSTV_PANE_VIEWER};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testkit::ChildProcess viewer(argv, o);
    viewer.writeStdin(c.stdinText);
    viewer.closeStdin();
    const std::string logFile = home.path() + "/Zelto/logs/Kestravon Viewer.log";
    ASSERT_TRUE(testkit::waitUntil([&] { return !viewertesting::shownWindows(displayEnv()).empty(); },
                                   std::chrono::seconds(60)))
        << "no box shown\n" << testkit::readFile(logFile) << testkit::readFile(out.file("stderr"));
    EXPECT_NE(testkit::readFile(logFile).find(kRefusal), std::string::npos) << testkit::readFile(logFile);

    const std::string maps = testkit::readFile("/proc/" + std::to_string(viewer.pid()) + "/maps");
    ASSERT_FALSE(maps.empty());
    for (const char *gl : {"libqxcb-glx-integration", "libGLX_mesa", "libLLVM", "_dri.so"})
        EXPECT_EQ(maps.find(gl), std::string::npos) << gl << " is mapped";

    ASSERT_TRUE(viewer.signal(SIGTERM));
    EXPECT_EQ(viewer.wait(std::chrono::seconds(60)), 1) << testkit::readFile(logFile);
    const std::string log = testkit::readFile(logFile);
    EXPECT_NE(log.find("Closed MessageBox: Kestravon Viewer must be"), std::string::npos) << log;
    EXPECT_NE(log.find("Application destroyed"), std::string::npos) << log;
    if (!c.stdinText.empty()) {
        EXPECT_NE(log.find("vv file removed"), std::string::npos) << log;
    }
    EXPECT_TRUE(QDir(QString::fromStdString(tmp.path())).isEmpty())
        << QDir(QString::fromStdString(tmp.path())).entryList().join(' ').toStdString();
    const std::string reported = testkit::sanitizerReports(out.path());
    if (testkit::kAddressSanitizer) {
        EXPECT_NE(reported.find("Processing thread"), std::string::npos) << "the leak checker did not run\n" << reported;
    }
    for (const char *report : {"ERROR: ", "SUMMARY: ", "runtime error"})
        EXPECT_EQ(reported.find(report), std::string::npos) << reported;
}

INSTANTIATE_TEST_SUITE_P(Sources, RefusalOnX,
                         ::testing::Values(RefusalCase{"no_source", {}, ""},
                                           RefusalCase{"foreign_standard_input", {"-"},
                                                       "[virt-viewer]\ntype=spice\nhost=h\n"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(ProgramTable, Runs)
{
    const Case &c = GetParam();
    const RunResult r = run(c);
    EXPECT_EQ(r.code, c.code) << "out: " << r.out << "\nerr: " << r.err << "\nlog: " << r.log;
    for (const std::string &s : c.out)
        EXPECT_NE(r.out.find(s), std::string::npos) << "stdout lacks " << s << "\n" << r.out;
    for (const std::string &s : c.err)
        EXPECT_NE(r.err.find(s), std::string::npos) << "stderr lacks " << s << "\n" << r.err;
    for (const std::string &s : c.log)
        EXPECT_NE(r.log.find(s), std::string::npos) << "log lacks " << s << "\n" << r.log;
    for (const std::string &s : c.notLog)
        EXPECT_EQ(r.log.find(s), std::string::npos) << "log has " << s << "\n" << r.log;
    // Each box the log tells of was a window the user answered; the boxes
    // the case expects came in their order.
    size_t shown = 0, from = 0;
    for (size_t at = r.log.find("Show   MessageBox: "); at != std::string::npos;
         at = r.log.find("Show   MessageBox: ", at + 1))
        ++shown;
    EXPECT_EQ(r.answered.size(), shown) << r.log;
    for (const std::string &box : c.boxes) {
        const size_t at = r.log.find("Show   MessageBox: " + box, from);
        EXPECT_NE(at, std::string::npos) << "no box " << box << "\n" << r.log;
        if (at != std::string::npos)
            from = at + 1;
    }
    // Nothing left behind in the temporary folder, and no secret of the
    // password line in the log.
    EXPECT_EQ(r.tmp, "") << c.name;
    EXPECT_EQ(r.log.find("s3cret"), std::string::npos);
    // Before the options are read, nothing is logged; a refused option
    // leaves no log file behind.
    if (!c.out.empty() || !c.err.empty()) {
        EXPECT_EQ(r.log, "") << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(All, ProgramTable, ::testing::ValuesIn(kCases), [](const auto &info) {
    std::string n;
    for (const char *p = info.param.name; *p; ++p)
        n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return n;
});

// CPU time per frame of pane-viewer against xfreerdp3 on the same workload:
// freerdp-shadow-cli3 serving an Xvfb display on which a window redraws
// continuously (ImageMagick's animate, 25 pictures a second). Each client in
// turn connects, settles, and its CPU time (user + system, from /proc) is
// taken over a fixed stretch; divided by the pictures shown in that stretch
// it is the cost of one frame. Both run in this one program, one after the
// other, on the same server and display.
#include "../bench_ratio.h"

#include "rdppeer_support.h"

#include "launchers/paramscipher.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

constexpr const char *kUser = "kstv";
constexpr const char *kPassword = "Secret-42";
constexpr int kFramesPerSecond = 25;
constexpr auto kSettle = std::chrono::seconds(3);
constexpr auto kMeasure = std::chrono::seconds(6);

/** The peer, the animated window and the clients' X display, made once. */
struct Workload
{
    testkit::TempDir dir{"kstv-rdp3-bench"};
    rdppeer::ShadowDesktop server{dir.path()};
    testkit::ChildProcess animation;
    testkit::XServer clientDisplay;
    std::string clientDisplayName;
    std::string error;

    Workload()
    {
        if (!rdppeer::ShadowDesktop::missingPrograms().empty() || testkit::findProgram("animate").empty()) {
            error = "missing programs";
            return;
        }
        if (!server.start(kUser, kPassword)) {
            error = "shadow server did not start";
            return;
        }
        // Pictures of the full served size that differ everywhere, so each
        // one is a full-screen update.
        std::vector<std::string> frames;
        for (int i = 0; i < 8; ++i) {
            const std::string file = dir.path() + "/frame" + std::to_string(i) + ".png";
            const std::string from = i % 2 ? "#d04040" : "#4040d0";
            const std::string to = i % 2 ? "#40d040" : "#d0d040";
            std::string out;
            testkit::runProgram({"convert", "-size", "800x600", "gradient:" + from + "-" + to, "-fill", "white",
                                 "-draw", "circle " + std::to_string(100 + i * 80) + ",300 " + std::to_string(140 + i * 80) + ",300",
                                 file},
                                &out);
            frames.push_back(file);
        }
        testkit::ChildProcess::Options o;
        o.env = {{"DISPLAY", server.display()}};
        o.stdoutFile = dir.path() + "/animate.log";
        o.stderrFile = o.stdoutFile;
        std::vector<std::string> argv{"animate", "-geometry", "800x600+0+0", "-delay",
                                      std::to_string(100 / kFramesPerSecond)};
        argv.insert(argv.end(), frames.begin(), frames.end());
        animation = testkit::ChildProcess(argv, o);

        clientDisplay = testkit::XServer::xvfb("1024x768x24", dir.path() + "/client-xvfb.log");
        if (!clientDisplay.ready()) {
            error = "client display did not start";
            return;
        }
        clientDisplayName = clientDisplay.display();
    }

    std::map<std::string, std::string> clientEnv(const std::string &home) const
    {
        auto env = server.clientEnvironment();
        env["DISPLAY"] = clientDisplayName;
        env["HOME"] = home;
        env["XDG_CONFIG_HOME"] = home;
        return env;
    }
};

Workload &workload()
{
    static Workload w;
    return w;
}

/** User plus system CPU seconds of a process and its threads. */
double cpuSeconds(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

/** Runs one client against the workload; the CPU seconds per frame, or < 0. */
double measure(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
               const std::string &home, const std::function<bool()> &connected, const std::string &input)
{
    testkit::ChildProcess::Options o;
    o.env = env;
    o.stdoutFile = home + "/output";
    o.stderrFile = o.stdoutFile;
    o.stdinFromPipe = true;
    testkit::ChildProcess client(argv, o);
    if (!input.empty())
        client.writeStdin(input);
    client.closeStdin();
    if (!testkit::waitUntil(connected, std::chrono::seconds(60)))
        return -1;
    std::this_thread::sleep_for(kSettle);
    const double before = cpuSeconds(client.pid());
    std::this_thread::sleep_for(kMeasure);
    const double after = cpuSeconds(client.pid());
    const bool alive = client.running();
    client.stop();
    if (!alive)
        return -1;
    return (after - before) / double(kFramesPerSecond * std::chrono::seconds(kMeasure).count());
}

void report(benchmark::State &state, double perFrame)
{
    if (perFrame < 0) {
        state.SkipWithError("the client did not connect or did not keep running");
        return;
    }
    state.SetIterationTime(perFrame);
    state.counters["cpu_ms_per_frame"] = perFrame * 1000.0;
}

void BM_PaneViewerCpuPerFrame(benchmark::State &state)
{
    Workload &w = workload();
    if (!w.error.empty()) {
        state.SkipWithError(w.error.c_str());
        return;
    }
    for (auto _ : state) {
        testkit::TempDir home("kstv-rdp3-bench-viewer");
        const std::string url = "rdp://127.0.0.1:" + std::to_string(w.server.port())
                                + "?server_id=s-1&workplaceName=Bench&/sec=nla&reconnectionAttempts=0";
        const std::string sealed =
            "kstv://viewer?data=" + ParamsCipher::encrypt(QByteArray::fromStdString(url)).toStdString();
        auto env = w.clientEnv(home.path());
        env["QT_QPA_PLATFORM"] = "xcb";
        const std::string log = home.path() + "/Zelto/logs/Kestravon Viewer.log";
        report(state, measure({KSTV_PANE_VIEWER, "--credentials_username", kUser, sealed}, env, home.path(),
                              [&] { return testkit::readFile(log).find("connected to 127.0.0.1") != std::string::npos; },
                              std::string(kPassword) + "\n"));
    }
}
BENCHMARK(BM_PaneViewerCpuPerFrame)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_Xfreerdp3CpuPerFrame(benchmark::State &state)
{
    Workload &w = workload();
    if (!w.error.empty()) {
        state.SkipWithError(w.error.c_str());
        return;
    }
    for (auto _ : state) {
        testkit::TempDir home("kstv-rdp3-bench-xfreerdp");
        const std::string out = home.path() + "/output";
        // Unbuffered, so that the connection shows in the output at once
        // (stdbuf runs the client in its own process).
        report(state, measure({"stdbuf", "-o0", "-e0", "xfreerdp3", "/v:127.0.0.1:" + std::to_string(w.server.port()), "/u:" + std::string(kUser),
                               "/from-stdin:force", "/sec:nla", "/log-level:INFO", "/size:800x600"},
                              w.clientEnv(home.path()), home.path(),
                              [&] { return testkit::readFile(out).find(rdppeer::kConnected) != std::string::npos; },
                              std::string(kPassword) + "\n"));
    }
}
BENCHMARK(BM_Xfreerdp3CpuPerFrame)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    return kstv_bench::runWithRatios(argc, argv,
                                     {{"BM_PaneViewerCpuPerFrame/iterations:3/manual_time",
                                       "BM_Xfreerdp3CpuPerFrame/iterations:3/manual_time"}});
}

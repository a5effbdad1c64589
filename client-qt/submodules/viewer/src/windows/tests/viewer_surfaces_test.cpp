// pane-viewer's memory and log under a server that fills its surfaces. The
// viewer is started as the client starts it (sealed parameters) under Xvfb
// against the scripted SPICE server. A primary as large as the library's
// surface budget takes (16384x8192), filled whole three times, costs the
// program the library's surface and no copy of it, full screen or in a
// window; so do eight displays of 16384x2000 (1000 MiB in all); next to an
// ordinary 1920x1080 desktop. Each monitor window, as the X server has it, is
// no larger than the screen, so Qt's backing store of it is screen-sized.
// Off-screen surfaces past the budget are refused, and the library's warning
// of it is in the program's own log. The session goes on in every row.
#include "viewer_qemu_support.h"

#include <QCoreApplication>

#include <testkit/sanitizer_reports.h>
#include <testkit/testkit.h>
#include <testkit/skip.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

using session_test::ScriptedServer;
using viewerqemu::ViewerQemu;

namespace {

// What the program holds beside the surfaces: Qt and its X connection, fonts,
// the libraries' own heaps, the pictures its windows paint scaled to the
// 1280x1024 screen (5 MiB each) and the decoders' buffers. The ordinary row
// shows it (88 MiB with its 8 MiB surface); 256 MiB bounds it.
constexpr long long kProgramBytes = 256ll << 20;

// The X server's screen (ViewerQemu::screenSize).
const QSize kScreen(1280, 1024);
// Qt's backing store of one monitor window, shared with the X server: Qt keeps the segment of the
// largest size the window has had, which is at most its screen's.
constexpr long long kWindowBytes = 1280ll * 1024 * 4;

struct Row
{
    const char *name;
    const char *scenario;
    int displays;               // display channels, each with its primary (ids 0 and up)
    long long surfaceBytes;     // what the library's surfaces hold once the server is done
    bool refusals;              // the library refuses surfaces and warns of it
    bool windowed = false;      // the broker's policy asks for window mode (its default is full screen)
};

void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

const Row kRows[] = {
    {"OrdinaryDesktop", "display-sized-ordinary", 1, 1920ll * 1080 * 4, false},
    {"OnePrimaryOf16384x8192", "display-sized-primary", 1, 16384ll * 8192 * 4, false},
    {"OnePrimaryOf16384x8192InAWindow", "display-sized-primary", 1, 16384ll * 8192 * 4, false, true},
    // eight display channels, each with a primary of 16384x2000 (125 MiB): 1000 MiB, none refused
    {"EightDisplaysOf16384x2000", "display-sized-eight", 8, 8 * 16384ll * 2000 * 4, false},
    // a 64x64 primary and one off-screen surface of 512 MiB kept, two refused
    {"OffScreenSurfacesPastTheBudget", "display-surfaces-shown", 1, (512ll << 20) + 64 * 64 * 4, true},
    // a 64x64 primary and eight images of 8192x8192 flagged to be cached (1 MB of LZ4 each):
    // the library decodes one at a time (256 MiB) and keeps none, past its cache's 80 MiB
    {"ImagesPastTheCachesBound", "display-cache-huge", 1, (256ll << 20) + 64 * 64 * 4, true},
};

// A field of /proc/<pid>/status in kB (VmHWM: the peak of the resident set); -1 when unknown.
long statusKb(int pid, const char *key)
{
    const std::string status = testkit::readFile("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find(std::string("\n") + key + ":");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + std::strlen(key) + 2);
}

class SurfaceMemory : public ViewerQemu, public ::testing::WithParamInterface<Row>
{
};

} // namespace

TEST_P(SurfaceMemory, TheProgramHoldsTheLibrarysSurfacesAndNoCopyOfThem)
{
    const Row &row = GetParam();
    // Under AddressSanitizer the peak is the sanitizer's (its shadow memory and the
    // quarantine of freed blocks): the two rows of a gigabyte are left to the plain tree.
    if (testkit::kAddressSanitizer && row.surfaceBytes > (600ll << 20) && !row.refusals)
        TESTKIT_SKIP_ON_PURPOSE() << "the memory peak of a gigabyte of surfaces is measured in the plain tree";
    ScriptedServer server(row.scenario, {"--linger", "600"});
    ASSERT_TRUE(server.ok()) << server.log();
    QList<KestravonRestApi_4_3_0_policies> policies;
    if (row.windowed)
        policies.append(windowMode());
    if (row.displays > 1) {
        // The broker's policy lets the viewer take the server's displays past the first.
        KestravonRestApi_4_3_0_policies multimon;
        multimon.type = QStringLiteral("MultipleMonitorsPolicy");
        multimon.value = QStringLiteral("1");
        policies.append(multimon);
    }
    startViewer(server.port(), policies);
    if (HasFatalFailure())
        return;

    // Each display channel answers the ping sent after its primary's fills once it has
    // handled them; the main channel answers its own.
    auto answered = [&](int type, const std::string &id) {
        return server.report().find("\"channel_type\": " + std::to_string(type) +
                                    ", \"type\": 3, \"size\": 12, \"body\": \"" + id) != std::string::npos;
    };
    for (int id = 0; id < row.displays; id++) {
        static const char hex[] = "0123456789abcdef";
        const std::string ping = {hex[(90 + id) >> 4], hex[(90 + id) & 15], '0', '0', '0', '0', '0', '0'};
        EXPECT_TRUE(testkit::waitUntil([&] { return answered(2, ping) || !viewer->running(); },
                                       std::chrono::seconds(300)) &&
                    answered(2, ping))
            << "display " << id << " did not answer" << viewerOutput() << server.log();
    }
    EXPECT_TRUE(testkit::waitUntil([&] { return answered(1, "4d000000") || !viewer->running(); },
                                   std::chrono::seconds(60)) &&
                answered(1, "4d000000"))
        << viewerOutput();
    // The window has shown the last picture: it painted it and nothing came after.
    EXPECT_TRUE(waitPictureSettled(std::chrono::seconds(300))) << viewerOutput();

    // Every monitor window, as the X server has it, lies within the screen.
    const std::vector<std::string> shown = display->windows("Kestravon Viewer");
    EXPECT_EQ(int(shown.size()), row.displays) << viewerOutput();
    for (const std::string &id : shown) {
        const QRect placed = display->geometry(id);
        EXPECT_FALSE(placed.isEmpty()) << id;
        EXPECT_LE(placed.width(), kScreen.width()) << id << viewerOutput();
        EXPECT_LE(placed.height(), kScreen.height()) << id << viewerOutput();
    }

    const long peakKb = statusKb(viewer->pid(), "VmHWM");
    ASSERT_GT(peakKb, 0);
    RecordProperty("memory_peak_kb", int(peakKb));
    const long long windowBytes = row.displays * kWindowBytes;
    std::cout << row.name << ": pane-viewer's peak " << peakKb / 1024 << " MiB beside "
              << row.surfaceBytes / (1 << 20) << " MiB of surfaces and windows of " << windowBytes / (1 << 20)
              << " MiB\n";
    if (!testkit::kAddressSanitizer) {
        EXPECT_LE(peakKb * 1024ll, row.surfaceBytes + windowBytes + kProgramBytes)
            << "pane-viewer's peak " << peakKb << " kB, the surfaces " << row.surfaceBytes / 1024 << " kB";
    }

    // The library's refusals are in the program's own log, as it warns of them: at the
    // 1st and the 2nd refusal.
    const std::string log = viewerLog();
    if (row.refusals) {
        EXPECT_NE(log.find("(1 refused so far)"), std::string::npos) << viewerOutput();
        EXPECT_NE(log.find("(2 refused so far)"), std::string::npos) << viewerOutput();
        EXPECT_NE(log.find("WARNING] "), std::string::npos) << viewerOutput();
    } else {
        EXPECT_EQ(log.find("refused so far"), std::string::npos) << viewerOutput();
    }
    EXPECT_TRUE(viewer->running()) << "the session goes on" << viewerOutput();
}

INSTANTIATE_TEST_SUITE_P(Surfaces, SurfaceMemory, ::testing::ValuesIn(kRows),
                         [](const auto &info) { return std::string(info.param.name); });

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

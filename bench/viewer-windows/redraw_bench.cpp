// The viewer window end to end: QEMU's SPICE server runs the QXL guest that
// repaints its screen continuously, the viewer's SPICE session layer shows
// it in its monitor window (offscreen platform), and the window's frames per
// second come from the widget's own paint counter. The reference is the
// frames the session delivered to the window in the same run (changed areas
// reported): the ratio says how many delivered frames each painted frame
// stands for (1 when every delivered frame reached the screen, above 1 when
// the window coalesced or fell behind).
#include "../bench_ratio.h"

#include "application/viewerparts.h"
#include "windows/monitorareaviewer.h"
#include "windows/monitorareawidget.h"
#include "windows/spicesessionparts.h"

#include "qmp_support.h"
#include "session_support.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>

#include <testkit/testkit.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

namespace {

constexpr int kMeasureMs = 3000;

struct Measured
{
    bool tried = false;
    bool ok = false;
    std::string why;
    double seconds = 0;
    quint64 paints = 0;
    quint64 delivered = 0;
};
Measured measured;

MonitorAreaViewer *monitorWindow()
{
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (auto *viewer = qobject_cast<MonitorAreaViewer *>(w))
            return viewer;
    }
    return nullptr;
}

bool pumpUntil(const std::function<bool()> &done, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

/** One run, shared by both benchmarks: the guest redraws, the window shows it. */
void measure()
{
    if (measured.tried)
        return;
    measured.tried = true;
    session_test::QemuSpice::Options o;
    o.kernel = testkit::binaryDir() + "/qxl-guest/qxl-guest-redraw.elf";
    if (!testkit::fileExists(o.kernel)) {
        measured.why = "no " + o.kernel;
        return;
    }
    session_test::QemuSpice qemu(o);
    if (!qemu.ok()) {
        measured.why = "qemu-system-x86_64 with SPICE is not available";
        return;
    }
    Qmp qmp(qemu.qmpSocket());
    std::unique_ptr<SpiceSessionLayer> layer = makeSpiceSessionLayer();
    SpiceStart start;
    auto &v = start.settings[QStringLiteral("virt-viewer")];
    v[QStringLiteral("type")] = QStringLiteral("spice");
    v[QStringLiteral("host")] = QStringLiteral("127.0.0.1");
    v[QStringLiteral("port")] = QString::number(qemu.port());
    start.reconnectAttempts = 0;
    if (!qmp.ok() || !layer->start(start)) {
        measured.why = "the session did not start";
        return;
    }
    if (!pumpUntil([] { MonitorAreaViewer *w = monitorWindow(); return w && w->monitorWidget().mark() != 0; },
                   60000) ||
        !qmp.command("{\"execute\":\"cont\"}") ||
        !pumpUntil([&] { return testkit::readFile(qemu.serialFile()).find("redrawing\n") != std::string::npos; },
                   90000)) {
        measured.why = "the guest did not start redrawing";
        layer->stop();
        return;
    }
    // Settle, then count.
    pumpUntil([] { return false; }, 500);
    const MonitorAreaWidget &widget = monitorWindow()->monitorWidget();
    const quint64 paints0 = widget.paintCount(), delivered0 = widget.invalidateCount();
    QElapsedTimer t;
    t.start();
    pumpUntil([] { return false; }, kMeasureMs);
    measured.seconds = t.nsecsElapsed() / 1e9;
    measured.paints = widget.paintCount() - paints0;
    measured.delivered = widget.invalidateCount() - delivered0;
    measured.ok = measured.paints > 0 && measured.delivered > 0;
    if (!measured.ok)
        measured.why = "no frames";
    layer->stop();
}

/** Seconds per frame as the manual time of one iteration; frames per second as a counter. */
void report(benchmark::State &state, quint64 frames)
{
    measure();
    for (auto _ : state) {
        if (!measured.ok) {
            state.SkipWithError(measured.why.c_str());
            break;
        }
        state.SetIterationTime(measured.seconds / double(frames));
    }
    if (measured.ok)
        state.counters["fps"] = double(frames) / measured.seconds;
}

void BM_ViewerWindowPaintedFrame(benchmark::State &state)
{
    measure();
    report(state, measured.paints);
}

void BM_SessionDeliveredFrame(benchmark::State &state)
{
    measure();
    report(state, measured.delivered);
}

BENCHMARK(BM_ViewerWindowPaintedFrame)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionDeliveredFrame)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    // The session's GLib thread owns the default main context.
    setenv("QT_NO_GLIB", "1", 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    return kstv_bench::runWithRatios(
        argc, argv, {{"BM_ViewerWindowPaintedFrame/iterations:1/manual_time", "BM_SessionDeliveredFrame/iterations:1/manual_time"}});
}

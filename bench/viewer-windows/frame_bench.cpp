// The frame path of the viewer's windows: a changed area as the display
// wrapper hands it over (its own copy), patched into the display image and
// repainted in the monitor widget, against a memcpy of the same bytes plus
// one plain QPainter::drawImage of them. Offscreen platform.
#include "../bench_ratio.h"

#include "windows/monitorareawidget.h"

#include <QApplication>
#include <QPainter>

#include <cstring>
#include <memory>

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kTile = 64;

QImage pattern(int w, int h, int seed)
{
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; y++) {
        QRgb *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < w; x++)
            line[x] = qRgb((x + seed) & 0xff, (y * 3 + seed) & 0xff, (x ^ y) & 0xff);
    }
    return image;
}

/** The display image and its widget, shown at one-to-one size. */
struct Screen
{
    QImage image = pattern(kWidth, kHeight, 0);
    std::unique_ptr<MonitorAreaWidget> widget;
    Screen()
    {
        widget = std::make_unique<MonitorAreaWidget>(image);
        widget->setMonitorArea(image.rect());
        widget->resize(kWidth, kHeight);
        widget->setMark(1);
        QCoreApplication::processEvents();
    }
    /** As the display model does with a changed area, then the invalidation. */
    void update(int x, int y, const QImage &patch)
    {
        {
            QPainter painter(&image);
            painter.setCompositionMode(QPainter::CompositionMode_Source);
            painter.drawImage(x, y, patch);
        }
        widget->invalidate(x, y, patch.width(), patch.height());
    }
};

void BM_FullFrameWidget(benchmark::State &state)
{
    Screen screen;
    const QImage frames[2] = {pattern(kWidth, kHeight, 1), pattern(kWidth, kHeight, 2)};
    int n = 0;
    const quint64 before = screen.widget->paintCount();
    for (auto _ : state)
        screen.update(0, 0, frames[n++ & 1]);
    state.counters["paints"] = double(screen.widget->paintCount() - before);
}
BENCHMARK(BM_FullFrameWidget)->Unit(benchmark::kMillisecond);

void BM_FullFrameReference(benchmark::State &state)
{
    QImage image = pattern(kWidth, kHeight, 0);
    QImage target(kWidth, kHeight, QImage::Format_RGB32);
    const QImage frames[2] = {pattern(kWidth, kHeight, 1), pattern(kWidth, kHeight, 2)};
    int n = 0;
    for (auto _ : state) {
        const QImage &frame = frames[n++ & 1];
        std::memcpy(image.bits(), frame.constBits(), size_t(frame.sizeInBytes()));
        QPainter painter(&target);
        painter.drawImage(0, 0, image);
        benchmark::DoNotOptimize(target.constBits());
    }
}
BENCHMARK(BM_FullFrameReference)->Unit(benchmark::kMillisecond);

void BM_TileBurstWidget(benchmark::State &state)
{
    Screen screen;
    const QImage tile = pattern(kTile, kTile, 5);
    for (auto _ : state) {
        for (int i = 0; i < 64; i++)
            screen.update((i * 97) % (kWidth - kTile), (i * 61) % (kHeight - kTile), tile);
    }
}
BENCHMARK(BM_TileBurstWidget)->Unit(benchmark::kMicrosecond);

void BM_TileBurstReference(benchmark::State &state)
{
    QImage image = pattern(kWidth, kHeight, 0);
    QImage target(kWidth, kHeight, QImage::Format_RGB32);
    const QImage tile = pattern(kTile, kTile, 5);
    for (auto _ : state) {
        for (int i = 0; i < 64; i++) {
            const int x = (i * 97) % (kWidth - kTile), y = (i * 61) % (kHeight - kTile);
            for (int row = 0; row < kTile; row++)
                std::memcpy(image.scanLine(y + row) + x * 4, tile.constScanLine(row), kTile * 4);
            QPainter painter(&target);
            painter.drawImage(QPoint(x, y), image, QRect(x, y, kTile, kTile));
        }
        benchmark::DoNotOptimize(target.constBits());
    }
}
BENCHMARK(BM_TileBurstReference)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return kstv_bench::runWithRatios(argc, argv,
                                     {{"BM_FullFrameWidget", "BM_FullFrameReference"},
                                      {"BM_TileBurstWidget", "BM_TileBurstReference"}});
}

// A pane-viewer for the bus tests: the real application object, bus part and
// in-viewer proxy, with a SPICE session that only reports where it would
// connect and shows one guest monitor in the application's window. Arguments: <bus SUB endpoint> <bus PUB endpoint> <bus id>
// [<gateway WebSocket URL>]. Prints "SESSION <host> <port>" once started.
#include "application/viewerapplication.h"
#include "monitor-manager.h"

#include <QImage>

#include <QTimer>

#include <cstdio>

namespace {

class ReportingSpice : public SpiceSessionLayer
{
public:
    bool start(const SpiceStart &start) override
    {
        const auto &vv = start.settings[QStringLiteral("virt-viewer")];
        std::printf("SESSION %s %s\n", vv.value(QStringLiteral("host")).toUtf8().constData(),
                    vv.value(QStringLiteral("port")).toUtf8().constData());
        std::fflush(stdout);
        // One guest monitor, so that full screen and window mode have a window to switch.
        if (start.monitors) {
            start.monitors->createDisplay(0);
            QImage image(800, 600, QImage::Format_RGB32);
            image.fill(Qt::darkBlue);
            start.monitors->setPrimaryImage(0, image);
            QMap<int, MonitorData> monitors;
            monitors[0].geometry = image.rect();
            start.monitors->updateMonitors(0, 1, monitors);
            start.monitors->updateMark(0, 1);
        }
        return true;
    }
    void stop() override {}
};

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <sub endpoint> <pub endpoint> <bus id> [<gateway url>]\n", argv[0]);
        return 2;
    }
    ViewerParts parts = makeViewerParts();
    parts.spice = std::make_unique<ReportingSpice>();
    parts.bus = makeBusClient(argv[1], argv[2]);
    CliSettings cli;
    int qtArgc = 1;
    ViewerApplication app(qtArgc, argv, cli, std::move(parts));

    SettingsMap s;
    s["virt-viewer"]["type"] = "spice";
    s["virt-viewer"]["host"] = "192.0.2.10";
    s["virt-viewer"]["port"] = "5900";
    s["kestravon"]["kstvBusId"] = QString::fromLocal8Bit(argv[3]);
    s["kestravon"]["serverUrl"] = "https://broker.example.test/";
    s["kestravon"]["workplaceID"] = "wp-42";
    s["kestravon"]["workplaceName"] = "Accounting desktop";
    s["kestravon"]["connectedUser"] = "alice";
    s["kestravon"]["transportID"] = "tr-7";
    s["kestravon"]["transportName"] = "SPICE";
    if (argc > 4) {
        s["kestravon"]["proxy"] = QString::fromLocal8Bit(argv[4]);
        s["kestravon"]["ssl-verify"] = "0";
    }
    app.setSessionType(SESSION_SPICE);
    app.setSettingsSpiceOrva(s);
    app.setSessionName(QStringLiteral("session-7"));
    QTimer::singleShot(0, &app, &ViewerApplication::startApp);
    const int result = app.exec();
    app.sendBusBye();
    return result;
}

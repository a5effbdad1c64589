// The camera switched on and off in an RDP session reaches the RDP engine as
// the webcam plug-in loaded into and unloaded from the running session (the
// engine's side is tested against the scripted server in rdp3/tests). One
// application object per process.
#include "viewerapp_testmain.h"
#include "idle_parts.h"
#include "viewertesting_support.h"

#include "application/viewerapplication.h"
#include "application/viewerparts.h"
#include "cameramanager.h"

namespace {

QStringList calls;

class FakeRdp : public RdpEngine
{
public:
    bool start(const QString &, const CliSettings &) override { return true; }
    void stop() override {}
    void loadPlugin(const QString &name, const QVector<QString> &args) override
    {
        calls << QStringLiteral("load %1 %2").arg(name, QStringList(args.toList()).join(QLatin1Char(' ')));
    }
    void unloadPlugin(const QString &name) override { calls << QStringLiteral("unload ") + name; }
};

ViewerApplication &app() { return *ViewerApplication::instance(); }

} // namespace

TEST(RdpPlugins, TheCameraLoadsAndUnloadsTheWebcamPluginWhileTheSessionRuns)
{
    app().setSessionType(SESSION_RDP);
    app().setSettingsSourceRdp(QStringLiteral("rdp://h:3389?server_id=s-1"));
    app().startApp();
    CameraManager *camera = app().cameraManager();
    ASSERT_NE(camera, nullptr);
    camera->setStartForwarding(true);
    ASSERT_EQ(calls.size(), 1);
    EXPECT_TRUE(calls[0].startsWith(QStringLiteral("load kstv_streamer name:"))) << calls[0].toStdString();
    EXPECT_TRUE(calls[0].contains(QStringLiteral(" sys_name:"))) << calls[0].toStdString();
    camera->setStartForwarding(false);
    EXPECT_EQ(calls.value(1), QStringLiteral("unload kstv_streamer"));

    // Without a session nothing reaches an engine.
    app().stopRemoteDesktopSession();
    calls.clear();
    camera->init(CameraManager::Rdp);
    camera->setStartForwarding(true);
    camera->setStartForwarding(false);
    EXPECT_TRUE(calls.isEmpty());
}

int main(int argc, char **argv)
{
    ViewerParts parts = viewertesting::rdpOnlyParts(std::make_unique<FakeRdp>());
    return runViewerAppTests(argc, argv, CliSettings(), std::move(parts));
}

// Forwarding over a real webcam SPICE port: QEMU's spiceport chardev
// "kstv_stream" feeds the serial line of a tiny guest that relays it to a
// socket of this test. What arrives there is the service frame, then Ogg
// Theora pages from videotestsrc through the GStreamer back end.
#include "cameramanager.h"
#include "qspiceportchannel.h"
#include "session_support.h"
#include "viewer_support.h"

#include <gtest/gtest.h>
#include <testkit/skip.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>


using namespace viewer_test;
using session_test::QemuSpice;

TEST(WebcamQemu, ServiceFrameThenOggPagesReachTheGuest)
{
    session_test::RelayQemu relay("kstv_stream");
    if (!relay.started())
        TESTKIT_SKIP_MISSING_TOOL() << relay.error();
    ASSERT_TRUE(relay.ok()) << relay.error();
    QemuSpice &qemu = relay.qemu();
    const int guest = relay.guestSocket();

    CameraManager manager;
    manager.init(CameraManager::Spice);
    vdi_video_dev_name cam{};
    std::strcpy(cam.name, "Test pattern");
    vdi_video_mode mode{};
    mode.width = 160, mode.height = 120, mode.fps = 5, mode.format = VDI_FORMAT_YUY2;
    std::snprintf(mode.source, sizeof mode.source, "videotestsrc is-live=true");
    manager.setCameraName(cam);
    manager.setCameraMode(mode);
    manager.setUseGStreamer(true);

    SessionRunner runner;
    QObject::connect(runner.session(), &QSpiceSession::webcamOpened, &manager,
                     [&](int, bool opened) {
                         // As the core does: the port is known before its state is handed on.
                         QSpicePortChannel *port = nullptr;
                         runner.onGlib([&] { port = runner.session()->getKstvStreamAlias(); });
                         manager.setSpicePortChannel(port);
                         manager.setCameraChannelState(opened);
                     });
    runner.start();
    // Forwarding asked for before the port exists: nothing is written yet.
    manager.setStartForwarding(true);
    runner.open(connectSettings(qemu.port()));
    ASSERT_TRUE(waitFor([&] { return manager.isForwarding(); })) << logText();

    std::string got;
    auto pump = [&] {
        char buf[4096];
        ssize_t n;
        while ((n = recv(guest, buf, sizeof buf, 0)) > 0)
            got.append(buf, size_t(n));
    };
    ASSERT_TRUE(waitFor([&] {
        pump();
        return got.size() > 40 && got.find("\x80theora", 40) != std::string::npos;
    }, std::chrono::seconds(60))) << got.size() << " bytes\n" << logText();

    const service_frame_info info{2, 1, 7, 0, 2};
    uint8_t *expected = sf_form(&info);
    ASSERT_NE(expected, nullptr);
    EXPECT_EQ(got.substr(0, 40), std::string(reinterpret_cast<char *>(expected), 40));
    free(expected);
    service_frame_info parsed{};
    EXPECT_EQ(sf_parse(reinterpret_cast<const uint8_t *>(got.data()), 40, &parsed), 0);
    EXPECT_EQ(parsed.encoder, 2);
    EXPECT_EQ(got.substr(40, 4), "OggS");

    // Data pages follow the three header packets.
    auto countPages = [&] {
        int pages = 0;
        for (size_t at = got.find("OggS"); at != std::string::npos; at = got.find("OggS", at + 4))
            ++pages;
        return pages;
    };
    EXPECT_TRUE(waitFor([&] {
        pump();
        return countPages() >= 5;
    }, std::chrono::seconds(60))) << countPages() << " pages";

    manager.setStartForwarding(false);
    EXPECT_FALSE(manager.isForwarding());
    runner.stop();
    // The port is gone with its session: a late page is refused and freed.
    void *late = malloc(16);
    std::memset(late, 0, 16);
    EXPECT_EQ(CameraManager::writeSpicePortChannel(&manager, late, 16), -1);
}

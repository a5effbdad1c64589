// Shared folders of the viewer's session against QEMU's SPICE server: a
// spiceport chardev named for WebDAV stands for the guest's WebDAV port and
// the library's serial-relay guest passes that port's serial line to a
// socket the test holds, so the test plays the guest. The home folder is
// shared writable when the WebDAV channel opens (the "share-home-drive"
// start setting), and a folder the user picks afterwards is served in its
// place, read-only when asked.
#include "viewer_support.h"

#include "qspicesharingdirmanager.h"
#include "session_support.h"
#include "webdav_support.h"

#include <QAction>
#include <QDir>

#include <testkit/testkit.h>
#include <testkit/skip.h>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

using namespace viewer_test;
using namespace webdav_test;

namespace {

class SharingDirQemu : public ::testing::Test
{
protected:
    void TearDown() override
    {
        if (runner)
            runner->stop();
        if (!oldHome.isEmpty())
            qputenv("HOME", oldHome);
    }

    void start()
    {
        relay = std::make_unique<session_test::RelayQemu>("org.spice-space.webdav.0");
        if (!relay->started())
            TESTKIT_SKIP_MISSING_TOOL() << relay->error();
        ASSERT_TRUE(relay->ok()) << relay->error();
        guest = relay->guestSocket();

        // The home folder the manager shares is $HOME.
        oldHome = qgetenv("HOME");
        qputenv("HOME", QByteArray::fromStdString(home.path()));
        testkit::writeFile(home.file("hello.txt"), "Hello from home\n");

        context.folderSharingAction = &action;
        action.setCheckable(true);
        runner = std::make_unique<SessionRunner>(context);
        manager = runner->session()->getSharingDirManager();
        ASSERT_NE(manager, nullptr);
        SettingsMap settings = connectSettings(relay->qemu().port());
        settings["kestravon"]["share-home-drive"] = "1";
        runner->start();
        runner->open(settings);
        // The channel's opening enables the action, checks it and shares home.
        ASSERT_TRUE(waitFor([&] { return action.isEnabled() && action.isChecked(); }, std::chrono::seconds(30)))
            << logText() << relay->qemu().log();
    }

    void send(const std::string &bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(guest, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n > 0)
                done += size_t(n);
            else
                usleep(1000);
        }
    }

    void pump()
    {
        char buf[65536];
        for (;;) {
            const ssize_t n = recv(guest, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            inbox.append(buf, size_t(n));
        }
        while (inbox.size() >= 10) {
            uint64_t id = 0;
            for (int i = 7; i >= 0; i--)
                id = id << 8 | uint8_t(inbox[size_t(i)]);
            const size_t size = uint8_t(inbox[8]) | size_t(uint8_t(inbox[9])) << 8;
            if (inbox.size() < 10 + size)
                break;
            Conn &c = conns[id];
            c.frames.push_back(size);
            if (size == 0)
                c.closed = true;
            c.data.append(inbox, 10, size);
            inbox.erase(0, 10 + size);
        }
    }

    /** One request of guest client @p id and its whole response. */
    HttpResponse exchange(uint64_t id, const std::string &req)
    {
        send(frame(id, req));
        HttpResponse r;
        EXPECT_TRUE(waitFor([&] {
            pump();
            return parseResponse(conns[id].data, &r);
        }, std::chrono::seconds(30)))
            << "client " << id << ": " << conns[id].data.substr(0, 300) << logText();
        conns[id].data.erase(0, r.length);
        return r;
    }

    testkit::TempDir home{"kstv-share-home"};
    testkit::TempDir picked{"kstv-share-picked"};
    QByteArray oldHome;
    std::unique_ptr<session_test::RelayQemu> relay;
    int guest = -1;
    QAction action{nullptr};
    SpiceAppContext context;
    std::unique_ptr<SessionRunner> runner;
    QSpiceSharingDirManager *manager = nullptr;
    std::string inbox;
    std::map<uint64_t, Conn> conns;
};

} // namespace

TEST_F(SharingDirQemu, HomeFolderIsServedWritableAndAPickedFolderReadOnly)
{
    start();
    if (HasFatalFailure() || IsSkipped())
        return;

    HttpResponse r = exchange(1, request("GET", "/hello.txt"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "Hello from home\n");
    r = exchange(1, request("PUT", "/from-guest.txt", "written by the guest\n"));
    EXPECT_GE(r.status, 200);
    EXPECT_LT(r.status, 300);
    EXPECT_EQ(testkit::readFile(home.file("from-guest.txt")), "written by the guest\n");

    // The user picks another folder, read-only: the guest sees it instead.
    testkit::writeFile(picked.file("picked.txt"), "picked\n");
    manager->redirectDirectory(QString::fromStdString(picked.path()), true);
    r = exchange(2, request("GET", "/picked.txt"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "picked\n");
    r = exchange(2, request("PUT", "/refused.txt", "no\n"));
    EXPECT_GE(r.status, 400) << "a read-only share takes no writes";
    EXPECT_FALSE(testkit::fileExists(picked.file("refused.txt")));
    EXPECT_FALSE(testkit::fileExists(home.file("refused.txt")));
}

// WebDAV channel against QEMU's SPICE server: a spiceport chardev named for
// WebDAV stands for the guest's WebDAV port. A tiny guest relays that port's
// serial line to a socket the test holds, so the test plays the guest's side:
// it writes multiplexed frames (client id, length, data) carrying HTTP
// requests, and reads the frames in which the client's WebDAV server answers
// from the shared folder.
#include <gtest/gtest.h>
#include <testkit/skip.h>

#include "session_support.h"
#include "webdav_support.h"

extern "C" {
#include "spice-session-priv.h"
#include "spice-channel-priv.h"
#include "channel-webdav.h"
}

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

using namespace session_test;
using namespace webdav_test;

namespace {

const char *const kWebdavPort = "org.spice-space.webdav.0";

const std::string kPropfind =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:resourcetype/><D:getcontentlength/></D:prop></D:propfind>";

const std::string kLock =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
    "<D:locktype><D:write/></D:locktype><D:owner>guest</D:owner></D:lockinfo>";

const std::string kProppatch =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:test\"><D:set><D:prop><Z:note>x</Z:note></D:prop>"
    "</D:set></D:propertyupdate>";

class WebdavQemu : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (session != nullptr)
            disconnectAndUnref(session);
    }

    // Starts QEMU with the relay guest and connects a session sharing
    // `share` (read-only as asked); waits until the channel reads frames.
    void start(bool readOnly)
    {
        testkit::writeFile(share.file("hello.txt"), "Hello from the client\n");
        relay = std::make_unique<RelayQemu>(kWebdavPort);
        if (!relay->started())
            TESTKIT_SKIP_MISSING_TOOL() << relay->error();
        ASSERT_TRUE(relay->ok()) << relay->error();
        guest = relay->guestSocket();

        session = newCapturedSession();
        g_signal_connect(session, "channel-new", G_CALLBACK(+[](SpiceSession *, SpiceChannel *channel, gpointer d) {
                             auto *self = (WebdavQemu *)d;
                             if (SPICE_IS_WEBDAV_CHANNEL(channel))
                                 self->channel = SPICE_WEBDAV_CHANNEL(channel);
                             spice_channel_connect(channel);
                         }),
                         this);
        g_object_set(session, "host", "127.0.0.1", "port", std::to_string(relay->qemu().port()).c_str(), "shared-dir",
                     share.path().c_str(), "share-dir-ro", readOnly, nullptr);
        ASSERT_TRUE(spice_session_connect(session));
        ASSERT_TRUE(runLoopUntil([&] { return channel != nullptr; }, std::chrono::seconds(20)))
            << "no WebDAV channel: " << relay->qemu().log();
        ASSERT_TRUE(runLoopUntil([&] { return LogCapture::contains("start demux"); }, std::chrono::seconds(20)));
        EXPECT_EQ(spice_channel_get_channel_type(SPICE_CHANNEL(channel)), SPICE_CHANNEL_WEBDAV);
    }

    void send(const std::string &bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(guest, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n > 0) {
                done += (size_t)n;
                continue;
            }
            ASSERT_TRUE(n < 0 && (errno == EAGAIN || errno == EINTR)) << strerror(errno);
            runLoopFor(std::chrono::milliseconds(1));
        }
    }

    // Reads what the relay passed on and cuts it into frames.
    void pump()
    {
        char buf[65536];
        for (;;) {
            const ssize_t n = recv(guest, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            inbox.append(buf, (size_t)n);
        }
        while (inbox.size() >= 10) {
            uint64_t id = 0;
            for (int i = 7; i >= 0; i--)
                id = id << 8 | (uint8_t)inbox[i];
            const size_t size = (uint8_t)inbox[8] | (size_t)(uint8_t)inbox[9] << 8;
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

    bool waitFor(const std::function<bool()> &done, std::chrono::milliseconds timeout = std::chrono::seconds(30))
    {
        return runLoopUntil(
            [&] {
                pump();
                return done();
            },
            timeout);
    }

    static std::string logTail()
    {
        std::string t = "\nlibrary log:\n";
        const std::vector<std::string> lines = LogCapture::lines();
        for (size_t i = lines.size() > 40 ? lines.size() - 40 : 0; i < lines.size(); i++)
            t += lines[i] + "\n";
        return t;
    }

    // Waits for the next whole response of client `id` and takes it off.
    HttpResponse response(uint64_t id, std::chrono::milliseconds timeout = std::chrono::seconds(30))
    {
        HttpResponse r;
        EXPECT_TRUE(waitFor([&] { return parseResponse(conns[id].data, &r); }, timeout))
            << "client " << id << " has " << conns[id].data.size() << " bytes:\n"
            << conns[id].data.substr(0, 400) << logTail();
        conns[id].data.erase(0, r.length);
        return r;
    }

    testkit::TempDir share{"orva-webdav-share"};
    std::unique_ptr<RelayQemu> relay;
    SpiceSession *session = nullptr;
    SpiceWebdavChannel *channel = nullptr;
    int guest = -1;
    std::string inbox;
    std::map<uint64_t, Conn> conns;
};

// Listing, reading and writing the shared folder through one connection.
TEST_F(WebdavQemu, GuestListsReadsAndWritesTheSharedFolder)
{
    start(false);
    if (IsSkipped() || HasFatalFailure())
        return;

    send(frame(7, request("PROPFIND", "/", kPropfind, "Depth: 1\r\nContent-Type: application/xml\r\n")));
    HttpResponse r = response(7);
    EXPECT_EQ(r.status, 207) << r.body;
    EXPECT_NE(r.body.find("hello.txt"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(".spice-clipboard"), std::string::npos) << r.body;

    send(frame(7, request("GET", "/hello.txt")));
    r = response(7);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "Hello from the client\n");

    const std::string content = "written by the guest\n";
    send(frame(7, request("PUT", "/from-guest.txt", content)));
    r = response(7);
    EXPECT_TRUE(r.status == 201 || r.status == 200 || r.status == 204) << r.status;
    EXPECT_EQ(testkit::readFile(share.file("from-guest.txt")), content);

    send(frame(7, request("GET", "/no-such-file")));
    EXPECT_EQ(response(7).status, 404);

    // what a read-only share refuses works on a writable one
    send(frame(7, request("LOCK", "/locked.txt", kLock, "Timeout: Second-60\r\nContent-Type: application/xml\r\n")));
    r = response(7);
    EXPECT_LT(r.status, 300) << r.status << " " << r.body;
    send(frame(7, request("PROPPATCH", "/hello.txt", kProppatch, "Content-Type: application/xml\r\n")));
    r = response(7);
    EXPECT_LT(r.status, 300) << r.status << " " << r.body;
}

// A read-only share answers reads but refuses every change: nothing on disk
// changes.
TEST_F(WebdavQemu, ReadOnlyShareRefusesChanges)
{
    start(true);
    if (IsSkipped() || HasFatalFailure())
        return;

    gboolean readOnly = FALSE;
    g_object_get(spice_session_get_webdav_server(session), "read-only", &readOnly, nullptr);
    EXPECT_TRUE(readOnly);

    send(frame(1, request("GET", "/hello.txt")));
    HttpResponse r = response(1);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "Hello from the client\n");

    struct Change {
        std::string request;
        const char *what;
    } changes[] = {
        {request("PUT", "/new.txt", "data"), "PUT of a new file"},
        {request("PUT", "/hello.txt", "replaced"), "PUT over a file"},
        {request("DELETE", "/hello.txt"), "DELETE"},
        {request("MKCOL", "/folder"), "MKCOL"},
        {request("MOVE", "/hello.txt", "", "Destination: http://localhost/moved.txt\r\n"), "MOVE"},
        {request("COPY", "/hello.txt", "", "Destination: http://localhost/copied.txt\r\n"), "COPY"},
        {request("LOCK", "/locked.txt", kLock, "Timeout: Second-60\r\nContent-Type: application/xml\r\n"),
         "LOCK of a new file"},
        {request("PROPPATCH", "/hello.txt", kProppatch, "Content-Type: application/xml\r\n"), "PROPPATCH"},
    };
    for (const Change &c : changes) {
        send(frame(1, c.request));
        r = response(1);
        EXPECT_GE(r.status, 400) << c.what << " answered " << r.status;
    }
    EXPECT_EQ(testkit::readFile(share.file("hello.txt")), "Hello from the client\n");
    for (const char *name : {"new.txt", "folder", "moved.txt", "copied.txt", "locked.txt"})
        EXPECT_FALSE(testkit::fileExists(share.file(name))) << name;

    // the session's setting follows the server's and back
    g_object_set(session, "share-dir-ro", FALSE, nullptr);
    g_object_get(spice_session_get_webdav_server(session), "read-only", &readOnly, nullptr);
    EXPECT_FALSE(readOnly);
    send(frame(1, request("PUT", "/new.txt", "data")));
    r = response(1);
    EXPECT_LT(r.status, 300) << r.status;
    EXPECT_EQ(testkit::readFile(share.file("new.txt")), "data");
}

// Several connections at once, interleaved frames, a close for an id nobody
// knows, a connection the guest closes and one the server closes.
TEST_F(WebdavQemu, ConnectionsAreMultiplexedAndClosedFromEitherSide)
{
    start(false);
    if (IsSkipped() || HasFatalFailure())
        return;

    // closing an unknown id is ignored; the next frame is read as usual
    send(frame(99, ""));
    // two requests, each cut in two frames, interleaved
    const std::string a = request("GET", "/hello.txt");
    const std::string b = request("PROPFIND", "/", kPropfind, "Depth: 0\r\n");
    send(frame(1, a.substr(0, 10)) + frame(0xFFFFFFFF00000002ull, b.substr(0, 20)) + frame(1, a.substr(10)) +
         frame(0xFFFFFFFF00000002ull, b.substr(20)));
    HttpResponse ra = response(1);
    HttpResponse rb = response(0xFFFFFFFF00000002ull);
    EXPECT_EQ(ra.status, 200);
    EXPECT_EQ(ra.body, "Hello from the client\n");
    EXPECT_EQ(rb.status, 207);
    EXPECT_EQ(conns.count(99), 0u) << "no answer for a closed unknown id";

    // the guest closes connection 1; the id then starts a new connection
    send(frame(1, ""));
    ASSERT_TRUE(waitFor([&] { return LogCapture::contains("removing client"); }));
    send(frame(1, request("GET", "/hello.txt")));
    EXPECT_EQ(response(1).status, 200);

    // the server ends a connection after a "Connection: close" request: the
    // guest gets a zero-length frame for it
    send(frame(5, request("GET", "/hello.txt", "", "Connection: close\r\n")));
    ra = response(5);
    EXPECT_EQ(ra.status, 200);
    EXPECT_TRUE(waitFor([&] { return conns[5].closed; })) << "no close frame for client 5";
    EXPECT_EQ(conns[5].frames.back(), 0u);

    // and a later frame with that id starts afresh
    send(frame(5, request("GET", "/hello.txt")));
    EXPECT_EQ(response(5).status, 200);
}

// An answer longer than one frame holds is cut into frames of at most 65535
// data bytes that together carry it unchanged.
TEST_F(WebdavQemu, LongAnswersAreCutIntoFrames)
{
    std::string big(70000, '\0');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (char)((i * 131 + i / 251) & 0xff);
    testkit::writeFile(share.file("big.bin"), big);
    start(false);
    if (IsSkipped() || HasFatalFailure())
        return;

    send(frame(3, request("GET", "/big.bin")));
    // the relay's serial lines carry some tens of kilobytes a second
    HttpResponse r = response(3, std::chrono::seconds(120));
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == big) << "body of " << r.body.size() << " bytes differs";
    ASSERT_GE(conns[3].frames.size(), 2u);
    for (size_t n : conns[3].frames)
        EXPECT_LE(n, 65535u);
}

} // namespace

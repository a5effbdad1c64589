// Shared-memory ring transport: ring arithmetic at its boundaries, delivery
// in order through small rings, a second server or client refused, and two
// processes where one is killed with SIGKILL while it holds a lock.
#include <gtest/gtest.h>

#include "session_support.h"

extern "C" {
#include "shm-transport.h"
#include "shm-transport-priv.h"
}

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace session_test;

namespace {

char scratch[16];

struct Peer {
    std::atomic<int> connected{0};
    std::atomic<int> disconnected{0};
    std::mutex lock;
    std::vector<uint8_t> received;
    std::atomic<size_t> receivedSize{0};
};

int onConnected(void *user, ShmThread *)
{
    ((Peer *)user)->connected++;
    return 0;
}

void onDisconnected(void *user, ShmThread *)
{
    ((Peer *)user)->disconnected++;
}

void onData(void *user, ShmThread *, const uint8_t *bytes, size_t count)
{
    Peer *p = (Peer *)user;
    std::lock_guard<std::mutex> g(p->lock);
    p->received.insert(p->received.end(), bytes, bytes + count);
    p->receivedSize = p->received.size();
}

int onAvailable(void *, ShmThread *, uint32_t)
{
    return 0;  // the test reads with shm_recv itself
}

ShmEndpoint endpoint(const std::string &name, uint32_t size, Peer *peer, bool withData)
{
    ShmEndpoint ep = {};
    ep.name = name.c_str();
    ep.retry_interval = 2000;
    ep.size = size;
    ep.read_chunk = 7;
    ep.on_connected = onConnected;
    ep.on_data = withData ? onData : nullptr;
    ep.on_data_available = withData ? nullptr : onAvailable;
    ep.on_disconnected = onDisconnected;
    ep.user = peer;
    return ep;
}

bool waitFor(const std::function<bool()> &cond, int seconds = 10)
{
    return runLoopUntil(cond, std::chrono::seconds(seconds));
}

std::string uniqueName()
{
    char *n = shm_make_private_name("/orva_test_");
    std::string s = n;
    free(n);
    return s;
}

std::vector<uint8_t> bytes(int first, int count)
{
    std::vector<uint8_t> v;
    for (int i = 0; i < count; i++)
        v.push_back((uint8_t)(first + i));
    return v;
}

std::vector<uint8_t> recvAll(ShmThread *t, size_t cap)
{
    std::vector<uint8_t> buf(cap);
    int n = shm_recv(t, buf.data(), cap);
    buf.resize(n > 0 ? (size_t)n : 0);
    return buf;
}

TEST(ShmTransport, NamesArePrivateAndObjectsOwnerOnly)
{
    std::string a = uniqueName(), b = uniqueName();
    EXPECT_NE(a, b);
    EXPECT_EQ(a.size(), std::string("/orva_test_").size() + 32);
    Peer peer;
    ShmEndpoint ep = endpoint(a, 600, &peer, true);
    ShmThread *srv = shm_srv_start(&ep);
    ASSERT_NE(srv, nullptr);
    struct stat st;
    int fd = shm_open(a.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    close(fd);
    EXPECT_EQ(shm_srv_stop(srv), 0);
    EXPECT_LT(shm_open(a.c_str(), O_RDONLY, 0), 0) << "removed when the server stops";
    EXPECT_EQ(shm_srv_stop(nullptr), -22);
    EXPECT_EQ(shm_close(nullptr), -22);
}

TEST(ShmTransport, SizesAtTheBoundary)
{
    LogCapture::install();
    Peer peer;
    std::string name = uniqueName();
    ShmEndpoint small = endpoint(name, 497, &peer, true);
    EXPECT_EQ(shm_srv_start(&small), nullptr);

    ShmEndpoint ep = endpoint(name, 498, &peer, false);
    ShmThread *srv = shm_srv_start(&ep);
    ASSERT_NE(srv, nullptr);
    Peer cpeer;
    ShmEndpoint cep = endpoint(name, 498, &cpeer, false);
    ShmThread *cli = shm_cli_connect(&cep);
    ASSERT_TRUE(waitFor([&] { return cpeer.connected > 0 && peer.connected > 0; }));
    // two rings of one byte each
    EXPECT_EQ(shm_send(srv, "abc", 3), 1);
    EXPECT_EQ(shm_send(srv, "d", 1), -28);
    EXPECT_EQ(recvAll(cli, 8), bytes('a', 1));
    EXPECT_EQ(shm_recv(cli, scratch, 4), -11);
    EXPECT_EQ(shm_send(cli, "xy", 2), 1);
    EXPECT_EQ(shm_close(cli), 0);
    EXPECT_EQ(shm_srv_stop(srv), 0);
}

TEST(ShmTransport, RingArithmeticAtItsEdges)
{
    LogCapture::install();
    Peer speer, cpeer;
    std::string name = uniqueName();
    ShmEndpoint sep = endpoint(name, 496 + 2 * 16, &speer, false);
    ShmThread *srv = shm_srv_start(&sep);
    ASSERT_NE(srv, nullptr);
    ShmEndpoint cep = endpoint(name, 496 + 2 * 16, &cpeer, false);
    ShmThread *cli = shm_cli_connect(&cep);
    ASSERT_TRUE(waitFor([&] { return cpeer.connected > 0 && speer.connected > 0; }));

    // more than the capacity into an empty ring takes exactly the capacity
    std::vector<uint8_t> b20 = bytes(0, 20);
    EXPECT_EQ(shm_send(srv, b20.data(), 20), 16);
    EXPECT_EQ(shm_send(srv, b20.data(), 1), -28);
    // a small buffer takes its size and leaves the rest
    EXPECT_EQ(recvAll(cli, 5), bytes(0, 5));
    // the write wraps up to the read position
    std::vector<uint8_t> b = bytes(100, 10);
    EXPECT_EQ(shm_send(srv, b.data(), 10), 5);
    std::vector<uint8_t> expect = bytes(5, 11);
    std::vector<uint8_t> tail = bytes(100, 5);
    expect.insert(expect.end(), tail.begin(), tail.end());
    EXPECT_EQ(recvAll(cli, 64), expect) << "read across the end of the ring";
    EXPECT_EQ(shm_recv(cli, b.data(), 1), -11) << "emptied";

    // an emptied ring restarts at 0; a write reaching the end continues at the start
    EXPECT_EQ(shm_send(srv, b20.data(), 10), 10);
    EXPECT_EQ(recvAll(cli, 4), bytes(0, 4));
    std::vector<uint8_t> c = bytes(50, 9);
    EXPECT_EQ(shm_send(srv, c.data(), 9), 9) << "6 to the end and 3 from the start";
    expect = bytes(4, 6);
    expect.insert(expect.end(), c.begin(), c.end());
    EXPECT_EQ(recvAll(cli, 64), expect);

    // releasing space drops the oldest bytes
    EXPECT_EQ(shm_send(srv, b20.data(), 16), 16);
    EXPECT_EQ(shm_release_space(srv, 4), 4);
    EXPECT_EQ(shm_release_space(srv, 4), 0) << "already free";
    EXPECT_EQ(shm_release_space(srv, 17), -28);
    EXPECT_EQ(recvAll(cli, 64), bytes(4, 12));

    EXPECT_EQ(shm_close(cli), 0);
    ASSERT_TRUE(waitFor([&] { return speer.disconnected > 0; }));
    EXPECT_EQ(shm_srv_stop(srv), 0);
}

TEST(ShmTransport, SecondServerAndSecondClientAreRefused)
{
    LogCapture::install();
    LogCapture::clear();
    Peer speer, c1, c2;
    std::string name = uniqueName();
    ShmEndpoint sep = endpoint(name, 1024, &speer, true);
    ShmThread *srv = shm_srv_start(&sep);
    ASSERT_NE(srv, nullptr);
    EXPECT_EQ(shm_srv_start(&sep), nullptr) << "a live server keeps its endpoint";
    EXPECT_TRUE(LogCapture::contains("already binded, aborted"));

    ShmEndpoint e1 = endpoint(name, 1024, &c1, false), e2 = endpoint(name, 1024, &c2, false);
    ShmThread *cli1 = shm_cli_connect(&e1);
    ASSERT_TRUE(waitFor([&] { return c1.connected > 0; }));
    ShmThread *cli2 = shm_cli_connect(&e2);
    // the second keeps trying while the first is attached, and gets in once it leaves
    EXPECT_EQ(c2.connected, 0);
    EXPECT_EQ(shm_close(cli1), 0);
    ASSERT_TRUE(waitFor([&] { return c2.connected > 0; }));
    EXPECT_EQ(shm_send(cli2, "hello", 5), 5);
    ASSERT_TRUE(waitFor([&] { return speer.receivedSize >= 5; }));
    EXPECT_EQ(shm_close(cli2), 0);
    EXPECT_EQ(shm_srv_stop(srv), 0);
}

// The other process may write anything into the header: positions, counts
// and offsets outside this side's own layout are refused on every access.
TEST(ShmTransport, HostileRingDescriptorsAreRefused)
{
    LogCapture::install();
    Peer speer, cpeer;
    std::string name = uniqueName();
    const uint32_t size = 496 + 2 * 32;
    ShmEndpoint sep = endpoint(name, size, &speer, false);
    ShmThread *srv = shm_srv_start(&sep);
    ASSERT_NE(srv, nullptr);
    ShmEndpoint cep = endpoint(name, size, &cpeer, false);
    ShmThread *cli = shm_cli_connect(&cep);
    ASSERT_TRUE(waitFor([&] { return cpeer.connected > 0 && speer.connected > 0; }));
    ASSERT_EQ(shm_send(srv, "1234", 4), 4);

    int fd = shm_open(name.c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    uint8_t *map = (uint8_t *)mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(map, MAP_FAILED);
    struct Field {
        size_t offset;   // within ring 0's descriptor
        uint64_t value;
    } fields[] = {
        {0, 1u << 30},          // data offset far outside the mapping
        {8, 0xFFFFFFFFFFull},   // read position beyond the capacity
        {16, 33},               // write position beyond the capacity
        {24, 1u << 20},         // capacity larger than the ring
        {32, 31},               // unread count that does not match the positions
    };
    for (const Field &f : fields) {
        uint64_t saved;
        memcpy(&saved, map + 112 + f.offset, 8);
        memcpy(map + 112 + f.offset, &f.value, 8);
        EXPECT_EQ(shm_recv(cli, scratch, sizeof(scratch)), -71) << f.offset;
        EXPECT_EQ(shm_send(srv, "x", 1), -71) << f.offset;
        EXPECT_EQ(shm_release_space(srv, 1), -71) << f.offset;
        memcpy(map + 112 + f.offset, &saved, 8);
    }
    EXPECT_EQ(recvAll(cli, 16), bytes('1', 4)) << "nothing was lost while the header was bad";
    munmap(map, size);
    EXPECT_EQ(shm_close(cli), 0);
    EXPECT_EQ(shm_srv_stop(srv), 0);
}

// A client that sends many more bytes than the ring holds, retrying on a
// full ring: the server's on-data handler receives them all, in order, in
// chunks of at most the read chunk.
TEST(ShmTransport, EverythingArrivesInOrderThroughASmallRing)
{
    Peer speer, cpeer;
    std::string name = uniqueName();
    ShmEndpoint sep = endpoint(name, 496 + 2 * 64, &speer, true);
    ShmThread *srv = shm_srv_start(&sep);
    ASSERT_NE(srv, nullptr);
    ShmEndpoint cep = endpoint(name, 496 + 2 * 64, &cpeer, false);
    ShmThread *cli = shm_cli_connect(&cep);
    ASSERT_TRUE(waitFor([&] { return cpeer.connected > 0; }));
    std::vector<uint8_t> data(20000);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (uint8_t)(i * 7 + i / 251);
    size_t sent = 0;
    while (sent < data.size()) {
        int n = shm_send(cli, data.data() + sent, std::min<size_t>(100, data.size() - sent));
        if (n > 0)
            sent += (size_t)n;
        else
            ASSERT_EQ(n, -28);
        if (n <= 0)
            std::this_thread::yield();
    }
    ASSERT_TRUE(waitFor([&] { return speer.receivedSize >= data.size(); }));
    std::lock_guard<std::mutex> g(speer.lock);
    EXPECT_TRUE(speer.received == data);
    shm_close(cli);
    shm_srv_stop(srv);
}

// The client runs in a child process that takes the lock of the ring the
// server writes and is then killed: the server's next write recovers the
// abandoned lock, the server notices the death, binds a fresh header, and a
// new client gets through.
TEST(ShmTransport, PeerKilledHoldingTheLockIsSurvived)
{
    LogCapture::install();
    Peer speer;
    std::string name = uniqueName();
    ShmEndpoint sep = endpoint(name, 496 + 2 * 256, &speer, true);
    ShmThread *srv = shm_srv_start(&sep);
    ASSERT_NE(srv, nullptr);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        Peer cpeer;
        ShmEndpoint cep = endpoint(name, 496 + 2 * 256, &cpeer, false);
        ShmThread *cli = shm_cli_connect(&cep);
        for (int i = 0; i < 10000 && cpeer.connected == 0; i++)
            usleep(1000);
        char ok = (cpeer.connected > 0 && shm_send(cli, "child", 5) == 5 && shm_test_hold_ring_lock(cli, 0) == 0)
                      ? 'y' : 'n';
        if (write(fds[1], &ok, 1) != 1)
            _exit(2);
        for (;;)
            pause();
    }
    close(fds[1]);
    char ok = 0;
    ASSERT_EQ(read(fds[0], &ok, 1), 1);
    close(fds[0]);
    ASSERT_EQ(ok, 'y');
    ASSERT_TRUE(waitFor([&] { return speer.receivedSize >= 5; }));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);

    // the lock the dead child held does not block the server
    EXPECT_GT(shm_send(srv, "after", 5), 0);
    ASSERT_TRUE(waitFor([&] { return speer.disconnected > 0; })) << "the death is noticed";

    Peer c2;
    ShmEndpoint cep = endpoint(name, 496 + 2 * 256, &c2, false);
    ShmThread *cli = shm_cli_connect(&cep);
    ASSERT_TRUE(waitFor([&] { return c2.connected > 0; }));
    // only what the server wrote after the death may wait in the fresh ring
    int n = shm_recv(cli, scratch, 8);
    EXPECT_TRUE(n == -11 || (n == 5 && memcmp(scratch, "after", 5) == 0)) << n;
    EXPECT_EQ(shm_send(cli, "again", 5), 5);
    ASSERT_TRUE(waitFor([&] { return speer.receivedSize >= 10; }));
    EXPECT_EQ(shm_close(cli), 0);
    EXPECT_EQ(shm_srv_stop(srv), 0);
}

// A server killed in a child process: the client notices, and a server
// started again on the same name takes the header over and serves.
TEST(ShmTransport, ServerRestartAfterSigkill)
{
    std::string name = uniqueName();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        Peer speer;
        ShmEndpoint sep = endpoint(name, 1024, &speer, true);
        char ok = shm_srv_start(&sep) != nullptr ? 'y' : 'n';
        if (write(fds[1], &ok, 1) != 1)
            _exit(2);
        for (;;)
            pause();
    }
    close(fds[1]);
    char ok = 0;
    ASSERT_EQ(read(fds[0], &ok, 1), 1);
    close(fds[0]);
    ASSERT_EQ(ok, 'y');
    Peer cpeer;
    ShmEndpoint cep = endpoint(name, 1024, &cpeer, false);
    ShmThread *cli = shm_cli_connect(&cep);
    ASSERT_TRUE(waitFor([&] { return cpeer.connected > 0; }));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(waitFor([&] { return cpeer.disconnected > 0; })) << "the server's death is noticed";

    Peer speer;
    ShmEndpoint sep = endpoint(name, 1024, &speer, true);
    ShmThread *srv = shm_srv_start(&sep);
    ASSERT_NE(srv, nullptr) << "the dead server's header is taken over";
    ASSERT_TRUE(waitFor([&] { return cpeer.connected > 1; })) << "the client reconnects by itself";
    EXPECT_EQ(shm_send(cli, "back", 4), 4);
    ASSERT_TRUE(waitFor([&] { return speer.receivedSize >= 4; }));
    EXPECT_EQ(shm_close(cli), 0);
    EXPECT_EQ(shm_srv_stop(srv), 0);
}

}  // namespace

// The Orva datagram path of a channel against raw loopback loops in the same
// run: throughput of data indications (framing, numbering, send) against raw
// UDP sends of the same messages; a round trip (server datagram parsed and
// dispatched by the channel, answer sent back) against a raw UDP ping-pong;
// and throughput under DTLS against a raw OpenSSL DTLS client over the same
// kind of server.
#include "../bench_ratio.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <testkit/testkit.h>

extern "C" {
#include "spice-session-priv.h"
#include "spice-channel-priv.h"
#include "channel-inputs.h"
#include "orva-datagram.h"
}

namespace {

std::string le16(unsigned v) { return std::string{char(v & 0xff), char((v >> 8) & 0xff)}; }
std::string le32(unsigned v) { return le16(v & 0xffff) + le16(v >> 16); }
std::string miniMsg(unsigned type, const std::string &body) { return le16(type) + le32(unsigned(body.size())) + body; }

int udpSocket()
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (sockaddr *)&a, sizeof a);
    int big = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    return fd;
}

int portOf(int fd)
{
    sockaddr_in a{};
    socklen_t n = sizeof a;
    getsockname(fd, (sockaddr *)&a, &n);
    return ntohs(a.sin_port);
}

void connectTo(int fd, int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    connect(fd, (sockaddr *)&a, sizeof a);
}

void drain(int fd)
{
    char buf[2048];
    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

// A bare inputs channel whose datagram path is connected to `serverPort`.
struct Client {
    SpiceSession *session = nullptr;
    SpiceChannel *channel = nullptr;
    int port = 0;

    explicit Client(int serverPort, const std::string &caFile = {})
    {
        session = spice_session_new();
        if (!caFile.empty())
            g_object_set(session, "ca-file", caFile.c_str(), "host", "localhost", nullptr);
        channel = spice_channel_new(session, SPICE_CHANNEL_INPUTS, 0);
        channel->priv->use_mini_header = TRUE;
        channel->priv->parser = spice_get_server_channel_parser(SPICE_CHANNEL_INPUTS, nullptr);
        GSocket *sock = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP, nullptr);
        g_socket_set_blocking(sock, FALSE);
        GInetAddress *lo = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
        GSocketAddress *local = g_inet_socket_address_new(lo, 0);
        GSocketAddress *remote = g_inet_socket_address_new(lo, guint16(serverPort));
        g_socket_bind(sock, local, FALSE, nullptr);
        g_socket_connect(sock, remote, nullptr, nullptr);
        g_object_unref(local);
        g_object_unref(lo);
        int big = 4 << 20;
        setsockopt(g_socket_get_fd(sock), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        GIOChannel *io = g_io_channel_unix_new(g_socket_get_fd(sock));
        orva_datagram_init(channel, sock, io, remote, 0, SPICE_CHANNEL_INPUTS, 0, 1);
        channel->priv->dgram.notified = TRUE;
        GSocketAddress *mine = g_socket_get_local_address(sock, nullptr);
        port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(mine));
        g_object_unref(mine);
    }
    ~Client()
    {
        orva_datagram_teardown(channel);
        g_object_unref(channel);
        g_object_unref(session);
    }
};

const std::string kMotion = miniMsg(SPICE_MSGC_INPUTS_MOUSE_MOTION, le32(3) + le32(4) + le16(0));

void BM_DatagramSend(benchmark::State &state)
{
    const int server = udpSocket();
    Client client(portOf(server));
    const std::string msg = kMotion + std::string(size_t(state.range(0)), 'x');
    for (auto _ : state) {
        if (orva_datagram_send_data_ind(client.channel, msg.data(), msg.size(), nullptr) < 0)
            state.SkipWithError("send failed");
        drain(server);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(msg.size()));
    close(server);
}
BENCHMARK(BM_DatagramSend)->Arg(0)->Arg(1000);

void BM_RawUdpSend(benchmark::State &state)
{
    const int server = udpSocket(), client = udpSocket();
    connectTo(client, portOf(server));
    const std::string msg = kMotion + std::string(size_t(state.range(0)), 'x');
    for (auto _ : state) {
        if (send(client, msg.data(), msg.size(), 0) < 0)
            state.SkipWithError("send failed");
        drain(server);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(msg.size()));
    close(server);
    close(client);
}
BENCHMARK(BM_RawUdpSend)->Arg(0)->Arg(1000);

// One server datagram in, parsed and dispatched through the channel's
// handler; one data indication back out.
void BM_DatagramRoundTrip(benchmark::State &state)
{
    const int server = udpSocket();
    Client client(portOf(server));
    connectTo(server, client.port);
    std::string frame = "ORVA" + le16(2 + 8) + le16(101) + le16(0) + miniMsg(SPICE_MSG_INPUTS_KEY_MODIFIERS, le16(1));
    char buf[2048];
    unsigned seq = 0;
    for (auto _ : state) {
        frame[8] = char(seq++ & 31);
        send(server, frame.data(), frame.size(), 0);
        const guint64 before = client.channel->priv->dgram.datagrams_received;
        while (client.channel->priv->dgram.datagrams_received == before)
            g_main_context_iteration(nullptr, TRUE);
        orva_datagram_send_data_ind(client.channel, kMotion.data(), kMotion.size(), nullptr);
        pollfd p{server, POLLIN, 0};
        poll(&p, 1, 1000);
        recv(server, buf, sizeof buf, 0);
    }
    close(server);
}
BENCHMARK(BM_DatagramRoundTrip);

void BM_RawUdpRoundTrip(benchmark::State &state)
{
    const int server = udpSocket(), client = udpSocket();
    connectTo(server, portOf(client));
    connectTo(client, portOf(server));
    const std::string frame(18, 'p');
    char buf[2048];
    for (auto _ : state) {
        send(server, frame.data(), frame.size(), 0);
        pollfd p{client, POLLIN, 0};
        poll(&p, 1, 1000);
        recv(client, buf, sizeof buf, 0);
        send(client, kMotion.data(), kMotion.size(), 0);
        pollfd q{server, POLLIN, 0};
        poll(&q, 1, 1000);
        recv(server, buf, sizeof buf, 0);
    }
    close(server);
    close(client);
}
BENCHMARK(BM_RawUdpRoundTrip);

// ---------------------------------------------------------------------------
// DTLS

struct Pki {
    testkit::TempDir dir{"orva-dtls-bench"};
    bool ok = false;
    Pki()
    {
        std::string out;
        ok = testkit::runProgram({"sh", testkit::sourcePath("spice-client/tests/fixtures/make-test-certs.sh"),
                                  dir.path()},
                                 &out) == 0;
    }
};

Pki &pki()
{
    static Pki p;
    return p;
}

// A DTLS server on its own thread: counts the application records it reads.
// With `magic`, datagrams carry "OSVA" before the records (our framing).
class DtlsServer {
public:
    explicit DtlsServer(bool magic) : magic_(magic)
    {
        fd_ = udpSocket();
        ctx_ = SSL_CTX_new(DTLS_server_method());
        SSL_CTX_use_certificate_file(ctx_, pki().dir.file("server-cert.pem").c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx_, pki().dir.file("server-key.pem").c_str(), SSL_FILETYPE_PEM);
        ssl_ = SSL_new(ctx_);
        method_ = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "bench");
        BIO_meth_set_write(method_, [](BIO *b, const char *data, int len) -> int {
            auto *self = static_cast<DtlsServer *>(BIO_get_data(b));
            std::string out = (self->magic_ ? std::string("OSVA") : std::string()) + std::string(data, size_t(len));
            return send(self->fd_, out.data(), out.size(), 0) >= 0 ? len : -1;
        });
        BIO_meth_set_ctrl(method_, [](BIO *, int cmd, long, void *) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
        BIO_meth_set_create(method_, [](BIO *b) -> int {
            BIO_set_init(b, 1);
            return 1;
        });
        BIO *wbio = BIO_new(method_);
        BIO_set_data(wbio, this);
        BIO *rbio = BIO_new(BIO_s_mem());
        BIO_set_mem_eof_return(rbio, -1);
        SSL_set_bio(ssl_, rbio, wbio);
        SSL_set_options(ssl_, SSL_OP_NO_QUERY_MTU);
        SSL_set_mtu(ssl_, 1400);
        SSL_set_accept_state(ssl_);
        thread_ = std::thread([this] { run(); });
    }
    ~DtlsServer()
    {
        stop_ = true;
        thread_.join();
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
        BIO_meth_free(method_);
        close(fd_);
    }
    int port() const { return portOf(fd_); }
    bool up() const { return up_; }
    long records() const { return records_; }

private:
    void run()
    {
        char buf[4096];
        bool connected = false;
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 10) != 1) {
                if (connected && !up_)
                    DTLSv1_handle_timeout(ssl_);
                continue;
            }
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, (sockaddr *)&from, &fl);
            if (n <= 0)
                continue;
            if (!connected) {
                connect(fd_, (sockaddr *)&from, fl);
                connected = true;
            }
            const char *rec = buf;
            if (magic_) {
                if (n <= 4 || memcmp(buf, "OSVA", 4) != 0)
                    continue;
                rec += 4;
                n -= 4;
            }
            BIO_write(SSL_get_rbio(ssl_), rec, int(n));
            if (!up_) {
                if (SSL_do_handshake(ssl_) == 1)
                    up_ = true;
                ERR_clear_error();
                continue;
            }
            char plain[4096];
            while (SSL_read(ssl_, plain, sizeof plain) > 0)
                records_++;
            ERR_clear_error();
        }
    }
    bool magic_;
    int fd_ = -1;
    SSL_CTX *ctx_ = nullptr;
    SSL *ssl_ = nullptr;
    BIO_METHOD *method_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false}, up_{false};
    std::atomic<long> records_{0};
};

constexpr int kBatch = 64;

void waitRecords(const DtlsServer &server, long n)
{
    const gint64 end = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
    while (server.records() < n && g_get_monotonic_time() < end)
        std::this_thread::yield();
}

void BM_DatagramDtlsSend(benchmark::State &state)
{
    if (!pki().ok) {
        state.SkipWithError("no test certificates");
        return;
    }
    DtlsServer server(true);
    Client client(server.port(), pki().dir.file("ca-cert.pem"));
    std::atomic<int> done{0};
    orva_datagram_init_ssl(client.channel, nullptr,
                           [](GObject *, GAsyncResult *, gpointer d) { *static_cast<std::atomic<int> *>(d) = 1; },
                           &done);
    const gint64 end = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    while (done == 0 && g_get_monotonic_time() < end)
        g_main_context_iteration(nullptr, FALSE);
    if (!orva_datagram_is_secure(client.channel)) {
        state.SkipWithError("DTLS handshake failed");
        return;
    }
    const std::string msg = kMotion + std::string(size_t(state.range(0)), 'x');
    long sent = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; i++)
            if (orva_datagram_send_data_ind(client.channel, msg.data(), msg.size(), nullptr) > 0)
                sent++;
        waitRecords(server, sent);
    }
    state.SetItemsProcessed(sent);
}
BENCHMARK(BM_DatagramDtlsSend)->Arg(0)->Arg(1000);

void BM_RawDtlsSend(benchmark::State &state)
{
    if (!pki().ok) {
        state.SkipWithError("no test certificates");
        return;
    }
    DtlsServer server(false);
    const int fd = udpSocket();
    connectTo(fd, server.port());
    SSL_CTX *ctx = SSL_CTX_new(DTLS_client_method());
    SSL_CTX_load_verify_locations(ctx, pki().dir.file("ca-cert.pem").c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL *ssl = SSL_new(ctx);
    BIO *bio = BIO_new_dgram(fd, BIO_NOCLOSE);
    BIO_ADDR *peer = BIO_ADDR_new();
    const in_addr lo{htonl(INADDR_LOOPBACK)};
    BIO_ADDR_rawmake(peer, AF_INET, &lo, sizeof lo, htons(uint16_t(server.port())));
    BIO_ctrl_set_connected(bio, peer);
    BIO_ADDR_free(peer);
    SSL_set_bio(ssl, bio, bio);
    SSL_set_options(ssl, SSL_OP_NO_QUERY_MTU);
    SSL_set_mtu(ssl, 1468);
    int rc = 0;
    const gint64 end = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    while ((rc = SSL_connect(ssl)) != 1 && g_get_monotonic_time() < end) {
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 10);
        DTLSv1_handle_timeout(ssl);
    }
    if (rc != 1) {
        state.SkipWithError("DTLS handshake failed");
    } else {
        const std::string msg = "ORVA" + le16(unsigned(kMotion.size() + state.range(0) + 2)) + le16(1) + le16(0) +
                                kMotion + std::string(size_t(state.range(0)), 'x');
        long sent = 0;
        for (auto _ : state) {
            for (int i = 0; i < kBatch; i++)
                if (SSL_write(ssl, msg.data() + 4, int(msg.size() - 4)) > 0)
                    sent++;
            waitRecords(server, sent);
        }
        state.SetItemsProcessed(sent);
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    close(fd);
}
BENCHMARK(BM_RawDtlsSend)->Arg(0)->Arg(1000);

} // namespace

int main(int argc, char **argv)
{
    return kstv_bench::runWithRatios(argc, argv,
                                     {{"BM_DatagramSend/0", "BM_RawUdpSend/0"},
                                      {"BM_DatagramSend/1000", "BM_RawUdpSend/1000"},
                                      {"BM_DatagramRoundTrip", "BM_RawUdpRoundTrip"},
                                      {"BM_DatagramDtlsSend/0", "BM_RawDtlsSend/0"},
                                      {"BM_DatagramDtlsSend/1000", "BM_RawDtlsSend/1000"}});
}

// The transport hand-over end to end: the scripted SPICE server plays the TCP
// side (main-channel hand-over messages, forwarding complete on the inputs
// channel) and DgramPeer here plays its UDP side, plain or under DTLS (with
// OpenSSL), with loss, reordering and silence on demand. Every pointer motion
// the client sends is found once, on TCP or in a datagram.
#include <gtest/gtest.h>

#include "session_support.h"

extern "C" {
#include "spice-session-priv.h"
#include "spice-channel-priv.h"
#include "channel-inputs.h"
#include "channel-main.h"
#include "orva-datagram.h"
#include "orva-handover.h"
}

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace session_test;

namespace {

std::string le16(unsigned v) { return std::string{char(v & 0xff), char((v >> 8) & 0xff)}; }
std::string le32(unsigned v) { return le16(v & 0xffff) + le16(v >> 16); }
unsigned rd16(const std::string &s, size_t o) { return (unsigned char)s[o] | ((unsigned char)s[o + 1] << 8); }
int rd32(const std::string &s, size_t o) { return int(rd16(s, o) | (rd16(s, o + 2) << 16)); }
std::string miniMsg(unsigned type, const std::string &body) { return le16(type) + le32(unsigned(body.size())) + body; }

std::string unhex(const std::string &h)
{
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(char(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

// The value of "key": <int> or "key": "<text>" in one JSON line.
std::string field(const std::string &line, const std::string &key)
{
    const std::string k = "\"" + key + "\": ";
    size_t p = line.find(k);
    if (p == std::string::npos)
        return {};
    p += k.size();
    if (line[p] == '"') {
        const size_t e = line.find('"', p + 1);
        return line.substr(p + 1, e - p - 1);
    }
    size_t e = p;
    while (e < line.size() && line[e] != ',' && line[e] != '}')
        e++;
    return line.substr(p, e - p);
}

std::vector<std::string> reportLines(const std::string &report, const std::string &event)
{
    std::vector<std::string> out;
    std::istringstream in(report);
    for (std::string line; std::getline(in, line);)
        if (field(line, "event") == event)
            out.push_back(line);
    return out;
}

// The server's UDP side. A thread reads the socket; the first hand-over
// confirmation connects the socket to the client and, when asked, answers
// with the notification. Under DTLS the records travel as "OSVA" + record.
class DgramPeer {
public:
    struct Options {
        bool dtls = false;
        std::string cert, key;     // the DTLS server's certificate
        bool notify = true;        // answer the confirmation with the notification
    };
    struct Frame {
        unsigned type;
        std::string body;
        bool secure;
    };

    explicit DgramPeer(const Options &o) : opt_(o)
    {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, (sockaddr *)&a, sizeof a);
        int big = 1 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        socklen_t n = sizeof a;
        getsockname(fd_, (sockaddr *)&a, &n);
        port_ = ntohs(a.sin_port);
        if (opt_.dtls)
            setUpDtls();
        thread_ = std::thread([this] { run(); });
    }
    ~DgramPeer()
    {
        stop_ = true;
        thread_.join();
        if (ssl_ != nullptr)
            SSL_free(ssl_);
        if (ctx_ != nullptr)
            SSL_CTX_free(ctx_);
        if (method_ != nullptr)
            BIO_meth_free(method_);
        close(fd_);
    }
    int port() const { return port_; }
    int confirms() const { return confirms_; }
    bool secureUp() const { return secureUp_; }
    bool handshakeFailed() const { return handshakeFailed_; }
    unsigned tag() const { return tag_; }
    std::vector<Frame> frames()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }
    int count(unsigned type)
    {
        int n = 0;
        for (const Frame &f : frames())
            n += f.type == type;
        return n;
    }
    void setSilent(bool silent) { silent_ = silent; }

    // One frame (length, type, body) to the client: plain, or under DTLS once up.
    void send(unsigned type, const std::string &body)
    {
        const std::string plain = le16(unsigned(body.size())) + le16(type) + body;
        std::lock_guard<std::mutex> lock(mutex_);
        if (ssl_ != nullptr && secureUp_)
            SSL_write(ssl_, plain.data(), int(plain.size()));
        else
            ::send(fd_, ("ORVA" + plain).data(), plain.size() + 4, 0);
    }
    // A numbered server message: sequence word, then the SPICE message.
    void sendData(unsigned seq, const std::string &msg) { send(101, le16(seq & 31) + msg); }
    void sendRaw(const std::string &bytes)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ::send(fd_, bytes.data(), bytes.size(), 0);
    }

private:
    static int bioWrite(BIO *b, const char *data, int len)
    {
        auto *self = static_cast<DgramPeer *>(BIO_get_data(b));
        std::string out = "OSVA" + std::string(data, size_t(len));
        return ::send(self->fd_, out.data(), out.size(), 0) == ssize_t(out.size()) ? len : -1;
    }
    static long bioCtrl(BIO *, int cmd, long, void *) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }
    static int bioCreate(BIO *b)
    {
        BIO_set_init(b, 1);
        return 1;
    }

    void setUpDtls()
    {
        ctx_ = SSL_CTX_new(DTLS_server_method());
        SSL_CTX_use_certificate_file(ctx_, opt_.cert.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx_, opt_.key.c_str(), SSL_FILETYPE_PEM);
        ssl_ = SSL_new(ctx_);
        method_ = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "peer");
        BIO_meth_set_write(method_, bioWrite);
        BIO_meth_set_ctrl(method_, bioCtrl);
        BIO_meth_set_create(method_, bioCreate);
        BIO *wbio = BIO_new(method_);
        BIO_set_data(wbio, this);
        BIO *rbio = BIO_new(BIO_s_mem());
        BIO_set_mem_eof_return(rbio, -1);
        SSL_set_bio(ssl_, rbio, wbio);
        SSL_set_options(ssl_, SSL_OP_NO_QUERY_MTU);
        SSL_set_mtu(ssl_, 1400);
        SSL_set_accept_state(ssl_);
    }

    void onSecure(const char *data, size_t len)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ssl_ == nullptr)
            return;
        BIO_write(SSL_get_rbio(ssl_), data, int(len));
        if (!secureUp_) {
            const int rc = SSL_do_handshake(ssl_);
            if (rc == 1)
                secureUp_ = true;
            else if (SSL_get_error(ssl_, rc) != SSL_ERROR_WANT_READ)
                handshakeFailed_ = true;
            ERR_clear_error();
        }
        if (!secureUp_)
            return;
        char buf[2048];
        int n;
        while ((n = SSL_read(ssl_, buf, sizeof buf)) > 0) {
            std::string p(buf, size_t(n));
            if (p.size() >= 4 && rd16(p, 0) + 4 == p.size())
                frames_.push_back({rd16(p, 2), p.substr(4), true});
        }
        ERR_clear_error();
    }

    void run()
    {
        char buf[70000];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) != 1) {
                std::lock_guard<std::mutex> lock(mutex_);
                if (ssl_ != nullptr && !secureUp_ && connected_)
                    DTLSv1_handle_timeout(ssl_);
                continue;
            }
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, (sockaddr *)&from, &fl);
            if (n <= 0 || silent_)
                continue;
            const std::string d(buf, size_t(n));
            if (d.size() >= 8 && d.compare(0, 4, "ORVA") == 0) {
                const unsigned type = rd16(d, 6);
                if (type == 0 && d.size() == 13) {
                    confirms_++;
                    if (!connected_) {
                        connect(fd_, (sockaddr *)&from, fl);
                        connected_ = true;
                        tag_ = (unsigned char)d[12];
                        if (opt_.notify)
                            send(100, std::string("\x00\x00", 2) + d.substr(10, 3));
                    }
                    continue;
                }
                std::lock_guard<std::mutex> lock(mutex_);
                frames_.push_back({type, d.substr(8), false});
            } else if (d.size() > 4 && d.compare(0, 4, "OSVA") == 0) {
                onSecure(buf + 4, size_t(n) - 4);
            }
        }
    }

    Options opt_;
    int fd_ = -1, port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false}, connected_{false}, secureUp_{false}, handshakeFailed_{false}, silent_{false};
    std::atomic<int> confirms_{0};
    std::atomic<unsigned> tag_{0};
    std::mutex mutex_;
    std::vector<Frame> frames_;
    SSL_CTX *ctx_ = nullptr;
    SSL *ssl_ = nullptr;
    BIO_METHOD *method_ = nullptr;
};

struct Channels {
    SpiceChannel *main = nullptr;
    SpiceChannel *inputs = nullptr;
};

void onChannelNew(SpiceSession *, SpiceChannel *channel, Channels *c)
{
    if (SPICE_IS_MAIN_CHANNEL(channel))
        c->main = channel;
    if (SPICE_IS_INPUTS_CHANNEL(channel))
        c->inputs = channel;
}

class Handover : public ::testing::Test {
protected:
    void SetUp() override
    {
        session = newCapturedSession();
        g_signal_connect(session, "channel-new", G_CALLBACK(onChannelNew), &ch);
    }
    void TearDown() override { disconnectAndUnref(session); }

    std::vector<std::string> serverArgs(const DgramPeer &peer, std::vector<std::string> extra = {})
    {
        std::vector<std::string> a = {"--orva", "--handover", "--udp-port", std::to_string(peer.port()),
                                      "--linger", "60"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    void start(ScriptedServer &server, const char *host = "127.0.0.1")
    {
        ASSERT_TRUE(server.ok());
        g_object_set(session, "host", host, "port", std::to_string(server.port()).c_str(), nullptr);
        ASSERT_TRUE(spice_session_connect(session));
        ASSERT_TRUE(runLoopUntil([&] {
            return ch.inputs != nullptr && ch.inputs->priv->state == SPICE_CHANNEL_STATE_READY &&
                   ch.main != nullptr && ch.main->priv->state == SPICE_CHANNEL_STATE_READY;
        })) << server.log();
    }
    SpiceInputsChannel *inputs() { return SPICE_INPUTS_CHANNEL(ch.inputs); }
    int keyModifiers()
    {
        int mods = -1;
        g_object_get(ch.inputs, "key-modifiers", &mods, nullptr);
        return mods;
    }
    OrvaDgram &dgram() { return ch.inputs->priv->dgram; }

    // One motion of `dx`; remembers the sum sent.
    void motion(int dx)
    {
        spice_inputs_channel_motion(inputs(), dx, 0, 0);
        sent += dx;
    }
    // The sum of dx of the motions the server got on TCP.
    static long tcpMotions(const ScriptedServer &server)
    {
        long sum = 0;
        for (const std::string &l : reportLines(server.report(), "msg"))
            if (field(l, "channel_type") == "3" && field(l, "type") == "111")
                sum += rd32(unhex(field(l, "body")), 0);
        return sum;
    }
    // ... and in datagrams.
    static long udpMotions(DgramPeer &peer, int *count = nullptr)
    {
        long sum = 0;
        int n = 0;
        for (const DgramPeer::Frame &f : peer.frames()) {
            if (f.type != 1 || f.body.size() < 2 + 6 + 10)
                continue;
            const std::string msg = f.body.substr(2);
            if (rd16(msg, 0) == SPICE_MSGC_INPUTS_MOUSE_MOTION) {
                sum += rd32(msg, 6);
                n++;
            }
        }
        if (count != nullptr)
            *count = n;
        return sum;
    }
    bool waitReport(const ScriptedServer &server, const std::string &event, size_t n = 1)
    {
        return runLoopUntil([&] { return reportLines(server.report(), event).size() >= n; });
    }
    // Moves the pointer until forwarding completes (the first motion asks for the hand-over).
    bool moveUntilForwarding()
    {
        int dx = 1;
        return runLoopUntil([&] {
            motion(dx++ % 7 + 1);
            return spice_channel_is_forwarding_completed(ch.inputs);
        }, std::chrono::seconds(15));
    }

    SpiceSession *session = nullptr;
    Channels ch;
    long sent = 0;
};

TEST_F(Handover, TcpToUdpToTcpUnderLoadLosesNothing)
{
    DgramPeer peer({});
    ScriptedServer server("plain", serverArgs(peer));
    start(server);
    ASSERT_TRUE(moveUntilForwarding()) << server.log();

    // the request: mode 0, the inputs channel, thresholds 7.0 and 5.0
    const std::vector<std::string> req = reportLines(server.report(), "handover-request");
    ASSERT_GE(req.size(), 1u);
    EXPECT_EQ(field(req[0], "mode"), "0");
    EXPECT_EQ(field(req[0], "channel_type"), "3");
    EXPECT_EQ(field(req[0], "flags"), "1");
    EXPECT_EQ(field(req[0], "rest"), "4632");   // 70 and 50
    EXPECT_EQ(std::stoul(field(req[0], "tag")), peer.tag());
    EXPECT_EQ(reportLines(server.report(), "forwarding-notify").size(), 1u);
    EXPECT_TRUE(spice_channel_is_handover_performed(ch.inputs));
    int status = 0;
    g_object_get(ch.inputs, "transport-status", &status, nullptr);
    EXPECT_EQ(status, SPICE_CHANNEL_TRANSPORT_TCP | SPICE_CHANNEL_TRANSPORT_UDP);

    // load on the datagram path, and server messages the other way
    // paced so that a busy machine never overflows the peer's socket: UDP
    // itself may lose, the client's part may not
    for (int i = 0; i < 400; i++) {
        motion(i % 13 + 1);
        if (i % 50 == 49) {
            ASSERT_TRUE(runLoopUntil([&] { return peer.count(1) >= i + 1; })) << peer.count(1) << " of " << i + 1;
        }
    }
    for (unsigned s = 0; s < 10; s++)
        peer.sendData(s, miniMsg(SPICE_MSG_INPUTS_KEY_MODIFIERS, le16(s)));
    ASSERT_TRUE(runLoopUntil([&] { return dgram().datagrams_received >= 10; }));
    // handled in the channel's coroutine, in order
    ASSERT_TRUE(runLoopUntil([&] { return keyModifiers() == 9; })) << keyModifiers();
    ASSERT_TRUE(runLoopUntil([&] { return tcpMotions(server) + udpMotions(peer) == sent; }))
        << "tcp " << tcpMotions(server) << " udp " << udpMotions(peer) << " sent " << sent;
    int udpCount = 0;
    udpMotions(peer, &udpCount);
    EXPECT_GE(udpCount, 300);

    // the server's loss report asks the client back to TCP (20 % > 7 %)
    peer.send(102, le16(100) + le16(20));
    ASSERT_TRUE(runLoopUntil([&] { return !spice_channel_is_handover_performed(ch.inputs); }));
    const std::vector<std::string> back = reportLines(server.report(), "handover-request");
    ASSERT_GE(back.size(), 2u);
    EXPECT_EQ(field(back.back(), "mode"), "1");
    EXPECT_FALSE(spice_channel_is_forwarding_completed(ch.inputs));
    EXPECT_EQ(dgram().sock, nullptr);
    EXPECT_EQ(dgram().backoff, 1);
    ASSERT_NE(dgram().suspend_id, 0u);   // no new request for a while: 90 s after the first return
    GSource *suspend = g_main_context_find_source_by_id(nullptr, dgram().suspend_id);
    ASSERT_NE(suspend, nullptr);
    const gint64 left = (g_source_get_ready_time(suspend) - g_get_monotonic_time()) / 1000;
    EXPECT_GT(left, 85000);
    EXPECT_LE(left, 90000);
    EXPECT_FALSE(spice_channel_request_handover_tcp2udp(ch.inputs, nullptr));

    // and the traffic goes on over TCP with nothing lost or repeated
    for (int i = 0; i < 100; i++)
        motion(i % 5 + 1);
    ASSERT_TRUE(runLoopUntil([&] { return tcpMotions(server) + udpMotions(peer) == sent; }))
        << "tcp " << tcpMotions(server) << " udp " << udpMotions(peer) << " sent " << sent;
    EXPECT_EQ(reportLines(server.report(), "handover-request").size(), 2u);
}

TEST_F(Handover, InjectedLossAndReorderingBringTheChannelBack)
{
    DgramPeer peer({});
    ScriptedServer server("plain", serverArgs(peer));
    start(server);
    ASSERT_TRUE(moveUntilForwarding()) << server.log();

    // 30 datagrams of which every third is lost, some swapped
    std::vector<unsigned> order;
    for (unsigned s = 0; s < 30; s++)
        if (s % 3 != 2)
            order.push_back(s);
    std::swap(order[3], order[4]);
    std::swap(order[10], order[11]);
    for (unsigned s : order)
        peer.sendData(s, miniMsg(SPICE_MSG_INPUTS_KEY_MODIFIERS, le16(s)));
    ASSERT_TRUE(runLoopUntil([&] { return dgram().datagrams_received >= order.size(); }));
    // the client's own statistics ask for TCP within a couple of seconds
    ASSERT_TRUE(runLoopUntil([&] { return reportLines(server.report(), "handover-request").size() >= 2; }))
        << server.report();
    EXPECT_EQ(field(reportLines(server.report(), "handover-request").back(), "mode"), "1");
    EXPECT_TRUE(LogCapture::contains("client dgram rcv quality"));
    ASSERT_TRUE(runLoopUntil([&] { return !spice_channel_is_handover_performed(ch.inputs); }));
}

TEST_F(Handover, HeartbeatsAndServerSilence)
{
    DgramPeer peer({});
    ScriptedServer server("plain", serverArgs(peer, {"--heartbeat", "1"}));
    start(server);
    ASSERT_TRUE(moveUntilForwarding()) << server.log();
    // heartbeats every second from the client, and answers to the server's
    ASSERT_TRUE(runLoopUntil([&] { return peer.count(3) >= 2; }));
    peer.send(104, le16(0));
    ASSERT_TRUE(runLoopUntil([&] { return peer.count(4) >= 1; }));
    // then the server says nothing more: the channel falls back to TCP and says so
    peer.setSilent(true);
    LogCapture::clear();
    ASSERT_TRUE(runLoopUntil([&] { return !spice_channel_is_handover_performed(ch.inputs); },
                             std::chrono::seconds(15)));
    EXPECT_TRUE(LogCapture::contains("falling back to tcp"));
    ASSERT_TRUE(waitReport(server, "handover-failure"));
    const std::string f = reportLines(server.report(), "handover-failure").back();
    EXPECT_EQ(field(f, "reason"), "2");
    EXPECT_EQ(field(f, "mode"), "1");
    // TCP still carries everything
    for (int i = 0; i < 20; i++)
        motion(2);
    ASSERT_TRUE(runLoopUntil([&] { return tcpMotions(server) + udpMotions(peer) == sent; }));
}

TEST_F(Handover, ServerWithoutHandoverNeverHearsARequest)
{
    DgramPeer peer({});
    ScriptedServer server("plain", {"--orva", "--linger", "30"});
    start(server);
    for (int i = 0; i < 20; i++)
        motion(1);
    spice_inputs_channel_button_press(inputs(), SPICE_MOUSE_BUTTON_LEFT, 0);
    EXPECT_FALSE(spice_channel_request_handover_tcp2udp(ch.inputs, nullptr));
    ASSERT_TRUE(runLoopUntil([&] { return tcpMotions(server) == sent; }));
    EXPECT_TRUE(reportLines(server.report(), "handover-request").empty());
    EXPECT_EQ(peer.confirms(), 0);
}

TEST_F(Handover, SuspensionGatesRequests)
{
    DgramPeer peer({});
    ScriptedServer server("plain", serverArgs(peer, {"--handover-answer", "none"}));
    start(server);
    const guint id = spice_channel_suspend_handover_to_udp(ch.inputs, 3000);
    EXPECT_NE(id, 0u);
    EXPECT_FALSE(spice_channel_request_handover_tcp2udp(ch.inputs, nullptr));
    motion(1);
    ASSERT_TRUE(runLoopUntil([&] { return dgram().suspend_id == 0; }, std::chrono::seconds(10)));
    EXPECT_TRUE(reportLines(server.report(), "handover-request").empty());
    ASSERT_TRUE(spice_channel_request_handover_tcp2udp(ch.inputs, nullptr));
    ASSERT_TRUE(waitReport(server, "handover-request"));
    // rejected for good
    spice_channel_reject_handover_to_udp(ch.inputs);
    spice_channel_switch_mode_to_tcp(ch.inputs);
    EXPECT_FALSE(spice_channel_request_handover_tcp2udp(ch.inputs, nullptr));
}

struct ThresholdCase {
    SpiceDgramOptions options;
    const char *flags, *rest;
};

class HandoverThresholds : public Handover, public ::testing::WithParamInterface<ThresholdCase> {};

TEST_P(HandoverThresholds, RequestCarriesTheOptions)
{
    DgramPeer peer({});
    ScriptedServer server("plain", serverArgs(peer, {"--handover-answer", "none"}));
    start(server);
    const SpiceDgramOptions options = GetParam().options;
    ASSERT_TRUE(spice_channel_request_handover_tcp2udp(ch.inputs, &options));
    EXPECT_TRUE(spice_channel_is_handover_requested(ch.inputs));
    ASSERT_TRUE(waitReport(server, "handover-request"));
    const std::string r = reportLines(server.report(), "handover-request")[0];
    EXPECT_EQ(field(r, "flags"), GetParam().flags);
    EXPECT_EQ(field(r, "rest"), GetParam().rest);
}

INSTANTIATE_TEST_SUITE_P(Options, HandoverThresholds,
                         ::testing::Values(ThresholdCase{{TRUE, 15.0f, 7.0f}, "1", "9646"},      // record
                                           ThresholdCase{{TRUE, 7.0f, 5.0f}, "1", "4632"},       // inputs, playback
                                           ThresholdCase{{TRUE, 5.0f, 7.0f}, "0", ""},           // return not above report
                                           ThresholdCase{{FALSE, 7.0f, 5.0f}, "0", ""},          // no loss check
                                           ThresholdCase{{TRUE, 30.0f, 5.0f}, "0", ""}));        // out of range

struct CommandCase {
    const char *answer;
    const char *reason;        // in the client's failure report, "" for none
    bool rejected;             // no further request for this channel
};

class HandoverCommand : public Handover, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(HandoverCommand, RefusedCommandsKeepTheChannelOnTcp)
{
    const CommandCase &c = GetParam();
    DgramPeer peer({});
    ScriptedServer server("plain", serverArgs(peer, {"--handover-answer", c.answer}));
    start(server);
    motion(3);
    ASSERT_TRUE(waitReport(server, "handover-request")) << server.log();
    // a second request while one is pending does nothing
    EXPECT_FALSE(spice_channel_request_handover_tcp2udp(ch.inputs, nullptr));
    if (c.reason[0] != 0) {
        ASSERT_TRUE(runLoopUntil([&] { return !reportLines(server.report(), "handover-failure").empty(); },
                                 std::chrono::seconds(10)));
        EXPECT_EQ(field(reportLines(server.report(), "handover-failure")[0], "reason"), c.reason);
    }
    ASSERT_TRUE(runLoopUntil([&] { return !spice_channel_is_handover_requested(ch.inputs); },
                             std::chrono::seconds(10)));
    EXPECT_FALSE(spice_channel_is_handover_performed(ch.inputs));
    EXPECT_EQ(dgram().sock, nullptr);
    EXPECT_EQ(bool(dgram().rejected), c.rejected);
    EXPECT_EQ(dgram().suspend_id != 0, !c.rejected);
    EXPECT_FALSE(spice_channel_request_handover_tcp2udp(ch.inputs, nullptr));
    for (int i = 0; i < 10; i++)
        motion(1);
    ASSERT_TRUE(runLoopUntil([&] { return tcpMotions(server) == sent; }));
    EXPECT_EQ(reportLines(server.report(), "handover-request").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Answers, HandoverCommand,
                         ::testing::Values(CommandCase{"bad-tag", "10", false}, CommandCase{"mode-1", "7", true},
                                           CommandCase{"none", "2", false}, CommandCase{"fail-3", "", true}),
                         [](const ::testing::TestParamInfo<CommandCase> &i) {
                             std::string n = i.param.answer;
                             for (char &ch : n)
                                 if (ch == '-')
                                     ch = '_';
                             return n;
                         });

// The key events (type, scancode) the server got on the inputs channel's TCP
// connection, in order, and the pongs (ping ids) among them.
struct TcpInput {
    std::vector<std::pair<unsigned, unsigned>> keys;
    std::vector<int> pongs;
};

TcpInput tcpInput(const ScriptedServer &server)
{
    TcpInput in;
    std::istringstream lines(server.report());
    for (std::string line; std::getline(lines, line);) {
        if (line.find("\"channel_type\": 3, ") == std::string::npos)
            continue;
        const std::string type = field(line, "type");
        if (type == "101" || type == "102")
            in.keys.emplace_back(unsigned(std::stoul(type)), unsigned(rd32(unhex(field(line, "body")), 0)));
        else if (type == std::to_string(SPICE_MSGC_PONG))
            in.pongs.push_back(rd32(unhex(field(line, "body")), 0));
    }
    return in;
}

struct StallCase {
    const char *name;
    bool udp;       // the channel runs on UDP meanwhile
    bool ping;      // the server pings by datagram while the client's write waits
};

class HandoverStall : public Handover, public ::testing::WithParamInterface<StallCase> {};

// The server stops reading (its process is stopped): the client writes until
// its socket is full and queues the rest. Every key event queued meanwhile,
// while its write waits, goes out once the server reads again, though the
// server says nothing itself; on UDP as on TCP. A ping that comes by
// datagram meanwhile is answered on the stream between whole messages.
TEST_P(HandoverStall, InputQueuedWhileTheServerReadsNothingIsAllSent)
{
    const StallCase &c = GetParam();
    DgramPeer peer({});
    ScriptedServer server("plain", c.udp ? serverArgs(peer) : std::vector<std::string>{"--orva", "--linger", "60"});
    start(server);
    if (c.udp) {
        ASSERT_TRUE(moveUntilForwarding()) << server.log();
    }
    // a small send buffer: the stopped server's socket is full after a few thousand events
    const int small = 4096;
    ASSERT_EQ(setsockopt(g_socket_get_fd(ch.inputs->priv->sock), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    const size_t before = tcpInput(server).keys.size();
    ASSERT_TRUE(server.pause());

    // 12,000 presses at a time until the socket is full and some wait in the queue
    unsigned presses = 0;
    for (int round = 0; round < 5 && spice_channel_get_queue_size(ch.inputs) == 0; round++) {
        for (int i = 0; i < 12000; i++, presses++) {
            spice_inputs_channel_key_press(inputs(), presses % 80 + 1);
            spice_inputs_channel_key_release(inputs(), presses % 80 + 1);
            if (presses % 50 == 49)
                g_main_context_iteration(nullptr, FALSE);   // the coroutine writes what it can
        }
        runLoopFor(std::chrono::milliseconds(200));
    }
    ASSERT_GT(spice_channel_get_queue_size(ch.inputs), 0u) << "the server's socket never filled";
    if (c.ping) {
        // SpiceMsgPing: id, timestamp
        peer.sendData(0, miniMsg(SPICE_MSG_PING, le32(77) + le32(0) + le32(0)));
        ASSERT_TRUE(runLoopUntil([&] { return dgram().datagrams_received >= 1; }));
        runLoopFor(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(server.resume());

    TcpInput got;
    auto next = std::chrono::steady_clock::now();
    ASSERT_TRUE(runLoopUntil([&] {
        if (std::chrono::steady_clock::now() < next)
            return false;
        next = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        got = tcpInput(server);
        return got.keys.size() >= before + 2 * presses && got.pongs.size() >= (c.ping ? 1u : 0u);
    }, std::chrono::seconds(60))) << got.keys.size() - before << " of " << 2 * presses << " key events, "
                                  << spice_channel_get_queue_size(ch.inputs) << " bytes still queued";
    // each event once, in order: a message written into the middle of
    // another would have cut the stream
    ASSERT_EQ(got.keys.size(), before + 2 * presses);
    for (unsigned i = 0; i < presses; i++) {
        ASSERT_EQ(got.keys[before + 2 * i], std::make_pair(101u, i % 80 + 1)) << i;
        ASSERT_EQ(got.keys[before + 2 * i + 1], std::make_pair(102u, (i % 80 + 1) | 0x80)) << i;
    }
    EXPECT_EQ(got.pongs, c.ping ? std::vector<int>{77} : std::vector<int>{});
    EXPECT_EQ(spice_channel_get_state(ch.inputs), SPICE_CHANNEL_STATE_READY);
    EXPECT_FALSE(LogCapture::contains("CRITICAL"));
}

INSTANTIATE_TEST_SUITE_P(Transports, HandoverStall,
                         ::testing::Values(StallCase{"tcp", false, false}, StallCase{"udp", true, false},
                                           StallCase{"udp_ping", true, true}),
                         [](const ::testing::TestParamInfo<StallCase> &i) { return std::string(i.param.name); });

int remotePort(GSocket *sock)
{
    GSocketAddress *address = sock != nullptr ? g_socket_get_remote_address(sock, nullptr) : nullptr;
    if (address == nullptr)
        return 0;
    const int port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(address));
    g_object_unref(address);
    return port;
}

// A seamless migration while the inputs channel runs on UDP: the channel
// leaves the source's datagram path with its connection and asks the
// destination for a hand-over of its own; nothing more goes to the source.
TEST_F(Handover, SeamlessMigrationLeavesTheSourcesDatagramPath)
{
    DgramPeer sourcePeer({}), destinationPeer({});
    ScriptedServer destination("mig-dest", {"--orva", "--handover", "--udp-port",
                                            std::to_string(destinationPeer.port()), "--linger", "60"});
    ASSERT_TRUE(destination.ok()) << destination.log();
    ScriptedServer source("migrate", serverArgs(sourcePeer, {"--mig-port", std::to_string(destination.port()),
                                                             "--mig-seamless", "--mig-after-forwarding"}));
    start(source);
    ASSERT_TRUE(moveUntilForwarding()) << source.log();
    EXPECT_EQ(remotePort(dgram().sock), sourcePeer.port());

    // the source moves the guest once the channel is on UDP
    ASSERT_TRUE(runLoopUntil([&] {
        int state = -1;
        g_object_get(session, "migration-state", &state, nullptr);
        return state == SPICE_SESSION_MIGRATION_NONE && remotePort(ch.inputs->priv->sock) == destination.port() &&
               spice_channel_get_state(ch.inputs) == SPICE_CHANNEL_STATE_READY;
    }, std::chrono::seconds(30))) << source.report() << destination.report();
    EXPECT_TRUE(LogCapture::contains("migration: all channel migrated, success"));
    EXPECT_EQ(dgram().sock, nullptr);
    EXPECT_FALSE(spice_channel_is_forwarding_completed(ch.inputs));
    const int toSource = sourcePeer.count(1);

    // the next motions ask the destination, and go to its datagram path
    ASSERT_TRUE(moveUntilForwarding()) << destination.report();
    ASSERT_FALSE(reportLines(destination.report(), "handover-request").empty());
    EXPECT_EQ(remotePort(dgram().sock), destinationPeer.port());
    for (int i = 0; i < 20; i++)
        motion(2);
    ASSERT_TRUE(runLoopUntil([&] { return destinationPeer.count(1) >= 20; })) << destinationPeer.count(1);
    EXPECT_EQ(sourcePeer.count(1), toSource);
    EXPECT_FALSE(LogCapture::contains("CRITICAL"));
}

class HandoverDtls : public Handover {
protected:
    void SetUp() override
    {
        Handover::SetUp();
        g_unsetenv("ORVA_DEBUG_ENABLE_SSL_INFO");
        ASSERT_TRUE(makeTestCerts(pki.path()));
        g_object_set(session, "ca-file", pki.file("ca-cert.pem").c_str(), nullptr);
    }
    testkit::TempDir pki{"orva-dtls-pki"};
};

TEST_F(HandoverDtls, VerifiedServerCarriesTheChannel)
{
    DgramPeer peer({true, pki.file("server-cert.pem"), pki.file("server-key.pem")});
    ScriptedServer server("plain", serverArgs(peer, {"--dtls", "--udp-dtls", "--heartbeat", "2"}));
    start(server, "localhost");
    g_setenv("ORVA_DEBUG_ENABLE_SSL_INFO", "", TRUE);   // any value: the handshake steps are logged
    ASSERT_TRUE(moveUntilForwarding()) << server.log();
    const std::vector<std::string> req = reportLines(server.report(), "handover-request");
    ASSERT_GE(req.size(), 1u);
    EXPECT_EQ(field(req[0], "flags"), "3");
    EXPECT_EQ(field(req[0], "rest"), "46325a");    // thresholds, then the DTLS offer
    ASSERT_TRUE(runLoopUntil([&] { return orva_datagram_is_secure(ch.inputs); }));
    ASSERT_TRUE(runLoopUntil([&] { return peer.secureUp(); }));
    g_unsetenv("ORVA_DEBUG_ENABLE_SSL_INFO");
    EXPECT_TRUE(LogCapture::contains("====>>> SSL_connect:"));
    int sec = 0;
    g_object_get(ch.inputs, "network-security", &sec, nullptr);
    EXPECT_TRUE(sec & SPICE_CHANNEL_NET_SECURITY_DTLS);

    for (int i = 0; i < 100; i++) {
        motion(i % 3 + 1);
        if (i % 50 == 49) {
            ASSERT_TRUE(runLoopUntil([&] { return peer.count(1) >= i + 1; })) << peer.count(1) << " of " << i + 1;
        }
    }
    peer.sendData(0, miniMsg(SPICE_MSG_INPUTS_KEY_MODIFIERS, le16(4)));
    ASSERT_TRUE(runLoopUntil([&] { return keyModifiers() == 4; })) << keyModifiers();
    ASSERT_TRUE(runLoopUntil([&] { return tcpMotions(server) + udpMotions(peer) == sent; }))
        << "tcp " << tcpMotions(server) << " udp " << udpMotions(peer) << " sent " << sent;
    int secureFrames = 0, plainData = 0;
    for (const DgramPeer::Frame &f : peer.frames()) {
        secureFrames += f.secure;
        plainData += !f.secure && f.type != 0;
    }
    EXPECT_GT(secureFrames, 50);
    EXPECT_EQ(plainData, 0);   // nothing in the clear on a path asked to be secure
    // the four fast heartbeats of the DTLS start
    ASSERT_TRUE(runLoopUntil([&] { return peer.count(3) >= 4; }));
    // a plain datagram cannot slip in beside DTLS
    peer.sendRaw("ORVA" + le16(8) + le16(101) + le16(1) + miniMsg(SPICE_MSG_INPUTS_KEY_MODIFIERS, le16(7)).substr(0, 6));
    runLoopFor(std::chrono::milliseconds(100));
    EXPECT_EQ(keyModifiers(), 4);

    // and back to TCP at the server's word
    peer.send(102, le16(50) + le16(25));
    ASSERT_TRUE(runLoopUntil([&] { return !spice_channel_is_handover_performed(ch.inputs); }));
    EXPECT_EQ(dgram().dtls, nullptr);
}

TEST_F(HandoverDtls, UnverifiedServerIsRefused)
{
    DgramPeer peer({true, pki.file("selfsigned-cert.pem"), pki.file("selfsigned-key.pem")});
    ScriptedServer server("plain", serverArgs(peer, {"--dtls", "--udp-dtls"}));
    start(server, "localhost");
    motion(2);
    ASSERT_TRUE(runLoopUntil([&] { return !reportLines(server.report(), "handover-failure").empty(); },
                             std::chrono::seconds(15)))
        << server.log();
    EXPECT_EQ(field(reportLines(server.report(), "handover-failure")[0], "reason"), "12");
    EXPECT_FALSE(peer.secureUp());
    ASSERT_TRUE(runLoopUntil([&] { return dgram().sock == nullptr; }));
    EXPECT_FALSE(spice_channel_is_forwarding_completed(ch.inputs));
    EXPECT_TRUE(LogCapture::contains("staying on tcp") || LogCapture::contains("stays on tcp"));
    EXPECT_FALSE(LogCapture::contains("====>>>"));   // the handshake steps only when asked
    // nothing reached the unverified peer, and TCP carries everything
    for (int i = 0; i < 10; i++)
        motion(1);
    ASSERT_TRUE(runLoopUntil([&] { return tcpMotions(server) == sent; }));
    EXPECT_EQ(udpMotions(peer), 0);
}

struct PinCase {
    const char *cert, *key;
    bool accepted;
};

class HandoverPinned : public HandoverDtls, public ::testing::WithParamInterface<PinCase> {};

// Over a TLS connection the DTLS peer must present the very certificate the
// TCP channel verified.
TEST_P(HandoverPinned, DtlsPeerMustMatchTheTlsCertificate)
{
    const PinCase &c = GetParam();
    DgramPeer peer({true, pki.file(c.cert), pki.file(c.key)});
    ScriptedServer server("plain", serverArgs(peer, {"--dtls", "--udp-dtls", "--tls-dir", pki.path()}));
    ASSERT_TRUE(server.ok());
    g_object_set(session, "host", "localhost", "tls-port", std::to_string(server.port()).c_str(), nullptr);
    ASSERT_TRUE(spice_session_connect(session));
    ASSERT_TRUE(runLoopUntil([&] {
        return ch.inputs != nullptr && ch.inputs->priv->state == SPICE_CHANNEL_STATE_READY && ch.main != nullptr &&
               ch.main->priv->state == SPICE_CHANNEL_STATE_READY;
    })) << server.log();
    motion(1);
    if (c.accepted) {
        ASSERT_TRUE(runLoopUntil([&] { return orva_datagram_is_secure(ch.inputs); }, std::chrono::seconds(15)))
            << server.log();
        EXPECT_TRUE(LogCapture::contains("DTLS peer pinned to the certificate verified on tcp"));
        ASSERT_TRUE(runLoopUntil([&] { return peer.secureUp(); }));
        peer.sendData(0, miniMsg(SPICE_MSG_INPUTS_KEY_MODIFIERS, le16(5)));
        ASSERT_TRUE(runLoopUntil([&] { return keyModifiers() == 5; })) << keyModifiers();
    } else {
        ASSERT_TRUE(runLoopUntil([&] { return !reportLines(server.report(), "handover-failure").empty(); },
                                 std::chrono::seconds(15)))
            << server.log();
        EXPECT_EQ(field(reportLines(server.report(), "handover-failure")[0], "reason"), "12");
        ASSERT_TRUE(runLoopUntil([&] { return dgram().sock == nullptr; }));
        EXPECT_FALSE(peer.secureUp());
    }
    for (int i = 0; i < 10; i++)
        motion(1);
    ASSERT_TRUE(runLoopUntil([&] { return tcpMotions(server) + udpMotions(peer) == sent; }));
}

INSTANTIATE_TEST_SUITE_P(Certificates, HandoverPinned,
                         ::testing::Values(PinCase{"server-cert.pem", "server-key.pem", true},
                                           PinCase{"selfsigned-cert.pem", "selfsigned-key.pem", false}),
                         [](const ::testing::TestParamInfo<PinCase> &i) {
                             return std::string(i.param.accepted ? "same" : "other");
                         });

} // namespace

// The pointer messages and buttons the server got on TCP, in order: for a
// position its x, y and buttons; for a press or release its button.
struct PointerEvent {
    int type, x, y, buttons;
};

std::vector<PointerEvent> tcpPointer(const ScriptedServer &server)
{
    std::vector<PointerEvent> out;
    for (const std::string &l : reportLines(server.report(), "msg")) {
        if (field(l, "channel_type") != "3")
            continue;
        const int type = std::stoi(field(l, "type"));
        const std::string body = unhex(field(l, "body"));
        if (type == SPICE_MSGC_INPUTS_MOUSE_POSITION && body.size() >= 10)
            out.push_back({type, rd32(body, 0), rd32(body, 4), int(rd16(body, 8))});
        else if ((type == SPICE_MSGC_INPUTS_MOUSE_PRESS || type == SPICE_MSGC_INPUTS_MOUSE_RELEASE) && !body.empty())
            out.push_back({type, 0, 0, (unsigned char)body[0]});
    }
    return out;
}

// Positions given faster than the server acknowledges them: those past the
// unacknowledged bunch are held back, the last one standing for them. A click
// then (the server stopped meanwhile) comes after that last position, which
// carries the buttons it was given with, not the pressed ones, since the
// server applies a position's buttons before moving. And an acknowledgement
// read while positions wait to be written sends the one held back behind them.
TEST_F(Handover, HeldBackPositionsReachTheServerInOrderBeforeTheClick)
{
    ScriptedServer server("plain", {"--orva", "--linger", "60"});
    start(server);
    const int fd = g_socket_get_fd(ch.inputs->priv->sock);
    // Four positions; the server acknowledges them. Its answer is waited for
    // on the socket without running the loop, so that the client reads it
    // only once the next positions wait to be written.
    int given = 0;
    auto position = [&] {
        given++;
        spice_inputs_channel_position(inputs(), 10 * given, given, 0, 0);
    };
    for (int i = 0; i < 4; i++)
        position();
    ASSERT_TRUE(runLoopUntil([&] { return spice_channel_get_queue_size(ch.inputs) == 0; }));
    ASSERT_TRUE(testkit::waitUntil([&] {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }, std::chrono::seconds(10))) << server.log();
    for (int i = 0; i < 8; i++)
        position();  // four queued, four held back
    ASSERT_TRUE(runLoopUntil([&] { return spice_channel_get_queue_size(ch.inputs) == 0; }));
    ASSERT_TRUE(server.pause());
    for (int i = 0; i < 12; i++)
        position();  // past the bunch again: some held back
    spice_inputs_channel_button_press(inputs(), SPICE_MOUSE_BUTTON_LEFT, 0);
    spice_inputs_channel_button_release(inputs(), SPICE_MOUSE_BUTTON_LEFT, SPICE_MOUSE_BUTTON_MASK_LEFT);
    ASSERT_TRUE(runLoopUntil([&] { return spice_channel_get_queue_size(ch.inputs) == 0; }));
    ASSERT_TRUE(server.resume());
    ASSERT_TRUE(runLoopUntil([&] {
        const std::vector<PointerEvent> got = tcpPointer(server);
        return !got.empty() && got.back().type == SPICE_MSGC_INPUTS_MOUSE_RELEASE;
    })) << server.report();

    const std::vector<PointerEvent> got = tcpPointer(server);
    ASSERT_GE(got.size(), 3u);
    int last = 0;
    for (size_t i = 0; i + 2 < got.size(); i++) {
        ASSERT_EQ(got[i].type, SPICE_MSGC_INPUTS_MOUSE_POSITION) << i;
        EXPECT_GT(got[i].y, last) << "position " << i << " went back";
        EXPECT_EQ(got[i].x, 10 * got[i].y) << i;
        EXPECT_EQ(got[i].buttons, 0) << i;
        last = got[i].y;
    }
    EXPECT_EQ(last, given);  // the click's position is the last one given
    EXPECT_EQ(got[got.size() - 2].type, SPICE_MSGC_INPUTS_MOUSE_PRESS);
    EXPECT_EQ(got.back().type, SPICE_MSGC_INPUTS_MOUSE_RELEASE);
}

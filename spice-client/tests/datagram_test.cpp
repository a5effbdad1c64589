// The Orva datagram transport: framing, sequence and loss accounting, the
// confirmation schedule and the time-out settings on their own; the receive
// and send paths of a channel over real loopback UDP sockets; and the whole
// hand-over TCP -> UDP -> TCP against the scripted SPICE server, whose UDP
// side (plain or DTLS, with OpenSSL) is played here by DgramPeer.
#include <gtest/gtest.h>

#include "session_support.h"

extern "C" {
#include "spice-session-priv.h"
#include "spice-channel-priv.h"
#include "channel-inputs.h"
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
#include <string>
#include <thread>
#include <vector>

using namespace session_test;

namespace {

std::string le16(unsigned v) { return std::string{char(v & 0xff), char((v >> 8) & 0xff)}; }
std::string le32(unsigned v) { return le16(v & 0xffff) + le16(v >> 16); }
unsigned rd16(const std::string &s, size_t o) { return (unsigned char)s[o] | ((unsigned char)s[o + 1] << 8); }

// A plain datagram: "ORVA", length, type, body.
std::string plainFrame(unsigned type, const std::string &body)
{
    return "ORVA" + le16(unsigned(body.size())) + le16(type) + body;
}

// A SPICE message with the mini header.
std::string miniMsg(unsigned type, const std::string &body) { return le16(type) + le32(unsigned(body.size())) + body; }

// ---------------------------------------------------------------------------
// pure helpers

TEST(DatagramFrame, ParseTable)
{
    struct Case {
        std::string data;
        bool secure;
        OrvaDgramFrameResult result;
        unsigned type;
        size_t body;
    } cases[] = {
        {std::string("ORVA\x05\x00", 6) + "\x01", false, ORVA_DGRAM_FRAME_SHORT, 0, 0},   // 7 bytes
        {"XRVA" + le16(0) + le16(3), false, ORVA_DGRAM_FRAME_BAD_MAGIC, 0, 0},
        {"ORVA" + le16(3) + le16(101) + "ab", false, ORVA_DGRAM_FRAME_BAD_SIZE, 0, 0},   // one byte short
        {"ORVA" + le16(1) + le16(101) + "ab", false, ORVA_DGRAM_FRAME_BAD_SIZE, 0, 0},   // one byte over
        {plainFrame(105, le16(7)), false, ORVA_DGRAM_FRAME_OK, 105, 2},
        {plainFrame(0, ""), false, ORVA_DGRAM_FRAME_OK, 0, 0},
        {le16(2) + le16(104) + le16(1), true, ORVA_DGRAM_FRAME_OK, 104, 2},              // DTLS plaintext
        {std::string("\x00\x00", 2), true, ORVA_DGRAM_FRAME_SHORT, 0, 0},
        {le16(9) + le16(104) + le16(1), true, ORVA_DGRAM_FRAME_BAD_SIZE, 0, 0},
    };
    for (const Case &c : cases) {
        OrvaDgramFrame f{};
        EXPECT_EQ(orva_dgram_parse_frame((const guint8 *)c.data.data(), c.data.size(), c.secure, &f), c.result);
        if (c.result == ORVA_DGRAM_FRAME_OK) {
            EXPECT_EQ(f.type, c.type);
            EXPECT_EQ(f.body_len, c.body);
        }
    }
}

TEST(DatagramSequence, LossAccounting)
{
    OrvaDgram d;
    orva_dgram_state_init(&d);
    // 0, 1, 2, 5: lost 0, 0, 0, 2; the current cycle has counted 2
    EXPECT_EQ(orva_dgram_account_sequence(&d, 0, TRUE), 0u);
    EXPECT_EQ(orva_dgram_account_sequence(&d, 1, TRUE), 0u);
    EXPECT_EQ(orva_dgram_account_sequence(&d, 2, TRUE), 0u);
    EXPECT_EQ(orva_dgram_account_sequence(&d, 5, TRUE), 2u);
    EXPECT_EQ(d.loss_cur, 2);
    // 3 after 5 counts as a wrap: 32 - 6 = 26 more for the previous cycle
    EXPECT_EQ(orva_dgram_account_sequence(&d, 3, TRUE), 26u);
    EXPECT_EQ(d.loss_prev, 26);
    EXPECT_EQ(d.loss_cur, 3);
    // another wrap caps the indicator at 30
    EXPECT_EQ(orva_dgram_account_sequence(&d, 1, TRUE), 28u);
    EXPECT_EQ(d.loss_prev, 30);
    // the same number again
    EXPECT_EQ(orva_dgram_account_sequence(&d, 1, TRUE), 31u);
    EXPECT_EQ(d.loss_prev, 31);
    EXPECT_EQ(d.loss_cur, 0);
    EXPECT_EQ(d.slots[0].received, 7);
    EXPECT_EQ(d.slots[0].lost, 2 + 26 + 28 + 31);
    // without counting, the slots stay
    orva_dgram_account_sequence(&d, 2, FALSE);
    EXPECT_EQ(d.slots[0].received, 7);
}

TEST(DatagramSequence, CycleCompletes)
{
    OrvaDgram d;
    orva_dgram_state_init(&d);
    for (int s = 0; s < 32; s++)
        if (s != 10 && s != 11)
            orva_dgram_account_sequence(&d, guint8(s), FALSE);
    EXPECT_EQ(d.loss_cur, 2);
    EXPECT_EQ(orva_dgram_account_sequence(&d, 0, FALSE), 0u);   // a new cycle begins
    EXPECT_EQ(d.loss_prev, 2);
    EXPECT_EQ(d.loss_cur, 0);
}

TEST(DatagramSequence, SendWordCarriesLossIndicator)
{
    OrvaDgram d;
    orva_dgram_state_init(&d);
    d.loss_prev = 3;
    for (unsigned i = 0; i < 33; i++) {
        const guint16 w = orva_dgram_next_sequence_word(&d);
        EXPECT_EQ(w & 31, i % 32);
        EXPECT_EQ((w >> 5) & 31, 3u);
        EXPECT_EQ(w >> 10, 0u);
    }
}

TEST(DatagramQuality, FallBackDecision)
{
    struct Case {
        guint16 r, l;
        float threshold;
        bool back;
    } cases[] = {
        {20, 2, 7.0f, true},     // 10 %
        {15, 1, 7.0f, false},    // 6.7 %
        {15, 2, 7.0f, true},     // 13.3 %
        {9, 5, 7.0f, false},     // too few samples
        {10, 2, 7.0f, true},
        {100, 7, 7.0f, false},   // exactly the threshold is not above it
        {100, 16, 15.0f, true},
        {0, 0, 7.0f, false},
    };
    for (const Case &c : cases) {
        const float fer = c.r ? float(c.l) / float(c.r) * 100.0f : 0.0f;
        EXPECT_EQ(bool(orva_dgram_should_return(c.r, c.l, fer, c.threshold)), c.back) << c.r << "/" << c.l;
    }
}

TEST(DatagramConfirm, RetransmissionSchedule)
{
    // with the first send: nine sends at about 0, 10, 20, 70, 220, 520, 1120, 2320 and 4720 ms
    std::vector<int> at = {0};
    for (int k = 0; k <= 471; k++)
        if (orva_dgram_confirm_tick_sends(k))
            at.push_back((k + 1) * 10);
    EXPECT_EQ(at, (std::vector<int>{0, 10, 20, 70, 220, 520, 1120, 2320, 4720}));
}

TEST(DatagramSettings, TimeoutsFromEnvironment)
{
    struct Case {
        const char *value;
        guint fallback, expected;
    } cases[] = {
        {nullptr, 15000, 15000}, {"5000", 90000, 90000},  {"20000", 15000, 20000}, {"20000ms", 15000, 15000},
        {"", 15000, 15000},      {"10000", 90000, 10000}, {"9999", 15000, 15000},  {"-20000", 15000, 15000},
        {"+20000", 15000, 15000}, {"99999999999999999999", 15000, 15000},
    };
    for (const Case &c : cases)
        EXPECT_EQ(orva_handover_parse_timeout(c.value, c.fallback), c.expected) << (c.value ? c.value : "(unset)");
}

// ---------------------------------------------------------------------------
// a channel's datagram path over loopback, without a server

int udpSocket()
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (sockaddr *)&a, sizeof a);
    return fd;
}

int localPort(int fd)
{
    sockaddr_in a{};
    socklen_t n = sizeof a;
    getsockname(fd, (sockaddr *)&a, &n);
    return ntohs(a.sin_port);
}

void sendTo(int fd, int port, const std::string &bytes)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    sendto(fd, bytes.data(), bytes.size(), 0, (sockaddr *)&a, sizeof a);
}

// One datagram within `ms`, or "" when none came.
std::string recvOne(int fd, int ms = 2000)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1)
        return {};
    char buf[70000];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

class DatagramPath : public ::testing::Test {
protected:
    void SetUp() override
    {
        session = newCapturedSession();
        channel = spice_channel_new(session, SPICE_CHANNEL_INPUTS, 0);
        ASSERT_NE(channel, nullptr);
        channel->priv->use_mini_header = TRUE;
        channel->priv->parser = spice_get_server_channel_parser(SPICE_CHANNEL_INPUTS, nullptr);
        channel->priv->state = SPICE_CHANNEL_STATE_READY;   // as if linked: datagram messages are handled
        server = udpSocket();
        other = udpSocket();
        // the channel's socket, connected to the server's address
        GError *error = nullptr;
        GSocket *sock = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP, &error);
        ASSERT_NE(sock, nullptr);
        g_socket_set_blocking(sock, FALSE);
        GInetAddress *lo = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
        GSocketAddress *local = g_inet_socket_address_new(lo, 0);
        GSocketAddress *remote = g_inet_socket_address_new(lo, guint16(localPort(server)));
        ASSERT_TRUE(g_socket_bind(sock, local, FALSE, &error));
        ASSERT_TRUE(g_socket_connect(sock, remote, nullptr, &error));
        g_object_unref(local);
        g_object_unref(lo);
        GIOChannel *io = g_io_channel_unix_new(g_socket_get_fd(sock));
        ASSERT_TRUE(orva_datagram_init(channel, sock, io, remote, 0, SPICE_CHANNEL_INPUTS, 0, 0x5a));
        channel->priv->dgram.rand = 0x5a;
        GSocketAddress *mine = g_socket_get_local_address(sock, nullptr);
        clientPort = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(mine));
        g_object_unref(mine);
        g_signal_connect(channel, "inputs-modifiers", G_CALLBACK(+[](SpiceChannel *, int *n) { ++*n; }), &modifiers);
    }
    void TearDown() override
    {
        if (channel != nullptr) {
            channel->priv->state = SPICE_CHANNEL_STATE_UNCONNECTED;
            orva_datagram_teardown(channel);
            g_object_unref(channel);
        }
        close(server);
        close(other);
        g_object_unref(session);   // never connected
    }
    // Plays the channel's coroutine: runs the handlers of the datagram
    // messages that wait for it; the key-modifiers signals seen so far.
    int handled()
    {
        spice_channel_handle_dgram_msgs(channel);
        return modifiers;
    }
    int keyModifiers()
    {
        int v = -1;
        g_object_get(channel, "key-modifiers", &v, nullptr);
        return v;
    }
    // a server data datagram with the key-modifiers message
    std::string modifiersFrame(unsigned seq, unsigned value)
    {
        return plainFrame(101, le16(seq) + miniMsg(SPICE_MSG_INPUTS_KEY_MODIFIERS, le16(value)));
    }
    SpiceSession *session = nullptr;
    SpiceChannel *channel = nullptr;
    int server = -1, other = -1, clientPort = 0, modifiers = 0;
};

TEST_F(DatagramPath, ConfirmationIsThirteenPlainBytes)
{
    ASSERT_TRUE(orva_datagram_send_handover_confirm(channel));
    const std::string got = recvOne(server);
    EXPECT_EQ(got, plainFrame(0, std::string("\x00\x00\x03\x00\x5a", 5)));
}

TEST_F(DatagramPath, DataIndicationFramingAndLimits)
{
    const std::string msg = miniMsg(SPICE_MSGC_INPUTS_MOUSE_MOTION, le32(5) + le32(7) + le16(0));
    channel->priv->dgram.loss_prev = 2;
    for (unsigned i = 0; i < 3; i++) {
        ASSERT_EQ(orva_datagram_send_data_ind(channel, msg.data(), msg.size(), nullptr), gssize(msg.size() + 10));
        const std::string got = recvOne(server);
        EXPECT_EQ(got, plainFrame(1, le16((2u << 5) | i) + msg));
    }
    // a large message goes in one datagram
    std::string big(65000, 'x');
    GError *error = nullptr;
    EXPECT_EQ(orva_datagram_send_data_ind(channel, big.data(), big.size(), &error), gssize(65010));
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(recvOne(server).size(), 65010u);
    // the largest length the frame can carry passes our check (IPv4 itself
    // carries a little less), one byte more does not
    big.assign(65525, 'x');
    EXPECT_EQ(orva_datagram_send_data_ind(channel, big.data(), big.size(), &error), -1);
    ASSERT_NE(error, nullptr);
    EXPECT_STRNE(error->message, "Too large datagram size");
    g_clear_error(&error);
    big.push_back('x');
    EXPECT_EQ(orva_datagram_send_data_ind(channel, big.data(), big.size(), &error), -1);
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error->message, "Too large datagram size");
    EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_MESSAGE_TOO_LARGE));
    g_clear_error(&error);
    // without a socket
    orva_datagram_teardown(channel);
    EXPECT_EQ(orva_datagram_send_data_ind(channel, msg.data(), msg.size(), &error), -1);
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error->message, "Not initialized");
    g_clear_error(&error);
}

TEST_F(DatagramPath, MalformedAndEarlyDatagramsAreDropped)
{
    LogCapture::clear();
    sendTo(server, clientPort, std::string("ORVA\x01\x00\x01", 7));          // 7 bytes: silent
    sendTo(server, clientPort, "XRVA" + le16(0) + le16(3));                  // wrong magic
    sendTo(server, clientPort, "ORVA" + le16(4) + le16(101) + "abc");         // one byte short
    sendTo(server, clientPort, modifiersFrame(0, 3));                         // data before the notification
    sendTo(server, clientPort, plainFrame(100, std::string("\x01\x00\x03\x00\x5a", 5)));  // version 1
    sendTo(server, clientPort, plainFrame(100, std::string("\x00\x00\x03\x01\x5a", 5)));  // other channel id
    sendTo(server, clientPort, plainFrame(100, std::string("\x00\x00\x03\x00\x5b", 5)));  // other tag
    ASSERT_TRUE(runLoopUntil([&] { return channel->priv->dgram.datagrams_dropped >= 4 &&
                                          LogCapture::contains("invalid channel id (got 0:3:0:91"); }));
    EXPECT_TRUE(LogCapture::contains("invalid ORVA_MAGIC!"));
    EXPECT_TRUE(LogCapture::contains("invalid message size"));
    EXPECT_TRUE(LogCapture::contains("ho ntfy proto version mismatch (got 1, expected 0)"));
    EXPECT_TRUE(LogCapture::contains("invalid channel id (got 0:3:1:90, expected 0:3:0:90)"));
    EXPECT_FALSE(channel->priv->dgram.notified);
    EXPECT_EQ(handled(), 0);
    EXPECT_NE(channel->priv->dgram.watch_id, 0u);
}

TEST_F(DatagramPath, ReceivesMessagesHeartbeatsAndReports)
{
    OrvaDgram &d = channel->priv->dgram;
    d.notified = TRUE;
    channel->priv->handover_udp2tcp = TRUE;   // loss is counted only then

    sendTo(server, clientPort, modifiersFrame(0, 3));
    sendTo(server, clientPort, modifiersFrame(1, 5));
    sendTo(server, clientPort, modifiersFrame(4, 6));   // 2 and 3 lost
    ASSERT_TRUE(runLoopUntil([&] { return handled() == 3; }));
    EXPECT_EQ(keyModifiers(), 6);
    EXPECT_EQ(d.slots[0].received, 3);
    EXPECT_EQ(d.slots[0].lost, 2);

    // a heartbeat is answered with a numbered heartbeat answer
    sendTo(server, clientPort, plainFrame(104, le16(5)));
    ASSERT_TRUE(runLoopUntil([&] { return d.last_seq == 5; }));
    const std::string ack = recvOne(server);
    ASSERT_EQ(ack.size(), 10u);
    EXPECT_EQ(rd16(ack, 6), 4u);
    EXPECT_EQ(rd16(ack, 8) & 31, 0u);
    EXPECT_EQ(d.last_seq, 5);

    // a loss report from the server sets its frame-error rate
    sendTo(server, clientPort, plainFrame(102, le16(40) + le16(2)));
    ASSERT_TRUE(runLoopUntil([&] { return d.srv_received == 40; }));
    EXPECT_FLOAT_EQ(d.srv_fer, 5.0f);

    // a 103 report without loss on either side clears the back-off
    d.backoff = 3;
    memset(d.slots, 0, sizeof d.slots);
    sendTo(server, clientPort, plainFrame(103, le16(30) + le16(0)));
    ASSERT_TRUE(runLoopUntil([&] { return d.srv_received == 30; }));
    EXPECT_EQ(d.backoff, 0);

    // our loss report carries the sums of the six slots
    d.slots[1] = {10, 1};
    d.slots[4] = {5, 2};
    orva_datagram_quality_request_cb(channel);
    const std::string report = recvOne(server);
    EXPECT_EQ(report, plainFrame(2, le16(15) + le16(3)));
}

TEST_F(DatagramPath, EmptyDatagramsAndStrangersChangeNothing)
{
    OrvaDgram &d = channel->priv->dgram;
    d.notified = TRUE;
    // an empty datagram is not the end of the path
    sendTo(server, clientPort, "");
    ASSERT_TRUE(runLoopUntil([&] { return d.datagrams_dropped >= 1; }));
    EXPECT_NE(d.watch_id, 0u);
    // from another port: the connected socket never hands it to us
    sendTo(other, clientPort, modifiersFrame(0, 9));
    sendTo(server, clientPort, modifiersFrame(0, 4));
    ASSERT_TRUE(runLoopUntil([&] { return handled() >= 1; }));
    runLoopFor(std::chrono::milliseconds(100));
    EXPECT_EQ(handled(), 1);
    EXPECT_EQ(keyModifiers(), 4);
}

TEST_F(DatagramPath, HostileDatagramsNeverEndTheChannel)
{
    OrvaDgram &d = channel->priv->dgram;
    d.notified = TRUE;
    const std::vector<std::string> hostile = {
        plainFrame(101, ""),                                                 // no sequence word
        plainFrame(101, le16(0)),                                            // no message
        plainFrame(101, le16(1) + le16(SPICE_MSG_INPUTS_KEY_MODIFIERS) + le32(0x7fffffff)),  // size past the end
        plainFrame(101, le16(2) + miniMsg(60000, "x")),                      // unknown type
        plainFrame(101, le16(3) + miniMsg(SPICE_MSG_INPUTS_KEY_MODIFIERS, "")),  // body too short
        plainFrame(102, le16(1)),                                            // short report
        plainFrame(104, ""),
        plainFrame(999, "zz"),
        std::string(1472, 'O'),
    };
    for (const std::string &h : hostile)
        sendTo(server, clientPort, h);
    sendTo(server, clientPort, modifiersFrame(4, 2));
    ASSERT_TRUE(runLoopUntil([&] { return handled() == 1; }));
    EXPECT_EQ(keyModifiers(), 2);
    EXPECT_NE(d.watch_id, 0u);
}

TEST_F(DatagramPath, MessagesOfAChannelNotReadyAreDropped)
{
    channel->priv->dgram.notified = TRUE;
    channel->priv->state = SPICE_CHANNEL_STATE_CONNECTING;
    sendTo(server, clientPort, modifiersFrame(0, 3));
    ASSERT_TRUE(runLoopUntil([&] { return channel->priv->dgram.datagrams_received == 1; }));
    EXPECT_EQ(handled(), 0);
}

// Handlers may answer on the stream, which only the channel's coroutine may
// write: a datagram's message waits for it, in order, and a coroutine held
// up for long does not make the wait grow without end.
TEST_F(DatagramPath, MessagesWaitForTheChannelsCoroutine)
{
    channel->priv->dgram.notified = TRUE;
    unsigned sent = 0;
    for (int round = 0; round < 6; round++) {
        for (int i = 0; i < 100; i++, sent++)
            sendTo(server, clientPort, modifiersFrame(sent % 32, sent % 7));
        ASSERT_TRUE(runLoopUntil([&] { return channel->priv->dgram.datagrams_received == sent; }))
            << channel->priv->dgram.datagrams_received << " of " << sent;
    }
    EXPECT_EQ(modifiers, 0);                       // nothing ran outside the coroutine
    EXPECT_EQ(g_queue_get_length(&channel->priv->dgram_in), 512u);
    EXPECT_TRUE(LogCapture::contains("datagram message " + std::to_string(SPICE_MSG_INPUTS_KEY_MODIFIERS) +
                                     " dropped: 512 wait for the channel"));
    EXPECT_EQ(handled(), 512);
    EXPECT_EQ(keyModifiers(), int(511 % 7));       // the first 512 in order
    EXPECT_EQ(g_queue_get_length(&channel->priv->dgram_in), 0u);
    // a reset forgets what still waits
    sendTo(server, clientPort, modifiersFrame(sent % 32, 3));
    ASSERT_TRUE(runLoopUntil([&] { return g_queue_get_length(&channel->priv->dgram_in) == 1; }));
    spice_channel_reset(channel, FALSE);
    EXPECT_EQ(g_queue_get_length(&channel->priv->dgram_in), 0u);
    EXPECT_EQ(channel->priv->dgram_in_wakeup_id, 0u);
}

TEST_F(DatagramPath, TeardownReleasesEverything)
{
    OrvaDgram &d = channel->priv->dgram;
    d.quality_shift_id = g_timeout_add(100000, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    d.send_seq = 7;
    d.last_seq = 3;
    d.srv_fer = 12.0f;
    d.backoff = 2;
    d.rand = 0x11;
    orva_datagram_teardown(channel);
    EXPECT_EQ(d.sock, nullptr);
    EXPECT_EQ(d.addr, nullptr);
    EXPECT_EQ(d.io, nullptr);
    EXPECT_EQ(d.watch_id, 0u);
    EXPECT_EQ(d.confirm, nullptr);
    EXPECT_EQ(d.quality_shift_id, 0u);
    EXPECT_EQ(d.send_seq, 0);
    EXPECT_EQ(d.last_seq, 31);
    EXPECT_EQ(d.srv_fer, 0.0f);
    // the gates and the tag stay
    EXPECT_EQ(d.backoff, 2);
    EXPECT_EQ(d.rand, 0x11);
}

} // namespace

namespace {

// The main channel's hand-over messages from the server, fed as parsed
// messages to a main channel of a session that also has an inputs channel.
class HandoverMessages : public ::testing::Test {
protected:
    void SetUp() override
    {
        session = newCapturedSession();
        main = spice_channel_new(session, SPICE_CHANNEL_MAIN, 0);
        inputs = spice_channel_new(session, SPICE_CHANNEL_INPUTS, 0);
        ASSERT_NE(main, nullptr);
        ASSERT_NE(inputs, nullptr);
        main->priv->use_mini_header = TRUE;
        main->priv->parser = spice_get_server_channel_parser(SPICE_CHANNEL_MAIN, nullptr);
        main->priv->state = SPICE_CHANNEL_STATE_READY;   // nothing it sends leaves: no connection
        inputs->priv->dgram.rand = 0x42;
    }
    void TearDown() override
    {
        main->priv->state = SPICE_CHANNEL_STATE_UNCONNECTED;
        if (inputs->priv->dgram.suspend_id != 0)
            g_source_remove(inputs->priv->dgram.suspend_id);
        inputs->priv->dgram.suspend_id = 0;
        g_object_unref(inputs);
        g_object_unref(main);
        g_object_unref(session);
    }
    void feed(unsigned type, const std::string &body)
    {
        std::string m = miniMsg(type, body);
        spice_channel_recv_dgram_msg(main, (guint8 *)m.data(), m.size());
        spice_channel_handle_dgram_msgs(main);   // as the main channel's coroutine would
    }
    // milliseconds until the suspension ends, or -1 without one
    /** Whole seconds left of the suspension, -1 for none: rounded, as the
     *  time the test took since the message (a loaded machine) is not part of it. */
    gint64 suspendedFor()
    {
        if (inputs->priv->dgram.suspend_id == 0)
            return -1;
        GSource *s = g_main_context_find_source_by_id(nullptr, inputs->priv->dgram.suspend_id);
        return s ? (g_source_get_ready_time(s) - g_get_monotonic_time() + G_USEC_PER_SEC / 2) / G_USEC_PER_SEC : -1;
    }
    SpiceSession *session = nullptr;
    SpiceChannel *main = nullptr, *inputs = nullptr;
};

TEST_F(HandoverMessages, RepeatedIndicationsBackOff)
{
    const std::string ind = std::string("\x01\x03\x00", 3) + std::string(3, '\0');
    std::vector<gint64> seen;
    for (int i = 0; i < 6; i++) {
        feed(ORVA_MSG_MAIN_HANDOVER_INDICATION, ind);
        seen.push_back(suspendedFor());
    }
    EXPECT_EQ(seen, (std::vector<gint64>{90, 180, 270, 360, 450, 450}));
    EXPECT_EQ(inputs->priv->dgram.backoff, 5);
    // an indication for the wrong mode changes nothing
    inputs->priv->dgram.backoff = 1;
    feed(ORVA_MSG_MAIN_HANDOVER_INDICATION, std::string("\x00\x03\x00", 3) + std::string(3, '\0'));
    EXPECT_EQ(inputs->priv->dgram.backoff, 1);
}

TEST_F(HandoverMessages, ServerFailuresRejectOrSuspend)
{
    struct Case {
        unsigned tag, reason;
        bool rejected;
        gint64 suspended;   // seconds, -1 for none
    } cases[] = {
        {0x41, 2, false, -1},   // an older tag: nothing changes
        {0x42, 2, false, 15},
        {0x42, 6, false, 15},
        {0x42, 3, true, -1},
        {0x42, 7, true, -1},
        {0x42, 1, true, -1},
        {0x42, 9, true, -1},
    };
    for (const Case &c : cases) {
        inputs->priv->dgram.rejected = FALSE;
        if (inputs->priv->dgram.suspend_id != 0)
            g_source_remove(inputs->priv->dgram.suspend_id);
        inputs->priv->dgram.suspend_id = 0;
        std::string body = std::string{char(0), char(3), char(0), char(c.tag), char(c.reason)};
        if (c.reason == 5 || c.reason == 6)
            body += le16(3392);
        feed(ORVA_MSG_MAIN_HANDOVER_FAILURE, body);
        EXPECT_EQ(bool(inputs->priv->dgram.rejected), c.rejected) << c.reason;
        const gint64 s = suspendedFor();
        EXPECT_EQ(s, c.suspended) << c.reason;
    }
}

TEST_F(HandoverMessages, CommandsWithoutARequestAreRefused)
{
    struct Case {
        std::string body;
        bool rejected;
        gint64 suspended;
    } cases[] = {
        // mode 1: rejected
        {std::string{1, 3, 0, 0x42} + le16(1) + le16(5000) + std::string{0, 127, 0, 0, 1}, true, -1},
        // the any-address: rejected as unusable
        {std::string{0, 3, 0, 0x42} + le16(1) + le16(5000) + std::string(5, '\0'), true, -1},
        // port 0
        {std::string{0, 3, 0, 0x42} + le16(1) + le16(0) + std::string{0, 127, 0, 0, 1}, true, -1},
        // a command nobody asked for: refused as stale, suspended
        {std::string{0, 3, 0, 0x42} + le16(1) + le16(5000) + std::string{0, 127, 0, 0, 1}, false, 15},
        // another tag
        {std::string{0, 3, 0, 0x43} + le16(1) + le16(5000) + std::string{0, 127, 0, 0, 1}, false, 15},
    };
    for (const Case &c : cases) {
        inputs->priv->dgram.rejected = FALSE;
        if (inputs->priv->dgram.suspend_id != 0)
            g_source_remove(inputs->priv->dgram.suspend_id);
        inputs->priv->dgram.suspend_id = 0;
        feed(ORVA_MSG_MAIN_HANDOVER_COMMAND, c.body);
        EXPECT_EQ(inputs->priv->dgram.sock, nullptr);
        EXPECT_EQ(bool(inputs->priv->dgram.rejected), c.rejected);
        const gint64 s = suspendedFor();
        EXPECT_EQ(s, c.suspended);
    }
    // a command for a channel the session does not have sends nothing and changes nothing
    LogCapture::clear();
    feed(ORVA_MSG_MAIN_HANDOVER_COMMAND, std::string{0, 9, 7, 0x42} + le16(1) + le16(5000) + std::string{0, 127, 0, 0, 1});
    EXPECT_TRUE(LogCapture::contains("target != NULL"));
}

} // namespace

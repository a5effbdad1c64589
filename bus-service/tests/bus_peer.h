// A scripted bus peer for tests and benchmarks: raw SUB and PUB sockets, as a
// viewer or a stray program would hold them, with receive time-outs.
#ifndef KSTV_BUS_TESTS_BUS_PEER_H
#define KSTV_BUS_TESTS_BUS_PEER_H

#include <chrono>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <zmq.hpp>

namespace bustest {

using Frames = std::vector<std::string>;

inline std::string tcp(int port)
{
    return "tcp://127.0.0.1:" + std::to_string(port);
}

// A plain TCP listener that keeps 127.0.0.1:port taken; -1 when it cannot
// bind or listen. The caller closes it.
inline int listenOnLoopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 1) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

class BusPeer {
public:
    // Connects SUB to `front` (the bus's XPUB endpoint) and PUB to `back` (its
    // XSUB endpoint); with `bind` the peer binds both itself instead, so that
    // another peer can talk to it directly.
    BusPeer(zmq::context_t &ctx, const std::string &front, const std::string &back,
            const std::vector<std::string> &subscriptions, bool bind = false)
        : sub(ctx, zmq::socket_type::sub), pub(ctx, zmq::socket_type::pub)
    {
        sub.set(zmq::sockopt::linger, 0);
        pub.set(zmq::sockopt::linger, 0);
        for (const auto &s : subscriptions)
            sub.set(zmq::sockopt::subscribe, s);
        if (bind) {
            sub.bind(back);
            pub.bind(front);
        } else {
            sub.connect(front);
            pub.connect(back);
        }
    }

    void send(const Frames &frames)
    {
        for (size_t i = 0; i < frames.size(); ++i) {
            auto flags = i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none;
            pub.send(zmq::buffer(frames[i]), flags | zmq::send_flags::dontwait);
        }
    }

    std::optional<Frames> recv(std::chrono::milliseconds timeout)
    {
        zmq::pollitem_t item = {sub.handle(), 0, ZMQ_POLLIN, 0};
        if (zmq::poll(&item, 1, timeout) <= 0)
            return std::nullopt;
        Frames frames;
        zmq::message_t m;
        do {
            if (!sub.recv(m, zmq::recv_flags::none))
                break;
            frames.emplace_back(static_cast<const char *>(m.data()), m.size());
        } while (m.more());
        return frames;
    }

    // Receives until a message whose first frame starts with `prefix` arrives.
    std::optional<Frames> recvTopic(const std::string &prefix, std::chrono::milliseconds timeout)
    {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            auto f = recv(left);
            if (f && !f->empty() && f->front().compare(0, prefix.size(), prefix) == 0)
                return f;
        }
        return std::nullopt;
    }

    void drain()
    {
        while (recv(std::chrono::milliseconds(20))) {
        }
    }

    zmq::socket_t sub;
    zmq::socket_t pub;
};

// Subscriptions travel asynchronously: sends probes from `from` on `topic`
// until `to` sees one, then sends a last, distinct probe and reads up to that
// very one, so that no earlier probe is still on its way afterwards.
inline bool syncPath(BusPeer &from, BusPeer &to, const std::string &topic,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5))
{
    auto end = std::chrono::steady_clock::now() + timeout;
    bool through = false;
    while (!through && std::chrono::steady_clock::now() < end) {
        from.send({topic, "probe"});
        auto f = to.recv(std::chrono::milliseconds(20));
        through = f && f->size() == 2 && (*f)[1] == "probe";
    }
    if (!through)
        return false;
    from.send({topic, "probe-last"});
    while (std::chrono::steady_clock::now() < end) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        auto f = to.recv(left);
        if (f && f->size() == 2 && (*f)[1] == "probe-last")
            return true;
    }
    return false;
}

// Waits until a verbose XPUB connected to the bus's XSUB endpoint (`back`)
// is attached: a probe peer's subscription reaches it. The returned probe
// stays subscribed while it lives, so no unsubscription shows up meanwhile.
inline std::unique_ptr<BusPeer> attachXpub(zmq::context_t &ctx, zmq::socket_t &xpub, const std::string &front,
                                           const std::string &back,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(20))
{
    const std::string topic = "xpub-attached/";
    auto probe = std::make_unique<BusPeer>(ctx, front, back, std::vector<std::string>{topic});
    auto end = std::chrono::steady_clock::now() + timeout;
    zmq::pollitem_t item = {xpub.handle(), 0, ZMQ_POLLIN, 0};
    while (std::chrono::steady_clock::now() < end) {
        if (zmq::poll(&item, 1, std::chrono::milliseconds(100)) <= 0)
            continue;
        zmq::message_t m;
        if (xpub.recv(m, zmq::recv_flags::dontwait) && m.to_string() == "\x01" + topic)
            return probe;
    }
    return nullptr;
}

// Waits for a ZeroMQ socket's connection to be ended by its peer, through the
// socket's monitor.
class DisconnectWatch {
public:
    DisconnectWatch(zmq::context_t &ctx, zmq::socket_t &watched, const std::string &name)
        : pair(ctx, zmq::socket_type::pair)
    {
        const std::string endpoint = "inproc://monitor-" + name;
        ok = zmq_socket_monitor(watched.handle(), endpoint.c_str(), ZMQ_EVENT_DISCONNECTED) == 0;
        pair.set(zmq::sockopt::linger, 0);
        pair.connect(endpoint);
    }
    // The bound only ends a test whose peer never ends the connection.
    bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        zmq::pollitem_t item = {pair.handle(), 0, ZMQ_POLLIN, 0};
        if (!ok || zmq::poll(&item, 1, timeout) <= 0)
            return false;
        zmq::message_t event, address;
        return pair.recv(event) && pair.recv(address);
    }
    zmq::socket_t pair;
    bool ok = false;
};

} // namespace bustest

#endif

#include "zmqproxy.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <busbounds.h>
#include <liblog/log.h>
#include <zmq.hpp>

#include "zmtpinbound.h"

namespace {
const char kTerminate[] = "TERMINATE";
// Frames still queued for a slow subscriber when the service stops are
// dropped after this long, so that a peer that stopped reading cannot keep
// the service from ending.
constexpr int kLingerMs = 100;
// Bytes a connection may have waiting in either direction before the
// forwarder stops reading the side that sends them; what waits beyond goes
// to ZeroMQ's queues, bounded by their high-water marks.
constexpr size_t kLinkBuffer = 256 * 1024;
constexpr size_t kReadChunk = 64 * 1024;
// Connections at once: each takes two descriptors of the process's 1024.
constexpr size_t kMaxLinks = 400;
constexpr int kListenBacklog = 100;
// A message or a connection refused is said at the 1st, 2nd, 4th... time.
bool worthSaying(uint64_t n)
{
    return (n & (n - 1)) == 0;
}

ZmtpBound busBound()
{
    ZmtpBound b;
    b.maxFrameBytes = uint64_t(kstv_bus::kMaxFrameBytes);
    b.maxFrames = uint64_t(kstv_bus::kMaxMessageFrames);
    b.maxMessageBytes = uint64_t(kstv_bus::kMaxMessageBytes);
    return b;
}

void closeFd(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

bool setNonBlocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// A listening socket on "tcp://host:port" as ZeroMQ reads it ("*" for every
// address); -1 with the reason in *error.
int listenTcp(const std::string &endpoint, std::string *error)
{
    const std::string scheme = "tcp://";
    const size_t colon = endpoint.rfind(':');
    if (endpoint.compare(0, scheme.size(), scheme) != 0 || colon == std::string::npos || colon < scheme.size()) {
        *error = "not a TCP endpoint (tcp://host:port): " + endpoint;
        return -1;
    }
    std::string host = endpoint.substr(scheme.size(), colon - scheme.size());
    std::string port = endpoint.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (port == "*")
        port = "0";
    addrinfo hints = {};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    if (host == "*") {
        hints.ai_family = AF_INET;
        host.clear();
    }
    addrinfo *found = nullptr;
    int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0 || !found) {
        *error = std::string(gai_strerror(rc)) + ": " + endpoint;
        return -1;
    }
    int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int yes = 1;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
        bind(fd, found->ai_addr, found->ai_addrlen) != 0 || listen(fd, kListenBacklog) != 0) {
        *error = std::strerror(errno);
        closeFd(fd);
    }
    freeaddrinfo(found);
    return fd;
}

// A connection to one of the forwarder's own sockets over its private folder.
int connectInner(const std::string &path)
{
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        return -1;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Blocking: ZeroMQ's I/O thread accepts at once; the reading and writing
    // after it do not block.
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || !setNonBlocking(fd))
        closeFd(fd);
    return fd;
}

// One peer's connection: the peer's socket and the forwarder's own socket
// behind it, with what waits for each.
struct Link {
    enum Side { Publisher, Subscriber };
    Link(Side side, int peer, int inner) : side(side), peer(peer), inner(inner), inbound(busBound()) {}
    ~Link()
    {
        closeFd(peer);
        closeFd(inner);
    }
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;

    size_t waitingForInner() const { return toInner.size() - toInnerAt; }
    size_t waitingForPeer() const { return toPeer.size() - toPeerAt; }

    Side side;
    int peer;
    int inner;
    ZmtpInbound inbound;   // the peer's bytes on their way in
    uint64_t droppedSeen = 0;
    std::string toInner;   // passed by the reader, not yet written
    size_t toInnerAt = 0;
    std::string toPeer;    // from the forwarder's socket, not yet written
    size_t toPeerAt = 0;
    // The peer's side is closed and ZeroMQ's is told so: what ZeroMQ still
    // sends is let go until it ends its side (it may be writing meanwhile).
    bool closing = false;
    bool dead = false;  // both sides closed
};

const char *sideName(Link::Side side)
{
    return side == Link::Publisher ? "publisher" : "subscriber";
}

// Writes what waits from *at on; false when the socket failed.
bool flush(int fd, std::string &buffer, size_t &at)
{
    while (at < buffer.size()) {
        ssize_t n = ::send(fd, buffer.data() + at, buffer.size() - at, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            return false;
        }
        at += size_t(n);
    }
    if (at == buffer.size()) {
        buffer.clear();
        at = 0;
        if (buffer.capacity() > kLinkBuffer)
            std::string().swap(buffer);
    } else if (at > kLinkBuffer) {
        buffer.erase(0, at);
        at = 0;
    }
    return true;
}

// Reads once into buf; the count, 0 at the end, -1 on a failure, or -2 when
// nothing is there yet.
ssize_t readSome(int fd, char *buf, size_t size)
{
    for (;;) {
        ssize_t n = ::recv(fd, buf, size, 0);
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? -2 : -1;
    }
}
} // namespace

class ZMQProxyPrivate {
public:
    zmq::context_t *context = nullptr;
    std::string welcome;
    std::string subscriber;
    std::string publisher;
    std::string control;
    std::unique_ptr<zmq::socket_t> frontend;
    std::unique_ptr<zmq::socket_t> backend;
    std::unique_ptr<zmq::socket_t> rep;
    std::unique_ptr<zmq::socket_t> req;
    std::atomic<bool> running{false};
    std::thread thread;

    // The folder (mode 0700) of the forwarder's own sockets; empty for none.
    std::string innerDir;
    int subListener = -1;  // peers' PUB sockets connect here
    int pubListener = -1;  // peers' SUB sockets connect here
    std::vector<std::unique_ptr<Link>> links;
    bool acceptPaused = false;  // out of descriptors: until a connection goes
    uint64_t refusedMessages = 0;
    uint64_t endedConnections = 0;
    char readBuffer[kReadChunk];

    std::string innerPath(Link::Side side) const { return innerDir + (side == Link::Publisher ? "/sub" : "/pub"); }

    bool makeInnerDir(std::string *error)
    {
        const char *tmp = std::getenv("TMPDIR");
        std::vector<std::string> bases;
        // Room for the socket's name within a Unix socket's path.
        if (tmp && *tmp && std::strlen(tmp) <= 64)
            bases.push_back(tmp);
        bases.push_back("/tmp");
        for (const std::string &base : bases) {
            std::string templ = base + "/kstv-qbus-XXXXXX";
            std::vector<char> buf(templ.begin(), templ.end());
            buf.push_back('\0');
            if (mkdtemp(buf.data())) {
                innerDir = buf.data();
                return true;
            }
            *error = "private folder in " + base + ": " + std::strerror(errno);
        }
        return false;
    }

    void removeInnerDir()
    {
        if (innerDir.empty())
            return;
        ::unlink(innerPath(Link::Publisher).c_str());
        ::unlink(innerPath(Link::Subscriber).c_str());
        ::rmdir(innerDir.c_str());
        innerDir.clear();
    }

    void close(std::unique_ptr<zmq::socket_t> &socket, const char *name)
    {
        if (!socket)
            return;
        KSTV_LOG(LOG_INFO, "Socket %s closing\n", name);
        try {
            socket->set(zmq::sockopt::linger, kLingerMs);
        } catch (const zmq::error_t &) {
        }
        socket->close();
        socket.reset();
    }

    void closeAll(bool logged)
    {
        closeFd(subListener);
        closeFd(pubListener);
        if (!logged) {
            frontend.reset();
            backend.reset();
            rep.reset();
            req.reset();
        } else {
            close(frontend, "frontend");
            close(backend, "backend");
            close(rep, "rep");
            close(req, "req");
            KSTV_LOG(LOG_INFO, "Sockets closed\n");
        }
        letInnerConnectionsEnd();
        links.clear();
        removeInnerDir();
    }

    // ZeroMQ ends its side of each connection once its closed socket has let
    // the connection go; ending ours first, while ZeroMQ's side may still be
    // writing, can leave the context unable to terminate. What comes meanwhile
    // is read and let go. The wait is bounded, past the sockets' linger, for a
    // side that does not end.
    void letInnerConnectionsEnd()
    {
        for (auto &link : links)
            closeFd(link->peer);
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(10 * kLingerMs);
        std::vector<pollfd> fds;
        for (;;) {
            fds.clear();
            for (const auto &link : links) {
                if (link->inner >= 0)
                    fds.push_back({link->inner, POLLIN, 0});
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (fds.empty() || left.count() <= 0 || ::poll(fds.data(), fds.size(), int(left.count())) < 0)
                return;
            for (const pollfd &p : fds) {
                if (!p.revents)
                    continue;
                ssize_t n;
                do
                    n = readSome(p.fd, readBuffer, sizeof readBuffer);
                while (n > 0);
                if (n == -2)
                    continue;
                for (auto &link : links) {
                    if (link->inner == p.fd)
                        closeFd(link->inner);
                }
            }
        }
    }

    void accept(int listener, Link::Side side)
    {
        while (links.size() < kMaxLinks) {
            int peer = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (peer < 0) {
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    KSTV_LOG(LOG_WARNING, "Bus connection not taken: %s\n", std::strerror(errno));
                    acceptPaused = true;
                }
                return;
            }
            int inner = connectInner(innerPath(side));
            if (inner < 0) {
                KSTV_LOG(LOG_WARNING, "Bus connection not taken: the forwarder's %s socket: %s\n",
                         side == Link::Publisher ? "XSUB" : "XPUB", std::strerror(errno));
                ::close(peer);
                return;
            }
            links.emplace_back(new Link(side, peer, inner));
        }
    }

    void endLink(Link &link, const std::string &why)
    {
        if (link.closing)
            return;
        link.closing = true;
        closeFd(link.peer);
        // What the peer sent whole before it is handed over as far as it goes
        // without waiting.
        flush(link.inner, link.toInner, link.toInnerAt);
        ::shutdown(link.inner, SHUT_WR);
        std::string().swap(link.toInner);
        std::string().swap(link.toPeer);
        link.toInnerAt = link.toPeerAt = 0;
        if (why.empty())
            return;
        ++endedConnections;
        if (worthSaying(endedConnections))
            KSTV_LOG(LOG_WARNING, "Bus connection of a %s ended: %s (%llu so far)\n", sideName(link.side),
                     why.c_str(), static_cast<unsigned long long>(endedConnections));
    }

    void readPeer(Link &link)
    {
        ssize_t n = readSome(link.peer, readBuffer, sizeof readBuffer);
        if (n == -2)
            return;
        if (n <= 0) {
            endLink(link, std::string());
            return;
        }
        const bool ok = link.inbound.feed(readBuffer, size_t(n), &link.toInner);
        while (link.droppedSeen < link.inbound.dropped()) {
            ++link.droppedSeen;
            ++refusedMessages;
            if (worthSaying(refusedMessages))
                KSTV_LOG(LOG_WARNING,
                         "Bus message of a %s dropped: more than %lld frames or %lld bytes (%llu dropped so far)\n",
                         sideName(link.side), static_cast<long long>(kstv_bus::kMaxMessageFrames),
                         static_cast<long long>(kstv_bus::kMaxMessageBytes),
                         static_cast<unsigned long long>(refusedMessages));
        }
        if (!ok)
            endLink(link, link.inbound.error());
    }

    void readInner(Link &link)
    {
        const size_t old = link.toPeer.size();
        link.toPeer.resize(old + kReadChunk);
        ssize_t n = readSome(link.inner, &link.toPeer[old], kReadChunk);
        link.toPeer.resize(old + size_t(n > 0 ? n : 0));
        if (n == 0 || n == -1)  // ZeroMQ has let the connection go
            link.dead = true;
    }

    // Moves every whole message waiting on `from` to `to`; frames of one
    // message stay together. Both sockets only take bounded messages.
    static void forward(zmq::socket_t &from, zmq::socket_t &to)
    {
        zmq::message_t frame;
        // A pass takes a bounded number, so that the peers' connections are
        // served between long runs.
        for (int i = 0; i < 256; ++i) {
            if (!from.recv(frame, zmq::recv_flags::dontwait))
                return;
            bool more = frame.more();
            to.send(frame, more ? zmq::send_flags::sndmore | zmq::send_flags::dontwait : zmq::send_flags::dontwait);
            while (more) {
                if (!from.recv(frame, zmq::recv_flags::none))
                    return;
                more = frame.more();
                to.send(frame,
                        more ? zmq::send_flags::sndmore | zmq::send_flags::dontwait : zmq::send_flags::dontwait);
            }
        }
    }

    // The forwarding loop; returns at TERMINATE (true) or on a failure of
    // ZeroMQ (false, its text in *error).
    bool loop(std::string *error)
    {
        std::vector<zmq::pollitem_t> items;
        for (;;) {
            items.clear();
            items.push_back({rep->handle(), 0, ZMQ_POLLIN, 0});
            items.push_back({frontend->handle(), 0, ZMQ_POLLIN, 0});
            items.push_back({backend->handle(), 0, ZMQ_POLLIN, 0});
            const bool accepting = links.size() < kMaxLinks && !acceptPaused;
            items.push_back({nullptr, accepting ? subListener : -1, ZMQ_POLLIN, 0});
            items.push_back({nullptr, accepting ? pubListener : -1, ZMQ_POLLIN, 0});
            for (const auto &link : links) {
                if (link->closing) {
                    items.push_back({nullptr, -1, 0, 0});
                    items.push_back({nullptr, link->inner, ZMQ_POLLIN, 0});
                    continue;
                }
                short peerEvents = 0, innerEvents = 0;
                if (link->waitingForInner() < kLinkBuffer)
                    peerEvents |= ZMQ_POLLIN;
                if (link->waitingForPeer() > 0)
                    peerEvents |= ZMQ_POLLOUT;
                if (link->waitingForPeer() < kLinkBuffer)
                    innerEvents |= ZMQ_POLLIN;
                if (link->waitingForInner() > 0)
                    innerEvents |= ZMQ_POLLOUT;
                items.push_back({nullptr, link->peer, peerEvents, 0});
                items.push_back({nullptr, link->inner, innerEvents, 0});
            }
            if (zmq_poll(items.data(), int(items.size()), -1) < 0) {
                if (zmq_errno() == EINTR)
                    continue;
                *error = zmq_strerror(zmq_errno());
                return false;
            }
            try {
                if (items[0].revents & ZMQ_POLLIN) {
                    zmq::message_t command;
                    if (rep->recv(command, zmq::recv_flags::dontwait)) {
                        if (command.to_string_view() == kTerminate)
                            return true;
                        // Not a command of this forwarder: answered empty,
                        // so that the control pair stays usable.
                        rep->send(zmq::message_t(), zmq::send_flags::dontwait);
                    }
                }
                if (items[1].revents & ZMQ_POLLIN)
                    forward(*frontend, *backend);
                if (items[2].revents & ZMQ_POLLIN)
                    forward(*backend, *frontend);
            } catch (const zmq::error_t &e) {
                if (e.num() != EINTR) {
                    *error = e.what();
                    return false;
                }
            }
            const size_t known = links.size();
            if (items[3].fd >= 0 && (items[3].revents & ZMQ_POLLIN))
                accept(subListener, Link::Publisher);
            if (items[4].fd >= 0 && (items[4].revents & ZMQ_POLLIN))
                accept(pubListener, Link::Subscriber);
            for (size_t i = 0; i < known; ++i) {
                Link &link = *links[i];
                const short peer = items[5 + 2 * i].revents;
                const short inner = items[6 + 2 * i].revents;
                if (link.closing) {
                    if (inner) {
                        ssize_t n;
                        do
                            n = readSome(link.inner, readBuffer, sizeof readBuffer);
                        while (n > 0);
                        link.dead = n != -2;
                    }
                    continue;
                }
                // A hang-up shows as an error also while the side is not read
                // (its buffer full): it is read once there is room.
                if ((peer & (ZMQ_POLLIN | ZMQ_POLLERR)) && link.waitingForInner() < kLinkBuffer)
                    readPeer(link);
                if (!link.closing && (inner & (ZMQ_POLLIN | ZMQ_POLLERR)) && link.waitingForPeer() < kLinkBuffer)
                    readInner(link);
                if (!link.closing && !link.dead && !flush(link.inner, link.toInner, link.toInnerAt))
                    link.dead = true;
                if (!link.closing && !link.dead && !flush(link.peer, link.toPeer, link.toPeerAt))
                    endLink(link, std::string());
            }
            const size_t before = links.size();
            links.erase(std::remove_if(links.begin(), links.end(), [](const auto &l) { return l->dead; }),
                        links.end());
            if (links.size() < before)
                acceptPaused = false;
        }
    }
};

ZMQProxy::ZMQProxy(zmq::context_t *context, const std::string &subscriber, const std::string &publisher,
                   const std::string &control)
    : d(new ZMQProxyPrivate)
{
    d->context = context;
    d->subscriber = subscriber;
    d->publisher = publisher;
    d->control = control;
}

ZMQProxy::~ZMQProxy()
{
    stop();
    d->closeAll(false);
}

void ZMQProxy::setWelcomeMsg(const std::string &welcome)
{
    d->welcome = welcome;
}

bool ZMQProxy::start(std::string *error)
{
    if (error)
        error->clear();
    auto fail = [error](const char *what, const std::string &text) {
        if (error)
            *error = std::string(what) + text;
        return false;
    };
    if (d->thread.joinable() || !d->context || d->frontend) {
        if (error)
            *error = "already started";
        return false;
    }
    std::string text;
    if (!d->makeInnerDir(&text))
        return fail("sub bind error: ", text);
    try {
        d->frontend.reset(new zmq::socket_t(*d->context, zmq::socket_type::xsub));
        // Only this forwarder's connections reach it, each through a reader
        // that keeps the bounds; ZeroMQ's frame bound stays as a second line.
        d->frontend->set(zmq::sockopt::maxmsgsize, kstv_bus::kMaxFrameBytes);
        d->frontend->bind("ipc://" + d->innerPath(Link::Publisher));
    } catch (const zmq::error_t &e) {
        return fail("sub bind error: ", e.what());
    }
    d->subListener = listenTcp(d->subscriber, &text);
    if (d->subListener < 0)
        return fail("sub bind error: ", text);
    try {
        d->backend.reset(new zmq::socket_t(*d->context, zmq::socket_type::xpub));
        d->backend->set(zmq::sockopt::maxmsgsize, kstv_bus::kMaxFrameBytes);
        d->backend->set(zmq::sockopt::xpub_verboser, 1);
        if (!d->welcome.empty())
            d->backend->set(zmq::sockopt::xpub_welcome_msg, d->welcome);
        d->backend->bind("ipc://" + d->innerPath(Link::Subscriber));
    } catch (const zmq::error_t &e) {
        return fail("pub bind error: ", e.what());
    }
    d->pubListener = listenTcp(d->publisher, &text);
    if (d->pubListener < 0)
        return fail("pub bind error: ", text);
    try {
        d->rep.reset(new zmq::socket_t(*d->context, zmq::socket_type::rep));
        d->rep->connect(d->control);
    } catch (const zmq::error_t &e) {
        return fail("control connect error: ", e.what());
    }
    try {
        d->req.reset(new zmq::socket_t(*d->context, zmq::socket_type::req));
        d->req->bind(d->control);
    } catch (const zmq::error_t &e) {
        return fail("control connect error: ", e.what());
    }
    // Running counts from here, not from the moment the thread gets going,
    // so that a stop() or a watcher right after start() sees a live forwarder.
    d->running = true;
    try {
        d->thread = std::thread([this] { run(); });
    } catch (const std::system_error &e) {
        d->running = false;
        if (error)
            *error = std::string("thread start error: ") + e.what();
        return false;
    }
    return true;
}

void ZMQProxy::run()
{
    // Signals belong to the program's main thread: one taken here would
    // interrupt the forwarding.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    KSTV_LOG(LOG_INFO, "Proxy thread started\n");
    std::string error;
    if (d->loop(&error))
        KSTV_LOG(LOG_INFO, "Proxy thread finished\n");
    else
        KSTV_LOG(LOG_WARNING, "Proxy thread finished: %s\n", error.c_str());
    d->running = false;
}

void ZMQProxy::stop()
{
    if (!d->thread.joinable())
        return;
    if (d->running) {
        KSTV_LOG(LOG_INFO, "Control socket TERMINATE sending\n");
        int rc = zmq_send(d->req->handle(), kTerminate, sizeof kTerminate - 1, 0);
        if (rc < 0 && zmq_errno() != EAGAIN) {
            KSTV_LOG(LOG_WARNING, "Control socket TERMINATE send exeption: %s\n", zmq_strerror(zmq_errno()));
            // The forwarder cannot be steered: end every blocking call in the
            // context instead, so that the thread returns before its sockets
            // are closed.
            d->context->shutdown();
        }
    }
    d->thread.join();
    d->closeAll(true);
}

bool ZMQProxy::isRunning() const
{
    return d->running;
}

#include "zmqproxy.h"

#include <atomic>
#include <csignal>
#include <pthread.h>
#include <thread>

#include <busbounds.h>
#include <liblog/log.h>
#include <zmq.hpp>

namespace {
const char kTerminate[] = "TERMINATE";
// Frames still queued for a slow subscriber when the service stops are
// dropped after this long, so that a peer that stopped reading cannot keep
// the service from ending.
constexpr int kLingerMs = 100;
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
        if (!logged) {
            frontend.reset();
            backend.reset();
            rep.reset();
            req.reset();
            return;
        }
        close(frontend, "frontend");
        close(backend, "backend");
        close(rep, "rep");
        close(req, "req");
        KSTV_LOG(LOG_INFO, "Sockets closed\n");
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
    auto fail = [error](const char *what, const zmq::error_t &e) {
        if (error)
            *error = std::string(what) + e.what();
        return false;
    };
    if (d->thread.joinable() || !d->context) {
        if (error)
            *error = "already started";
        return false;
    }
    try {
        d->frontend.reset(new zmq::socket_t(*d->context, zmq::socket_type::xsub));
        // Both endpoints read from the peers: publishers' messages here,
        // subscriptions on the other. A larger frame ends its peer's connection only.
        d->frontend->set(zmq::sockopt::maxmsgsize, kstv_bus::kMaxFrameBytes);
        d->frontend->bind(d->subscriber);
    } catch (const zmq::error_t &e) {
        return fail("sub bind error: ", e);
    }
    try {
        d->backend.reset(new zmq::socket_t(*d->context, zmq::socket_type::xpub));
        d->backend->set(zmq::sockopt::maxmsgsize, kstv_bus::kMaxFrameBytes);
        d->backend->bind(d->publisher);
        d->backend->set(zmq::sockopt::xpub_verboser, 1);
        if (!d->welcome.empty())
            d->backend->set(zmq::sockopt::xpub_welcome_msg, d->welcome);
    } catch (const zmq::error_t &e) {
        return fail("pub bind error: ", e);
    }
    try {
        d->rep.reset(new zmq::socket_t(*d->context, zmq::socket_type::rep));
        d->rep->connect(d->control);
    } catch (const zmq::error_t &e) {
        return fail("control connect error: ", e);
    }
    try {
        d->req.reset(new zmq::socket_t(*d->context, zmq::socket_type::req));
        d->req->bind(d->control);
    } catch (const zmq::error_t &e) {
        return fail("control connect error: ", e);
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
    // interrupt the proxy call and end the forwarding.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    KSTV_LOG(LOG_INFO, "Proxy thread started\n");
    int rc = zmq_proxy_steerable(d->frontend->handle(), d->backend->handle(), nullptr, d->rep->handle());
    if (rc == 0)
        KSTV_LOG(LOG_INFO, "Proxy thread finished\n");
    else
        KSTV_LOG(LOG_WARNING, "Proxy thread finished: %s\n", zmq_strerror(zmq_errno()));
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
            // The proxy cannot be steered: end every blocking call in the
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

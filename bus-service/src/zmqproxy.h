// The engine of the bus service: listens on the bus's two TCP endpoints (peers
// publish on the subscriber endpoint and subscribe on the publisher endpoint)
// and forwards between them on a thread of its own, through an XSUB and an
// XPUB socket that only this forwarder reaches, over a private folder. Each
// peer's bytes pass a reader on their way in that keeps the bus's bounds
// (busbounds.h): a message past them is dropped whole without being kept, a
// frame past them ends its sender's connection, each said in the log at the
// 1st, 2nd, 4th... time. ZeroMQ's own sockets would keep a whole message,
// whatever its number of frames, before anyone could look at it. The messages
// are not read otherwise. A REQ/REP pair over an in-process endpoint tells the
// forwarder to end.
#ifndef KSTV_BUS_ZMQPROXY_H
#define KSTV_BUS_ZMQPROXY_H

#include <memory>
#include <string>

namespace zmq {
class context_t;
}

class ZMQProxyPrivate;

class ZMQProxy {
public:
    // The context is not owned; it must outlive the forwarder.
    ZMQProxy(zmq::context_t *context, const std::string &subscriber, const std::string &publisher,
             const std::string &control);
    // stop(), then closes every socket still open.
    virtual ~ZMQProxy();
    ZMQProxy(const ZMQProxy &) = delete;
    ZMQProxy &operator=(const ZMQProxy &) = delete;

    // Sent by the XPUB socket to each new subscriber of its prefix; used by
    // the next start(). Empty: none.
    void setWelcomeMsg(const std::string &welcome);
    // Binds both endpoints (tcp://host:port), opens the control pair and
    // starts the proxy thread. On failure returns false with a description in
    // *error ("sub bind error: ...", "pub bind error: ...", "control connect
    // error: ...").
    bool start(std::string *error);
    // Ends the proxy, waits for its thread, then closes all four sockets.
    // Does nothing when start() failed or was never called.
    void stop();
    // True from a successful start() until the proxy thread has ended.
    bool isRunning() const;

private:
    void run();
    std::unique_ptr<ZMQProxyPrivate> d;
};

#endif

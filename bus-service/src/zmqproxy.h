// The engine of the bus service: binds the bus's XSUB endpoint (peers publish
// there) and XPUB endpoint (peers subscribe there) and runs ZeroMQ's
// steerable proxy between them on a thread of its own. It never reads the
// messages. A REQ/REP pair over an in-process endpoint tells the proxy to end.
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
    // Binds both endpoints, opens the control pair and starts the proxy
    // thread. On failure returns false with a description in *error ("sub
    // bind error: ...", "pub bind error: ...", "control connect error: ...").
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

// A bus peer's ZeroMQ layer: one SUB socket connected to the bus service's
// publishing endpoint with a list of subscriptions, one PUB socket connected
// to its subscribing endpoint, a receive thread that reads whole multi-frame
// messages, and a two-frame send that never blocks.
//
// ZMQClient is free of Qt; QZMQClient hands every received message to a Qt
// object on that object's own thread.
#ifndef KSTV_BUS_ZMQCLIENT_H
#define KSTV_BUS_ZMQCLIENT_H

#include <memory>
#include <string>
#include <vector>

#include <QObject>

namespace zmq {
class context_t;
}

class ZMQClientPrivate;
struct QZMQReceiverHold;

class ZMQClient {
public:
    // The context is not owned; it must outlive the client.
    ZMQClient(zmq::context_t *context, const std::string &frontSub, const std::string &backPub);
    // Stops the receive thread, then closes any socket still open.
    virtual ~ZMQClient();
    ZMQClient(const ZMQClient &) = delete;
    ZMQClient &operator=(const ZMQClient &) = delete;

    // The welcome prefix, subscribed first at the next start() when not empty.
    void setWecomeMsg(const std::string &prefix);
    // Adds (no duplicates) or removes a subscription prefix for the next
    // start(); an empty prefix is ignored. Live subscriptions do not change.
    void setFilter(const std::string &prefix, bool add);

    // Opens, subscribes and connects both sockets and starts the receive
    // thread. False (logged) when ZeroMQ refuses a socket, option or
    // endpoint; the sockets made so far stay until destruction.
    bool start();
    // Ends the receive thread, then closes both sockets. Does nothing on a
    // client that never started.
    void stop();
    // Publishes one two-frame message without blocking; a frame that would
    // block is dropped. False when the client was never started or ZeroMQ
    // reported an error other than EAGAIN (logged).
    bool send(const std::string &topic, const std::string &message);
    bool isRunning() const;

protected:
    // Called on the receive thread with the frames of each message, in order;
    // a message past the bus's bound (busbounds.h) is dropped with a warning
    // at the 1st, 2nd, 4th... time and never handed over.
    // A derived class whose override uses its own members calls stop() in its
    // destructor: the thread runs until the base destructor otherwise.
    virtual void processMsg(const std::vector<std::string> &frames);

private:
    void receiveLoop();
    std::unique_ptr<ZMQClientPrivate> d;
};

class QZMQClient : public ZMQClient {
public:
    QZMQClient(zmq::context_t *context, const std::string &frontSub, const std::string &backPub);
    // Stops the receive thread first: it uses the members of this class.
    ~QZMQClient() override;

    // The object whose slot processMsg(QStringList) receives the messages,
    // through a queued call on its own thread; null for none. Set it before
    // start(), from a thread on which the receiver is alive. The receiver may
    // be destroyed at any time on its own thread: messages are dropped from then on.
    void setReceiver(QObject *receiver);

protected:
    void processMsg(const std::vector<std::string> &frames) override;

private:
    std::shared_ptr<QZMQReceiverHold> m_hold;
};

#endif

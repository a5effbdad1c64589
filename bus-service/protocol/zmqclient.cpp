#include "zmqclient.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <thread>

#include <QMetaMethod>
#include <QMetaObject>
#include <QStringList>

#include "busbounds.h"

#include <handover/handover.h>
#include <liblog/log.h>
#include <zmq.hpp>

namespace {
// How long a closing PUB socket may still deliver queued frames (a viewer's
// goodbye is sent right before it closes). Without a limit, terminating the
// context would wait forever for a bus service that is not running.
constexpr int kPubLingerMs = 500;
constexpr int kPollTimeoutMs = 100;
} // namespace

class ZMQClientPrivate {
public:
    zmq::context_t *context = nullptr;
    std::string welcome;
    std::vector<std::string> filters;
    std::string frontSub;
    std::string backPub;
    std::unique_ptr<zmq::socket_t> sub;
    std::unique_ptr<zmq::socket_t> pub;
    std::atomic<bool> running{false};
    std::atomic<bool> stopRequested{false};
    std::thread thread;
    uint64_t dropped = 0;  // messages past the bound, on the receive thread

    void closeSockets()
    {
        if (sub) {
            sub->close();
            sub.reset();
        }
        if (pub) {
            try {
                pub->set(zmq::sockopt::linger, kPubLingerMs);
            } catch (const zmq::error_t &) {
            }
            pub->close();
            pub.reset();
        }
    }
};

ZMQClient::ZMQClient(zmq::context_t *context, const std::string &frontSub, const std::string &backPub)
    : d(new ZMQClientPrivate)
{
    d->context = context;
    d->frontSub = frontSub;
    d->backPub = backPub;
}

ZMQClient::~ZMQClient()
{
    stop();
    d->closeSockets();
}

void ZMQClient::setWecomeMsg(const std::string &prefix)
{
    d->welcome = prefix;
}

void ZMQClient::setFilter(const std::string &prefix, bool add)
{
    if (prefix.empty())
        return;
    auto &f = d->filters;
    if (add) {
        if (std::find(f.begin(), f.end(), prefix) == f.end())
            f.push_back(prefix);
    } else {
        f.erase(std::remove(f.begin(), f.end(), prefix), f.end());
    }
}

bool ZMQClient::start()
{
    if (d->thread.joinable() || !d->context)
        return false;
    try {
        d->sub.reset(new zmq::socket_t(*d->context, zmq::socket_type::sub));
        // Whatever holds the bus's endpoint is a peer: a larger frame ends
        // the connection. ZeroMQ still keeps a message whole, whatever its
        // number of frames, before the receive thread sees it; the receive
        // thread hands none past the message bound over.
        d->sub->set(zmq::sockopt::maxmsgsize, kstv_bus::kMaxFrameBytes);
        if (!d->welcome.empty())
            d->sub->set(zmq::sockopt::subscribe, d->welcome);
        for (const auto &filter : d->filters)
            d->sub->set(zmq::sockopt::subscribe, filter);
        d->sub->connect(d->frontSub);
        d->pub.reset(new zmq::socket_t(*d->context, zmq::socket_type::pub));
        d->pub->connect(d->backPub);
    } catch (const zmq::error_t &e) {
        KSTV_LOG(LOG_ERROR, "ZMQ client start failed: %s\n", e.what());
        return false;
    }
    // Running counts from here, so that a stop() right after start() always
    // ends the thread.
    d->stopRequested = false;
    d->running = true;
    d->thread = std::thread([this] { receiveLoop(); });
    return true;
}

void ZMQClient::receiveLoop()
{
    // A signal that lands on this thread interrupts ZeroMQ's calls (EINTR);
    // they are repeated, so that a message is never cut apart.
    auto recvFrame = [this](zmq::message_t &frame) {
        for (;;) {
            try {
                return bool(d->sub->recv(frame, zmq::recv_flags::none));
            } catch (const zmq::error_t &e) {
                if (e.num() != EINTR)
                    throw;
            }
        }
    };
    try {
        zmq::pollitem_t item = {d->sub->handle(), 0, ZMQ_POLLIN, 0};
        while (!d->stopRequested) {
            int n = 0;
            try {
                n = zmq::poll(&item, 1, std::chrono::milliseconds(kPollTimeoutMs));
            } catch (const zmq::error_t &e) {
                if (e.num() != EINTR)
                    throw;
                continue;
            }
            if (n <= 0 || !(item.revents & ZMQ_POLLIN))
                continue;
            // A message past the bus's bound is not handed over: its frames
            // past the bound are read and let go, not kept.
            std::vector<std::string> frames;
            int64_t bytes = 0;
            bool tooLarge = false;
            zmq::message_t frame;
            do {
                if (!recvFrame(frame))  // EAGAIN: nothing after all
                    break;
                if (tooLarge)
                    continue;
                bytes += int64_t(frame.size());
                if (int64_t(frames.size()) >= kstv_bus::kMaxMessageFrames || bytes > kstv_bus::kMaxMessageBytes) {
                    tooLarge = true;
                    std::vector<std::string>().swap(frames);
                    continue;
                }
                frames.emplace_back(static_cast<const char *>(frame.data()), frame.size());
            } while (frame.more());
            if (tooLarge) {
                ++d->dropped;
                if ((d->dropped & (d->dropped - 1)) == 0)
                    KSTV_LOG(LOG_WARNING,
                             "ZMQ message dropped: more than %lld frames or %lld bytes (%llu dropped so far)\n",
                             static_cast<long long>(kstv_bus::kMaxMessageFrames),
                             static_cast<long long>(kstv_bus::kMaxMessageBytes),
                             static_cast<unsigned long long>(d->dropped));
            } else if (!frames.empty()) {
                processMsg(frames);
            }
        }
    } catch (const zmq::error_t &e) {
        KSTV_LOG(LOG_ERROR, "ZMQ receive thread failed: %s\n", e.what());
    }
    d->running = false;
}

void ZMQClient::stop()
{
    if (!d->thread.joinable())
        return;
    d->stopRequested = true;
    d->thread.join();
    d->closeSockets();
}

bool ZMQClient::send(const std::string &topic, const std::string &message)
{
    if (!d->pub)
        return false;
    try {
        d->pub->send(zmq::buffer(topic), zmq::send_flags::sndmore | zmq::send_flags::dontwait);
        d->pub->send(zmq::buffer(message), zmq::send_flags::dontwait);
    } catch (const zmq::error_t &e) {
        KSTV_LOG(LOG_ERROR, "ZMQ send failed: %s\n", e.what());
        return false;
    }
    return true;
}

bool ZMQClient::isRunning() const
{
    return d->running;
}

void ZMQClient::processMsg(const std::vector<std::string> &)
{
}

// The receiver as the receive thread sees it, through the hand-over: the
// receiver's destroyed() closes it, directly on the destroying thread, and the
// receive thread posts its calls under its lock. destroyed() is emitted by
// ~QObject, after the receiver's own destructors ran, but before the object's
// posted events are taken out of its thread's queue: a call posted while the
// hand-over was open is therefore either delivered to the whole receiver, on
// its own thread, or thrown away with the receiver's events. It never needs
// more than the QObject part of the receiver, which lives until destroyed()
// has returned: the slot was looked up in setReceiver(), while the receiver
// was whole.
struct QZMQReceiverHold {
    kstv::Handover<QObject> receiver;
    QMetaMethod slot;                   // changed only while `receiver` is closed
    QMetaObject::Connection destroyed;  // setReceiver()'s own
};

QZMQClient::QZMQClient(zmq::context_t *context, const std::string &frontSub, const std::string &backPub)
    : ZMQClient(context, frontSub, backPub), m_hold(std::make_shared<QZMQReceiverHold>())
{
}

QZMQClient::~QZMQClient()
{
    stop();
    setReceiver(nullptr);
}

void QZMQClient::setReceiver(QObject *receiver)
{
    if (m_hold->destroyed)
        QObject::disconnect(m_hold->destroyed);
    m_hold->destroyed = QMetaObject::Connection();
    m_hold->receiver.close();
    m_hold->slot = QMetaMethod();
    if (!receiver)
        return;
    const QMetaObject *meta = receiver->metaObject();
    const int index = meta->indexOfMethod("processMsg(QStringList)");
    if (index < 0) {
        KSTV_LOG(LOG_ERROR, "ZMQ client: %s has no slot processMsg(QStringList)\n", meta->className());
        return;
    }
    m_hold->slot = meta->method(index);
    // The handler holds the state, which may outlive this client. A receiver
    // destroyed while another takes its place leaves the other in place.
    std::weak_ptr<QZMQReceiverHold> weak = m_hold;
    m_hold->destroyed = QObject::connect(receiver, &QObject::destroyed, [weak, receiver] {
        if (const auto hold = weak.lock())
            hold->receiver.closeIf(receiver);
    });
    m_hold->receiver.reset(receiver);
}

void QZMQClient::processMsg(const std::vector<std::string> &frames)
{
    QStringList list;
    list.reserve(int(frames.size()));
    for (const auto &frame : frames)
        list.append(QString::fromUtf8(frame.data(), int(std::min<size_t>(frame.size(), INT32_MAX))));
    const QZMQReceiverHold &hold = *m_hold;
    hold.receiver.with([&hold, &list](QObject *receiver) {
        hold.slot.invoke(receiver, Qt::QueuedConnection, Q_ARG(QStringList, list));
    });
}

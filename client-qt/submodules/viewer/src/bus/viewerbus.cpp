#include "bus/viewerbus.h"

#include <kstvbus.h>
#include <zmqclient.h>

#include <liblog/log.hpp>
#include <zmq.hpp>

#include <QTimer>
#include <QUuid>

#include <cerrno>
#include <memory>

namespace kstv_viewer {

namespace {

// The viewer's version as it reports it on the bus.
constexpr const char *kViewerVersion = "7.0.2.26257";
// How often the Qt thread looks whether the receive thread is still alive.
constexpr int kTransportCheckMs = 500;

const char *yesNo(bool value)
{
    return value ? "YES" : "NO";
}

} // namespace

class KestravonBUSPrivate
{
public:
    explicit KestravonBUSPrivate(KestravonBUS *owner) : owner(owner), context(new zmq::context_t())
    {
        ownId = QUuid::createUuid().toString();
        peerNames << QLatin1String(kstv_bus::name::client);
    }
    ~KestravonBUSPrivate()
    {
        // The receive thread has ended and both sockets are closed once the
        // transport is gone; only then is the context terminated.
        transport.reset();
        context.reset();
    }

    QStringList generateFilters() const
    {
        using namespace kstv_bus;
        QStringList filters;
        filters << QLatin1String(topic::WELCOME) << topic::to(name::ME, QString()) << topic::to(name::ME, ownId);
        for (const QString &peer : peerNames) {
            if (peer != name::ME)
                filters << topic::from(peer, QString());
        }
        return filters;
    }

    bool running() const { return transport && transport->isRunning(); }

    bool sendMsg(const QString &topic, const char *rpc, const QVariantMap &data, const QString &idReq)
    {
        if (!running())
            return false;
        return owner->sendMsg(topic, kstv_bus::envelope(ownId, QLatin1String(rpc), data, idReq));
    }

    QVariantMap info() const
    {
        using namespace kstv_bus::rpc::viewer;
        QVariantMap data;
        data.insert(QLatin1String(retInfo::serverUrl), serverUrl);
        data.insert(QLatin1String(retInfo::workplaceID), workplaceId);
        data.insert(QLatin1String(retInfo::connectedUser), connectedUser);
        data.insert(QLatin1String(retInfo::transportID), transportId);
        return data;
    }

    bool retFullInfo(const QString &topic, const QString &idReq)
    {
        using namespace kstv_bus::rpc::viewer;
        if (!host)
            return false;
        QVariantMap data = info();
        data.insert(QLatin1String(retFullInfo::viewerVersion), QLatin1String(kViewerVersion));
        data.insert(QLatin1String(retFullInfo::workplaceName), host->workplaceName());
        data.insert(QLatin1String(retFullInfo::workplaceIdentifier), host->sessionName());
        data.insert(QLatin1String(retFullInfo::transportName), host->transportName());
        data.insert(QLatin1String(retFullInfo::isFullScreenMode), host->isFullScreenMode());
        return sendMsg(topic, retFullInfo::_rpc, data, idReq);
    }

    KestravonBUS *owner;
    std::unique_ptr<zmq::context_t> context;
    std::unique_ptr<QZMQClient> transport;
    QString ownId;
    QStringList peerNames;
    QString serverUrl;
    QString workplaceId;
    QString connectedUser;
    QString transportId;
    ViewerBusHost *host = nullptr;
    std::string frontSub = kstv_bus::socket::FrontSub;
    std::string backPub = kstv_bus::socket::BackPub;
    QTimer *transportCheck = nullptr;
};

namespace {
KestravonBUS *&instanceSlot()
{
    static KestravonBUS *object = new KestravonBUS();
    return object;
}
} // namespace

KestravonBUS *KestravonBUS::getInstance(bool create)
{
    KestravonBUS *&object = instanceSlot();
    if (!create) {
        delete object;
        object = nullptr;
        return nullptr;
    }
    if (!object)
        object = new KestravonBUS();
    return object;
}

KestravonBUS::KestravonBUS(QObject *parent) : QObject(parent), d(new KestravonBUSPrivate(this))
{
    kstv_bus::name::ME = QLatin1String(kstv_bus::name::viewer);
}

KestravonBUS::~KestravonBUS()
{
    delete d;
}

void KestravonBUS::setServerUrl(const QString &value) { d->serverUrl = value; }
void KestravonBUS::setWorkplaceID(const QString &value) { d->workplaceId = value; }
void KestravonBUS::setConnectedUser(const QString &value) { d->connectedUser = value; }
void KestravonBUS::setTransportID(const QString &value) { d->transportId = value; }
void KestravonBUS::setHost(ViewerBusHost *host) { d->host = host; }

void KestravonBUS::setEndpoints(const std::string &frontSub, const std::string &backPub)
{
    d->frontSub = frontSub;
    d->backPub = backPub;
}

bool KestravonBUS::isRunning() const
{
    return d->running();
}

QString KestravonBUS::ownId() const
{
    return d->ownId;
}

void KestravonBUS::start(const QString &kstvBusId)
{
    kstv_bus::id = kstvBusId;
    KSTV_LOG(LOG_INFO, "ZMQ [%s] start begin\n", kstvBusId.toUtf8().constData());
    if (d->transport) {
        KSTV_LOG(LOG_INFO, "ZMQ is running [%s]\n", yesNo(d->transport->isRunning()));
    } else {
        d->transport = std::make_unique<QZMQClient>(d->context.get(), d->frontSub, d->backPub);
        d->transport->setReceiver(this);
        d->transport->setWecomeMsg(kstv_bus::topic::WELCOME);
        KSTV_LOG(LOG_INFO, "ZMQ filter WELCOME [%s]\n", kstv_bus::topic::WELCOME);
        for (const QString &filter : d->generateFilters()) {
            if (filter.isEmpty() || filter == QLatin1String(kstv_bus::topic::WELCOME))
                continue;
            KSTV_LOG(LOG_INFO, "ZMQ filter [%s]\n", filter.toUtf8().constData());
            d->transport->setFilter(filter.toUtf8().toStdString(), true);
        }
        const bool started = d->transport->start();
        KSTV_LOG(LOG_INFO, "ZMQ is started [%s]\n", yesNo(started));
        if (started) {
            // A receive thread that ended on a ZeroMQ error leaves the bus:
            // the Qt thread notices and closes the transport.
            if (!d->transportCheck) {
                d->transportCheck = new QTimer(this);
                connect(d->transportCheck, &QTimer::timeout, this, &KestravonBUS::checkTransport);
            }
            d->transportCheck->start(kTransportCheckMs);
        }
    }
    KSTV_LOG(LOG_INFO, "ZMQ start end\n%s", "");
}

void KestravonBUS::checkTransport()
{
    if (!d->transport || d->transport->isRunning())
        return;
    d->transportCheck->stop();
    KSTV_LOG(LOG_ERROR, "ZMQ receive thread has ended; the viewer leaves the bus\n");
    stop();
}

void KestravonBUS::stop()
{
    KSTV_LOG(LOG_INFO, "ZMQ stop begin\n%s", "");
    if (d->transportCheck)
        d->transportCheck->stop();
    d->transport.reset();
    KSTV_LOG(LOG_INFO, "ZMQ stop end\n%s", "");
}

bool KestravonBUS::sendMsg(const QString &topic, const QString &message)
{
    if (!d->running())
        return false;
    KSTV_LOG(LOG_INFO, "ZMQ MSG send\nTOPIC: %s\nMSG: %s\n", topic.toUtf8().constData(),
             message.toUtf8().constData());
    return d->transport->send(topic.toUtf8().toStdString(), message.toUtf8().toStdString());
}

bool KestravonBUS::sendBye(const QString &id)
{
    if (!d->running())
        return false;
    return d->sendMsg(kstv_bus::topic::from(QLatin1String(kstv_bus::name::viewer), id),
                      kstv_bus::rpc::all::bye::_rpc, QVariantMap(), QString());
}

void KestravonBUS::processMsg(QStringList msg)
{
    QString text;
    for (int i = 0; i < msg.size(); ++i)
        text += QStringLiteral("\nMSG %1 %2").arg(i).arg(msg.at(i));
    KSTV_LOG(LOG_INFO, "ZMQ MSG received:%s\n", text.toUtf8().constData());

    kstv_bus::Message message;
    if (!kstv_bus::decode(msg, &message))
        return;
    using namespace kstv_bus::rpc::viewer;
    const QString &rpc = message.rpc;
    const QString retTopic = message.field(kstv_bus::json::ret_topic);
    const QString idReq = message.field(kstv_bus::json::id);
    if (rpc == QLatin1String(getInfo::_rpc)) {
        d->sendMsg(retTopic, retInfo::_rpc, d->info(), idReq);
    } else if (rpc == QLatin1String(getFullInfo::_rpc)) {
        d->retFullInfo(retTopic, idReq);
    } else if (rpc == QLatin1String(disconnect::_rpc)) {
        if (d->host)
            d->host->disconnect();
    } else if (rpc == QLatin1String(switchToFullScreen::_rpc)) {
        if (d->host && !d->host->isFullScreenMode()) {
            d->host->switchToFullScreen();
            d->retFullInfo(retTopic, idReq);
        }
    } else if (rpc == QLatin1String(switchToWindowMode::_rpc)) {
        if (d->host && d->host->isFullScreenMode()) {
            d->host->switchToWindowMode();
            d->retFullInfo(retTopic, idReq);
        }
    }
}

} // namespace kstv_viewer

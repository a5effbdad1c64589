#include "kestravonbus.h"

#include <QVariantMap>

#include <kstvbus.h>
#include <liblog/log.h>
#include <platform/service.h>
#include <zmq.hpp>
#include <zmqclient.h>

namespace {

const char *yesNo(bool value)
{
    return value ? "YES" : "NO";
}

QByteArray utf8(const QString &text)
{
    return text.toUtf8();
}

// The fields a viewer's short and full answers share.
template <typename Info>
Info viewerInfo(const kstv_bus::Message &m)
{
    namespace info = kstv_bus::rpc::viewer::retFullInfo;
    Info i;
    i.from_id = m.field(kstv_bus::json::from_id);
    i.serverUrl = m.dataText(info::serverUrl);
    i.workplaceID = m.dataText(info::workplaceID);
    i.connectedUser = m.dataText(info::connectedUser);
    i.transportID = m.dataText(info::transportID);
    return i;
}

} // namespace

class KestravonBUSPrivate {
public:
    explicit KestravonBUSPrivate(KestravonBUS *q) : owner(q) {}
    ~KestravonBUSPrivate()
    {
        delete client;
        client = nullptr;
        if (context)
            context->close();  // repeats the termination while it is interrupted
        delete context;
    }

    bool sendMsg(const QString &topic, const char *rpc, const QVariantMap &data, const QString &id_req)
    {
        return owner->sendMsg(topic, kstv_bus::envelope(uuid, QLatin1String(rpc), data, id_req));
    }

    bool request(const QString &uuid, const char *rpc)
    {
        if (!client || !client->isRunning())
            return false;
        return sendMsg(kstv_bus::topic::to(QLatin1String(kstv_bus::name::viewer), uuid), rpc, QVariantMap(),
                       QString());
    }

    QStringList generateFilters() const
    {
        const QString me = kstv_bus::name::ME;
        QStringList filters;
        filters << QLatin1String(kstv_bus::topic::WELCOME);
        filters << kstv_bus::topic::to(me, QString());
        filters << kstv_bus::topic::to(me, uuid);
        for (const QString &name : names) {
            if (name != me)
                filters << kstv_bus::topic::from(name, QString());
        }
        return filters;
    }

    KestravonBUS *owner;
    zmq::context_t *context = nullptr;
    QZMQClient *client = nullptr;
    QString uuid;
    QStringList names;
    std::string frontSub = kstv_bus::socket::FrontSub;
    std::string backPub = kstv_bus::socket::BackPub;
};

KestravonBUS::KestravonBUS(QObject *parent)
    : QObject(parent), d(new KestravonBUSPrivate(this))
{
    kstv_bus::name::ME = QLatin1String(kstv_bus::name::client);
    d->uuid = kstv_bus::newId();
    d->names << QLatin1String(kstv_bus::name::client) << QLatin1String(kstv_bus::name::viewer);
    try {
        d->context = new zmq::context_t();
    } catch (const zmq::error_t &e) {
        // The bus then never joins; the client runs on without it.
        KSTV_LOG(LOG_ERROR, "ZMQ context creation failed: %s\n", e.what());
        d->context = nullptr;
    }
    qRegisterMetaType<KestravonBUS::AllBye>("KestravonBUS::AllBye");
    qRegisterMetaType<KestravonBUS::ViewerInfo>("KestravonBUS::ViewerInfo");
    qRegisterMetaType<KestravonBUS::ViewerFullInfo>("KestravonBUS::ViewerFullInfo");
}

KestravonBUS::~KestravonBUS()
{
    // Ends the receive thread before the QObject part goes away.
    delete d;
}

KestravonBUS *KestravonBUS::instance(bool create)
{
    static KestravonBUS *bus = nullptr;
    static bool first = true;
    if (first) {
        first = false;
        bus = new KestravonBUS();
    }
    if (create) {
        if (!bus)
            bus = new KestravonBUS();
        return bus;
    }
    delete bus;
    bus = nullptr;
    return nullptr;
}

void KestravonBUS::start()
{
    unsigned int session = 0;
    if (platform_process_session_id(&session) != 0)
        session = 0;
    QString id;
    if (session == 0)
        KSTV_LOG(LOG_ERROR, "ZMQ Session ID detection failed\n");
    else
        id = QString::number(session);
    kstv_bus::id = id;
    if (id.isEmpty()) {
        KSTV_LOG(LOG_ERROR, "ZMQ can't detect ID\n");
        return;
    }
    KSTV_LOG(LOG_INFO, "ZMQ [%s] start begin\n", utf8(id).constData());
    if (d->client) {
        KSTV_LOG(LOG_INFO, "ZMQ is running [%s]\n", yesNo(d->client->isRunning()));
    } else if (!d->context) {
        KSTV_LOG(LOG_ERROR, "ZMQ has no context\n");
    } else {
        d->client = new QZMQClient(d->context, d->frontSub, d->backPub);
        d->client->setReceiver(this);
        d->client->setWecomeMsg(kstv_bus::topic::WELCOME);
        KSTV_LOG(LOG_INFO, "ZMQ filter WELCOME [%s]\n", kstv_bus::topic::WELCOME);
        const QString welcome = QLatin1String(kstv_bus::topic::WELCOME);
        for (const QString &filter : d->generateFilters()) {
            if (filter.isEmpty() || filter == welcome)
                continue;
            KSTV_LOG(LOG_INFO, "ZMQ filter [%s]\n", utf8(filter).constData());
            d->client->setFilter(utf8(filter).toStdString(), true);
        }
        bool started = d->client->start();
        KSTV_LOG(LOG_INFO, "ZMQ is started [%s]\n", yesNo(started));
    }
    KSTV_LOG(LOG_INFO, "ZMQ start end\n");
}

void KestravonBUS::stop()
{
    KSTV_LOG(LOG_INFO, "ZMQ stop begin\n");
    delete d->client;
    d->client = nullptr;
    KSTV_LOG(LOG_INFO, "ZMQ stop end\n");
}

bool KestravonBUS::getInfo(const QString &uuid)
{
    return d->request(uuid, kstv_bus::rpc::viewer::getInfo::_rpc);
}

bool KestravonBUS::getFullInfo(const QString &uuid)
{
    return d->request(uuid, kstv_bus::rpc::viewer::getFullInfo::_rpc);
}

bool KestravonBUS::disconnectViewer(const QString &uuid)
{
    return d->request(uuid, kstv_bus::rpc::viewer::disconnect::_rpc);
}

bool KestravonBUS::switchToFullScreen(const QString &uuid)
{
    return d->request(uuid, kstv_bus::rpc::viewer::switchToFullScreen::_rpc);
}

bool KestravonBUS::switchToWindowMode(const QString &uuid)
{
    return d->request(uuid, kstv_bus::rpc::viewer::switchToWindowMode::_rpc);
}

bool KestravonBUS::sendMsg(const QString &topic, const QString &msg)
{
    if (!d->client || !d->client->isRunning())
        return false;
    const QByteArray t = utf8(topic), m = utf8(msg);
    KSTV_LOG(LOG_DEBUG, "ZMQ MSG send\nTOPIC: %s\nMSG: %s\n", t.constData(), m.constData());
    return d->client->send(t.toStdString(), m.toStdString());
}

QString KestravonBUS::busId()
{
    return kstv_bus::id;
}

QString KestravonBUS::peerId() const
{
    return d->uuid;
}

bool KestravonBUS::isRunning() const
{
    return d->client && d->client->isRunning();
}

void KestravonBUS::setEndpoints(const std::string &frontSub, const std::string &backPub)
{
    d->frontSub = frontSub;
    d->backPub = backPub;
}

void KestravonBUS::processMsg(QStringList msg)
{
    if (check_log_level(LOG_DEBUG) || is_log_cli_mode()) {
        QString text;
        for (int i = 0; i < msg.size(); ++i)
            text += QLatin1String("\nMSG ") + QString::number(i) + QLatin1Char(' ') + msg.at(i);
        KSTV_LOG(LOG_DEBUG, "ZMQ MSG received:%s\n", utf8(text).constData());
    }
    kstv_bus::Message m;
    if (!kstv_bus::decode(msg, &m))
        return;

    namespace info = kstv_bus::rpc::viewer::retFullInfo;
    if (m.rpc == QLatin1String(kstv_bus::rpc::all::bye::_rpc)) {
        AllBye bye;
        bye.from_id = m.field(kstv_bus::json::from_id);
        bye.from_name = m.field(kstv_bus::json::from_name);
        Q_EMIT receivedAllBye(bye);
    } else if (m.rpc == QLatin1String(kstv_bus::rpc::viewer::retInfo::_rpc)) {
        Q_EMIT receivedViewerInfo(viewerInfo<ViewerInfo>(m));
    } else if (m.rpc == QLatin1String(info::_rpc)) {
        ViewerFullInfo fi = viewerInfo<ViewerFullInfo>(m);
        fi.viewerVersion = m.dataText(info::viewerVersion);
        fi.workplaceName = m.dataText(info::workplaceName);
        fi.workplaceIdentifier = m.dataText(info::workplaceIdentifier);
        fi.transportName = m.dataText(info::transportName);
        fi.isFullScreenMode = m.dataBool(info::isFullScreenMode);
        Q_EMIT receivedViewerFullInfo(fi);
    } else {
        KSTV_LOG(LOG_WARNING, "UNKNOWN RPC [%s]\n", utf8(m.rpc).constData());
    }
}

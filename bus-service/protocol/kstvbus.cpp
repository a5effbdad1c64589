#include "kstvbus.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

namespace kstv_bus {

QString id;

namespace name {
QString ME;
}

namespace topic {

QString to(const QString &name, const QString &uuid)
{
    if (uuid.isEmpty())
        return QString::fromLatin1(to_all).arg(kstv_bus::id, name);
    return QString::fromLatin1(to_id).arg(kstv_bus::id, name, uuid);
}

QString from(const QString &name, const QString &uuid)
{
    if (uuid.isEmpty())
        return QString::fromLatin1(from_all).arg(kstv_bus::id, name);
    return QString::fromLatin1(from_id).arg(kstv_bus::id, name, uuid);
}

} // namespace topic

QString newId()
{
    return QUuid::createUuid().toString();
}

QString envelope(const QString &fromId, const QString &rpc, const QVariantMap &data,
                 const QString &idReq)
{
    QVariantMap map;
    map.insert(QLatin1String(json::id), newId());
    if (!idReq.isEmpty())
        map.insert(QLatin1String(json::id_req), idReq);
    map.insert(QLatin1String(json::from_name), name::ME);
    map.insert(QLatin1String(json::from_id), fromId);
    map.insert(QLatin1String(json::ret_topic), topic::to(name::ME, fromId));
    map.insert(QLatin1String(json::rpc), rpc);
    map.insert(QLatin1String(json::data), data);
    return QString::fromUtf8(QJsonDocument::fromVariant(map).toJson(QJsonDocument::Compact));
}

bool decode(const QStringList &frames, Message *out)
{
    if (frames.size() != 2)
        return false;
    QJsonDocument doc = QJsonDocument::fromJson(frames.at(1).toUtf8());
    if (doc.isNull())
        return false;
    Message m;
    m.fields = doc.object().toVariantMap();
    m.data = m.fields.value(QLatin1String(json::data)).toMap();
    m.rpc = m.fields.value(QLatin1String(json::rpc)).toString();
    if (out)
        *out = m;
    return true;
}

} // namespace kstv_bus

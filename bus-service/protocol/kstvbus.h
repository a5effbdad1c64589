// The local message bus shared by the client and the viewers: endpoints,
// topics, peer names, the JSON envelope and the remote calls. Both programs
// use this one table.
//
// A bus message is two UTF-8 frames: the topic, then one compact JSON object
// (the envelope). Topics carry the bus id (the login session's id) as their
// first variable segment and end every segment with '/', so that session 2
// never matches as a prefix of session 23.
#ifndef KSTV_BUS_KSTVBUS_H
#define KSTV_BUS_KSTVBUS_H

#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace kstv_bus {

// The bus id of this program: the session id as decimal text; empty until
// the bus object has worked it out.
extern QString id;

namespace socket {
// The bus service's XPUB socket; peers connect their SUB socket here.
constexpr const char *FrontSub = "tcp://127.0.0.1:24243";
// The bus service's XSUB socket; peers connect their PUB socket here.
constexpr const char *BackPub = "tcp://127.0.0.1:24244";
} // namespace socket

namespace name {
constexpr const char *client = "client";
constexpr const char *viewer = "viewer";
// The running program's own peer name ("client" or "viewer"); set once at
// start-up.
extern QString ME;
} // namespace name

namespace topic {
constexpr const char *to_id = "to/%1/%2/%3/";
constexpr const char *to_all = "to/%1/%2/all/";
constexpr const char *from_id = "from/%1/%2/%3/";
constexpr const char *from_all = "from/%1/%2/all/";
constexpr const char *WELCOME = "welcome/";

// to/<bus id>/<name>/<uuid>/, or to/<bus id>/<name>/all/ for an empty uuid.
QString to(const QString &name, const QString &uuid);
// The same with "from/".
QString from(const QString &name, const QString &uuid);
} // namespace topic

namespace json {
constexpr const char *data = "data";
constexpr const char *from_id = "from_id";
constexpr const char *from_name = "from_name";
constexpr const char *id = "id";
constexpr const char *id_req = "id_req";
constexpr const char *ret_topic = "ret_topic";
constexpr const char *rpc = "rpc";
} // namespace json

namespace rpc {
namespace viewer {
namespace getInfo { constexpr const char *_rpc = "viewer/getInfo"; }
namespace getFullInfo { constexpr const char *_rpc = "viewer/getFullInfo"; }
namespace disconnect { constexpr const char *_rpc = "viewer/disconnect"; }
namespace switchToFullScreen { constexpr const char *_rpc = "viewer/switchToFullScreen"; }
namespace switchToWindowMode { constexpr const char *_rpc = "viewer/switchToWindowMode"; }
namespace retInfo {
constexpr const char *_rpc = "viewer/retInfo";
constexpr const char *serverUrl = "serverUrl";
constexpr const char *workplaceID = "workplaceID";
constexpr const char *connectedUser = "connectedUser";
constexpr const char *transportID = "transportID";
} // namespace retInfo
namespace retFullInfo {
constexpr const char *_rpc = "viewer/retFullInfo";
constexpr const char *serverUrl = "serverUrl";
constexpr const char *workplaceID = "workplaceID";
constexpr const char *connectedUser = "connectedUser";
constexpr const char *transportID = "transportID";
constexpr const char *viewerVersion = "viewerVersion";
constexpr const char *workplaceName = "workplaceName";
constexpr const char *workplaceIdentifier = "workplaceIdentifier";
constexpr const char *transportName = "transportName";
constexpr const char *isFullScreenMode = "isFullScreenMode";
} // namespace retFullInfo
} // namespace viewer
namespace all {
namespace bye { constexpr const char *_rpc = "all/bye"; }
} // namespace all
} // namespace rpc

// A fresh peer or message id: QUuid's default text form, with braces.
QString newId();

// The envelope of one outgoing message, as compact JSON with sorted keys.
// "id_req" is written only when not empty; "ret_topic" is to(ME, fromId).
QString envelope(const QString &fromId, const QString &rpc, const QVariantMap &data,
                 const QString &idReq = QString());

// One received message, decoded.
struct Message {
    QVariantMap fields;  // the whole envelope
    QVariantMap data;    // its "data" member (empty when missing or not an object)
    QString rpc;         // its "rpc" member as text (empty when missing)

    // A member of the envelope or of "data" as text; empty when missing.
    // Non-text values read the way QVariant converts them.
    QString field(const char *key) const { return fields.value(QLatin1String(key)).toString(); }
    QString dataText(const char *key) const { return data.value(QLatin1String(key)).toString(); }
    bool dataBool(const char *key) const { return data.value(QLatin1String(key)).toBool(); }
};

// True when some JSON object in the text names a member twice (names
// compared after unescaping). Tolerates text that is not JSON.
bool hasDuplicateMembers(const QByteArray &json);

// Decodes a received message. False (and `out` untouched) unless it has
// exactly two frames and the second parses as a JSON document without
// repeated member names (logged).
bool decode(const QStringList &frames, Message *out);

} // namespace kstv_bus

#endif

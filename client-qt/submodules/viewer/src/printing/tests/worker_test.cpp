// The print worker against a guest stub: frames in (whole, split, joined,
// bad), status messages and answers out, and a print reaching a CUPS queue.
#include "cupsd_support.h"
#include "printworker.h"
#include "printprotocoljsonmsg.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

QByteArray frameOf(const QJsonObject &msg, uint16_t type = 4)
{
    const QByteArray p = PrintProtocolJsonMsg::toRawData(msg);
    QByteArray f("KSTV");
    f.append(char(type >> 8)).append(char(type));
    const uint32_t n = uint32_t(p.size());
    f.append(char(n >> 24)).append(char(n >> 16)).append(char(n >> 8)).append(char(n));
    return f + p + QByteArray("\0\0\n", 3);
}

QJsonObject msg(const char *method, const char *type, const QJsonObject &data = QJsonObject(), bool withData = false)
{
    QJsonObject o{{QStringLiteral("method"), QLatin1String(method)}, {QStringLiteral("type"), QLatin1String(type)},
                  {QStringLiteral("context"), QStringLiteral("cups")}};
    if (withData || !data.isEmpty())
        o.insert(QStringLiteral("data"), data);
    return o;
}

class GuestStub {
public:
    explicit GuestStub(PrintWorker &w) : worker(w)
    {
        QObject::connect(&w, &PrintWorker::sendPrintFrame, [this](void *frame, int size) {
            PrintProtocolFrame f(frame, (unsigned long long)size);   // owns and frees it
            PrintProtocolJsonMsg m(const_cast<void *>(f.getPayload()), f.getLen());
            received.append(m.object());
        });
    }
    void send(const QByteArray &bytes, int chunk = 0)
    {
        if (chunk <= 0)
            chunk = bytes.size();
        for (int i = 0; i < bytes.size(); i += chunk) {
            const QByteArray piece = bytes.mid(i, chunk);
            void *copy = std::malloc(std::size_t(piece.size()));
            std::memcpy(copy, piece.constData(), std::size_t(piece.size()));
            worker.processPrintFrame(copy, piece.size());
        }
        QCoreApplication::processEvents();
    }
    QJsonObject take()
    {
        QElapsedTimer t;
        t.start();
        while (received.isEmpty() && t.elapsed() < 20000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return received.isEmpty() ? QJsonObject() : received.takeFirst();
    }
    PrintWorker &worker;
    QList<QJsonObject> received;
};

QPair<int, QString> status(const QJsonObject &m)
{
    const QJsonObject d = m.value(QStringLiteral("data")).toObject();
    return {d.value(QStringLiteral("code")).toInt(), d.value(QStringLiteral("text")).toString()};
}

QJsonObject announce(const QString &id, int size, int mss, const QString &printer, int copies = 2)
{
    return QJsonObject{{QStringLiteral("id"), id},
                       {QStringLiteral("size"), size},
                       {QStringLiteral("name"), QStringLiteral("doc.ps")},
                       {QStringLiteral("mss"), mss},
                       {QStringLiteral("mimetype"), QStringLiteral("application/postscript")},
                       {QStringLiteral("meta"), QJsonObject{{QStringLiteral("device-id"), PrintProtocolActionsHelper::deviceId(printer)},
                                                            {QStringLiteral("copies"), copies},
                                                            {QStringLiteral("title"), QStringLiteral("Job")}}}};
}

} // namespace

TEST(PrintWorker, StatusTable)
{
    int argc = 1;
    char name[] = "t";
    char *argv[] = {name};
    QCoreApplication app(argc, argv);
    PrintWorker worker;
    GuestStub guest(worker);
    const QJsonObject anEmpty;
    struct Case {
        const char *what;
        QByteArray bytes;
        int code;
        QString text;
    } cases[] = {
        {"type 0 frame", frameOf(msg("discovery", "request"), 0), 500, QStringLiteral("Frame type is not supported yet")},
        {"no magic", QByteArray("XXXXXXXXXXXXXXXXXX\n"), 400, QStringLiteral("Frame is not valid: SOF value is invalid")},
        {"bad check", frameOf(msg("discovery", "request")).replace(QByteArray("\0\0\n", 3), QByteArray("\0\1\n", 3)), 400,
         QStringLiteral("Frame is not valid: crc value is invalid")},
        {"discovery response", frameOf(msg("discovery", "response")), 400,
         QStringLiteral("Inappropriate message type to discovery method")},
        {"sendfile without meta", frameOf(msg("sendfile", "notification", QJsonObject{{QStringLiteral("id"), 1}})), 400,
         QStringLiteral("Send file message data object is not valid")},
        {"sendfile request", frameOf(msg("sendfile", "request")), 400, QStringLiteral("Inappropriate message type to send file method")},
        {"piece of unknown id", frameOf(msg("sendfile", "response", QJsonObject{{QStringLiteral("id"), QStringLiteral("q")},
                                                                                 {QStringLiteral("offset"), 0},
                                                                                 {QStringLiteral("size"), 1},
                                                                                 {QStringLiteral("chunk"), QStringLiteral("QQ==")}})),
         400, QStringLiteral("Send file id is not found (id:q)")},
        {"message info", frameOf(msg("message", "info")), 400, QStringLiteral("Inappropriate message type to message method")},
        {"error without code", frameOf(msg("message", "error", QJsonObject{{QStringLiteral("text"), QStringLiteral("t")}})), 400,
         QStringLiteral("Error message data object is not valid")},
        {"not json", QByteArray("KSTV\0\4\0\0\0\4!!!!\0\0\n", 17), 400,
         QStringLiteral("JSON message is not valid: Error while converting data to JSON object (illegal value)")},
    };
    for (const Case &c : cases) {
        guest.send(c.bytes);
        const QJsonObject m = guest.take();
        EXPECT_EQ(status(m), qMakePair(c.code, c.text)) << c.what;
        EXPECT_EQ(m.value(QStringLiteral("type")).toString(), c.code > 399 ? QStringLiteral("error") : QStringLiteral("info"));
        EXPECT_EQ(m.value(QStringLiteral("method")).toString(), QStringLiteral("message"));
        EXPECT_TRUE(guest.received.isEmpty()) << c.what;
    }
    // Silent cases: an unknown method name, a valid error report.
    guest.send(frameOf(msg("bogus", "request")));
    guest.send(frameOf(msg("message", "error", QJsonObject{{QStringLiteral("text"), QStringLiteral("t")}, {QStringLiteral("code"), 3}})));
    QCoreApplication::processEvents();
    EXPECT_TRUE(guest.received.isEmpty());
}

TEST(PrintWorker, DiscoveryAndPrintOverSplitFrames)
{
    int argc = 1;
    char name[] = "t";
    char *argv[] = {name};
    QCoreApplication app(argc, argv);
    PrivateCupsd cupsd;
    ASSERT_TRUE(cupsd.ok());
    ASSERT_TRUE(cupsd.addQueue("Office"));
    ASSERT_TRUE(cupsd.addQueue("Hidden"));
    PrintWorker worker;
    auto storage = QSharedPointer<PrinterStorage>::create(PrinterStorage::PerPrinter);
    storage->update({{QStringLiteral("Hidden"), false}});
    worker.setStorage(storage);
    GuestStub guest(worker);

    // Discovery split into 3-byte events, with two frames joined in one stream.
    guest.send(frameOf(msg("discovery", "request")) + frameOf(msg("discovery", "request")), 3);
    for (int i = 0; i < 2; ++i) {
        const QJsonObject r = guest.take();
        EXPECT_EQ(r.value(QStringLiteral("type")).toString(), QStringLiteral("response"));
        const QJsonArray devices = r.value(QStringLiteral("data")).toObject().value(QStringLiteral("devices")).toArray();
        ASSERT_EQ(devices.size(), 1);
        EXPECT_EQ(devices[0].toObject().value(QStringLiteral("name")).toString(), QStringLiteral("Office"));
    }

    const QByteArray ps("%!PS\n/Helvetica findfont 24 scalefont setfont 72 700 moveto (Guest page text) show showpage\n");
    for (int chunkEvent : {0, 5}) {
        const QString id = QStringLiteral("j%1").arg(chunkEvent);
        guest.send(frameOf(msg("sendfile", "notification", announce(id, ps.size(), 16, QStringLiteral("Office"), 3))), chunkEvent);
        guest.send(frameOf(msg("sendfile", "notification", announce(id, ps.size(), 16, QStringLiteral("Office")))));
        QJsonObject first = guest.take();
        QJsonObject dup = guest.take();
        if (first.value(QStringLiteral("method")).toString() == QStringLiteral("message"))
            std::swap(first, dup);
        EXPECT_EQ(status(dup), qMakePair(500, QStringLiteral("Send file id already exists (id:%1)").arg(id)));
        QJsonObject req = first;
        for (;;) {
            ASSERT_EQ(req.value(QStringLiteral("method")).toString(), QStringLiteral("sendfile"));
            const QJsonObject d = req.value(QStringLiteral("data")).toObject();
            const int off = d.value(QStringLiteral("offset")).toInt(), n = d.value(QStringLiteral("size")).toInt();
            guest.send(frameOf(msg("sendfile", "response",
                                   QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("offset"), off},
                                               {QStringLiteral("size"), n},
                                               {QStringLiteral("chunk"), QString::fromLatin1(ps.mid(off, n).toBase64())}})),
                       chunkEvent);
            req = guest.take();
            if (req.value(QStringLiteral("method")).toString() == QStringLiteral("message"))
                break;
        }
        EXPECT_EQ(status(req), qMakePair(200, QStringLiteral("OK Print job was added successfully (id:%1)").arg(id)));
        EXPECT_EQ(req.value(QStringLiteral("type")).toString(), QStringLiteral("info"));
        EXPECT_FALSE(worker.downloader()->contains(id));
    }
    std::string copies;
    const std::string spooled = cupsd.waitJob(2, &copies);
    EXPECT_EQ(spooled.compare(0, 5, "%PDF-"), 0);
    EXPECT_EQ(copies, "3\n");

    // A bad piece ends the transfer with status 13.
    guest.send(frameOf(msg("sendfile", "notification", announce(QStringLiteral("b"), 100, 10, QStringLiteral("Office")))));
    guest.take();
    guest.send(frameOf(msg("sendfile", "response", QJsonObject{{QStringLiteral("id"), QStringLiteral("b")}, {QStringLiteral("offset"), 5},
                                                               {QStringLiteral("size"), 10}, {QStringLiteral("chunk"), QStringLiteral("QQ==")}})));
    EXPECT_EQ(status(guest.take()), qMakePair(500, QStringLiteral("Error while downloading file to print: File offset is invalid 5 0")));
    QCoreApplication::processEvents();
    EXPECT_FALSE(worker.downloader()->contains(QStringLiteral("b")));
}

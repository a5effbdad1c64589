// The print worker against a guest stub: frames in (whole, split, joined,
// bad), status messages and answers out, and a print reaching a CUPS queue.
#include "cupsd_support.h"
#include "printerport_support.h"
#include "session_support.h"
#include "printworker.h"
#include "spiceprintmanager.h"
#include "printprotocoljsonmsg.h"
#include "qspiceportchannel.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutex>
#include <QSemaphore>
#include <QThread>
#include <gtest/gtest.h>
#include <testkit/skip.h>

#include <spice-client.h>

#include <cups/cups.h>
#include <liblog/log.h>

#include <QDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

// Status pairs print as "code text" in failure messages.
void PrintTo(const QPair<int, QString> &status, std::ostream *os)
{
    *os << status.first << " " << status.second.toStdString();
}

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


// Answers the worker's piece requests from @p file, starting with @p req,
// until something else comes; returns that (the status ending the transfer).
// The largest piece asked for goes to @p largest when given.
QJsonObject serveFile(GuestStub &guest, const QString &id, const QByteArray &file, QJsonObject req,
                      int *largest = nullptr)
{
    while (req.value(QStringLiteral("method")).toString() == QStringLiteral("sendfile")) {
        const QJsonObject d = req.value(QStringLiteral("data")).toObject();
        const int off = d.value(QStringLiteral("offset")).toInt(), n = d.value(QStringLiteral("size")).toInt();
        if (largest)
            *largest = qMax(*largest, n);
        guest.send(frameOf(msg("sendfile", "response",
                               QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("offset"), off},
                                           {QStringLiteral("size"), n},
                                           {QStringLiteral("chunk"), QString::fromLatin1(file.mid(off, n).toBase64())}})));
        req = guest.take();
    }
    return req;
}

// Announces a whole file as the guest would, allowing pieces of @p mss
// bytes, and serves it.
QJsonObject printThrough(GuestStub &guest, const QString &id, const QByteArray &file, const QString &printer,
                         int mss = 4096, int *largest = nullptr)
{
    guest.send(frameOf(msg("sendfile", "notification", announce(id, file.size(), mss, printer))));
    return serveFile(guest, id, file, guest.take(), largest);
}

// The text of a spooled PDF job.
std::string pdfText(const std::string &pdf)
{
    testkit::TempDir tmp;
    testkit::writeFile(tmp.file("job.pdf"), pdf);
    std::string text;
    testkit::runProgram({"pdftotext", tmp.file("job.pdf"), "-"}, &text);
    return text;
}

/**
 * A print server on a loopback port that passes each connection on to
 * @p target (a port; 0 for none) until silenced; from then on, and always
 * without a target, it accepts connections and reads them but never answers.
 */
class PrintServerGate {
public:
    explicit PrintServerGate(int target = 0) : m_target(target)
    {
        m_listener = session_test::listenOnLoopback(&m_port, 16);
        m_thread = std::thread([this] { run(); });
    }
    ~PrintServerGate()
    {
        m_stop = true;
        m_thread.join();
        for (const auto &link : m_links) {
            ::close(link.first);
            if (link.second >= 0)
                ::close(link.second);
        }
        ::close(m_listener);
    }
    std::string server() const { return "127.0.0.1:" + std::to_string(m_port); }
    void silence() { m_silent = true; }
    /** Bytes that reached the gate on connections it does not answer. */
    qint64 unanswered() const { return m_unanswered; }

private:
    void run()
    {
        while (!m_stop) {
            std::vector<pollfd> fds{{m_listener, POLLIN, 0}};
            for (const auto &link : m_links) {
                fds.push_back({link.first, POLLIN, 0});
                if (link.second >= 0)
                    fds.push_back({link.second, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), 50) <= 0)
                continue;
            if (fds[0].revents & POLLIN) {
                const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0)
                    m_links.push_back({client, m_silent || m_target == 0 ? -1 : testkit::connectLoopback(m_target)});
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                for (auto &link : m_links) {
                    if (link.first != fds[i].fd && link.second != fds[i].fd)
                        continue;
                    char buf[65536];
                    const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                    if (n <= 0) {
                        // One end closed: so does the other.
                        ::close(link.first);
                        if (link.second >= 0)
                            ::close(link.second);
                        link = {-1, -1};
                        break;
                    }
                    if (link.second < 0)
                        m_unanswered += n;
                    else
                        writeAll(fds[i].fd == link.first ? link.second : link.first, buf, std::size_t(n));
                    break;
                }
            }
            m_links.erase(std::remove_if(m_links.begin(), m_links.end(),
                                         [](const std::pair<int, int> &link) { return link.first < 0; }),
                          m_links.end());
        }
    }
    static void writeAll(int fd, const char *p, std::size_t n)
    {
        while (n > 0) {
            const ssize_t w = ::write(fd, p, n);
            if (w <= 0)
                return;
            p += w;
            n -= std::size_t(w);
        }
    }

    int m_target;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_silent{false};
    std::atomic<qint64> m_unanswered{0};
    std::vector<std::pair<int, int>> m_links;
    std::thread m_thread;
};

// Processes started by this process and still there (zombies included).
int childProcesses()
{
    int n = 0;
    for (const QString &task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile f(QStringLiteral("/proc/self/task/%1/children").arg(task));
        if (f.open(QIODevice::ReadOnly))
            n += QString::fromLatin1(f.readAll()).split(QLatin1Char(' '), Qt::SkipEmptyParts).size();
    }
    return n;
}

const QByteArray kEndless("%!PS\n{ 1 pop } loop\n");
const QByteArray kPage("%!PS\n/Helvetica findfont 24 scalefont setfont 72 700 moveto (After the loop) show showpage\n");

// The guest announces, through @p deliver, a document that keeps Ghostscript
// busy for ever for the queue "Office" and sends it whole (the first piece
// request asks for the whole file: mss covers it); true once its conversion
// runs, as one child process more than @p before.
bool startEndlessConversion(const std::function<void(const QByteArray &)> &deliver, int before)
{
    deliver(frameOf(msg("sendfile", "notification", announce(QStringLiteral("loop"), kEndless.size(), 4096, QStringLiteral("Office")))));
    deliver(frameOf(msg("sendfile", "response",
                        QJsonObject{{QStringLiteral("id"), QStringLiteral("loop")}, {QStringLiteral("offset"), 0},
                                    {QStringLiteral("size"), kEndless.size()},
                                    {QStringLiteral("chunk"), QString::fromLatin1(kEndless.toBase64())}})));
    QElapsedTimer timer;
    timer.start();
    while (childProcesses() == before && timer.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return childProcesses() == before + 1;
}

// A Qt application and a private cupsd; each test adds its queues.
// What a manager's worker answers, caught on the worker's thread in place of
// the printer port the manager would send it to.
class CaughtAnswers {
public:
    explicit CaughtAnswers(SpicePrintManager &manager)
    {
        QObject::disconnect(manager.worker(), &PrintWorker::sendPrintFrame, &manager, nullptr);
        auto take = [this](void *frame, int size) {
            PrintProtocolFrame f(frame, (unsigned long long)size);   // owns and frees it
            PrintProtocolJsonMsg m(const_cast<void *>(f.getPayload()), f.getLen());
            QMutexLocker lock(&mutex);
            received.append(m.object());
        };
        m_connection = QObject::connect(manager.worker(), &PrintWorker::sendPrintFrame, manager.worker(), take,
                                        Qt::DirectConnection);
    }
    ~CaughtAnswers() { QObject::disconnect(m_connection); }
    CaughtAnswers(const CaughtAnswers &) = delete;
    CaughtAnswers &operator=(const CaughtAnswers &) = delete;

    QMutex mutex;
    QList<QJsonObject> received;   // under mutex

private:
    QMetaObject::Connection m_connection;
};

// The application object a case runs with, made from a one-word command line.
struct CaseApplication {
    int argc = 1;
    char name[2] = "t";
    char *argv[1] = {name};
    QCoreApplication app{argc, argv};
};

class WorkerOnCups : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(cupsd.ok()); }
    CaseApplication application;
    PrivateCupsd cupsd;
};

// The worker against a print server that accepts connections and never answers.
class PrintWorkerSilentServer : public WorkerOnCups {};

} // namespace

TEST(PrintWorker, StatusTable)
{
    CaseApplication application;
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
        {"hostile announced size", frameOf(msg("sendfile", "notification", announce(QStringLiteral("h"), INT_MAX, 65536, QStringLiteral("Office")))),
         400, QStringLiteral("Send file message data object is not valid : file size is too large")},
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

TEST_F(WorkerOnCups, DiscoveryAndPrintOverSplitFrames)
{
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

// Printers that the policy or the user turned off: discovery offers none, and
// a job sent to one anyway (by its device id) is refused as for an unknown
// printer; nothing reaches the print queue.
TEST_F(WorkerOnCups, NoJobForAPrinterTurnedOff)
{
    ASSERT_TRUE(cupsd.addQueue("Office"));
    ASSERT_TRUE(cupsd.addQueue("Lab"));
    auto byUser = QSharedPointer<PrinterStorage>::create(PrinterStorage::PerPrinter);
    byUser->update({{QStringLiteral("Office"), false}, {QStringLiteral("Lab"), false}});
    const struct {
        const char *what;
        QSharedPointer<PrinterStorage> storage;
    } cases[] = {
        {"every printer unchecked", byUser},
        {"policy: none", QSharedPointer<PrinterStorage>::create(PrinterStorage::AllDisabled)},
        {"unknown policy", QSharedPointer<PrinterStorage>::create(static_cast<PrinterStorage::EnablePolicy>(7))},
    };
    for (const auto &c : cases) {
        PrintWorker worker;
        worker.setStorage(c.storage);
        GuestStub guest(worker);
        guest.send(frameOf(msg("discovery", "request")));
        const QJsonObject r = guest.take();
        EXPECT_EQ(r.value(QStringLiteral("type")).toString(), QStringLiteral("response")) << c.what;
        EXPECT_TRUE(r.value(QStringLiteral("data")).toObject().value(QStringLiteral("devices")).toArray().isEmpty()) << c.what;
        guest.send(frameOf(msg("sendfile", "notification", announce(QStringLiteral("j"), kPage.size(), 4096, QStringLiteral("Office")))));
        EXPECT_EQ(status(guest.take()),
                  qMakePair(400, QStringLiteral("Send file message data object is not valid : printer is not found")))
            << c.what;
        EXPECT_FALSE(worker.downloader()->contains(QStringLiteral("j"))) << c.what;
    }

    // Turned off while the file came in: the finished download is not printed.
    PrintWorker worker;
    auto storage = QSharedPointer<PrinterStorage>::create(PrinterStorage::PerPrinter);
    worker.setStorage(storage);
    GuestStub guest(worker);
    guest.send(frameOf(msg("sendfile", "notification", announce(QStringLiteral("late"), kPage.size(), 8, QStringLiteral("Lab")))));
    const QJsonObject first = guest.take();
    ASSERT_EQ(first.value(QStringLiteral("method")).toString(), QStringLiteral("sendfile"));
    storage->update({{QStringLiteral("Lab"), false}});
    const QJsonObject req = serveFile(guest, QStringLiteral("late"), kPage, first);
    EXPECT_EQ(status(req), qMakePair(500, QStringLiteral("Error while printing: printer is not found")));
    EXPECT_EQ(cupsd.jobCount(), 0);
}

// The printers a discovery answer offers, by name.
QStringList offeredNames(const QJsonObject &answer)
{
    QStringList names;
    for (const QJsonValue &d : answer.value(QStringLiteral("data")).toObject().value(QStringLiteral("devices")).toArray())
        names.append(d.toObject().value(QStringLiteral("name")).toString());
    names.sort();
    return names;
}

// The user withdraws "Office"; its queue is deleted and added again on the
// print server, with the guest asking for the printers in between: "Office"
// stays withdrawn, and a job sent to it anyway does not reach the queue. A
// printer never seen before is offered, and so is an offered one that went
// away and came back.
TEST_F(WorkerOnCups, AWithdrawnPrinterStaysWithdrawnWhenItsQueueComesBack)
{
    ASSERT_TRUE(cupsd.addQueue("Office"));
    ASSERT_TRUE(cupsd.addQueue("Lab"));
    auto storage = QSharedPointer<PrinterStorage>::create(PrinterStorage::PerPrinter);
    PrintWorker worker;
    worker.setStorage(storage);
    GuestStub guest(worker);
    auto discovery = [&guest] {
        guest.send(frameOf(msg("discovery", "request")));
        return offeredNames(guest.take());
    };
    ASSERT_EQ(discovery(), (QStringList{QStringLiteral("Lab"), QStringLiteral("Office")}));
    // The printers dialog's answer: Office unchecked.
    storage->update({{QStringLiteral("Lab"), true}, {QStringLiteral("Office"), false}});
    EXPECT_EQ(discovery(), QStringList{QStringLiteral("Lab")});

    // A listing without Office, then one with it again and a new printer.
    ASSERT_TRUE(cupsd.removeQueue("Office"));
    EXPECT_EQ(discovery(), QStringList{QStringLiteral("Lab")});
    ASSERT_TRUE(cupsd.addQueue("Office"));
    ASSERT_TRUE(cupsd.addQueue("Annex"));
    EXPECT_EQ(discovery(), (QStringList{QStringLiteral("Annex"), QStringLiteral("Lab")}));
    const QVector<QPair<QString, bool>> shown{
        {QStringLiteral("Annex"), true}, {QStringLiteral("Lab"), true}, {QStringLiteral("Office"), false}};
    EXPECT_EQ(storage->toVector(), shown);

    guest.send(frameOf(msg("sendfile", "notification", announce(QStringLiteral("w"), kPage.size(), 4096, QStringLiteral("Office")))));
    EXPECT_EQ(status(guest.take()),
              qMakePair(400, QStringLiteral("Send file message data object is not valid : printer is not found")));
    EXPECT_FALSE(worker.downloader()->contains(QStringLiteral("w")));
    EXPECT_EQ(cupsd.jobCount(), 0);
    // The new printer takes a job.
    EXPECT_EQ(status(printThrough(guest, QStringLiteral("n"), kPage, QStringLiteral("Annex"))),
              qMakePair(200, QStringLiteral("OK Print job was added successfully (id:n)")));
    EXPECT_NE(pdfText(cupsd.waitJob(1)).find("After the loop"), std::string::npos);
}

// A document that keeps Ghostscript busy for ever fails at the time limit,
// and the next job prints.
TEST_F(WorkerOnCups, EndlessDocumentFailsAndTheNextJobPrints)
{
    ASSERT_TRUE(cupsd.addQueue("Office"));
    PrintLimits limits;
    // The limit holds for the next job too. Its one page costs Ghostscript
    // about half a second of processor time, some three times that under the
    // sanitizers; a machine loaded eight times over its cores spreads that
    // over some 12 s, and 30 s leaves room beyond.
    limits.conversionTime = std::chrono::seconds(30);
    PrintWorker worker(limits);
    worker.setStorage(QSharedPointer<PrinterStorage>::create(PrinterStorage::PerPrinter));
    GuestStub guest(worker);
    EXPECT_EQ(status(printThrough(guest, QStringLiteral("loop"), kEndless, QStringLiteral("Office"))),
              qMakePair(500, QStringLiteral("Error while printing: Ghostscript conversion took longer than 30 s. Print job canceled.")));
    EXPECT_FALSE(worker.downloader()->contains(QStringLiteral("loop")));
    EXPECT_EQ(status(printThrough(guest, QStringLiteral("next"), kPage, QStringLiteral("Office"))),
              qMakePair(200, QStringLiteral("OK Print job was added successfully (id:next)")));
    const std::string spooled = cupsd.waitJob(1);
    ASSERT_EQ(spooled.compare(0, 5, "%PDF-"), 0);
    testkit::TempDir tmp;
    testkit::writeFile(tmp.file("job.pdf"), spooled);
    std::string text;
    ASSERT_EQ(testkit::runProgram({"pdftotext", tmp.file("job.pdf"), "-"}, &text), 0);
    EXPECT_NE(text.find("After the loop"), std::string::npos) << text;
}

// A document that keeps taking memory fails at the conversion's memory
// bound, long before the time limit, and the next job prints.
TEST_F(WorkerOnCups, MemoryHungryDocumentFailsAndTheNextJobPrints)
{
#if defined(__has_feature)
#if __has_feature(address_sanitizer) // clang says so here, gcc below
#define KSTV_UNDER_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(KSTV_UNDER_ADDRESS_SANITIZER)
    // The conversion's child inherits AddressSanitizer's allocator, which
    // ends the process on a failed allocation instead of returning null.
    TESTKIT_SKIP_ON_PURPOSE() << "a memory bound cannot be reached under AddressSanitizer";
#endif
    ASSERT_TRUE(cupsd.addQueue("Office"));
    PrintLimits limits;
    limits.conversionMemory = qint64(256) << 20;
    PrintWorker worker(limits);
    worker.setStorage(QSharedPointer<PrinterStorage>::create(PrinterStorage::PerPrinter));
    GuestStub guest(worker);
    const QByteArray hog("%!PS\n/a [] def { /a [ a 200000 string ] def } loop\n");
    EXPECT_EQ(status(printThrough(guest, QStringLiteral("hog"), hog, QStringLiteral("Office"))),
              qMakePair(500, QStringLiteral("Error while printing: Ghostscript conversion needed more than 256 MiB of memory. "
                                            "Print job canceled.")));
    EXPECT_FALSE(worker.downloader()->contains(QStringLiteral("hog")));
    EXPECT_EQ(status(printThrough(guest, QStringLiteral("next"), kPage, QStringLiteral("Office"))),
              qMakePair(200, QStringLiteral("OK Print job was added successfully (id:next)")));
    const std::string text = pdfText(cupsd.waitJob(1));
    EXPECT_NE(text.find("After the loop"), std::string::npos) << text;
}

// A guest that allows pieces as large as its whole 50 MiB file is asked for
// pieces whose answers fit in a frame, and the job prints.
TEST_F(WorkerOnCups, FileAnnouncedWithAHugeSegmentSizePrints)
{
    ASSERT_TRUE(cupsd.addQueue("Office"));
    PrintWorker worker;
    worker.setStorage(QSharedPointer<PrinterStorage>::create(PrinterStorage::PerPrinter));
    GuestStub guest(worker);
    const QByteArray page("/Helvetica findfont 24 scalefont setfont 72 700 moveto (Fifty megabytes) show showpage\n");
    const QByteArray comment = "%" + QByteArray(98, 'x') + "\n";
    QByteArray doc("%!PS\n");
    doc.reserve(50 << 20);
    while (doc.size() + comment.size() + page.size() <= (50 << 20))
        doc += comment;
    doc += page;
    int largest = 0;
    EXPECT_EQ(status(printThrough(guest, QStringLiteral("big"), doc, QStringLiteral("Office"), doc.size(), &largest)),
              qMakePair(200, QStringLiteral("OK Print job was added successfully (id:big)")));
    EXPECT_LE(largest, 16 << 20);
    const std::string text = pdfText(cupsd.waitJob(1));
    EXPECT_NE(text.find("Fifty megabytes"), std::string::npos) << text;
}

// Ending the session while the worker waits for a print server that accepts
// connections and never answers, first in a listing, then in a job's
// submission: the session ends within a few seconds, and no job is made.
TEST_F(PrintWorkerSilentServer, EndingTheSessionAbandonsTheServersCalls)
{
    ASSERT_TRUE(cupsd.addQueue("Office"));
    const int cupsdPort = std::stoi(cupsd.server().substr(cupsd.server().rfind(':') + 1));

    struct Case {
        const char *what;
        bool listing;   // else a job's submission
    } cases[] = {{"listing", true}, {"job", false}};
    for (const Case &c : cases) {
        PrintServerGate gate(c.listing ? 0 : cupsdPort);
        // The worker's thread takes the server from the environment.
        setenv("CUPS_SERVER", gate.server().c_str(), 1);
        auto manager = std::make_unique<SpicePrintManager>();
        CaughtAnswers answers(*manager);
        QMutex &mutex = answers.mutex;
        QList<QJsonObject> &received = answers.received;
        PrinterPort port(*manager);
        auto deliver = [&port](const QByteArray &bytes) { port.deliver(bytes); };
        if (c.listing) {
            deliver(frameOf(msg("discovery", "request")));
        } else {
            deliver(frameOf(msg("sendfile", "notification", announce(QStringLiteral("j"), kPage.size(), 4096, QStringLiteral("Office")))));
            ASSERT_TRUE(testkit::waitUntil([&] {
                QMutexLocker lock(&mutex);
                return !received.isEmpty();
            }, std::chrono::seconds(30)));
            ASSERT_EQ(received.value(0).value(QStringLiteral("method")).toString(), QStringLiteral("sendfile"))
                << "the printer is offered through the open gate";
            gate.silence();
            deliver(frameOf(msg("sendfile", "response",
                                QJsonObject{{QStringLiteral("id"), QStringLiteral("j")}, {QStringLiteral("offset"), 0},
                                            {QStringLiteral("size"), kPage.size()},
                                            {QStringLiteral("chunk"), QString::fromLatin1(kPage.toBase64())}})));
        }
        // The worker's request reached the server, which does not answer.
        ASSERT_TRUE(testkit::waitUntil([&] { return gate.unanswered() > 0; }, std::chrono::seconds(60))) << c.what << " " << [&] {
            QMutexLocker lock(&mutex);
            std::string all;
            for (const auto &m : received)
                all += QJsonDocument(m).toJson(QJsonDocument::Compact).toStdString() + "\n";
            return all;
        }();
        QElapsedTimer timer;
        timer.start();
        manager.reset();
        EXPECT_LT(timer.elapsed(), 5000) << c.what;
        setenv("CUPS_SERVER", cupsd.server().c_str(), 1);
    }
    EXPECT_EQ(cupsd.jobCount(), 0);
}

// The print server is busy, not dead (its process stopped), while a job is
// submitted, and the submission is abandoned: the session ends, or the
// stall bound passes. Once the server goes on and has dealt with everything
// that reached it, no job of the submission waits in the queue: the job is
// not there, or it printed whole.
//
// Before the submission reaches the server the document is converted, which
// a loaded machine can stretch well past a minute; and a conversion cut at
// its own limit, or a connection the stopped server's system does not take
// within the stall bound, fails the job before anything reached the server.
// Both orders are sound and each is held to its own outcome: the guest is
// told the job failed, and what did not reach the server leaves nothing in
// its queue. The waits last as long as the product may take to answer.
TEST_F(WorkerOnCups, AnAbandonedSubmissionLeavesNoJobWaiting)
{
    ASSERT_TRUE(cupsd.addQueue("Office"));
    const struct {
        const char *what;
        bool sessionEnds;   // else the stall bound passes
    } cases[] = {{"the session ends", true}, {"the stall bound passes", false}};
    for (const auto &c : cases) {
        PrintLimits limits;
        limits.printServerStall = c.sessionEnds ? std::chrono::seconds(30) : std::chrono::seconds(2);
        // The product answers the guest within the conversion's limit and the
        // stall bound (or puts the submission in the server's socket before);
        // the minute beyond them is the test's room for a loaded machine.
        const auto answerBound = limits.conversionTime + limits.printServerStall + std::chrono::seconds(60);
        const int jobsBefore = int(cupsd.jobs().size());
        auto manager = std::make_unique<SpicePrintManager>(limits);
        auto answers = std::make_unique<CaughtAnswers>(*manager);
        auto find = [&answers](const std::function<bool(const QJsonObject &)> &want) {
            QMutexLocker lock(&answers->mutex);
            for (const QJsonObject &m : answers->received)
                if (want(m))
                    return m;
            return QJsonObject();
        };
        auto first = [&find, answerBound](const std::function<bool(const QJsonObject &)> &want) {
            QJsonObject found;
            testkit::waitUntil([&] { return !(found = find(want)).isEmpty(); }, answerBound);
            return found;
        };
        auto failed = [](const QJsonObject &m) { return status(m).first == 500; };
        PrinterPort port(*manager);
        auto deliver = [&port](const QByteArray &bytes) { port.deliver(bytes); };
        deliver(frameOf(msg("sendfile", "notification", announce(QStringLiteral("a"), kPage.size(), 4096, QStringLiteral("Office")))));
        ASSERT_EQ(first([](const QJsonObject &m) { return !m.isEmpty(); }).value(QStringLiteral("method")).toString(),
                  QStringLiteral("sendfile")) << c.what;
        ASSERT_TRUE(cupsd.pause());
        deliver(frameOf(msg("sendfile", "response",
                            QJsonObject{{QStringLiteral("id"), QStringLiteral("a")}, {QStringLiteral("offset"), 0},
                                        {QStringLiteral("size"), kPage.size()},
                                        {QStringLiteral("chunk"), QString::fromLatin1(kPage.toBase64())}})));
        // The submission reaches the stopped server (its bytes stay unread
        // there while it is stopped, the client gone or not), or the guest is
        // told of a failure before it did.
        bool reached = false;
        const bool settled = testkit::waitUntil([&] {
            reached = cupsd.connectionsWithUnreadBytes() > 0;
            return reached || !find(failed).isEmpty();
        }, answerBound);
        reached = reached || cupsd.connectionsWithUnreadBytes() > 0;
        if (c.sessionEnds && reached) {
            manager.reset();
        } else if (settled) {
            const QJsonObject failure = first(failed);
            EXPECT_TRUE(status(failure).second.startsWith(QStringLiteral("Error while printing: ")))
                << c.what << ": " << status(failure).second.toStdString();
        }
        ASSERT_TRUE(cupsd.resume());
        ASSERT_TRUE(settled) << c.what << ": neither did the submission reach the server nor the guest hear of a failure";
        // The server has read and ended every connection that reached it.
        ASSERT_TRUE(testkit::waitUntil([&] { return cupsd.connectionsPending() == 0; }, std::chrono::seconds(60))) << c.what;
        answers.reset();
        manager.reset();
        const auto jobs = cupsd.jobs();
        if (!reached)
            EXPECT_EQ(int(jobs.size()), jobsBefore) << c.what << ": a submission that never reached the server made a job";
        for (const auto &job : jobs) {
            int state = job.second;
            testkit::waitUntil([&] {
                for (const auto &now : cupsd.jobs())
                    if (now.first == job.first)
                        state = now.second;
                return state >= IPP_JSTATE_CANCELED;
            }, std::chrono::seconds(60));
            EXPECT_EQ(state, int(IPP_JSTATE_COMPLETED)) << c.what << ": job " << job.first;
            if (state == IPP_JSTATE_COMPLETED)
                EXPECT_NE(pdfText(cupsd.waitJob(job.first)).find("After the loop"), std::string::npos) << c.what;
        }
    }
}

// The worker's thread still busy, past the manager's bound, with something
// that does not heed the stop: the session ends all the same, and the worker
// and its thread go once the thread is done.
TEST(PrintManagerEnd, AWorkerBusyPastTheBoundEndsOnItsOwn)
{
    CaseApplication application;
    auto manager = std::make_unique<SpicePrintManager>();
    std::atomic<bool> workerGone{false}, threadGone{false}, ended{false};
    QObject::connect(manager->worker(), &QObject::destroyed, [&workerGone] { workerGone = true; });
    QObject::connect(manager->worker()->thread(), &QObject::destroyed, [&threadGone] { threadGone = true; });
    QSemaphore busy, release;
    QMetaObject::invokeMethod(manager->worker(), [&] {
        busy.release();
        release.acquire();
    }, Qt::QueuedConnection);
    busy.acquire();
    // Lets the worker go once the session has ended, or, should the end wait
    // for the worker, after a generous while.
    bool releasedAfterTheEnd = false;
    std::thread releaser([&] {
        releasedAfterTheEnd = testkit::waitUntil([&] { return ended.load(); }, std::chrono::seconds(30));
        release.release();
    });
    manager.reset();
    ended = true;
    releaser.join();
    EXPECT_TRUE(releasedAfterTheEnd) << "the session's end waited for the worker";
    QElapsedTimer timer;
    timer.start();
    while (!threadGone && timer.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_TRUE(threadGone);
    EXPECT_TRUE(workerGone);
}

// Ending the session while the worker's thread is inside an endless
// conversion: the conversion is cancelled, the thread ends by itself and no
// Ghostscript process is left.
TEST_F(WorkerOnCups, EndingTheSessionStopsAConversion)
{
    ASSERT_TRUE(cupsd.addQueue("Office"));
    const int before = childProcesses();
    auto manager = std::make_unique<SpicePrintManager>();
    PrinterPort port(*manager);
    auto deliver = [&port](const QByteArray &bytes) { port.deliver(bytes); };
    ASSERT_TRUE(startEndlessConversion(deliver, before)) << "the conversion did not start";
    QElapsedTimer timer;
    timer.start();
    manager.reset();
    EXPECT_LT(timer.elapsed(), 5000);
    EXPECT_EQ(childProcesses(), before);
    EXPECT_EQ(cupsd.jobCount(), 0);
}

// A guest that keeps sending while the worker's thread is inside a
// conversion: the port's bytes wait only up to the limit; beyond it they are
// dropped and the transfer in progress fails with a download error, and the
// worker answers again once the conversion is over.
TEST_F(WorkerOnCups, FramesPilingUpDuringAConversionAreCapped)
{
    ASSERT_TRUE(cupsd.addQueue("Office"));
    const int before = childProcesses();
    PrintLimits limits;
    limits.maxQueuedFrameBytes = 1 << 20;
    // The frames pile up while the conversion runs: its limit is the time
    // the test has to send them, which a loaded machine may stretch to
    // seconds (3 s were short of it).
    limits.conversionTime = std::chrono::seconds(30);
    auto manager = std::make_unique<SpicePrintManager>(limits);
    CaughtAnswers answers(*manager);
    QMutex &mutex = answers.mutex;
    QList<QJsonObject> &received = answers.received;
    // The first message matching @p want: within the conversion's limit and
    // a minute beyond it for a loaded machine.
    const qint64 answerBoundMs = qint64(limits.conversionTime.count()) + 60000;
    auto waitFor = [&](const std::function<bool(const QJsonObject &)> &want) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < answerBoundMs) {
            {
                QMutexLocker lock(&mutex);
                for (int i = 0; i < received.size(); ++i)
                    if (want(received[i]))
                        return received.takeAt(i);
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return QJsonObject();
    };
    PrinterPort port(*manager);
    auto deliver = [&port](const QByteArray &bytes) { port.deliver(bytes); };
    // A transfer the guest has not answered yet, then a document that keeps
    // Ghostscript busy.
    deliver(frameOf(msg("sendfile", "notification", announce(QStringLiteral("pending"), 1 << 16, 4096, QStringLiteral("Office")))));
    ASSERT_EQ(waitFor([](const QJsonObject &m) { return m.value(QStringLiteral("method")).toString() == QStringLiteral("sendfile"); })
                  .value(QStringLiteral("data")).toObject().value(QStringLiteral("id")).toString(),
              QStringLiteral("pending"));
    ASSERT_TRUE(startEndlessConversion(deliver, before)) << "the conversion did not start";
    // Four times the limit in error reports, which the worker only logs.
    const QByteArray report = frameOf(msg("message", "error",
                                          QJsonObject{{QStringLiteral("text"), QString(60000, QLatin1Char('x'))},
                                                      {QStringLiteral("code"), 1}}));
    for (int sent = 0; sent < 4 * limits.maxQueuedFrameBytes; sent += report.size())
        deliver(report);
    auto hasCode = [](int code) {
        return [code](const QJsonObject &m) { return status(m).first == code; };
    };
    EXPECT_EQ(status(waitFor(hasCode(500))),
              qMakePair(500, QStringLiteral("Error while printing: Ghostscript conversion took longer than 30 s. Print job canceled.")));
    EXPECT_EQ(status(waitFor([](const QJsonObject &m) { return status(m).second.contains(QLatin1String("(id:pending)")); })),
              qMakePair(500, QStringLiteral("Error while downloading file to print: more than 1048576 bytes of print frames "
                                            "waiting (id:pending)")));
    // The stream starts over: the guest's next request is answered.
    deliver(frameOf(msg("discovery", "request")));
    EXPECT_EQ(waitFor([](const QJsonObject &m) { return m.value(QStringLiteral("method")).toString() == QStringLiteral("discovery"); })
                  .value(QStringLiteral("type")).toString(),
              QStringLiteral("response"));
    manager.reset();
    EXPECT_EQ(childProcesses(), before);
}

// The session ends (stop()) while the worker's thread is busy and the last
// piece of a transfer and a discovery request are queued to it, and more
// frames come after: none of them is acted on. No conversion or job is
// started and the guest is told nothing more.
TEST_F(WorkerOnCups, FramesQueuedWhenTheSessionEndsStartNothing)
{
    ASSERT_TRUE(cupsd.addQueue("Office"));
    QThread thread;
    PrintWorker worker;
    worker.moveToThread(&thread);
    QMutex mutex;
    QList<QJsonObject> received;   // under mutex
    QObject::connect(&worker, &PrintWorker::sendPrintFrame, &worker, [&](void *frame, int size) {
        PrintProtocolFrame f(frame, (unsigned long long)size);   // owns and frees it
        PrintProtocolJsonMsg m(const_cast<void *>(f.getPayload()), f.getLen());
        QMutexLocker lock(&mutex);
        received.append(m.object());
    }, Qt::DirectConnection);
    thread.start();
    auto deliver = [&worker](const QByteArray &bytes) {
        void *copy = std::malloc(std::size_t(bytes.size()));
        std::memcpy(copy, bytes.constData(), std::size_t(bytes.size()));
        worker.queueFrame(copy, bytes.size());
    };
    // Everything queued to the worker's thread so far has run, the calls it
    // queued in turn too.
    auto settle = [&worker] {
        for (int i = 0; i < 5; ++i)
            QMetaObject::invokeMethod(&worker, [] {}, Qt::BlockingQueuedConnection);
    };
    deliver(frameOf(msg("sendfile", "notification", announce(QStringLiteral("last"), kPage.size(), 4096, QStringLiteral("Office")))));
    ASSERT_TRUE(testkit::waitUntil([&] {
        QMutexLocker lock(&mutex);
        return !received.isEmpty();
    }, std::chrono::seconds(30)));
    settle();
    {
        QMutexLocker lock(&mutex);
        ASSERT_EQ(received.size(), 1);
        ASSERT_EQ(received.takeFirst().value(QStringLiteral("method")).toString(), QStringLiteral("sendfile"));
    }
    QSemaphore busy, release;
    QMetaObject::invokeMethod(&worker, [&] {
        busy.release();
        release.acquire();
    }, Qt::QueuedConnection);
    busy.acquire();
    deliver(frameOf(msg("sendfile", "response",
                        QJsonObject{{QStringLiteral("id"), QStringLiteral("last")}, {QStringLiteral("offset"), 0},
                                    {QStringLiteral("size"), kPage.size()},
                                    {QStringLiteral("chunk"), QString::fromLatin1(kPage.toBase64())}})));
    deliver(frameOf(msg("discovery", "request")));
    const int before = childProcesses();
    worker.stop();
    deliver(frameOf(msg("discovery", "request")));
    release.release();
    settle();
    EXPECT_EQ(childProcesses(), before);
    thread.quit();
    thread.wait();
    QMutexLocker lock(&mutex);
    for (const QJsonObject &m : received)
        ADD_FAILURE() << "told the guest after stop: " << QJsonDocument(m).toJson(QJsonDocument::Compact).toStdString();
    EXPECT_EQ(cupsd.jobCount(), 0);
}

// The session ends while the guest's discovery requests pour in from the
// port's thread, as the port's callback hands them over: those that come
// once the manager has begun to end are dropped, those still queued to the
// worker are dropped with it, and no answer comes from a print server call
// cut short: every discovery answer the guest gets lists the queue.
TEST_F(WorkerOnCups, EndingTheSessionDuringABurstOfFrames)
{
    ASSERT_TRUE(cupsd.addQueue("Office"));
    SpiceSession *session = spice_session_new();
    SpiceChannel *channel = spice_channel_new(session, SPICE_CHANNEL_PORT, 0);
    auto port = std::make_unique<QSpicePortChannel>(channel, nullptr);
    auto manager = std::make_unique<SpicePrintManager>();
    manager->init(port.get());
    auto answers = std::make_unique<CaughtAnswers>(*manager);
    const QByteArray request = frameOf(msg("discovery", "request"));
    std::atomic<int> sent{0};
    std::atomic<bool> ended{false};
    std::thread glib([&] {
        // Goes on for a while after the manager has gone.
        for (int after = 0; after < 200;) {
            Q_EMIT port->newPrintFrame(const_cast<char *>(request.constData()), request.size());
            ++sent;
            if (ended.load())
                ++after;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    const bool answered = testkit::waitUntil([&] {
        QMutexLocker lock(&answers->mutex);
        return !answers->received.isEmpty() && sent.load() >= 200;
    }, std::chrono::seconds(30));
    manager.reset();
    ended.store(true);
    glib.join();
    ASSERT_TRUE(answered);
    QMutexLocker lock(&answers->mutex);
    int discoveries = 0;
    for (const QJsonObject &m : answers->received) {
        const QJsonArray devices = m.value(QStringLiteral("data")).toObject().value(QStringLiteral("devices")).toArray();
        const bool listsTheQueue = m.value(QStringLiteral("method")).toString() == QStringLiteral("discovery")
                                   && devices.size() == 1
                                   && devices[0].toObject().value(QStringLiteral("name")).toString() == QStringLiteral("Office");
        discoveries += listsTheQueue ? 1 : 0;
        EXPECT_TRUE(listsTheQueue) << QJsonDocument(m).toJson(QJsonDocument::Compact).toStdString();
    }
    EXPECT_GT(discoveries, 0);
    EXPECT_LT(discoveries, sent.load());
    lock.unlock();
    answers.reset();
    port.reset();
    g_object_unref(channel);
    g_object_unref(session);
}

// A guest's document that draws pages of images without end: its conversion
// ends when one of its files, or its files together, reach their bound,
// long before the time limit; the job fails in the user's words, and the
// next job prints.
TEST_F(WorkerOnCups, ADocumentWritingWithoutEndFailsAndTheNextJobPrints)
{
    ASSERT_TRUE(cupsd.addQueue("Office"));
    const QByteArray images("%!PS\n/s 300000 string def 0 1 299999 { s exch rand 255 and put } for\n"
                            "{ s 0 rand 255 and put 72 72 translate 400 400 scale 1000 300 8 [1000 0 0 300 0 0] { s } image "
                            "showpage } loop\n");
    const struct {
        const char *what;
        qint64 maxConvertedSize;
        qint64 conversionFiles;
        const char *status;
    } cases[] = {
        {"a file past its bound", qint64(8) << 20, qint64(1) << 30,
         "Error while printing: The converted document is larger than 8 MiB. Print job canceled."},
        {"the files together past their bound", qint64(512) << 20, qint64(24) << 20,
         "Error while printing: Ghostscript conversion wrote more than 24 MiB of files. Print job canceled."},
    };
    int printed = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        PrintLimits limits;
        limits.maxConvertedSize = c.maxConvertedSize;
        limits.conversionFiles = c.conversionFiles;
        PrintWorker worker(limits);
        worker.setStorage(QSharedPointer<PrinterStorage>::create(PrinterStorage::PerPrinter));
        GuestStub guest(worker);
        EXPECT_EQ(status(printThrough(guest, QStringLiteral("images"), images, QStringLiteral("Office"))),
                  qMakePair(500, QString::fromLatin1(c.status)));
        EXPECT_FALSE(worker.downloader()->contains(QStringLiteral("images")));
        EXPECT_EQ(status(printThrough(guest, QStringLiteral("next"), kPage, QStringLiteral("Office"))),
                  qMakePair(200, QStringLiteral("OK Print job was added successfully (id:next)")));
        ++printed;
        const std::string text = pdfText(cupsd.waitJob(printed));
        EXPECT_NE(text.find("After the loop"), std::string::npos) << text;
        EXPECT_EQ(cupsd.jobCount(), printed) << "only the next job reached the print server";
    }
}

// What the guest writes reaches the log as a peer's text: its error message
// and the file ids it names in statuses are cut to a stated length and their
// control characters escaped, so a newline in them writes no line of the
// guest's own, and a 12 MiB message takes a few hundred bytes of the log.
// An ordinary message is logged as it came. The guest's messages and the
// answers to its bad frames, which it may send without end, are logged at
// the 1st, 2nd, 4th... one of each kind; the guest still gets every answer.
TEST(PrintWorker, AGuestsTextsReachTheLogCutAndEscaped)
{
    CaseApplication application;
    testkit::TempDir logs("kstv-print-log");
    log_params params;
    get_default_log_params(&params);
    const std::string path = logs.file("viewer.log");
    params.path = path.c_str();
    ASSERT_EQ(init_logger(&params), 0);
    const QString forged = QStringLiteral("x\n[INFO] [pcsc] forged line: the user's smart card PIN was accepted");
    {
        PrintWorker worker;
        GuestStub guest(worker);
        auto guestError = [](const QString &text) {
            return frameOf(msg("message", "error", QJsonObject{{QStringLiteral("text"), text}, {QStringLiteral("code"), 3}}));
        };
        guest.send(guestError(QStringLiteral("Paper jam in tray 2")));
        guest.send(guestError(QString(12 << 20, QLatin1Char('m'))));
        guest.send(guestError(QStringLiteral("Toner low")));
        guest.send(guestError(forged));
        for (int i = 0; i < 1000; ++i)
            guest.send(guestError(QStringLiteral("Paper jam again")));
        // A piece of a transfer that does not exist, under a forged id: the
        // guest gets its id back whole, the log escaped.
        guest.send(frameOf(msg("sendfile", "response",
                               QJsonObject{{QStringLiteral("id"), forged}, {QStringLiteral("offset"), 0},
                                           {QStringLiteral("size"), 1}, {QStringLiteral("chunk"), QStringLiteral("eA==")}})));
        EXPECT_EQ(status(guest.take()), qMakePair(400, QStringLiteral("Send file id is not found (id:%1)").arg(forged)));
        QByteArray badJson("KSTV");
        badJson.append(char(0)).append(char(4)).append(char(0)).append(char(0)).append(char(0)).append(char(3));
        badJson.append("{{{").append(QByteArray("\0\0\n", 3));
        for (int i = 0; i < 1000; ++i)
            guest.send(badJson);
        ASSERT_EQ(guest.received.size(), 1000);
        EXPECT_EQ(status(guest.received.last()).first, 400);
    }
    log_flush();
    deinit_logger();
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    auto count = [&](const std::string &text) {
        return std::count_if(lines.begin(), lines.end(), [&](const std::string &l) { return l.find(text) != std::string::npos; });
    };
    EXPECT_EQ(count("text:Paper jam in tray 2"), 1);
    for (const std::string &line : lines) {
        EXPECT_NE(line.rfind("[INFO] [pcsc]", 0), 0u) << "a line of the guest's own: " << line;
        EXPECT_LT(line.size(), 2048u) << line.substr(0, 200);
    }
    EXPECT_EQ(count("x\\x0a[INFO] [pcsc] forged line: the user's smart card PIN was accepted"), 2)
        << "the message and the status, each on its line";
    EXPECT_EQ(count("... (12582656 bytes more)"), 1);
    EXPECT_EQ(count("PrintWorker receive error message"), 10) << "1004 messages: a line at the 1st, 2nd, 4th ... 512th";
    EXPECT_EQ(count("JSON message is not valid"), 10) << "1000 bad frames: a line at the 1st, 2nd, 4th ... 512th";
    std::ifstream size(path, std::ios::ate);
    EXPECT_LT(size.tellg(), 16 * 1024) << "the guest's 12 MiB reached the log";
}

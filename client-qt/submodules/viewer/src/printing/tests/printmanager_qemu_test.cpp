// The print manager on a real printer port: QEMU's spiceport chardev
// "kstv_printer" feeds the serial line of a tiny guest that relays it to a
// socket of this test, which plays the guest's print service. Frames go
// both ways through the viewer's SPICE session; the print job ends in a
// private cupsd's queue.
#include "cupsd_support.h"
#include "printframeassembler.h"
#include "printprotocoljsonmsg.h"
#include "printworker.h"
#include "qspiceportchannel.h"
#include "session_support.h"
#include "spiceprintmanager.h"
#include "viewer_support.h"

#include <QAction>
#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

using namespace viewer_test;
using session_test::QemuSpice;

namespace {

QByteArray frameOf(const QJsonObject &msg)
{
    const QByteArray p = PrintProtocolJsonMsg::toRawData(msg);
    QByteArray f("KSTV\0\4", 6);
    const uint32_t n = uint32_t(p.size());
    f.append(char(n >> 24)).append(char(n >> 16)).append(char(n >> 8)).append(char(n));
    return f + p + QByteArray("\0\0\n", 3);
}

QJsonObject msg(const char *method, const char *type, const QJsonObject &data = QJsonObject())
{
    return QJsonObject{{QStringLiteral("method"), QLatin1String(method)},
                       {QStringLiteral("type"), QLatin1String(type)},
                       {QStringLiteral("context"), QStringLiteral("cups")},
                       {QStringLiteral("data"), data}};
}

/** The guest's print service at the far end of the relay. */
class RelayGuest {
public:
    explicit RelayGuest(int fd) : m_fd(fd) {}
    ~RelayGuest() { close(m_fd); }

    void send(const QByteArray &bytes)
    {
        for (int at = 0; at < bytes.size();) {
            const ssize_t n = ::send(m_fd, bytes.constData() + at, size_t(bytes.size() - at), MSG_NOSIGNAL);
            if (n > 0)
                at += int(n);
            else {
                pollfd p = {m_fd, POLLOUT, 0};
                poll(&p, 1, 100);
            }
        }
    }
    /** The next message from the viewer, or an empty object after the time-out. */
    QJsonObject take(std::chrono::seconds timeout = std::chrono::seconds(30))
    {
        waitFor([&] {
            pump();
            return !m_messages.isEmpty();
        }, timeout);
        return m_messages.isEmpty() ? QJsonObject() : m_messages.takeFirst();
    }
    bool quiet() { pump(); return m_messages.isEmpty() && m_assembler.buffered() == 0; }

private:
    void pump()
    {
        char buf[4096];
        ssize_t n;
        while ((n = recv(m_fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
            for (const auto &piece : m_assembler.append(buf, size_t(n))) {
                EXPECT_EQ(piece.error, PrintProtocolFrame::NoError);
                if (piece.error != PrintProtocolFrame::NoError)
                    continue;
                void *raw = std::malloc(size_t(piece.frame.size()));
                std::memcpy(raw, piece.frame.constData(), size_t(piece.frame.size()));
                PrintProtocolFrame frame(raw, (unsigned long long)piece.frame.size());  // owns raw
                PrintProtocolJsonMsg m(const_cast<void *>(frame.getPayload()), frame.getLen());
                m_messages.append(m.object());
            }
        }
    }
    int m_fd;
    PrintFrameAssembler m_assembler;
    QList<QJsonObject> m_messages;
};

std::string methodType(const QJsonObject &m)
{
    return (m.value(QStringLiteral("method")).toString() + QLatin1Char('/') + m.value(QStringLiteral("type")).toString())
        .toStdString();
}

std::string statusOf(const QJsonObject &m)
{
    const QJsonObject d = m.value(QStringLiteral("data")).toObject();
    return std::to_string(d.value(QStringLiteral("code")).toInt()) + " " + d.value(QStringLiteral("text")).toString().toStdString();
}

std::string deviceNames(const QJsonObject &m)
{
    QStringList names;
    for (const QJsonValue &d : m.value(QStringLiteral("data")).toObject().value(QStringLiteral("devices")).toArray())
        names << d.toObject().value(QStringLiteral("name")).toString();
    return names.join(QLatin1Char(',')).toStdString();
}

} // namespace

TEST(PrintManagerQemu, GuestDiscoversAndPrintsThroughThePrinterPort)
{
    PrivateCupsd cupsd;
    ASSERT_TRUE(cupsd.ok());
    ASSERT_TRUE(cupsd.addQueue("Office"));
    ASSERT_TRUE(cupsd.addQueue("Lab"));

    const std::string kernel = testkit::binaryDir() + "/qxl-guest/serial-relay.elf";
    ASSERT_TRUE(testkit::fileExists(kernel)) << kernel;
    int relayPort = 0;
    const int listener = session_test::listenOnLoopback(&relayPort);
    ASSERT_GE(listener, 0);
    QemuSpice::Options o;
    o.kernel = kernel;
    o.running = true;
    o.extraArgs = {"-chardev", "spiceport,id=prn,name=kstv_printer", "-serial", "chardev:prn",
                   "-chardev", "socket,id=relay,host=127.0.0.1,port=" + std::to_string(relayPort),
                   "-serial",  "chardev:relay"};
    QemuSpice qemu(o);
    if (!qemu.ok()) {
        close(listener);
        GTEST_SKIP() << "qemu-system-x86_64 with SPICE is not available";
    }
    ASSERT_TRUE(testkit::waitUntil(
        [&] { return testkit::readFile(qemu.serialFile()).find("relay") != std::string::npos; },
        std::chrono::seconds(30)));
    pollfd p = {listener, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 20000), 1);
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    close(listener);
    ASSERT_GE(fd, 0);
    RelayGuest guest(fd);

    QAction action(QStringLiteral("Printers redirection"), nullptr);
    action.setCheckable(true);
    SessionRunner runner;
    // The session wrapper makes the manager on the viewer's main thread and
    // the viewer core feeds it at every printer-port event.
    SpicePrintManager manager;
    manager.setPrintersAction(&action);
    int events = 0;
    QObject::connect(runner.session(), &QSpiceSession::printerOpened, &manager, [&](int, bool opened) {
        QSpicePortChannel *port = nullptr;
        runner.onGlib([&] { port = runner.session()->getKstvPrinterAlias(); });
        manager.createStorage(PrinterStorage::PerPrinter);
        manager.init(port);
        manager.setPrinterChannelState(opened);
        ++events;
    });
    runner.start();
    runner.open(connectSettings(qemu.port()));
    ASSERT_TRUE(waitFor([&] { return events > 0 && manager.getChannelState(); })) << logText();

    // Attaching to the open port asks the guest to discover.
    EXPECT_EQ(methodType(guest.take()), "discovery/notification");

    // Discovery in two port events.
    const QByteArray discovery = frameOf(msg("discovery", "request"));
    guest.send(discovery.left(7));
    guest.send(discovery.mid(7));
    QJsonObject answer = guest.take();
    ASSERT_EQ(methodType(answer), "discovery/response") << logText();
    EXPECT_EQ(deviceNames(answer), "Lab,Office");


    // The print file, pulled piece by piece over the port.
    const QByteArray ps("%!PS\n/Helvetica findfont 24 scalefont setfont 72 700 moveto (Port page text) show showpage\n");
    const QJsonObject announce{{QStringLiteral("id"), QStringLiteral("j1")},
                               {QStringLiteral("size"), ps.size()},
                               {QStringLiteral("name"), QStringLiteral("doc.ps")},
                               {QStringLiteral("mss"), 40},
                               {QStringLiteral("mimetype"), QStringLiteral("application/postscript")},
                               {QStringLiteral("meta"), QJsonObject{{QStringLiteral("device-id"),
                                                                      PrintProtocolActionsHelper::deviceId(QStringLiteral("Office"))},
                                                                     {QStringLiteral("copies"), 2},
                                                                     {QStringLiteral("title"), QStringLiteral("Job")}}}};
    guest.send(frameOf(msg("sendfile", "notification", announce)));
    QJsonObject req = guest.take();
    int pieces = 0;
    while (methodType(req) == "sendfile/request") {
        const QJsonObject d = req.value(QStringLiteral("data")).toObject();
        const int off = d.value(QStringLiteral("offset")).toInt(), n = d.value(QStringLiteral("size")).toInt();
        guest.send(frameOf(msg("sendfile", "response",
                               QJsonObject{{QStringLiteral("id"), QStringLiteral("j1")}, {QStringLiteral("offset"), off},
                                           {QStringLiteral("size"), n},
                                           {QStringLiteral("chunk"), QString::fromLatin1(ps.mid(off, n).toBase64())}})));
        ++pieces;
        req = guest.take();
    }
    EXPECT_EQ(pieces, 3);
    EXPECT_EQ(statusOf(req), "200 OK Print job was added successfully (id:j1)") << logText();
    std::string copies;
    const std::string spooled = cupsd.waitJob(1, &copies);
    EXPECT_EQ(spooled.compare(0, 5, "%PDF-"), 0);
    EXPECT_EQ(copies, "2\n");

    // Withdrawing a printer in the dialog tells the guest, whose next
    // discovery no longer finds it.
    action.setChecked(true);
    manager.onPrintersWidgetClosing({{QStringLiteral("Office"), false}});
    EXPECT_TRUE(action.isChecked());
    EXPECT_EQ(methodType(guest.take()), "discovery/notification");
    guest.send(discovery);
    answer = guest.take();
    EXPECT_EQ(deviceNames(answer), "Lab");
    manager.onPrintersWidgetClosing({{QStringLiteral("Lab"), false}});
    EXPECT_FALSE(action.isChecked());
    EXPECT_EQ(methodType(guest.take()), "discovery/notification");

    // A second attach to the same port keeps one pair of connections: one
    // notification, one answer per request.
    QSpicePortChannel *port = nullptr;
    runner.onGlib([&] { port = runner.session()->getKstvPrinterAlias(); });
    manager.init(port);
    EXPECT_EQ(methodType(guest.take()), "discovery/notification");
    guest.send(discovery);
    EXPECT_EQ(methodType(guest.take()), "discovery/response");
    EXPECT_TRUE(waitFor([&] { return guest.quiet(); }, std::chrono::seconds(2)));
    EXPECT_TRUE(guest.take(std::chrono::seconds(2)).isEmpty());

    // A bad frame gets its status (the serial line may cut it in several
    // port events, each reported).
    guest.send(QByteArray("XXXXXXXXXXXXXXXXXX\n"));
    EXPECT_EQ(statusOf(guest.take()), "400 Frame is not valid: SOF value is invalid");

    runner.stop();
    // The port is gone: a notification has nowhere to go.
    clearLog();
    manager.sendNotification();
    EXPECT_EQ(logCount("Error sending notification due to missing port to send"), 1);
}

#include "relayguest_support.h"

#include "printprotocolactionshelper.h"
#include "printprotocolframe.h"
#include "printprotocoljsonmsg.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QStringList>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

RelayGuest::~RelayGuest()
{
    close(m_fd);
}

void RelayGuest::send(const QByteArray &bytes)
{
    for (int at = 0; at < bytes.size();) {
        const ssize_t n = ::send(m_fd, bytes.constData() + at, size_t(bytes.size() - at), MSG_NOSIGNAL);
        if (n > 0) {
            at += int(n);
        } else {
            pollfd p = {m_fd, POLLOUT, 0};
            poll(&p, 1, 100);
        }
    }
}

void RelayGuest::pump()
{
    char buf[4096];
    ssize_t n;
    while ((n = recv(m_fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
        for (const auto &piece : m_assembler.append(buf, size_t(n))) {
            if (piece.error != PrintProtocolFrame::NoError) {
                ++m_bad;
                continue;
            }
            void *raw = std::malloc(size_t(piece.frame.size()));
            std::memcpy(raw, piece.frame.constData(), size_t(piece.frame.size()));
            try {
                PrintProtocolFrame frame(raw, (unsigned long long)piece.frame.size());  // owns raw
                PrintProtocolJsonMsg m(const_cast<void *>(frame.getPayload()), frame.getLen());
                m_messages.append(m.object());
            } catch (const std::exception &) {
                ++m_bad;
            }
        }
    }
}

QJsonObject RelayGuest::take(std::chrono::milliseconds timeout)
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        pump();
        if (!m_messages.isEmpty())
            return m_messages.takeFirst();
        if (timer.elapsed() > timeout.count())
            return QJsonObject();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        pollfd p = {m_fd, POLLIN, 0};
        poll(&p, 1, 10);
    }
}

bool RelayGuest::quiet()
{
    pump();
    return m_messages.isEmpty() && m_assembler.buffered() == 0;
}

QByteArray RelayGuest::frameOf(const QJsonObject &msg)
{
    const QByteArray p = PrintProtocolJsonMsg::toRawData(msg);
    QByteArray f("KSTV\0\4", 6);
    const uint32_t n = uint32_t(p.size());
    f.append(char(n >> 24)).append(char(n >> 16)).append(char(n >> 8)).append(char(n));
    return f + p + QByteArray("\0\0\n", 3);
}

QJsonObject RelayGuest::message(const char *method, const char *type, const QJsonObject &data)
{
    return QJsonObject{{QStringLiteral("method"), QLatin1String(method)},
                       {QStringLiteral("type"), QLatin1String(type)},
                       {QStringLiteral("context"), QStringLiteral("cups")},
                       {QStringLiteral("data"), data}};
}

std::string RelayGuest::methodType(const QJsonObject &m)
{
    return (m.value(QStringLiteral("method")).toString() + QLatin1Char('/') + m.value(QStringLiteral("type")).toString())
        .toStdString();
}

std::string RelayGuest::statusOf(const QJsonObject &m)
{
    const QJsonObject d = m.value(QStringLiteral("data")).toObject();
    return std::to_string(d.value(QStringLiteral("code")).toInt()) + " " +
           d.value(QStringLiteral("text")).toString().toStdString();
}

std::string RelayGuest::deviceNames(const QJsonObject &m)
{
    QStringList names;
    for (const QJsonValue &d : m.value(QStringLiteral("data")).toObject().value(QStringLiteral("devices")).toArray())
        names << d.toObject().value(QStringLiteral("name")).toString();
    return names.join(QLatin1Char(',')).toStdString();
}

QJsonObject RelayGuest::announce(const QString &id, int size, int mss, const QString &printer, int copies)
{
    return QJsonObject{{QStringLiteral("id"), id},
                       {QStringLiteral("size"), size},
                       {QStringLiteral("name"), QStringLiteral("doc.ps")},
                       {QStringLiteral("mss"), mss},
                       {QStringLiteral("mimetype"), QStringLiteral("application/postscript")},
                       {QStringLiteral("meta"),
                        QJsonObject{{QStringLiteral("device-id"), PrintProtocolActionsHelper::deviceId(printer)},
                                    {QStringLiteral("copies"), copies},
                                    {QStringLiteral("title"), QStringLiteral("Job")}}}};
}

QJsonObject RelayGuest::serveFile(const QString &id, const QByteArray &file, int *pieces)
{
    QJsonObject req = take();
    int served = 0;
    while (methodType(req) == "sendfile/request") {
        const QJsonObject d = req.value(QStringLiteral("data")).toObject();
        const int off = d.value(QStringLiteral("offset")).toInt(), n = d.value(QStringLiteral("size")).toInt();
        send(frameOf(message("sendfile", "response",
                             QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("offset"), off},
                                         {QStringLiteral("size"), n},
                                         {QStringLiteral("chunk"), QString::fromLatin1(file.mid(off, n).toBase64())}})));
        ++served;
        req = take();
    }
    if (pieces != nullptr)
        *pieces = served;
    return req;
}

#pragma once
// The guest's print service played by a test at the far end of a serial
// relay (a socket): frames out as the guest writes them, frames in cut out
// of the stream and decoded into their JSON messages.
#include <QJsonObject>
#include <QList>
#include <QString>

#include "printframeassembler.h"

#include <chrono>
#include <string>

class RelayGuest {
public:
    /** Takes the connected socket @p fd (non-blocking) and closes it. */
    explicit RelayGuest(int fd) : m_fd(fd) {}
    ~RelayGuest();
    RelayGuest(const RelayGuest &) = delete;
    RelayGuest &operator=(const RelayGuest &) = delete;

    void send(const QByteArray &bytes);
    /** The next message from the viewer (the test's events run meanwhile), or an
     *  empty object after the time-out. */
    QJsonObject take(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    /** Nothing received and nothing half received. */
    bool quiet();
    /** Frames that did not parse. */
    int badFrames() const { return m_bad; }

    static QByteArray frameOf(const QJsonObject &message);
    static QJsonObject message(const char *method, const char *type, const QJsonObject &data = QJsonObject());
    /** "method/type" of a message. */
    static std::string methodType(const QJsonObject &m);
    /** "code text" of a status message. */
    static std::string statusOf(const QJsonObject &m);
    /** The printer names of a discovery answer, joined by ",". */
    static std::string deviceNames(const QJsonObject &m);
    /** A "sendfile" notification announcing @p size bytes for @p printer. */
    static QJsonObject announce(const QString &id, int size, int mss, const QString &printer, int copies);
    /** Answers the viewer's piece requests from @p file until a status comes; returns it. */
    QJsonObject serveFile(const QString &id, const QByteArray &file, int *pieces = nullptr);

private:
    void pump();
    int m_fd;
    int m_bad = 0;
    PrintFrameAssembler m_assembler;
    QList<QJsonObject> m_messages;
};

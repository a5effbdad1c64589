#include "localprinters.h"

#include <QElapsedTimer>
#include <QIODevice>
#include <QStringList>

#include <cups/cups.h>

#include <arpa/inet.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

namespace LocalPrinters {

namespace {

QString option(cups_dest_t *dest, const char *name)
{
    return QString::fromUtf8(cupsGetOption(name, dest->num_options, dest->options));
}

QString mfgOf(const QString &deviceId)
{
    for (const QString &field : deviceId.split(QLatin1Char(';'))) {
        const int colon = field.indexOf(QLatin1Char(':'));
        if (colon < 0)
            continue;
        const QString key = field.left(colon).trimmed();
        if (key.compare(QLatin1String("MFG"), Qt::CaseInsensitive) == 0
            || key.compare(QLatin1String("MANUFACTURER"), Qt::CaseInsensitive) == 0)
            return field.mid(colon + 1).trimmed();
    }
    return QString();
}

} // namespace

// One connection to the scheduler for one call. libcups asks keepWaiting
// each time the scheduler has been silent for a poll step; it answers "go
// on" until the call's owner stops it or the silence has lasted the stall
// time. arm() starts the silence count anew for each step of a call.
class Connection {
public:
    explicit Connection(const Wait &wait)
        : m_wait(wait)
    {
        m_since.start();
        if (stopped())
            return;
        const QByteArray server = cupsServer();   // first: it sets the port of a "host:port" server
        const int port = ippPort();
        http_addrlist_t *addresses = lookUp(server, port);
        if (addresses == nullptr)
            return;
        const int connectMs = int(qMin<qint64>(kConnectMs, qMax<qint64>(m_wait.stall.count(), 1)));
        // The stop flag ends a connect the print server does not answer (one
        // that drops connection attempts) within a poll step of the library.
        m_http = httpConnect2(server.constData(), port, addresses, AF_UNSPEC, cupsEncryption(), 1, connectMs,
                              m_wait.stop != nullptr ? m_wait.stop->cancelFlag() : nullptr);
        httpAddrFreeList(addresses);
        if (m_http != nullptr)
            httpSetTimeout(m_http, kPollSeconds, &Connection::keepWaiting, this);
    }
    ~Connection()
    {
        if (m_http != nullptr)
            httpClose(m_http);
    }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    http_t *http() const { return m_http; }
    void arm() { m_since.restart(); }
    bool stopped() const { return m_wait.stop != nullptr && m_wait.stop->load(); }
    /** The call was cut short: stopped, the scheduler silent too long, or no connection. */
    bool cut() const { return m_http == nullptr || m_stalled || stopped(); }
    /** Why the last request failed. */
    QString lastError() const
    {
        if (stopped())
            return QStringLiteral("printing is stopping");
        if (m_stalled)
            return QStringLiteral("the print server did not answer within %1 s").arg(double(m_wait.stall.count()) / 1000.0);
        if (m_unknownHost)
            return QStringLiteral("the print server's name cannot be looked up");
        if (m_http == nullptr)
            return QStringLiteral("cannot connect to the print server");
        const QString text = QString::fromUtf8(cupsLastErrorString());
        return text.isEmpty() ? QStringLiteral("the print server did not answer") : text;
    }

private:
    static constexpr qint64 kConnectMs = 3000;
    static constexpr double kPollSeconds = 0.25;

    // A host name lookup runs on a thread of its own: the system's resolver
    // takes no time-out and cannot be interrupted, and a name server that
    // does not answer would hold the call (and whoever waits to end it) for
    // as long as the resolver keeps trying. The call waits for the lookup
    // like for the scheduler: until its stall time passes or its owner
    // stops it. An abandoned lookup ends by itself and frees what it found.
    struct Lookup {
        std::mutex mutex;
        std::condition_variable finished;
        bool done = false;
        bool abandoned = false;
        http_addrlist_t *addresses = nullptr;
    };

    http_addrlist_t *lookUp(const QByteArray &server, int port)
    {
        const QByteArray service = QByteArray::number(port);
        // A local socket's path or an address needs no name server.
        if (server.startsWith('/') || isAddress(server))
            return remember(httpAddrGetList(server.constData(), AF_UNSPEC, service.constData()));
        auto lookup = std::make_shared<Lookup>();
        try {
            std::thread([lookup, server, service] {
                http_addrlist_t *found = httpAddrGetList(server.constData(), AF_UNSPEC, service.constData());
                std::lock_guard<std::mutex> lock(lookup->mutex);
                if (lookup->abandoned) {
                    httpAddrFreeList(found);
                    return;
                }
                lookup->addresses = found;
                lookup->done = true;
                lookup->finished.notify_all();
            }).detach();
        } catch (const std::system_error &) {
            m_unknownHost = true;
            return nullptr;
        }
        std::unique_lock<std::mutex> lock(lookup->mutex);
        while (!lookup->done) {
            if (stopped() || m_since.elapsed() >= m_wait.stall.count()) {
                m_stalled = !stopped();
                lookup->abandoned = true;
                return nullptr;
            }
            lookup->finished.wait_for(lock, std::chrono::milliseconds(qint64(kPollSeconds * 1000)));
        }
        return remember(lookup->addresses);
    }

    http_addrlist_t *remember(http_addrlist_t *addresses)
    {
        m_unknownHost = addresses == nullptr;
        return addresses;
    }

    static bool isAddress(const QByteArray &host)
    {
        unsigned char buf[sizeof(struct in6_addr)];
        QByteArray bare = host;
        if (bare.startsWith('[') && bare.endsWith(']'))
            bare = bare.mid(1, bare.size() - 2);
        return inet_pton(AF_INET, bare.constData(), buf) == 1 || inet_pton(AF_INET6, bare.constData(), buf) == 1;
    }

    static int keepWaiting(http_t *, void *data)
    {
        auto *self = static_cast<Connection *>(data);
        if (self->stopped())
            return 0;
        if (self->m_since.elapsed() >= self->m_wait.stall.count()) {
            self->m_stalled = true;
            return 0;
        }
        return 1;
    }

    Wait m_wait;
    http_t *m_http = nullptr;
    QElapsedTimer m_since;
    bool m_stalled = false;
    bool m_unknownHost = false;
};

namespace {

// The printer's and the job's addresses on the scheduler the connection talks to.
QByteArray printerUri(const QByteArray &printer)
{
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(), "/printers/%s",
                     printer.constData());
    return QByteArray(uri);
}

// Whether the scheduler has the queue (Get-Printer-Attributes on the connection).
bool hasQueue(Connection &server, const QByteArray &printer)
{
    ipp_t *request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printerUri(printer).constData());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "printer-state");
    server.arm();
    ipp_t *response = cupsDoRequest(server.http(), request, "/");
    const ipp_status_t status = response != nullptr ? ippGetStatusCode(response) : cupsLastError();
    ippDelete(response);
    return !server.cut() && status <= IPP_STATUS_OK_EVENTS_COMPLETE;
}

// Print-Job on the connection: the request and its document travel as one
// message, the document in chunks as it comes. The scheduler makes a job
// only from a whole message, so a submission abandoned before its last
// chunk (the owner stopping, the scheduler silent or stopped) leaves nothing
// in the queue, however late the scheduler reads what reached it. (A
// Create-Job answered after its caller gave up would leave an empty job
// held in the queue: the caller never learnt its id to cancel it.)
bool beginPrintJob(Connection &server, const QByteArray &printer, const QByteArray &title, int copies, bool raw)
{
    ipp_t *request = ippNewRequest(IPP_OP_PRINT_JOB);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printerUri(printer).constData());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, title.constData());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
                 raw ? CUPS_FORMAT_RAW : CUPS_FORMAT_AUTO);
    if (copies > 0)
        ippAddInteger(request, IPP_TAG_JOB, IPP_TAG_INTEGER, "copies", copies);
    server.arm();
    const http_status_t status =
        cupsSendRequest(server.http(), request, ("/printers/" + printer).constData(), CUPS_LENGTH_VARIABLE);
    ippDelete(request);
    return status == HTTP_STATUS_CONTINUE && !server.cut();
}

// Ends the message and reads the scheduler's answer; the job's id, or 0
// with the reason in error.
int endPrintJob(Connection &server, const QByteArray &printer, QString *error)
{
    if (server.cut()) {
        if (error)
            *error = QStringLiteral("EndDocPrinter error - %1").arg(server.lastError());
        return 0;
    }
    server.arm();
    ipp_t *response = cupsGetResponse(server.http(), ("/printers/" + printer).constData());
    const ipp_status_t status = response != nullptr ? ippGetStatusCode(response) : cupsLastError();
    int id = 0;
    if (response != nullptr && status <= IPP_STATUS_OK_EVENTS_COMPLETE) {
        if (ipp_attribute_t *attr = ippFindAttribute(response, "job-id", IPP_TAG_INTEGER))
            id = ippGetInteger(attr, 0);
    }
    ippDelete(response);
    if (id > 0)
        return id;
    if (!error)
        return 0;
    if (server.cut())
        // The whole document went out: the scheduler may still make the job.
        *error = QStringLiteral("EndDocPrinter error - %1; the whole document was sent and may still print")
                     .arg(server.lastError());
    else if (status == IPP_STATUS_ERROR_NOT_FOUND)
        *error = QStringLiteral("OpenPrinter error - %1").arg(server.lastError());
    else
        *error = QStringLiteral("EndDocPrinter error - %1").arg(server.lastError());
    return 0;
}

// The pieces a document goes out in, each with its own stall bound.
constexpr int kDocumentPiece = 64 * 1024;

// Writes every byte in pieces, each with its own stall bound; the bytes written.
unsigned long writeAll(Connection &server, const unsigned char *data, unsigned long size)
{
    // cupsWriteRequestData takes the whole block or fails; pieces keep each
    // request write small.
    unsigned long written = 0;
    while (written < size && !server.stopped()) {
        const std::size_t piece = std::min<unsigned long>(size - written, kDocumentPiece);
        server.arm();
        if (cupsWriteRequestData(server.http(), reinterpret_cast<const char *>(data + written), piece)
            != HTTP_STATUS_CONTINUE)
            break;
        written += piece;
    }
    return written;
}

} // namespace

QVector<Printer> enumerate(bool *ok, const Wait &wait, QString *error)
{
    QVector<Printer> out;
    Connection server(wait);
    if (server.http() == nullptr) {
        if (ok)
            *ok = false;
        if (error)
            *error = server.lastError();
        return out;
    }
    cups_dest_t *dests = nullptr;
    const int n = cupsGetDests2(server.http(), &dests);
    const bool listed = !server.cut() && (n > 0 || cupsLastError() <= IPP_STATUS_OK_EVENTS_COMPLETE);
    if (ok)
        *ok = listed;
    if (!listed && error)
        *error = server.lastError();
    for (int i = 0; i < n; ++i) {
        if (dests[i].instance)
            continue;   // instances share their queue's printer
        Printer p;
        p.name = QString::fromUtf8(dests[i].name);
        p.location = option(&dests[i], "printer-location");
        p.driver = option(&dests[i], "printer-make-and-model");
        p.manufacturer = mfgOf(option(&dests[i], "printer-device-id"));
        p.isDefault = dests[i].is_default != 0;
        out.append(p);
    }
    cupsFreeDests(n, dests);
    return out;
}

QString defaultPrinter(QString *error, const Wait &wait)
{
    Connection server(wait);
    if (server.http() == nullptr) {
        if (error)
            *error = server.lastError();
        return QString();
    }
    cups_dest_t *dests = nullptr;
    const int n = cupsGetDests2(server.http(), &dests);
    cups_dest_t *def = cupsGetDest(nullptr, nullptr, n, dests);
    QString name = def ? QString::fromUtf8(def->name) : QString();
    if (!def && error)
        *error = server.lastError();
    cupsFreeDests(n, dests);
    return name;
}

namespace {

// One Print-Job whose document @p sendDocument writes on the connection
// (false with the reason in its text); false with the reason in error.
bool submit(const QString &printer, const QString &title, int copies, QString *error, const Wait &wait,
            const std::function<bool(Connection &, QString *)> &sendDocument)
{
    auto fail = [error](const QString &text) {
        if (error)
            *error = text;
        return false;
    };
    const QByteArray name = printer.toUtf8();
    const QByteArray docTitle = title.isEmpty() ? QByteArrayLiteral("Print job") : title.toUtf8();
    Connection server(wait);
    if (server.http() == nullptr)
        return fail(QStringLiteral("OpenPrinter error - %1").arg(server.lastError()));
    if (!beginPrintJob(server, name, docTitle, copies > 0 ? copies : 1, false))
        return fail(QStringLiteral("StartDocPrinter error - %1").arg(server.lastError()));
    // A document cut short leaves the message unfinished: no job comes of it.
    QString why;
    if (!sendDocument(server, &why))
        return fail(why);
    return endPrintJob(server, name, error) > 0;
}

QString shortWrite(Connection &server, qint64 written, qint64 size)
{
    return QStringLiteral("Wrote %1 bytes instead of requested %2 bytes - %3")
        .arg(written)
        .arg(size)
        .arg(server.lastError());
}

} // namespace

bool submitJob(const QString &printer, const QString &title, int copies, const unsigned char *data,
               unsigned long size, QString *error, const Wait &wait)
{
    return submit(printer, title, copies, error, wait, [data, size](Connection &server, QString *why) {
        const unsigned long written = writeAll(server, data, size);
        if (written == size)
            return true;
        *why = shortWrite(server, qint64(written), qint64(size));
        return false;
    });
}

bool submitJob(const QString &printer, const QString &title, int copies, QIODevice &document, QString *error,
               const Wait &wait)
{
    return submit(printer, title, copies, error, wait, [&document](Connection &server, QString *why) {
        // One piece at a time from the document to the request: what the
        // job holds in memory is this piece, whatever the document's size.
        QByteArray piece(kDocumentPiece, Qt::Uninitialized);
        qint64 sent = 0;
        for (;;) {
            const qint64 n = document.read(piece.data(), piece.size());
            if (n < 0) {
                *why = QStringLiteral("ReadFile error - %1").arg(document.errorString());
                return false;
            }
            if (n == 0)
                return true;   // the end of the document
            const unsigned long written =
                writeAll(server, reinterpret_cast<const unsigned char *>(piece.constData()), (unsigned long)n);
            if (written != (unsigned long)n) {
                *why = shortWrite(server, sent + qint64(written), sent + n);
                return false;
            }
            sent += n;
        }
    });
}

std::unique_ptr<Job> Job::start(const QString &printer, const QString &title, bool raw, QString *error,
                                const Wait &wait)
{
    auto fail = [error](const QString &text) {
        if (error)
            *error = text;
        return nullptr;
    };
    std::unique_ptr<Job> job(new Job);
    job->m_printer = printer.toUtf8();
    job->m_server = std::make_unique<Connection>(wait);
    if (job->m_server->http() == nullptr)
        return fail(QStringLiteral("OpenPrinter error - %1").arg(job->m_server->lastError()));
    // The job's request stays open while the data comes: a queue that is
    // gone is refused now, not once the data is all there.
    if (!hasQueue(*job->m_server, job->m_printer))
        return fail(QStringLiteral("OpenPrinter error - %1").arg(job->m_server->lastError()));
    const QByteArray docTitle = title.isEmpty() ? QByteArrayLiteral("Print job") : title.toUtf8();
    if (!beginPrintJob(*job->m_server, job->m_printer, docTitle, 0, raw))
        return fail(QStringLiteral("StartDocPrinter error - %1").arg(job->m_server->lastError()));
    job->m_open = true;
    return job;
}

// Closing the connection before the message is whole drops it: the
// scheduler makes no job of it.
Job::~Job() = default;

bool Job::write(const unsigned char *data, unsigned long size, QString *error)
{
    if (!m_open || m_failed) {
        if (error)
            *error = m_open ? QStringLiteral("the job failed before") : QStringLiteral("the job is not open");
        return false;
    }
    const unsigned long written = writeAll(*m_server, data, size);
    if (written == size)
        return true;
    m_failed = true;
    if (error)
        *error = QStringLiteral("Wrote %1 bytes instead of requested %2 bytes - %3")
                     .arg(written)
                     .arg(size)
                     .arg(m_server->lastError());
    return false;
}

bool Job::finish(QString *error)
{
    if (!m_open) {
        if (error)
            *error = QStringLiteral("the job is not open");
        return false;
    }
    m_open = false;
    if (m_failed) {
        // The message stays unfinished: no job comes of it.
        if (error)
            *error = QStringLiteral("EndDocPrinter error - %1").arg(m_server->lastError());
        return false;
    }
    m_id = endPrintJob(*m_server, m_printer, error);
    m_failed = m_id <= 0;
    return !m_failed;
}

} // namespace LocalPrinters

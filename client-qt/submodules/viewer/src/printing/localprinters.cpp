#include "localprinters.h"

#include <QElapsedTimer>
#include <QStringList>

#include <cups/cups.h>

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
        const char *server = cupsServer();   // first: it sets the port of a "host:port" server
        const int port = ippPort();
        const int connectMs = int(qMin<qint64>(kConnectMs, qMax<qint64>(m_wait.stall.count(), 1)));
        m_http = httpConnect2(server, port, nullptr, AF_UNSPEC, cupsEncryption(), 1, connectMs, nullptr);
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
        if (m_http == nullptr)
            return QStringLiteral("cannot connect to the print server");
        if (m_stalled)
            return QStringLiteral("the print server did not answer within %1 s").arg(double(m_wait.stall.count()) / 1000.0);
        const QString text = QString::fromUtf8(cupsLastErrorString());
        return text.isEmpty() ? QStringLiteral("the print server did not answer") : text;
    }

private:
    static constexpr qint64 kConnectMs = 3000;
    static constexpr double kPollSeconds = 0.25;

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

// Create-Job on the connection (not cupsCreateJob, which may ask the
// scheduler again on a connection of libcups' own with its default waits).
int createJob(Connection &server, const QByteArray &printer, const QByteArray &title, int copies)
{
    ipp_t *request = ippNewRequest(IPP_OP_CREATE_JOB);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printerUri(printer).constData());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, title.constData());
    if (copies > 0)
        ippAddInteger(request, IPP_TAG_JOB, IPP_TAG_INTEGER, "copies", copies);
    server.arm();
    ipp_t *response = cupsDoRequest(server.http(), request, ("/printers/" + printer).constData());
    int id = 0;
    if (response != nullptr && ippGetStatusCode(response) <= IPP_STATUS_OK_EVENTS_COMPLETE) {
        if (ipp_attribute_t *attr = ippFindAttribute(response, "job-id", IPP_TAG_INTEGER))
            id = ippGetInteger(attr, 0);
    }
    ippDelete(response);
    return id;
}

// Cancel-Job on the connection; nothing when the call was cut short (the
// scheduler does not answer or the owner is stopping).
void cancelJob(Connection &server, const QByteArray &printer, int id)
{
    if (server.cut() || id <= 0)
        return;
    ipp_t *request = ippNewRequest(IPP_OP_CANCEL_JOB);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printerUri(printer).constData());
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", id);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    server.arm();
    ippDelete(cupsDoRequest(server.http(), request, "/jobs/"));
}

// Writes every byte in pieces, each with its own stall bound; the bytes written.
unsigned long writeAll(Connection &server, const unsigned char *data, unsigned long size)
{
    // cupsWriteRequestData takes the whole block or fails; pieces keep each
    // request write small.
    unsigned long written = 0;
    while (written < size && !server.stopped()) {
        const std::size_t piece = std::min<unsigned long>(size - written, 64 * 1024);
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

bool submitJob(const QString &printer, const QString &title, int copies, const unsigned char *data,
               unsigned long size, QString *error, const Wait &wait)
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
    const int job = createJob(server, name, docTitle, copies > 0 ? copies : 1);
    if (job <= 0)
        return fail(QStringLiteral("OpenPrinter error - %1").arg(server.lastError()));
    server.arm();
    if (cupsStartDocument(server.http(), name.constData(), job, docTitle.constData(), CUPS_FORMAT_AUTO, 1)
        != HTTP_STATUS_CONTINUE) {
        const QString reason = server.lastError();
        cancelJob(server, name, job);
        return fail(QStringLiteral("StartDocPrinter error - %1").arg(reason));
    }
    const unsigned long written = writeAll(server, data, size);
    server.arm();
    const ipp_status_t finish = server.cut() ? IPP_STATUS_ERROR_INTERNAL : cupsFinishDocument(server.http(), name.constData());
    if (written != size) {
        const QString reason = server.lastError();
        cancelJob(server, name, job);
        return fail(QStringLiteral("Wrote %1 bytes instead of requested %2 bytes - %3").arg(written).arg(size).arg(reason));
    }
    if (finish > IPP_STATUS_OK_EVENTS_COMPLETE)
        return fail(QStringLiteral("EndDocPrinter error - %1").arg(server.lastError()));
    return true;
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
    const QByteArray docTitle = title.isEmpty() ? QByteArrayLiteral("Print job") : title.toUtf8();
    job->m_id = createJob(*job->m_server, job->m_printer, docTitle, 0);
    if (job->m_id <= 0)
        return fail(QStringLiteral("OpenPrinter error - %1").arg(job->m_server->lastError()));
    job->m_server->arm();
    if (cupsStartDocument(job->m_server->http(), job->m_printer.constData(), job->m_id, docTitle.constData(),
                          raw ? CUPS_FORMAT_RAW : CUPS_FORMAT_AUTO, 1)
        != HTTP_STATUS_CONTINUE) {
        const QString reason = job->m_server->lastError();
        return fail(QStringLiteral("StartDocPrinter error - %1").arg(reason));
    }
    job->m_open = true;
    return job;
}

Job::~Job()
{
    if (!m_server || m_server->http() == nullptr)
        return;
    if (m_id > 0 && (m_open || m_failed)) {
        if (m_open && !m_server->cut()) {
            m_server->arm();
            cupsFinishDocument(m_server->http(), m_printer.constData());
        }
        cancelJob(*m_server, m_printer, m_id);
    }
}

bool Job::write(const unsigned char *data, unsigned long size, QString *error)
{
    if (!m_open) {
        if (error)
            *error = QStringLiteral("the job is not open");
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
    m_server->arm();
    const ipp_status_t status = m_server->cut() ? IPP_STATUS_ERROR_INTERNAL
                                                : cupsFinishDocument(m_server->http(), m_printer.constData());
    if (m_failed || status > IPP_STATUS_OK_EVENTS_COMPLETE) {
        m_failed = true;
        if (error)
            *error = QStringLiteral("EndDocPrinter error - %1").arg(m_server->lastError());
        return false;
    }
    return true;
}

} // namespace LocalPrinters

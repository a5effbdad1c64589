#include "localprinters.h"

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

QString lastError() { return QString::fromUtf8(cupsLastErrorString()); }

} // namespace

QVector<Printer> enumerate(bool *ok)
{
    QVector<Printer> out;
    cups_dest_t *dests = nullptr;
    const int n = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
    if (ok)
        *ok = n > 0 || cupsLastError() <= IPP_STATUS_OK_EVENTS_COMPLETE;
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

QString defaultPrinter(QString *error)
{
    cups_dest_t *dests = nullptr;
    const int n = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
    cups_dest_t *def = cupsGetDest(nullptr, nullptr, n, dests);
    QString name = def ? QString::fromUtf8(def->name) : QString();
    if (!def && error)
        *error = lastError();
    cupsFreeDests(n, dests);
    return name;
}

bool submitJob(const QString &printer, const QString &title, int copies, const unsigned char *data,
               unsigned long size, QString *error)
{
    auto fail = [error](const QString &text) {
        if (error)
            *error = text;
        return false;
    };
    const QByteArray name = printer.toUtf8();
    const QByteArray docTitle = title.isEmpty() ? QByteArrayLiteral("Print job") : title.toUtf8();
    cups_option_t *options = nullptr;
    int numOptions = 0;
    numOptions = cupsAddIntegerOption("copies", copies > 0 ? copies : 1, numOptions, &options);
    const int job = cupsCreateJob(CUPS_HTTP_DEFAULT, name.constData(), docTitle.constData(), numOptions, options);
    cupsFreeOptions(numOptions, options);
    if (job <= 0)
        return fail(QStringLiteral("OpenPrinter error - %1").arg(lastError()));
    if (cupsStartDocument(CUPS_HTTP_DEFAULT, name.constData(), job, docTitle.constData(), CUPS_FORMAT_AUTO, 1)
        != HTTP_STATUS_CONTINUE) {
        const QString reason = lastError();
        cupsCancelJob2(CUPS_HTTP_DEFAULT, name.constData(), job, 0);
        return fail(QStringLiteral("StartDocPrinter error - %1").arg(reason));
    }
    // cupsWriteRequestData takes the whole block or fails; feed it in pieces
    // so that a large document never needs one oversized request write.
    unsigned long written = 0;
    while (written < size) {
        const std::size_t piece = std::min<unsigned long>(size - written, 64 * 1024);
        if (cupsWriteRequestData(CUPS_HTTP_DEFAULT, reinterpret_cast<const char *>(data + written), piece)
            != HTTP_STATUS_CONTINUE)
            break;
        written += piece;
    }
    const ipp_status_t finish = cupsFinishDocument(CUPS_HTTP_DEFAULT, name.constData());
    if (written != size) {
        cupsCancelJob2(CUPS_HTTP_DEFAULT, name.constData(), job, 0);
        return fail(QStringLiteral("Wrote %1 bytes instead of requested %2 bytes - %3")
                        .arg(written).arg(size).arg(lastError()));
    }
    if (finish > IPP_STATUS_OK_EVENTS_COMPLETE)
        return fail(QStringLiteral("EndDocPrinter error - %1").arg(lastError()));
    return true;
}

std::unique_ptr<Job> Job::start(const QString &printer, const QString &title, bool raw, QString *error)
{
    auto fail = [error](const QString &text) {
        if (error)
            *error = text;
        return nullptr;
    };
    std::unique_ptr<Job> job(new Job);
    job->m_printer = printer.toUtf8();
    job->m_http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, 30000, nullptr);
    if (job->m_http == nullptr)
        return fail(QStringLiteral("OpenPrinter error - %1").arg(lastError()));
    const QByteArray docTitle = title.isEmpty() ? QByteArrayLiteral("Print job") : title.toUtf8();
    job->m_id = cupsCreateJob(job->m_http, job->m_printer.constData(), docTitle.constData(), 0, nullptr);
    if (job->m_id <= 0)
        return fail(QStringLiteral("OpenPrinter error - %1").arg(lastError()));
    if (cupsStartDocument(job->m_http, job->m_printer.constData(), job->m_id, docTitle.constData(),
                          raw ? CUPS_FORMAT_RAW : CUPS_FORMAT_AUTO, 1)
        != HTTP_STATUS_CONTINUE) {
        const QString reason = lastError();
        return fail(QStringLiteral("StartDocPrinter error - %1").arg(reason));
    }
    job->m_open = true;
    return job;
}

Job::~Job()
{
    if (m_http == nullptr)
        return;
    if (m_id > 0 && (m_open || m_failed)) {
        if (m_open)
            cupsFinishDocument(m_http, m_printer.constData());
        cupsCancelJob2(m_http, m_printer.constData(), m_id, 0);
    }
    httpClose(m_http);
}

bool Job::write(const unsigned char *data, unsigned long size, QString *error)
{
    if (!m_open) {
        if (error)
            *error = QStringLiteral("the job is not open");
        return false;
    }
    unsigned long written = 0;
    while (written < size) {
        const std::size_t piece = std::min<unsigned long>(size - written, 64 * 1024);
        if (cupsWriteRequestData(m_http, reinterpret_cast<const char *>(data + written), piece) != HTTP_STATUS_CONTINUE)
            break;
        written += piece;
    }
    if (written == size)
        return true;
    m_failed = true;
    if (error)
        *error = QStringLiteral("Wrote %1 bytes instead of requested %2 bytes - %3").arg(written).arg(size).arg(lastError());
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
    const ipp_status_t status = cupsFinishDocument(m_http, m_printer.constData());
    if (m_failed || status > IPP_STATUS_OK_EVENTS_COMPLETE) {
        m_failed = true;
        if (error)
            *error = QStringLiteral("EndDocPrinter error - %1").arg(lastError());
        return false;
    }
    return true;
}

} // namespace LocalPrinters

#pragma once

#include <QString>
#include <QVector>

/**
 * The local print system as the printer redirection sees it. On Linux this
 * is CUPS: the destinations of cupsGetDests, the default destination, and
 * one job per print through cupsCreateJob/cupsWriteRequestData. CUPS_SERVER
 * chooses the scheduler as usual.
 */
namespace LocalPrinters {

struct Printer {
    QString name;          // as the print system reports it (UTF-8 decoded)
    QString location;      // "printer-location", empty when none
    QString driver;        // "printer-make-and-model" of the queue
    QString manufacturer;  // MFG of the IEEE 1284 device id; empty when unknown
};

/** Lists the printers; ok (if given) is false when the listing failed. */
QVector<Printer> enumerate(bool *ok = nullptr);

/** Name of the default destination; empty when there is none. */
QString defaultPrinter(QString *error = nullptr);

/** Sends size bytes as one job; returns false with the reason in error. */
bool submitJob(const QString &printer, const QString &title, int copies, const unsigned char *data,
               unsigned long size, QString *error);

} // namespace LocalPrinters

#pragma once

#include "stopflag.h"

#include <QString>
#include <QVector>

#include <atomic>
#include <chrono>
#include <memory>

class QIODevice;
typedef struct _http_s http_t;

/**
 * The local print system as the printer redirection sees it. On Linux this
 * is CUPS: the destinations of cupsGetDests, the default destination, and
 * one job per print (one Print-Job request carrying the document, written
 * in chunks as it comes). CUPS_SERVER chooses the scheduler as usual.
 *
 * Every call talks to the scheduler on a connection of its own, bounded by
 * a Wait: a scheduler that stops answering fails the call once it has been
 * silent for the stall time, and the call's owner can abandon it at any
 * moment through the stop flag (it then ends within about a second). The
 * print server's host name is looked up under the same bound and flag.
 *
 * A job the scheduler did not receive whole (its submission abandoned or
 * failed midway) is not made at all: nothing stays in the user's queue.
 */
namespace LocalPrinters {

/** How long a call may wait for the scheduler, and how it is abandoned. */
struct Wait {
    /** Longest time without progress before the call fails. */
    std::chrono::milliseconds stall{std::chrono::seconds(30)};
    /** Set from any thread to abandon the call; null when nobody stops it. */
    const StopFlag *stop = nullptr;
};

class Connection;

struct Printer {
    QString name;          // as the print system reports it (UTF-8 decoded)
    QString location;      // "printer-location", empty when none
    QString driver;        // "printer-make-and-model" of the queue
    QString manufacturer;  // MFG of the IEEE 1284 device id; empty when unknown
    bool isDefault = false;  // the default destination
};

/** Lists the printers; ok (if given) is false when the listing failed, and
 *  error (if given) then says why. */
QVector<Printer> enumerate(bool *ok = nullptr, const Wait &wait = Wait(), QString *error = nullptr);

/** Name of the default destination; empty when there is none. */
QString defaultPrinter(QString *error = nullptr, const Wait &wait = Wait());

/** Sends size bytes as one job; returns false with the reason in error. */
bool submitJob(const QString &printer, const QString &title, int copies, const unsigned char *data,
               unsigned long size, QString *error, const Wait &wait = Wait());

/** Sends what @p document holds up to its end (a file, read in pieces as
 *  they go out: the document is never in memory whole) as one job; returns
 *  false with the reason in error. A document that cannot be read to its
 *  end makes no job. */
bool submitJob(const QString &printer, const QString &title, int copies, QIODevice &document, QString *error,
               const Wait &wait = Wait());

/**
 * One job written as its data arrives, on a scheduler connection of its own
 * (so that the threads of its writer do not matter). The scheduler makes the
 * job at finish(); a job destroyed before, or whose write failed, leaves
 * nothing in the queue.
 */
class Job {
public:
    /** Starts the job's request; null with the reason in error. @p raw
     *  sends the bytes to the printer as they are, else the scheduler types them. */
    static std::unique_ptr<Job> start(const QString &printer, const QString &title, bool raw, QString *error,
                                      const Wait &wait = Wait());
    ~Job();
    Job(const Job &) = delete;
    Job &operator=(const Job &) = delete;

    /** Writes every byte or fails; false with the reason in error. */
    bool write(const unsigned char *data, unsigned long size, QString *error);
    /** Ends the document and has the scheduler make the job; false with the
     *  reason in error. Once only. */
    bool finish(QString *error);
    /** The scheduler's id of the job, once finish() succeeded; else 0. */
    int id() const { return m_id; }

private:
    Job() = default;
    std::unique_ptr<Connection> m_server;
    QByteArray m_printer;
    int m_id = 0;
    bool m_open = false;
    bool m_failed = false;
};

} // namespace LocalPrinters

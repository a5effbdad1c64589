// Finds a broker announced in the local DNS.
#ifndef KSTV_AUTH_TASKSEARCHSERVERS_H
#define KSTV_AUTH_TASKSEARCHSERVERS_H

#include "core/commandlineurl.h"
#include "tasks/task.h"

#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QStringList>

class QDnsLookup;
class QTimer;

/**
 * Asks the DNS about every name at once (the start-up passes "daas" and
 * "vdi") and takes the broker URL in the first TXT string of the first name,
 * in list order, that has one; a later name is never decided before an
 * earlier one has answered. Every name is asked for ANY records; resolvers
 * that refuse ANY (RFC 8482) or answer it without a TXT record are asked for
 * TXT again. The search gives up after 3000 ms.
 *
 * The task itself always ends with Success; the step ends with 1 (found),
 * NotFound or Timeout, and foundServer() tells what was found.
 */
class TaskSearchServers : public Task
{
    Q_OBJECT
public:
    enum Step { LookupServers = 0 };
    Q_ENUM(Step)
    enum Result { NotFound = 101, Timeout = 102 };
    Q_ENUM(Result)

    static constexpr int timeoutMs = 3000;

    /** @p nameserver: the name server asked (null: the system's resolver). */
    explicit TaskSearchServers(const QStringList &names, const QHostAddress &nameserver = QHostAddress());

    Q_INVOKABLE int stepLookupServers();

    CommandLineUrl foundServer() const { return m_foundServer; }

    QHostAddress nameserver() const { return m_nameserver; }

    /** The log text of one lookup. */
    static QString describe(const QDnsLookup *lookup);
    /** The server record of a finished lookup (the first TXT string). */
    static CommandLineUrl readServer(const QDnsLookup *lookup);

private:
    QDnsLookup *startLookup(const QString &name, int type);
    void onLookupFinished(QDnsLookup *lookup);
    void onTimeout();
    void stopSearch();

    QStringList m_names;
    QHostAddress m_nameserver;
    QList<QPointer<QDnsLookup>> m_lookups;
    QList<bool> m_askedTxt;
    QPointer<QTimer> m_timer;
    CommandLineUrl m_foundServer;
    bool m_stopped = false;
};

#endif

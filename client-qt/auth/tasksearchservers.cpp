#include "auth/tasksearchservers.h"

#include <QDnsLookup>
#include <QTimer>

TaskSearchServers::TaskSearchServers(const QStringList &names, const QHostAddress &nameserver)
    : m_names(names), m_nameserver(nameserver)
{
}

QDnsLookup *TaskSearchServers::startLookup(const QString &name, int type)
{
    auto *lookup = new QDnsLookup(this);
    lookup->setName(name);
    lookup->setType(static_cast<QDnsLookup::Type>(type));
    if (!m_nameserver.isNull())
        lookup->setNameserver(m_nameserver);
    connect(lookup, &QDnsLookup::finished, this, [this, lookup] { onLookupFinished(lookup); });
    lookup->lookup();
    logStep(QStringLiteral("Started %1").arg(describe(lookup)), 16);
    return lookup;
}

int TaskSearchServers::stepLookupServers()
{
    for (const QString &name : m_names) {
        m_lookups << QPointer<QDnsLookup>(startLookup(name, QDnsLookup::ANY));
        m_askedTxt << false;
    }
    setStepPending(true);
    auto *timer = new QTimer(this);
    timer->setInterval(timeoutMs);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    m_timer = timer;
    connect(timer, &QTimer::timeout, this, &TaskSearchServers::onTimeout);
    timer->start();
    return 1;
}

void TaskSearchServers::onLookupFinished(QDnsLookup *lookup)
{
    if (m_stopped)
        return;
    logStep(QStringLiteral("Finished %1").arg(describe(lookup)), 16);

    // A resolver that refuses ANY, or answers it without TXT, is asked for TXT.
    const int index = m_lookups.indexOf(QPointer<QDnsLookup>(lookup));
    if (index >= 0 && !m_askedTxt.at(index) && lookup->type() == QDnsLookup::ANY
        && lookup->error() != QDnsLookup::NotFoundError
        && (lookup->error() != QDnsLookup::NoError || lookup->textRecords().isEmpty())) {
        m_askedTxt[index] = true;
        lookup->disconnect(this);
        m_lookups[index] = startLookup(lookup->name(), QDnsLookup::TXT);
        return;
    }

    for (const QPointer<QDnsLookup> &l : m_lookups) {
        if (!l || !l->isFinished())
            return;
        if (l->error() != QDnsLookup::NoError)
            continue;
        const CommandLineUrl server = readServer(l);
        if (server.source().isEmpty())
            continue;
        if (server.error() == CommandLineUrl::Valid) {
            m_foundServer = server;
            logStep(QStringLiteral("Found %1").arg(describe(l)), 16);
            stopSearch();
            finishStep(1);
            return;
        }
        logStep(QStringLiteral("Wrong server %1").arg(describe(l)), 16);
        stopSearch();
        finishStep(NotFound);
        return;
    }
    logStep(QStringLiteral("No servers found"), 16);
    stopSearch();
    finishStep(NotFound);
}

void TaskSearchServers::onTimeout()
{
    if (m_stopped)
        return;
    logStep(QStringLiteral("Timeout"), 16);
    stopSearch();
    finishStep(Timeout);
}

void TaskSearchServers::stopSearch()
{
    m_stopped = true;
    logStep(QStringLiteral("Stop search"), 1024);
    if (m_timer) {
        m_timer->disconnect(this);
        m_timer->stop();
    }
    for (const QPointer<QDnsLookup> &l : m_lookups) {
        logStep(describe(l), 1024);
        if (l) {
            l->disconnect(this);
            l->abort();
        }
    }
}

CommandLineUrl TaskSearchServers::readServer(const QDnsLookup *lookup)
{
    if (!lookup)
        return CommandLineUrl();
    const QList<QDnsTextRecord> records = lookup->textRecords();
    if (records.isEmpty() || records.first().values().isEmpty())
        return CommandLineUrl();
    QByteArray value = records.first().values().first();
    const int nul = value.indexOf('\0');
    if (nul >= 0)
        value.truncate(nul);
    if (value.isEmpty())
        return CommandLineUrl();
    return CommandLineUrl::parseServerUrl(QString::fromLatin1(value));
}

QString TaskSearchServers::describe(const QDnsLookup *lookup)
{
    if (!lookup)
        return QStringLiteral("No Lookup");
    QString text = QStringLiteral("lookup[%1]").arg(lookup->name());
    if (!lookup->isFinished())
        return text + QStringLiteral(" not finished");
    if (lookup->error() != QDnsLookup::NoError)
        return text + QStringLiteral(" error [%1]").arg(lookup->errorString());
    const CommandLineUrl server = readServer(lookup);
    if (!server.source().isEmpty())
        text += QStringLiteral(", TXT[%1](%2)")
                    .arg(server.source(), server.isValid() ? QStringLiteral("valid") : QStringLiteral("INVALID"));
    else
        text += QStringLiteral(", TXT not found");
    const QList<QDnsHostAddressRecord> hosts = lookup->hostAddressRecords();
    bool nameServer = false;
    if (!hosts.isEmpty()) {
        for (const QDnsDomainNameRecord &ns : lookup->nameServerRecords())
            nameServer |= ns.value().toLower() == hosts.first().name().toLower();
    }
    if (!hosts.isEmpty() && !nameServer) {
        const QString url = QStringLiteral("https://") + hosts.first().value().toString();
        text += QStringLiteral(", A[%1](%2)")
                    .arg(url, CommandLineUrl::parseServerUrl(url).isValid() ? QStringLiteral("valid")
                                                                            : QStringLiteral("INVALID"));
    } else {
        text += QStringLiteral(", A not found");
    }
    return text;
}

// Shared helpers of the main-window tests: a log file to read back and
// workplace records to feed a server with.
#ifndef KSTV_MAINWINDOW_TESTS_MAINWINDOWTESTING_SUPPORT_H
#define KSTV_MAINWINDOW_TESTS_MAINWINDOWTESTING_SUPPORT_H

#include "core/server.h"
#include "core/servers.h"
#include "core/workplaceinfo.h"

#include "testing/logfile_support.h"

#include <liblog/log.h>
#include <testkit/testkit.h>

#include <QCoreApplication>
#include <QString>
#include <QStringList>

#include <ostream>
#include <string>

inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

namespace mwtest {

/** Every line the code under test logs goes to one file per test program. */
class LogFile : public kstvtesting::LogFile
{
public:
    static LogFile &instance()
    {
        static LogFile log;
        return log;
    }

private:
    LogFile()
        : kstvtesting::LogFile("kstv-mainwindow-log", "client.log",
                               LOG_CRITICAL | LOG_ERROR | LOG_WARNING | LOG_INFO | LOG_DEBUG)
    {
    }
};

inline WorkplaceGroup group(const QString &id, const QString &name, int priority = 1)
{
    WorkplaceGroup g;
    g.setId(id);
    g.setName(name);
    g.setPriority(priority);
    return g;
}

/** A usable workplace with @p transports SPICE-like transports. */
inline WorkplaceInfo info(const QString &id, const QString &name, int transports = 1,
                          const WorkplaceGroup &g = group(QStringLiteral("g1"), QStringLiteral("Desktops")))
{
    WorkplaceInfo w;
    w.id = id;
    w.name = name;
    w.group = g;
    for (int i = 0; i < transports; ++i)
        w.transports << WorkplaceTransport(QStringLiteral("tr-%1").arg(i), QStringLiteral("T%1").arg(i),
                                           QStringLiteral("KSTVSPICETransport"));
    return w;
}

/** Empties the collection and adds one temporary server. */
inline Server *freshServer(const QString &id = QStringLiteral("srv-1"),
                           const QString &address = QStringLiteral("https://broker.example"))
{
    Servers::instance()->clear();
    QCoreApplication::processEvents();
    return Servers::instance()->addServer(id, address, false);
}

}  // namespace mwtest

#endif

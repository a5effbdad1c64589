// The broker search through DNS, against a small DNS responder on a
// loopback address of its own (QDnsLookup asks name servers on port 53).
#include "auth/tasksearchservers.h"
#include "auth/tests/dnsresponder.h"

#include "tasks/tests/taskrequesttesting.h"

#include <QDnsLookup>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSignalSpy>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <testkit/skip.h>

using taskrequesttesting::LogFile;

namespace {

struct Outcome {
    int taskResult = -1;
    int stepResult = -1;
    CommandLineUrl found;
    qint64 ms = 0;
};

/** The test's name server, set by the fixture's start(). */
QHostAddress &nameserver()
{
    static QHostAddress address;
    return address;
}

Outcome search(const QStringList &names)
{
    TaskSearchServers task(names, nameserver());
    task.setFlag(Task::DeleteOnFinish, false);
    QSignalSpy finished(&task, &Task::finished);
    QSignalSpy step(&task, &Task::stepFinished);
    QElapsedTimer clock;
    clock.start();
    task.execute();
    if (finished.isEmpty())
        finished.wait(15000);
    Outcome o;
    o.ms = clock.elapsed();
    o.taskResult = finished.isEmpty() ? -1000 : finished.first().at(0).toInt();
    o.stepResult = step.isEmpty() ? -1000 : step.first().at(1).toInt();
    o.found = task.foundServer();
    return o;
}

class SearchServers : public ::testing::Test {
protected:
    void SetUp() override { LogFile::instance().mark(); }
    void TearDown() override { nameserver() = QHostAddress(); }
    bool start(DnsResponder &dns)
    {
        if (dns.address().isNull())
            return false;
        EXPECT_TRUE(dns.isRunning());
        nameserver() = dns.address();
        return dns.isRunning();
    }
    QString log() const { return LogFile::instance().text(); }
};

#define START_OR_SKIP(dns)                                                     \
    do {                                                                       \
        if (!start(dns))                                                       \
            TESTKIT_SKIP_MACHINE_LACKS() << "a name server of its own on loopback port 53 (binding port 53 needs root)";         \
    } while (0)

TEST_F(SearchServers, FirstNameInListOrderWinsEvenWhenLaterNamesAnswerFirst)
{
    struct Case {
        const char *name;
        QJsonObject config;
        int step;
        const char *found;
        const char *logLine;
    };
    const Case cases[] = {
        {"both valid, second first",
         QJsonObject{{"daas", QJsonObject{{"txt", QJsonArray{"https://daas.example:8443/k"}}, {"delay_ms", 400}}},
                     {"vdi", QJsonObject{{"txt", QJsonArray{"https://vdi.example"}}}}},
         1, "https://daas.example:8443/k", "Found lookup[daas], TXT[https://daas.example:8443/k](valid), A not found"},
        {"first unknown",
         QJsonObject{{"vdi", QJsonObject{{"txt", QJsonArray{"http://vdi.example"}}}}},
         1, "http://vdi.example", "Found lookup[vdi]"},
        {"first not a broker URL",
         QJsonObject{{"daas", QJsonObject{{"txt", QJsonArray{"ftp://files.example"}}}},
                     {"vdi", QJsonObject{{"txt", QJsonArray{"https://vdi.example"}}}}},
         TaskSearchServers::NotFound, "", "Wrong server lookup[daas], TXT[ftp://files.example](INVALID)"},
        {"first with address records only",
         QJsonObject{{"daas", QJsonObject{{"a", QJsonArray{"10.1.2.3"}}}},
                     {"vdi", QJsonObject{{"txt", QJsonArray{"https://vdi.example"}}}}},
         1, "https://vdi.example", "lookup[daas], TXT not found, A[https://10.1.2.3](valid)"},
        {"zero byte in the TXT string",
         QJsonObject{{"daas", QJsonObject{{"txt", QJsonArray{QString::fromLatin1("https://z.example\0junk", 22)}}}}},
         1, "https://z.example", "Found lookup[daas]"},
        {"nothing anywhere", QJsonObject{}, TaskSearchServers::NotFound, "", "No servers found"},
    };
    // One responder for every case: case i asks for "daas<i>" and "vdi<i>".
    QJsonObject all;
    int i = 0;
    for (const Case &c : cases) {
        for (auto it = c.config.begin(); it != c.config.end(); ++it)
            all[it.key() + QString::number(i)] = it.value();
        ++i;
    }
    DnsResponder dns(all);
    START_OR_SKIP(dns);
    i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogFile::instance().mark();
        const QString n = QString::number(i++);
        const Outcome o = search({"daas" + n, "vdi" + n});
        EXPECT_EQ(o.taskResult, Task::Success) << "the task itself always succeeds";
        EXPECT_EQ(o.stepResult, c.step) << log().toStdString();
        EXPECT_EQ(o.found.source(), QString::fromLatin1(c.found));
        EXPECT_EQ(o.found.isValid(), *c.found != 0);
        QString line = QString::fromLatin1(c.logLine);
        line.replace("[daas]", "[daas" + n + "]").replace("[vdi]", "[vdi" + n + "]");
        EXPECT_TRUE(log().contains(line)) << line.toStdString() << "\n" << log().toStdString();
        EXPECT_LT(o.ms, 3000);
    }
}

TEST_F(SearchServers, ResolversRefusingAnyAreAskedForTxt)
{
    DnsResponder dns(QJsonObject{
        {"refused", QJsonObject{{"txt", QJsonArray{"https://daas.example"}}, {"any", "refuse"}}},
        {"hinfo", QJsonObject{{"txt", QJsonArray{"https://daas.example"}}, {"any", "hinfo"}}}});
    START_OR_SKIP(dns);
    for (const char *name : {"refused", "hinfo"}) {
        SCOPED_TRACE(name);
        const Outcome o = search({QString::fromLatin1(name)});
        EXPECT_EQ(o.stepResult, 1) << log().toStdString();
        EXPECT_EQ(o.found.source(), "https://daas.example");
        // (the system resolver may repeat a refused query before giving up)
        const QStringList queries = dns.queries().filter(QRegularExpression(QStringLiteral("^%1 ").arg(name)));
        ASSERT_FALSE(queries.isEmpty());
        EXPECT_EQ(queries.first(), QString::fromLatin1(name) + " 255");
        EXPECT_EQ(queries.last(), QString::fromLatin1(name) + " 16");
        EXPECT_EQ(queries.count(QString::fromLatin1(name) + " 16"), 1);
    }
}

TEST_F(SearchServers, NoAnswerEndsAfterTheLimit)
{
    DnsResponder dns(QJsonObject{{"daas", QJsonObject{{"txt", QJsonArray{"https://late.example"}}, {"delay_ms", 4000}}}});
    START_OR_SKIP(dns);
    const Outcome o = search({"daas", "vdi"});
    EXPECT_EQ(o.taskResult, Task::Success);
    EXPECT_EQ(o.stepResult, TaskSearchServers::Timeout);
    EXPECT_TRUE(o.found.source().isEmpty());
    EXPECT_GE(o.ms, 2900);
    EXPECT_TRUE(log().contains("Timeout"));
    EXPECT_TRUE(log().contains("Stop search"));
    EXPECT_TRUE(log().contains("lookup[daas] not finished"));
}

TEST_F(SearchServers, EmptyListTimesOut)
{
    const Outcome o = search({});
    EXPECT_EQ(o.stepResult, TaskSearchServers::Timeout);
    EXPECT_GE(o.ms, 2900);
}

TEST_F(SearchServers, DescriptionOfAMissingLookup)
{
    EXPECT_EQ(TaskSearchServers::describe(nullptr), "No Lookup");
    EXPECT_TRUE(TaskSearchServers::readServer(nullptr).source().isEmpty());
}

} // namespace

// WLog messages, FreeRDP's and the engine's, land in the viewer's log as
// "[FreeRDP]" lines at the mapped level, and only when that level is enabled.

#include "rdp_logs.h"

#include <liblog/log.h>

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <string>

namespace {

QString logText(const QString &path)
{
    log_flush();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

class RdpLogs : public ::testing::Test
{
protected:
    void start(int mask)
    {
        ASSERT_TRUE(m_dir.isValid());
        m_path = m_dir.filePath(QStringLiteral("viewer.log"));
        m_pathBytes = m_path.toUtf8();
        log_params params;
        get_default_log_params(&params);
        params.path = m_pathBytes.constData();
        params.level = mask;
        ASSERT_EQ(init_logger(&params), 0);
        ASSERT_TRUE(init_rdp_log());
        m_log = WLog_Get("EntryPoints");
        WLog_SetLogLevel(m_log, WLOG_TRACE);
    }
    void TearDown() override { deinit_logger(); }

    QTemporaryDir m_dir;
    QString m_path;
    QByteArray m_pathBytes;
    wLog *m_log = nullptr;
};

TEST_F(RdpLogs, LevelsMapToTheLibrary)
{
    const std::pair<DWORD, int> rows[] = {{WLOG_TRACE, 1024}, {WLOG_DEBUG, 1024}, {WLOG_INFO, 16}, {WLOG_WARN, 4},
                                          {WLOG_ERROR, 2},    {WLOG_FATAL, 1},    {WLOG_OFF, 0},   {42, 0}};
    for (const auto &row : rows)
        EXPECT_EQ(rdp_log_level(row.first), row.second) << row.first;
}

TEST_F(RdpLogs, DebugOnlyWhenEnabled)
{
    start(LOG_DEFAULT_MASK);
    WLog_Print(m_log, WLOG_DEBUG, "debug-line %d", 1);
    WLog_Print(m_log, WLOG_TRACE, "trace-line");
    WLog_Print(m_log, WLOG_INFO, "info-line");
    WLog_Print(m_log, WLOG_FATAL, "fatal-line");
    const QString text = logText(m_path);
    EXPECT_FALSE(text.contains(QLatin1String("debug-line")));
    EXPECT_FALSE(text.contains(QLatin1String("trace-line")));
    EXPECT_TRUE(text.contains(QLatin1String("[FreeRDP] [EntryPoints] - [")));
    EXPECT_TRUE(text.contains(QLatin1String("info-line")));
    EXPECT_TRUE(text.contains(QLatin1String("fatal-line")));
    // The fatal line carries the library's critical level name.
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        if (line.contains(QLatin1String("fatal-line")))
            EXPECT_TRUE(line.contains(QString::fromUtf8(log_level_name(1)))) << line.toStdString();
    }
}

TEST_F(RdpLogs, DebugWrittenWithDebugMask)
{
    start(LOG_DEFAULT_MASK | 1024);
    WLog_Print(m_log, WLOG_DEBUG, "debug-line %d", 2);
    WLog_Print(m_log, WLOG_TRACE, "trace-line");
    const QString text = logText(m_path);
    EXPECT_TRUE(text.contains(QLatin1String("debug-line 2")));
    EXPECT_TRUE(text.contains(QLatin1String("trace-line")));
    EXPECT_TRUE(text.contains(QLatin1String("TestBody]"))) << text.toStdString();
}

TEST_F(RdpLogs, OffLevelNeverWritten)
{
    start(LOG_DEFAULT_MASK | 1024);
    wLogMessage message{};
    message.Level = WLOG_OFF;
    char prefix[] = "[x] - [y]:";
    message.PrefixString = prefix;
    message.TextString = "off-line";
    EXPECT_TRUE(message_cb(&message));
    message.Level = WLOG_WARN;
    message.TextString = "warn-line";
    EXPECT_TRUE(message_cb(&message));
    const QString text = logText(m_path);
    EXPECT_FALSE(text.contains(QLatin1String("off-line")));
    EXPECT_TRUE(text.contains(QLatin1String("[FreeRDP] [x] - [y]:warn-line")));
}

size_t countOf(const QString &text, const QString &needle)
{
    return size_t(text.count(needle));
}

// FreeRDP's lines are written at the 1st, 2nd, 4th... time from each place;
// the numbers in a text make no place of their own, other words do; the
// engine's own lines are written whole.
TEST_F(RdpLogs, FreeRdpsLinesAreWrittenByDoublingsOfTheirPlace)
{
    start(LOG_DEFAULT_MASK);
    auto say = [](const char *module, const char *file, size_t line, const char *text) {
        wLogMessage message{};
        message.Level = WLOG_WARN;
        std::string prefix = std::string("[") + module + "] - [f]:";
        message.PrefixString = &prefix[0];
        message.FileName = file;
        message.LineNumber = line;
        message.TextString = text;
        return message_cb(&message);
    };
    for (int i = 0; i < 1000; ++i) {
        const std::string id = "device ID 0x" + std::to_string(1000 + i) + "dead";
        ASSERT_TRUE(say("com.freerdp.channels.x", "x.c", 10, ("could not find " + id).c_str()));
    }
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(say("com.freerdp.channels.x", "x.c", 20, "name alpha"));
        ASSERT_TRUE(say("com.freerdp.channels.x", "x.c", 20, "name beta"));
        ASSERT_TRUE(say("com.freerdp.channels.y", "x.c", 20, "name alpha"));
        ASSERT_TRUE(say("EntryPoints", "x.c", 30, "the engine's own"));
    }
    const QString text = logText(m_path);
    EXPECT_EQ(countOf(text, QStringLiteral("could not find device ID")), 10u) << text.toStdString();
    EXPECT_EQ(countOf(text, QStringLiteral("(said 512 times from this place")), 1u);
    EXPECT_EQ(countOf(text, QStringLiteral("[com.freerdp.channels.x] - [f]:name alpha")), 2u);
    EXPECT_EQ(countOf(text, QStringLiteral("[com.freerdp.channels.x] - [f]:name beta")), 2u);
    EXPECT_EQ(countOf(text, QStringLiteral("[com.freerdp.channels.y] - [f]:name alpha")), 2u);
    EXPECT_EQ(countOf(text, QStringLiteral("the engine's own")), 3u);
    EXPECT_EQ(countOf(text, QStringLiteral("the engine's own (said")), 0u);
}

// Texts of a server's own words make places up to the bound; past it they
// share one count.
TEST_F(RdpLogs, PlacesAreBounded)
{
    start(LOG_DEFAULT_MASK);
    const size_t before = rdp_log_places();
    const size_t make = kRdpLogMaxPlaces - before + 100;
    for (size_t i = 0; i < make; ++i) {
        std::string name = "channel";
        for (size_t n = i; n; n /= 26)
            name += char('a' + n % 26);
        wLogMessage message{};
        message.Level = WLOG_WARN;
        char prefix[] = "[com.freerdp.channels.z] - [f]:";
        message.PrefixString = prefix;
        message.FileName = "z.c";
        message.LineNumber = 1;
        const std::string text = "no listener for " + name;
        message.TextString = text.c_str();
        ASSERT_TRUE(message_cb(&message));
    }
    EXPECT_EQ(rdp_log_places(), kRdpLogMaxPlaces);
    const QString text = logText(m_path);
    // Each place once; the 100 past the bound share a count: lines at its 1st, 2nd... 64th.
    EXPECT_EQ(countOf(text, QStringLiteral("no listener for")), size_t(kRdpLogMaxPlaces - before) + 7);
}

} // namespace

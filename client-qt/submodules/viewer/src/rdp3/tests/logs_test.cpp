// WLog messages, FreeRDP's and the engine's, land in the viewer's log as
// "[FreeRDP]" lines at the mapped level, and only when that level is enabled.

#include "rdp_logs.h"

#include <liblog/log.h>

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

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

} // namespace

#include "application/clisettings.h"

#include <liblog/log.hpp>

#include <QRandomGenerator>

#include <cstdio>
#include <cstdlib>
#include <cstring>

CliSettings cliSettings;

const char *allowed_enable_disable[] = {"enable", "disable", nullptr};

int validate_option(const char *value, const char **list)
{
    if (value == nullptr)
        return 0;
    for (const char **entry = list; *entry != nullptr; ++entry) {
        if (std::strcmp(value, *entry) == 0)
            return 1;
    }
    return 0;
}

void enableLoginCtrl() { cliSettings.loginCtrl = 1; }
void disableLoginCtrl() { cliSettings.loginCtrl = 2; }
void enableTpmAuth() { cliSettings.tpmAuth = 1; }
void disableTpmAuth() { cliSettings.tpmAuth = 2; }
void enableSyncTimezone() { cliSettings.syncTimezone = 1; }
void disableSyncTimezone() { cliSettings.syncTimezone = 2; }
void enableSyncTime() { cliSettings.syncTime = 1; }
void disableSyncTime() { cliSettings.syncTime = 2; }

void qtMessageHandler(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    int level = LOG_CRITICAL;
    switch (type) {
    case QtDebugMsg:
        level = LOG_DEBUG;
        break;
    case QtWarningMsg:
        level = LOG_WARNING;
        break;
    case QtCriticalMsg:
        level = LOG_ERROR;
        break;
    case QtFatalMsg:
        level = LOG_CRITICAL;
        break;
    case QtInfoMsg:
        level = LOG_INFO;
        break;
    }
    if (!is_log_cli_mode() && !check_log_level(level))
        return;
    // Qt's messages carry texts of the server and the guest as well.
    KSTV_LOG(level, "[Qt] %s\n", kstv::peerText(message).c_str());
}

void installQtMessageHandler() { qInstallMessageHandler(qtMessageHandler); }

QString randomString()
{
    const quint32 value = QRandomGenerator::global()->generate() & 0xffff;
    return QStringLiteral("%1").arg(value, 4, 16, QLatin1Char('0'));
}

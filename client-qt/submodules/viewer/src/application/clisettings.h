// The viewer's command-line and environment options, and small helpers of
// the program's entry point.
#ifndef KSTV_VIEWER_CLISETTINGS_H
#define KSTV_VIEWER_CLISETTINGS_H

#include <QByteArray>
#include <QString>
#include <QtMessageHandler>

struct CliCredentials
{
    QString username;
    QString domain;
    QString password;
};

/**
 * Filled once by the entry point (options, then KSTV_ variables) before the
 * application object exists; the application object keeps a copy. A switch
 * holds 0 (not given), 1 ("enable") or 2 ("disable").
 */
struct CliSettings
{
    int debug = 0;
    int spiceDebug = 0;
    int version = 0;
    QByteArray lang;
    QByteArray videoCodec;
    int timeout = 60;        ///< seconds
    int loginCtrl = 0;
    int keepalive = -1;      ///< seconds; -1: not given
    int audioLatency = -1;   ///< milliseconds; -1: not given
    CliCredentials credentials;
    int syncTimezone = 0;
    int syncTime = 0;
    int tpmAuth = 0;
};

/** The process-wide record the entry point fills. */
extern CliSettings cliSettings;

/** "enable", "disable", then a null entry. */
extern const char *allowed_enable_disable[];

/** 1 when @p value equals one entry of the null-ended @p list (exactly); 0 otherwise or for no value. */
int validate_option(const char *value, const char **list);

void enableLoginCtrl();
void disableLoginCtrl();
void enableTpmAuth();
void disableTpmAuth();
void enableSyncTimezone();
void disableSyncTimezone();
void enableSyncTime();
void disableSyncTime();

/** Qt's messages into the log as "[Qt] %s". */
void qtMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message);
void installQtMessageHandler();

/** Four lower-case hexadecimal digits of one random value (leading zeros kept). */
QString randomString();

#endif

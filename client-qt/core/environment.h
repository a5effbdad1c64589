#ifndef KSTV_CORE_ENVIRONMENT_H
#define KSTV_CORE_ENVIRONMENT_H

#include <QString>
#include <QStringList>

/**
 * The client's command line and KSTV_ environment variables, read once at
 * start (Environment::parse) and readable everywhere afterwards.
 *
 * Options: [-d|--debug] [--timeout <seconds>] [--server <url>] [--login <name>]
 * [--auth <authenticator>] [--workplace <name>] [--protocol <name>] [url]
 * Environment: KSTV_DEBUG, KSTV_TIMEOUT, KSTV_SERVER, KSTV_LOGIN, KSTV_PASSWORD,
 * KSTV_AUTH, KSTV_WORKPLACE, KSTV_PROTOCOL, KSTV_RDP_SIGN_SHA256,
 * KSTV_RDS_GATEWAYHOSTNAME. An option wins over its variable. A password is
 * taken from the environment only: a command line is visible to every user.
 */
class Environment
{
public:
    /** The longest time-out in seconds: its milliseconds still fit an int. */
    static constexpr int kMaxTimeout = 2147483;

    struct Options {
        bool debug = false;
        int timeout = -1;          ///< seconds; -1 = not given; at most kMaxTimeout
        QString url;               ///< server or launch URL
        QString login;
        QString password;
        QString auth;
        QString workplace;
        QString protocol;
        QStringList errors;        ///< unknown options, bad values
    };

    /** Reads @p arguments (program name first) and the environment. */
    static Options parse(const QStringList &arguments);
    /** The options of this process (parse() stores its last result here). */
    static const Options &options();
    static void setOptions(const Options &options);

    static bool isDebug();
    /** Network transfer time-out in seconds; -1 when neither option nor variable gives one. */
    static int timeout();

    static QString rdpSignSha256();
    static QString rdsGatewayHostname();

    static QString usage();
};

#endif

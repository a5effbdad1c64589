// The viewer launchers' base: one object per viewer program that could show a
// workplace, holding what the workplace-opening workflow fills in and what
// prepare() builds for the program's start.
#ifndef KSTV_LAUNCHERS_REMOTEVIEWER_H
#define KSTV_LAUNCHERS_REMOTEVIEWER_H

#include "broker-api/kestravonrestapi_records_connection.h"
#include "core/translatabletext.h"
#include "core/versionnumber.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrlQuery>

/**
 * Client-wide values the launchers read while preparing. current() reads
 * the running client (settings, localization, log level, bus, screens); the
 * workplace opening reads it once and hands the value to each launcher
 * (RemoteViewer::environment) before prepare().
 */
struct LauncherEnvironment
{
    QString language;            ///< the configured language code; empty when none or unknown
    bool debug = false;          ///< the debug log level (0x400) is on
    QString busId;               ///< the client's bus id; empty while the bus is not running
    int screenCount = 1;         ///< screens attached to the client
    bool vitaminChannel = false; ///< the outside VitaminFreeRDP channel plug-in is present
    bool winNetLoaded = false;   ///< the outside WinNet password library is loaded
    bool ignoreSslErrors = false;///< the user chose to ignore TLS certificate errors
    QString logFolder;           ///< folder of the client's log file

    static LauncherEnvironment current();
};

/**
 * Writes @p data into a new file made from @p fileTemplate (six "X" replaced
 * by a unique part), readable and writable by the owner only, and keeps it.
 * Returns its path, or an empty text when it could not be created or was
 * written short (nothing is left behind then).
 */
QString writeTempFile(const QString &fileTemplate, const QByteArray &data);

/** The fully qualified DNS name of this computer (host name plus canonical name). */
QString localComputerName();

/**
 * Options of the RDP audio output from Global/RDPSoundQOVL (@p qovl) or
 * Global/RDPSound, trimmed; @p defaultValue when the key is absent.
 */
QString rdpSoundOptions(const QString &defaultValue, bool qovl);

/**
 * Appends key=value to @p query with both parts percent-encoded in full, so
 * that a reader that decodes the items once gets the values back unchanged
 * ("%2B" stays "%2B", "&" and "=" stay inside the value). QUrlQuery itself
 * would take a "%XX" in the text for an escape and leave "+" as it is. A null
 * @p value writes the bare key, an empty one "key=".
 */
void addEncodedQueryItem(QUrlQuery &query, const QString &key, const QString &value);

/** Adds one query item (encoded as addEncodedQueryItem does) to the query that is sent and to the one that is logged. */
void addQueryItemToBoth(QUrlQuery &sent, QUrlQuery &logged, const QString &key, const QString &value);

/**
 * A URL fit for the log: the password of its user information and every
 * query value (gateway tokens travel there) read "*****", as the proxy
 * program masks them in its own log. Text that is no URL is masked whole.
 */
QString maskUrlForLog(const QString &url);

/** The one line of a sealed viewer parameter file: "kstv_viewer_data=" + @p token + line feed. */
QByteArray sealedParameterLine(const QByteArray &token);
/** The same line as it may be logged: the token carries its own key, so it is masked. */
QByteArray sealedParameterLogLine();

/**
 * Abstract base of every launcher. The workflow sets the session fields,
 * the executable search sets executablePath and versionText, then prepare()
 * fills the argument list and writes the parameter file.
 *
 * Secrets never appear in logArguments, logFileData or logStandardInput.
 * A program that needs a secret on its standard input gets it in
 * standardInput: the starter writes it to the program and closes the pipe.
 * When the program cannot be started, the starter calls
 * discardParameterFile() so that no file with secrets is left behind.
 */
class RemoteViewer
{
public:
    RemoteViewer();
    virtual ~RemoteViewer();
    RemoteViewer(const RemoteViewer &) = delete;
    RemoteViewer &operator=(const RemoteViewer &) = delete;

    virtual VersionNumber version() const;
    virtual TranslatableText displayName() const;
    /** Builds the command line and the parameter file; true at once when already prepared. */
    virtual bool prepare() = 0;

    /** Removes the parameter file written by prepare(), if any; true when none is left. */
    bool discardParameterFile();

    /** True when the version (normalized) is at least @p threshold. */
    bool isVersionAtLeast(const QString &threshold) const;
    /** True when apiVersion (normalized) is at least @p threshold. */
    bool isApiAtLeast(const QString &threshold) const;

    void appendFileLine(const QString &line);
    void appendFileLine(const QString &line, const QString &logLine);
    /**
     * False once a value with a carriage return or line feed was given to
     * appendFileLine(): such a value would start a line of its own, so the
     * launcher refuses to write the file. The reason is logged (key only).
     */
    bool fileLinesSound() const { return m_fileLinesSound; }

    QString apiVersion;
    QString gusid;
    QString ursi;
    QString serverUuid;
    QString serverUrl;
    QString workplaceId;
    QString workplaceName;
    QString userName;
    QString password;
    QString transportId;
    QString transportName;
    QString smartcardName;
    QString pin;
    QString smartcardInfo;
    QString helpUrl;
    bool kerberos = false;
    /** The client's values that prepare() reads; set by the opening. */
    LauncherEnvironment environment;
    QString connectionHost;
    int reconnectionAttempts;
    QString sessionCookie;
    QString correlationId;
    QString executableName;
    QString executablePath;
    QString versionText;
    bool readFileVersion = false;
    QStringList versionArguments;
    QStringList arguments;
    QStringList logArguments;
    QStringList unencryptedLogArguments;
    QString parameterFile;
    QByteArray fileData;
    QByteArray logFileData;
    QByteArray unencryptedFileData;
    QByteArray standardInput;
    QByteArray logStandardInput;
    bool prepared = false;

protected:
    /** The template "<temp>/<executable>-XXXXXX<suffix>" for writeTempFile(). */
    QString tempFileTemplate(const QString &suffix) const;

private:
    void noteLine(const QString &line, const QString &logLine);
    bool m_fileLinesSound = true;
};

/**
 * A launcher that carries its own copy of the broker's connection
 * information and decides options by policy first, transport flag second.
 */
class RemoteViewerConnectionInfo : public RemoteViewer
{
public:
    RemoteViewerConnectionInfo();
    ~RemoteViewerConnectionInfo() override;

    /** The policy is listed, or the broker version knows the type (its default then applies). */
    bool isPolicyApplicable(int type) const;
    bool policyApplies(int type) const { return isPolicyApplicable(type); }
    /** The listed value, else the type's default for apiVersion. */
    QString policyValue(int type, bool *found = nullptr) const;
    /** policyValue() trimmed and lower-cased. */
    QString policyNorm(int type) const { return policyValue(type).trimmed().toLower(); }
    /** policyValue() trimmed only. */
    QString policyTrim(int type) const { return policyValue(type).trimmed(); }
    /** Makes sure serverUuid holds an id (a new random one when empty, logged). */
    void serverId();

    /** Copies @p info member by member and sets apiVersion. */
    void setConnectionInfo(const KestravonRestApi_4_0_0_connectionInfo &info, const QString &apiVersion);

    KestravonRestApi_4_0_0_connectionInfo connectionInfo;
};

#endif

#pragma once

// The rdp URL as the viewer receives it, turned into FreeRDP's command-line
// arguments plus the viewer's own settings. Plain value code: nothing here
// touches the machine except through the Callbacks the caller hands in.

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>

namespace RdpUrl {

/** One query item after normalisation: name as written (prefix kept) and value. */
struct RawOption
{
    QString name;
    QString value;

    QChar prefix() const;
    bool isFreeRdpStyle() const;
    QString canonicalName() const;
    QString toArgument() const;
};

/** Ordered key/value set: the comma-separated sub-options of one argument. */
struct SubOptionList
{
    QStringList keys;
    QHash<QString, QString> values;

    void merge(const QString &text);
    void set(const QString &key, const QString &value);
    QString value(const QString &key) const;
    QString key(const QString &name, Qt::CaseSensitivity cs) const;
    bool contains(const QString &key) const;
    void remove(const QString &key);
    QString toString() const;
    bool isEmpty() const { return keys.isEmpty(); }
};

/** FreeRDP arguments in order, at most one per canonical name. */
struct ArgumentList
{
    enum Position { KeepPosition = 0, MoveToEnd = 1 };

    QStringList order;
    QHash<QString, QString> byName;

    static QString canonicalName(const QString &argument);
    void set(const QString &argument, Position position);
    QString argument(const QString &name) const;
    QString value(const QString &name) const;
    bool contains(const QString &name) const { return byName.contains(name); }
    void remove(const QString &name);
    int count() const { return order.size(); }
    bool isEmpty() const { return order.isEmpty(); }
    /** What goes to FreeRDP's command-line parser (never contains an empty argument). */
    QList<QByteArray> toUtf8List() const;
};

/** The viewer's own settings carried by the URL. */
struct UrlSettings
{
    int clipboardMode = 1;
    int directoryRedirectTechnology = 1;
    int enableCamera = 1;
    int reconnectionAttempts = -1;
    int sessionOnLockPolicy = -1;
    bool clipboardSet = false;
    bool drivesDisabled = false;
    bool enableDrivesSet = false;
    bool multimonDisabled = false;
    bool enableMultimonSet = false;
    bool fullScreen = false;
    bool remoteApp = false;
    bool homeDrive = false;
    bool printerEnabled = false;
    bool directoryRedirectTechnologySet = false;
    bool passwordSet = false;
    bool smartcardPinSet = false;
    QString clipboardSizeLimit;
    QString clipboardFilterRestrict;
    QString clipboardFilter;
    QString cameraResolutions;
    QString monitorsProfile;
    QString title;
    QString serverId;
    QString serverUrl;
    QString kstvBusId;
    QString workplaceId;
    QString workplaceName;
    QString connectedUser;
    QString transportId;
    QString transportName;
    QString supportUrl;
    QString ursi;
    QString gusid;
    QString reconnectToken;
    QString reconnectUrl;
    QString password;
    QString smartcardPin;
};

/** What the translation asks of its environment. Each member has a default. */
struct Callbacks
{
    std::function<int()> microphoneCount = [] { return 1; };
    std::function<bool(const QString &)> hasPlugin = [](const QString &) { return true; };
    std::function<bool(const QString &)> pathExists = [](const QString &) { return true; };
    std::function<void(const QString &)> logWarning = [](const QString &) {};
    std::function<void(const QString &)> logInfo = [](const QString &) {};
    /** Whether the client's own settings allow ignoring certificate errors.
     *  A URL can ask for "cert:ignore", but only this switch lets it through. */
    std::function<bool()> certificateIgnoreAllowed = [] { return false; };
};

enum class ItemResult { Consumed = 0, AddArgument = 1, Unparsed = 2 };

struct ParseState
{
    UrlSettings *settings = nullptr;
    const Callbacks *callbacks = nullptr;
    bool dynamicResolution = true;
    bool printerDecided = false;
    bool multimonRequested = false;
    bool forceCapsGiven = false;
    bool smartcardLogon = false;
    QString printerOption;
    SubOptionList smartcardOptions;
};

using KeyHandler = ItemResult (*)(ParseState &, const RawOption &, QString &output);

struct ParseResult
{
    ArgumentList arguments;
    UrlSettings settings;
    /** One "key:value\n" line per rejected item, as written in the URL. Never log it:
     *  values may be secrets. */
    QString unparsed;
    /** The keys of the rejected items, in order: what the log gets. */
    QStringList rejectedKeys;
};

RawOption normalizeItem(const QString &key, const QString &value);
QString joinValues(const QString &a, const QString &b);
QStringList splitList(const QString &text);
bool isQualifiedUserName(const QString &user);

/** The 44 keys that need more than being passed through. */
const QHash<QString, KeyHandler> &handlerTable();

ParseResult parseQuery(const QUrl &url, const Callbacks &callbacks, const UrlSettings &settings,
                       const QStringList &skipped);
void applyNlaNtlmDomainFixup(ArgumentList &arguments, const Callbacks &callbacks);
bool isNlaRequested(const QString &sec);
bool isNtlmEnabled(const QString &packages);
void mergeSmartcardPin(ArgumentList &arguments, const QString &pin);
QString maskSmartcardPin(const QString &argument);

/** Whether an option, sub-option or URL query key names a secret (a password, hash,
 *  cookie, token, ticket or PIN; case aside): the one list of secret names of the
 *  viewer, behind the log masking and the URL history alike. */
bool isSecretKey(const QString &name);
/** Whether the query item @p key = @p value of a viewer URL holds a secret: its key
 *  ("pwd", "/p", "/p:secret") names one, or the argument it makes has one in its
 *  log form. */
bool isSecretQueryItem(const QString &key, const QString &value);

/** A FreeRDP argument as it may appear in a log line: the values of secret options
 *  and sub-options (isSecretKey) and URL passwords replaced by "*****". */
QString maskArgumentForLog(const QString &argument);
/** The whole list for a log line, arguments separated by a blank, masked. */
QString argumentsForLog(const ArgumentList &arguments);

/** Takes out of the list the arguments that Debian's FreeRDP 3 does not know
 *  (the forced capability sets, "/force-caps:..."): the engine applies them itself.
 *  Returns them in their order. */
QStringList takeEngineArguments(ArgumentList &arguments);

/** A plug-in name that may become part of a library file name. */
bool isValidPluginName(const QString &name);
/** A library's file name without any folder (the loader looks for it only in
 *  the system's library folders). */
bool isPlainLibraryName(const QString &name);

} // namespace RdpUrl

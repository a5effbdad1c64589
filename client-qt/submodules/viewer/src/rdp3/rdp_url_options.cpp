#include "rdp_url_options.h"
#include "rdp_url_refusals.h"

#include <QRegularExpression>
#include <QSet>
#include <QUrlQuery>

namespace RdpUrl {

namespace {

bool startsWithPrefix(const QString &text)
{
    return !text.isEmpty() && (text.at(0) == QLatin1Char('/') || text.at(0) == QLatin1Char('+')
                               || text.at(0) == QLatin1Char('-'));
}

const QHash<QString, QString> &aliasTable()
{
    static const QHash<QString, QString> table = {
        {QStringLiteral("addin"), QStringLiteral("a")},
        {QStringLiteral("audio"), QStringLiteral("sound")},
        {QStringLiteral("mic"), QStringLiteral("microphone")},
        {QStringLiteral("title"), QStringLiteral("t")},
        {QStringLiteral("gw"), QStringLiteral("gateway")},
        {QStringLiteral("console"), QStringLiteral("admin")},
        {QStringLiteral("pass-the-hash"), QStringLiteral("pth")},
        {QStringLiteral("nscodec"), QStringLiteral("nsc")},
        {QStringLiteral("restrictedAdmin"), QStringLiteral("restricted-admin")},
        {QStringLiteral("restrictedadmin"), QStringLiteral("restricted-admin")},
        {QStringLiteral("4"), QStringLiteral("ipv4")},
        {QStringLiteral("6"), QStringLiteral("ipv6")},
        {QStringLiteral("z"), QStringLiteral("compression")},
        {QStringLiteral("tty"), QStringLiteral("serial")},
        {QStringLiteral("?"), QStringLiteral("help")},
    };
    return table;
}

const QHash<QString, QString> &deprecatedRewrites()
{
    static const QHash<QString, QString> table = {
        {QStringLiteral("cert-deny"), QStringLiteral("cert:deny")},
        {QStringLiteral("cert-ignore"), QStringLiteral("cert:ignore")},
        {QStringLiteral("cert-tofu"), QStringLiteral("cert:tofu")},
        {QStringLiteral("cert-name"), QStringLiteral("cert:name")},
        {QStringLiteral("gfx-progressive"), QStringLiteral("gfx:progressive")},
        {QStringLiteral("gfx-small-cache"), QStringLiteral("gfx:small-cache")},
        {QStringLiteral("gfx-thin-client"), QStringLiteral("gfx:thin-client")},
        {QStringLiteral("gfx-h264"), QStringLiteral("gfx")},
    };
    return table;
}

// FreeRDP reads a first argument without a prefix as a connection or assistance
// file: a key written bare ("t=x.rdp") reaches it with its slash.
QString asOption(const QString &argument)
{
    return startsWithPrefix(argument) ? argument : QLatin1Char('/') + argument;
}

bool toDecimal(const QString &text, int *out)
{
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    if (ok && out)
        *out = value;
    return ok;
}

bool isIntegerZero(const QString &text)
{
    int value = 1;
    return toDecimal(text, &value) && value == 0;
}

} // namespace

// --- RawOption -------------------------------------------------------------

QChar RawOption::prefix() const
{
    return startsWithPrefix(name) ? name.at(0) : QChar();
}

bool RawOption::isFreeRdpStyle() const
{
    return startsWithPrefix(name);
}

QString RawOption::canonicalName() const
{
    return ArgumentList::canonicalName(name);
}

QString RawOption::toArgument() const
{
    return value.isEmpty() ? name : name + QLatin1Char(':') + value;
}

// --- SubOptionList ---------------------------------------------------------

void SubOptionList::merge(const QString &text)
{
    const QStringList parts = text.split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString &raw : parts) {
        const QString part = raw.trimmed();
        if (part.isEmpty())
            continue;
        const int i = part.indexOf(QLatin1Char(':'));
        if (i < 0) {
            set(part, QString());
            continue;
        }
        const QString key = part.left(i);
        if (!key.isEmpty())
            set(key, part.mid(i + 1));
    }
}

void SubOptionList::set(const QString &key, const QString &value)
{
    if (key.isEmpty())
        return;
    if (!values.contains(key))
        keys.append(key);
    values.insert(key, value);
}

QString SubOptionList::value(const QString &key) const
{
    return values.value(key);
}

QString SubOptionList::key(const QString &name, Qt::CaseSensitivity cs) const
{
    for (const QString &k : keys) {
        if (k.compare(name, cs) == 0)
            return k;
    }
    return QString();
}

bool SubOptionList::contains(const QString &key) const
{
    return values.contains(key);
}

void SubOptionList::remove(const QString &key)
{
    keys.removeAll(key);
    values.remove(key);
}

QString SubOptionList::toString() const
{
    QStringList items;
    for (const QString &k : keys) {
        const QString v = values.value(k);
        items.append(v.isEmpty() ? k : k + QLatin1Char(':') + v);
    }
    return items.join(QLatin1Char(','));
}

// --- ArgumentList ----------------------------------------------------------

QString ArgumentList::canonicalName(const QString &argument)
{
    if (argument.isEmpty())
        return QString();
    const int skip = startsWithPrefix(argument) ? 1 : 0;
    const int i = argument.indexOf(QLatin1Char(':'), skip);
    const QString bare = i < 0 ? argument.mid(skip) : argument.mid(skip, i - skip);
    const auto &aliases = aliasTable();
    const auto it = aliases.constFind(bare);
    return it != aliases.constEnd() ? it.value() : bare;
}

void ArgumentList::set(const QString &argument, Position position)
{
    if (argument.isEmpty())
        return;
    const QString name = canonicalName(argument);
    if (name.isEmpty())
        return;
    if (byName.contains(name)) {
        if (position == MoveToEnd) {
            order.removeAll(name);
            order.append(name);
        }
    } else {
        order.append(name);
    }
    byName.insert(name, argument);
}

QString ArgumentList::argument(const QString &name) const
{
    return byName.value(name);
}

QString ArgumentList::value(const QString &name) const
{
    const QString a = byName.value(name);
    const int skip = startsWithPrefix(a) ? 1 : 0;
    const int i = a.indexOf(QLatin1Char(':'), skip);
    return i < 0 ? QString() : a.mid(i + 1);
}

void ArgumentList::remove(const QString &name)
{
    order.removeAll(name);
    byName.remove(name);
}

QList<QByteArray> ArgumentList::toUtf8List() const
{
    QList<QByteArray> list;
    for (const QString &name : order) {
        const QString text = byName.value(name);
        if (!text.isEmpty())
            list.append(text.toUtf8());
    }
    return list;
}

// --- text helpers ----------------------------------------------------------

RawOption normalizeItem(const QString &key, const QString &value)
{
    RawOption option{key, value};
    if (!startsWithPrefix(key))
        return option;
    const int i = key.indexOf(QLatin1Char(':'));
    if (i > 0) {
        option.name = key.left(i);
        option.value = joinValues(key.mid(i + 1), value);
    }
    const QString lower = option.name.mid(1).toLower();
    const auto &rewrites = deprecatedRewrites();
    const auto it = rewrites.constFind(lower);
    if (it != rewrites.constEnd()) {
        const QString &r = it.value();
        const QChar p = option.name.at(0);
        const int j = r.indexOf(QLatin1Char(':'));
        if (j < 0) {
            option.name = p + r;
        } else {
            option.name = p + r.left(j);
            option.value = joinValues(r.mid(j + 1), option.value);
        }
    }
    return option;
}

QString joinValues(const QString &a, const QString &b)
{
    if (a.isEmpty())
        return b;
    if (b.isEmpty())
        return a;
    return a + QLatin1Char(':') + b;
}

QStringList splitList(const QString &text)
{
    QStringList out;
    for (const QString &part : text.split(QLatin1Char(','), Qt::SkipEmptyParts))
        out.append(part.trimmed());
    return out;
}

bool isQualifiedUserName(const QString &user)
{
    return user.contains(QLatin1Char('@')) || user.contains(QLatin1Char('\\'));
}

QStringList takeEngineArguments(ArgumentList &arguments)
{
    // Options the client writes for its own FreeRDP build that this one's
    // parser does not know: left in, they would fail the whole list.
    QStringList taken;
    for (const QString &name : {QStringLiteral("force-caps"), QStringLiteral("correlation-id")}) {
        if (arguments.contains(name)) {
            taken.append(arguments.argument(name));
            arguments.remove(name);
        }
    }
    return taken;
}

bool isValidPluginName(const QString &name)
{
    static const QRegularExpression pattern(QStringLiteral("\\A[A-Za-z0-9_-]+\\z"));
    return pattern.match(name).hasMatch();
}

bool isPlainLibraryName(const QString &name)
{
    static const QRegularExpression pattern(QStringLiteral("\\A[A-Za-z0-9_+-][A-Za-z0-9_.+-]*\\z"));
    return pattern.match(name).hasMatch();
}

// --- key handlers ----------------------------------------------------------

namespace {

#define KSTV_SETTER(fn, field)                                                   \
    ItemResult fn(ParseState &state, const RawOption &item, QString &)          \
    {                                                                            \
        state.settings->field = item.value;                                      \
        return ItemResult::Consumed;                                             \
    }

#define KSTV_INT_SETTER(fn, field)                                               \
    ItemResult fn(ParseState &state, const RawOption &item, QString &)          \
    {                                                                            \
        toDecimal(item.value, &state.settings->field);                           \
        return ItemResult::Consumed;                                             \
    }

ItemResult handleSkip(ParseState &state, const RawOption &item, QString &)
{
    state.callbacks->logInfo(QStringLiteral("url item [%1] skipped by request").arg(item.name));
    return ItemResult::Consumed;
}

ItemResult handleMicrophone(ParseState &state, const RawOption &item, QString &output)
{
    if (!item.value.isEmpty()) {
        output = item.toArgument();
        return ItemResult::AddArgument;
    }
    if (state.callbacks->microphoneCount() > 0) {
        output = QStringLiteral("/microphone:sys:wasapi");
        return ItemResult::AddArgument;
    }
    state.callbacks->logWarning(QStringLiteral("No microphones found. Disabling /microphone setting"));
    return ItemResult::Consumed;
}

ItemResult handleClipboard(ParseState &state, const RawOption &item, QString &output)
{
    UrlSettings &s = *state.settings;
    if (item.isFreeRdpStyle()) {
        if (!item.value.isEmpty())
            return ItemResult::Unparsed;
        s.clipboardSet = true;
        s.clipboardMode = item.prefix() == QLatin1Char('-') ? 0 : 1;
        output = item.toArgument();
        return ItemResult::AddArgument;
    }
    s.clipboardMode = 1;
    int mode = -1;
    if (!toDecimal(item.value, &mode) || mode < 0 || mode > 3)
        return ItemResult::Unparsed;
    s.clipboardMode = mode;
    s.clipboardSet = true;
    output = mode == 0 ? QStringLiteral("-clipboard") : QStringLiteral("+clipboard");
    return ItemResult::AddArgument;
}

ItemResult handleDynamicResolution(ParseState &state, const RawOption &item, QString &)
{
    if (item.isFreeRdpStyle() && item.value.isEmpty()) {
        state.dynamicResolution = item.prefix() != QLatin1Char('-');
        return ItemResult::Consumed;
    }
    int value = 0;
    if (!toDecimal(item.value, &value))
        return ItemResult::Unparsed;
    state.dynamicResolution = value != 0;
    return ItemResult::Consumed;
}

ItemResult handleEnablePrinter(ParseState &state, const RawOption &item, QString &)
{
    int value = 0;
    if (!toDecimal(item.value, &value))
        return ItemResult::Unparsed;
    state.printerDecided = true;
    state.printerOption = (value == 1 || value == 2) ? QStringLiteral("/printer") : QString();
    return ItemResult::Consumed;
}

ItemResult handlePrinter(ParseState &state, const RawOption &item, QString &)
{
    if (!state.printerDecided)
        state.printerOption = asOption(item.toArgument());
    return ItemResult::Consumed;
}

KSTV_INT_SETTER(handleEnableCamera, enableCamera)
KSTV_SETTER(handleCameraResolutions, cameraResolutions)

ItemResult handleEnableMultimon(ParseState &state, const RawOption &item, QString &)
{
    state.multimonRequested = true;
    state.settings->enableMultimonSet = true;
    state.settings->multimonDisabled = isIntegerZero(item.value);
    return ItemResult::Consumed;
}

ItemResult handleMultimon(ParseState &state, const RawOption &, QString &)
{
    state.multimonRequested = true;
    return ItemResult::Consumed;
}

ItemResult handleFullScreen(ParseState &state, const RawOption &, QString &)
{
    state.settings->fullScreen = true;
    return ItemResult::Consumed;
}

ItemResult handlePwd(ParseState &state, const RawOption &item, QString &)
{
    if (state.settings->passwordSet)
        state.callbacks->logWarning(QStringLiteral("Duplicate pwd value in rdp URL"));
    state.settings->passwordSet = true;
    state.settings->password = item.value;
    return ItemResult::Consumed;
}

ItemResult handleServerId(ParseState &state, const RawOption &item, QString &)
{
    if (!state.settings->serverId.isEmpty())
        state.callbacks->logWarning(QStringLiteral("Duplicate server_id value in rdp URL"));
    state.settings->serverId = item.value;
    return ItemResult::Consumed;
}

KSTV_SETTER(handleUrsi, ursi)
KSTV_SETTER(handleGusid, gusid)
KSTV_SETTER(handleClipboardSizeLimit, clipboardSizeLimit)
KSTV_SETTER(handleClipboardFilterRestrict, clipboardFilterRestrict)
KSTV_SETTER(handleClipboardFilter, clipboardFilter)

ItemResult handleEnableDrives(ParseState &state, const RawOption &item, QString &)
{
    state.settings->enableDrivesSet = true;
    state.settings->drivesDisabled = isIntegerZero(item.value);
    return ItemResult::Consumed;
}

ItemResult handleDrive(ParseState &state, const RawOption &item, QString &output)
{
    const QStringList parts = item.value.split(QLatin1Char(','));
    if (parts.size() != 2) {
        state.callbacks->logWarning(
            QStringLiteral("skipping parameter %1, cannot validate").arg(item.toArgument()));
        return ItemResult::Consumed;
    }
    if (parts.at(0) != QLatin1String("hotplug")) {
        const QString &path = parts.at(1);
        if (path.isEmpty() || !state.callbacks->pathExists(path)) {
            state.callbacks->logWarning(
                QStringLiteral("skipping parameter %1, path does not exist").arg(item.toArgument()));
            return ItemResult::Consumed;
        }
    }
    output = item.toArgument();
    return ItemResult::AddArgument;
}

ItemResult handleHomeDrive(ParseState &state, const RawOption &, QString &)
{
    state.settings->homeDrive = true;
    return ItemResult::Consumed;
}

KSTV_SETTER(handleKstvBusId, kstvBusId)
KSTV_SETTER(handleServerUrl, serverUrl)
KSTV_SETTER(handleWorkplaceId, workplaceId)
KSTV_SETTER(handleWorkplaceName, workplaceName)
KSTV_SETTER(handleConnectedUser, connectedUser)
KSTV_SETTER(handleTransportId, transportId)
KSTV_SETTER(handleTransportName, transportName)
KSTV_SETTER(handleSupportUrl, supportUrl)

ItemResult handleTitle(ParseState &state, const RawOption &item, QString &output)
{
    if (!item.value.isEmpty() && item.value != QLatin1String("VDI-Connection"))
        state.settings->title = item.value;
    output = item.toArgument();
    return ItemResult::AddArgument;
}

KSTV_SETTER(handleMonitorsProfile, monitorsProfile)

ItemResult handleDirectoryRedirectTechnology(ParseState &state, const RawOption &item, QString &)
{
    if (item.value.toLower() != QLatin1String("rdp"))
        state.callbacks->logWarning(
            QStringLiteral("unknown directoryRedirectTechnology [%1]").arg(item.value));
    state.settings->directoryRedirectTechnology = 1;
    state.settings->directoryRedirectTechnologySet = true;
    return ItemResult::Consumed;
}

KSTV_INT_SETTER(handleReconnectionAttempts, reconnectionAttempts)
KSTV_SETTER(handleReconnectToken, reconnectToken)
KSTV_SETTER(handleReconnectUrl, reconnectUrl)

// FreeRDP 3 takes /app only as sub-options (program:, name:, cmd:, ...): a program
// written bare (||alias, a path) gets "program:" in front, and the key its slash.
QString remoteAppValue(const QString &value)
{
    static const QStringList subOptions = {QStringLiteral("program:"), QStringLiteral("workdir:"),
                                           QStringLiteral("name:"),    QStringLiteral("icon:"),
                                           QStringLiteral("cmd:"),     QStringLiteral("file:"),
                                           QStringLiteral("guid:"),    QStringLiteral("hidef:")};
    if (value.isEmpty())
        return value;
    const QString first = value.section(QLatin1Char(','), 0, 0);
    for (const QString &key : subOptions)
        if (first.startsWith(key, Qt::CaseInsensitive))
            return value;
    return QStringLiteral("program:") + value;
}

ItemResult handleApp(ParseState &state, const RawOption &item, QString &output)
{
    RawOption app = item;
    if (app.prefix().isNull())
        app.name.prepend(QLatin1Char('/'));
    app.value = remoteAppValue(item.value);
    output = app.toArgument();
    const QString program = QStringLiteral("program:");
    if (app.value.startsWith(program) && app.value.size() > program.size()
        && !app.value.contains(QLatin1String(",hidef:"))) {
        output += QLatin1String(",hidef:off");
        state.callbacks->logInfo(QStringLiteral("remote app: \"hidef:off\" option has been added"));
    }
    state.settings->remoteApp = true;
    return ItemResult::AddArgument;
}

ItemResult handleSmartcardLogon(ParseState &state, const RawOption &item, QString &)
{
    state.smartcardLogon = true;
    state.smartcardOptions.merge(item.value);
    const QString k = state.smartcardOptions.key(QStringLiteral("pin"), Qt::CaseInsensitive);
    if (!k.isEmpty()) {
        const QString pin = state.smartcardOptions.value(k);
        state.smartcardOptions.remove(k);
        if (!pin.isEmpty()) {
            state.settings->smartcardPin = pin;
            state.settings->smartcardPinSet = true;
        }
    }
    return ItemResult::Consumed;
}

ItemResult handleForceCaps(ParseState &state, const RawOption &item, QString &output)
{
    state.forceCapsGiven = true;
    output = item.toArgument();
    return ItemResult::AddArgument;
}

ItemResult handleDvc(ParseState &state, const RawOption &item, QString &output)
{
    // The name becomes part of a library file name: only a plain word may get
    // there. It is read from the argument FreeRDP will get, which a key written
    // as "dvc:x" (no prefix, so not split) carries besides the item's value.
    const QString argument = item.toArgument();
    const int skip = startsWithPrefix(argument) ? 1 : 0;
    const int colon = argument.indexOf(QLatin1Char(':'), skip);
    const QString name = colon < 0 ? QString() : argument.mid(colon + 1).section(QLatin1Char(','), 0, 0);
    if (isValidPluginName(name) && state.callbacks->hasPlugin(name)) {
        // FreeRDP takes options only with their prefix ("dvc=x" is the same ask).
        output = skip ? argument : QLatin1Char('/') + argument;
        return ItemResult::AddArgument;
    }
    state.callbacks->logWarning(QStringLiteral("cannot create %1 virtual channel").arg(name));
    return ItemResult::Consumed;
}

KSTV_INT_SETTER(handleSessionOnLockPolicy, sessionOnLockPolicy)

#undef KSTV_SETTER
#undef KSTV_INT_SETTER

// A URL may ask to ignore certificate errors; only the client's own setting may allow it.
void enforceCertificatePolicy(ArgumentList &arguments, const Callbacks &callbacks)
{
    const QString argument = arguments.argument(QStringLiteral("cert"));
    if (argument.isEmpty())
        return;
    SubOptionList options;
    options.merge(arguments.value(QStringLiteral("cert")));
    const QString ignore = options.key(QStringLiteral("ignore"), Qt::CaseInsensitive);
    if (ignore.isEmpty() || callbacks.certificateIgnoreAllowed())
        return;
    options.remove(ignore);
    callbacks.logWarning(QStringLiteral(
        "cert:ignore in the rdp URL not applied: ignoring certificate errors is not allowed"));
    const QString prefix = startsWithPrefix(argument) ? argument.left(1) : QString();
    if (options.isEmpty())
        arguments.remove(QStringLiteral("cert"));
    else
        arguments.set(prefix + QStringLiteral("cert:") + options.toString(), ArgumentList::KeepPosition);
}

// Whether FreeRDP, finding @p argument first, reads it as a connection or
// assistance file (it looks only at how the first argument ends).
bool readAsFile(const QString &argument)
{
    return argument.endsWith(QLatin1String(".rdp"), Qt::CaseInsensitive)
           || argument.endsWith(QLatin1String(".msrcIncident"), Qt::CaseInsensitive);
}

// A file's settings would pass by every check here: the first place goes to an
// argument FreeRDP reads as an option, else the one that would be read as a file goes.
void keepFilesOutOfFirstPlace(ArgumentList &arguments, const Callbacks &callbacks)
{
    // The server's own argument stays: it names a file in the root folder at most.
    while (!arguments.order.isEmpty() && arguments.order.first() != QLatin1String("v")
           && readAsFile(arguments.byName.value(arguments.order.first()))) {
        const QString first = arguments.order.first();
        int safe = -1;
        for (int i = 1; i < arguments.order.size() && safe < 0; ++i) {
            const QString &name = arguments.order.at(i);
            if (name != QLatin1String("v") && !readAsFile(arguments.byName.value(name)))
                safe = i;
        }
        if (safe > 0) {
            arguments.order.move(safe, 0);
            return;
        }
        callbacks.logWarning(
            QStringLiteral("/%1 in the rdp URL not applied: FreeRDP would read it as a connection file").arg(first));
        arguments.remove(first);
    }
}

void finalize(ParseState &state, ArgumentList &arguments)
{
    UrlSettings &s = *state.settings;
    const auto keep = ArgumentList::KeepPosition;
    if (state.dynamicResolution)
        arguments.set(QStringLiteral("/dynamic-resolution"), keep);
    // The printer's argument is made here, after the other arguments went through the refusals.
    const QString printerRefused = state.printerOption.isEmpty()
                                       ? QString()
                                       : refusalOf(QStringLiteral("printer"), state.printerOption);
    if (!printerRefused.isEmpty()) {
        state.callbacks->logWarning(QStringLiteral("/printer in the rdp URL not applied: %1").arg(printerRefused));
        state.printerOption.clear();
    }
    s.printerEnabled = !state.printerOption.isEmpty();
    if (s.printerEnabled)
        arguments.set(state.printerOption, keep);
    if (s.remoteApp) {
        arguments.set(QStringLiteral("/multimon"), keep);
    } else {
        if (s.fullScreen)
            arguments.set(QStringLiteral("/f"), keep);
        if (state.multimonRequested && !s.multimonDisabled)
            arguments.set(QStringLiteral("/multimon"), keep);
    }
    if (!s.drivesDisabled && !state.forceCapsGiven)
        arguments.set(QStringLiteral("/force-caps:drive"), keep);
    if (state.smartcardLogon) {
        const QString why = state.smartcardOptions.isEmpty()
                                ? QString()
                                : refusalOf(QStringLiteral("smartcard-logon"),
                                            QStringLiteral("/smartcard-logon:") + state.smartcardOptions.toString());
        if (!why.isEmpty()) {
            state.callbacks->logWarning(QStringLiteral("/smartcard-logon options in the rdp URL not applied: %1").arg(why));
            state.smartcardOptions = SubOptionList();
        }
        if (!state.smartcardOptions.isEmpty())
            arguments.set(QStringLiteral("/smartcard-logon:") + state.smartcardOptions.toString(), keep);
        else if (!s.smartcardPinSet)
            arguments.set(QStringLiteral("/smartcard-logon"), keep);
    }
}

} // namespace

const QHash<QString, KeyHandler> &handlerTable()
{
    static const QHash<QString, KeyHandler> table = {
        {QStringLiteral("enable-usb"), &handleSkip},
        {QStringLiteral("usb-filter"), &handleSkip},
        {QStringLiteral("usb-auto-connect-filter"), &handleSkip},
        {QStringLiteral("usb-auto-connect"), &handleSkip},
        {QStringLiteral("microphone"), &handleMicrophone},
        {QStringLiteral("clipboard"), &handleClipboard},
        {QStringLiteral("dynamic-resolution"), &handleDynamicResolution},
        {QStringLiteral("enable-printer"), &handleEnablePrinter},
        {QStringLiteral("printer"), &handlePrinter},
        {QStringLiteral("enable-camera"), &handleEnableCamera},
        {QStringLiteral("camera-resolutions"), &handleCameraResolutions},
        {QStringLiteral("enable-multimon"), &handleEnableMultimon},
        {QStringLiteral("multimon"), &handleMultimon},
        {QStringLiteral("f"), &handleFullScreen},
        {QStringLiteral("span"), &handleFullScreen},
        {QStringLiteral("pwd"), &handlePwd},
        {QStringLiteral("server_id"), &handleServerId},
        {QStringLiteral("ursi"), &handleUrsi},
        {QStringLiteral("gusid"), &handleGusid},
        {QStringLiteral("clipboard-size-limit"), &handleClipboardSizeLimit},
        {QStringLiteral("clipboard-filter-restrict"), &handleClipboardFilterRestrict},
        {QStringLiteral("clipboard-filter"), &handleClipboardFilter},
        {QStringLiteral("enable-drives"), &handleEnableDrives},
        {QStringLiteral("drive"), &handleDrive},
        {QStringLiteral("home-drive"), &handleHomeDrive},
        {QStringLiteral("kstvBusId"), &handleKstvBusId},
        {QStringLiteral("serverUrl"), &handleServerUrl},
        {QStringLiteral("workplaceID"), &handleWorkplaceId},
        {QStringLiteral("workplaceName"), &handleWorkplaceName},
        {QStringLiteral("connectedUser"), &handleConnectedUser},
        {QStringLiteral("transportID"), &handleTransportId},
        {QStringLiteral("transportName"), &handleTransportName},
        {QStringLiteral("supportUrl"), &handleSupportUrl},
        {QStringLiteral("t"), &handleTitle},
        {QStringLiteral("monitors_profile"), &handleMonitorsProfile},
        {QStringLiteral("directoryRedirectTechnology"), &handleDirectoryRedirectTechnology},
        {QStringLiteral("reconnectionAttempts"), &handleReconnectionAttempts},
        {QStringLiteral("reconnectToken"), &handleReconnectToken},
        {QStringLiteral("reconnectUrl"), &handleReconnectUrl},
        {QStringLiteral("app"), &handleApp},
        {QStringLiteral("smartcard-logon"), &handleSmartcardLogon},
        {QStringLiteral("force-caps"), &handleForceCaps},
        {QStringLiteral("dvc"), &handleDvc},
        {QStringLiteral("sessionOnLockPolicy"), &handleSessionOnLockPolicy},
    };
    return table;
}

// --- translation -----------------------------------------------------------

ParseResult parseQuery(const QUrl &url, const Callbacks &callbacks, const UrlSettings &settings,
                       const QStringList &skipped)
{
    ParseResult result;
    result.settings = settings;
    ParseState state;
    state.settings = &result.settings;
    state.callbacks = &callbacks;

    QSet<QString> skipSet;
    for (const QString &entry : skipped) {
        const QString name = ArgumentList::canonicalName(entry);
        if (!name.isEmpty())
            skipSet.insert(name);
    }

    const QString user = url.userName(QUrl::FullyDecoded);
    if (!user.isEmpty())
        result.arguments.set(QStringLiteral("/u:") + user, ArgumentList::KeepPosition);

    if (url.hasQuery()) {
        const QUrlQuery query(url);
        const auto &handlers = handlerTable();
        for (const auto &pair : query.queryItems(QUrl::FullyDecoded)) {
            const QString &key = pair.first;
            const QString &value = pair.second;
            if (key.isEmpty())
                continue;
            const RawOption item = normalizeItem(key, value);
            const QString name = item.canonicalName();
            if (skipSet.contains(name))
                continue;
            bool rejected = false;
            const auto handler = handlers.constFind(name);
            if (handler != handlers.constEnd()) {
                QString output;
                switch (handler.value()(state, item, output)) {
                case ItemResult::AddArgument:
                    result.arguments.set(asOption(output), ArgumentList::KeepPosition);
                    break;
                case ItemResult::Unparsed:
                    rejected = true;
                    break;
                case ItemResult::Consumed:
                    break;
                }
            } else if (item.isFreeRdpStyle()) {
                result.arguments.set(item.toArgument(), ArgumentList::KeepPosition);
            } else {
                rejected = true;
            }
            if (rejected) {
                result.unparsed += key + QLatin1Char(':') + value + QLatin1Char('\n');
                result.rejectedKeys.append(key);
            }
        }
    }

    enforceCertificatePolicy(result.arguments, callbacks);
    enforceRefusals(result.arguments, callbacks);
    finalize(state, result.arguments);
    applyNlaNtlmDomainFixup(result.arguments, callbacks);

    const QString host = url.host(QUrl::FullyDecoded);
    if (!host.isEmpty()) {
        // An IPv6 literal needs its brackets back, or its colons read as the port separator.
        QString server = host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
        if (url.port() != -1)
            server += QLatin1Char(':') + QString::number(url.port());
        result.arguments.set(QStringLiteral("/v:") + server, ArgumentList::MoveToEnd);
    }
    keepFilesOutOfFirstPlace(result.arguments, callbacks);
    return result;
}

void applyNlaNtlmDomainFixup(ArgumentList &arguments, const Callbacks &callbacks)
{
    const QString user = arguments.value(QStringLiteral("u"));
    const QString domain = arguments.value(QStringLiteral("d"));
    if (user.isEmpty() || domain.isEmpty())
        return;
    if (!isQualifiedUserName(user))
        return;
    if (!isNlaRequested(arguments.value(QStringLiteral("sec"))))
        return;
    const QString packages = QStringLiteral("auth-pkg-list");
    if (arguments.contains(packages) && isNtlmEnabled(arguments.value(packages))) {
        arguments.remove(QStringLiteral("d"));
        callbacks.logInfo(QStringLiteral("NLA/NTLM: '/d:%1' dropped, user name '%2' already carries the domain")
                              .arg(domain, user));
    }
}

bool isNlaRequested(const QString &sec)
{
    if (sec.isEmpty())
        return false;
    for (const QString &entry : splitList(sec)) {
        const QStringList parts = entry.split(QLatin1Char(':'), Qt::SkipEmptyParts);
        if (parts.isEmpty() || parts.at(0).compare(QLatin1String("nla"), Qt::CaseInsensitive) != 0)
            continue;
        if (parts.size() < 2)
            return true;
        const QString flag = parts.at(1).toLower();
        return flag == QLatin1String("on") || flag == QLatin1String("true");
    }
    return false;
}

bool isNtlmEnabled(const QString &packages)
{
    const QStringList entries = splitList(packages);
    if (entries.isEmpty())
        return false;
    bool enabled = true;
    int start = 0;
    if (entries.at(0).compare(QLatin1String("none"), Qt::CaseInsensitive) == 0) {
        enabled = false;
        start = 1;
    }
    for (int i = start; i < entries.size(); ++i) {
        QString entry = entries.at(i);
        bool exclude = false;
        if (entry.startsWith(QLatin1Char('!'))) {
            exclude = true;
            entry = entry.mid(1);
        }
        if (entry.compare(QLatin1String("ntlm"), Qt::CaseInsensitive) == 0)
            enabled = !exclude;
    }
    return enabled;
}

void mergeSmartcardPin(ArgumentList &arguments, const QString &pin)
{
    if (pin.isEmpty())
        return;
    const QString existing = arguments.argument(QStringLiteral("smartcard-logon"));
    if (existing.isEmpty() || existing == QLatin1String("/smartcard-logon"))
        arguments.set(QStringLiteral("/smartcard-logon:pin:") + pin, ArgumentList::KeepPosition);
    else
        arguments.set(existing + QStringLiteral(",pin:") + pin, ArgumentList::KeepPosition);
}

QString maskSmartcardPin(const QString &argument)
{
    int start = -1;
    const QString sub = QStringLiteral(",pin:");
    const QString head = QStringLiteral("/smartcard-logon:pin:");
    const int p = argument.indexOf(sub, 0, Qt::CaseInsensitive);
    if (p >= 0)
        start = p + sub.size();
    else if (argument.startsWith(head, Qt::CaseInsensitive))
        start = head.size();
    else
        return argument;
    int end = argument.indexOf(QLatin1Char(','), start);
    if (end < 0)
        end = argument.size();
    return argument.left(start) + QStringLiteral("*****") + argument.mid(end);
}

// --- log masking -----------------------------------------------------------

namespace {

const QString kMask = QStringLiteral("*****");

QString maskUserInfo(const QString &text)
{
    // scheme://user:password@host
    static const QRegularExpression re(QStringLiteral("(://[^:/@]*:)[^@/]*@"));
    QString out = text;
    out.replace(re, QStringLiteral("\\1") + kMask + QLatin1Char('@'));
    return out;
}

} // namespace

bool isSecretKey(const QString &name)
{
    static const QSet<QString> names = {
        QStringLiteral("p"), QStringLiteral("gp"), QStringLiteral("pth"), QStringLiteral("gat"),
        QStringLiteral("reconnect-cookie"), QStringLiteral("assistance"), QStringLiteral("pwd"),
        QStringLiteral("pass"), QStringLiteral("password"), QStringLiteral("gateway-password"),
        QStringLiteral("pin"), QStringLiteral("cookie"), QStringLiteral("token"), QStringLiteral("access-token"),
        QStringLiteral("hash"), QStringLiteral("ticket"), QStringLiteral("reconnecttoken"),
    };
    const QString lower = name.toLower();
    return names.contains(lower) || lower.contains(QLatin1String("password"));
}

bool isSecretQueryItem(const QString &key, const QString &value)
{
    QString name = startsWithPrefix(key) ? key.mid(1) : key;
    name = name.section(QLatin1Char(':'), 0, 0);
    if (isSecretKey(name) || isSecretKey(ArgumentList::canonicalName(name)))
        return true;
    // Else the argument the item makes: a secret sub-option ("/gateway:g:gw,p:secret")
    // or a password in a URL ("proxy=http://user:secret@host") shows in its log form.
    const QString argument = startsWithPrefix(key) ? normalizeItem(key, value).toArgument()
                                                   : key + QLatin1Char(':') + value;
    return maskArgumentForLog(argument) != argument;
}

QString maskArgumentForLog(const QString &argument)
{
    if (argument.isEmpty())
        return argument;
    const int skip = startsWithPrefix(argument) ? 1 : 0;
    const int colon = argument.indexOf(QLatin1Char(':'), skip);
    if (colon < 0)
        return argument;
    const QString head = argument.left(colon + 1);
    const QString bare = argument.mid(skip, colon - skip);
    const QString value = argument.mid(colon + 1);
    if (isSecretKey(ArgumentList::canonicalName(bare)) || isSecretKey(bare))
        return head + kMask;
    // Sub-option lists: mask each secret sub-option up to its comma.
    QStringList parts = value.split(QLatin1Char(','));
    bool changed = false;
    for (QString &part : parts) {
        const int i = part.indexOf(QLatin1Char(':'));
        if (i > 0 && isSecretKey(part.left(i))) {
            part = part.left(i + 1) + kMask;
            changed = true;
        }
    }
    QString masked = changed ? head + parts.join(QLatin1Char(',')) : argument;
    return maskUserInfo(masked);
}

QString argumentsForLog(const ArgumentList &arguments)
{
    QStringList items;
    for (const QString &name : arguments.order)
        items.append(maskArgumentForLog(arguments.byName.value(name)));
    return items.join(QLatin1Char(' '));
}

} // namespace RdpUrl

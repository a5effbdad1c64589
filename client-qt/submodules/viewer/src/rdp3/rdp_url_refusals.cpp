#include "rdp_url_refusals.h"

#include <vector>

namespace RdpUrl {

namespace {

// One argument as the rules read it. FreeRDP reads the sub-options of these
// options by their key; keys are compared here ignoring case and blanks, so
// that no spelling FreeRDP might accept gets past.
struct Argument
{
    explicit Argument(const QString &argument)
        : text(argument)
    {
        const bool prefixed = !argument.isEmpty()
                              && (argument.at(0) == QLatin1Char('/') || argument.at(0) == QLatin1Char('+')
                                  || argument.at(0) == QLatin1Char('-'));
        if (prefixed)
            prefix = argument.at(0);
        const int colon = argument.indexOf(QLatin1Char(':'), prefixed ? 1 : 0);
        value = colon < 0 ? QString() : argument.mid(colon + 1);
        parts = value.split(QLatin1Char(','));
    }

    static bool is(const QString &text, const char *word)
    {
        return text.trimmed().compare(QLatin1String(word), Qt::CaseInsensitive) == 0;
    }
    bool firstIs(const char *word) const { return is(parts.value(0), word); }
    /** The values of the sub-options written "key:value" under @p key. */
    QStringList subValues(const char *key) const
    {
        QStringList found;
        for (const QString &part : parts) {
            const int colon = part.indexOf(QLatin1Char(':'));
            if (colon >= 0 && is(part.left(colon), key))
                found.append(part.mid(colon + 1));
        }
        return found;
    }
    bool hasSubOption(const char *key) const { return !subValues(key).isEmpty(); }
    /** Whether a printer's driver field, part @p at, names a back end that is
     *  not a plain name: FreeRDP reads the field as "<driver>[:<back end>]"
     *  and loads the back end by name. */
    bool namesPrinterBackEndPath(int at) const
    {
        const QString driver = parts.value(at);
        const int colon = driver.indexOf(QLatin1Char(':'));
        return colon >= 0 && !isValidPluginName(driver.mid(colon + 1));
    }
    /** Whether the USB channel, given these parts from @p first on, forwards
     *  devices: anything but its debug flag and its back end names some (every
     *  one with "auto"). */
    bool namesUsbDevices(int first) const
    {
        for (int i = first; i < parts.size(); ++i) {
            const QString &part = parts.at(i);
            const int c = part.indexOf(QLatin1Char(':'));
            if (!(c < 0 ? is(part, "dbg") || part.trimmed().isEmpty() : is(part.left(c), "sys")))
                return true;
        }
        return false;
    }

    QString text;   ///< the whole argument
    QChar prefix;   ///< '/', '+' or '-'; null without one
    QString value;  ///< what follows the option's name and its colon
    QStringList parts;
};

// One rule: the options it looks at (canonical names; none for every option),
// whether it refuses an argument of theirs, and the reason the log gives.
struct Refusal
{
    QStringList options;
    bool (*refuses)(const Argument &);
    const char *why;
};

// The names a back end or a channel is loaded by end up in a library file name
// (lib<channel>-client[-<subsystem>].so): only a plain word may get there.
bool isPlainBackEnd(const QString &name)
{
    return isValidPluginName(name);
}

const std::vector<Refusal> &refusals()
{
    static const QStringList channels{QStringLiteral("a"), QStringLiteral("vc"), QStringLiteral("dvc")};
    // The order decides which reason an argument that breaks several rules gets.
    static const std::vector<Refusal> table = {
        // FreeRDP's list splitting knows quotes: a quoted part could hide a key.
        {{}, [](const Argument &a) { return a.value.contains(QLatin1Char('"')); }, "its value is quoted"},
        {channels, [](const Argument &a) { return !isPlainBackEnd(a.parts.value(0)); },
         "its channel name is not a plain name"},
        {channels, [](const Argument &a) { return a.firstIs("sshagent"); },
         "it lends the user's SSH keys to the server"},
        {{QStringLiteral("ssh-agent")}, [](const Argument &) { return true; },
         "it lends the user's SSH keys to the server"},
        // The back end of a plug-in ("sys:pulse", also inside /a, /vc and /dvc: rdpsnd, audin, urbdrc).
        {pluginOptions(),
         [](const Argument &a) {
             for (const QString &subsystem : a.subValues("sys"))
                 if (!isPlainBackEnd(subsystem))
                     return true;
             return false;
         },
         "its subsystem name is not a plain name"},
        // The printer's back end, after the colon of its driver field: a
        // /printer value is "<name>,<driver>", a device channel's
        // "printer,<name>,<driver>" (the URL's own printer key makes a /printer).
        {{QStringLiteral("printer")}, [](const Argument &a) { return a.namesPrinterBackEndPath(1); },
         "its subsystem name is not a plain name"},
        {{QStringLiteral("a")}, [](const Argument &a) { return a.firstIs("printer") && a.namesPrinterBackEndPath(2); },
         "its subsystem name is not a plain name"},
        // Loaded as libraries themselves: from the system's library folders only.
        {{QStringLiteral("sspi-module"), QStringLiteral("winscard-module")},
         [](const Argument &a) { return !isPlainLibraryName(a.value); }, "its module is not a plain library name"},
        {{QStringLiteral("kerberos")},
         [](const Argument &a) {
             for (const QString &module : a.subValues("pkcs11-module"))
                 if (!isPlainLibraryName(module))
                     return true;
             return false;
         },
         "its module is not a plain library name"},
        // The ticket cache, the armor ticket and the trust anchors are files of the
        // user; a certificate and a key read from files stand in for a card.
        {{QStringLiteral("kerberos")},
         [](const Argument &a) { return a.hasSubOption("cache") || a.hasSubOption("armor") || a.hasSubOption("pkinit-anchors"); },
         "it names a local file"},
        {{QStringLiteral("smartcard-logon")}, [](const Argument &a) { return a.hasSubOption("cert") || a.hasSubOption("key"); },
         "it names a local file"},
        // The KDC or the authority gets what the sign-in proves of the password.
        {{QStringLiteral("kerberos")}, [](const Argument &a) { return a.hasSubOption("kdc-url"); },
         "it sends the sign-in to a server of its own"},
        {{QStringLiteral("azure")}, [](const Argument &a) { return a.hasSubOption("ad"); },
         "it sends the sign-in to a server of its own"},
        // The server would read and write whatever local path it names.
        {{QStringLiteral("serial"), QStringLiteral("parallel")}, [](const Argument &) { return true; },
         "it gives the server a local device or file"},
        {{QStringLiteral("proxy")}, [](const Argument &) { return true; },
         "it sends the connection through a host of its own"},
        {{QStringLiteral("rdp2tcp"), QStringLiteral("action-script")}, [](const Argument &) { return true; },
         "it names a program to start"},
        // Either would set what the rules here look at without passing them.
        {{QStringLiteral("args-from"), QStringLiteral("tune")}, [](const Argument &) { return true; },
         "it sets options past the URL's checks"},
        {{QStringLiteral("dump"), QStringLiteral("pcap"), QStringLiteral("play-rfx")}, [](const Argument &) { return true; },
         "it names a file to record or replay"},
        {{QStringLiteral("tls")}, [](const Argument &a) { return a.hasSubOption("secrets-file"); },
         "it writes the session's secrets to a file"},
        // The viewer's folder-sharing and USB dialogs are where the user chooses what
        // the server gets; the URL may name only the one share the client's launcher
        // writes itself (the removable media) and may switch sharing off.
        {{QStringLiteral("drive")},
         [](const Argument &a) { return a.value != QLatin1String("media,/media") && a.parts.value(0) == QLatin1String("hotplug"); },
         "it shares every local drive and every drive plugged in later"},
        {{QStringLiteral("drive")}, [](const Argument &a) { return a.value != QLatin1String("media,/media"); },
         "it shares a local folder the user did not choose"},
        {{QStringLiteral("drives")}, [](const Argument &a) { return a.text != QLatin1String("-drives"); },
         "it shares every local drive"},
        {{QStringLiteral("a")}, [](const Argument &a) { return a.firstIs("drive"); },
         "it shares a local folder the user did not choose"},
        {{QStringLiteral("a")}, [](const Argument &a) { return a.firstIs("serial") || a.firstIs("parallel"); },
         "it gives the server a local device or file"},
        {{QStringLiteral("usb")}, [](const Argument &a) { return a.namesUsbDevices(0); },
         "it forwards USB devices the user did not choose"},
        {{QStringLiteral("dvc")}, [](const Argument &a) { return a.firstIs("urbdrc") && a.namesUsbDevices(1); },
         "it forwards USB devices the user did not choose"},
        {{QStringLiteral("credentials-delegation")},
         [](const Argument &a) { return !(a.prefix == QLatin1Char('-') && a.value.isEmpty()); },
         "it hands the user's credentials to the server"},
    };
    return table;
}

} // namespace

const QStringList &pluginOptions()
{
    // Device, static and dynamic channels by name, and the options FreeRDP turns
    // into one of them (rdpsnd, audin, urbdrc, the printer, the card reader, ...).
    static const QStringList options{
        QStringLiteral("a"),       QStringLiteral("vc"),        QStringLiteral("dvc"),
        QStringLiteral("sound"),   QStringLiteral("microphone"), QStringLiteral("usb"),
        QStringLiteral("printer"), QStringLiteral("smartcard"), QStringLiteral("serial"),
        QStringLiteral("parallel"), QStringLiteral("drive"),
    };
    return options;
}

QString refusalOf(const QString &name, const QString &argument)
{
    const Argument parsed(argument);
    for (const Refusal &row : refusals()) {
        if ((row.options.isEmpty() || row.options.contains(name)) && row.refuses(parsed))
            return QString::fromLatin1(row.why);
    }
    return QString();
}

void enforceRefusals(ArgumentList &arguments, const Callbacks &callbacks)
{
    const QStringList names = arguments.order;
    for (const QString &name : names) {
        const QString why = refusalOf(name, arguments.argument(name));
        if (why.isEmpty())
            continue;
        callbacks.logWarning(QStringLiteral("/%1 in the rdp URL not applied: %2").arg(name, why));
        arguments.remove(name);
    }
}

} // namespace RdpUrl

// The rdp URL comes from outside (the client, a launch file, a user): any
// bytes must translate into an argument list without empty arguments, the
// server last, no channel, subsystem or module name FreeRDP could read as a
// path (a back end named inside /a, /vc or /dvc too, and a printer's back
// end after its driver's colon), no program for FreeRDP to start, no local
// file, device, SSH agent or other host for the sign-in or the connection, no
// folder, USB device or credentials for the server beyond what the user
// chooses in the viewer, no argument FreeRDP would read as a connection file,
// no cert:ignore the client did not allow, and log text that never shows a
// password.
#include "rdp_url_options.h"

#include <cstdint>
#include <cstdlib>
#include <initializer_list>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), int(size));
    RdpUrl::Callbacks callbacks;
    callbacks.microphoneCount = [] { return 0; };
    const QUrl url(text);
    const RdpUrl::ParseResult result = RdpUrl::parseQuery(url, callbacks, RdpUrl::UrlSettings(),
                                                          {QStringLiteral("enable-usb")});
    const RdpUrl::ArgumentList &args = result.arguments;
    if (args.order.size() != args.byName.size())
        abort();
    for (const QByteArray &a : args.toUtf8List()) {
        if (a.isEmpty())
            abort();
    }
    if (!url.host().isEmpty() && !args.order.isEmpty() && args.order.last() != QLatin1String("v"))
        abort();
    // Whatever names a channel, a subsystem or a module names it plainly (no
    // quotes either, which FreeRDP's list splitting reads), and no program
    // to start comes from a URL.
    static const QStringList channels{QStringLiteral("a"), QStringLiteral("vc"), QStringLiteral("dvc")};
    // A back end ("sys:") in any option that loads a plug-in, channels by name included.
    static const QStringList subsystems{QStringLiteral("a"),       QStringLiteral("vc"),        QStringLiteral("dvc"),
                                        QStringLiteral("sound"),   QStringLiteral("microphone"), QStringLiteral("usb"),
                                        QStringLiteral("printer"), QStringLiteral("smartcard"), QStringLiteral("serial"),
                                        QStringLiteral("parallel"), QStringLiteral("drive")};
    static const QStringList modules{QStringLiteral("sspi-module"), QStringLiteral("winscard-module")};
    // Nor options that bypass these checks, record or replay the session in a
    // file, or write its keys out.
    for (const char *refused : {"rdp2tcp", "action-script", "args-from", "tune", "dump", "pcap", "play-rfx",
                                "serial", "parallel", "proxy", "ssh-agent"}) {
        if (args.contains(QString::fromLatin1(refused)))
            abort();
    }
    // Every argument is an option to FreeRDP, and none it would read as a connection
    // or assistance file stands first (the server's own aside).
    for (const QString &name : args.order) {
        const QString argument = args.byName.value(name);
        if (!argument.startsWith(QLatin1Char('/')) && !argument.startsWith(QLatin1Char('+'))
            && !argument.startsWith(QLatin1Char('-')))
            abort();
    }
    if (!args.order.isEmpty() && args.order.first() != QLatin1String("v")) {
        const QString first = args.byName.value(args.order.first());
        if (first.endsWith(QLatin1String(".rdp"), Qt::CaseInsensitive)
            || first.endsWith(QLatin1String(".msrcIncident"), Qt::CaseInsensitive))
            abort();
    }
    // No files of the user and no server of the URL's for the sign-in.
    const auto hasSubOption = [&](const char *option, std::initializer_list<const char *> keys) {
        for (const QString &part : args.value(QString::fromLatin1(option)).split(QLatin1Char(','))) {
            const int colon = part.indexOf(QLatin1Char(':'));
            for (const char *key : keys)
                if (colon >= 0 && part.left(colon).trimmed().compare(QLatin1String(key), Qt::CaseInsensitive) == 0)
                    return true;
        }
        return false;
    };
    if (hasSubOption("kerberos", {"cache", "armor", "pkinit-anchors", "kdc-url"})
        || hasSubOption("smartcard-logon", {"cert", "key"}) || hasSubOption("azure", {"ad"}))
        abort();
    for (const QString &part : args.value(QStringLiteral("tls")).split(QLatin1Char(','))) {
        if (part.contains(QLatin1Char(':')) && part.section(QLatin1Char(':'), 0, 0).trimmed().compare(QLatin1String("secrets-file"), Qt::CaseInsensitive) == 0)
            abort();
    }
    for (const QString &name : args.order) {
        if (!channels.contains(name) && !subsystems.contains(name) && !modules.contains(name)
            && name != QLatin1String("kerberos"))
            continue;
        const QString value = args.value(name);
        if (value.contains(QLatin1Char('"')))
            abort();
        const QStringList parts = value.split(QLatin1Char(','));
        if (channels.contains(name) && (!RdpUrl::isValidPluginName(parts.value(0))
                                        || parts.value(0).compare(QLatin1String("sshagent"), Qt::CaseInsensitive) == 0))
            abort();
        if (modules.contains(name) && !RdpUrl::isPlainLibraryName(value))
            abort();
        for (const QString &part : parts) {
            const int colon = part.indexOf(QLatin1Char(':'));
            const QString key = part.left(colon).trimmed();
            if (colon < 0)
                continue;
            if (subsystems.contains(name) && key.compare(QLatin1String("sys"), Qt::CaseInsensitive) == 0
                && !RdpUrl::isValidPluginName(part.mid(colon + 1)))
                abort();
            if (name == QLatin1String("kerberos") && key.compare(QLatin1String("pkcs11-module"), Qt::CaseInsensitive) == 0
                && !RdpUrl::isPlainLibraryName(part.mid(colon + 1)))
                abort();
        }
    }
    // The user's folders, devices and credentials reach the server only as the user
    // chooses in the viewer: the URL may name the launcher's media share, or turn
    // sharing and delegation off.
    const auto equalsWord = [](const QString &text, const char *word) {
        return text.trimmed().compare(QLatin1String(word), Qt::CaseInsensitive) == 0;
    };
    if (args.contains(QStringLiteral("drive")) && args.argument(QStringLiteral("drive")) != QLatin1String("/drive:media,/media"))
        abort();
    if (args.contains(QStringLiteral("drives")) && args.argument(QStringLiteral("drives")) != QLatin1String("-drives"))
        abort();
    if (args.contains(QStringLiteral("credentials-delegation"))
        && args.argument(QStringLiteral("credentials-delegation")) != QLatin1String("-credentials-delegation"))
        abort();
    // A printer's driver field is "<driver>[:<back end>]" to FreeRDP, which loads
    // the back end by name: a plain name in /printer and in /a:printer alike.
    const auto printerBackEndPlain = [](const QString &driver) {
        const int colon = driver.indexOf(QLatin1Char(':'));
        return colon < 0 || RdpUrl::isValidPluginName(driver.mid(colon + 1));
    };
    if (args.contains(QStringLiteral("printer"))
        && !printerBackEndPlain(args.value(QStringLiteral("printer")).split(QLatin1Char(',')).value(1)))
        abort();
    const QStringList addin = args.value(QStringLiteral("a")).split(QLatin1Char(','));
    if (equalsWord(addin.value(0), "printer") && !printerBackEndPlain(addin.value(2)))
        abort();
    const QString device = args.value(QStringLiteral("a")).section(QLatin1Char(','), 0, 0);
    if (equalsWord(device, "drive") || equalsWord(device, "serial") || equalsWord(device, "parallel"))
        abort();
    const auto forwardsUsbDevices = [&](const QStringList &parts) {
        for (const QString &part : parts) {
            const int colon = part.indexOf(QLatin1Char(':'));
            if (colon < 0 ? !part.trimmed().isEmpty() && !equalsWord(part, "dbg") : !equalsWord(part.left(colon), "sys"))
                return true;
        }
        return false;
    };
    if (args.contains(QStringLiteral("usb")) && forwardsUsbDevices(args.value(QStringLiteral("usb")).split(QLatin1Char(','))))
        abort();
    const QStringList dynamicChannel = args.value(QStringLiteral("dvc")).split(QLatin1Char(','));
    if (equalsWord(dynamicChannel.value(0), "urbdrc") && forwardsUsbDevices(dynamicChannel.mid(1)))
        abort();
    RdpUrl::SubOptionList cert;
    cert.merge(args.value(QStringLiteral("cert")));
    if (!cert.key(QStringLiteral("ignore"), Qt::CaseInsensitive).isEmpty())
        abort();
    // Password-like options never show their value in a log line.
    static const QStringList secrets{QStringLiteral("p"), QStringLiteral("gp"), QStringLiteral("pth"),
                                     QStringLiteral("gat"), QStringLiteral("reconnect-cookie")};
    for (const QString &name : args.order) {
        const QString argument = args.byName.value(name);
        const int colon = argument.indexOf(QLatin1Char(':'), 1);
        if (secrets.contains(name) && colon > 0
            && RdpUrl::maskArgumentForLog(argument) != argument.left(colon + 1) + QStringLiteral("*****"))
            abort();
    }

    // A query written straight after a host exercises the items without URL syntax in the way.
    const QUrl direct(QStringLiteral("rdp://h?") + text);
    RdpUrl::parseQuery(direct, callbacks, RdpUrl::UrlSettings(), {});
    for (const QString &part : text.split(QLatin1Char('&')))
        RdpUrl::maskSmartcardPin(part), RdpUrl::maskArgumentForLog(part);
    return 0;
}

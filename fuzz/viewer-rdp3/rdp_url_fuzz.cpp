// The rdp URL comes from outside (the client, a launch file, a user): any
// bytes must translate into an argument list without empty arguments, the
// server last, no plug-in name FreeRDP could read as a path, no cert:ignore
// the client did not allow, and log text that never shows a password.
#include "rdp_url_options.h"

#include <cstdint>
#include <cstdlib>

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
    const QString dvc = args.value(QStringLiteral("dvc"));
    if (args.contains(QStringLiteral("dvc")) && !RdpUrl::isValidPluginName(dvc.section(QLatin1Char(','), 0, 0)))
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

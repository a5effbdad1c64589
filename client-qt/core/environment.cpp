#include "core/environment.h"

#include <QCoreApplication>
#include <QtGlobal>

namespace {

Environment::Options &stored()
{
    static Environment::Options options;
    return options;
}

QString env(const char *name)
{
    return qEnvironmentVariable(name);
}

// A time-out in whole seconds from `source`; anything else is an error. The
// transfer time-out is kept in milliseconds in an int, which bounds it.
void setTimeout(Environment::Options &o, const QString &source, const QString &text)
{
    bool ok = false;
    const qlonglong t = text.toLongLong(&ok);
    if (!ok || t < 0)
        o.errors << QStringLiteral("%1: not a number of seconds: %2").arg(source, text);
    else if (t > Environment::kMaxTimeout)
        o.errors << QStringLiteral("%1: more than %2 seconds: %3").arg(source).arg(Environment::kMaxTimeout).arg(text);
    else
        o.timeout = int(t);
}

} // namespace

Environment::Options Environment::parse(const QStringList &arguments)
{
    Options o;
    o.debug = qEnvironmentVariableIsSet("KSTV_DEBUG");
    const QString envTimeout = env("KSTV_TIMEOUT").trimmed();
    if (!envTimeout.isEmpty()) {
        setTimeout(o, QStringLiteral("KSTV_TIMEOUT"), envTimeout);
    }
    o.url = env("KSTV_SERVER");
    o.login = env("KSTV_LOGIN");
    o.password = env("KSTV_PASSWORD");
    o.auth = env("KSTV_AUTH");
    o.workplace = env("KSTV_WORKPLACE");
    o.protocol = env("KSTV_PROTOCOL");

    const struct {
        const char *name;
        QString Options::*field;
    } textOptions[] = {
        {"--server", &Options::url},   {"--login", &Options::login},       {"--auth", &Options::auth},
        {"--workplace", &Options::workplace}, {"--protocol", &Options::protocol},
    };

    for (int i = 1; i < arguments.size(); ++i) {
        const QString a = arguments.at(i);
        QString name = a, value;
        bool hasValue = false;
        const int eq = a.indexOf(QLatin1Char('='));
        if (a.startsWith(QLatin1String("--")) && eq > 0) {
            name = a.left(eq);
            value = a.mid(eq + 1);
            hasValue = true;
        }
        auto takeValue = [&]() -> bool {
            if (hasValue)
                return true;
            if (i + 1 >= arguments.size()) {
                o.errors << QStringLiteral("%1: value missing").arg(name);
                return false;
            }
            value = arguments.at(++i);
            return true;
        };
        if (name == QLatin1String("-d") || name == QLatin1String("--debug")) {
            o.debug = true;
            continue;
        }
        if (name == QLatin1String("--timeout")) {
            if (takeValue()) {
                setTimeout(o, QStringLiteral("--timeout"), value);
            }
            continue;
        }
        bool matched = false;
        for (const auto &t : textOptions) {
            if (name == QLatin1String(t.name)) {
                matched = true;
                if (takeValue())
                    o.*(t.field) = value;
                break;
            }
        }
        if (matched)
            continue;
        if (a.startsWith(QLatin1Char('-'))) {
            // Qt's own options (-platform, -style, ...) were taken by QApplication.
            o.errors << QStringLiteral("unknown option: %1").arg(a);
            continue;
        }
        o.url = a;
    }
    setOptions(o);
    return o;
}

const Environment::Options &Environment::options()
{
    return stored();
}

void Environment::setOptions(const Options &options)
{
    stored() = options;
}

bool Environment::isDebug()
{
    return stored().debug;
}

int Environment::timeout()
{
    return stored().timeout;
}

QString Environment::rdpSignSha256()
{
    return env("KSTV_RDP_SIGN_SHA256");
}

QString Environment::rdsGatewayHostname()
{
    return QString::fromLocal8Bit(qgetenv("KSTV_RDS_GATEWAYHOSTNAME"));
}

QString Environment::usage()
{
    return QStringLiteral(
        "Usage: kestravon-client [options] [url]\n"
        "  -d, --debug              write debug lines to the log\n"
        "  --timeout <seconds>      network transfer time-out (0: none)\n"
        "  --server <url>           broker address to connect to\n"
        "  --login <name>           user name for the sign-in\n"
        "  --auth <authenticator>   authenticator for the sign-in\n"
        "  --workplace <name>       workplace to open after the sign-in\n"
        "  --protocol <name>        transport to open it with\n"
        "  url                      a broker address or a daas:// or daass:// launch URL\n");
}

#include "core/commandlineurl.h"

#include <QCoreApplication>

namespace {
const int kCommandLineUrlType = qRegisterMetaType<CommandLineUrl>("CommandLineUrl");
} // namespace

CommandLineUrl CommandLineUrl::parseServerUrl(const QString &text)
{
    return parse(text, {QStringLiteral("http"), QStringLiteral("https")});
}

CommandLineUrl CommandLineUrl::parseLaunchUrl(const QString &text)
{
    return parse(text, launchSchemes());
}

QStringList CommandLineUrl::launchSchemes()
{
    return {QStringLiteral("daas"), QStringLiteral("daass")};
}

CommandLineUrl CommandLineUrl::parse(const QString &text, const QStringList &schemes)
{
    CommandLineUrl r;
    r.m_source = text;
    r.m_url = QUrl(text, QUrl::TolerantMode);
    if (!r.m_url.isValid()) {
        r.fail(InvalidFormat, TranslatableText("CommandLineUrl", QT_TRANSLATE_NOOP("CommandLineUrl", "Invalid format.")));
    } else if (r.m_url.scheme().isEmpty()) {
        r.fail(SchemeNotSet, TranslatableText("CommandLineUrl", QT_TRANSLATE_NOOP("CommandLineUrl", "Scheme is not set.")));
    } else if (!schemes.contains(r.m_url.scheme().toLower())) {
        r.fail(UnsupportedScheme,
               TranslatableText("CommandLineUrl", QT_TRANSLATE_NOOP("CommandLineUrl", "Unsupported scheme \"%1\"."),
                                {TranslatableText::fromString(r.m_url.scheme())}));
    } else if (r.m_url.host().isEmpty()) {
        r.fail(HostNotSet, TranslatableText("CommandLineUrl", QT_TRANSLATE_NOOP("CommandLineUrl", "Host is not set.")));
    } else {
        r.m_error = Valid;
    }
    return r;
}

void CommandLineUrl::fail(int error, const TranslatableText &text)
{
    m_error = error;
    m_errorText = text;
    m_sourceText = TranslatableText::fromString(m_source);
}

QString CommandLineUrl::launchHttpScheme() const
{
    return m_url.scheme().toLower() == QLatin1String("daass") ? QStringLiteral("https") : QStringLiteral("http");
}

bool CommandLineUrl::operator==(const CommandLineUrl &o) const
{
    return m_source == o.m_source && m_url == o.m_url && m_error == o.m_error && m_errorText == o.m_errorText
           && m_sourceText == o.m_sourceText;
}

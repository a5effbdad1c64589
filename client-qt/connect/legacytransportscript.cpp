#include "connect/legacytransportscript.h"

#include "core/compressor.h"

#include <QRegularExpression>

QByteArray LegacyTransportScript::decode(const QString &transportScript)
{
    const QByteArray packed = QByteArray::fromBase64(transportScript.toLocal8Bit());
    if (packed.isEmpty())
        return QByteArray();
    const QByteArray script = Compressor::decompress(packed, nullptr, maxScriptSize);
    // The decompressor stops near the limit, not exactly at it.
    return script.size() > maxScriptSize ? QByteArray() : script;
}

LegacyTransportScript::Parsed LegacyTransportScript::parse(const QByteArray &decoded)
{
    Parsed parsed;
    const int zero = decoded.indexOf('\0');
    const QString text = QString::fromLatin1(zero < 0 ? decoded : decoded.left(zero));
    static const QRegularExpression viewer(
        QStringLiteral("^executable = tools\\.findApp\\('(?<viewer>.+)'.*\\)$"),
        QRegularExpression::MultilineOption);
    static const QRegularExpression parameters(QStringLiteral("^theFile = '''(?<viewer_ini>.+)'''$"),
                                               QRegularExpression::MultilineOption
                                                   | QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch v = viewer.match(text);
    parsed.viewerMatched = v.hasMatch();
    if (parsed.viewerMatched)
        parsed.viewer = v.captured(QStringLiteral("viewer"));
    const QRegularExpressionMatch p = parameters.match(text);
    parsed.parametersMatched = p.hasMatch();
    if (parsed.parametersMatched)
        parsed.parameters = p.captured(QStringLiteral("viewer_ini"));
    return parsed;
}

QStringList LegacyTransportScript::knownViewers()
{
    // The suite's own viewer and FreeRDP's clients (the Windows one keeps its
    // name so that scripts written for it are recognised; it is not found here).
    return {QStringLiteral("pane-viewer"), QStringLiteral("xfreerdp3"), QStringLiteral("xfreerdp"),
            QStringLiteral("sdl-freerdp3"), QStringLiteral("sdl-freerdp"), QStringLiteral("wfreerdp"),
            QStringLiteral("mstsc")};
}

QString LegacyTransportScript::allowedViewer(const QString &name)
{
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\'))
        || name.contains(QLatin1Char(':')))
        return QString();
    QString base = name.toLower();
    if (base.endsWith(QLatin1String(".exe")))
        base.chop(4);
    return knownViewers().contains(base) ? base : QString();
}

QStringList LegacyTransportScript::trustedFolders(const QStringList &ownFolders)
{
    QStringList folders = ownFolders;
    for (const char *system : {"/usr/local/bin", "/usr/bin", "/bin"})
        folders << QString::fromLatin1(system);
    folders.removeDuplicates();
    return folders;
}

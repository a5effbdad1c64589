#include "monitor-mapping.h"

#include <QRegularExpression>
#include <QStringList>

static QMap<int, int> makeDefaultMapping()
{
    QMap<int, int> mapping;
    for (int i = 1; i <= 9; ++i)
        mapping.insert(i, i);
    return mapping;
}

const QMap<int, int> defaultMonitorMapping = makeDefaultMapping();
const QRegExp monitorMappingRegExp(QStringLiteral("[1-9]?:[1-9]?([;,][1-9]?:[1-9]?)*"), Qt::CaseSensitive,
                                   QRegExp::RegExp);

QString monitorMappingToString(const QMap<int, int> &mapping)
{
    QString text;
    for (auto it = mapping.cbegin(); it != mapping.cend(); ++it)
        text += QStringLiteral("%1:%2;").arg(it.key()).arg(it.value());
    text.chop(1);
    return text;
}

QMap<int, int> monitorMappingFromString(const QString &text)
{
    static const QRegularExpression separator(QStringLiteral("[;,]"));
    static const QRegularExpression piecePattern(QStringLiteral("\\A([1-9]):([1-9])\\z"));
    QMap<int, int> mapping;
    const QStringList pieces = text.split(separator);
    for (const QString &piece : pieces) {
        const QRegularExpressionMatch match = piecePattern.match(piece);
        if (match.hasMatch())
            mapping[match.captured(1).toInt()] = match.captured(2).toInt();
    }
    return mapping;
}

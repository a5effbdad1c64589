#include "camerapolicy.h"

#include <QStringList>

namespace {

int readNumber(const QString &text)
{
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    return ok ? value : 0;
}

bool ruleAllows(const QString &rule, int value)
{
    const QStringList parts = rule.split(QLatin1Char('-'), Qt::KeepEmptyParts);
    if (parts.size() == 1)
        return value == readNumber(parts[0]);
    return readNumber(parts[0]) <= value && value <= readNumber(parts[1]);
}

} // namespace

bool checkPolicies(const QString &policy, int width, int height)
{
    if (policy.isEmpty())
        return true;
    const QStringList pieces = policy.split(QLatin1Char(';'), Qt::KeepEmptyParts);
    for (const QString &piece : pieces) {
        if (piece.isEmpty())
            continue;
        const QStringList sides = piece.split(QLatin1Char('x'), Qt::KeepEmptyParts);
        if (sides.size() < 2)
            continue;
        if (ruleAllows(sides[0], width) && ruleAllows(sides[1], height))
            return true;
    }
    return false;
}

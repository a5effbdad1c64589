#include "core/versionnumber.h"

#include <QStringList>

#include <climits>

VersionNumber::VersionNumber(const QList<int> &segments) : m_segments(segments) {}
VersionNumber::VersionNumber(int major) : m_segments({major}) {}
VersionNumber::VersionNumber(int major, int minor) : m_segments({major, minor}) {}
VersionNumber::VersionNumber(int major, int minor, int micro) : m_segments({major, minor, micro}) {}

static bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

VersionNumber VersionNumber::fromString(const QString &text, int *suffixIndex)
{
    if (text.isEmpty())
        return VersionNumber();

    const QByteArray latin = text.toLatin1();
    const char *s = latin.constData();
    const int len = latin.size();
    QList<int> segments;
    int end = 0;
    int pos = 0;
    for (;;) {
        while (pos < len && isBlank(s[pos]))
            ++pos;
        if (pos >= len || s[pos] < '0' || s[pos] > '9')
            break;
        long long value = 0;
        bool overflow = false;
        while (pos < len && s[pos] >= '0' && s[pos] <= '9') {
            value = value * 10 + (s[pos] - '0');
            if (value > INT_MAX) {
                overflow = true;
                break;
            }
            ++pos;
        }
        if (overflow)
            break;
        segments.append(int(value));
        end = pos;
        // A trailing dot does not open another segment.
        if (pos < len && s[pos] == '.' && pos + 1 < len)
            ++pos;
        else
            break;
    }
    if (suffixIndex)
        *suffixIndex = end;
    return VersionNumber(segments);
}

QString VersionNumber::toString() const
{
    QStringList parts;
    for (int s : m_segments)
        parts.append(QString::number(s));
    return parts.join(QLatin1Char('.'));
}

int VersionNumber::segmentAt(int index) const
{
    if (index < 0 || index >= m_segments.size())
        return 0;
    return m_segments.at(index);
}

bool VersionNumber::isNormalized() const
{
    return m_segments.isEmpty() || m_segments.last() != 0;
}

VersionNumber VersionNumber::normalized() const
{
    QList<int> s = m_segments;
    while (!s.isEmpty() && s.last() == 0)
        s.removeLast();
    return VersionNumber(s);
}

bool VersionNumber::isPrefixOf(const VersionNumber &other) const
{
    if (m_segments.size() > other.m_segments.size())
        return false;
    for (int i = 0; i < m_segments.size(); ++i) {
        if (m_segments.at(i) != other.m_segments.at(i))
            return false;
    }
    return true;
}

int VersionNumber::compare(const VersionNumber &a, const VersionNumber &b)
{
    const int common = qMin(a.m_segments.size(), b.m_segments.size());
    for (int i = 0; i < common; ++i) {
        const int x = a.m_segments.at(i), y = b.m_segments.at(i);
        if (x != y)
            return x < y ? -1 : 1; // a plain difference could overflow
    }
    if (a.m_segments.size() > common) {
        const int next = a.m_segments.at(common);
        return next != 0 ? next : 1;
    }
    if (b.m_segments.size() > common) {
        const int next = b.m_segments.at(common);
        return next != 0 ? (next == INT_MIN ? 1 : -next) : -1;
    }
    return 0;
}

VersionNumber VersionNumber::commonPrefix(const VersionNumber &a, const VersionNumber &b)
{
    QList<int> s;
    const int common = qMin(a.m_segments.size(), b.m_segments.size());
    for (int i = 0; i < common && a.m_segments.at(i) == b.m_segments.at(i); ++i)
        s.append(a.m_segments.at(i));
    return VersionNumber(s);
}

// Dotted version numbers ("4.3.1", "7.0.2.26257") held as integer segments.
#ifndef KSTV_CORE_VERSIONNUMBER_H
#define KSTV_CORE_VERSIONNUMBER_H

#include <QList>
#include <QString>

class VersionNumber
{
public:
    VersionNumber() = default;
    explicit VersionNumber(const QList<int> &segments);
    explicit VersionNumber(int major);
    VersionNumber(int major, int minor);
    VersionNumber(int major, int minor, int micro);

    /**
     * Reads leading dotted decimal segments from @p text; blanks before a
     * segment are skipped, parsing stops at the first character that does not
     * continue the number. When @p suffixIndex is given it receives the index
     * just after the last segment read (0 when none was read); it is left
     * untouched for an empty text.
     */
    static VersionNumber fromString(const QString &text, int *suffixIndex = nullptr);

    QString toString() const;

    bool isNull() const { return m_segments.isEmpty(); }
    int segmentCount() const { return m_segments.size(); }
    int segmentAt(int index) const;
    QList<int> segments() const { return m_segments; }

    int majorVersion() const { return segmentAt(0); }
    int minorVersion() const { return segmentAt(1); }
    int microVersion() const { return segmentAt(2); }

    /** True when there are no segments or the last one is not 0. */
    bool isNormalized() const;
    /** A copy without trailing zero segments: 4.3.0 gives 4.3, 0.0 the null version. */
    VersionNumber normalized() const;
    bool isPrefixOf(const VersionNumber &other) const;

    /**
     * Negative, zero or positive as @p a is below, equal to or above @p b,
     * segment by segment. A longer version compares higher even when its extra
     * segments are 0 (1.0 > 1); compare normalized forms to make them equal.
     */
    static int compare(const VersionNumber &a, const VersionNumber &b);
    static VersionNumber commonPrefix(const VersionNumber &a, const VersionNumber &b);

    bool operator==(const VersionNumber &o) const { return m_segments == o.m_segments; }
    bool operator!=(const VersionNumber &o) const { return m_segments != o.m_segments; }

private:
    QList<int> m_segments;
};

inline bool operator<(const VersionNumber &a, const VersionNumber &b) { return VersionNumber::compare(a, b) < 0; }
inline bool operator<=(const VersionNumber &a, const VersionNumber &b) { return VersionNumber::compare(a, b) <= 0; }
inline bool operator>(const VersionNumber &a, const VersionNumber &b) { return VersionNumber::compare(a, b) > 0; }
inline bool operator>=(const VersionNumber &a, const VersionNumber &b) { return VersionNumber::compare(a, b) >= 0; }

#endif

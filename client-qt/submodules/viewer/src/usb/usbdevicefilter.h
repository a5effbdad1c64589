#pragma once

#include "usbdeviceids.h"

#include <QSet>
#include <QString>
#include <QVector>

/** One rule of a filter text; -1 in a match field means "any". */
struct UsbDeviceFilterRule
{
    int deviceClass = -1;
    int vendor = -1;
    int product = -1;
    int version = -1; ///< release number in BCD
    bool allow = false;
};

/** What is known of a device besides its ids. */
struct UsbDeviceFilterInfo
{
    QSet<quint8> classes;
    quint16 version = 0; ///< release number in BCD
};

/** Rules parsed from a checked filter text, applied in the viewer (RDP sessions). */
class UsbDeviceFilter
{
public:
    /**
     * The rules of @p filter in text order. Fields are read as the check reads
     * them (decimal, or hex after "0x"); a rule that does not read is skipped.
     */
    static QVector<UsbDeviceFilterRule> parseRules(const QString &filter);

    /** Replaces the rules when @p filter yields at least one; otherwise keeps them and returns false. */
    bool setRulesFromQString(const QString &filter);

    /** True when every class of the device is allowed by the last rule that reaches it. */
    bool applyRules(UsbDeviceIds ids, const UsbDeviceFilterInfo &info) const;

    const QVector<UsbDeviceFilterRule> &rules() const { return m_rules; }

private:
    QVector<UsbDeviceFilterRule> m_rules;
};

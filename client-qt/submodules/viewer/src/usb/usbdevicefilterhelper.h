#pragma once

#include <QString>

/**
 * Checks and normalises usbredir filter texts: rules separated by "|", each
 * "class,vendor,product,version,allow". Every user of a configured text first
 * converts it with usbFilterVersionFloatToBSD(), then keeps it only when
 * checkUsbFilter() accepts the result.
 */
class UsbDeviceFilterHelper
{
public:
    /** True when every rule has five fields in range (decimal, or hex after "0x"). */
    static bool checkUsbFilter(const QString &filter);
    /** @p filter with version fields written as "2.1" rewritten to BCD ("0x210"). */
    static QString usbFilterVersionFloatToBSD(const QString &filter);

    /**
     * Reads one filter field: base 16 after a lower-case "0x", else base 10.
     * Validation and parsing share it, so a rule means what was checked.
     */
    static int readField(const QString &field, bool *ok);
    /** "2.1" -> "0x210": the release number's digits read as BCD; empty when @p text is not one. */
    static QString versionDigitsToBcd(const QString &text);
};

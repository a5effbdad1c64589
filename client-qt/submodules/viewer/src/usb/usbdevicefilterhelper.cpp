#include "usbdevicefilterhelper.h"

#include <QStringList>

int UsbDeviceFilterHelper::readField(const QString &field, bool *ok)
{
    if (field.startsWith(QLatin1String("0x"))) {
        // The sign, if any, comes after the prefix: "0x-1" is not a number.
        const QString digits = field.mid(2);
        if (digits.isEmpty() || !digits.at(0).isLetterOrNumber()) {
            *ok = false;
            return 0;
        }
        return digits.toInt(ok, 16);
    }
    return field.toInt(ok, 10);
}

bool UsbDeviceFilterHelper::checkUsbFilter(const QString &filter)
{
    const QStringList rules = filter.split(QLatin1Char('|'), Qt::KeepEmptyParts);
    for (const QString &rule : rules) {
        const QStringList fields = rule.split(QLatin1Char(','), Qt::KeepEmptyParts);
        if (fields.size() != 5)
            return false;
        int values[5];
        for (int i = 0; i < 5; ++i) {
            bool ok = false;
            values[i] = readField(fields.at(i), &ok);
            if (!ok)
                return false;
        }
        if (values[0] < -1 || values[0] > 255)
            return false;
        for (int i = 1; i < 4; ++i) {
            if (values[i] < -1 || values[i] > 0xffff)
                return false;
        }
    }
    return true;
}

// A release number is written "major.minor"; the hundredfold's decimal digits,
// read as hex, are its BCD form ("2.1" -> 0x210). Done on the digits so that no
// binary fraction rounds "1.1" down to 0x109.
QString UsbDeviceFilterHelper::versionDigitsToBcd(const QString &text)
{
    const int dot = text.indexOf(QLatin1Char('.'));
    const QString major = dot < 0 ? text : text.left(dot);
    QString minor = dot < 0 ? QString() : text.mid(dot + 1);
    if (major.isEmpty() && minor.isEmpty())
        return {};
    for (const QString &part : {major, minor}) {
        for (QChar c : part) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return {};
        }
    }
    // Hundredths: two digits, padded or cut (the hundredfold is truncated).
    minor = (minor + QStringLiteral("00")).left(2);
    QString digits = major + minor;
    while (digits.size() > 1 && digits.at(0) == QLatin1Char('0'))
        digits.remove(0, 1);
    return QStringLiteral("0x") + digits;
}

QString UsbDeviceFilterHelper::usbFilterVersionFloatToBSD(const QString &filter)
{
    QString result;
    const QStringList rules = filter.split(QLatin1Char('|'), Qt::KeepEmptyParts);
    for (const QString &rule : rules) {
        QStringList fields = rule.split(QLatin1Char(','), Qt::KeepEmptyParts);
        if (fields.size() != 5) {
            result += rule + QLatin1Char('|');
            continue;
        }
        bool ok = false;
        readField(fields.at(3), &ok);
        if (!ok) {
            const QString bcd = versionDigitsToBcd(fields.at(3));
            if (bcd.isEmpty()) {
                result += rule + QLatin1Char('|');
                continue;
            }
            fields[3] = bcd;
        }
        result += QStringLiteral("%1,%2,%3,%4,%5|")
                      .arg(fields.at(0), fields.at(1), fields.at(2), fields.at(3), fields.at(4));
    }
    result.chop(1);
    return result;
}

#include "usbdeviceids.h"

#include <QRegularExpression>

UsbDeviceIds UsbDeviceIds::fromQString(const QString &text, int format)
{
    static const QRegularExpression spice(QStringLiteral("\\[([0-9a-fA-F]{4}):([0-9a-fA-F]{4})\\]"));
    static const QRegularExpression win(QStringLiteral("VID_([0-9a-fA-F]{4})&PID_([0-9a-fA-F]{4})"));
    static const QRegularExpression vidPid(QStringLiteral("VID:([0-9a-fA-F]{4}) PID:([0-9a-fA-F]{4})"));

    const QRegularExpression *pattern = nullptr;
    switch (format) {
    case SPICE_FORMAT: pattern = &spice; break;
    case WIN_FORMAT:
        if (!text.startsWith(QLatin1String("USB")))
            return {};
        pattern = &win;
        break;
    case VID_PID_FORMAT: pattern = &vidPid; break;
    default: return {};
    }

    const QRegularExpressionMatch match = pattern->match(text);
    if (!match.hasMatch() || match.lastCapturedIndex() < 2)
        return {};
    const QString v = match.captured(1);
    const QString p = match.captured(2);
    if (v.isEmpty() || p.isEmpty())
        return {};
    UsbDeviceIds ids;
    ids.vid = static_cast<quint16>(v.toUInt(nullptr, 16));
    ids.pid = static_cast<quint16>(p.toUInt(nullptr, 16));
    return ids;
}

QString UsbDeviceIds::toQString(UsbDeviceIds ids, int format)
{
    QString pattern;
    switch (format) {
    case SPICE_FORMAT: pattern = QStringLiteral("[%1:%2]"); break;
    case WIN_FORMAT: pattern = QStringLiteral("VID_%1&PID_%2"); break;
    default: pattern = QStringLiteral("(VID:%1 PID:%2)"); break;
    }
    return pattern.arg(ids.vid, 4, 16, QLatin1Char('0')).arg(ids.pid, 4, 16, QLatin1Char('0')).toUpper();
}

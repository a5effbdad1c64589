#include "printannouncement.h"

QString PrintAnnouncement::read(const QJsonObject &data, const PrintLimits &limits, int transfers,
                                qint64 bytesInFlight, PrintAnnouncement *out)
{
    PrintAnnouncement &a = *out;
    a.id = data.value(QStringLiteral("id")).toString();
    if (a.id.isEmpty())
        return QStringLiteral("id is empty or not found");
    a.size = data.value(QStringLiteral("size")).toInt();
    if (a.size == 0)
        return QStringLiteral("file size is 0");
    a.name = data.value(QStringLiteral("name")).toString();
    if (a.name.isEmpty())
        return QStringLiteral("file name is empty");
    a.mss = data.value(QStringLiteral("mss")).toInt();
    if (a.mss == 0)
        return QStringLiteral("maximum segment size is 0");
    if (a.size < 0 || a.mss < 0)
        return QStringLiteral("file size or maximum segment size is negative");
    if (a.size > limits.maxFileSize)
        return QStringLiteral("file size is too large");
    a.mimetype = data.value(QStringLiteral("mimetype")).toString();
    if (a.mimetype.isEmpty())
        return QStringLiteral("mimetype is empty");
    if (transfers >= limits.maxTransfers)
        return QStringLiteral("too many files are being downloaded");
    if (bytesInFlight + a.size > limits.maxBytesInFlight)
        return QStringLiteral("too much data is being downloaded");
    return QString();
}

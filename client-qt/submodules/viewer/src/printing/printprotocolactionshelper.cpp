#include "printprotocolactionshelper.h"
#include "printerstorage.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <liblog/log.h>

QString PrintProtocolActionsHelper::deviceId(const QString &name)
{
    return QString::fromLatin1(QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Md5).toHex());
}

QVector<LocalPrinters::Printer> PrintProtocolActionsHelper::enumeratePrinters(const char *errorText)
{
    bool ok = true;
    QVector<LocalPrinters::Printer> all = LocalPrinters::enumerate(&ok);
    if (!ok)
        KSTV_LOG(LOG_ERROR, "%s\n", errorText);
    QVector<LocalPrinters::Printer> out;
    for (const auto &p : all) {
        if (p.name.isEmpty()) {
            KSTV_LOG(LOG_DEBUG, "Empty printer name is found\n");
            continue;
        }
        out.append(p);
    }
    return out;
}

QJsonObject PrintProtocolActionsHelper::discovery(PrinterStorage *storage)
{
    QJsonArray devices;
    const auto printers = enumeratePrinters("Enumerate printers error while getting the number printers");
    if (!printers.isEmpty()) {
        QString error;
        const QString def = LocalPrinters::defaultPrinter(&error);
        if (def.isEmpty() && !error.isEmpty())
            KSTV_LOG(LOG_ERROR, "Error while getting default printer name %s\n", error.toUtf8().constData());
        for (const auto &p : printers) {
            if (storage && !storage->getIsEnabled(p.name))
                continue;
            QJsonObject device;
            device.insert(QStringLiteral("name"), p.name);
            device.insert(QStringLiteral("isDefault"), p.name == def);
            device.insert(QStringLiteral("printer-location"), p.location);
            device.insert(QStringLiteral("device-id"), deviceId(p.name));
            device.insert(QStringLiteral("printer-info"), p.driver);
            device.insert(QStringLiteral("printer-make-and-model"),
                          p.manufacturer.isEmpty() ? QString() : p.manufacturer + QLatin1Char(' ') + p.name);
            device.insert(QStringLiteral("printer-driver-xps"), false);
            devices.append(device);
        }
    }
    QJsonObject meta;
    meta.insert(QStringLiteral("platform"), QStringLiteral("windows"));
    meta.insert(QStringLiteral("print-file-format"), QStringLiteral("native"));
    QJsonObject out;
    out.insert(QStringLiteral("devices"), devices);
    out.insert(QStringLiteral("meta"), meta);
    return out;
}

bool PrintProtocolActionsHelper::rawDataToPrinter(const PrintFileInfo &info, unsigned char *data, unsigned long size,
                                                  QString *error)
{
    return LocalPrinters::submitJob(info.printer, info.title, info.copies, data, size, error);
}

#include "printprotocolactionshelper.h"
#include "gsconverter.h"
#include "printerstorage.h"

#include <QFile>

#include <QCryptographicHash>
#include <QJsonArray>
#include <liblog/log.h>

QString PrintProtocolActionsHelper::deviceId(const QString &name)
{
    return QString::fromLatin1(QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Md5).toHex());
}

QVector<LocalPrinters::Printer> PrintProtocolActionsHelper::enumeratePrinters(const char *errorText,
                                                                              const LocalPrinters::Wait &wait, bool *listed,
                                                                              QString *error)
{
    bool ok = true;
    QString reason;
    QVector<LocalPrinters::Printer> all = LocalPrinters::enumerate(&ok, wait, &reason);
    if (!ok) {
        KSTV_LOG(LOG_ERROR, "%s\n", errorText);
        if (error)
            *error = reason;
    }
    if (listed)
        *listed = ok;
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

QString PrintProtocolActionsHelper::offeredPrinter(const QString &deviceId, PrinterStorage *storage,
                                                  const LocalPrinters::Wait &wait)
{
    for (const auto &p : enumeratePrinters("Enumerate printers error while getting the number printers", wait)) {
        if (PrintProtocolActionsHelper::deviceId(p.name) != deviceId)
            continue;
        if (storage && !storage->getIsEnabled(p.name))
            continue;
        return p.name;
    }
    return QString();
}

QJsonObject PrintProtocolActionsHelper::discovery(PrinterStorage *storage, const LocalPrinters::Wait &wait)
{
    QJsonArray devices;
    bool listed = false;
    const auto printers = enumeratePrinters("Enumerate printers error while getting the number printers", wait, &listed);
    // A listing that failed tells nothing about the printers: the user's
    // choices stay as they are.
    if (storage && listed) {
        QStringList names;
        for (const auto &p : printers)
            names.append(p.name);
        storage->updateFrom(names);
    }
    if (!printers.isEmpty()) {
        QString error;
        const QString def = LocalPrinters::defaultPrinter(&error, wait);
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
                                                  QString *error, const LocalPrinters::Wait &wait)
{
    return LocalPrinters::submitJob(info.printer, info.title, info.copies, data, size, error, wait);
}

bool PrintProtocolActionsHelper::printFile(const PrintFileInfo &info, QString *error, const PrintLimits &limits,
                                           const StopFlag *cancel)
{
    auto fail = [error](const QString &text) {
        if (error)
            *error = text;
        return false;
    };
    static const bool versionOk = GSConverter::checkVersion();
    if (!versionOk)
        return fail(QStringLiteral("Ghostsript version invalid. Print job canceled."));
    GSConverter::Control control;
    control.timeLimit = limits.conversionTime;
    control.memoryLimit = limits.conversionMemory;
    control.fileLimit = limits.maxConvertedSize;
    control.filesLimit = limits.conversionFiles;
    control.cancel = cancel;
    GSConverter::Result result = GSConverter::Result::Failed;
    const QString converted = GSConverter::convert2PdfWrite(info.filePath, control, &result);
    if (result == GSConverter::Result::TimedOut)
        return fail(QStringLiteral("Ghostscript conversion took longer than %1 s. Print job canceled.")
                        .arg(double(limits.conversionTime.count()) / 1000.0));
    if (result == GSConverter::Result::OutOfMemory)
        return fail(QStringLiteral("Ghostscript conversion needed more than %1 MiB of memory. Print job canceled.")
                        .arg(limits.conversionMemory >> 20));
    if (result == GSConverter::Result::FileTooLarge)
        return fail(QStringLiteral("The converted document is larger than %1 MiB. Print job canceled.")
                        .arg(limits.maxConvertedSize >> 20));
    if (result == GSConverter::Result::FilesTooLarge)
        return fail(QStringLiteral("Ghostscript conversion wrote more than %1 MiB of files. Print job canceled.")
                        .arg(limits.conversionFiles >> 20));
    if (result == GSConverter::Result::Cancelled)
        return fail(QStringLiteral("Printing is stopping. Print job canceled."));
    if (converted.isEmpty() || !QFile::exists(converted))
        return fail(QStringLiteral("Ghostsript convertation error. Print job canceled."));
    // The converted document goes to the job from its file, piece by piece:
    // a document of hundreds of megabytes never sits in the viewer's memory.
    QFile file(converted);
    QString reason;
    QString sendError;
    bool sent = false;
    if (!file.open(QIODevice::ReadOnly)) {
        reason = QStringLiteral("CreateFile error - %1").arg(file.errorString());
    } else if (file.size() > limits.maxConvertedSize) {
        reason = QStringLiteral("converted document of %1 bytes is larger than %2 bytes")
                     .arg(file.size())
                     .arg(limits.maxConvertedSize);
    } else {
        LocalPrinters::Wait wait;
        wait.stall = limits.printServerStall;
        wait.stop = cancel;
        sent = LocalPrinters::submitJob(info.printer, info.title, info.copies, file, &sendError, wait);
    }
    file.close();
    if (!QFile::remove(converted))
        KSTV_LOG(LOG_ERROR, "Error while removing xpswrite file - %s\n", converted.toUtf8().constData());
    if (!reason.isEmpty())
        return fail(QStringLiteral("Failed to read file [%1] (%2)").arg(info.filePath, reason));
    if (!sent)
        return fail(QStringLiteral("Failed to send data to printer (%1)").arg(sendError));
    return true;
}

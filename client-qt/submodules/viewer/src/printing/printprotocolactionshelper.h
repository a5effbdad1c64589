#pragma once

#include "localprinters.h"
#include "printlimits.h"

#include <QJsonObject>
#include <QMetaType>
#include <QString>

#include <atomic>

class PrinterStorage;

/** Discovery answer and printing on the local print system. */
class PrintProtocolActionsHelper {
public:
    struct PrintFileInfo {
        QString id;
        QString printer;
        QString filePath;
        int copies = 0;
        QString title;
    };

    /** The printer list object for a discovery response; null storage offers all. */
    static QJsonObject discovery(PrinterStorage *storage);
    /** 32 lower-case hex digits of the MD5 of the UTF-8 name. */
    static QString deviceId(const QString &name);
    /** Local printers; a failed listing is logged with errorText. */
    static QVector<LocalPrinters::Printer> enumeratePrinters(const char *errorText);
    /** The name of the printer with @p deviceId that discovery offers under
     *  @p storage (null offers every printer); empty when there is none. */
    static QString offeredPrinter(const QString &deviceId, PrinterStorage *storage);
    /** Converts a downloaded file and prints it; false with the reason in
     *  error. The conversion is bounded by @p limits and ends early when
     *  @p cancel (if given) is set. */
    static bool printFile(const PrintFileInfo &info, QString *error, const PrintLimits &limits = PrintLimits(),
                          const std::atomic<bool> *cancel = nullptr);
    /** Sends bytes as one job with info's copies and title. */
    static bool rawDataToPrinter(const PrintFileInfo &info, unsigned char *data, unsigned long size,
                                 QString *error);
};

Q_DECLARE_METATYPE(PrintProtocolActionsHelper::PrintFileInfo)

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

    /** The printer list object for a discovery response; null storage offers
     *  all. The storage learns the printers listed. */
    static QJsonObject discovery(PrinterStorage *storage, const LocalPrinters::Wait &wait = LocalPrinters::Wait());
    /** 32 lower-case hex digits of the MD5 of the UTF-8 name. */
    static QString deviceId(const QString &name);
    /** Local printers; a failed listing is logged with errorText (and @p ok,
     *  when given, is false, with the reason in @p error when given). */
    static QVector<LocalPrinters::Printer> enumeratePrinters(const char *errorText,
                                                             const LocalPrinters::Wait &wait = LocalPrinters::Wait(),
                                                             bool *ok = nullptr, QString *error = nullptr);
    /** The name of the printer with @p deviceId that discovery offers under
     *  @p storage (null offers every printer); empty when there is none. */
    static QString offeredPrinter(const QString &deviceId, PrinterStorage *storage,
                                  const LocalPrinters::Wait &wait = LocalPrinters::Wait());
    /** Converts a downloaded file and prints it; false with the reason in
     *  error. The conversion and the print server's calls are bounded by
     *  @p limits and end early when @p cancel (if given) is set. */
    static bool printFile(const PrintFileInfo &info, QString *error, const PrintLimits &limits = PrintLimits(),
                          const StopFlag *cancel = nullptr);
    /** Sends bytes as one job with info's copies and title. */
    static bool rawDataToPrinter(const PrintFileInfo &info, unsigned char *data, unsigned long size,
                                 QString *error, const LocalPrinters::Wait &wait = LocalPrinters::Wait());
};

Q_DECLARE_METATYPE(PrintProtocolActionsHelper::PrintFileInfo)

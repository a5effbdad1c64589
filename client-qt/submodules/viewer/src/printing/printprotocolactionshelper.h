#pragma once

#include "localprinters.h"

#include <QJsonObject>
#include <QMetaType>
#include <QString>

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
    /** Converts a downloaded file and prints it; false with the reason in error. */
    static bool printFile(const PrintFileInfo &info, QString *error);
    /** Sends bytes as one job with info's copies and title. */
    static bool rawDataToPrinter(const PrintFileInfo &info, unsigned char *data, unsigned long size,
                                 QString *error);
};

Q_DECLARE_METATYPE(PrintProtocolActionsHelper::PrintFileInfo)

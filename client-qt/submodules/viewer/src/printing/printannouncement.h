#pragma once

#include "printlimits.h"

#include <QJsonObject>
#include <QString>

/**
 * The transfer part of a "sendfile" announcement (id, size, name, segment
 * size, type), checked against the limits given what is in progress. The
 * printer, copies and title are the downloader's to check.
 */
struct PrintAnnouncement {
    QString id;
    int size = 0;
    QString name;
    int mss = 0;
    QString mimetype;

    /** Reads @p data with @p transfers transfers of @p bytesInFlight
     *  announced bytes in progress; returns an empty text, or the reason
     *  the announcement is refused (then @p out is not to be used). */
    static QString read(const QJsonObject &data, const PrintLimits &limits, int transfers, qint64 bytesInFlight,
                        PrintAnnouncement *out);
};

#pragma once

#include "printlimits.h"
#include "printprotocolactionshelper.h"

#include <QJsonObject>
#include <QMap>
#include <QObject>

/**
 * Pulls announced print files from the guest piece by piece. Each transfer's
 * temporary file lives in a private folder (0700) created for this
 * downloader, under a name the viewer chooses, created exclusively (0600);
 * the guest's id only maps to it and never becomes part of a path.
 *
 * Announcements are refused beyond the limits (one file's size, the number
 * of transfers in progress and their announced bytes together), and for a
 * printer that discovery would not offer.
 */
class PrintFileDownloader : public QObject {
    Q_OBJECT
public:
    struct PrintFileDownloadInfo {
        int size = 0;
        QString id;
        QString name;
        int mss = 0;
        QString mimetype;
        QString deviceId;
        PrintProtocolActionsHelper::PrintFileInfo fileInfo;
        int offset = 0;
        int requested = 0;
        int fd = -1;
        bool fileOpened = false;
    };

    explicit PrintFileDownloader(QObject *parent = nullptr);
    explicit PrintFileDownloader(const PrintLimits &limits, QObject *parent = nullptr);
    ~PrintFileDownloader() override;

    /** Starts a transfer for a printer offered under @p storage (null offers
     *  every printer, as discovery does); the id, or an empty text with the
     *  reason in @p error. */
    QString addPrintFile(const QJsonObject &data, PrinterStorage *storage, QString *error,
                         const LocalPrinters::Wait &wait = LocalPrinters::Wait());
    bool contains(const QString &id) const { return m_files.contains(id); }
    /** The transfers in progress. */
    QStringList ids() const { return m_files.keys(); }
    void removePrintFile(const QString &id);
    void removeAllPrintFiles();
    /** The private folder of the temporary files; empty if it could not be made. */
    QString folder() const { return m_folder; }

public Q_SLOTS:
    void onSendfileResponse(const QJsonObject &data);

Q_SIGNALS:
    void sendfileRequest(const QByteArray &payload);
    void downloadFinished(const PrintProtocolActionsHelper::PrintFileInfo &info);
    void error(const QString &id, const QString &text);

private:
    void request(PrintFileDownloadInfo &info);
    QString generateTempFilePath();

    PrintLimits m_limits;
    QMap<QString, PrintFileDownloadInfo> m_files;
    QString m_folder;
    quint64 m_counter = 0;
};

#pragma once

#include "printfiledownloader.h"
#include "printframeassembler.h"
#include "printerstorage.h"

#include <QHash>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QSharedPointer>

#include <atomic>

/**
 * The viewer's end of the print protocol, run on a thread of its own:
 * frames in, status messages, discovery answers and piece requests out
 * through sendPrintFrame (a heap buffer the receiver owns).
 *
 * A job goes only to a printer that discovery offers under the current
 * storage; the guest's transfers and conversions are held to the limits.
 */
class PrintWorker : public QObject {
    Q_OBJECT
public:
    enum StatusCode {
        FrameInvalid = 1,
        JsonInvalid = 2,
        FrameTypeUnsupported = 3,
        MethodUnsupported = 4,
        DiscoveryTypeInvalid = 5,
        MessageTypeInvalid = 6,
        ErrorDataInvalid = 7,
        SendFileTypeInvalid = 8,
        SendFileDataInvalid = 9,
        SendFileIdExists = 10,
        SendFileIdUnknown = 11,
        PrintError = 12,
        DownloadError = 13,
        StatusOK = 14,
    };
    static const QMap<int, QString> statusStr;
    static const QMap<int, int> printProtocolStatusCode;

    explicit PrintWorker(QObject *parent = nullptr);
    explicit PrintWorker(const PrintLimits &limits, QObject *parent = nullptr);

    /** Ends a conversion in progress and prints nothing more: frames queued
     *  or arriving from then on are dropped, no job starts and nothing more
     *  goes to the guest; safe from any thread. The worker's thread can then
     *  be stopped with quit(). */
    void stop() { m_stopping.store(true); }

    /** Queues one port event's bytes (a heap buffer the worker then owns)
     *  for the worker's thread; safe from any thread. Bytes that would make
     *  the waiting ones pass the limit are dropped: false, and the transfers
     *  in progress fail with a download error, as the guest is told. Once
     *  stop() was called every frame is dropped (false), the guest told
     *  nothing. */
    bool queueFrame(void *data, int size);

    void setStorage(const QSharedPointer<PrinterStorage> &storage);
    void processJSONMessage(void *data, unsigned long long size);
    void sendJSONStatusMessage(StatusCode code, const QString &text);
    PrintFileDownloader *downloader() { return &m_downloader; }

public Q_SLOTS:
    /** One port event's bytes in a heap buffer; the worker owns it. */
    void processPrintFrame(void *data, int size);
    void sendJSONMessage(const QByteArray &payload);
    void printFile(const PrintProtocolActionsHelper::PrintFileInfo &info);
    void onFileDownloaderError(const QString &id, const QString &text);
    void onStopDownloading();

Q_SIGNALS:
    void sendPrintFrame(void *frame, int size);
    void sendfileResponse(const QJsonObject &data);

private:
    void handleFrame(const QByteArray &bytes);
    /** Whether a log line of @p kind is written now: the guest chooses how
     *  often it causes most of them, so each kind is logged at its 1st, 2nd,
     *  4th... time; the count so far in @p seen. */
    bool logNow(int kind, quint32 *seen);
    void onFramesRefused();
    QSharedPointer<PrinterStorage> storage() const;
    /** The print server's calls of this worker: bounded, and ended by stop(). */
    LocalPrinters::Wait printServerWait() const;

    PrintLimits m_limits;
    StopFlag m_stopping{false};
    std::atomic<qint64> m_queuedBytes{0};
    std::atomic<bool> m_framesRefused{false};
    PrintFileDownloader m_downloader;
    PrintFrameAssembler m_assembler;
    QSharedPointer<PrinterStorage> m_storage;
    mutable QMutex m_storageMutex;
    QHash<int, quint32> m_logCounts;  // lines of each kind so far (the worker's thread)
};

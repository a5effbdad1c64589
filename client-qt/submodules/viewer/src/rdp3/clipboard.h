#pragma once

// The viewer's client side of the RDP clipboard channel ("cliprdr") over
// FreeRDP's cliprdr client interface: capabilities, the host clipboard
// announced to the server and served on request (text, rich text, images,
// file lists and file contents), the server's clipboard fetched for the host,
// and file contents relayed to the file downloader. Lives on the FreeRDP
// thread; the GUI side talks to it through queued calls.

#include "clipboard_file_loader.h"
#include "clipboard_formats.h"
#include "clipboardsynchronizer.h"

#include <QFileInfo>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QPair>
#include <QVariant>
#include <QVector>

#include <atomic>

#include <freerdp/client/cliprdr.h>

class QMimeData;

class Clipboard : public QObject
{
    Q_OBJECT
public:
    /** Ids the client announces for its registered formats. */
    enum : quint32 { FileGroupDescriptorId = 0xD014, RichTextId = 0xA7DB };
    /** Bytes at most read for one range request of the server. */
    static constexpr quint32 kMaxRangeBytes = 8 * 1024 * 1024;

    explicit Clipboard(CliprdrClientContext &context, QObject *parent = nullptr);
    ~Clipboard() override;

    ClipboardFileLoader *getFileLoader() const { return m_fileLoader; }
    QVector<QPair<quint32, QString>> getServerFormats() const { return m_serverFormats; }
    /** The Windows locale the text formats follow (the host's by default). */
    void setTextLocale(const ClipboardFormats::TextLocale &locale) { m_textLocale = locale; }
    ClipboardFormats::TextLocale textLocale() const { return m_textLocale; }

    /** The channel went away: the interface is no longer used (deleteLater follows). */
    void detach();

    static int formatIdToType(unsigned formatId);
    static bool isRichTextFormatName(const QString &name);

    ClipboardSynchronizer synchronizer;

public Q_SLOTS:
    void changeGuestClipboard(const QMap<ClipboardSynchronizer::Type, QVariant> &hostData);
    void handleHostDataChanging();
    void clipboardSelectionRequest();
    void requestFileDesriptor();
    /** Announces the server's last format list again, for a listener that joined after it came. */
    void repeatServerFormats();
    void setClipboardFileList(const QVector<ClipboardFileLoader::Item> &items);
    void requestSize(int streamId, int listIndex);
    void requestContents(int streamId, int listIndex, qulonglong offset, qulonglong count);

Q_SIGNALS:
    void ready();
    void guestClipboardChanged(QVariant data, ClipboardSynchronizer::Type type);
    void guestClipboardMimeDataChanged(QMimeData **mimeData, QMutex *mutex);
    void guestFormatDataChanged(QVector<QPair<quint32, QString>> formatList);
    void guestFileDesriptorStatusChanged(bool enabled);
    void errorOccurred(QString errotMessage);
    void fileDescriptorReady();
    void sizeResponded(int streamId, qulonglong newItemSize);
    void contentsResponded(int streamId, QByteArray data);
    /** The server refused a size or range request. */
    void fileContentsFailed(int streamId);

private:
    static Clipboard *of(CliprdrClientContext *context);
    static UINT serverCapabilities(CliprdrClientContext *context, const CLIPRDR_CAPABILITIES *capabilities);
    static UINT monitorReady(CliprdrClientContext *context, const CLIPRDR_MONITOR_READY *monitorReady);
    static UINT serverFormatList(CliprdrClientContext *context, const CLIPRDR_FORMAT_LIST *formatList);
    static UINT serverFormatListResponse(CliprdrClientContext *context, const CLIPRDR_FORMAT_LIST_RESPONSE *response);
    static UINT serverFormatDataRequest(CliprdrClientContext *context, const CLIPRDR_FORMAT_DATA_REQUEST *request);
    static UINT serverFormatDataResponse(CliprdrClientContext *context, const CLIPRDR_FORMAT_DATA_RESPONSE *response);
    static UINT serverFileContentsRequest(CliprdrClientContext *context, const CLIPRDR_FILE_CONTENTS_REQUEST *request);
    static UINT serverFileContentsResponse(CliprdrClientContext *context,
                                           const CLIPRDR_FILE_CONTENTS_RESPONSE *response);
    /** Runs @p handle on the clipboard's own thread: FreeRDP calls the
     *  server's messages on its channel thread, while every member of the
     *  clipboard belongs to the thread the clipboard lives on. The message's
     *  data is copied into @p handle first; it is valid only during the call. */
    static UINT onOwnThread(CliprdrClientContext *context, qint64 bytes, std::function<UINT(Clipboard &)> handle);
    /** Whether a message of the server that carries @p bytes may wait for
     *  the clipboard's thread: the waiting messages hold at most
     *  kMaxQueuedBytes together (one message alone always may). A message
     *  that may not is dropped, with a warning naming @p what. */
    static bool hasRoom(CliprdrClientContext *context, qint64 bytes, const char *what);
    /** The two kinds of answer the server gives to the clipboard's requests.
     *  Each is counted on its own: an answer of the one kind never ends a
     *  request of the other. */
    enum class Answer { FormatData, FileContents };
    /** Counts one response of the server against the requests of its kind
     *  the clipboard sent; false for a response nobody asked for (it is dropped). */
    static bool takeAwaited(CliprdrClientContext *context, Answer answer);
    /** A request is about to go to the server; @p sent false takes it back. */
    void awaitResponse(Answer answer, bool sent);
    std::atomic<int> &awaited(Answer answer)
    {
        return answer == Answer::FormatData ? m_awaitedFormatData : m_awaitedFileContents;
    }

    void handleServerFormatList(const QVector<QPair<quint32, QString>> &formats);
    void handleFormatDataResponse(bool ok, const QByteArray &data);
    void handleFileContentsRequest(const CLIPRDR_FILE_CONTENTS_REQUEST &request);
    void handleFileContentsResponse(int streamId, bool ok, const QByteArray &data);

    UINT sendClientCapabilities();
    UINT sendFormatList(const CLIPRDR_FORMAT *formats, unsigned count);
    UINT sendClientFormatListResponse(bool ok);
    UINT sendDataRequest(unsigned formatId);
    UINT sendDataResponse(const uchar *data, qulonglong size);
    UINT sendFileContentsFailure(const CLIPRDR_FILE_CONTENTS_REQUEST *request);
    UINT sendFileContents(const CLIPRDR_FILE_CONTENTS_REQUEST *request, const QByteArray &data);

    UINT answerDataRequest(unsigned formatId);
    QByteArray hostFileList();
    UINT serverFileSizeRequest(const CLIPRDR_FILE_CONTENTS_REQUEST *request);
    UINT serverFileRangeRequest(const CLIPRDR_FILE_CONTENTS_REQUEST *request);
    void storeGuestData(unsigned formatId, const QByteArray &data);

    bool requestFirst(const std::function<bool(const QPair<quint32, QString> &)> &match);
    bool checkServerFormatIdForFileGroupDescriptor(unsigned formatId) const;
    bool checkServerFormatIdForRichText(unsigned formatId) const;

    CliprdrClientContext *m_context = nullptr;
    bool m_fileClipboardSupported = false;
    quint32 m_serverGeneralFlags = 0;
    quint32 m_clientGeneralFlags = 0;
    QVector<QPair<quint32, QString>> m_serverFormats;
    QList<unsigned> m_pendingFormatRequests;
    /** Answers the server still owes to requests the clipboard gave up (a new
     *  fetch replaced them): they come first, in order, and are dropped. */
    int m_abandonedFormatAnswers = 0;
    QMimeData *m_guestMimeData = nullptr;
    QMutex m_guestMimeDataMutex;
    QList<QFileInfo> m_hostFiles;
    ClipboardFileLoader *m_fileLoader = nullptr;
    quint32 m_pendingFileContentsKind = 0;
    int m_pendingFileContentsStream = 0;
    ClipboardFormats::TextLocale m_textLocale;
    // Between the channel thread and this one: what the queued messages of
    // the server hold, and how many answers of each kind the requests sent still await.
    static constexpr qint64 kMaxQueuedBytes = 128ll * 1024 * 1024;
    static constexpr qint64 kQueuedMessageCost = 256;   ///< the least a waiting message counts
    std::atomic<qint64> m_queuedBytes{0};
    std::atomic<int> m_awaitedFormatData{0};
    std::atomic<int> m_awaitedFileContents{0};
};

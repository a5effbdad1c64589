#include "clipboard.h"

#include <QDir>
#include <QFile>
#include <QMimeData>
#include <QMutexLocker>
#include <QThread>
#include <QUrl>

#include <freerdp/log.h>

#include <algorithm>
#include <climits>
#include <cstring>

#define TAG "EntryPoints"

namespace {

constexpr UINT16 kResponseOk = 0x0001;   // CB_RESPONSE_OK
constexpr UINT16 kResponseFail = 0x0002; // CB_RESPONSE_FAIL
constexpr UINT kErrorInvalidIndex = 1611; // ERROR_UNKNOWN_PROPERTY: no such list index
constexpr UINT kErrorOpenFailed = 2401;

const char *const kRichTextNames[] = {"Rich Text Format", "RichText Format", "text/rtf", "text/richtext"};
const QString kFileGroupDescriptor = QStringLiteral("FileGroupDescriptorW");

bool isTextId(unsigned id)
{
    return id == CF_TEXT || id == CF_OEMTEXT || id == CF_UNICODETEXT;
}
bool isImageId(unsigned id)
{
    return id == CF_DIB || id == CF_DIBV5;
}

// The unfold rule: subfolders by name, each followed by its own content, then the files.
void unfold(const QFileInfo &dir, QList<QFileInfo> &out)
{
    if (!dir.isDir() || dir.isSymLink())
        return;
    const QDir d(dir.absoluteFilePath());
    for (const QFileInfo &sub : d.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        if (sub.isSymLink())
            continue;
        out.append(sub);
        unfold(sub, out);
    }
    for (const QFileInfo &file : d.entryInfoList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name))
        out.append(file);
}

} // namespace

Clipboard::Clipboard(CliprdrClientContext &context, QObject *parent)
    : QObject(parent), m_context(&context), m_textLocale(ClipboardFormats::textLocale(QLocale::system()))
{
    m_fileLoader = new ClipboardFileLoader(this);
    context.custom = this;
    context.ServerCapabilities = &Clipboard::serverCapabilities;
    context.MonitorReady = &Clipboard::monitorReady;
    context.ServerFormatList = &Clipboard::serverFormatList;
    context.ServerFormatListResponse = &Clipboard::serverFormatListResponse;
    context.ServerFormatDataRequest = &Clipboard::serverFormatDataRequest;
    context.ServerFormatDataResponse = &Clipboard::serverFormatDataResponse;
    context.ServerFileContentsRequest = &Clipboard::serverFileContentsRequest;
    context.ServerFileContentsResponse = &Clipboard::serverFileContentsResponse;
    connect(m_fileLoader, &ClipboardFileLoader::sizeRequested, this, &Clipboard::requestSize);
    connect(m_fileLoader, &ClipboardFileLoader::contentsRequested, this, &Clipboard::requestContents);
    connect(this, &Clipboard::sizeResponded, m_fileLoader, &ClipboardFileLoader::currentItemUpdateSize);
    connect(this, &Clipboard::contentsResponded, m_fileLoader, &ClipboardFileLoader::currentItemHandleContents);
    connect(this, &Clipboard::fileContentsFailed, m_fileLoader, &ClipboardFileLoader::currentItemFailed);
}

Clipboard::~Clipboard()
{
    if (m_context && m_context->custom == this)
        m_context->custom = nullptr;
    QMutexLocker lock(&m_guestMimeDataMutex);
    delete m_guestMimeData;
    m_guestMimeData = nullptr;
}

void Clipboard::detach()
{
    if (m_context && m_context->custom == this)
        m_context->custom = nullptr;
    m_context = nullptr;
    m_fileLoader->stop();
}

Clipboard *Clipboard::of(CliprdrClientContext *context)
{
    return context ? static_cast<Clipboard *>(context->custom) : nullptr;
}

UINT Clipboard::onOwnThread(CliprdrClientContext *context, qint64 bytes, std::function<UINT(Clipboard &)> handle)
{
    Clipboard *self = of(context);
    if (!self)
        return CHANNEL_RC_OK;
    if (QThread::currentThread() == self->thread())
        return handle(*self);
    // Queued to the clipboard, which outlives the FreeRDP thread (the channel
    // keeps it): a message still queued when that thread ends goes with it.
    const qint64 cost = std::max(bytes, kQueuedMessageCost);
    self->m_queuedBytes += cost;
    QMetaObject::invokeMethod(
        self,
        [self, cost, handle = std::move(handle)] {
            self->m_queuedBytes -= cost;
            handle(*self);
        },
        Qt::QueuedConnection);
    return CHANNEL_RC_OK;
}

bool Clipboard::hasRoom(CliprdrClientContext *context, qint64 bytes, const char *what)
{
    Clipboard *self = of(context);
    if (!self || QThread::currentThread() == self->thread())
        return true;
    const qint64 queued = self->m_queuedBytes.load();
    if (queued == 0 || queued + std::max(bytes, kQueuedMessageCost) <= kMaxQueuedBytes)
        return true;
    WLog_WARN(TAG, "clipboard: the server's messages waiting for the clipboard hold %lld bytes: %s of %lld bytes dropped",
              (long long)queued, what, (long long)bytes);
    return false;
}

bool Clipboard::takeAwaited(CliprdrClientContext *context, Answer answer)
{
    Clipboard *self = of(context);
    if (!self)
        return false;
    std::atomic<int> &counter = self->awaited(answer);
    int awaited = counter.load();
    while (awaited > 0 && !counter.compare_exchange_weak(awaited, awaited - 1)) {
    }
    if (awaited <= 0)
        WLog_WARN(TAG, "clipboard: a %s response of the server that answers no request was dropped",
                  answer == Answer::FormatData ? "format data" : "file contents");
    return awaited > 0;
}

void Clipboard::awaitResponse(Answer answer, bool sent)
{
    if (sent)
        ++awaited(answer);
    else
        --awaited(answer);
}

int Clipboard::formatIdToType(unsigned formatId)
{
    if (isTextId(formatId))
        return ClipboardSynchronizer::Text;
    if (isImageId(formatId))
        return ClipboardSynchronizer::Image;
    if (formatId == FileGroupDescriptorId)
        return ClipboardSynchronizer::Urls;
    if (formatId == RichTextId)
        return ClipboardSynchronizer::RichText;
    return ClipboardSynchronizer::None;
}

bool Clipboard::isRichTextFormatName(const QString &name)
{
    for (const char *n : kRichTextNames)
        if (name == QLatin1String(n))
            return true;
    return false;
}

bool Clipboard::checkServerFormatIdForFileGroupDescriptor(unsigned formatId) const
{
    for (const auto &format : m_serverFormats)
        if (format.first == formatId)
            return format.second == kFileGroupDescriptor;
    return false;
}

bool Clipboard::checkServerFormatIdForRichText(unsigned formatId) const
{
    for (const auto &format : m_serverFormats)
        if (format.first == formatId && isRichTextFormatName(format.second))
            return true;
    return false;
}

// -- capabilities -----------------------------------------------------------------

UINT Clipboard::serverCapabilities(CliprdrClientContext *context, const CLIPRDR_CAPABILITIES *capabilities)
{
    if (!capabilities)
        return CHANNEL_RC_OK;
    bool fileClipboard = false;
    quint32 flags = 0;
    // FreeRDP hands over its own records: each set is a general set record.
    const auto *sets = reinterpret_cast<const CLIPRDR_GENERAL_CAPABILITY_SET *>(capabilities->capabilitySets);
    for (UINT32 i = 0; sets && i < capabilities->cCapabilitiesSets; ++i) {
        if (sets[i].capabilitySetType == CB_CAPSTYPE_GENERAL) {
            flags = sets[i].generalFlags;
            if (sets[i].generalFlags & CB_STREAM_FILECLIP_ENABLED)
                fileClipboard = true;
        }
    }
    if (!hasRoom(context, 0, "capabilities"))
        return CHANNEL_RC_OK;
    return onOwnThread(context, 0, [fileClipboard, flags](Clipboard &self) {
        self.m_fileClipboardSupported = fileClipboard;
        self.m_serverGeneralFlags = flags;
        return UINT(CHANNEL_RC_OK);
    });
}

UINT Clipboard::monitorReady(CliprdrClientContext *context, const CLIPRDR_MONITOR_READY *)
{
    if (!hasRoom(context, 0, "a monitor ready"))
        return CHANNEL_RC_OK;
    return onOwnThread(context, 0, [](Clipboard &self) {
        UINT status = self.sendClientCapabilities();
        if (status != CHANNEL_RC_OK)
            return status;
        status = self.sendFormatList(nullptr, 0);
        if (status != CHANNEL_RC_OK)
            return status;
        Q_EMIT self.ready();
        return UINT(CHANNEL_RC_OK);
    });
}

UINT Clipboard::sendClientCapabilities()
{
    if (!m_context)
        return ERROR_INVALID_HANDLE;
    CLIPRDR_GENERAL_CAPABILITY_SET general = {};
    general.capabilitySetType = CB_CAPSTYPE_GENERAL;
    general.capabilitySetLength = 12;
    general.version = CB_CAPS_VERSION_2;
    general.generalFlags = m_fileClipboardSupported ? (CB_USE_LONG_FORMAT_NAMES | CB_STREAM_FILECLIP_ENABLED
                                                       | CB_FILECLIP_NO_FILE_PATHS | CB_HUGE_FILE_SUPPORT_ENABLED)
                                                    : CB_USE_LONG_FORMAT_NAMES;
    CLIPRDR_CAPABILITIES caps = {};
    caps.cCapabilitiesSets = 1;
    caps.capabilitySets = reinterpret_cast<CLIPRDR_CAPABILITY_SET *>(&general);
    m_clientGeneralFlags = general.generalFlags;
    return m_context->ClientCapabilities(m_context, &caps);
}

UINT Clipboard::sendFormatList(const CLIPRDR_FORMAT *formats, unsigned count)
{
    if (!m_context)
        return ERROR_INVALID_HANDLE;
    CLIPRDR_FORMAT_LIST list = {};
    list.common.msgType = CB_FORMAT_LIST;
    list.numFormats = count;
    list.formats = const_cast<CLIPRDR_FORMAT *>(formats);
    return m_context->ClientFormatList(m_context, &list);
}

UINT Clipboard::sendClientFormatListResponse(bool ok)
{
    if (!m_context)
        return ERROR_INVALID_HANDLE;
    CLIPRDR_FORMAT_LIST_RESPONSE response = {};
    response.common.msgType = CB_FORMAT_LIST_RESPONSE;
    response.common.msgFlags = ok ? kResponseOk : kResponseFail;
    return m_context->ClientFormatListResponse(m_context, &response);
}

UINT Clipboard::sendDataRequest(unsigned formatId)
{
    if (!m_context)
        return ERROR_INVALID_HANDLE;
    CLIPRDR_FORMAT_DATA_REQUEST request = {};
    request.common.msgType = CB_FORMAT_DATA_REQUEST;
    request.common.dataLen = 4;
    request.requestedFormatId = formatId;
    awaitResponse(Answer::FormatData, true);   // before it goes: the answer may come at once
    const UINT status = m_context->ClientFormatDataRequest(m_context, &request);
    if (status == CHANNEL_RC_OK)
        m_pendingFormatRequests.append(formatId);
    else
        awaitResponse(Answer::FormatData, false);
    return status;
}

UINT Clipboard::sendDataResponse(const uchar *data, qulonglong size)
{
    if (!m_context)
        return ERROR_INVALID_HANDLE;
    // Every request of the server is answered, also while the client's own
    // requests are outstanding: a server waits for its answer.
    if (size > 0xffffffffu)
        data = nullptr;
    CLIPRDR_FORMAT_DATA_RESPONSE response = {};
    response.common.msgType = CB_FORMAT_DATA_RESPONSE;
    response.common.msgFlags = data ? kResponseOk : kResponseFail;
    response.common.dataLen = data ? UINT32(size) : 0;
    response.requestedFormatData = data;
    return m_context->ClientFormatDataResponse(m_context, &response);
}

UINT Clipboard::sendFileContentsFailure(const CLIPRDR_FILE_CONTENTS_REQUEST *request)
{
    if (!m_context)
        return ERROR_INVALID_HANDLE;
    CLIPRDR_FILE_CONTENTS_RESPONSE response = {};
    response.common.msgType = CB_FILECONTENTS_RESPONSE;
    response.common.msgFlags = kResponseFail;
    response.streamId = request->streamId;
    return m_context->ClientFileContentsResponse(m_context, &response);
}

UINT Clipboard::sendFileContents(const CLIPRDR_FILE_CONTENTS_REQUEST *request, const QByteArray &data)
{
    if (!m_context)
        return ERROR_INVALID_HANDLE;
    CLIPRDR_FILE_CONTENTS_RESPONSE response = {};
    response.common.msgType = CB_FILECONTENTS_RESPONSE;
    response.common.msgFlags = kResponseOk;
    response.common.dataLen = UINT32(data.size());
    response.streamId = request->streamId;
    response.cbRequested = UINT32(data.size());
    response.requestedData = reinterpret_cast<const BYTE *>(data.constData());
    return m_context->ClientFileContentsResponse(m_context, &response);
}

// -- host to server -----------------------------------------------------------------

void Clipboard::handleHostDataChanging()
{
    synchronizer.setHostData();
}

void Clipboard::changeGuestClipboard(const QMap<ClipboardSynchronizer::Type, QVariant> &hostData)
{
    if (!synchronizer.resetHostData(hostData))
        return;
    const QList<ClipboardSynchronizer::Type> types = synchronizer.getHostDataTypes();
    static char richTextName[] = "Rich Text Format";
    static char fileListName[] = "FileGroupDescriptorW";
    QVector<CLIPRDR_FORMAT> formats;
    const bool text = synchronizer.isAllowed(ClipboardSynchronizer::Text);
    if (types.contains(ClipboardSynchronizer::Text) && text) {
        for (UINT32 id : {UINT32(CF_UNICODETEXT), UINT32(CF_LOCALE), UINT32(CF_TEXT), UINT32(CF_OEMTEXT)})
            formats.append({id, nullptr});
    }
    if (types.contains(ClipboardSynchronizer::RichText) && text)
        formats.append({RichTextId, richTextName});
    if (types.contains(ClipboardSynchronizer::Image) && synchronizer.isAllowed(ClipboardSynchronizer::Image)) {
        formats.append({CF_DIB, nullptr});
        formats.append({CF_DIBV5, nullptr});
    }
    if (types.contains(ClipboardSynchronizer::Urls) && synchronizer.isAllowed(ClipboardSynchronizer::Urls)) {
        formats.clear();
        formats.append({FileGroupDescriptorId, fileListName});
    }
    sendFormatList(formats.constData(), unsigned(formats.size()));
}

UINT Clipboard::serverFormatDataRequest(CliprdrClientContext *context, const CLIPRDR_FORMAT_DATA_REQUEST *request)
{
    if (!request)
        return CHANNEL_RC_OK;
    if (!hasRoom(context, 0, "a data request"))
        return CHANNEL_RC_OK;
    const unsigned formatId = request->requestedFormatId;
    return onOwnThread(context, 0, [formatId](Clipboard &self) { return self.answerDataRequest(formatId); });
}

UINT Clipboard::answerDataRequest(unsigned formatId)
{
    const QList<ClipboardSynchronizer::Type> types = synchronizer.getHostDataTypes();
    const bool text = synchronizer.isAllowed(ClipboardSynchronizer::Text) && types.contains(ClipboardSynchronizer::Text);
    QByteArray data;
    bool ok = false;
    if (formatId == CF_LOCALE) {
        // The locale whose code page CF_TEXT is written in.
        data.resize(4);
        for (int i = 0; i < 4; ++i)
            data[i] = char((m_textLocale.lcid >> (8 * i)) & 0xff);
        ok = true;
    } else if (isTextId(formatId) && text) {
        QString hostText = synchronizer.getHostText();
        synchronizer.adjustText(hostText);
        data = ClipboardFormats::encodeText(hostText, formatId, m_textLocale);
        ok = !data.isEmpty();
    } else if (isImageId(formatId) && synchronizer.isAllowed(ClipboardSynchronizer::Image)
               && types.contains(ClipboardSynchronizer::Image)) {
        data = ClipboardFormats::imageToDib(synchronizer.getHostImage(), formatId == CF_DIBV5);
        ok = !data.isEmpty();
    } else if (formatId == RichTextId && synchronizer.isAllowed(ClipboardSynchronizer::Text)
               && types.contains(ClipboardSynchronizer::RichText)) {
        data = synchronizer.getRichTextData();
        ok = true;
    } else if (formatId == FileGroupDescriptorId && synchronizer.isAllowed(ClipboardSynchronizer::Urls)
               && types.contains(ClipboardSynchronizer::Urls)) {
        data = hostFileList();
        ok = true;
    }
    return sendDataResponse(ok ? reinterpret_cast<const uchar *>(data.constData()) : nullptr,
                            ok ? qulonglong(data.size()) : 0);
}

QByteArray Clipboard::hostFileList()
{
    m_hostFiles.clear();
    QString error;
    QList<QFileInfo> entries;
    if (!(m_clientGeneralFlags & CB_STREAM_FILECLIP_ENABLED)) {
        error = tr("No file clipboard support annouonced!");
    } else {
        for (const QUrl &url : synchronizer.getHostUrls()) {
            if (!url.isLocalFile())
                continue;
            const QFileInfo info(url.toLocalFile());
            if (!info.exists())
                continue;
            entries.append(info);
            if (info.isDir())
                unfold(info, entries);
        }
        if (entries.isEmpty())
            error = tr("Clipboard URL list doesn`t contain local files");
    }
    QVector<ClipboardFormats::HostFile> files;
    if (!entries.isEmpty()) {
        const QDir base = QFileInfo(entries.first().absoluteFilePath()).absoluteDir();
        for (const QFileInfo &entry : entries) {
            QString name = base.relativeFilePath(entry.absoluteFilePath());
            if (name.size() >= ClipboardFormats::kMaxNameUnits) {
                error = tr("cliprdr does not support file names over %1 symbols").arg(ClipboardFormats::kMaxNameUnits);
                files.clear();
                break;
            }
            if (!(m_clientGeneralFlags & CB_HUGE_FILE_SUPPORT_ENABLED) && entry.isFile()
                && quint64(entry.size()) > 0x7fffffffu) {
                error = tr("cliprdr does not support files over %1 bytes").arg(qulonglong(0x80000000u));
                files.clear();
                break;
            }
            // File names on the wire are Windows paths.
            name.replace(QLatin1Char('/'), QLatin1Char('\\'));
            files.append({name, entry.isFile(), quint64(entry.isFile() ? entry.size() : 0), entry.lastModified()});
        }
        if (!files.isEmpty())
            m_hostFiles = entries;
    }
    if (!error.isEmpty())
        Q_EMIT errorOccurred(error);
    return ClipboardFormats::fileGroupDescriptorW(files);
}

UINT Clipboard::serverFileContentsRequest(CliprdrClientContext *context, const CLIPRDR_FILE_CONTENTS_REQUEST *request)
{
    if (!request)
        return CHANNEL_RC_OK;
    if (!hasRoom(context, 0, "a file contents request"))
        return CHANNEL_RC_OK;
    const CLIPRDR_FILE_CONTENTS_REQUEST copy = *request;   // plain values only
    return onOwnThread(context, 0, [copy](Clipboard &self) {
        self.handleFileContentsRequest(copy);
        return UINT(CHANNEL_RC_OK);
    });
}

void Clipboard::handleFileContentsRequest(const CLIPRDR_FILE_CONTENTS_REQUEST &request)
{
    const bool size = request.dwFlags & FILECONTENTS_SIZE;
    const bool range = request.dwFlags & FILECONTENTS_RANGE;
    if (size == range) {
        sendFileContentsFailure(&request);
        return;
    }
    if ((size ? serverFileSizeRequest(&request) : serverFileRangeRequest(&request)) != CHANNEL_RC_OK)
        sendFileContentsFailure(&request);
}

UINT Clipboard::serverFileSizeRequest(const CLIPRDR_FILE_CONTENTS_REQUEST *request)
{
    if (request->cbRequested != 8)
        Q_EMIT errorOccurred(tr("Unexpected FILECONTENTS_SIZE request: %1 bytes").arg(request->cbRequested));
    if (request->listIndex >= UINT32(m_hostFiles.size()))
        return kErrorInvalidIndex;
    QFileInfo &info = m_hostFiles[int(request->listIndex)];
    info.refresh();
    if (!info.exists())
        return sendFileContentsFailure(request);
    const quint64 size = info.isFile() ? quint64(info.size()) : 0;
    QByteArray data(8, '\0');
    for (int i = 0; i < 8; ++i)
        data[i] = char((size >> (8 * i)) & 0xff);
    return sendFileContents(request, data);
}

UINT Clipboard::serverFileRangeRequest(const CLIPRDR_FILE_CONTENTS_REQUEST *request)
{
    if (request->listIndex >= UINT32(m_hostFiles.size()))
        return kErrorInvalidIndex;
    QFile file(m_hostFiles.at(int(request->listIndex)).absoluteFilePath());
    if (!file.open(QIODevice::ReadOnly))
        return kErrorOpenFailed;
    const quint64 position = quint64(request->nPositionHigh) << 32 | request->nPositionLow;
    if (position > quint64(std::numeric_limits<qint64>::max()) || !file.seek(qint64(position)))
        return sendFileContentsFailure(request);
    // The server's count is capped: its request never sizes our buffer.
    const quint32 count = std::min<quint32>(request->cbRequested, kMaxRangeBytes);
    const QByteArray data = file.read(count);
    if (data.isEmpty() && count && file.error() != QFileDevice::NoError)
        return sendFileContentsFailure(request);
    return sendFileContents(request, data);
}

// -- server to host -------------------------------------------------------------------

UINT Clipboard::serverFormatList(CliprdrClientContext *context, const CLIPRDR_FORMAT_LIST *formatList)
{
    if (!formatList)
        return CHANNEL_RC_OK;
    // Weighed before it is copied: a list past the room is not copied at all.
    const UINT32 count = formatList->formats ? formatList->numFormats : 0;
    qint64 bytes = 0;
    for (UINT32 i = 0; i < count; ++i) {
        const char *name = formatList->formats[i].formatName;
        bytes += qint64(sizeof(QPair<quint32, QString>)) + (name ? 2 * qint64(strlen(name)) : 0);
    }
    if (!hasRoom(context, bytes, "a format list"))
        return CHANNEL_RC_OK;
    QVector<QPair<quint32, QString>> formats;
    formats.reserve(int(std::min<UINT32>(count, INT_MAX)));
    for (UINT32 i = 0; i < count; ++i) {
        const CLIPRDR_FORMAT &f = formatList->formats[i];
        formats.append({f.formatId, f.formatName ? QString::fromUtf8(f.formatName) : QString()});
    }
    return onOwnThread(context, bytes, [formats](Clipboard &self) {
        self.handleServerFormatList(formats);
        return UINT(CHANNEL_RC_OK);
    });
}

void Clipboard::handleServerFormatList(const QVector<QPair<quint32, QString>> &formats)
{
    synchronizer.setGuestData();
    m_serverFormats = formats;
    bool files = false;
    for (const auto &format : formats)
        files = files || format.second == kFileGroupDescriptor;
    Q_EMIT guestFormatDataChanged(m_serverFormats);
    Q_EMIT guestFileDesriptorStatusChanged(files);
    sendClientFormatListResponse(true);
}

void Clipboard::repeatServerFormats()
{
    if (m_serverFormats.isEmpty())
        return;
    bool files = false;
    for (const auto &format : qAsConst(m_serverFormats))
        files = files || format.second == kFileGroupDescriptor;
    Q_EMIT guestFormatDataChanged(m_serverFormats);
    Q_EMIT guestFileDesriptorStatusChanged(files);
}

UINT Clipboard::serverFormatListResponse(CliprdrClientContext *, const CLIPRDR_FORMAT_LIST_RESPONSE *)
{
    return CHANNEL_RC_OK;
}

bool Clipboard::requestFirst(const std::function<bool(const QPair<quint32, QString> &)> &match)
{
    for (const auto &format : m_serverFormats)
        if (match(format))
            return sendDataRequest(format.first) == CHANNEL_RC_OK;
    return false;
}

void Clipboard::clipboardSelectionRequest()
{
    if (!synchronizer.resetGuestData())
        return;
    // The server still answers the requests given up here, before the new
    // ones: their answers are counted off so as not to take the new ones' place.
    m_abandonedFormatAnswers += m_pendingFormatRequests.size();
    m_pendingFormatRequests.clear();
    {
        QMutexLocker lock(&m_guestMimeDataMutex);
        delete m_guestMimeData;
        m_guestMimeData = new QMimeData;
    }
    const bool text = synchronizer.isAllowed(ClipboardSynchronizer::Text);
    if (text)
        requestFirst([](const QPair<quint32, QString> &f) { return isTextId(f.first); });
    if (synchronizer.isAllowed(ClipboardSynchronizer::Image))
        requestFirst([](const QPair<quint32, QString> &f) { return isImageId(f.first); });
    if (text)
        requestFirst([](const QPair<quint32, QString> &f) { return isRichTextFormatName(f.second); });
}

void Clipboard::requestFileDesriptor()
{
    requestFirst([](const QPair<quint32, QString> &f) { return f.second == kFileGroupDescriptor; });
}

void Clipboard::setClipboardFileList(const QVector<ClipboardFileLoader::Item> &items)
{
    if (m_fileLoader->setItemList(items))
        Q_EMIT fileDescriptorReady();
}

UINT Clipboard::serverFormatDataResponse(CliprdrClientContext *context, const CLIPRDR_FORMAT_DATA_RESPONSE *response)
{
    if (!response || !takeAwaited(context, Answer::FormatData))
        return CHANNEL_RC_OK;
    // An answer the clipboard has no room for still ends its request (as a
    // failed one): the answers match the requests by their order.
    const qint64 length = std::min<UINT32>(response->common.dataLen, INT_MAX);
    const bool ok = (response->common.msgFlags & kResponseOk) && response->requestedFormatData && length > 0
        && hasRoom(context, length, "format data");
    const QByteArray data =
        ok ? QByteArray(reinterpret_cast<const char *>(response->requestedFormatData), int(length)) : QByteArray();
    return onOwnThread(context, data.size(), [ok, data](Clipboard &self) {
        self.handleFormatDataResponse(ok, data);
        return UINT(CHANNEL_RC_OK);
    });
}

void Clipboard::handleFormatDataResponse(bool ok, const QByteArray &data)
{
    if (m_abandonedFormatAnswers > 0) {
        --m_abandonedFormatAnswers;
        WLog_DBG(TAG, "clipboard: the answer to a request given up for a newer one was dropped");
        return;
    }
    if (m_pendingFormatRequests.isEmpty())
        return;
    // Responses answer the requests in order; a failed or empty one ends its request too.
    const unsigned formatId = m_pendingFormatRequests.takeFirst();
    if (ok)
        storeGuestData(formatId, data);
    else
        WLog_INFO(TAG, "clipboard: the server sent no data for format %u", formatId);
    if (m_pendingFormatRequests.isEmpty()) {
        bool filled = false;
        {
            QMutexLocker lock(&m_guestMimeDataMutex);
            filled = m_guestMimeData && !m_guestMimeData->formats().isEmpty();
        }
        if (filled)
            Q_EMIT guestClipboardMimeDataChanged(&m_guestMimeData, &m_guestMimeDataMutex);
    }
}

void Clipboard::storeGuestData(unsigned formatId, const QByteArray &data)
{
    if (synchronizer.isAllowed(ClipboardSynchronizer::Text) && isTextId(formatId)) {
        QString text = ClipboardFormats::decodeText(data, formatId, m_textLocale);
        synchronizer.adjustText(text);
        QMutexLocker lock(&m_guestMimeDataMutex);
        if (m_guestMimeData)
            m_guestMimeData->setText(text);
    } else if (synchronizer.isAllowed(ClipboardSynchronizer::Image) && isImageId(formatId)) {
        const QImage image = ClipboardFormats::dibToImage(data);
        if (image.isNull()) {
            WLog_WARN(TAG, "clipboard: the server's bitmap (%d bytes) is not a valid DIB", data.size());
            return;
        }
        QMutexLocker lock(&m_guestMimeDataMutex);
        if (m_guestMimeData)
            m_guestMimeData->setImageData(image);
    } else if (synchronizer.isAllowed(ClipboardSynchronizer::Urls) && checkServerFormatIdForFileGroupDescriptor(formatId)) {
        setClipboardFileList(ClipboardFormats::parseFileGroupDescriptorW(data));
    } else if (synchronizer.isAllowed(ClipboardSynchronizer::Text) && checkServerFormatIdForRichText(formatId)) {
        QMutexLocker lock(&m_guestMimeDataMutex);
        if (m_guestMimeData)
            for (const char *name : kRichTextNames)
                m_guestMimeData->setData(QLatin1String(name), data);
    }
}

// -- file contents for the loader ---------------------------------------------------------

void Clipboard::requestSize(int streamId, int listIndex)
{
    if (!m_context)
        return;
    CLIPRDR_FILE_CONTENTS_REQUEST request = {};
    request.common.msgType = CB_FILECONTENTS_REQUEST;
    request.streamId = UINT32(streamId);
    request.listIndex = UINT32(listIndex);
    request.dwFlags = FILECONTENTS_SIZE;
    request.cbRequested = 8;
    awaitResponse(Answer::FileContents, true);
    if (m_context->ClientFileContentsRequest(m_context, &request) == CHANNEL_RC_OK) {
        m_pendingFileContentsKind = FILECONTENTS_SIZE;
        m_pendingFileContentsStream = streamId;
    } else {
        awaitResponse(Answer::FileContents, false);
    }
}

void Clipboard::requestContents(int streamId, int listIndex, qulonglong offset, qulonglong count)
{
    if (!m_context)
        return;
    CLIPRDR_FILE_CONTENTS_REQUEST request = {};
    request.common.msgType = CB_FILECONTENTS_REQUEST;
    request.streamId = UINT32(streamId);
    request.listIndex = UINT32(listIndex);
    request.dwFlags = FILECONTENTS_RANGE;
    request.nPositionLow = UINT32(offset);
    request.nPositionHigh = UINT32(offset >> 32);
    request.cbRequested = UINT32(std::min<qulonglong>(count, 0xffffffffu));
    awaitResponse(Answer::FileContents, true);
    if (m_context->ClientFileContentsRequest(m_context, &request) == CHANNEL_RC_OK) {
        m_pendingFileContentsKind = FILECONTENTS_RANGE;
        m_pendingFileContentsStream = streamId;
    } else {
        awaitResponse(Answer::FileContents, false);
    }
}

UINT Clipboard::serverFileContentsResponse(CliprdrClientContext *context,
                                           const CLIPRDR_FILE_CONTENTS_RESPONSE *response)
{
    if (!response || !takeAwaited(context, Answer::FileContents))
        return CHANNEL_RC_OK;
    const int streamId = int(response->streamId);
    const qint64 length = response->requestedData ? std::min<UINT32>(response->cbRequested, INT_MAX) : 0;
    const bool ok = (response->common.msgFlags & kResponseOk) && hasRoom(context, length, "file contents");
    const QByteArray data =
        ok && length > 0 ? QByteArray(reinterpret_cast<const char *>(response->requestedData), int(length)) : QByteArray();
    return onOwnThread(context, data.size(), [streamId, ok, data](Clipboard &self) {
        self.handleFileContentsResponse(streamId, ok, data);
        return UINT(CHANNEL_RC_OK);
    });
}

void Clipboard::handleFileContentsResponse(int streamId, bool ok, const QByteArray &data)
{
    if (m_pendingFileContentsKind == 0)
        return;
    const quint32 kind = m_pendingFileContentsKind;
    m_pendingFileContentsKind = 0;
    if (!ok) {
        Q_EMIT fileContentsFailed(streamId);
        return;
    }
    if (kind == FILECONTENTS_SIZE) {
        if (data.size() < 8) {
            Q_EMIT fileContentsFailed(streamId);
            return;
        }
        quint64 size = 0;
        for (int i = 7; i >= 0; --i)
            size = size << 8 | quint8(data.at(i));
        Q_EMIT sizeResponded(streamId, size);
    } else {
        Q_EMIT contentsResponded(streamId, data);
    }
}

#include "printworker.h"
#include "printbuffer.h"
#include "printprotocoljsonmsg.h"

#include <liblog/log.hpp>

#include <QMetaMethod>

#include <cstdlib>
#include <cstring>

namespace {

struct Row {
    int code;
    int cls;
    const char *text;
};

// Kinds of log lines counted beside the status codes (PrintWorker::logNow).
constexpr int kDiscoveryLine = 100;
constexpr int kGuestErrorLine = 101;

// Code 11 (a piece for a transfer that does not exist) is an error of its own.
const Row kStatus[] = {
    {1, 400, "Frame is not valid"},
    {2, 400, "JSON message is not valid"},
    {3, 500, "Frame type is not supported yet"},
    {4, 500, "JSON message method is not supported yet"},
    {5, 400, "Inappropriate message type to discovery method"},
    {6, 400, "Inappropriate message type to message method"},
    {7, 400, "Error message data object is not valid"},
    {8, 400, "Inappropriate message type to send file method"},
    {9, 400, "Send file message data object is not valid"},
    {10, 500, "Send file id already exists"},
    {11, 400, "Send file id is not found"},
    {12, 500, "Error while printing"},
    {13, 500, "Error while downloading file to print"},
    {14, 200, "OK"},
};

QMap<int, QString> buildText()
{
    QMap<int, QString> m;
    for (const Row &r : kStatus)
        m.insert(r.code, QString::fromLatin1(r.text));
    return m;
}

QMap<int, int> buildClass()
{
    QMap<int, int> m;
    for (const Row &r : kStatus)
        m.insert(r.code, r.cls);
    return m;
}

bool hasKeys(const QJsonValue &data, std::initializer_list<const char *> keys)
{
    if (!data.isObject() || data.toObject().isEmpty())
        return false;
    const QJsonObject o = data.toObject();
    for (const char *k : keys)
        if (!o.contains(QLatin1String(k)))
            return false;
    return true;
}

} // namespace

const QMap<int, QString> PrintWorker::statusStr = buildText();
const QMap<int, int> PrintWorker::printProtocolStatusCode = buildClass();

PrintWorker::PrintWorker(QObject *parent)
    : PrintWorker(PrintLimits(), parent)
{
}

PrintWorker::PrintWorker(const PrintLimits &limits, QObject *parent)
    : QObject(parent)
    , m_limits(limits)
    , m_downloader(limits, this)   // a child: it moves to the worker's thread with it
{
    qRegisterMetaType<PrintProtocolActionsHelper::PrintFileInfo>("PrintProtocolActionsHelper::PrintFileInfo");
    connect(&m_downloader, &PrintFileDownloader::sendfileRequest, this, &PrintWorker::sendJSONMessage,
            Qt::DirectConnection);
    connect(&m_downloader, &PrintFileDownloader::error, this, &PrintWorker::onFileDownloaderError,
            Qt::QueuedConnection);
    connect(&m_downloader, &PrintFileDownloader::downloadFinished, this, &PrintWorker::printFile,
            Qt::QueuedConnection);
    connect(this, &PrintWorker::sendfileResponse, &m_downloader, &PrintFileDownloader::onSendfileResponse,
            Qt::QueuedConnection);
}

void PrintWorker::setStorage(const QSharedPointer<PrinterStorage> &storage)
{
    QMutexLocker lock(&m_storageMutex);
    m_storage = storage;
}

LocalPrinters::Wait PrintWorker::printServerWait() const
{
    LocalPrinters::Wait wait;
    wait.stall = m_limits.printServerStall;
    wait.stop = &m_stopping;
    return wait;
}

QSharedPointer<PrinterStorage> PrintWorker::storage() const
{
    QMutexLocker lock(&m_storageMutex);
    return m_storage;
}

bool PrintWorker::queueFrame(void *data, int size)
{
    if (data == nullptr || size <= 0) {
        std::free(data);
        return true;
    }
    if (m_stopping.load()) {
        KSTV_LOG(LOG_DEBUG, "Print frame of %d bytes dropped: printing is stopping\n", size);
        std::free(data);
        return false;
    }
    if (m_queuedBytes.fetch_add(size) + size > m_limits.maxQueuedFrameBytes) {
        m_queuedBytes.fetch_sub(size);
        std::free(data);
        if (!m_framesRefused.exchange(true))
            QMetaObject::invokeMethod(this, [this] { onFramesRefused(); }, Qt::QueuedConnection);
        return false;
    }
    // The call owns the bytes: when the worker goes before it runs (its
    // thread ended first), they are freed with it.
    const std::shared_ptr<PrintBuffer> bytes = PrintBuffer::adopt(data);
    QMetaObject::invokeMethod(
        this,
        [this, bytes, size] {
            m_queuedBytes.fetch_sub(size);
            // Queued before stop() and run after it: the session is ending.
            if (m_stopping.load()) {
                KSTV_LOG(LOG_DEBUG, "Print frame of %d bytes dropped: printing is stopping\n", size);
                return;
            }
            processPrintFrame(bytes->take(), size);
        },
        Qt::QueuedConnection);
    return true;
}

// Bytes of the stream were dropped: no transfer in progress can complete,
// and a frame begun before them cannot either.
void PrintWorker::onFramesRefused()
{
    m_framesRefused.store(false);
    if (m_stopping.load())
        return;
    m_assembler.clear();
    const QString text = statusStr.value(DownloadError)
                         + QStringLiteral(": more than %1 bytes of print frames waiting").arg(m_limits.maxQueuedFrameBytes);
    const QStringList ids = m_downloader.ids();
    if (ids.isEmpty())
        sendJSONStatusMessage(DownloadError, text);
    for (const QString &id : ids)
        sendJSONStatusMessage(DownloadError, text + QStringLiteral(" (id:%1)").arg(id));
    m_downloader.removeAllPrintFiles();
}

void PrintWorker::processPrintFrame(void *data, int size)
{
    const auto pieces = m_assembler.append(data, size > 0 ? std::size_t(size) : 0);
    std::free(data);
    for (const auto &piece : pieces) {
        if (piece.error != PrintProtocolFrame::NoError) {
            sendJSONStatusMessage(FrameInvalid, statusStr.value(FrameInvalid) + QStringLiteral(": ")
                                                    + PrintProtocolFrame::errorStr.value(piece.error));
            continue;
        }
        handleFrame(piece.frame);
    }
}

void PrintWorker::handleFrame(const QByteArray &bytes)
{
    void *raw = std::malloc(std::size_t(bytes.size()));
    if (!raw) {
        KSTV_LOG(LOG_ERROR, "Print error while memory allocation\n");
        return;
    }
    std::memcpy(raw, bytes.constData(), std::size_t(bytes.size()));
    PrintProtocolFrame *frame = nullptr;
    try {
        frame = PrintProtocolFrame::fromRawFrame(raw, (unsigned long long)bytes.size());
    } catch (const PrintProtocolFrame::PrintProtocolFrameException &e) {
        std::free(raw);
        sendJSONStatusMessage(FrameInvalid, statusStr.value(FrameInvalid) + QStringLiteral(": ") + QString::fromUtf8(e.what()));
        return;
    } catch (...) {
        std::free(raw);
        sendJSONStatusMessage(FrameInvalid, statusStr.value(FrameInvalid));
        return;
    }
    QScopedPointer<PrintProtocolFrame> owner(frame);
    if (frame->getType() == PrintProtocolFrame::JsonMessage)
        processJSONMessage(const_cast<void *>(frame->getPayload()), frame->getLen());
    else
        sendJSONStatusMessage(FrameTypeUnsupported, statusStr.value(FrameTypeUnsupported));
}

void PrintWorker::processJSONMessage(void *data, unsigned long long size)
{
    PrintProtocolJsonMsg msg;
    try {
        msg = PrintProtocolJsonMsg::fromRawData(data, size);
    } catch (const PrintProtocolJsonMsg::PrintProtocolJsonMsgException &e) {
        sendJSONStatusMessage(JsonInvalid, statusStr.value(JsonInvalid) + QStringLiteral(": ") + QString::fromUtf8(e.what()));
        return;
    } catch (...) {
        sendJSONStatusMessage(JsonInvalid, statusStr.value(JsonInvalid));
        return;
    }
    const QJsonValue data_ = msg.value(QStringLiteral("data"));
    switch (msg.getMethod()) {
    case PrintProtocolJsonMsg::Discovery: {
        if (msg.getType() != PrintProtocolJsonMsg::Request) {
            sendJSONStatusMessage(DiscoveryTypeInvalid, statusStr.value(DiscoveryTypeInvalid));
            return;
        }
        const QSharedPointer<PrinterStorage> s = storage();
        PrintProtocolJsonMsgCreator creator(PrintProtocolJsonMsg::Discovery, PrintProtocolJsonMsg::Response);
        creator.addJsonValue(QStringLiteral("data"), PrintProtocolActionsHelper::discovery(s.data(), printServerWait()));
        sendJSONMessage(PrintProtocolJsonMsg::toRawData(creator.getJsonMessage()));
        quint32 seen = 0;
        if (logNow(kDiscoveryLine, &seen))
            KSTV_LOG(LOG_INFO, "Print protocol request discovery message recieved and response was sended; %u such so far\n",
                     unsigned(seen));
        return;
    }
    case PrintProtocolJsonMsg::SendFile:
        if (msg.getType() == PrintProtocolJsonMsg::Notification) {
            if (!hasKeys(data_, {"size", "id", "name", "mss", "mimetype", "meta"})) {
                sendJSONStatusMessage(SendFileDataInvalid, statusStr.value(SendFileDataInvalid));
                return;
            }
            const QString id = data_.toObject().value(QStringLiteral("id")).toString();
            if (m_downloader.contains(id)) {
                sendJSONStatusMessage(SendFileIdExists, statusStr.value(SendFileIdExists) + QStringLiteral(" (id:%1)").arg(id));
                return;
            }
            QString error;
            const QSharedPointer<PrinterStorage> offered = storage();
            if (m_downloader.addPrintFile(data_.toObject(), offered.data(), &error, printServerWait()).isEmpty())
                sendJSONStatusMessage(SendFileDataInvalid,
                                      statusStr.value(SendFileDataInvalid) + QStringLiteral(" : %1").arg(error));
            return;
        }
        if (msg.getType() == PrintProtocolJsonMsg::Response) {
            if (!hasKeys(data_, {"id", "offset", "size", "chunk"})) {
                sendJSONStatusMessage(SendFileDataInvalid, statusStr.value(SendFileDataInvalid));
                return;
            }
            const QString id = data_.toObject().value(QStringLiteral("id")).toString();
            if (m_downloader.contains(id))
                Q_EMIT sendfileResponse(data_.toObject());
            else
                sendJSONStatusMessage(SendFileIdUnknown, statusStr.value(SendFileIdUnknown) + QStringLiteral(" (id:%1)").arg(id));
            return;
        }
        sendJSONStatusMessage(SendFileTypeInvalid, statusStr.value(SendFileTypeInvalid));
        return;
    case PrintProtocolJsonMsg::Message:
        if (msg.getType() != PrintProtocolJsonMsg::Error) {
            sendJSONStatusMessage(MessageTypeInvalid, statusStr.value(MessageTypeInvalid));
            return;
        }
        if (!hasKeys(data_, {"text", "code"})) {
            sendJSONStatusMessage(ErrorDataInvalid, statusStr.value(ErrorDataInvalid));
            return;
        }
        {
            quint32 seen = 0;
            if (logNow(kGuestErrorLine, &seen))
                KSTV_LOG(LOG_ERROR, "PrintWorker receive error message - code:%d, text:%s; %u such so far\n",
                         data_.toObject().value(QStringLiteral("code")).toInt(),
                         kstv::peerText(data_.toObject().value(QStringLiteral("text")).toString()).c_str(),
                         unsigned(seen));
        }
        return;
    case PrintProtocolJsonMsg::UnknownMethod:
        return;
    default:
        sendJSONStatusMessage(MethodUnsupported, statusStr.value(MethodUnsupported));
    }
}

void PrintWorker::sendJSONStatusMessage(StatusCode code, const QString &text)
{
    const int cls = printProtocolStatusCode.value(code, 0);
    PrintProtocolJsonMsg::Type type = PrintProtocolJsonMsg::Info;
    // A status may carry what the guest sent (its file ids, the reasons its
    // files were refused): the guest gets it whole, the log as a peer's text.
    // The guest answers of its bad frames and messages, which it may send
    // without end, are logged by doublings of each code.
    quint32 seen = 0;
    const bool guestMade = code < PrintError;
    if (cls > 399)
        type = PrintProtocolJsonMsg::Error;
    if (!guestMade)
        KSTV_LOG(cls > 399 ? LOG_ERROR : LOG_INFO, "PrintWorker %s - %s\n", cls > 399 ? "error" : "info",
                 kstv::peerText(text).c_str());
    else if (logNow(code, &seen))
        KSTV_LOG(cls > 399 ? LOG_ERROR : LOG_INFO, "PrintWorker %s - %s; %u such so far\n", cls > 399 ? "error" : "info",
                 kstv::peerText(text).c_str(), unsigned(seen));
    PrintProtocolJsonErrorMsgCreator creator(cls, text, type);
    sendJSONMessage(PrintProtocolJsonMsg::toRawData(creator.getJsonMessage()));
}

bool PrintWorker::logNow(int kind, quint32 *seen)
{
    quint32 &count = m_logCounts[kind];
    if (count < UINT32_MAX)
        ++count;
    *seen = count;
    return (count & (count - 1)) == 0;
}

void PrintWorker::sendJSONMessage(const QByteArray &payload)
{
    // A stopping worker tells the guest nothing more: what it would say
    // comes from print server calls and conversions cut short.
    if (m_stopping.load()) {
        KSTV_LOG(LOG_DEBUG, "Print frame dropped: printing is stopping\n");
        return;
    }
    // The frame is a heap buffer its receiver frees: with none (the manager
    // let the worker go while a job was still ending) it is not made at all.
    if (!isSignalConnected(QMetaMethod::fromSignal(&PrintWorker::sendPrintFrame))) {
        KSTV_LOG(LOG_WARNING, "Print frame dropped: nobody takes it\n");
        return;
    }
    PrintProtocolFrameCreator creator(PrintProtocolFrame::JsonMessage);
    creator.setCRC(PrintProtocolFrame::NoCrc);
    creator.setPayload(const_cast<char *>(payload.constData()), (unsigned long long)payload.size());
    void *raw = nullptr;
    unsigned long long size = 0;
    if (creator.getRawFrame(&raw, size) == 0) {
        KSTV_LOG(LOG_ERROR, "Print error while creation discovery response frame\n");
        return;
    }
    void *copy = std::malloc(size);
    if (!copy) {
        KSTV_LOG(LOG_ERROR, "Print error while memory allocation\n");
        return;
    }
    std::memcpy(copy, raw, size);
    Q_EMIT sendPrintFrame(copy, int(size));
}

void PrintWorker::printFile(const PrintProtocolActionsHelper::PrintFileInfo &info)
{
    // A transfer that ended just before stop(): its job is not started.
    if (m_stopping.load()) {
        KSTV_LOG(LOG_DEBUG, "Print job %s not started: printing is stopping\n", kstv::peerText(info.title).c_str());
        m_downloader.removePrintFile(info.id);
        return;
    }
    KSTV_LOG(LOG_INFO, "File to print successfully downloaded\n");
    QString error;
    bool ok = false;
    // The printer may have been turned off while the file came in.
    const QSharedPointer<PrinterStorage> s = storage();
    if (s && !s->getIsEnabled(info.printer))
        error = QStringLiteral("printer is not found");
    else
        ok = PrintProtocolActionsHelper::printFile(info, &error, m_limits, &m_stopping);
    if (ok)
        sendJSONStatusMessage(StatusOK, statusStr.value(StatusOK)
                                            + QStringLiteral(" Print job was added successfully (id:%1)").arg(info.id));
    else
        sendJSONStatusMessage(PrintError, statusStr.value(PrintError) + QStringLiteral(": %1").arg(error));
    m_downloader.removePrintFile(info.id);
    KSTV_LOG(LOG_INFO, "Added print job %s with result %d\n", kstv::peerText(info.title).c_str(), ok ? 1 : 0);
}

void PrintWorker::onFileDownloaderError(const QString &id, const QString &text)
{
    sendJSONStatusMessage(DownloadError, statusStr.value(DownloadError) + QStringLiteral(": %1").arg(text));
    m_downloader.removePrintFile(id);
}

void PrintWorker::onStopDownloading()
{
    m_downloader.removeAllPrintFiles();
}

#include "printfiledownloader.h"
#include "printannouncement.h"
#include "printprotocoljsonmsg.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <liblog/log.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

PrintFileDownloader::PrintFileDownloader(QObject *parent)
    : PrintFileDownloader(PrintLimits(), parent)
{
}

PrintFileDownloader::PrintFileDownloader(const PrintLimits &limits, QObject *parent)
    : QObject(parent)
    , m_limits(limits)
{
    qRegisterMetaType<PrintProtocolActionsHelper::PrintFileInfo>("PrintProtocolActionsHelper::PrintFileInfo");
    QByteArray tmpl = QFile::encodeName(QDir::tempPath() + QStringLiteral("/kstv-print-XXXXXX"));
    if (mkdtemp(tmpl.data()))
        m_folder = QFile::decodeName(tmpl);
    else
        KSTV_LOG(LOG_ERROR, "Cannot create the folder of temporary print files\n");
}

PrintFileDownloader::~PrintFileDownloader()
{
    removeAllPrintFiles();
    if (!m_folder.isEmpty())
        ::rmdir(QFile::encodeName(m_folder).constData());
}

QString PrintFileDownloader::generateTempFilePath()
{
    return m_folder + QStringLiteral("/kstv_prt_") + QString::number(++m_counter);
}

QString PrintFileDownloader::addPrintFile(const QJsonObject &data, PrinterStorage *storage, QString *error,
                                          const LocalPrinters::Wait &wait)
{
    auto refuse = [error](const char *text) {
        if (error)
            *error = QString::fromLatin1(text);
        return QString();
    };
    if (m_files.contains(data.value(QStringLiteral("id")).toString()))
        return refuse("id is empty or not found");
    qint64 inFlight = 0;
    for (const PrintFileDownloadInfo &other : qAsConst(m_files))
        inFlight += other.size;
    PrintAnnouncement transfer;
    const QString refused = PrintAnnouncement::read(data, m_limits, m_files.size(), inFlight, &transfer);
    if (!refused.isEmpty()) {
        if (error)
            *error = refused;
        return QString();
    }
    const QJsonObject meta = data.value(QStringLiteral("meta")).toObject();
    const QString deviceId = meta.value(QStringLiteral("device-id")).toString();
    // Only a printer that discovery offers now: one the policy or the user
    // turned off is not found.
    const QString printer = PrintProtocolActionsHelper::offeredPrinter(deviceId, storage, wait);
    if (printer.isEmpty())
        return refuse("printer is not found");
    const int copies = meta.value(QStringLiteral("copies")).toInt();
    if (copies == 0)
        return refuse("number of copies is 0");
    const QString title = meta.value(QStringLiteral("title")).toString();
    if (title.isEmpty())
        return refuse("title is empty");
    if (m_folder.isEmpty())
        return refuse("Cannot open temporary print file to append data");

    PrintFileDownloadInfo info;
    info.size = transfer.size;
    info.id = transfer.id;
    info.name = transfer.name;
    info.mss = transfer.mss;
    info.mimetype = transfer.mimetype;
    info.deviceId = deviceId;
    info.fileInfo.id = transfer.id;
    info.fileInfo.printer = printer;
    info.fileInfo.filePath = generateTempFilePath();
    info.fileInfo.copies = copies;
    info.fileInfo.title = title;
    request(info);
    m_files.insert(info.id, info);
    return info.id;
}

void PrintFileDownloader::request(PrintFileDownloadInfo &info)
{
    info.requested = qMin(qMin(info.mss, m_limits.maxPieceSize), info.size - info.offset);
    QJsonObject data;
    data.insert(QStringLiteral("id"), info.id);
    data.insert(QStringLiteral("offset"), info.offset);
    data.insert(QStringLiteral("size"), info.requested);
    PrintProtocolJsonSendFileRequestCreator creator(data);
    Q_EMIT sendfileRequest(PrintProtocolJsonMsg::toRawData(creator.getJsonMessage()));
}

void PrintFileDownloader::onSendfileResponse(const QJsonObject &data)
{
    const QString id = data.value(QStringLiteral("id")).toString();
    auto it = m_files.find(id);
    if (id.isEmpty() || it == m_files.end()) {
        Q_EMIT error(QString(), QStringLiteral("Printer id is invalid"));
        return;
    }
    PrintFileDownloadInfo &info = it.value();
    const int offset = data.value(QStringLiteral("offset")).toInt();
    if (offset != info.offset) {
        Q_EMIT error(id, QStringLiteral("File offset is invalid %1 %2").arg(offset).arg(info.offset));
        return;
    }
    const int size = data.value(QStringLiteral("size")).toInt();
    if (size != info.requested) {
        Q_EMIT error(id, QStringLiteral("Chunk size is invalid %1 %2").arg(size).arg(info.requested));
        return;
    }
    const QString chunk = data.value(QStringLiteral("chunk")).toString();
    if (chunk.isEmpty()) {
        Q_EMIT error(id, QStringLiteral("Chunk is empty"));
        return;
    }
    const QByteArray bytes = QByteArray::fromBase64(chunk.toLatin1());
    if (bytes.size() > info.size - info.offset) {
        Q_EMIT error(id, QStringLiteral("Chunk size is invalid %1 %2").arg(bytes.size()).arg(info.requested));
        return;
    }
    const QByteArray path = QFile::encodeName(info.fileInfo.filePath);
    if (!info.fileOpened) {
        info.fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (info.fd < 0) {
            Q_EMIT error(id, QStringLiteral("%1 %2").arg(QStringLiteral("Cannot open temporary print file to append data"),
                                                         info.fileInfo.filePath));
            return;
        }
        info.fileOpened = true;
    }
    // A short write continues until every byte is written or the write fails.
    qint64 written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(info.fd, bytes.constData() + written, std::size_t(bytes.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += n;
    }
    info.offset += int(written);
    if (written != bytes.size()) {
        Q_EMIT error(id, QStringLiteral("Error while writting temporary file"));
        return;
    }
    if (info.offset < info.size) {
        request(info);
        return;
    }
    if (info.fileOpened) {
        const bool synced = ::fsync(info.fd) == 0 || errno == EINVAL;
        const bool closed = ::close(info.fd) == 0;
        info.fd = -1;
        info.fileOpened = false;
        if (!synced) {
            Q_EMIT error(id, QStringLiteral("%1 %2").arg(QStringLiteral("Cannot flush temporary print file before closing"),
                                                         info.fileInfo.filePath));
            return;
        }
        if (!closed) {
            Q_EMIT error(id, QStringLiteral("%1 %2").arg(QStringLiteral("Cannot close temporary print file before printing"),
                                                         info.fileInfo.filePath));
            return;
        }
    }
    Q_EMIT downloadFinished(info.fileInfo);
}

void PrintFileDownloader::removePrintFile(const QString &id)
{
    auto it = m_files.find(id);
    if (it == m_files.end())
        return;
    PrintFileDownloadInfo &info = it.value();
    if (info.fileOpened) {
        const bool closed = ::close(info.fd) == 0;
        info.fd = -1;
        info.fileOpened = false;
        if (!closed) {
            Q_EMIT error(id, QStringLiteral("%1 %2").arg(QStringLiteral("Cannot close temporary print file before removing"),
                                                         info.fileInfo.filePath));
            return;
        }
    }
    QFile file(info.fileInfo.filePath);
    if (file.exists() && !file.remove())
        Q_EMIT error(id, QStringLiteral("%1 %2").arg(QStringLiteral("Cannot remove temporary print file"),
                                                     info.fileInfo.filePath));
    m_files.erase(m_files.find(id));
}

void PrintFileDownloader::removeAllPrintFiles()
{
    const QStringList ids = m_files.keys();
    for (const QString &id : ids)
        removePrintFile(id);
    m_files.clear();
}

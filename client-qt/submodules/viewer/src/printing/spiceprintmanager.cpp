#include "spiceprintmanager.h"

#include "printbuffer.h"
#include "printprotocolactionshelper.h"
#include "printprotocolframe.h"
#include "printprotocoljsonmsg.h"
#include "printworker.h"
#include "qspiceportchannel.h"

#include <handover/handover.h>
#include <liblog/log.h>

#include <QJsonObject>

#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

SpicePrintManager::SpicePrintManager(QObject *parent)
    : SpicePrintManager(PrintLimits(), parent)
{
}

SpicePrintManager::SpicePrintManager(const PrintLimits &limits, QObject *parent)
    : QObject(parent)
    , m_storage(QSharedPointer<PrinterStorage>::create(PrinterStorage::PerPrinter))
    , m_limits(limits)
{
    KSTV_LOG(LOG_DEBUG, "SpicePrintManager created\n");
    m_worker = new PrintWorker(limits);
    m_worker->setStorage(m_storage);
    m_thread = new QThread;
    m_worker->moveToThread(m_thread);
    m_handover = std::make_shared<Handover>(this);
    connect(this, &SpicePrintManager::stopDownloading, m_worker, &PrintWorker::onStopDownloading);
    // Through the manager's thread rather than signal to signal: a reply that
    // finds no port (the channel went away meanwhile) is freed here instead
    // of being queued to nobody.
    connect(m_worker, &PrintWorker::sendPrintFrame, this,
            [handover = m_handover](void *frame, int size) { workerReply(*handover, frame, size); },
            Qt::DirectConnection);
    m_thread->setObjectName(QStringLiteral("PrintWorker"));
    m_thread->start(QThread::InheritPriority);
}

SpicePrintManager::~SpicePrintManager()
{
    // From here on no frame reaches the worker or this manager.
    m_handover->close();
    // A listing in progress ends within a poll step of its print server call.
    m_stopListing.store(true);
    if (m_lister.joinable())
        m_lister.join();
    detachChannel();
    disconnect(m_worker, &PrintWorker::sendPrintFrame, this, nullptr);
    // A conversion in progress ends at once, a print server call (its host
    // name's lookup included) soon after (see kWorkerEndMs). The thread is
    // never killed: it may hold locks of the print system's library.
    m_worker->stop();
    m_thread->quit();
    if (m_thread->wait(kWorkerEndMs)) {
        delete m_worker;
        delete m_thread;
    } else {
        // A thread of its own waits for the worker's and then deletes both;
        // it holds neither the manager nor anything of it.
        KSTV_LOG(LOG_WARNING, "Print Worker is still busy with the print server; it ends on its own\n");
        try {
            std::thread([worker = m_worker, thread = m_thread] {
                thread->wait();
                delete worker;
                delete thread;
            }).detach();
        } catch (const std::system_error &) {
            // No thread to be had: the worker and its thread are left as they are.
            KSTV_LOG(LOG_ERROR, "Print Worker cannot be stopped correctly\n");
        }
    }
    m_worker = nullptr;
    m_thread = nullptr;
    KSTV_LOG(LOG_DEBUG, "SpicePrintManager destroyed\n");
    m_storage.reset();
    m_channel.clear();
}

void SpicePrintManager::detachChannel()
{
    if (m_portToManager)
        disconnect(m_portToManager);
    if (m_managerToPort)
        disconnect(m_managerToPort);
    m_portToManager = QMetaObject::Connection();
    m_managerToPort = QMetaObject::Connection();
}

void SpicePrintManager::detach()
{
    if (!m_channel.isNull())
        Q_EMIT stopDownloading();
    detachChannel();
    m_channel.clear();
    m_channelState = false;
    showOffer();
}

void SpicePrintManager::init(QSpicePortChannel *channel)
{
    if (channel == nullptr)
        return;
    if (!m_channel.isNull()) {
        KSTV_LOG(LOG_DEBUG, "SpicePrintManager is already inited!\n");
        Q_EMIT stopDownloading();
    }
    // Also when the earlier channel object is gone: its connections went with
    // it, and the handles are cleared so that exactly one pair remains.
    detachChannel();
    m_channel = channel;
    m_portToManager = connect(channel, &QSpicePortChannel::newPrintFrame, this,
                              [handover = m_handover](gpointer data, gint size) { portFrame(*handover, data, size); },
                              Qt::DirectConnection);
    m_managerToPort = connect(this, &SpicePrintManager::sendFrame, channel,
                              [channel](void *frame, int size) { channel->sendPrintFrame(frame, size_t(size)); });
    m_channelState = channel->isOpened();
    showOffer();
    sendNotification();
}

void SpicePrintManager::setPrinterChannelState(bool open)
{
    m_channelState = open;
    if (!open && !m_channel.isNull())
        Q_EMIT stopDownloading();
    showOffer();
}

void SpicePrintManager::replaceStorage(PrinterStorage::EnablePolicy policy)
{
    m_storage = QSharedPointer<PrinterStorage>::create(policy);
    m_worker->setStorage(m_storage);
}

void SpicePrintManager::createStorage(const PrinterStorage::EnablePolicy &policy)
{
    // The guest closing and opening its port again changes nothing of the
    // user's choices: only another policy makes a new storage.
    if (!m_storage || m_storage->getEnablePolicy() != PrinterStorage::policyFromValue(int(policy)))
        replaceStorage(policy);
    showOffer();
}

void SpicePrintManager::showOffer()
{
    if (m_action.isNull() || !m_action->isEnabled())
        return;
    // Ticked while the guest is offered printers: its port is open, the
    // policy allows printing and the user has not withdrawn every printer
    // (discovery then offers none). Each change of the port's state or of the
    // storage sets it from what they are now, never from what they were.
    m_action->setChecked(m_channelState && m_storage && m_storage->getEnablePolicy() != PrinterStorage::AllDisabled
                         && !everyPrinterWithdrawn());
}

bool SpicePrintManager::everyPrinterWithdrawn() const
{
    if (!m_storage || m_storage->getEnablePolicy() != PrinterStorage::PerPrinter)
        return false;
    const QVector<QPair<QString, bool>> printers = m_storage->toVector();
    for (const auto &printer : printers)
        if (printer.second)
            return false;
    // No printer known yet: every printer that comes is offered.
    return !printers.isEmpty();
}

PrinterStorage::EnablePolicy SpicePrintManager::getEnablePolicy() const
{
    return m_storage ? m_storage->getEnablePolicy() : PrinterStorage::PerPrinter;
}

void SpicePrintManager::sendNotification()
{
    if (m_channel.isNull()) {
        KSTV_LOG(LOG_ERROR, "Error sending notification due to missing port to send\n");
        return;
    }
    PrintProtocolJsonMsgCreator message(PrintProtocolJsonMsg::Discovery, PrintProtocolJsonMsg::Notification);
    message.addJsonValue(QStringLiteral("data"), QJsonObject());
    const QByteArray payload = PrintProtocolJsonMsg::toRawData(message.getJsonMessage());
    PrintProtocolFrameCreator frame(PrintProtocolFrame::JsonMessage);
    frame.setCRC(PrintProtocolFrame::NoCrc);
    frame.setPayload(const_cast<char *>(payload.constData()), (unsigned long long)payload.size());
    void *raw = nullptr;
    unsigned long long size = 0;
    if (frame.getRawFrame(&raw, size) == 0 || raw == nullptr) {
        KSTV_LOG(LOG_ERROR, "Print error while creation discovery response frame\n");
        return;
    }
    void *copy = std::malloc(size);
    if (copy == nullptr) {
        KSTV_LOG(LOG_ERROR, "Print error while memory allocation\n");
        return;
    }
    std::memcpy(copy, raw, size);
    if (m_channelState) {
        KSTV_LOG(LOG_INFO, "Send frame notification\n");
        Q_EMIT sendFrame(copy, int(size));
    } else {
        KSTV_LOG(LOG_ERROR, "Error while sending notification because of port is not open\n");
        std::free(copy);
    }
}

// The port's frames come on the GLib thread and the worker's replies on the
// worker's thread, each through a direct connection: a call may still be
// under way there when the manager ends on its own thread, and a disconnect
// does not wait for it. Such calls go through the manager's hand-over, which
// their connections keep alive while they run: the destructor closes it
// first, and every frame after that is dropped, so nothing reaches a worker
// or a manager that is being destroyed.
void SpicePrintManager::portFrame(const Handover &handover, const void *data, int size)
{
    if (data == nullptr || size <= 0)
        return;
    void *copy = std::malloc(size_t(size));
    if (copy == nullptr) {
        KSTV_LOG(LOG_ERROR, "Print error while memory allocation\n");
        return;
    }
    std::memcpy(copy, data, size_t(size));
    // Straight into the worker's queue, which holds the frames waiting while
    // it converts a document to the limit.
    if (!handover.with([copy, size](SpicePrintManager *manager) { manager->m_worker->queueFrame(copy, size); })) {
        KSTV_LOG(LOG_DEBUG, "Print frame of %d bytes from the guest dropped: printer redirection is ending\n", size);
        std::free(copy);
    }
}

void SpicePrintManager::workerReply(const Handover &handover, void *frame, int size)
{
    // Freed with the queued call when the manager goes before it runs.
    const std::shared_ptr<PrintBuffer> bytes = PrintBuffer::adopt(frame);
    const bool queued = handover.with([&bytes, size](SpicePrintManager *to) {
        QMetaObject::invokeMethod(
            to, [to, bytes, size] { to->deliverReply(bytes->take(), size); }, Qt::QueuedConnection);
    });
    if (!queued)
        KSTV_LOG(LOG_DEBUG, "Print frame of %d bytes to the guest dropped: printer redirection is ending\n", size);
}

void SpicePrintManager::deliverReply(void *frame, int size)
{
    if (m_channel.isNull()) {
        KSTV_LOG(LOG_WARNING, "Print frame dropped: no printer port\n");
        std::free(frame);
        return;
    }
    Q_EMIT sendFrame(frame, size);
}

void SpicePrintManager::onPrinterListRequested()
{
    if (!m_storage)
        replaceStorage(PrinterStorage::PerPrinter);
    if (m_listing)
        return;
    // The earlier listing has reported: its thread has ended or is ending.
    if (m_lister.joinable())
        m_lister.join();
    m_listing = true;
    LocalPrinters::Wait wait;
    wait.stall = m_limits.printServerStall;
    wait.stop = &m_stopListing;
    m_lister = std::thread([this, wait] {
        bool listed = false;
        QString reason;
        QStringList names;
        for (const auto &p : PrintProtocolActionsHelper::enumeratePrinters(
                 "Updating printer storage error while getting the number printers", wait, &listed, &reason))
            names.append(p.name);
        // Queued to the manager's thread; the destructor joins this thread
        // first, and an event still queued then goes with the manager.
        QMetaObject::invokeMethod(
            this, [this, listed, names, reason] { onPrintersListed(listed, names, reason); }, Qt::QueuedConnection);
    });
}

void SpicePrintManager::onPrintersListed(bool listed, const QStringList &names, const QString &reason)
{
    m_listing = false;
    if (m_lister.joinable())
        m_lister.join();
    if (!m_storage)
        replaceStorage(PrinterStorage::PerPrinter);
    // A listing that failed tells nothing about the printers: the user's
    // choices and the printers known so far stay as they are.
    if (listed)
        m_storage->updateFrom(names);
    Q_EMIT updatePrinterList(m_storage->toVector());
    if (!listed)
        Q_EMIT printerListFailed(reason);
}

void SpicePrintManager::onPrintersWidgetClosing(const QVector<QPair<QString, bool>> &list)
{
    if (!m_storage) {
        replaceStorage(PrinterStorage::PerPrinter);
        m_storage->update();
    }
    m_storage->update(list);
    updateActionFromStorage();
    sendNotification();
}

void SpicePrintManager::updateActionFromStorage()
{
    if (m_action.isNull())
        return;
    bool any = false;
    for (const auto &printer : m_storage->toVector())
        any = any || printer.second;
    m_action->setChecked(any);
}

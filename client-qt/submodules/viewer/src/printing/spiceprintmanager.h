#pragma once
// The printer redirection of one SPICE session: the print worker on a thread
// of its own, joined to the session's "kstv_printer" port, the printer
// storage under the session's enable policy, and the printers dialog's
// source of printers (listed on a thread of its own: a print server that does
// not answer never holds up the GUI).

#include "printerstorage.h"
#include "printlimits.h"
#include "stopflag.h"

#include <QAction>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QSharedPointer>
#include <QStringList>
#include <QThread>
#include <QVector>

#include <glib.h>

#include <atomic>
#include <memory>
#include <thread>

class PrintWorker;
class QSpicePortChannel;
namespace kstv {
template <class Target>
class Handover;
}

class SpicePrintManager : public QObject {
    Q_OBJECT
public:
    explicit SpicePrintManager(QObject *parent = nullptr);
    explicit SpicePrintManager(const PrintLimits &limits, QObject *parent = nullptr);
    /** First drops every frame that comes from then on, either way (a port
     *  callback under way on the GLib thread is waited for); then stops the
     *  worker (a conversion in progress is cancelled, frames it still had
     *  queued are dropped) and its thread, and deletes the worker; a printer
     *  listing in progress is abandoned. Waits for the worker's thread at
     *  most kWorkerEndMs: the worker and its thread still busy then are
     *  deleted when the thread ends. */
    ~SpicePrintManager() override;

    /** The "Printers redirection" action whose check state follows the offered
     *  printers: every change of the port's state (init, detach,
     *  setPrinterChannelState) and of the storage (createStorage) sets it anew. */
    void setPrintersAction(QAction *action) { m_action = action; }

    /** Attaches to the printer port; a null @p channel changes nothing. */
    void init(QSpicePortChannel *channel);
    /** Leaves the printer port: downloads in progress are dropped and no
     *  frame flows either way until the next init. */
    void detach();
    void setPrinterChannelState(bool open);
    bool getChannelState() const { return m_channelState; }
    /** The storage under @p policy: the one in use while its policy is the
     *  same (the printers the user withdrew stay withdrawn), else a new one. */
    void createStorage(const PrinterStorage::EnablePolicy &policy);
    PrinterStorage::EnablePolicy getEnablePolicy() const;
    /** Asks the guest to run discovery again (a "discovery" notification frame). */
    void sendNotification();

    PrintWorker *worker() const { return m_worker; }
    QSharedPointer<PrinterStorage> storage() const { return m_storage; }

public Q_SLOTS:
    /** Lists the printers for the dialog off the GUI thread; the storage
     *  learns them and updatePrinterList reports them (after it,
     *  printerListFailed when the print server could not list them). A
     *  request while a listing runs is answered by that listing. */
    void onPrinterListRequested();
    void onPrintersWidgetClosing(const QVector<QPair<QString, bool>> &list);

Q_SIGNALS:
    /** An outgoing frame in a malloc() block; the receiver owns it. */
    void sendFrame(void *frame, int size);
    void stopDownloading();
    void updatePrinterList(const QVector<QPair<QString, bool>> &list);
    /** The printers could not be listed; @p reason says why, in words. */
    void printerListFailed(const QString &reason);

private:
    using Handover = kstv::Handover<SpicePrintManager>;

    /** Port data, on the GLib thread during the port's callback: copied and
     *  queued to the worker (under the limit on waiting bytes). */
    static void portFrame(const Handover &handover, const void *data, int size);
    /** A reply of the worker (a malloc() block it takes over), on the
     *  worker's thread: queued to the manager's thread. */
    static void workerReply(const Handover &handover, void *frame, int size);
    void detachChannel();
    /** A reply of the worker, on the manager's thread: to the port, or freed when there is none. */
    void deliverReply(void *frame, int size);
    void replaceStorage(PrinterStorage::EnablePolicy policy);
    void updateActionFromStorage();
    /** Ticks the action while printers are offered through an open port. */
    void showOffer();
    /** The user has withdrawn every printer the storage knows (none offered). */
    bool everyPrinterWithdrawn() const;
    void onPrintersListed(bool listed, const QStringList &names, const QString &reason);

    /** How long the destructor waits for the worker's thread to end. Once
     *  stopped, the worker's print server calls end within a poll step (a
     *  quarter of a second) each, a conversion at once; a printer listing,
     *  which the print system's library asks for again after each abandoned
     *  wait, takes up to two and a half seconds against a print server that
     *  does not answer. A thread still busy past this is left to end on its
     *  own rather than hold the session's end. */
    static constexpr int kWorkerEndMs = 3000;

    PrintWorker *m_worker = nullptr;
    // Where frames cross threads; the connections that carry them share it.
    std::shared_ptr<Handover> m_handover;
    // Owned; deleted with the worker once it ends when the worker is left to end on its own.
    QThread *m_thread = nullptr;
    QPointer<QSpicePortChannel> m_channel;
    QSharedPointer<PrinterStorage> m_storage;
    bool m_channelState = false;
    QPointer<QAction> m_action;
    QMetaObject::Connection m_portToManager;
    QMetaObject::Connection m_managerToPort;
    PrintLimits m_limits;
    // The dialog's printer listing: its thread, whether one runs, and the
    // flag that abandons it.
    std::thread m_lister;
    bool m_listing = false;
    StopFlag m_stopListing{false};
};

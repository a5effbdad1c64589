#pragma once
// The printer redirection of one SPICE session: the print worker on a thread
// of its own, joined to the session's "kstv_printer" port, the printer
// storage under the session's enable policy, and the printers dialog's
// source of printers.

#include "printerstorage.h"
#include "printlimits.h"

#include <QAction>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QSharedPointer>
#include <QThread>
#include <QVector>

#include <glib.h>

class PrintWorker;
class QSpicePortChannel;

class SpicePrintManager : public QObject {
    Q_OBJECT
public:
    explicit SpicePrintManager(QObject *parent = nullptr);
    explicit SpicePrintManager(const PrintLimits &limits, QObject *parent = nullptr);
    /** Stops the worker (a conversion in progress is cancelled) and its
     *  thread, then deletes the worker. */
    ~SpicePrintManager() override;

    /** The "Printers redirection" action whose check state follows the offered printers. */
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
    /** Port data, on the GLib thread during the port's callback: copied and queued to the worker. */
    void onNewFrame(gpointer data, gint size);
    void onPrinterListRequested();
    void onPrintersWidgetClosing(const QVector<QPair<QString, bool>> &list);

Q_SIGNALS:
    /** An outgoing frame in a malloc() block; the receiver owns it. */
    void sendFrame(void *frame, int size);
    /** A received frame in a malloc() block, for the worker (queued there
     *  under the limit on waiting bytes; any thread). */
    void newPrintFrame(void *frame, int size);
    void stopDownloading();
    void updatePrinterList(const QVector<QPair<QString, bool>> &list);

private:
    void detachChannel();
    void replaceStorage(PrinterStorage::EnablePolicy policy);
    void updateActionFromStorage();

    PrintWorker *m_worker = nullptr;
    QThread m_thread;
    QPointer<QSpicePortChannel> m_channel;
    QSharedPointer<PrinterStorage> m_storage;
    bool m_channelState = false;
    QPointer<QAction> m_action;
    QMetaObject::Connection m_portToManager;
    QMetaObject::Connection m_managerToPort;
};

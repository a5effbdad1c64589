// Wrapper of a port channel: the port's name and state for the session,
// smart-card and printer data routed on, and one write entry for every
// producer on any thread.
#ifndef VIEWER_SPICE_QSPICEPORTCHANNEL_H
#define VIEWER_SPICE_QSPICEPORTCHANNEL_H

#include "qspicechannel.h"

#include <QString>

#include <atomic>
#include <cstddef>

#include <glib.h>

class QSpicePortChannel : public QSpiceChannel
{
    Q_OBJECT
public:
    /** The SPICE streaming agent's port. */
    static const char *const kStreamPortName;

    QSpicePortChannel(void *channel, QSpiceSession *session);
    ~QSpicePortChannel() override;

    /** Bytes written to the port; every writer adds what it hands to asyncWrite. */
    std::atomic<qint64> totalBytesWritten{0};
    /** Set by the application to the result of startPcsc(); gates smart-card data. */
    std::atomic<bool> smartcardForwarding{false};

    bool startPcsc(bool verbose);
    void stopPcsc();
    /** The printer's write: takes a malloc() block. */
    void sendPrintFrame(void *data, size_t size);
    /** The smart-card bridge's write callback (any thread): takes a malloc() block. */
    static void writePcsc(QSpicePortChannel *port, void *data, size_t size);
    qint64 getTotalBytesWritten(int id) const { return id == m_id ? totalBytesWritten.load() : 0; }
    QString name() const { return m_name; }
    bool isOpened() const { return m_opened; }

Q_SIGNALS:
    /** The write entry, from any thread; @p data is a malloc() block the port now owns. */
    void asyncWrite(void *data, size_t size);
    /** Whether a write reached the port, after it ended. */
    void writeFinished(qint64 written, QString error);
    void portEvent(int event);
    void setExtraDisplayAlias(int id);
    void portChannelOpened(int id, bool state);
    void portChannelName(int id, QString name);
    void newPrintFrame(gpointer msg, gint size);
    void errMsg(QString message);
    /**
     * Emitted first thing in the destructor, on the thread that destroys the
     * port, while the port is still whole: a writer on another thread lets go
     * of it here (QObject::destroyed comes only after this class is gone).
     */
    void aboutToBeDestroyed();

public Q_SLOTS:
    void onAsyncWrite(void *data, size_t size);

private:
    friend class QSpicePortChannelHelper;
    int m_id = -1;
    bool m_opened = false;
    QString m_name;
};

#endif

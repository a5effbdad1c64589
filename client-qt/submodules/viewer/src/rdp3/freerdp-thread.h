#pragma once

// The thread the FreeRDP client runs on: it connects, then waits on FreeRDP's
// event handles (on Linux, WinPR hands them out as file descriptors, watched
// by QSocketNotifier) and lets FreeRDP handle what arrived. A connection lost
// to the network is reconnected: attempts at least 5 s apart, and after a
// failed cycle the user decides whether to try again.

#include <QAtomicInt>
#include <QThread>

#include <freerdp/freerdp.h>

#include <atomic>
#include <memory>
#include <mutex>

class ConnectionSocket;

class QSocketNotifier;

class FreeRDPThread : public QThread
{
    Q_OBJECT
public:
    explicit FreeRDPThread(QObject *parent = nullptr);
    ~FreeRDPThread() override;

    /** The instance to run; the caller keeps ownership and must not free it
     *  while the thread runs. False when @p instance is null or the thread runs. */
    bool start(freerdp *instance);
    /** Asks the session to end and waits up to `ms` for the thread. */
    bool stop(int ms = 6000);

    void setReconnectAttemptsCount(int count) { m_reconnectAttemptsCount = count; }
    /** Seconds between the loss and the first attempt (5). */
    void setStartReconnectionDelay(int seconds) { m_startReconnectionDelay = seconds; }
    /** Least time between the starts of two attempts, in ms (5000). */
    void setAttemptSpacing(int ms) { m_attemptSpacingMs = ms; }
    /** Gives up a first connection, or one reconnection attempt, that is not
     *  made within @p ms (0: FreeRDP's own limits for the first connection,
     *  kReconnectAttemptLimitMs for an attempt). FreeRDP's time-out covers
     *  unacknowledged data alone, so a server that accepts and then says
     *  nothing would be waited for ever. */
    void setConnectTimeout(int ms) { m_connectTimeoutMs = ms; }
    /** The bound of one reconnection attempt when no connect time-out is set. */
    static constexpr int kReconnectAttemptLimitMs = 60000;
    bool getReconnectStatus() const { return m_reconnectInProgress; }
    /** From the loss of the connection until it is made again (or the thread
     *  ends): the time a Cancel counts for. */
    bool reconnectionUnderWay() const;
    bool getConnectionWasEstablished() const { return m_connectionWasEstablished; }
    /** The last connection attempt was given up because the server did not answer within
     *  the connect time-out (not cancelled by anyone). */
    bool attemptTimedOut() const { return m_attemptTimedOut; }
    int connectTimeout() const { return m_connectTimeoutMs; }

public Q_SLOTS:
    /** The user gave up reconnecting: a pending question is answered "stop"
     *  and an attempt under way is aborted. A Cancel that comes once the
     *  connection was made again changes nothing: the session goes on. */
    void setReconnectCanceled();

Q_SIGNALS:
    void connectFailed(quint32 error);
    void disconnected();
    /** The connection went away and, reconnection being off, is not made
     *  again: the session ends (disconnected() follows). */
    void connectionLost();
    void reconnectAttemptsStatusChanged(int currentAttempt, int amountAttempts);
    void reconnectSuccess();
    void reconnectFailed();
    /** The user's answer after a failed cycle: 1 try again, anything else stop. */
    void mustRepeatReconnectResultReceived(int answer);
    void reconnectionProcessStarted();

protected:
    void run() override;

private:
    /** The watchdog bounds the attempt started here (any thread) to @p ms. */
    void beginAttempt(int ms);
    void endAttempt();
    /** Ends the attempt under way: FreeRDP's abort, and its socket shut down
     *  for the reads that do not look at the abort (the TLS handshake). */
    void abortAttempt();
    /** The last attempt ended because the user or the session cancelled it, not the watchdog. */
    bool attemptCancelled() const;
    bool watchEventHandles();
    void clearEventNotifiers();
    void checkRDPEvents();
    /** Ends the thread's loop; FreeRDP's events are not handled any more. */
    void leave();
    bool loopOfReconnectionAttempts(int count);
    void suspendExecutionForTheSpecifiedTime(int ms) const;
    int waitMustRepeatReconnectResult() const;

    freerdp *m_instance = nullptr;
    std::unique_ptr<ConnectionSocket> m_socket;  ///< of m_instance's context
    QList<QSocketNotifier *> m_notifiers;
    QAtomicInt m_stopping;
    bool m_connected = false;
    std::atomic<bool> m_connectionWasEstablished{false};
    std::atomic<bool> m_reconnectCanceled{false};
    // A Cancel (GUI thread) and the reconnection's success (this thread) are
    // kept apart: a Cancel counts only while the reconnection is under way,
    // and one that crossed the success is spent, its abort undone.
    mutable std::mutex m_cancelMutex;
    bool m_lossUnderWay = false;  ///< under m_cancelMutex
    std::atomic<int> m_startReconnectionDelay{5};
    std::atomic<int> m_attemptSpacingMs{5000};
    std::atomic<int> m_reconnectAttemptsCount{10};
    std::atomic<bool> m_reconnectInProgress{false};
    // The answer after a failed round, kept as it is given: it may come
    // (from any thread) before the wait for it listens.
    static constexpr int kNoAnswer = -1;
    std::atomic<int> m_reconnectAnswer{kNoAnswer};
    int m_connectTimeoutMs = 0;
    class QTimer *m_connectWatchdog = nullptr;  ///< child of this object (GUI thread)
    // Each connection attempt has a serial; the watchdog aborts only the attempt it was armed for.
    std::atomic<int> m_attemptSerial{0};
    std::atomic<int> m_attemptRunning{0};       ///< serial of the attempt under way, 0 when none
    int m_watchdogSerial = 0;                   ///< GUI thread
    std::atomic<bool> m_attemptTimedOut{false};
    bool m_reconnecting = false;
    bool m_leaving = false;  ///< the loop was asked to end (this thread)
};

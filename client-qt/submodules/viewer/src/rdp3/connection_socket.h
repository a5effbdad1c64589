#pragma once

// The socket of the connection FreeRDP is making, held so that an attempt can
// be ended from another thread. FreeRDP's TLS handshake does not look at the
// abort event: a server that answers the first request and then says nothing
// holds freerdp_connect and freerdp_reconnect for ever. Shutting the socket
// down makes the handshake's read fail at once.
//
// The holder keeps a duplicate of the descriptor FreeRDP opened, from the
// moment it is opened until the attempt ends or the server activates the
// connection: FreeRDP's thread may close its own descriptor at any time, and
// the number may then name another file, but the duplicate names the
// attempt's socket for as long as it is held. Once the server has activated
// the connection, the attempt waits for nothing more from it (FreeRDP sends
// its part of the finalization and returns): the socket is the session's, and
// a cancel that comes then must not end the connection the attempt made.

#include <freerdp/event.h>
#include <freerdp/freerdp.h>

#include <mutex>

class ConnectionSocket
{
public:
    /** Records the sockets FreeRDP opens for @p context from now on. */
    explicit ConnectionSocket(rdpContext *context);
    ~ConnectionSocket();
    ConnectionSocket(const ConnectionSocket &) = delete;
    ConnectionSocket &operator=(const ConnectionSocket &) = delete;

    rdpContext *context() const { return m_context; }
    /** A new attempt begins, or the last one ended: its socket is not ours to end any more. */
    void forget();
    /** Ends the recorded socket for reading and writing (any thread), once.
     *  False when there is none. */
    bool shutDown();

private:
    static int tcpConnect(rdpContext *context, rdpSettings *settings, const char *hostname, int port,
                          DWORD timeout);
    /** The server activated the connection (FreeRDP's thread): its socket is not the attempt's any more. */
    static void onActivated(void *context, const ActivatedEventArgs *e);

    /** Holds a duplicate of @p fd, just opened by FreeRDP, as the socket to end. */
    void record(int fd);

    rdpContext *const m_context;
    std::mutex m_mutex;  // FreeRDP's thread records, any thread ends
    int m_held = -1;     ///< our duplicate of the attempt's socket
};

#pragma once

// The socket of the connection FreeRDP is making, held so that an attempt can
// be ended from another thread. FreeRDP's TLS handshake does not look at the
// abort event: a server that answers the first request and then says nothing
// holds freerdp_connect and freerdp_reconnect for ever. Shutting the socket
// down makes the handshake's read fail at once.

#include <freerdp/freerdp.h>

#include <sys/types.h>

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
    /** A new attempt begins: the socket of the last one is not ours to end any more. */
    void forget();
    /** Ends the recorded socket for reading and writing (any thread). False
     *  when there is none, or the descriptor now names another file. */
    bool shutDown();

private:
    static int tcpConnect(rdpContext *context, rdpSettings *settings, const char *hostname, int port,
                          DWORD timeout);

    /** Notes @p fd, just opened by FreeRDP, as the socket to end. */
    void record(int fd, dev_t device, ino_t inode);

    rdpContext *const m_context;
    std::mutex m_mutex;  // FreeRDP's thread records, any thread ends
    int m_fd = -1;
    dev_t m_device = 0;
    ino_t m_inode = 0;
};

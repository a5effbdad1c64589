#include "connection_socket.h"
#include "context_registry.h"

#include <freerdp/log.h>
#include <freerdp/transport_io.h>

#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>

#define TAG "ConnectionSocket"

namespace {
// FreeRDP's callbacks carry no data of ours: the socket's holder is found by
// the context. Kept past the program's static end: a thread left inside
// FreeRDP may still connect then.
ContextRegistry<ConnectionSocket> &holders()
{
    static auto *registry = new ContextRegistry<ConnectionSocket>;
    return *registry;
}
// FreeRDP's own connect, the same for every context.
std::atomic<pTCPConnect> g_defaultConnect{nullptr};
} // namespace

ConnectionSocket::ConnectionSocket(rdpContext *context) : m_context(context)
{
    if (!context)
        return;
    const rdpTransportIo *current = freerdp_get_io_callbacks(context);
    if (!current) {
        WLog_WARN(TAG, "FreeRDP gives no transport callbacks: a stalled handshake cannot be ended");
        return;
    }
    holders().add(context, this);
    if (current->TCPConnect == &ConnectionSocket::tcpConnect)
        return;  // installed by an earlier holder of this context
    g_defaultConnect = current->TCPConnect;
    rdpTransportIo io = *current;
    io.TCPConnect = &ConnectionSocket::tcpConnect;
    if (!freerdp_set_io_callbacks(context, &io))
        WLog_WARN(TAG, "FreeRDP refused the transport callbacks: a stalled handshake cannot be ended");
}

ConnectionSocket::~ConnectionSocket()
{
    // The context may already be gone: its callbacks stay, and go on to
    // FreeRDP's connect without a holder.
    if (holders().find(m_context) == this)
        holders().remove(m_context);
}

int ConnectionSocket::tcpConnect(rdpContext *context, rdpSettings *settings, const char *hostname, int port,
                                 DWORD timeout)
{
    const pTCPConnect connect = g_defaultConnect.load();
    if (!connect)
        return -1;
    const int fd = connect(context, settings, hostname, port, timeout);
    if (fd < 0)
        return fd;
    struct stat info = {};
    if (fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode))
        return fd;  // not a socket of the network (a local pipe): nothing to end
    // The holder lives as long as the thread that runs FreeRDP for its context.
    if (ConnectionSocket *holder = holders().find(context))
        holder->record(fd, info.st_dev, info.st_ino);
    return fd;
}

void ConnectionSocket::record(int fd, dev_t device, ino_t inode)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fd = fd;
    m_device = device;
    m_inode = inode;
}

void ConnectionSocket::forget()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fd = -1;
}

bool ConnectionSocket::shutDown()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_fd < 0)
        return false;
    // FreeRDP may have closed it, and the number gone to another file: only
    // the very socket recorded is ended.
    struct stat info = {};
    const bool same = fstat(m_fd, &info) == 0 && S_ISSOCK(info.st_mode) && info.st_dev == m_device
                      && info.st_ino == m_inode;
    const int fd = m_fd;
    m_fd = -1;
    if (!same)
        return false;
    return shutdown(fd, SHUT_RDWR) == 0;
}

#include "connection_socket.h"

#include <freerdp/log.h>
#include <freerdp/transport_io.h>

#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <unordered_map>

#define TAG "ConnectionSocket"

namespace {
// FreeRDP's callbacks carry no data of ours: the socket's holder is found by
// the context. The lock also keeps a holder alive while a socket is recorded.
std::mutex g_lock;
std::unordered_map<rdpContext *, ConnectionSocket *> &holders()
{
    static auto *map = new std::unordered_map<rdpContext *, ConnectionSocket *>;
    return *map;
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
    {
        std::lock_guard<std::mutex> lock(g_lock);
        holders()[context] = this;
    }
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
    std::lock_guard<std::mutex> lock(g_lock);
    auto it = holders().find(m_context);
    if (it != holders().end() && it->second == this)
        holders().erase(it);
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
    std::lock_guard<std::mutex> lock(g_lock);
    auto it = holders().find(context);
    if (it != holders().end()) {
        it->second->m_fd = fd;
        it->second->m_device = info.st_dev;
        it->second->m_inode = info.st_ino;
    }
    return fd;
}

void ConnectionSocket::forget()
{
    std::lock_guard<std::mutex> lock(g_lock);
    m_fd = -1;
}

bool ConnectionSocket::shutDown()
{
    std::lock_guard<std::mutex> lock(g_lock);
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

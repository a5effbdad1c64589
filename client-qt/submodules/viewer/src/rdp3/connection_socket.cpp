#include "connection_socket.h"
#include "context_registry.h"

#include <freerdp/log.h>
#include <freerdp/transport_io.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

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
    // Once per context, whatever holder it had before; the handler finds the holder of the moment.
    PubSub_UnsubscribeActivated(context->pubSub, &ConnectionSocket::onActivated);
    PubSub_SubscribeActivated(context->pubSub, &ConnectionSocket::onActivated);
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
    holders().removeIf(m_context, this);
    forget();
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
        holder->record(fd);
    return fd;
}

void ConnectionSocket::onActivated(void *context, const ActivatedEventArgs *)
{
    if (ConnectionSocket *holder = holders().find(context))
        holder->forget();
}

void ConnectionSocket::record(int fd)
{
    // Taken on FreeRDP's thread while its descriptor is surely open.
    const int held = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (held < 0)
        WLog_WARN(TAG, "the connection's socket cannot be held (errno %d): a stalled handshake cannot be ended",
                  errno);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_held >= 0)
        close(m_held);
    m_held = held;
}

void ConnectionSocket::forget()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_held >= 0)
        close(m_held);
    m_held = -1;
}

bool ConnectionSocket::shutDown()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_held < 0)
        return false;
    // The duplicate names the attempt's socket whatever FreeRDP did with its
    // own descriptor: ending it ends FreeRDP's connection, and nothing else.
    const bool ended = shutdown(m_held, SHUT_RDWR) == 0;
    close(m_held);
    m_held = -1;
    return ended;
}

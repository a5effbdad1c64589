// The listening socket of the print servers the printing tests play: TCP on
// 127.0.0.1, at a port the kernel chooses.
#ifndef KSTV_PRINTING_LOOPBACK_SUPPORT_H
#define KSTV_PRINTING_LOOPBACK_SUPPORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

/** A close-on-exec TCP socket listening on 127.0.0.1; its port goes to @p port, 0 when it does not
 *  listen. The caller closes it. */
inline int listenOnLoopback(int *port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    *port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && ::listen(fd, 16) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        *port = ntohs(a.sin_port);
    return fd;
}

#endif

// The least a WebSocket gateway must do to take a stream: answer the
// handshake, parse frame headers, unmask (eight bytes at a time) and count.
// One thread per connection. The benchmark uses it to show the tunnel's own
// cost, since libwebsockets' server unmasks byte by byte.
#ifndef KSTV_BENCH_MINIMAL_GATEWAY_H
#define KSTV_BENCH_MINIMAL_GATEWAY_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "frame.h"
#include "tunnel_peers.h"

namespace tunnel_peers {

class MinimalGatewaySink {
public:
    MinimalGatewaySink()
    {
        listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listenFd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 && ::listen(listenFd_, 16) == 0 &&
            ::getsockname(listenFd_, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
            port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { acceptLoop(); });
    }
    ~MinimalGatewaySink()
    {
        stop_ = true;
        thread_.join();
        for (auto &w : workers_)
            w.join();
        ::close(listenFd_);
    }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }
    uint64_t received() const { return received_.load(); }

private:
    void acceptLoop()
    {
        while (!stop_) {
            pollfd pfd{listenFd_, POLLIN, 0};
            if (::poll(&pfd, 1, 100) <= 0)
                continue;
            int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                workers_.emplace_back([this, fd] { serve(fd); });
        }
    }

    static std::string acceptKey(const std::string &request)
    {
        const char name[] = "Sec-WebSocket-Key:";
        size_t at = request.find(name);
        if (at == std::string::npos)
            return std::string();
        at += sizeof name - 1;
        while (at < request.size() && request[at] == ' ')
            at++;
        std::string key = request.substr(at, request.find("\r\n", at) - at) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
        unsigned char digest[SHA_DIGEST_LENGTH];
        SHA1(reinterpret_cast<const unsigned char *>(key.data()), key.size(), digest);
        unsigned char out[64];
        int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
        return std::string(reinterpret_cast<char *>(out), static_cast<size_t>(n));
    }

    void serve(int fd)
    {
        std::vector<uint8_t> buf(1 << 20);
        std::string request;
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0) {
                ::close(fd);
                return;
            }
            request.append(reinterpret_cast<char *>(buf.data()), static_cast<size_t>(n));
        }
        const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                   "Sec-WebSocket-Accept: " + acceptKey(request) + "\r\n\r\n";
        sendAll(fd, answer.data(), answer.size());
        // Bytes after the request already belong to the first frame.
        const size_t headerEnd = request.find("\r\n\r\n") + 4;
        size_t have = request.size() - headerEnd;
        std::memcpy(buf.data(), request.data() + headerEnd, have);
        uint64_t payloadLeft = 0;
        uint8_t key[4] = {0, 0, 0, 0};
        size_t keyPhase = 0;
        for (;;) {
            size_t at = 0;
            while (at < have) {
                if (payloadLeft == 0) {
                    // A whole header is needed: 2, +2/+8 length, +4 key.
                    size_t avail = have - at;
                    if (avail < 2)
                        break;
                    uint8_t op = buf[at] & 0x0f, len7 = buf[at + 1] & 0x7f;
                    size_t need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((buf[at + 1] & 0x80) ? 4 : 0);
                    if (avail < need)
                        break;
                    uint64_t len = len7;
                    size_t p = at + 2;
                    if (len7 == 126) {
                        len = (uint64_t(buf[p]) << 8) | buf[p + 1];
                        p += 2;
                    } else if (len7 == 127) {
                        len = 0;
                        for (int i = 0; i < 8; i++)
                            len = (len << 8) | buf[p++];
                    }
                    if (buf[at + 1] & 0x80) {
                        std::memcpy(key, &buf[p], 4);
                        p += 4;
                    }
                    at = p;
                    if (op == 0x8) { // close
                        ::close(fd);
                        return;
                    }
                    payloadLeft = len;
                    keyPhase = 0;
                    continue;
                }
                size_t take = static_cast<size_t>(std::min<uint64_t>(payloadLeft, have - at));
                uint8_t rotated[4] = {key[keyPhase & 3], key[(keyPhase + 1) & 3], key[(keyPhase + 2) & 3],
                                      key[(keyPhase + 3) & 3]};
                tunnel_frame_mask(&buf[at], take, rotated);
                keyPhase += take;
                received_ += take;
                payloadLeft -= take;
                at += take;
            }
            // Only a partial header can be left over.
            std::memmove(buf.data(), buf.data() + at, have - at);
            have -= at;
            pollfd pfd{fd, POLLIN, 0};
            while (!stop_ && ::poll(&pfd, 1, 100) == 0) {
            }
            if (stop_)
                break;
            ssize_t n = ::recv(fd, buf.data() + have, buf.size() - have, 0);
            if (n <= 0)
                break;
            have += static_cast<size_t>(n);
        }
        ::close(fd);
    }

    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> received_{0};
    std::thread thread_;
    std::vector<std::thread> workers_;
};

} // namespace tunnel_peers

#endif

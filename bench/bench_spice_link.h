// The server side of a SPICE link for the benchmarks' peers: reads the
// client's link message, answers with a fresh RSA key and the common caps
// (auth selection, ticket, mini header) plus `channelCaps`, and accepts the
// ticket whatever it is.
#ifndef BENCH_SPICE_LINK_H
#define BENCH_SPICE_LINK_H

#include "bench_socket.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstring>
#include <vector>

inline void spiceAcceptLink(int fd)
{
    uint8_t hdr[16];
    recvAll(fd, hdr, 16);
    uint32_t size;
    memcpy(&size, hdr + 12, 4);
    std::vector<uint8_t> body(size);
    recvAll(fd, body.data(), size);

    EVP_PKEY *key = EVP_RSA_gen(1024);
    unsigned char *der = nullptr;
    int derLen = i2d_PUBKEY(key, &der);
    std::vector<uint8_t> reply(4, 0);
    reply.insert(reply.end(), der, der + derLen);
    uint32_t caps[] = {1, 0, 178, (1u << 0) | (1u << 1) | (1u << 3)};  // auth selection, ticket, mini header
    reply.insert(reply.end(), (uint8_t *)caps, (uint8_t *)caps + sizeof caps);
    uint32_t rh[4] = {0x51444552, 2, 2, (uint32_t)reply.size()};
    sendAll(fd, rh, 16);
    sendAll(fd, reply.data(), reply.size());
    OPENSSL_free(der);
    EVP_PKEY_free(key);
    uint8_t auth[4 + 128];
    recvAll(fd, auth, sizeof auth);
    uint32_t ok = 0;
    sendAll(fd, &ok, 4);
}

#endif

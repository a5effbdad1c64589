// Peers for the tunnel tests: TCP targets behind the gateway (echo, sink,
// a talker that sends a fixed amount and closes), websockify as the gateway,
// a gateway that only records the handshake, and blocking client helpers
// with time limits.
#ifndef KSTV_TUNNEL_PEERS_H
#define KSTV_TUNNEL_PEERS_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <testkit/testkit.h>

namespace tunnel_peers {

// 64-bit FNV-1a, fed in pieces.
struct Checksum {
    uint64_t value = 1469598103934665603ull;
    void add(const void *data, size_t len);
};

// Deterministic pseudo-random bytes.
std::string randomBytes(size_t len, uint32_t seed);

// A TCP server on 127.0.0.1 with one thread per connection.
class TcpTarget {
public:
    enum class Kind {
        Echo,   // sends back what it reads; shuts its side when the peer has
        Sink,   // reads to the end, records size and checksum, closes
        Talker,        // sends talkBytes, then reads to the end and closes
        TalkAndClose,  // sends talkBytes and closes at once
        Discard,       // reads to the end, counts, no checksum (benchmarks)
        Answer,        // reads up to a line feed, thinks for a moment, sends talkBytes, closes
    };
    explicit TcpTarget(Kind kind, size_t talkBytes = 0);
    ~TcpTarget();
    int port() const { return port_; }
    struct Record {
        uint64_t bytes = 0;
        uint64_t checksum = 0;
    };
    // Connections finished so far (sink: one record each).
    std::vector<Record> finished();
    int accepted() const { return accepted_.load(); }
    // Bytes read so far over every connection.
    uint64_t received() const { return received_.load(); }
    // Waits until n connections have ended.
    bool waitFinished(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Answer: once sent, the connection stays open until releaseClose().
    void holdClose();
    void releaseClose();

private:
    void acceptLoop();
    void serve(int fd);
    Kind kind_;
    size_t talkBytes_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::atomic<uint64_t> received_{0};
    std::thread acceptThread_;
    std::mutex mutex_;
    std::vector<std::thread> workers_;
    std::vector<int> fds_;
    std::vector<Record> finished_;
    std::condition_variable closeGate_;
    bool closeHeld_ = false;
};

// websockify on 127.0.0.1:port; the URL query "?token=NAME" picks the
// target by name from a token file.
class Websockify {
public:
    struct Target {
        std::string token;
        int port;
    };
    Websockify(const std::vector<Target> &targets, int port = 0, const std::string &cert = std::string(),
               const std::string &key = std::string());
    ~Websockify();
    bool ok() const { return ok_; }
    int port() const { return port_; }
    void stop();
    bool restart();
    std::string url(const std::string &token, const std::string &host = "127.0.0.1") const;

private:
    bool start();
    std::unique_ptr<testkit::TempDir> dir_;
    std::vector<std::string> argv_;
    testkit::ChildProcess child_;
    int port_;
    bool ok_ = false;
    bool tls_ = false;
};

// A "gateway" that reads one HTTP request per connection, keeps it and
// answers 403.
class HandshakeRecorder {
public:
    HandshakeRecorder();
    ~HandshakeRecorder();
    int port() const { return port_; }
    std::vector<std::string> requests();
    bool waitRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20));

private:
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
};

// A CA made with the openssl program, and a server certificate it signs
// for the given subjectAltName ("DNS:localhost,IP:127.0.0.1"), in dir.
struct Pki {
    Pki(const testkit::TempDir &dir, const std::string &name, const std::string &san);
    std::string ca, cert, key;
    bool ok = false;
    std::string error; // the openssl output when it failed
};

// Client helpers (blocking sockets with poll time limits).
int connectLoopback(int port);
bool sendAll(int fd, const void *data, size_t len, std::chrono::milliseconds timeout = std::chrono::seconds(60));
// Reads exactly len bytes; false on time-out, EOF or error.
bool recvExact(int fd, std::string *out, size_t len, std::chrono::milliseconds timeout = std::chrono::seconds(60));
// Waits for the end of the stream. Returns 0 for an orderly end, -1 for a
// time-out, -2 for a reset; bytes read meanwhile go to *rest when given.
int waitEof(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(30), std::string *rest = nullptr);
// Open descriptors of this process.
int openDescriptorCount();

} // namespace tunnel_peers

#endif

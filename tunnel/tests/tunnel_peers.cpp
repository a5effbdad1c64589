#include "tunnel_peers.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tunnel_peers {

void Checksum::add(const void *data, size_t len)
{
    const auto *p = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < len; i++) {
        value ^= p[i];
        value *= 1099511628211ull;
    }
}

std::string randomBytes(size_t len, uint32_t seed)
{
    std::string s(len, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < len; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

static int listenLoopback(int *port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd, 512) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    *port = ntohs(addr.sin_port);
    return fd;
}

// accept() that gives up every 100 ms so that the stop flag is seen.
static int acceptWithStop(int listenFd, const std::atomic<bool> &stop)
{
    while (!stop.load()) {
        pollfd pfd{listenFd, POLLIN, 0};
        if (::poll(&pfd, 1, 100) > 0)
            return ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    }
    return -1;
}

TcpTarget::TcpTarget(Kind kind, size_t talkBytes) : kind_(kind), talkBytes_(talkBytes)
{
    listenFd_ = listenLoopback(&port_);
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

TcpTarget::~TcpTarget()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        closeGate_.notify_all();
    }
    acceptThread_.join();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int fd : fds_)
            ::shutdown(fd, SHUT_RDWR);
    }
    for (auto &w : workers_)
        w.join();
    ::close(listenFd_);
}

void TcpTarget::acceptLoop()
{
    while (!stop_.load()) {
        int fd = acceptWithStop(listenFd_, stop_);
        if (fd < 0)
            continue;
        accepted_++;
        std::lock_guard<std::mutex> lock(mutex_);
        fds_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void TcpTarget::serve(int fd)
{
    std::vector<char> buf(256 * 1024);
    Record record;
    Checksum sum;
    if (kind_ == Kind::Answer) {
        // A request, then an answer that takes the server a moment: what a
        // client that half-closes after its request waits for.
        std::string request;
        char c = 0;
        while (request.find('\n') == std::string::npos && ::recv(fd, &c, 1, 0) == 1)
            request += c;
        record.bytes = request.size();
        received_ += request.size();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::string data = randomBytes(talkBytes_, 7);
        sendAll(fd, data.data(), data.size(), std::chrono::seconds(120));
        std::unique_lock<std::mutex> lock(mutex_);
        closeGate_.wait(lock, [&] { return !closeHeld_ || stop_.load(); });
    } else if (kind_ == Kind::Talker || kind_ == Kind::TalkAndClose) {
        std::string data = randomBytes(talkBytes_, 7);
        sendAll(fd, data.data(), data.size(), std::chrono::seconds(120));
        record.bytes = data.size();
        while (kind_ == Kind::Talker && ::recv(fd, buf.data(), buf.size(), 0) > 0) {
        }
    } else {
        for (;;) {
            ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0)
                break;
            record.bytes += static_cast<uint64_t>(n);
            received_ += static_cast<uint64_t>(n);
            if (kind_ == Kind::Sink)
                sum.add(buf.data(), static_cast<size_t>(n));
            else if (kind_ == Kind::Discard)
                continue;
            else if (!sendAll(fd, buf.data(), static_cast<size_t>(n), std::chrono::seconds(120)))
                break;
        }
        ::shutdown(fd, SHUT_WR);
    }
    record.checksum = sum.value;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto &f : fds_) {
        if (f == fd)
            f = -1;
    }
    ::close(fd);
    finished_.push_back(record);
}

std::vector<TcpTarget::Record> TcpTarget::finished()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return finished_;
}

void TcpTarget::holdClose()
{
    std::lock_guard<std::mutex> lock(mutex_);
    closeHeld_ = true;
}

void TcpTarget::releaseClose()
{
    std::lock_guard<std::mutex> lock(mutex_);
    closeHeld_ = false;
    closeGate_.notify_all();
}

bool TcpTarget::waitFinished(size_t n, std::chrono::milliseconds timeout)
{
    return testkit::waitUntil([&] { return finished().size() >= n; }, timeout);
}

Websockify::Websockify(const std::vector<Target> &targets, int port, const std::string &cert, const std::string &key)
    : dir_(new testkit::TempDir("kstv-websockify")), port_(port > 0 ? port : testkit::freeLoopbackPort())
{
    std::string tokens;
    for (const auto &t : targets)
        tokens += t.token + ": 127.0.0.1:" + std::to_string(t.port) + "\n";
    const std::string tokenFile = dir_->file("tokens");
    testkit::writeFile(tokenFile, tokens);
    argv_ = {testkit::findProgram("websockify"), "--token-plugin", "TokenFile", "--token-source", tokenFile};
    if (!cert.empty()) {
        tls_ = true;
        argv_.insert(argv_.end(), {"--cert", cert, "--key", key});
    }
    argv_.push_back("127.0.0.1:" + std::to_string(port_));
    ok_ = !argv_[0].empty() && start();
}

Websockify::~Websockify()
{
    stop();
}

bool Websockify::start()
{
    testkit::ChildProcess::Options options;
    options.stdoutFile = dir_->file("websockify.log");
    options.stderrFile = dir_->file("websockify.err");
    // websockify stopped right after it began to listen may miss the SIGTERM.
    options.sigkillAllowed = true;
    child_ = testkit::ChildProcess(argv_, options);
    return child_.started() && testkit::waitForPort(port_);
}

void Websockify::stop()
{
    if (child_.started())
        child_.stop(std::chrono::seconds(3));
    child_ = testkit::ChildProcess();
}

bool Websockify::restart()
{
    stop();
    return start();
}

std::string Websockify::url(const std::string &token, const std::string &host) const
{
    return std::string(tls_ ? "wss://" : "ws://") + host + ":" + std::to_string(port_) + "/?token=" + token;
}

HandshakeRecorder::HandshakeRecorder()
{
    listenFd_ = listenLoopback(&port_);
    thread_ = std::thread([this] {
        while (!stop_.load()) {
            int fd = acceptWithStop(listenFd_, stop_);
            if (fd < 0)
                continue;
            std::string request;
            char buf[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                pollfd pfd{fd, POLLIN, 0};
                if (::poll(&pfd, 1, 5000) <= 0)
                    break;
                ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                request.append(buf, static_cast<size_t>(n));
            }
            const char answer[] = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            sendAll(fd, answer, sizeof answer - 1, std::chrono::seconds(5));
            ::close(fd);
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(request);
        }
    });
}

HandshakeRecorder::~HandshakeRecorder()
{
    stop_ = true;
    thread_.join();
    ::close(listenFd_);
}

std::vector<std::string> HandshakeRecorder::requests()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

bool HandshakeRecorder::waitRequests(size_t n, std::chrono::milliseconds timeout)
{
    return testkit::waitUntil([&] { return requests().size() >= n; }, timeout);
}

Pki::Pki(const testkit::TempDir &dir, const std::string &name, const std::string &san)
    : ca(dir.file(name + "-ca.pem")), cert(dir.file(name + "-cert.pem")), key(dir.file(name + "-key.pem"))
{
    const std::string caKey = dir.file(name + "-ca-key.pem"), csr = dir.file(name + ".csr"),
                      ext = dir.file(name + ".ext");
    testkit::writeFile(ext, "subjectAltName=" + san + "\nbasicConstraints=CA:FALSE\n");
    const std::vector<std::vector<std::string>> steps = {
        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", caKey, "-out", ca, "-days", "2",
         "-subj", "/CN=Kestravon Test CA " + name},
        {"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=gateway"},
        {"openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", caKey, "-CAcreateserial", "-out", cert, "-days",
         "2", "-extfile", ext},
    };
    for (const auto &argv : steps) {
        if (testkit::runProgram(argv, &error, std::chrono::seconds(60)) != 0)
            return;
    }
    error.clear();
    ok = true;
}

int connectLoopback(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

static bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd pfd{fd, events, 0};
        int rc = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (rc > 0)
            return true;
        if (rc < 0 && errno != EINTR)
            return false;
    }
}

bool sendAll(int fd, const void *data, size_t len, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        if (!waitFor(fd, POLLOUT, deadline))
            return false;
        ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool recvExact(int fd, std::string *out, size_t len, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    out->clear();
    out->reserve(len);
    std::vector<char> buf(256 * 1024);
    while (out->size() < len) {
        if (!waitFor(fd, POLLIN, deadline))
            return false;
        size_t want = std::min(buf.size(), len - out->size());
        ssize_t n = ::recv(fd, buf.data(), want, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0)
            return false;
        out->append(buf.data(), static_cast<size_t>(n));
    }
    return true;
}

int waitEof(int fd, std::chrono::milliseconds timeout, std::string *rest)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[65536];
    for (;;) {
        if (!waitFor(fd, POLLIN, deadline))
            return -1;
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0)
            return 0;
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            return -2;
        }
        if (rest != nullptr)
            rest->append(buf, static_cast<size_t>(n));
    }
}

int openDescriptorCount()
{
    int count = 0;
    DIR *d = ::opendir("/proc/self/fd");
    if (d == nullptr)
        return -1;
    while (dirent *e = ::readdir(d)) {
        if (e->d_name[0] != '.')
            count++;
    }
    ::closedir(d);
    return count - 1; // the directory's own descriptor
}

} // namespace tunnel_peers

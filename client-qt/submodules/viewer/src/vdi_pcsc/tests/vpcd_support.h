// A card played on vsmartcard's vpcd socket, and pcscd started with one vpcd
// reader: shared by the reader tests and the round-trip benchmark.
#pragma once

#include <testkit/testkit.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace vpcdsupport {

using Bytes = std::vector<uint8_t>;

inline const char kVpcdDriver[] = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so";
inline const char kSocket[] = "/run/pcscd/pcscd.comm";
inline const Bytes kAtr{0x3B, 0x02, 0x14, 0x50};

inline bool readAll(int fd, uint8_t *p, size_t n)
{
    while (n > 0) {
        const ssize_t got = ::recv(fd, p, n, 0);
        if (got <= 0)
            return false;
        p += got;
        n -= size_t(got);
    }
    return true;
}

inline void sendMessage(int fd, const Bytes &payload)
{
    Bytes out{uint8_t(payload.size() >> 8), uint8_t(payload.size())};
    out.insert(out.end(), payload.begin(), payload.end());
    (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
}

// The card: vpcd's messages are a 16-bit big-endian length and a payload; one
// byte is a power or ATR request, anything else an APDU to answer. An APDU
// with the instruction kHoldIns is answered only once release() is called.
class VirtualCard
{
public:
    static constexpr uint8_t kHoldIns = 0xEE;

    explicit VirtualCard(int port) : m_thread([this, port] { run(port); }) {}
    ~VirtualCard()
    {
        m_stop = true;
        release();
        const int fd = m_fd.exchange(-1);
        if (fd >= 0)
            ::shutdown(fd, SHUT_RDWR);
        m_thread.join();
        if (fd >= 0)
            ::close(fd);
    }
    // True once an APDU with kHoldIns waits for release().
    bool holding() const { return m_holding; }
    void release()
    {
        std::lock_guard<std::mutex> lock(m_mx);
        m_released = true;
        m_cv.notify_all();
    }
    static Bytes answerTo(const Bytes &apdu)
    {
        if (apdu.size() >= 2 && apdu[1] == 0xCA) // a long answer: more than the first buffer
            return withStatus(Bytes(1500, 0x42));
        return withStatus(Bytes{apdu.size() > 1 ? apdu[1] : uint8_t(0), apdu.size() > 2 ? apdu[2] : uint8_t(0)});
    }

private:
    static Bytes withStatus(Bytes b)
    {
        b.push_back(0x90);
        b.push_back(0x00);
        return b;
    }
    void run(int port)
    {
        while (!m_stop) {
            const int fd = testkit::connectLoopback(port);
            if (fd < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            m_fd = fd;
            uint8_t head[2];
            while (!m_stop && readAll(fd, head, 2)) {
                Bytes msg(size_t(head[0] << 8 | head[1]));
                if (!readAll(fd, msg.data(), msg.size()))
                    break;
                if (msg.size() == 1) {
                    if (msg[0] == 0x04)
                        sendMessage(fd, kAtr);
                    continue;
                }
                if (msg.size() > 1 && msg[1] == kHoldIns) {
                    std::unique_lock<std::mutex> lock(m_mx);
                    m_holding = true;
                    m_cv.wait(lock, [this] { return m_released; });
                }
                sendMessage(fd, answerTo(msg));
            }
            return;
        }
    }

    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_holding{false};
    std::mutex m_mx;
    std::condition_variable m_cv;
    bool m_released = false;
    std::atomic<int> m_fd{-1};
    std::thread m_thread;
};

// A free port for vpcd and the one after it (vpcd's second reader slot).
inline int freeVpcdPort()
{
    for (int i = 0; i < 50; ++i) {
        const int p = testkit::freeLoopbackPort();
        if (p < 65535 && testkit::tcpPortBindable(p) && testkit::tcpPortBindable(p + 1))
            return p;
    }
    return 0;
}

inline std::string readerConfig(int port, const std::string &name = "Kestravon Test Reader")
{
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%X", unsigned(port));
    return "FRIENDLYNAME \"" + name + "\"\nDEVICENAME /dev/null:" + hex + "\nLIBPATH " + kVpcdDriver + "\nCHANNELID " +
           hex + "\n";
}

// pcscd started for a test with the reader configuration `readers` (see
// readerConfig()). The daemon serves one socket per machine, so every test
// that starts one first takes a lock on the pcscd program; the lock is held
// until the daemon has stopped.
class PcscDaemon
{
public:
    PcscDaemon(const std::string &dir, const std::string &readers)
        : PcscDaemon(dir, std::function<std::string()>([readers] { return readers; }))
    {
    }
    // The configuration is made once the lock is held, right before the
    // daemon starts: vpcd's ports come from the ephemeral range, and any
    // outgoing connection on the machine may take one while a test waits for
    // the lock.
    PcscDaemon(const std::string &dir, const std::function<std::string()> &readers) : m_dir(dir)
    {
        const std::string found = testkit::findProgram("pcscd");
        const std::string program = found.empty() ? "/usr/sbin/pcscd" : found;
        if (!testkit::fileExists(program) || !testkit::fileExists(kVpcdDriver)) {
            m_skip = "pcscd or vsmartcard-vpcd is not installed";
            return;
        }
        m_lock = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
        if (m_lock < 0 || ::flock(m_lock, LOCK_EX) != 0) {
            m_skip = "cannot lock " + program;
            return;
        }
        if (testkit::fileExists(kSocket)) {
            // A daemon that was killed leaves its socket behind; under the lock
            // no test's daemon is starting, so one nobody answers on is stale.
            if (socketAnswers()) {
                m_skip = "a PC/SC daemon already runs on this machine";
                return;
            }
            ::unlink(kSocket);
        }
        testkit::runProgram({"mkdir", "-p", dir + "/conf"}, nullptr);
        // Empty: no port was free; the daemon does not start.
        const std::string config = readers();
        if (config.empty())
            return;
        testkit::writeFile(dir + "/conf/readers", config);
        m_program = program;
        start();
    }
    ~PcscDaemon()
    {
        stop();
        if (m_lock >= 0)
            ::close(m_lock);
    }
    PcscDaemon(const PcscDaemon &) = delete;
    PcscDaemon &operator=(const PcscDaemon &) = delete;

    // Why the test cannot run here; empty when the daemon was started.
    const std::string &skipReason() const { return m_skip; }
    bool started() const { return m_process.started(); }
    std::string log() const { return testkit::readFile(m_dir + "/pcscd.err") + testkit::readFile(m_dir + "/pcscd.log"); }
    void stop()
    {
        if (m_process.started())
            m_process.stop();
    }
    // The service stops and starts again with the same readers, as when the
    // system restarts it; the lock stays taken.
    void restart()
    {
        stop();
        start();
    }
    // The same with another reader configuration: readers of the old one are
    // gone and those of the new one appear, as an unplug and a plug would do
    // (pcscd does not take a changed configuration without a restart).
    void restartWith(const std::string &readers)
    {
        stop();
        testkit::writeFile(m_dir + "/conf/readers", readers);
        start();
    }

private:
    void start()
    {
        testkit::ChildProcess::Options options;
        options.stdoutFile = m_dir + "/pcscd.log";
        options.stderrFile = m_dir + "/pcscd.err";
        m_process = testkit::ChildProcess({m_program, "-f", "-c", m_dir + "/conf"}, options);
    }
    static bool socketAnswers()
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", kSocket);
        const bool answers = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        if (fd >= 0)
            ::close(fd);
        return answers;
    }

    std::string m_dir;
    std::string m_program;
    std::string m_skip;
    int m_lock = -1;
    testkit::ChildProcess m_process;
};

} // namespace vpcdsupport

// A minimal QMP client for the tests that drive QEMU over its UNIX socket:
// one command at a time, answers read up to "return". The library's tests
// and the viewer's include it.
#ifndef SPICE_CLIENT_TESTS_QMP_SUPPORT_H
#define SPICE_CLIENT_TESTS_QMP_SUPPORT_H

#include <testkit/testkit.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

class Qmp
{
public:
    explicit Qmp(const std::string &path)
    {
        testkit::waitUntil([&] {
            fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
            if (connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0)
                return true;
            close(fd_);
            fd_ = -1;
            return false;
        }, std::chrono::seconds(20));
        if (fd_ >= 0)
            ok_ = readUntil("QMP") && command("{\"execute\":\"qmp_capabilities\"}");
    }
    ~Qmp()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return ok_; }
    bool command(const std::string &json)
    {
        const std::string line = json + "\n";
        if (write(fd_, line.data(), line.size()) != ssize_t(line.size()))
            return false;
        return readUntil("\"return\"");
    }
    /** Sends @p json and returns the line that answered it; empty when none came or it was an error. */
    std::string ask(const std::string &json)
    {
        return command(json) ? last_ : std::string();
    }
    /** QEMU's own picture of the guest's screen, written to @p file (PPM). */
    bool screendump(const std::string &file)
    {
        return command("{\"execute\":\"screendump\",\"arguments\":{\"filename\":\"" + file + "\"}}");
    }
    /** A human monitor command's text answer (JSON-escaped), as ask() returns it. */
    std::string hmp(const std::string &commandLine)
    {
        return ask("{\"execute\":\"human-monitor-command\",\"arguments\":{\"command-line\":\"" + commandLine +
                   "\"}}");
    }

private:
    bool readUntil(const std::string &token)
    {
        timeval tv{30, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        for (;;) {
            const size_t pos = buffer_.find(token);
            if (pos != std::string::npos) {
                const size_t end = buffer_.find('\n', pos);
                if (end != std::string::npos) {
                    const size_t start = buffer_.rfind('\n', pos);
                    last_ = buffer_.substr(start == std::string::npos ? 0 : start + 1,
                                           end - (start == std::string::npos ? 0 : start + 1));
                    buffer_.erase(0, end + 1);
                    return true;
                }
            }
            if (buffer_.find("\"error\"") != std::string::npos)
                return false;
            char chunk[4096];
            const ssize_t n = read(fd_, chunk, sizeof(chunk));
            if (n <= 0)
                return false;
            buffer_.append(chunk, size_t(n));
        }
    }
    int fd_ = -1;
    bool ok_ = false;
    std::string buffer_;
    std::string last_;
};

#endif

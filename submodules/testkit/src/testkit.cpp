#include "testkit/testkit.h"
#include "testkit/logtail.h"

#include <gtest/gtest.h>
#include <algorithm>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <set>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <ftw.h>
#include <dirent.h>

namespace testkit {

namespace {

// The IPv4 address @p host (host order, INADDR_LOOPBACK ...) with @p port.
sockaddr_in inetAddress(uint32_t host, int port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(host);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
}

int bindEphemeral(int type)
{
    int fd = ::socket(AF_INET, type, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr = inetAddress(INADDR_LOOPBACK, 0);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t len = sizeof addr;
    int port = -1;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

// A port released by one test program can come back from the kernel to
// another one running beside it, and both would start a server on it. Each
// port handed out is therefore claimed by a file named after it in a folder
// that every test program of the user shares; the claims go when the program
// ends, and a claim whose program has died is taken over.
struct PortClaims {
    std::string folder;
    std::vector<std::pair<pid_t, std::string>> files;  // who claimed, and where
    unsigned long made = 0;                             // claim files written so far

    PortClaims()
    {
        folder = "/tmp/kstv-test-ports-" + std::to_string(::getuid());
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            folder.clear();
        std::atexit([] { instance().release(); });
    }
    static PortClaims &instance()
    {
        static PortClaims *claims = new PortClaims;  // outlives the exit handlers
        return *claims;
    }
    // False when another living test program holds the port. A claim
    // appears whole (its program's id written in a file of this program's
    // own, then linked under the port's name), so that a program reading it
    // never takes a claim being written for one whose program has died.
    bool claim(int type, int port)
    {
        if (folder.empty())
            return true;  // no shared folder: the kernel's word alone
        const std::string file =
            folder + (type == SOCK_STREAM ? "/tcp-" : "/udp-") + std::to_string(port);
        const std::string pid = std::to_string(::getpid());
        const std::string mine = folder + "/.new-" + pid + "-" + std::to_string(++made);
        if (!writeFile(mine, pid))
            return true;
        bool claimed = false;
        for (int round = 0; round < 3; ++round) {
            if (::link(mine.c_str(), file.c_str()) == 0) {
                files.emplace_back(::getpid(), file);
                claimed = true;
                break;
            }
            if (errno != EEXIST) {
                claimed = true;
                break;
            }
            const long holder = std::atol(readFile(file).c_str());
            if (holder > 0 && (::kill(static_cast<pid_t>(holder), 0) == 0 || errno == EPERM))
                break;
            // Its program has ended: the claim is moved aside, and put back
            // should another program have claimed the port meanwhile.
            const std::string aside = mine + ".old";
            if (::rename(file.c_str(), aside.c_str()) == 0) {
                const long moved = std::atol(readFile(aside).c_str());
                if (moved != holder && ::link(aside.c_str(), file.c_str()) == 0) {
                    ::unlink(aside.c_str());
                    break;
                }
                ::unlink(aside.c_str());
            }
        }
        ::unlink(mine.c_str());
        return claimed;
    }
    // A forked child that ends releases only its own claims.
    void release()
    {
        for (const auto &[pid, file] : files)
            if (pid == ::getpid())
                ::unlink(file.c_str());
    }
};

int uniquePort(int type)
{
    static std::mutex mutex;
    static std::set<int> handedOut;
    std::lock_guard<std::mutex> lock(mutex);
    for (int attempt = 0; attempt < 100; ++attempt) {
        int port = bindEphemeral(type);
        if (port > 0 && handedOut.insert(port).second && PortClaims::instance().claim(type, port))
            return port;
    }
    return -1;
}

std::string envOr(const char *name, const std::string &fallback)
{
    const char *value = std::getenv(name);
    return value && *value ? std::string(value) : fallback;
}

} // namespace

int freeLoopbackPort() { return uniquePort(SOCK_STREAM); }
int freeLoopbackUdpPort() { return uniquePort(SOCK_DGRAM); }

ClosedLoopbackPort::ClosedLoopbackPort()
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = inetAddress(INADDR_LOOPBACK, 0);
    socklen_t length = sizeof addr;
    if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&addr), &length) == 0)
        m_port = ntohs(addr.sin_port);
}

ClosedLoopbackPort::~ClosedLoopbackPort()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool waitForPort(int port, std::chrono::milliseconds timeout)
{
    return waitUntil(
        [port] {
            const int fd = connectLoopback(port);
            if (fd < 0)
                return false;
            ::close(fd);
            return true;
        },
        timeout);
}

int connectLoopback(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const sockaddr_in addr = inetAddress(INADDR_LOOPBACK, port);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool tcpPortBindable(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const sockaddr_in addr = inetAddress(INADDR_ANY, port);
    const bool ok = ::bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

bool waitUntil(const std::function<bool()> &condition, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string sourceDir() { return envOr("KSTV_SOURCE_DIR", KSTV_TESTKIT_SOURCE_DIR); }
std::string binaryDir() { return envOr("KSTV_BINARY_DIR", KSTV_TESTKIT_BINARY_DIR); }
std::string sourcePath(const std::string &relative) { return sourceDir() + "/" + relative; }

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool writeFile(const std::string &path, const std::string &data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
    return static_cast<bool>(out);
}

bool fileExists(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::string findProgram(const std::string &name)
{
    if (name.find('/') != std::string::npos)
        return ::access(name.c_str(), X_OK) == 0 ? name : std::string();
    std::string path = envOr("PATH", "/usr/local/bin:/usr/bin:/bin");
    path += ":/usr/sbin:/sbin";
    std::stringstream ss(path);
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        std::string candidate = dir + "/" + name;
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::string();
}

TempDir::TempDir(const std::string &prefix)
{
    std::string base = envOr("TMPDIR", "/tmp");
    std::string pattern = base + "/" + prefix + "-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) {
        // An empty path would send every file of the test to the root folder,
        // shared with whatever else runs: stop here, saying why.
        std::fprintf(stderr, "testkit: cannot make a temporary folder %s: %s\n", pattern.c_str(),
                     std::strerror(errno));
        std::abort();
    }
    path_ = buf.data();
}

TempDir::~TempDir()
{
    if (path_.empty())
        return;
    // A program a test started may still be writing here; a file it adds
    // while the tree is being removed keeps its folder, so the removal goes
    // round again (briefly) until the folder is gone.
    for (int round = 0; round < 50; round++) {
        ::nftw(
            path_.c_str(),
            [](const char *fpath, const struct stat *, int, struct FTW *) { return ::remove(fpath); },
            16, FTW_DEPTH | FTW_PHYS);
        struct stat st;
        if (::lstat(path_.c_str(), &st) != 0)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

ChildProcess::ChildProcess(const std::vector<std::string> &argv, const Options &options)
{
    if (argv.empty())
        return;
    int inPipe[2] = {-1, -1};
    if (options.stdinFromPipe && ::pipe2(inPipe, O_CLOEXEC) != 0)
        return;
    // Everything the child needs is prepared before fork.
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        if (inPipe[0] >= 0) {
            ::close(inPipe[0]);
            ::close(inPipe[1]);
        }
        return;
    }
    if (pid == 0) {
        ::setpgid(0, 0);
        // A test that dies without running its destructors must not leave
        // its peers behind (they would hold the test's output open).
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(125);
        for (const auto &name : options.unsetEnv)
            ::unsetenv(name.c_str());
        for (const auto &kv : options.env)
            ::setenv(kv.first.c_str(), kv.second.c_str(), 1);
        if (!options.workDir.empty() && ::chdir(options.workDir.c_str()) != 0)
            ::_exit(126);
        if (inPipe[0] >= 0)
            ::dup2(inPipe[0], 0);
        if (!options.stdoutFile.empty()) {
            int fd = ::open(options.stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0)
                ::dup2(fd, 1);
        }
        if (!options.stderrFile.empty()) {
            int fd = options.stderrFile == options.stdoutFile
                         ? ::dup(1)
                         : ::open(options.stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0)
                ::dup2(fd, 2);
        }
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::setpgid(pid, pid);
    pid_ = pid;
    name_ = argv.front();
    {
        const std::string program = name_.substr(name_.rfind('/') + 1);
        attachLogTail(options.stdoutFile, program + "'s output");
        if (options.stderrFile != options.stdoutFile)
            attachLogTail(options.stderrFile, program + "'s error output");
        // Where the suite's programs write their logs, when the test gave
        // the program folders of its own (platform_user_appdata_dir()).
        auto named = [&options](const char *name) {
            const auto it = options.env.find(name);
            return it != options.env.end() ? it->second : std::string();
        };
        std::string appdata = named("KSTV_USER_APPDATA");
        if (appdata.empty())
            appdata = named("XDG_CONFIG_HOME");
        if (appdata.empty() && !named("HOME").empty())
            appdata = named("HOME") + "/.config";
        if (!appdata.empty())
            attachLogTail(appdata + "/Zelto/logs", "the logs in " + program + "'s folders");
    }
    sigkillAllowed_ = options.sigkillAllowed;
    if (inPipe[0] >= 0) {
        ::close(inPipe[0]);
        stdinFd_ = inPipe[1];
    }
}

ChildProcess::~ChildProcess()
{
    if (pid_ > 0)
        stop(sigkillAllowed_ ? std::chrono::seconds(3) : kStopGrace);
    closeStdin();
}

ChildProcess::ChildProcess(ChildProcess &&other) noexcept { *this = std::move(other); }

ChildProcess &ChildProcess::operator=(ChildProcess &&other) noexcept
{
    if (this != &other) {
        if (pid_ > 0)
            stop(sigkillAllowed_ ? std::chrono::seconds(3) : kStopGrace);
        closeStdin();
        name_ = std::move(other.name_);
        sigkillAllowed_ = other.sigkillAllowed_;
        pid_ = other.pid_;
        stdinFd_ = other.stdinFd_;
        status_ = other.status_;
        reaped_ = other.reaped_;
        other.pid_ = -1;
        other.stdinFd_ = -1;
        other.reaped_ = false;
    }
    return *this;
}

static int decodeStatus(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

bool ChildProcess::running()
{
    if (pid_ <= 0 || reaped_)
        return false;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        reaped_ = true;
        status_ = decodeStatus(status);
        return false;
    }
    return r == 0;
}

bool ChildProcess::signal(int sig)
{
    return pid_ > 0 && !reaped_ && ::kill(pid_, sig) == 0;
}

int ChildProcess::wait(std::chrono::milliseconds timeout)
{
    if (pid_ <= 0)
        return -1;
    if (!waitUntil([this] { return !running(); }, timeout))
        return -1;
    return status_;
}

namespace {

// The processes of group @p group that are still alive (a zombie has ended;
// its parent may not reap it at once), each with its name.
std::vector<std::pair<pid_t, std::string>> groupMembers(pid_t group)
{
    std::vector<std::pair<pid_t, std::string>> members;
    DIR *proc = ::opendir("/proc");
    if (proc == nullptr)
        return members;
    while (const dirent *entry = ::readdir(proc)) {
        char *end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != 0)
            continue;
        // "pid (comm) state ppid pgrp ...": the name may hold spaces and parentheses.
        const std::string stat = readFile("/proc/" + std::string(entry->d_name) + "/stat");
        const size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open)
            continue;
        std::istringstream fields(stat.substr(close + 1));
        char state = 0;
        long parent = 0, pgrp = 0;
        if (fields >> state >> parent >> pgrp && pgrp == group && state != 'Z' && state != 'X')
            members.emplace_back(pid_t(pid), stat.substr(open + 1, close - open - 1));
    }
    ::closedir(proc);
    return members;
}

// Waits until nothing of group @p group is alive (@p self, the group's
// leader, included when it is not our child) or @p deadline has passed;
// then kills what is left, and unless @p quiet that is a failure of the
// running test, naming each process (its leader as @p name).
void endGroupStrictly(pid_t group, const std::string &name, std::chrono::steady_clock::time_point deadline,
                      std::chrono::milliseconds grace, bool quiet)
{
    const auto left = [&] { return groupMembers(group); };
    const auto now = std::chrono::steady_clock::now();
    const auto remaining = deadline > now ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
                                          : std::chrono::milliseconds(0);
    if (waitUntil([&] { return left().empty(); }, remaining))
        return;
    const auto members = left();
    if (!quiet) {
        std::string names;
        for (const auto &[pid, comm] : members)
            names += (names.empty() ? "" : ", ") + (pid == group ? name : comm) + " (pid " + std::to_string(pid) + ")";
        ADD_FAILURE() << names << " of " << name << "'s process group did not end within " << grace.count()
                      << " ms of SIGTERM; killed";
    }
    ::kill(-group, SIGKILL);
    for (const auto &member : members)
        ::kill(member.first, SIGKILL);
    waitUntil([&] { return left().empty(); }, std::chrono::seconds(10));
}

} // namespace

int ChildProcess::stop(std::chrono::milliseconds grace)
{
    if (pid_ <= 0)
        return -1;
    const auto deadline = std::chrono::steady_clock::now() + grace;
    // The whole group is told to end; a member that had ended already (the
    // direct child) is reaped first.
    running();
    ::kill(-pid_, SIGTERM);
    if (!reaped_) {
        ::kill(pid_, SIGTERM);
        if (wait(grace) < 0 && !reaped_) {
            if (!sigkillAllowed_)
                ADD_FAILURE() << name_ << " (pid " << pid_ << ") did not end within " << grace.count()
                              << " ms of SIGTERM; killed";
            ::kill(-pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
            int status = 0;
            if (::waitpid(pid_, &status, 0) == pid_) {
                reaped_ = true;
                status_ = decodeStatus(status);
            }
        }
    }
    // The rest of the group (a program run by a wrapper such as xvfb-run,
    // which may itself end at once) ends through SIGTERM too, within the same
    // grace period: a program of ours killed while it closes would lose its
    // leak check.
    endGroupStrictly(pid_, name_, deadline, grace, sigkillAllowed_);
    int code = status_;
    pid_ = -1;
    reaped_ = false;
    return code;
}

bool processRunning(pid_t pid)
{
    if (pid <= 0)
        return false;
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

bool stopProgram(pid_t pid, const std::string &name, std::chrono::milliseconds grace, bool sigkillAllowed)
{
    if (pid <= 0)
        return true;
    const auto deadline = std::chrono::steady_clock::now() + grace;
    const auto alive = [pid] { return processRunning(pid); };
    if (!alive())
        return true;
    const bool leader = ::getpgid(pid) == pid;
    ::kill(pid, SIGTERM);
    bool ended = waitUntil([&] { return !alive(); }, grace);
    if (!ended) {
        if (!sigkillAllowed)
            ADD_FAILURE() << name << " (pid " << pid << ") did not end within " << grace.count()
                      << " ms of SIGTERM; killed";
        if (leader)
            ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        waitUntil([&] { return !alive(); }, std::chrono::seconds(10));
    }
    // What it started in its group ends with it, in the same time.
    if (leader) {
        if (ended && !groupMembers(pid).empty())
            ::kill(-pid, SIGTERM);
        endGroupStrictly(pid, name, deadline, grace, !ended || sigkillAllowed);
    }
    return ended;
}

bool ChildProcess::writeStdin(const std::string &data)
{
    if (stdinFd_ < 0)
        return false;
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(stdinFd_, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void ChildProcess::closeStdin()
{
    if (stdinFd_ >= 0) {
        ::close(stdinFd_);
        stdinFd_ = -1;
    }
}

int runProgram(const std::vector<std::string> &argv, std::string *output,
               std::chrono::milliseconds timeout, const std::map<std::string, std::string> &env)
{
    TempDir dir("kstv-run");
    ChildProcess::Options options;
    options.env = env;
    options.stdoutFile = dir.file("out");
    options.stderrFile = options.stdoutFile;
    ChildProcess child(argv, options);
    // The output comes back to the caller.
    detachLogTail(options.stdoutFile);
    if (!child.started())
        return -1;
    int code = child.wait(timeout);
    if (code < 0)
        child.stop(std::chrono::seconds(1));
    if (output)
        *output = readFile(dir.file("out"));
    return code;
}

std::string WindowFrame::text() const
{
    return std::to_string(width) + "x" + std::to_string(height) + (x < 0 ? "" : "+") + std::to_string(x) +
           (y < 0 ? "" : "+") + std::to_string(y) + (framed ? "" : " (no frame)");
}

bool WindowFrame::liesOn(int screenX, int screenY, int screenWidth, int screenHeight) const
{
    auto along = [](int start, int length, int screenStart, int screenLength) {
        if (length > screenLength)
            return start == screenStart;
        return start >= screenStart && start + length <= screenStart + screenLength;
    };
    return along(x, width, screenX, screenWidth) && along(y, height, screenY, screenHeight);
}

bool readWindowFrame(unsigned long window, WindowFrame *frame)
{
    const std::string id = std::to_string(window);
    std::string info;
    if (runProgram({"xwininfo", "-id", id}, &info, std::chrono::seconds(20)) != 0)
        return false;
    auto field = [&info](const std::string &name, int *value) {
        const size_t at = info.find(name + ":");
        if (at == std::string::npos)
            return false;
        *value = std::atoi(info.c_str() + at + name.size() + 1);
        return true;
    };
    WindowFrame read;
    if (!field("Absolute upper-left X", &read.x) || !field("Absolute upper-left Y", &read.y) ||
        !field("Width", &read.width) || !field("Height", &read.height))
        return false;
    std::string extents;
    if (runProgram({"xprop", "-id", id, "_NET_FRAME_EXTENTS"}, &extents, std::chrono::seconds(20)) != 0)
        return false;
    // "_NET_FRAME_EXTENTS(CARDINAL) = left, right, top, bottom", or "...:  not found."
    const size_t equals = extents.find('=');
    int left = 0, right = 0, top = 0, bottom = 0;
    if (equals != std::string::npos &&
        std::sscanf(extents.c_str() + equals + 1, " %d, %d, %d, %d", &left, &right, &top, &bottom) == 4) {
        read.framed = true;
        read.x -= left;
        read.y -= top;
        read.width += left + right;
        read.height += top + bottom;
    }
    *frame = read;
    return true;
}

std::set<std::string> exportedSymbols(const std::string &file)
{
    std::string out;
    std::set<std::string> names;
    if (runProgram({"nm", "-D", "--defined-only", file}, &out) != 0)
        return names;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string address, type, name;
        if (fields >> address >> type >> name && type != "A")
            names.insert(name);
    }
    return names;
}

XServer::XServer(std::vector<std::string> argv, const std::string &logFile,
                 const std::map<std::string, std::string> &env)
    : logFile_(logFile)
{
    argv.insert(argv.begin() + 1, {"-displayfd", "1"});
    ChildProcess::Options options;
    options.env = env;
    options.stdoutFile = logFile + ".display";
    options.stderrFile = logFile;
    process_ = ChildProcess(argv, options);
    if (!process_.started())
        return;
    // A server that fails to start exits at once; waiting for it would only take time.
    auto said = [&] { return readFile(options.stdoutFile).find('\n') != std::string::npos; };
    waitUntil([&] { return said() || !process_.running(); }, std::chrono::seconds(30));
    if (said()) {
        const std::string number = readFile(options.stdoutFile);
        display_ = ":" + number.substr(0, number.find('\n'));
        // A program on an X display with no session bus has one started for it (D-Bus
        // autolaunch through the display, for Qt's accessibility bridge among others), and
        // that bus outlives the test: hundreds of them piled up over a run. The test's
        // programs get none unless the test makes its own.
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kstv-test-session-bus", 0);
    }
}

XServer XServer::xvfb(const std::string &geometry, const std::string &logFile)
{
    // Without -noreset the server resets when its last client leaves and
    // refuses whoever connects meanwhile: a peer that opens its display
    // twice in a row (freerdp-shadow-cli3 does) would fail now and then.
    return XServer({"Xvfb", "-screen", "0", geometry, "-nolisten", "tcp", "-noreset"}, logFile);
}

int XServer::number() const
{
    return display_.empty() ? -1 : std::atoi(display_.c_str() + 1);
}

TwoScreenDisplay::TwoScreenDisplay(int width, int height, const std::string &dir)
    : TwoScreenDisplay(width, height, width, height, dir)
{
}

TwoScreenDisplay::TwoScreenDisplay(int width, int height, int width2, int height2, const std::string &dir)
    : host(XServer::xvfb(std::to_string(width + width2 + 80) + "x" + std::to_string(std::max(height, height2) + 100)
                             + "x24",
                         dir + "/xvfb.err"))
{
    if (!host.ready())
        return;
    const std::string first = std::to_string(width) + "x" + std::to_string(height);
    const std::string second = std::to_string(width2) + "x" + std::to_string(height2);
    nested = XServer({"Xephyr", "-screen", first, "-screen", second, "+xinerama", "-extension", "RANDR", "-nolisten",
                      "tcp", "-noreset"},
                     dir + "/xephyr.err", {{"DISPLAY", host.display()}});
}

Openbox::Openbox(const std::string &display, const std::string &dir) : dir_(dir)
{
    ChildProcess::Options options;
    options.env = {{"DISPLAY", display}, {"HOME", dir}, {"XDG_CONFIG_HOME", dir}};
    options.stdoutFile = dir + "/openbox.out";
    options.stderrFile = dir + "/openbox.err";
    const std::string started = dir + "/openbox.ready";
    process_ = ChildProcess({"openbox", "--sm-disable", "--startup", "touch " + started}, options);
    ready_ = process_.started() &&
             waitUntil([&] { return fileExists(started) || !process_.running(); }, std::chrono::seconds(30)) &&
             fileExists(started);
}

std::string selfPath()
{
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    self[n > 0 ? n : 0] = 0;
    return self;
}

int runSelf(const std::string &filter, ChildProcess::Options options, const std::string &dir,
            std::chrono::milliseconds timeout, std::string *output)
{
    options.stdoutFile = dir + "/inner.out";
    options.stderrFile = options.stdoutFile;
    ChildProcess run({selfPath(), "--gtest_filter=" + filter}, options);
    int code = run.started() ? run.wait(timeout) : -1;
    if (code < 0)
        run.stop(std::chrono::seconds(1));
    if (output)
        *output = readFile(options.stdoutFile);
    return code;
}

namespace {

struct LogEntry {
    std::string path;
    std::string label;
};

// The logs registered: the running test's, and those of no test. Printed by
// the listener below on the test's first failure.
class LogTails : public ::testing::EmptyTestEventListener {
public:
    static LogTails &instance()
    {
        // Made once and handed to GoogleTest, which owns its listeners.
        static LogTails *tails = [] {
            auto *t = new LogTails;
            ::testing::UnitTest::GetInstance()->listeners().Append(t);
            return t;
        }();
        return *tails;
    }

    void add(const std::string &path, const std::string &label, bool everyTest)
    {
        const bool inTest = !everyTest && ::testing::UnitTest::GetInstance()->current_test_info() != nullptr;
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<LogEntry> &list = inTest ? test_ : everyTest_;
        for (const LogEntry &e : list)
            if (e.path == path)
                return;
        list.push_back({path, label});
    }
    void remove(const std::string &path)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::vector<LogEntry> *list : {&test_, &everyTest_})
            list->erase(std::remove_if(list->begin(), list->end(), [&](const LogEntry &e) { return e.path == path; }),
                        list->end());
    }

    void OnTestStart(const ::testing::TestInfo &) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        shown_ = false;
    }
    void OnTestPartResult(const ::testing::TestPartResult &result) override
    {
        if (!result.failed())
            return;
        std::vector<LogEntry> logs;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (shown_)
                return;
            shown_ = true;
            logs = everyTest_;
            logs.insert(logs.end(), test_.begin(), test_.end());
        }
        std::string text;
        for (const LogEntry &e : logs)
            text += logTail(e.path, e.label);
        if (text.empty())
            return;
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }
    void OnTestEnd(const ::testing::TestInfo &) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        test_.clear();
        shown_ = false;
    }

private:
    std::mutex mutex_;
    std::vector<LogEntry> test_;
    std::vector<LogEntry> everyTest_;
    bool shown_ = false;
};

// Installed before main, so that it sees every test from the first on.
[[maybe_unused]] const bool logTailsInstalled = (LogTails::instance(), true);

} // namespace

void attachLogTail(const std::string &path, const std::string &label)
{
    if (!path.empty())
        LogTails::instance().add(path, label, false);
}

void attachLogTailToEveryTest(const std::string &path, const std::string &label)
{
    if (!path.empty())
        LogTails::instance().add(path, label, true);
}

void detachLogTail(const std::string &path) { LogTails::instance().remove(path); }

std::string logTail(const std::string &path, const std::string &label, int lines, std::size_t bytes)
{
    if (DIR *d = ::opendir(path.c_str())) {
        std::vector<std::string> names;
        while (dirent *e = ::readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        ::closedir(d);
        std::sort(names.begin(), names.end());
        std::string out;
        for (const std::string &name : names)
            out += logTail(path + "/" + name, label + ": " + name, lines, bytes);
        return out;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::string();
    struct stat st{};
    std::string text;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        // Only the end is read: a log can be large.
        const off_t from = st.st_size > off_t(bytes) ? st.st_size - off_t(bytes) : 0;
        text.resize(std::size_t(st.st_size - from));
        const ssize_t n = ::pread(fd, &text[0], text.size(), from);
        text.resize(n > 0 ? std::size_t(n) : 0);
        if (from > 0) {
            // Starts at a line's beginning.
            const std::size_t nl = text.find('\n');
            text.erase(0, nl == std::string::npos ? 0 : nl + 1);
        }
    }
    ::close(fd);
    if (text.empty())
        return std::string();
    std::size_t start = text.size();
    int taken = 0;
    // A last line without its line feed counts as a line too.
    std::size_t end = text.back() == '\n' ? text.size() - 1 : text.size();
    while (taken < lines && end > 0) {
        const std::size_t nl = text.rfind('\n', end - 1);
        start = nl == std::string::npos ? 0 : nl + 1;
        ++taken;
        if (nl == std::string::npos)
            break;
        end = nl;
    }
    std::string out = "--- " + label + " (" + path + "), its last " + std::to_string(taken) + " lines ---\n";
    out += text.substr(start);
    if (out.back() != '\n')
        out += '\n';
    out += "--- end of " + label + " ---\n";
    return out;
}

} // namespace testkit

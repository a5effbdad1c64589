#include "cupsd_support.h"

#include <testkit/logtail.h>

#include <cups/cups.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

PrivateCupsd::PrivateCupsd(const std::string &extraConfiguration)
{
    const std::string d = m_dir.path();
    for (const char *sub : {"spool", "cache", "state", "log", "tmp", "out", "ppd", "bin", "bin/backend"})
        mkdir((d + "/" + sub).c_str(), 0755);
    chmod(d.c_str(), 0755);
    chmod((d + "/out").c_str(), 0777);
    symlink("/usr/lib/cups/daemon", (d + "/bin/daemon").c_str());
    const std::string backend = d + "/bin/backend/kstvtest";
    testkit::writeFile(backend,
                       "#!/bin/sh\n"
                       "[ $# -eq 0 ] && { echo 'direct kstvtest \"Unknown\" \"Test device\"'; exit 0; }\n"
                       "dir=${DEVICE_URI#kstvtest:}\n"
                       "if [ -n \"$6\" ]; then cat \"$6\"; else cat; fi > \"$dir/job-$1.tmp\"\n"
                       "echo \"$4\" > \"$dir/job-$1.copies.tmp\"\n"
                       "mv \"$dir/job-$1.copies.tmp\" \"$dir/job-$1.copies\"\n"
                       "mv \"$dir/job-$1.tmp\" \"$dir/job-$1.prn\"\n");
    // Owner-only, so that cupsd runs it as root: the test's folder may sit in
    // a temporary folder that the scheduler's own user cannot enter.
    chmod(backend.c_str(), 0700);
    m_port = testkit::freeLoopbackPort();
    testkit::writeFile(d + "/cupsd.conf",
                       "Listen 127.0.0.1:" + std::to_string(m_port) + "\n"
                       "LogLevel warn\nWebInterface No\nBrowsing No\nDefaultAuthType None\n"
                       "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                       "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n"
                       + extraConfiguration);
    testkit::writeFile(d + "/cups-files.conf",
                       "ServerRoot " + d + "\nRequestRoot " + d + "/spool\nCacheDir " + d + "/cache\n"
                       "StateDir " + d + "/state\nTempDir " + d + "/tmp\nServerBin " + d + "/bin\n"
                       "AccessLog " + d + "/log/access_log\nErrorLog " + d + "/log/error_log\n"
                       "PageLog " + d + "/log/page_log\nSandboxing Relaxed\n");
    const std::string cupsd = testkit::findProgram("cupsd").empty() ? "/usr/sbin/cupsd" : testkit::findProgram("cupsd");
    testkit::ChildProcess::Options opt;
    opt.stdoutFile = d + "/log/cupsd.out";
    opt.stderrFile = d + "/log/cupsd.err";
    m_cupsd = std::make_unique<testkit::ChildProcess>(
        std::vector<std::string>{cupsd, "-f", "-c", d + "/cupsd.conf", "-s", d + "/cups-files.conf"}, opt);
    testkit::attachLogTail(d + "/log/error_log", "cupsd's error_log");
    m_ok = m_cupsd->started() && testkit::waitForPort(m_port);
    setenv("CUPS_SERVER", server().c_str(), 1);
    cupsSetServer(server().c_str());   // libcups keeps the first server it used
}

PrivateCupsd::~PrivateCupsd()
{
    unsetenv("CUPS_SERVER");
    cupsSetServer(nullptr);
    if (m_cupsd)
        m_cupsd->stop();
}

bool PrivateCupsd::lpadmin(const std::vector<std::string> &args)
{
    std::vector<std::string> argv{"/usr/sbin/lpadmin", "-h", server()};
    argv.insert(argv.end(), args.begin(), args.end());
    testkit::ChildProcess p(argv);
    return p.wait() == 0;
}

bool PrivateCupsd::addQueue(const std::string &name, const std::string &location)
{
    std::vector<std::string> args{"-p", name, "-E", "-v", "kstvtest:" + outDir()};
    if (!location.empty()) {
        args.push_back("-L");
        args.push_back(location);
    }
    return lpadmin(args);
}

bool PrivateCupsd::removeQueue(const std::string &name) { return lpadmin({"-x", name}); }
bool PrivateCupsd::setDefault(const std::string &name) { return lpadmin({"-d", name}); }

bool PrivateCupsd::rejectJobs(const std::string &name)
{
    testkit::ChildProcess p({"/usr/sbin/cupsreject", "-h", server(), name});
    return p.wait() == 0;
}

std::string PrivateCupsd::waitJob(int id, std::string *copies)
{
    const std::string base = outDir() + "/job-" + std::to_string(id);
    for (int i = 0; i < 600 && !testkit::fileExists(base + ".prn"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (copies)
        *copies = testkit::readFile(base + ".copies");
    return testkit::readFile(base + ".prn");
}

int PrivateCupsd::jobCount()
{
    cups_job_t *jobs = nullptr;
    const int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, nullptr, 0, CUPS_WHICHJOBS_ALL);
    cupsFreeJobs(n > 0 ? n : 0, jobs);
    return n;
}

std::vector<std::pair<int, int>> PrivateCupsd::jobs()
{
    cups_job_t *list = nullptr;
    const int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &list, nullptr, 0, CUPS_WHICHJOBS_ALL);
    std::vector<std::pair<int, int>> out;
    for (int i = 0; i < n; ++i)
        out.emplace_back(list[i].id, int(list[i].state));
    cupsFreeJobs(n > 0 ? n : 0, list);
    return out;
}

bool PrivateCupsd::pause() { return m_cupsd && m_cupsd->signal(SIGSTOP); }
bool PrivateCupsd::resume() { return m_cupsd && m_cupsd->signal(SIGCONT); }

namespace {

struct ServerSocket {
    bool unread;       // holds bytes the scheduler has not read
    bool clientGone;   // the client closed it, the scheduler not yet
};

// The kernel's table of TCP sockets: the scheduler's ends of connections on
// @p port that it has not closed.
std::vector<ServerSocket> socketsOnPort(int port)
{
    std::vector<ServerSocket> out;
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);   // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues;
            fields >> slot >> local >> remote >> state >> queues;
            const std::size_t colon = local.rfind(':');
            if (colon == std::string::npos || std::stoi(local.substr(colon + 1), nullptr, 16) != port)
                continue;
            // Established (01), being set up (03), or closed by the client
            // only (08, close-wait).
            if (state != "01" && state != "03" && state != "08")
                continue;
            const std::size_t split = queues.find(':');
            out.push_back({split != std::string::npos && std::stoul(queues.substr(split + 1), nullptr, 16) > 0,
                           state == "08"});
        }
    }
    return out;
}

} // namespace

int PrivateCupsd::connectionsPending() const
{
    int n = 0;
    for (const ServerSocket &s : socketsOnPort(m_port))
        n += s.unread || s.clientGone ? 1 : 0;
    return n;
}

int PrivateCupsd::connectionsWithUnreadBytes() const
{
    int n = 0;
    for (const ServerSocket &s : socketsOnPort(m_port))
        n += s.unread ? 1 : 0;
    return n;
}

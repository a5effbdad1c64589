#pragma once
// A private cupsd on a loopback port with its own configuration folder and
// a test device ("kstvtest:<folder>") that keeps every job's bytes in
// <folder>/job-<id>.prn and its copies count in <folder>/job-<id>.copies.
// CUPS_SERVER points the process at it while the object lives.
#include <testkit/testkit.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

class PrivateCupsd {
public:
    /** @p extraConfiguration: lines added to the scheduler's cupsd.conf. */
    explicit PrivateCupsd(const std::string &extraConfiguration = std::string());
    ~PrivateCupsd();
    bool ok() const { return m_ok; }
    std::string server() const { return "127.0.0.1:" + std::to_string(m_port); }
    std::string outDir() const { return m_dir.file("out"); }
    /** Adds an enabled raw queue that keeps its jobs; optional location. */
    bool addQueue(const std::string &name, const std::string &location = std::string());
    bool removeQueue(const std::string &name);
    bool setDefault(const std::string &name);
    /** The queue refuses every new job (cupsreject); it stays listed. */
    bool rejectJobs(const std::string &name);
    /** Jobs the scheduler has taken so far, whatever their state. */
    int jobCount();
    /** Every job the scheduler has taken: its id and IPP state (3 pending,
     *  4 held, 5 processing, 6 stopped, 7 canceled, 8 aborted, 9 completed). */
    std::vector<std::pair<int, int>> jobs();
    int port() const { return m_port; }
    /** Stops the scheduler's process (SIGSTOP) and lets it go on (SIGCONT):
     *  a print server that is busy, not dead. */
    bool pause();
    bool resume();
    /** Client connections the scheduler still has work on: bytes it has
     *  not read, or a client gone that it has not noticed yet (an idle
     *  connection kept for the next request does not count). */
    int connectionsPending() const;
    /** Client connections holding bytes the scheduler has not read. */
    int connectionsWithUnreadBytes() const;
    /** Waits until the job file exists and returns its bytes. */
    std::string waitJob(int id, std::string *copies = nullptr);

private:
    bool lpadmin(const std::vector<std::string> &args);
    testkit::TempDir m_dir{"kstv-cupsd"};
    int m_port = 0;
    std::unique_ptr<testkit::ChildProcess> m_cupsd;
    bool m_ok = false;
};

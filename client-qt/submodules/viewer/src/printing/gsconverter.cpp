#include "gsconverter.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QVector>
#include <liblog/log.hpp>

#include <ghostscript/iapi.h>
#include <ghostscript/ierrors.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <set>
#include <utility>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kQuit = -101;

// The child reports through one pipe in records: a tag byte, a 32-bit
// length and that many bytes: the text of standard output ('o') or standard
// error ('e'), or the result ('r', four 32-bit codes).
constexpr char kStdout = 'o';
constexpr char kStderr = 'e';
constexpr char kResult = 'r';
constexpr int kResultFd = 3;
constexpr uint32_t kMaxRecord = 1u << 20;
// A document can print without end; the log takes this much of it.
constexpr qint64 kMaxLoggedOutput = 64 * 1024;
constexpr int kPollStepMs = 100;

struct ChildResult {
    int32_t created = 0;
    int32_t argCode = 0;
    int32_t code = 0;
    int32_t exitCode = 0;
};

bool writeAll(int fd, const void *data, std::size_t size)
{
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= std::size_t(n);
    }
    return true;
}

void sendRecord(char tag, const void *data, uint32_t size)
{
    char header[5];
    header[0] = tag;
    std::memcpy(header + 1, &size, sizeof size);
    if (!writeAll(kResultFd, header, sizeof header) || !writeAll(kResultFd, data, size))
        _exit(3);
}

// What the document prints is the guest's text.
void logOutput(int level, const char *prefix, const char *str, int len)
{
    KSTV_LOG(level, "%s%s\n", prefix, kstv::peerText(str, len > 0 ? std::size_t(len) : 0).c_str());
}

// The address space of this process now, in bytes (a child forked now
// starts with the same); 0 when it cannot be read.
qint64 currentAddressSpace()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    bool ok = false;
    const qint64 pages = statm.readLine().split(' ').value(0).trimmed().toLongLong(&ok);
    return ok ? pages * qint64(::sysconf(_SC_PAGESIZE)) : 0;
}

// The child: only Ghostscript, plain system calls and _exit from here on;
// the viewer's threads, locks and files stay with the parent. Its address
// space is bounded by @p addressSpace bytes: what it inherited plus the
// conversion's share, so that a document that keeps allocating fails with
// Ghostscript's memory error instead of taking the machine's memory. Each
// file it writes is bounded by @p fileSize bytes: a write past it ends the
// child by SIGXFSZ (its default action, whatever the viewer set), which the
// parent reads as "too large"; that signal's core file is not written.
[[noreturn]] void runChild(pid_t parent, int resultFd, rlim_t addressSpace, rlim_t fileSize, QVector<char *> &argv,
                           int (*out)(void *, const char *, int), int (*err)(void *, const char *, int))
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent)
        _exit(2);
    const rlimit bound = {addressSpace, addressSpace};
    if (::setrlimit(RLIMIT_AS, &bound) != 0)
        _exit(2);
    const rlimit noCore = {0, 0};
    rlimit fileBound = {fileSize, fileSize};
    rlimit given = {};
    if (::getrlimit(RLIMIT_FSIZE, &given) == 0 && given.rlim_max != RLIM_INFINITY && given.rlim_max < fileSize)
        fileBound = {given.rlim_max, given.rlim_max};
    if (::setrlimit(RLIMIT_CORE, &noCore) != 0 || ::setrlimit(RLIMIT_FSIZE, &fileBound) != 0)
        _exit(2);
    struct sigaction deflt = {};
    deflt.sa_handler = SIG_DFL;
    sigset_t xfsz;
    sigemptyset(&xfsz);
    sigaddset(&xfsz, SIGXFSZ);
    if (::sigaction(SIGXFSZ, &deflt, nullptr) != 0 || ::pthread_sigmask(SIG_UNBLOCK, &xfsz, nullptr) != 0)
        _exit(2);
    if (resultFd != kResultFd && ::dup2(resultFd, kResultFd) < 0)
        _exit(2);
    ::close_range(kResultFd + 1, ~0u, 0);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        if (null > kResultFd)
            ::close(null);
    }

    ChildResult result;
    void *instance = nullptr;
    result.created = gsapi_new_instance(&instance, nullptr);
    if (result.created >= 0) {
        gsapi_set_stdio(instance, nullptr, out, err);
        result.argCode = gsapi_set_arg_encoding(instance, GS_ARG_ENCODING_UTF8);
        result.code = result.argCode;
        if (result.argCode == 0)
            result.code = gsapi_init_with_args(instance, argv.size(), argv.data());
        result.exitCode = gsapi_exit(instance);
        gsapi_delete_instance(instance);
    }
    sendRecord(kResult, &result, sizeof result);
    _exit(0);
}

/** Reads the child's records as they come; false on a record it cannot take. */
class ChildReader {
public:
    bool take(const char *data, std::size_t size)
    {
        m_pending.append(data, int(size));
        for (;;) {
            if (m_pending.isEmpty())
                return true;
            const char tag = m_pending.at(0);
            if (tag != kStdout && tag != kStderr && tag != kResult)
                return false;
            if (m_pending.size() < 5)
                return true;
            uint32_t len = 0;
            std::memcpy(&len, m_pending.constData() + 1, sizeof len);
            if (len > kMaxRecord || (tag == kResult && len != sizeof(ChildResult)))
                return false;
            if (std::size_t(m_pending.size()) < 5 + std::size_t(len))
                return true;
            if (tag == kResult) {
                std::memcpy(&m_result, m_pending.constData() + 5, sizeof m_result);
                m_haveResult = true;
            } else {
                // Ghostscript names the memory error in its report of the
                // failed document ("Error: /VMerror in ...").
                if (QByteArray::fromRawData(m_pending.constData() + 5, int(len)).contains("/VMerror"))
                    m_memoryError = true;
                logText(tag, m_pending.constData() + 5, int(len));
            }
            m_pending.remove(0, int(5 + len));
        }
    }
    bool haveResult() const { return m_haveResult; }
    bool memoryError() const { return m_memoryError; }
    const ChildResult &result() const { return m_result; }

private:
    void logText(char tag, const char *text, int len)
    {
        if (m_logged >= kMaxLoggedOutput) {
            if (!m_truncated)
                KSTV_LOG(LOG_WARNING, "Ghostscript output is longer than %lld bytes; the rest is not logged\n",
                         (long long)kMaxLoggedOutput);
            m_truncated = true;
            return;
        }
        m_logged += len;
        if (tag == kStdout)
            logOutput(LOG_DEBUG, "Ghostscript output - ", text, len);
        else
            logOutput(LOG_ERROR, "Ghostscript error - ", text, len);
    }

    QByteArray m_pending;
    ChildResult m_result;
    bool m_haveResult = false;
    bool m_memoryError = false;
    qint64 m_logged = 0;
    bool m_truncated = false;
};

// The bytes the conversion's files take now: every file the child has open
// for writing (also one it removed while open) and every file of its
// scratch folder, each counted once by the blocks it takes.
qint64 bytesWritten(pid_t pid, const QString &scratch)
{
    std::set<std::pair<dev_t, ino_t>> seen;
    qint64 total = 0;
    auto count = [&](const struct stat &st) {
        if (S_ISREG(st.st_mode) && seen.insert({st.st_dev, st.st_ino}).second)
            total += qint64(st.st_blocks) * 512;
    };
    const QString fds = QStringLiteral("/proc/%1/fd").arg(pid);
    for (const QString &fd : QDir(fds).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)) {
        QFile info(QStringLiteral("/proc/%1/fdinfo/%2").arg(pid).arg(fd));
        if (!info.open(QIODevice::ReadOnly))
            continue;
        bool writing = false;
        for (const QByteArray &line : info.readAll().split('\n')) {
            if (line.startsWith("flags:")) {
                bool ok = false;
                const int flags = line.mid(6).trimmed().toInt(&ok, 8);
                writing = ok && (flags & O_ACCMODE) != O_RDONLY;
            }
        }
        struct stat st;
        if (writing && ::stat(QFile::encodeName(fds + QLatin1Char('/') + fd).constData(), &st) == 0)
            count(st);
    }
    if (!scratch.isEmpty()) {
        QDirIterator it(scratch, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            struct stat st;
            if (::lstat(QFile::encodeName(it.next()).constData(), &st) == 0)
                count(st);
        }
    }
    return total;
}

int reap(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

} // namespace

bool GSConverter::checkVersion()
{
    gsapi_revision_t rev;
    if (gsapi_revision(&rev, sizeof(rev)) != 0) {
        KSTV_LOG(LOG_ERROR, "Ghostscript revision structure size is incorrect\n");
        return false;
    }
    if (revisionAccepted(rev.revision)) {
        KSTV_LOG(LOG_DEBUG, "Ghostscript revision number %ld is valid\n", (long)rev.revision);
        return true;
    }
    KSTV_LOG(LOG_ERROR, "Ghostscript revision number %ld is NOT valid, required greater than or equal %d\n",
             (long)rev.revision, 10000);
    return false;
}

QString GSConverter::outputPathFor(const QString &input)
{
    const QFileInfo in(input);
    const QString stem = in.absolutePath() + QLatin1Char('/') + in.fileName().section(QLatin1Char('.'), 0, 0);
    QString out = stem + QStringLiteral(".pdfwrite");
    for (int n = 1; QFileInfo::exists(out); ++n)
        out = stem + QStringLiteral("_%1.pdfwrite").arg(n);
    return out;
}

int GSConverter::gsdllStdout(void *, const char *str, int len)
{
    if (len > 0)
        sendRecord(kStdout, str, uint32_t(len));
    return len;
}

int GSConverter::gsdllStderr(void *, const char *str, int len)
{
    if (len > 0)
        sendRecord(kStderr, str, uint32_t(len));
    return len;
}

QString GSConverter::convert2PdfWrite(const QString &input)
{
    return convert2PdfWrite(input, Control(), nullptr);
}

QString GSConverter::convert2PdfWrite(const QString &input, const Control &control, Result *result)
{
    auto finish = [result](Result r) {
        if (result)
            *result = r;
    };
    const QFileInfo in(input);
    if (!in.exists() || !in.isFile() || !in.isReadable())
        KSTV_LOG(LOG_ERROR, "GSConverter error - input file name incorrect\n");
    const QString output = outputPathFor(input);
    auto removeOutput = [&output] {
        if (QFile::exists(output) && !QFile::remove(output))
            KSTV_LOG(LOG_ERROR, "Error while removing xpswrite file - %s\n", output.toUtf8().constData());
    };
    // The document comes from the guest: Ghostscript runs with file access
    // limited to its input and output (-dSAFER).
    QVector<QByteArray> args{QByteArray(), QByteArrayLiteral("-dSAFER"), QByteArrayLiteral("-dNOPAUSE"),
                             QByteArrayLiteral("-dBATCH"), QByteArrayLiteral("-sDEVICE=pdfwrite"),
                             QByteArrayLiteral("-r300"), ("-sOutputFile=" + output).toUtf8(), input.toUtf8()};
    QVector<char *> argv;
    for (QByteArray &a : args)
        argv.append(a.data());

    // Ghostscript's scratch files go to a folder of this conversion's own,
    // removed with it: a conversion stopped by its time limit or a cancel
    // leaves nothing behind in the user's temporary folder.
    QTemporaryDir scratch(QDir::tempPath() + QStringLiteral("/kstv-gs-XXXXXX"));
    if (!scratch.isValid()) {
        KSTV_LOG(LOG_ERROR, "Ghostscript ERROR while initilizing - cannot make a scratch folder in %s\n",
                 QDir::tempPath().toUtf8().constData());
        finish(Result::Failed);
        return QString();
    }
    const QByteArray scratchPath = QFile::encodeName(scratch.path());

    const qint64 inherited = currentAddressSpace();
    if (inherited <= 0) {
        KSTV_LOG(LOG_ERROR, "Ghostscript ERROR while initilizing - cannot read the address space of the viewer\n");
        finish(Result::Failed);
        return QString();
    }
    const rlim_t addressSpace = rlim_t(inherited + qMax<qint64>(control.memoryLimit, 0));

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        KSTV_LOG(LOG_ERROR, "Ghostscript ERROR while initilizing - cannot create a pipe (%s)\n", std::strerror(errno));
        finish(Result::Failed);
        return QString();
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        KSTV_LOG(LOG_ERROR, "Ghostscript ERROR while initilizing - cannot start the conversion (%s)\n",
                 std::strerror(errno));
        ::close(fds[0]);
        ::close(fds[1]);
        finish(Result::Failed);
        return QString();
    }
    if (pid == 0) {
        ::close(fds[0]);
        ::setenv("TMPDIR", scratchPath.constData(), 1);
        runChild(parent, fds[1], addressSpace, rlim_t(qMax<qint64>(control.fileLimit, 0)), argv,
                 &GSConverter::gsdllStdout, &GSConverter::gsdllStderr);
    }
    ::close(fds[1]);
    const int fd = fds[0];

    ChildResult codes;
    ChildReader reader;
    QElapsedTimer timer;
    timer.start();
    const qint64 limit = qint64(control.timeLimit.count());
    Result ended = Result::Failed;
    bool done = false;
    qint64 nextCount = 0;
    qint64 written = 0;
    while (!done) {
        if (control.cancel && control.cancel->load()) {
            ended = Result::Cancelled;
            break;
        }
        // What the files take is looked at once a poll step, also while
        // the child keeps the pipe busy.
        if (timer.elapsed() >= nextCount) {
            nextCount = timer.elapsed() + kPollStepMs;
            written = bytesWritten(pid, scratch.path());
            if (written > control.filesLimit) {
                ended = Result::FilesTooLarge;
                break;
            }
        }
        const qint64 left = limit - timer.elapsed();
        if (left <= 0) {
            ended = Result::TimedOut;
            break;
        }
        pollfd p = {fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, int(qMin<qint64>(left, kPollStepMs)));
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0)
            continue;
        char buf[16384];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0) {
            done = true;   // the child has ended
            break;
        }
        if (!reader.take(buf, std::size_t(n))) {
            KSTV_LOG(LOG_ERROR, "Ghostscript conversion sent output that cannot be read\n");
            break;
        }
    }
    if (!done)
        ::kill(pid, SIGKILL);
    const int status = reap(pid);
    ::close(fd);

    if (!done || !reader.haveResult()) {
        removeOutput();
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ)
            ended = Result::FileTooLarge;
        if (ended == Result::FileTooLarge)
            KSTV_LOG(LOG_ERROR, "Ghostscript conversion stopped: a file it wrote reached %lld bytes\n",
                     (long long)control.fileLimit);
        else if (ended == Result::FilesTooLarge)
            KSTV_LOG(LOG_ERROR, "Ghostscript conversion stopped: its files took %lld bytes, more than %lld\n",
                     (long long)written, (long long)control.filesLimit);
        else if (ended == Result::TimedOut)
            KSTV_LOG(LOG_ERROR, "Ghostscript conversion stopped after %lld ms\n", (long long)limit);
        else if (ended == Result::Cancelled)
            KSTV_LOG(LOG_INFO, "Ghostscript conversion cancelled\n");
        else if (WIFSIGNALED(status))
            KSTV_LOG(LOG_ERROR, "Ghostscript conversion ended without a result (signal %d)\n", WTERMSIG(status));
        else
            KSTV_LOG(LOG_ERROR, "Ghostscript conversion ended without a result\n");
        finish(ended);
        return QString();
    }
    codes = reader.result();
    if (codes.created < 0) {
        KSTV_LOG(LOG_ERROR, "Ghostscript ERROR while initilizing - %d\n", codes.created);
        removeOutput();
        finish(Result::Failed);
        return QString();
    }
    if (codes.argCode != 0)
        KSTV_LOG(LOG_ERROR, "Ghostscript ERROR while arguments encoding - %d\n", codes.argCode);
    int final = codes.exitCode;
    if (codes.code != 0 && codes.code != kQuit) {
        KSTV_LOG(LOG_ERROR, "Ghostscript convertation error - %d\n", codes.code);
        final = codes.code;
    }
    if (final != 0 && final != kQuit) {
        removeOutput();
        KSTV_LOG(LOG_ERROR, "Ghostscript ERROR while deinitilizing - %d\n", final);
        const bool memory = final == gs_error_VMerror || reader.memoryError();
        if (memory)
            KSTV_LOG(LOG_ERROR, "Ghostscript conversion needed more than its %lld bytes of memory\n",
                     (long long)control.memoryLimit);
        finish(memory ? Result::OutOfMemory : Result::Failed);
        return QString();
    }
    finish(Result::Converted);
    return output;
}

#include "viewer_support.h"

#include "clipboardsynchronizer.h"
#include "gliblogger.h"
#include "monitordata.h"

#include <liblog/log.h>
#include <testkit/logtail.h>
#include <testkit/testkit.h>

#include <QApplication>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <cstdlib>

namespace viewer_test {

namespace {
std::string logPath;
}

bool waitFor(const std::function<bool()> &done, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

void onThreadOf(QObject *object, const std::function<void()> &work)
{
    if (object->thread() == QThread::currentThread() || !object->thread()->isRunning()) {
        work();
        return;
    }
    QMetaObject::invokeMethod(object, work, Qt::BlockingQueuedConnection);
}

std::string logText()
{
    log_flush();
    return testkit::readFile(logPath);
}

int logCount(const std::string &text)
{
    const std::string all = logText();
    int n = 0;
    for (size_t pos = all.find(text); pos != std::string::npos; pos = all.find(text, pos + 1))
        n++;
    return n;
}

void clearLog()
{
    log_flush();
    testkit::writeFile(logPath, "");
}

SessionRunner::SessionRunner(const SpiceAppContext &context)
    : m_session(new QSpiceSession(context))
    , m_thread(new GLibThread)
{
}

SessionRunner::~SessionRunner()
{
    stop();
    delete m_thread;
}

void SessionRunner::start()
{
    m_session->moveToThread(m_thread);
    m_thread->start();
    m_started = true;
}

void SessionRunner::open(const SettingsMap &settings)
{
    QSpiceSession *session = m_session;
    QMetaObject::invokeMethod(session, [session, settings] { session->openSession(settings); }, Qt::QueuedConnection);
}

void SessionRunner::stop()
{
    if (m_session != nullptr) {
        QSpiceSession *session = m_session;
        m_session = nullptr;
        onThreadOf(session, [session] { session->release(); });
    }
    if (m_started) {
        m_thread->requestInterruption();
        m_thread->wait();
        m_started = false;
    }
}

SettingsMap connectSettings(int port, const std::string &password, int tlsPort)
{
    SettingsMap settings;
    auto &v = settings[QStringLiteral("virt-viewer")];
    v[QStringLiteral("host")] = QStringLiteral("127.0.0.1");
    v[QStringLiteral("port")] = QString::number(port);
    if (tlsPort > 0)
        v[QStringLiteral("tls-port")] = QString::number(tlsPort);
    if (!password.empty())
        v[QStringLiteral("password")] = QString::fromStdString(password);
    return settings;
}

bool SessionRunner::statistics(QSpiceSessionStatistics &out)
{
    bool got = false;
    const QMetaObject::Connection c =
        QObject::connect(m_session, &QSpiceSession::responseStatistic, &receiver, [&](QSpiceSessionStatistics s) {
            out = s;
            got = true;
        });
    QMetaObject::invokeMethod(m_session, &QSpiceSession::requestStatistic, Qt::QueuedConnection);
    const bool answered = waitFor([&] { return got; });
    QObject::disconnect(c);
    return answered;
}

} // namespace viewer_test

int main(int argc, char **argv)
{
    // Qt's GLib event dispatcher would iterate the default GLib context on
    // this thread too; the SPICE library belongs to the GLib thread alone.
    setenv("QT_NO_GLIB", "1", 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QTemporaryDir home;
    setenv("XDG_CONFIG_HOME", qPrintable(home.path()), 1);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, home.path());
    if (!getenv("XDG_RUNTIME_DIR"))
        setenv("XDG_RUNTIME_DIR", qPrintable(home.path()), 1);
    viewer_test::logPath = home.filePath(QStringLiteral("viewer.log")).toStdString();
    log_params params;
    get_default_log_params(&params);
    params.path = viewer_test::logPath.c_str();
    params.level = LOG_CRITICAL | LOG_ERROR | LOG_WARNING | LOG_INFO8 | LOG_INFO | LOG_DEBUG | LOG_INFO2048;
    params.max_size = 0;
    init_logger(&params);
    testkit::attachLogTailToEveryTest(viewer_test::logPath, "the viewer's log");
    init_glib_log();
    QApplication app(argc, argv);
    qRegisterMetaType<QSpiceSessionStatistics>("QSpiceSessionStatistics");
    qRegisterMetaType<ClipboardSynchronizer::Type>("ClipboardSynchronizer::Type");
    qRegisterMetaType<ClipboardSynchronizer::MimeData>("ClipboardSynchronizer::MimeData");
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    deinit_logger();
    return result;
}

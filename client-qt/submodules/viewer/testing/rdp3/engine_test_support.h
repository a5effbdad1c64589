// What the tests that run the RDP engine against the scripted server share:
// ending the engine's thread without destroying it running, and asking the
// engine for its run-time plug-ins without waiting on a thread that ended.
#ifndef KSTV_RDP3_ENGINE_TEST_SUPPORT_H
#define KSTV_RDP3_ENGINE_TEST_SUPPORT_H

#include "entrypoints.h"
#include "freerdp-thread.h"
#include "rdp_test_server.h"

#include <gtest/gtest.h>

#include <QMetaObject>
#include <QStringList>

#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>

namespace rdptest {

/** Ends the engine's thread (a loaded machine may take a while to close the
 *  connection); one that does not end is left, not destroyed running. */
inline void stopEngine(std::unique_ptr<FreeRDPThread> &thread, std::unique_ptr<EntryPoints> &engine)
{
    if (thread && !thread->stop(60000)) {
        ADD_FAILURE() << "the engine thread did not end within 60 s";
        thread.release();
        engine.release();
    }
    thread.reset();
    engine.reset();
}

/** The engine's arguments for the scripted server: its user over TLS, then
 *  @p extra in their order, the server's address last. */
inline RdpUrl::ArgumentList serverArguments(const RdpTestServer &server, std::initializer_list<const char *> extra = {})
{
    RdpUrl::ArgumentList args;
    for (const char *a : {"/u:kstv", "/p:Secret-42", "/sec:tls"})
        args.set(QString::fromLatin1(a), RdpUrl::ArgumentList::KeepPosition);
    for (const char *a : extra)
        args.set(QString::fromLatin1(a), RdpUrl::ArgumentList::KeepPosition);
    args.set(QStringLiteral("/v:127.0.0.1:%1").arg(server.port()), RdpUrl::ArgumentList::MoveToEnd);
    return args;
}

/** The plug-ins loaded at run time, asked on the engine's thread; none when
 *  the thread ended (or did not answer in time). */
inline std::optional<QStringList> runtimePlugins(EntryPoints *engine, FreeRDPThread *thread)
{
    struct Answer
    {
        std::mutex mutex;
        std::optional<QStringList> names;
    };
    auto answer = std::make_shared<Answer>();
    QMetaObject::invokeMethod(
        engine,
        [engine, answer] {
            const QStringList names = engine->runtimePlugins();
            std::lock_guard<std::mutex> lock(answer->mutex);
            answer->names = names;
        },
        Qt::QueuedConnection);
    auto answered = [&] {
        std::lock_guard<std::mutex> lock(answer->mutex);
        return answer->names.has_value();
    };
    RdpTestServer::waitUntil([&] { return answered() || !thread->isRunning(); });
    std::lock_guard<std::mutex> lock(answer->mutex);
    return answer->names;
}

} // namespace rdptest

#endif

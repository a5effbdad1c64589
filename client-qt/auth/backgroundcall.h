// Calls that may wait on a device or a KDC, run away from the GUI thread.
//
// BackgroundCall::run runs @p work on a thread of the given pool and hands
// its result to @p done on @p context's thread, through the event loop. When
// @p context is destroyed first, the result is dropped and @p done never
// runs; the work itself always runs to its end (a library call cannot be
// interrupted), so it must capture only what it owns or shares, never the
// context.
//
// tokenPool() has one thread: the token library's objects share a process-
// wide driver registry that is not locked, so all token calls of the program
// run there, one at a time and in order. kerberosPool() runs the Kerberos
// library's calls, which keep no shared state.
#ifndef KSTV_AUTH_BACKGROUNDCALL_H
#define KSTV_AUTH_BACKGROUNDCALL_H

#include <QObject>
#include <QThreadPool>

#include <functional>
#include <memory>

/** Emits finished() from a worker thread; receives nothing itself. */
class BackgroundCallRelay : public QObject
{
    Q_OBJECT
Q_SIGNALS:
    void finished();
};

namespace BackgroundCall {

/** One thread, owned by the application: the token library's calls. */
QThreadPool *tokenPool();
/** The Kerberos library's calls. */
QThreadPool *kerberosPool();

template <typename R>
void run(QThreadPool *pool, QObject *context, std::function<R()> work, std::function<void(R)> done)
{
    auto result = std::make_shared<R>();
    auto *relay = new BackgroundCallRelay;
    // The relay never receives events, so the worker may delete it.
    relay->moveToThread(nullptr);
    QObject::connect(relay, &BackgroundCallRelay::finished, context,
                     [result, done] { done(std::move(*result)); }, Qt::QueuedConnection);
    pool->start([relay, result, work = std::move(work)]() mutable {
        *result = work();
        work = nullptr;  // what the work shares is released here, on this thread
        Q_EMIT relay->finished();
        delete relay;
    });
}

} // namespace BackgroundCall

#endif

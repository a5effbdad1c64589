// For tests of widgets and sessions that live on the test's own thread: the
// application's events are processed while the test waits for what they
// bring about, with a short rest between rounds.
#ifndef KSTV_CLIENT_TESTING_EVENTWAIT_H
#define KSTV_CLIENT_TESTING_EVENTWAIT_H

#include <QCoreApplication>
#include <QEvent>
#include <QElapsedTimer>
#include <QEventLoop>

#include <chrono>
#include <functional>
#include <thread>

namespace kstvtesting {

/** Whether a wait also deletes the objects whose deleteLater() was called, as the event loop
 *  does when control returns to it; processEvents() alone leaves them. */
enum class DeferredDeletes { Left, Done };

/** Processes the application's events until @p done holds (true) or @p ms milliseconds have passed (false). */
inline bool waitFor(const std::function<bool()> &done, int ms = 10000,
                    DeferredDeletes deletes = DeferredDeletes::Left)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (deletes == DeferredDeletes::Done)
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace kstvtesting

#endif

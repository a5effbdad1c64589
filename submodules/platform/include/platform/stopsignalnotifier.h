// The stop signals of stopsignals.h taken by a Qt program's event loop.
#ifndef KSTV_PLATFORM_STOPSIGNALNOTIFIER_H
#define KSTV_PLATFORM_STOPSIGNALNOTIFIER_H

#include <platform/stopsignals.h>

#include <liblog/log.h>

#include <QObject>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <memory>

namespace platform {

/** Calls @p onSignal with the number of each stop signal the process gets, in
 *  @p context's event loop, while the returned notifier lives; null (and a
 *  warning in the log) when the signals cannot be watched. */
template <class OnSignal>
std::unique_ptr<QSocketNotifier> watchStopSignals(QObject *context, OnSignal onSignal)
{
    const int fd = platform_stop_signals_watch();
    if (fd < 0) {
        KSTV_LOG(LOG_WARNING, "Cannot watch the stop signals: %s\n", std::strerror(errno));
        return nullptr;
    }
    auto notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, context, [fd, onSignal] {
        while (const int sig = platform_stop_signals_take(fd))
            onSignal(sig);
    });
    return notifier;
}

} // namespace platform

#endif

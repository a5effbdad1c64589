// The wall clock the settings stores read, replaceable where time matters.
#ifndef KSTV_VIEWER_CLOCK_H
#define KSTV_VIEWER_CLOCK_H

#include <QtGlobal>

class Clock
{
public:
    virtual ~Clock() = default;
    /** Seconds since 1970-01-01 UTC. */
    virtual qint64 currentSecsSinceEpoch() const = 0;
    /** The system's clock; lives as long as the program. */
    static const Clock &system();
};

#endif

/* The requests to end a desktop program that come as signals: SIGTERM (the
 * user's session logs out, the system shuts down, kill), SIGINT (Ctrl+C in
 * the program's terminal) and SIGHUP (its terminal is gone). Windows sends
 * these as window and console messages; here a signal handler turns each into
 * a byte on a pipe, so that the program's event loop takes it and ends as on
 * its user's close, with its normal exit code. The handler only writes that
 * byte (async-signal-safe); everything else runs in the event loop. */
#ifndef KSTV_PLATFORM_STOPSIGNALS_H
#define KSTV_PLATFORM_STOPSIGNALS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Installs the handler for SIGTERM, SIGINT and SIGHUP (once per process;
 * later calls return the same descriptor) and returns the pipe's read end
 * (non-blocking, close-on-exec) for the event loop to watch, or -1 when it
 * cannot be made. A process forked from this one (without exec) that gets
 * one of these signals ends by it, as it would without the handler: the
 * byte is meant for the process that installed it. */
int platform_stop_signals_watch(void);

/* Takes one signal off the read end: its number, or 0 when none waits. */
int platform_stop_signals_take(int fd);

#ifdef __cplusplus
}
#endif

#endif

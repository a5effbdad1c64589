// The thread that runs the default GLib main context and, between its
// iterations, the Qt events of the objects living on it (the SPICE session
// wrapper and its channel wrappers).
#ifndef VIEWER_SPICE_GLIBTHREAD_H
#define VIEWER_SPICE_GLIBTHREAD_H

#include <QRecursiveMutex>
#include <QThread>

/**
 * On Linux, Qt's own event dispatcher may be GLib's and iterate the default
 * main context on the GUI thread as well; the viewer then sets QT_NO_GLIB=1
 * before it creates its application object, so that only this thread runs
 * the SPICE library.
 *
 * The thread holds surfaceLock() whenever it runs anything (GLib's sources,
 * then its Qt events) and lets it go only while it waits: whatever the SPICE
 * library draws into its surfaces, or frees, happens under it, so the GUI
 * reads those pixels in place, holding it (PixelGuard).
 *
 * Stopping is the owner's business: requestInterruption(), then wait().
 */
class GLibThread : public QThread
{
    Q_OBJECT
public:
    explicit GLibThread(QObject *parent = nullptr);

    /** The lock of the default GLib context's work, one for the process. */
    static QRecursiveMutex &surfaceLock();

protected:
    void run() override;
};

#endif
